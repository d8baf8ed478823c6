/*
 * Tasks record their failures under mu_, and Wait swaps out and joins batches of threads until
 * none are left, so tasks started by running tasks are joined too.
 */
#include "internal/core/task_group.h"

#include "internal/core/mutex.h"

namespace ostrel {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() { std::ignore = Wait(); }

void TaskGroup::Go(std::function<Status()> fn) {
  ostrel::MutexLock lock(mu_);
  threads_.emplace_back([this, fn = std::move(fn)] {
    Status st = fn();
    if (!st) {
      bool first = false;
      {
        ostrel::MutexLock lock(mu_);
        if (!first_error_) {
          first_error_ = st.error();
          first = true;
        }
      }
      // Runs after mu_ is released, so code set off by the cancellation can call Go without
      // deadlocking.
      if (first) cancel_(st.error());
    }
  });
}

Status TaskGroup::Wait() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      ostrel::MutexLock lock(mu_);
      // Joining happens outside mu_, because a failing task must lock it before its thread can
      // end.
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
  }
  std::optional<Error> err;
  {
    ostrel::MutexLock lock(mu_);
    err = first_error_;
  }
  cancel_(err.value_or(ErrCanceled()));
  if (err) return Unexpected(*err);
  return OkStatus();
}

}  // namespace ostrel
