#pragma once
// Slow work admitted by the processors. Calls that end within kSlowAfter run as they come; a call
// still running then is slow, and goes on only while it holds one of the process's slots, one per
// processor the process may run on. The others wait, each within its own deadline, and a call whose
// wait (with the run it would then need, as the slow calls before it took) would pass its deadline is
// refused at once, with ErrSlowAdmission, instead of being left to miss it: so slow calls finish at
// the rate the processors can do them, however many come, and a refused caller is told to retry while
// it still can. Running more slow calls than processors at once only makes each of them slower, until
// none finishes within its deadline.
//
// The waiting calls are served by caller (a client's address, a connection): a free slot goes to the
// waiting call of the caller served longest ago (one never served first), and among one caller's
// calls to the one that asked first. So each caller's next waiting call comes in turn, and a caller
// with one slow call waits about one run of the busy slots, not for the queue another caller filled.
//
//   SlowAdmission::Ticket ticket(&ProcessSlowAdmission(), Clock::now(), caller);   // one per call
//   ...
//   OSTREL_RETURN_IF_ERROR(ticket.AdmitIfSlow(ctx));          // now and then while it runs
//
// The ticket holds its slot until it is destroyed (the call's end).

#include <chrono>
#include <cstdint>
#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/mutex.h"

namespace ostrel {

// The cause of every refusal of slow work: "no processor for slow work within the deadline".
const Error& ErrSlowAdmission();

// The processors this process may use: those it may run on (its affinity), fewer when its control
// groups set a CPU quota (CpuQuotaProcessorsUnder), at least one.
int UsableProcessors();
// The processors' worth of time the CPU quota of the process's control groups gives it, rounded up
// (cgroup v2 "cpu.max", v1 "cpu.cfs_quota_us" over "cpu.cfs_period_us", the lowest of the group's and
// its ancestors'), read under `root` ("" for this machine); 0 when none is set.
int CpuQuotaProcessorsUnder(std::string_view root);

// The calls that may wait beside `slots` running slow ones: as many as keep the slow calls (running
// and waiting) to three quarters of the threads a gateway lends to slow requests (64 by default), so
// that a gateway full of waiting calls still has threads for the fast ones; never fewer than slots.
int SlowWaitingPlaces(int slots);

class SlowAdmission {
 public:
  // How long a call runs before it counts as slow.
  static constexpr std::chrono::milliseconds kSlowAfter{10};

  // slots: slow calls running at once; max_waiting: calls that may wait beside them.
  SlowAdmission(int slots, int max_waiting);
  SlowAdmission(const SlowAdmission&) = delete;
  SlowAdmission& operator=(const SlowAdmission&) = delete;

  class Ticket {
   public:
    // caller: who asked, for serving callers in turn (empty: a caller of its own).
    explicit Ticket(SlowAdmission* gate, Clock::time_point start = Clock::now(), std::string caller = {})
        : gate_(gate), start_(start), caller_(std::move(caller)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();
    // OK while the call is not yet slow or once it holds a slot; else waits for one (within the
    // context's deadline) and fails with ErrSlowAdmission when none can be had in time, or with the
    // context's error when it ends first. Safe to call from the threads a call moves between, one
    // at a time.
    [[nodiscard]] Status AdmitIfSlow(const Context& ctx);
    bool admitted() const { return admitted_.load(std::memory_order_acquire); }
    // How long it has held its slot (zero while it holds none).
    Clock::duration held() const;

   private:
    SlowAdmission* gate_;
    Clock::time_point start_;
    const std::string caller_;
    std::atomic<bool> admitted_{false};
    Clock::time_point since_{};
    mutable Mutex mu_;
  };

  void SetSlots(int slots);
  int slots() const;
  int running() const;
  int waiting() const;
  // The running time of a slow call after its admission, as the last ones took (zero until one has
  // ended).
  Clock::duration TypicalRun() const;

 private:
  struct Waiter {
    uint64_t number;  // in the order the waiters came
    std::string caller;
  };
  [[nodiscard]] Status Acquire(const Context& ctx, const std::string& caller);
  void Release(Clock::duration held);
  // The calls admitted before the waiter `number` as the waiters stand (0: it is next).
  size_t Position(uint64_t number) const REQUIRES(mu_);
  // When the caller was last admitted (0: not that the gate remembers).
  uint64_t LastServed(const std::string& caller) const REQUIRES(mu_);
  void Served(const std::string& caller) REQUIRES(mu_);
  // True when a waiter at `position` (0: next) could not be admitted and run before `deadline`.
  bool WouldPass(size_t position, Clock::time_point now, std::optional<Clock::time_point> deadline) const REQUIRES(mu_);

  mutable Mutex mu_;
  CondVar cv_;
  int slots_ GUARDED_BY(mu_);
  const int max_waiting_;
  int running_ GUARDED_BY(mu_) = 0;
  std::deque<Waiter> queue_ GUARDED_BY(mu_);  // first come first
  uint64_t next_ GUARDED_BY(mu_) = 0;
  // The callers admitted lately, each with the number of its last admission: bounded, the oldest
  // forgotten first (a caller forgotten counts as served longest ago, which it was).
  std::map<std::string, uint64_t, std::less<>> served_ GUARDED_BY(mu_);
  std::map<uint64_t, std::string> served_order_ GUARDED_BY(mu_);
  uint64_t admissions_ GUARDED_BY(mu_) = 0;
  static constexpr size_t kRememberedCallers = 4096;
  Clock::duration typical_ GUARDED_BY(mu_) = Clock::duration::zero();
};

// The metadata a call made by this process carries when it does work for a call that passes the
// gate itself (the policy built-ins' directory calls, made while their evaluation waits for them):
// the work then runs on its caller's place, instead of waiting for a slot of its own that its caller,
// holding one while it waits, may keep from it. Its value is this process's token, made at random
// when first asked for, so that no other client can claim the place.
inline constexpr std::string_view kOnBehalfMetadata = "ostrel-on-behalf";
const std::string& OnBehalfToken();

// The process's one gate: a slot per processor the process may use when it is first used, and
// SlowWaitingPlaces beside them.
SlowAdmission& ProcessSlowAdmission();

}  // namespace ostrel
