#pragma once
// Evaluations need a deep native stack: the evaluator runs a query on a new thread of its own when
// the caller's stack is smaller than the deepest evaluation allowed. The gRPC server's callback
// threads have small stacks, so a thread per decision would dominate its cost. EvalPool keeps a few
// threads with large stacks and runs each evaluation on one of them while the caller waits.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <semaphore>

namespace ostrel::runtime {

class EvalPool {
 public:
  // The stack of each pool thread.
  static constexpr size_t kStackBytes = 16u << 20;
  // A caller whose stack is at least this large runs its evaluation itself (the evaluator needs a
  // little over 7 MiB for its deepest evaluation in an optimised build).
  static constexpr size_t kInlineStackBytes = 8u << 20;

  // The process-wide pool, started on first use.
  static EvalPool& Shared();

  // Runs fn to completion: on this thread when its stack is at least kInlineStackBytes (or when no pool
  // thread could be started), else on a pool thread.
  void Run(const std::function<void()>& fn);

  EvalPool(const EvalPool&) = delete;
  EvalPool& operator=(const EvalPool&) = delete;

 private:
  explicit EvalPool(size_t threads);
  static void* Main(void* self);
  void Loop();

  struct Job {
    const std::function<void()>* fn;
    std::binary_semaphore done{0};
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
  size_t started_ = 0;
};

}  // namespace ostrel::runtime
