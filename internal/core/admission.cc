#include "internal/core/admission.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/cgroup.h"
#include "internal/core/text.h"
#include "internal/core/uuid.h"

namespace ostrel {

const Error& ErrSlowAdmission() {
  static const Error* e = new Error("no processor for slow work within the deadline");
  return *e;
}

namespace {

// A positive whole number of a settings file, or 0 ("max", -1, nothing).
int64_t ParsePositive(std::string_view text) {
  text = TrimSpace(text);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() && v > 0 ? v : 0;
}

}  // namespace

int CpuQuotaProcessorsUnder(std::string_view root) {
  int64_t lowest = 0;
  ForEachControlGroupDir(root, "cpu", [&](bool v2, const std::string& dir) {
    int64_t quota = 0, period = 0;
    if (v2) {
      // "QUOTA PERIOD", QUOTA "max" without a limit.
      const std::vector<std::string_view> f = SplitOn(TrimSpace(ReadSmallFile(dir + "/cpu.max")), ' ');
      if (f.size() == 2) {
        quota = ParsePositive(f[0]);
        period = ParsePositive(f[1]);
      }
    } else {
      quota = ParsePositive(ReadSmallFile(dir + "/cpu.cfs_quota_us"));  // -1 without a limit
      period = ParsePositive(ReadSmallFile(dir + "/cpu.cfs_period_us"));
    }
    if (quota == 0 || period == 0) return;
    const int64_t n = std::max<int64_t>(1, (quota + period - 1) / period);
    lowest = lowest == 0 ? n : std::min(lowest, n);
  });
  return static_cast<int>(std::min<int64_t>(lowest, INT32_MAX));
}

int UsableProcessors() {
  int n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  if (const int quota = CpuQuotaProcessorsUnder(""); quota > 0) n = n > 0 ? std::min(n, quota) : quota;
  return std::max(1, n);
}

int SlowWaitingPlaces(int slots) {
  constexpr int kSlowHeld = 48;  // three quarters of a gateway's default max_slow_requests
  return std::max(slots, kSlowHeld - slots);
}

const std::string& OnBehalfToken() {
  static const std::string* token = [] {
    auto uuid = NewUUID();
    // Without a random source no call can claim the place: an empty token matches none.
    return new std::string(uuid ? *uuid : std::string());
  }();
  return *token;
}

SlowAdmission& ProcessSlowAdmission() {
  static SlowAdmission* gate = [] {
    const int slots = UsableProcessors();
    return new SlowAdmission(slots, SlowWaitingPlaces(slots));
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

uint64_t SlowAdmission::LastServed(const std::string& caller) const {
  if (caller.empty()) return 0;
  auto it = served_.find(caller);
  return it == served_.end() ? 0 : it->second;
}

void SlowAdmission::Served(const std::string& caller) {
  const uint64_t n = ++admissions_;
  if (caller.empty()) return;
  auto [it, added] = served_.try_emplace(caller, n);
  if (!added) {
    served_order_.erase(it->second);
    it->second = n;
  }
  served_order_.emplace(n, caller);
  if (served_order_.size() > kRememberedCallers) {
    served_.erase(served_order_.begin()->second);
    served_order_.erase(served_order_.begin());
  }
}

size_t SlowAdmission::Position(uint64_t number) const {
  // Each caller's line of waiters, in the order they came (a waiter without a caller is a line of its
  // own). A free slot goes to the first of the line whose caller was served longest ago, which is
  // then the one served last: the lines are served in turn, one call each, in that order, so a
  // waiter k-th in its line is preceded by k calls of every longer line and by one more of each line
  // before its own.
  struct Line {
    std::string_view caller;
    uint64_t last = 0;   // LastServed
    uint64_t first = 0;  // its first waiter's number
    size_t count = 0;
    bool Before(const Line& o) const { return last != o.last ? last < o.last : first < o.first; }
  };
  std::vector<Line> lines;
  size_t mine = 0, index = 0;
  for (const Waiter& w : queue_) {
    size_t at = lines.size();
    if (!w.caller.empty()) {
      for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].caller == w.caller) {
          at = i;
          break;
        }
      }
    }
    if (at == lines.size()) lines.push_back(Line{w.caller, LastServed(w.caller), w.number, 0});
    if (w.number == number) {
      mine = at;
      index = lines[at].count;
    }
    ++lines[at].count;
  }
  size_t position = index;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == mine) continue;
    position += std::min(lines[i].count, index);
    if (lines[i].count > index && lines[i].Before(lines[mine])) ++position;
  }
  return position;
}

bool SlowAdmission::WouldPass(size_t position, Clock::time_point now, std::optional<Clock::time_point> deadline) const {
  if (!deadline) return false;
  // Slots come free at about slots_ per typical run; the waiter then needs a run of its own. Before
  // any slow call has ended, only a deadline nearly reached counts.
  constexpr auto kMargin = std::chrono::milliseconds(50);
  const Clock::duration wait = typical_ * static_cast<int64_t>(position + 1) / slots_;
  return now + wait + typical_ + kMargin > *deadline;
}

Status SlowAdmission::Acquire(const Context& ctx, const std::string& caller) {
  const std::optional<Clock::time_point> deadline = ctx.Deadline();
  UniqueLock lock(mu_);
  if (running_ < slots_ && queue_.empty()) {
    ++running_;
    Served(caller);
    return OkStatus();
  }
  const uint64_t me = next_++;
  queue_.push_back(Waiter{me, caller});
  auto leave = [&]() REQUIRES(mu_) {
    queue_.erase(std::find_if(queue_.begin(), queue_.end(), [&](const Waiter& w) { return w.number == me; }));
    cv_.notify_all();
  };
  // Refused at once when no place is left or the wait already would pass the deadline: the caller
  // learns it while it may still retry elsewhere or later.
  if (static_cast<int>(queue_.size()) > max_waiting_ || WouldPass(Position(me), Clock::now(), deadline)) {
    leave();
    return Unexpected(ErrSlowAdmission());
  }
  for (;;) {
    const size_t position = Position(me);
    if (position == 0 && running_ < slots_) {
      leave();  // the next waiter may take another free slot
      ++running_;
      Served(caller);
      return OkStatus();
    }
    const Clock::time_point now = Clock::now();
    if (ctx.Done()) {
      leave();
      return ctx.Err();
    }
    // What the slow calls before it took is learnt as they end: a waiter that can no longer be run in
    // time leaves before its deadline, answered as refused rather than as late.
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

Clock::duration SlowAdmission::Ticket::held() const {
  if (!admitted()) return Clock::duration::zero();
  MutexLock lock(mu_);
  return Clock::now() - since_;
}

Status SlowAdmission::Ticket::AdmitIfSlow(const Context& ctx) {
  if (admitted() || gate_ == nullptr) return OkStatus();
  if (Clock::now() - start_ < kSlowAfter) return OkStatus();
  MutexLock lock(mu_);
  if (admitted()) return OkStatus();
  OSTREL_RETURN_IF_ERROR(gate_->Acquire(ctx, caller_));
  since_ = Clock::now();
  admitted_.store(true, std::memory_order_release);
  return OkStatus();
}

}  // namespace ostrel
