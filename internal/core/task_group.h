#pragma once
// TaskGroup runs tasks on their own threads under one context and cancels that context when the first
// task fails; Wait joins them all and returns the first error. Go and Wait may be called from any
// thread; a TaskGroup must be waited on (or destroyed, which waits) before the tasks' captures die.

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/mutex.h"

namespace ostrel {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background());
  ~TaskGroup();  // waits for every task
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context: ends when the parent ends or a task fails (its Cause is that failure).
  const Context& context() const { return ctx_; }

  // Starts fn on a new thread. A failed result cancels the group's context with the error as cause.
  void Go(std::function<Status()> fn);

  // Waits for every task started so far and returns the first error, if any. The context is cancelled
  // once Wait returns, as an error group does.
  Status Wait();

 private:
  Context ctx_;
  std::function<void(Error)> cancel_;
  ostrel::Mutex mu_;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::optional<Error> first_error_ GUARDED_BY(mu_);
};

}  // namespace ostrel
