#pragma once
// Pools of short-lived records, so that the hottest paths (rule-index lookups, evaluation steps,
// statement parsing) reuse records instead of allocating. Every pool is safe for concurrent use; a
// record taken by Get belongs to the caller alone until it is Put back. SyncPool does not reset
// records: whoever uses one resets it after Get or before Put. A pool keeps a bounded number of idle
// records, so Get may always return a fresh one.

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "internal/core/mutex.h"

namespace pexo::util {

namespace detail {

// The idle records of one pool. At most kMaxIdle are kept; the rest are freed on Put.
template <class T>
class IdleList {
 public:
  static constexpr size_t kMaxIdle = 1024;

  std::unique_ptr<T> Take() {
    ostrel::MutexLock lock(mu_);
    if (idle_.empty()) return nullptr;
    std::unique_ptr<T> x = std::move(idle_.back());
    idle_.pop_back();
    return x;
  }
  void Give(std::unique_ptr<T> x) {
    ostrel::MutexLock lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(x));
  }

 private:
  ostrel::Mutex mu_;
  std::vector<std::unique_ptr<T>> idle_ GUARDED_BY(mu_);
};

}  // namespace detail

template <class T>
class SyncPool {
 public:
  using Constructor = std::function<std::unique_ptr<T>()>;

  // Makes zero records (value-initialised T).
  SyncPool() : ctor_([] { return std::make_unique<T>(); }) {}
  explicit SyncPool(Constructor ctor) : ctor_(std::move(ctor)) {}

  // A pooled record, or a new one from the constructor. Not reset.
  std::unique_ptr<T> Get() {
    if (auto x = idle_.Take()) return x;
    return ctor_();
  }
  // Returns a record to the pool; an absent record is ignored.
  void Put(std::unique_ptr<T> x) {
    if (x != nullptr) idle_.Give(std::move(x));
  }

 private:
  const Constructor ctor_;
  detail::IdleList<T> idle_;
};

// Like SyncPool, for records with a Reset() member that Put calls before pooling the record.
template <class T>
class ResettablePool {
 public:
  ResettablePool() = default;

  std::unique_ptr<T> Get() {
    if (auto x = idle_.Take()) return x;
    return std::make_unique<T>();
  }
  void Put(std::unique_ptr<T> x) {
    if (x == nullptr) return;
    x->Reset();
    idle_.Give(std::move(x));
  }

 private:
  detail::IdleList<T> idle_;
};

// A pool of lists whose new lists have the construction length (and capacity).
template <class T>
class SlicePool {
 public:
  explicit SlicePool(size_t length) : length_(length) {}

  // A list of length n whose elements are all value-initialised (null for pointers). A pooled list's
  // capacity grows only when it is below n.
  std::unique_ptr<std::vector<T>> Get(size_t n) {
    std::unique_ptr<std::vector<T>> s = idle_.Take();
    if (s == nullptr) s = std::make_unique<std::vector<T>>(length_);
    if (s->capacity() < n) s->reserve(s->size() + n);
    s->assign(n, T{});
    return s;
  }
  // Pools a list as it is; an absent list is ignored.
  void Put(std::unique_ptr<std::vector<T>> s) {
    if (s != nullptr) idle_.Give(std::move(s));
  }

 private:
  const size_t length_;
  detail::IdleList<std::vector<T>> idle_;
};

}  // namespace pexo::util
