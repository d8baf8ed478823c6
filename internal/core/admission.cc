#include "internal/core/admission.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace ostrel {

const Error& ErrSlowAdmission() {
  static const Error* e = new Error("no processor for slow work within the deadline");
  return *e;
}

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

SlowAdmission& ProcessSlowAdmission() {
  static SlowAdmission* gate = [] {
    const int slots = UsableProcessors();
    return new SlowAdmission(slots, std::max(64, 4 * slots));
  }();
  return *gate;
}

SlowAdmission::SlowAdmission(int slots, int max_waiting) : slots_(std::max(1, slots)), max_waiting_(max_waiting) {}

void SlowAdmission::SetSlots(int slots) {
  MutexLock lock(mu_);
  slots_ = std::max(1, slots);
  cv_.notify_all();
}

int SlowAdmission::slots() const {
  MutexLock lock(mu_);
  return slots_;
}

int SlowAdmission::running() const {
  MutexLock lock(mu_);
  return running_;
}

int SlowAdmission::waiting() const {
  MutexLock lock(mu_);
  return static_cast<int>(queue_.size());
}

Clock::duration SlowAdmission::TypicalRun() const {
  MutexLock lock(mu_);
  return typical_;
}

bool SlowAdmission::WouldPass(size_t position, Clock::time_point now, std::optional<Clock::time_point> deadline) const {
  if (!deadline) return false;
  // Slots come free at about slots_ per typical run; the waiter then needs a run of its own. Before
  // any slow call has ended, only a deadline nearly reached counts.
  constexpr auto kMargin = std::chrono::milliseconds(50);
  const Clock::duration wait = typical_ * static_cast<int64_t>(position + 1) / slots_;
  return now + wait + typical_ + kMargin > *deadline;
}

Status SlowAdmission::Acquire(const Context& ctx) {
  const std::optional<Clock::time_point> deadline = ctx.Deadline();
  UniqueLock lock(mu_);
  if (running_ < slots_ && queue_.empty()) {
    ++running_;
    return OkStatus();
  }
  // Refused at once when no place is left or the wait already would pass the deadline: the caller
  // learns it while it may still retry elsewhere or later.
  if (static_cast<int>(queue_.size()) >= max_waiting_ || WouldPass(queue_.size(), Clock::now(), deadline)) {
    return Unexpected(ErrSlowAdmission());
  }
  const uint64_t me = next_++;
  queue_.push_back(me);
  auto leave = [&]() REQUIRES(mu_) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), me));
    cv_.notify_all();
  };
  for (;;) {
    if (queue_.front() == me && running_ < slots_) {
      queue_.pop_front();
      ++running_;
      cv_.notify_all();  // the next waiter may take another free slot
      return OkStatus();
    }
    const Clock::time_point now = Clock::now();
    if (ctx.Done()) {
      leave();
      return ctx.Err();
    }
    // What the slow calls before it took is learnt as they end: a waiter that can no longer be run in
    // time leaves before its deadline, answered as refused rather than as late.
    const size_t position = static_cast<size_t>(std::find(queue_.begin(), queue_.end(), me) - queue_.begin());
    if (WouldPass(position, now, deadline)) {
      leave();
      return Unexpected(ErrSlowAdmission());
    }
    // Woken by every release; the wait is short so that a context ended meanwhile is seen soon.
    cv_.wait_until(lock, now + std::chrono::milliseconds(20));
  }
}

void SlowAdmission::Release(Clock::duration held) {
  MutexLock lock(mu_);
  --running_;
  typical_ = typical_ == Clock::duration::zero() ? held : (typical_ * 3 + held) / 4;
  cv_.notify_all();
}

SlowAdmission::Ticket::~Ticket() {
  if (admitted()) gate_->Release(Clock::now() - since_);
}

Status SlowAdmission::Ticket::AdmitIfSlow(const Context& ctx) {
  if (admitted() || gate_ == nullptr) return OkStatus();
  if (Clock::now() - start_ < kSlowAfter) return OkStatus();
  MutexLock lock(mu_);
  if (admitted()) return OkStatus();
  OSTREL_RETURN_IF_ERROR(gate_->Acquire(ctx));
  since_ = Clock::now();
  admitted_.store(true, std::memory_order_release);
  return OkStatus();
}

}  // namespace ostrel
