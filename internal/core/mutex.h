#pragma once
// Mutexes, scoped lockers and a condition variable that clang's thread-safety analysis understands:
// thin wrappers over the standard ones, which the standard library in use does not annotate. They cost
// nothing over std::mutex and std::lock_guard. This is the only file that names the standard mutexes
// (the copy guard of scripts/check-format fails on them elsewhere), so every lock of the tree is one
// the analysis sees. Annotate what each mutex guards (internal/core/thread_annotations.h).
//
//   ostrel::Mutex mu_;
//   ostrel::CondVar cv_;
//   int count_ GUARDED_BY(mu_);
//   { ostrel::MutexLock lock(mu_); ++count_; }
//   { ostrel::UniqueLock lock(mu_); cv_.wait(lock, [&]() REQUIRES(mu_) { return count_ > 0; }); }

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "internal/core/thread_annotations.h"

namespace ostrel {

// A std::mutex.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the caller holds the mutex where it cannot see it (a callback that is only
  // ever run under the lock). Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class UniqueLock;
  std::mutex mu_;
};

// A std::shared_mutex: one writer or many readers.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex or a SharedMutex exclusively for its scope (std::lock_guard); unlock() and lock()
// give it up and take it again before the scope ends.
template <typename M>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  // Takes over a mutex the caller holds already (after its try_lock() succeeded).
  MutexLock(M& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() {
    if (locked_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    locked_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    locked_ = true;
  }

 private:
  M& mu_;
  bool locked_ = true;
};

// Gives up a Mutex or a SharedMutex the caller holds exclusively for its scope, and takes it back when
// the scope ends: work outside the lock in the middle of a locked region (a call that takes the lock
// itself, a blocking call). Whoever uses it says why what the mutex guards may change meanwhile.
template <typename M>
class SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(M& mu) RELEASE(mu) : mu_(mu) { mu_.unlock(); }
  ~MutexUnlock() RELEASE() { mu_.lock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  M& mu_;
};

// Holds a SharedMutex as one of its readers for its scope (std::shared_lock).
class SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~SharedLock() RELEASE() {
    if (locked_) mu_.unlock_shared();
  }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock_shared();
    locked_ = false;
  }
  void lock() ACQUIRE_SHARED() {
    mu_.lock_shared();
    locked_ = true;
  }

 private:
  SharedMutex& mu_;
  bool locked_ = true;
};

// Holds a Mutex for its scope as the std::unique_lock that std::condition_variable waits on. The
// waits give the mutex up and take it back before they return, so to the analysis it stays held.
class SCOPED_CAPABILITY UniqueLock : public std::unique_lock<std::mutex> {
 public:
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : std::unique_lock<std::mutex>(mu.mu_) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void unlock() RELEASE() { std::unique_lock<std::mutex>::unlock(); }
  void lock() ACQUIRE() { std::unique_lock<std::mutex>::lock(); }
};

// A std::condition_variable whose waits take the UniqueLock of a Mutex. Its calls are the standard
// ones, with the same meaning. A predicate runs with the mutex held; a lambda that reads what the
// mutex guards says so with REQUIRES (the analysis checks a lambda as a function of its own).
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(UniqueLock& lock) { cv_.wait(lock); }
  template <typename Pred>
  void wait(UniqueLock& lock, Pred pred) {
    cv_.wait(lock, std::move(pred));
  }
  template <typename Rep, typename Period>
  std::cv_status wait_for(UniqueLock& lock, const std::chrono::duration<Rep, Period>& d) {
    return cv_.wait_for(lock, d);
  }
  template <typename Rep, typename Period, typename Pred>
  bool wait_for(UniqueLock& lock, const std::chrono::duration<Rep, Period>& d, Pred pred) {
    return cv_.wait_for(lock, d, std::move(pred));
  }
  template <typename Clock, typename Duration>
  std::cv_status wait_until(UniqueLock& lock, const std::chrono::time_point<Clock, Duration>& t) {
    return cv_.wait_until(lock, t);
  }
  template <typename Clock, typename Duration, typename Pred>
  bool wait_until(UniqueLock& lock, const std::chrono::time_point<Clock, Duration>& t, Pred pred) {
    return cv_.wait_until(lock, t, std::move(pred));
  }

 private:
  std::condition_variable cv_;
};

}  // namespace ostrel
