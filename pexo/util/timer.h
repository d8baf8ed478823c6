#pragma once
// A one-shot timer that can be cancelled so that nobody waiting on it later sees it fire.

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "internal/core/context.h"
#include "internal/core/mutex.h"

namespace pexo::util {

// Fires once when its delay has passed, unless cancelled first. Safe for concurrent use.
class Timer {
 public:
  explicit Timer(std::chrono::nanoseconds delay);

  // Blocks until the timer fires (true) or it is cancelled or ctx ends first (false). After a cancel
  // every wait returns false, even one that starts later than the firing time.
  bool Wait(const ostrel::Context& ctx = ostrel::Context::Background());
  // Stops the timer; a firing not yet seen by a waiter is dropped. Returns true when it stopped the
  // timer before it fired.
  bool Stop();

 private:
  // Shared with the context callbacks of waits, which may run after a wait has returned.
  struct State {
    ostrel::Mutex mu;
    ostrel::CondVar cv;
    bool cancelled GUARDED_BY(mu) = false;
  };

  const ostrel::Clock::time_point deadline_;
  const std::shared_ptr<State> state_;
};

// A started timer and the operation that cancels it.
std::pair<std::shared_ptr<Timer>, std::function<void()>> TimerWithCancel(std::chrono::nanoseconds delay);

}  // namespace pexo::util
