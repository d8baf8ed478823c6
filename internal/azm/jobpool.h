#pragma once
// A fixed set of worker threads that runs one batch of jobs and returns the results in the order the
// jobs were produced.
//
//   jobpool::JobPool<Req, Resp> p(reqs.size(), std::thread::hardware_concurrency(), consumer);
//   p.Start();
//   for (auto& r : reqs) if (auto st = p.Produce(r); !st) ...;
//   std::vector<Resp> out = p.Wait();

#include <algorithm>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/mutex.h"
#include "internal/core/result.h"

namespace ostrel::azm::jobpool {

// "job pool error".
const Error& ErrJobPool();

template <class T, class R>
class JobPool {
 public:
  JobPool(int job_count, int workers, std::function<R(const T&)> consumer)
      : consumer_(std::move(consumer)),
        consumer_count_(std::max(0, std::min(job_count, workers))),
        job_count_(job_count) {}
  ~JobPool() {
    if (!waited_) Wait();
  }
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  int consumer_count() const { return consumer_count_; }

  void Start() {
    for (int i = 0; i < consumer_count_; ++i) threads_.emplace_back([this] { Work(); });
  }

  Status Produce(T task) {
    if (job_count_ >= 1 && produced_ >= job_count_) return Unexpected(Wrap(ErrJobPool(), "job count exceeded"));
    {
      ostrel::MutexLock l(mu_);
      inbox_.emplace_back(produced_, std::move(task));
    }
    ++produced_;
    cv_.notify_one();
    return {};
  }

  // Ends the batch: waits for every worker and returns the results by job index.
  std::vector<R> Wait() {
    {
      ostrel::MutexLock l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    waited_ = true;
    std::vector<R> out(outbox_.size());
    for (auto& [i, r] : outbox_) out[static_cast<size_t>(i)] = std::move(r);
    outbox_.clear();
    return out;
  }

 private:
  void Work() {
    for (;;) {
      std::pair<int, T> job;
      {
        ostrel::UniqueLock l(mu_);
        cv_.wait(l, [&]() REQUIRES(mu_) { return closed_ || !inbox_.empty(); });
        if (inbox_.empty()) return;
        job = std::move(inbox_.front());
        inbox_.pop_front();
      }
      R r = consumer_(job.second);
      ostrel::MutexLock l(mu_);
      outbox_.emplace_back(job.first, std::move(r));
    }
  }

  std::function<R(const T&)> consumer_;
  const int consumer_count_;
  const int job_count_;
  int produced_ = 0;
  bool waited_ = false;
  ostrel::Mutex mu_;
  ostrel::CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::deque<std::pair<int, T>> inbox_ GUARDED_BY(mu_);
  std::vector<std::pair<int, R>> outbox_;
  std::vector<std::thread> threads_;
};

}  // namespace ostrel::azm::jobpool
