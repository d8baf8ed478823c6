#pragma once
// A bounded queue between the tasks of a synchronisation run. The producer waits while it is full;
// closing it ends the consumer once it is drained; cancelling it releases a waiting producer at once
// (for a consumer that stopped early) and drops what is queued.

#include <deque>
#include <optional>

#include "internal/core/mutex.h"

namespace ostrel::eds::datasync {

template <class T>
class SyncQueue {
 public:
  explicit SyncQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False when the queue was closed or cancelled; the item is dropped then.
  bool Push(T item) {
    ostrel::UniqueLock lock(mu_);
    not_full_.wait(lock, [&]() REQUIRES(mu_) { return items_.size() < capacity_ || closed_ || cancelled_; });
    if (closed_ || cancelled_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }
  // The next item; empty once the queue is closed and drained, or cancelled.
  std::optional<T> Pop() {
    ostrel::UniqueLock lock(mu_);
    not_empty_.wait(lock, [&]() REQUIRES(mu_) { return !items_.empty() || closed_ || cancelled_; });
    if (cancelled_ || items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }
  void Close() {
    ostrel::MutexLock lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  void Cancel() {
    ostrel::MutexLock lock(mu_);
    cancelled_ = true;
    items_.clear();
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool Cancelled() const {
    ostrel::MutexLock lock(mu_);
    return cancelled_;
  }

 private:
  const size_t capacity_;
  mutable ostrel::Mutex mu_;
  ostrel::CondVar not_full_, not_empty_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool cancelled_ GUARDED_BY(mu_) = false;
};

}  // namespace ostrel::eds::datasync
