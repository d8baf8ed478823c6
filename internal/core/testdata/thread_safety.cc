// What clang's thread-safety analysis reports on code that uses internal/core/mutex.h, checked by
// clang's -verify: each faulty line names the warning it must draw, and any other warning fails.
// Sound uses draw none.

#include "internal/core/mutex.h"

namespace {

class Counter {
 public:
  void Sound() EXCLUDES(mu_) {
    {
      ostrel::MutexLock lock(mu_);
      ++count_;
      *slot_ = count_;
      BumpLocked();
    }
    {
      ostrel::UniqueLock lock(mu_);
      cv_.wait(lock, [&]() REQUIRES(mu_) { return count_ > 0; });
      lock.unlock();
      lock.lock();
      --count_;
      cv_.wait_for(lock, std::chrono::seconds(1), [&]() REQUIRES(mu_) { return count_ > 0; });
    }
    if (mu_.try_lock()) {
      ostrel::MutexLock lock(mu_, std::adopt_lock);
      ++count_;
      {
        ostrel::MutexUnlock unlocked(mu_);
        Sound();
      }
      ++count_;
    }
  }

  void Faults() {
    ++count_;  // expected-warning {{writing variable 'count_' requires holding mutex 'mu_' exclusively}}
    // expected-warning@+1 {{writing the value pointed to by 'slot_' requires holding mutex 'mu_' exclusively}}
    *slot_ = 1;
    BumpLocked();  // expected-warning {{calling function 'BumpLocked' requires holding mutex 'mu_' exclusively}}
    {
      ostrel::UniqueLock lock(mu_);
      // expected-warning@+1 {{reading variable 'count_' requires holding mutex 'mu_'}}
      cv_.wait(lock, [&] { return count_ > 0; });
      lock.unlock();
      --count_;  // expected-warning {{writing variable 'count_' requires holding mutex 'mu_' exclusively}}
    }
    ostrel::MutexLock lock(mu_);
    {
      ostrel::MutexUnlock unlocked(mu_);
      ++count_;  // expected-warning {{writing variable 'count_' requires holding mutex 'mu_' exclusively}}
    }
    Sound();  // expected-warning {{cannot call function 'Sound' while mutex 'mu_' is held}}
  }

 private:
  void BumpLocked() REQUIRES(mu_) { ++count_; }

  ostrel::Mutex mu_;
  ostrel::CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
  int* slot_ PT_GUARDED_BY(mu_) = nullptr;
};

class Table {
 public:
  int Read() {
    ostrel::SharedLock reader(mu_);
    return size_;
  }
  void Write() {
    ostrel::MutexLock writer(mu_);
    size_ = 1;
  }
  void WriteAsReader() {
    ostrel::SharedLock reader(mu_);
    size_ = 2;  // expected-warning {{writing variable 'size_' requires holding mutex 'mu_' exclusively}}
  }

 private:
  ostrel::SharedMutex mu_;
  int size_ GUARDED_BY(mu_) = 0;
};

// Two mutexes held together, the stated order first.
class Pair {
 public:
  void InOrder() {
    ostrel::MutexLock outer(outer_);
    ostrel::MutexLock inner(inner_);
  }
  void OutOfOrder() {
    ostrel::MutexLock inner(inner_);
    ostrel::MutexLock outer(outer_);  // expected-warning {{mutex 'outer_' must be acquired before 'inner_'}}
  }

 private:
  ostrel::Mutex outer_;
  ostrel::Mutex inner_ ACQUIRED_AFTER(outer_);
};

}  // namespace

void Use(Counter& c, Table& t, Pair& p) {
  c.Sound();
  c.Faults();
  t.Read();
  t.Write();
  t.WriteAsReader();
  p.InOrder();
  p.OutOfOrder();
}
