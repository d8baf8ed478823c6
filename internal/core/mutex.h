#pragma once
// Mutexes and scoped lockers that clang's thread-safety analysis understands: thin wrappers over the
// standard ones, which the standard library in use does not annotate. They cost nothing over
// std::mutex and std::lock_guard. Annotate what each mutex guards (internal/core/thread_annotations.h).
//
//   ostrel::Mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   { ostrel::MutexLock lock(mu_); ++count_; }
//   { ostrel::UniqueLock lock(mu_); cv_.wait(lock, [&]() REQUIRES(mu_) { return count_ > 0; }); }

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

  // The standard mutex, for a std::unique_lock that a standard condition variable waits on.
  std::mutex& native() { return mu_; }

 private:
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
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : std::unique_lock<std::mutex>(mu.native()) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void unlock() RELEASE() { std::unique_lock<std::mutex>::unlock(); }
  void lock() ACQUIRE() { std::unique_lock<std::mutex>::lock(); }
};

}  // namespace ostrel
