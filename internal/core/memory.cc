#include "internal/core/memory.h"

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "internal/core/mutex.h"

namespace ostrel {

namespace {

// One thread for every request of the process, made at the first request and never ended: it only
// waits while there is nothing to do, so the process may exit at any time.
class Releaser {
 public:
  Releaser() : thread_([this] { Run(); }) { thread_.detach(); }

  void Request() {
    ostrel::MutexLock lock(mu_);
    ++requested_;
    work_.notify_one();
  }
  void WaitServed() {
    ostrel::UniqueLock lock(mu_);
    const uint64_t want = requested_;
    done_.wait(lock, [&]() REQUIRES(mu_) { return served_ >= want; });
  }

 private:
  void Run() {
    ostrel::UniqueLock lock(mu_);
    for (;;) {
      work_.wait(lock, [&]() REQUIRES(mu_) { return served_ < requested_; });
      // A moment later, so that the work that asked has finished what it was doing (the pass locks
      // the heap's arenas in turn, and a call still answering would wait for it).
      lock.unlock();
      std::this_thread::sleep_for(kDelay);
      lock.lock();
      const uint64_t upto = requested_;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
      served_ = upto;
      done_.notify_all();
    }
  }

  static constexpr std::chrono::milliseconds kDelay{200};

  ostrel::Mutex mu_;
  ostrel::CondVar work_, done_;
  uint64_t requested_ GUARDED_BY(mu_) = 0;
  uint64_t served_ GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

Releaser& TheReleaser() {
  static auto* r = new Releaser();  // never destroyed: its thread may be waiting at exit
  return *r;
}

}  // namespace

void ReleaseFreeMemory() { TheReleaser().Request(); }

void WaitForMemoryReleaseForTesting() { TheReleaser().WaitServed(); }

}  // namespace ostrel
