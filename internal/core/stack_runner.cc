#include "internal/core/stack_runner.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <semaphore>
#include <thread>
#include <vector>

#include "internal/core/mutex.h"

namespace ostrel::stack_runner_internal {
namespace {

// Room for the thread's own start-up frames above the budget the caller asked for.
constexpr size_t kStartupRoom = size_t{128} << 10;
// Pages this far below the worker's idle frame are kept when the rest of the stack is released.
constexpr size_t kKeepBelowFrame = size_t{256} << 10;
// A pooled thread with nothing to do for this long ends.
constexpr auto kIdleExit = std::chrono::seconds(30);

struct Job {
  void (*run)(void*) = nullptr;
  void* fn = nullptr;
  std::binary_semaphore done{0};
};

struct Worker {
  explicit Worker(size_t bytes) : stack_bytes(bytes) {}
  const size_t stack_bytes;
  Job* job = nullptr;  // set by the caller that takes this worker, before it releases wake
  std::binary_semaphore wake{0};
};

class Pool {
 public:
  // An idle worker with at least stack_bytes of stack, or null. The smallest that fits is taken so a
  // thread with a huge stack is not spent on a small request; among equals the one used last, whose
  // stack and caches are warm.
  Worker* Take(size_t stack_bytes) {
    ostrel::MutexLock lock(mu_);
    auto best = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if ((*it)->stack_bytes >= stack_bytes && (best == idle_.end() || (*it)->stack_bytes <= (*best)->stack_bytes)) {
        best = it;
      }
    }
    if (best == idle_.end()) return nullptr;
    Worker* w = *best;
    idle_.erase(best);
    return w;
  }

  // Puts w back among the idle workers; false when enough are idle already and w should end.
  bool Return(Worker* w) {
    ostrel::MutexLock lock(mu_);
    if (idle_.size() >= MaxIdle()) return false;
    idle_.push_back(w);
    return true;
  }

  // Removes w from the idle workers; false when a caller has just taken it (a job is on its way).
  bool Retire(Worker* w) {
    ostrel::MutexLock lock(mu_);
    auto it = std::find(idle_.begin(), idle_.end(), w);
    if (it == idle_.end()) return false;
    idle_.erase(it);
    return true;
  }

 private:
  static size_t MaxIdle() {
    static const size_t n = std::max<size_t>(4, std::thread::hardware_concurrency());
    return n;
  }

  ostrel::Mutex mu_;
  std::vector<Worker*> idle_ GUARDED_BY(mu_);
};

Pool& ThePool() {
  static Pool* pool = new Pool();  // never destroyed: idle workers may outlive static destruction
  return *pool;
}

// Gives back the pages of the stack below the current frame (with a margin) that deep calls touched.
void ReleaseStackBelow(uintptr_t stack_low, uintptr_t frame) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  if (frame < stack_low + kKeepBelowFrame + page) return;
  const uintptr_t begin = (stack_low + page - 1) & ~(page - 1);
  const uintptr_t end = (frame - kKeepBelowFrame) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void* WorkerMain(void* p) {
  auto* w = static_cast<Worker*>(p);
  tls_stack_low = CurrentFrame() - w->stack_bytes;
  uintptr_t stack_low = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) stack_low = reinterpret_cast<uintptr_t>(addr);
    pthread_attr_destroy(&attr);
  }
  for (;;) {
    Job* job = w->job;
    w->job = nullptr;
    job->run(job->fn);
    // Back among the idle workers before the caller is woken, so its next call finds this thread;
    // a caller that takes it meanwhile sets a new job, which waits for wake below.
    const bool kept = ThePool().Return(w);
    job->done.release();
    if (!kept) break;
    if (stack_low != 0) ReleaseStackBelow(stack_low, CurrentFrame());
    if (!w->wake.try_acquire_for(kIdleExit)) {
      if (ThePool().Retire(w)) break;
      w->wake.acquire();  // taken just as the wait ran out: its job is coming
    }
  }
  delete w;
  return nullptr;
}

bool StartWorker(size_t stack_bytes, Job* job) {
  auto* w = new Worker(stack_bytes);
  w->job = job;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete w;
    return false;
  }
  const size_t size = ((stack_bytes + kStartupRoom) + 4095) & ~size_t{4095};
  pthread_t th;
  const bool started = pthread_attr_setstacksize(&attr, size) == 0 &&
                       pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                       pthread_create(&th, &attr, &WorkerMain, w) == 0;
  pthread_attr_destroy(&attr);
  if (!started) delete w;
  return started;
}

}  // namespace

uintptr_t ThreadStackLow() {
  // Signal handlers and the C library's own frames may sit below the last frame the caller sees.
  constexpr uintptr_t kMargin = uintptr_t{64} << 10;
  uintptr_t low = 1;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
      low = reinterpret_cast<uintptr_t>(addr) + kMargin;
    }
    pthread_attr_destroy(&attr);
  }
  return low;
}

bool RunOnPool(size_t stack_bytes, void (*run)(void*), void* fn) {
  Job job;
  job.run = run;
  job.fn = fn;
  if (Worker* w = ThePool().Take(stack_bytes)) {
    w->job = &job;
    w->wake.release();
  } else if (!StartWorker(stack_bytes, &job)) {
    return false;
  }
  job.done.acquire();
  return true;
}

}  // namespace ostrel::stack_runner_internal
