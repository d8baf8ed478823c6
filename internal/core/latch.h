#pragma once
// Locks not tied to a thread: a transaction takes one at its begin and lets it go at its end, which
// may come on another thread, so neither is a mutex (a mutex must be unlocked by its owner). They
// meet the standard Lockable requirements (and SharedLatch the shared ones), so ostrel::MutexLock and
// ostrel::SharedLock work with them. The order in which they are taken is stated where they are held:
// the thread-safety analysis cannot follow a lock across calls.

#include <deque>

#include "internal/core/mutex.h"

namespace ostrel {

// Held by one holder at a time, and handed to those waiting for it in the order they came: a waiter
// is never passed by one that came later, so how long it waits is bounded by the holders ahead of it.
class Latch {
 public:
  void lock() {
    UniqueLock l(mu_);
    if (!held_) {
      held_ = true;
      return;
    }
    Waiter me;
    queue_.push_back(&me);
    me.cv.wait(l, [&]() REQUIRES(mu_) { return me.granted; });
  }
  void unlock() {
    MutexLock l(mu_);
    if (queue_.empty()) {
      held_ = false;
      return;
    }
    // Handed over while still held; the waiter goes on once this lock is given back.
    Waiter* next = queue_.front();
    queue_.pop_front();
    next->granted = true;
    next->cv.notify_one();
  }
  size_t WaitersForTesting() {
    MutexLock l(mu_);
    return queue_.size();
  }

 private:
  struct Waiter {
    ostrel::CondVar cv;
    bool granted = false;
  };
  Mutex mu_;
  bool held_ GUARDED_BY(mu_) = false;
  std::deque<Waiter*> queue_ GUARDED_BY(mu_);
};

// Held by one writer or by any number of readers; a waiting writer holds back new readers, so that
// a steady stream of readers cannot keep it waiting for ever.
class SharedLatch {
 public:
  void lock() {
    UniqueLock l(mu_);
    ++writers_waiting_;
    cv_.wait(l, [&]() REQUIRES(mu_) { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
  }
  void unlock() {
    {
      MutexLock l(mu_);
      writer_ = false;
    }
    cv_.notify_all();
  }
  void lock_shared() {
    UniqueLock l(mu_);
    cv_.wait(l, [&]() REQUIRES(mu_) { return !writer_ && writers_waiting_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    bool wake;
    {
      MutexLock l(mu_);
      // Only a writer waits for the readers to leave (readers wait only while a writer holds or waits).
      wake = --readers_ == 0 && writers_waiting_ > 0;
    }
    if (wake) cv_.notify_all();
  }

 private:
  Mutex mu_;
  ostrel::CondVar cv_;
  int readers_ GUARDED_BY(mu_) = 0;
  int writers_waiting_ GUARDED_BY(mu_) = 0;
  bool writer_ GUARDED_BY(mu_) = false;
};

}  // namespace ostrel
