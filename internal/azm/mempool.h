#pragma once
// Pools that let checks and searches reuse the lists and messages a relation reader fills.
//
//   auto* list = pool.GetSlice();      // empty, capacity 2048 when new
//   reader(filter, pool, list);        // messages come from pool.Get()
//   ...copy what is kept...
//   pool.PutSlice(list);               // resets every message and files the list

#include <functional>
#include <memory>
#include <vector>

#include "brevane/directory/common/v3/pool.h"
#include "internal/core/mutex.h"

namespace ostrel::azm::mempool {

using RelationIdentifier = brevane::directory::common::v3::RelationIdentifier;

// A concurrency-safe pool of T with a maker for when it is empty.
template <class T>
class Pool {
 public:
  explicit Pool(std::function<T()> maker) : maker_(std::move(maker)) {}
  T Get() {
    {
      ostrel::MutexLock l(mu_);
      if (!items_.empty()) {
        T t = std::move(items_.back());
        items_.pop_back();
        return t;
      }
    }
    return maker_();
  }
  void Put(T t) {
    ostrel::MutexLock l(mu_);
    items_.push_back(std::move(t));
  }

 private:
  std::function<T()> maker_;
  ostrel::Mutex mu_;
  std::vector<T> items_ GUARDED_BY(mu_);
};

// Messages handed to relation readers, and the lists readers append them to.
class MessagePool {
 public:
  virtual ~MessagePool() = default;
  virtual RelationIdentifier* Get() = 0;
  virtual void Put(RelationIdentifier* msg) = 0;
};

using RelationList = std::vector<RelationIdentifier*>;

class RelationsPool final : public MessagePool {
 public:
  static constexpr size_t kListCapacity = 2048;

  RelationsPool()
      : slices_([] {
          auto l = std::make_unique<RelationList>();
          l->reserve(kListCapacity);
          return l;
        }) {}

  // A message from the message type's own recycling pool.
  RelationIdentifier* Get() override { return directory::RelationIdentifierFromVTPool(); }
  void Put(RelationIdentifier* msg) override { directory::ReturnToVTPool(msg); }

  RelationList* GetSlice() { return slices_.Get().release(); }
  // Resets and recycles every message of the list, empties it and files it.
  void PutSlice(RelationList* list) {
    if (list == nullptr) return;
    for (auto* m : *list) directory::ReturnToVTPool(m);
    list->clear();
    slices_.Put(std::unique_ptr<RelationList>(list));
  }

 private:
  Pool<std::unique_ptr<RelationList>> slices_;
};

// Gives a list back on every way out of a scope.
class SliceGuard {
 public:
  explicit SliceGuard(RelationsPool& pool) : pool_(pool), list_(pool.GetSlice()) {}
  ~SliceGuard() { pool_.PutSlice(list_); }
  SliceGuard(const SliceGuard&) = delete;
  SliceGuard& operator=(const SliceGuard&) = delete;
  RelationList& operator*() { return *list_; }
  RelationList* get() { return list_; }
  // Empties the list, recycling its messages.
  void Reset() {
    for (auto* m : *list_) directory::ReturnToVTPool(m);
    list_->clear();
  }

 private:
  RelationsPool& pool_;
  RelationList* list_;
};

}  // namespace ostrel::azm::mempool
