/*
 * Waits for a deadline fixed at construction, with no thread of its own: each Wait sleeps on the
 * shared condition variable until that time, a Stop or the end of its context.
 */
#include "pexo/util/timer.h"

#include "internal/core/mutex.h"

namespace pexo::util {

Timer::Timer(std::chrono::nanoseconds delay)
    : deadline_(ostrel::Clock::now() + std::chrono::duration_cast<ostrel::Clock::duration>(delay)),
      state_(std::make_shared<State>()) {}

bool Timer::Wait(const ostrel::Context& ctx) {
  auto ctx_done = std::make_shared<bool>(false);  // guarded by state_->mu
  // Registered before locking: the callback runs at once, on this thread, when ctx has already ended.
  ostrel::DoneRegistration reg = ctx.OnDone([state = state_, ctx_done] {
    ostrel::MutexLock l(state->mu);
    *ctx_done = true;
    state->cv.notify_all();
  });
  ostrel::UniqueLock lock(state_->mu);
  while (!state_->cancelled && !*ctx_done) {
    if (state_->cv.wait_until(lock, deadline_) == std::cv_status::timeout) {
      // A cancel or context end may slip in between the timeout and retaking the lock, so both
      // flags are read again.
      return !state_->cancelled && !*ctx_done;
    }
  }
  return false;
}

bool Timer::Stop() {
  ostrel::MutexLock lock(state_->mu);
  // Firing sets no flag, so the clock decides; a second Stop returns false.
  const bool before = !state_->cancelled && ostrel::Clock::now() < deadline_;
  state_->cancelled = true;
  state_->cv.notify_all();
  return before;
}

std::pair<std::shared_ptr<Timer>, std::function<void()>> TimerWithCancel(std::chrono::nanoseconds delay) {
  auto t = std::make_shared<Timer>(delay);
  return {t, [t] { t->Stop(); }};
}

}  // namespace pexo::util
