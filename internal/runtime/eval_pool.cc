/*
 * Hands closures to detached threads through a mutex-guarded queue of pointers to jobs that live
 * on their callers' stacks. Run queues a job and blocks on its semaphore; Loop takes jobs in
 * arrival order and calls each closure outside the lock, so pool threads can work in parallel.
 */
#include "internal/runtime/eval_pool.h"

#include <pthread.h>

#include <algorithm>
#include <thread>

namespace ostrel::runtime {

namespace {
size_t CurrentStackBytes() {
  thread_local size_t size = [] {
    pthread_attr_t attr;
    size_t s = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &s);
      pthread_attr_destroy(&attr);
    }
    return s;
  }();
  return size;
}
}  // namespace

EvalPool& EvalPool::Shared() {
  // Never deleted, because the detached threads keep using it. An unknown core count of 0 becomes
  // 2 threads.
  static EvalPool* pool = new EvalPool(std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 32));
  return *pool;
}

EvalPool::EvalPool(size_t threads) {
  for (size_t i = 0; i < threads; ++i) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackBytes);
    pthread_t t;
    if (pthread_create(&t, &attr, &EvalPool::Main, this) == 0) {
      pthread_detach(t);
      ++started_;
    }
    pthread_attr_destroy(&attr);
  }
}

void* EvalPool::Main(void* self) {
  static_cast<EvalPool*>(self)->Loop();
  return nullptr;
}

void EvalPool::Loop() {
  for (;;) {
    Job* job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty(); });
      job = queue_.front();
      queue_.pop_front();
    }
    (*job->fn)();
    // Must be the last use of job: the release lets Run return, which ends the job's lifetime.
    job->done.release();
  }
}

void EvalPool::Run(const std::function<void()>& fn) {
  if (started_ == 0 || CurrentStackBytes() >= kInlineStackBytes) {
    fn();
    return;
  }
  Job job;
  job.fn = &fn;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(&job);
  }
  cv_.notify_one();
  job.done.acquire();
}

}  // namespace ostrel::runtime
