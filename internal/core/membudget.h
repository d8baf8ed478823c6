#pragma once
// The process's memory budget: one count of the bytes that the work of every caller holds at once
// (evaluations, directory searches, staged imports), against one limit, so that however many calls
// run together the server refuses the one that asks past the limit instead of being killed for
// running out of memory. A bound per call multiplies by the calls running; this one does not.
//
// A holder charges what it builds through a MemoryCharge, which takes the budget in chunks as its
// count grows (one atomic operation per chunk, not per value) and gives all of it back when it is released
// or destroyed:
//
//   MemoryCharge charge(&ProcessMemoryBudget());
//   for (...) {
//     if (!charge.Grow(bytes)) return Unexpected(...);  // the budget cannot give: refuse, keep nothing
//     ...
//   }
//   // charge.Release() or its destructor gives every byte back.
//
// The counts are estimates of what the allocator hands out, taken where the work builds; they bound
// what a holder builds, not what the process's other structures (the store's pages, connections,
// bodies, the bundles' data) take, which is why the default leaves room for those.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace ostrel {

// The cause of every refusal for a spent memory budget: "memory budget spent". Holders put it under
// the error they answer with, so that every layer above tells it by Is(err, ErrMemoryBudget()) and
// answers that the server is busy (gRPC RESOURCE_EXHAUSTED, HTTP 503 with Retry-After) rather than
// that the call was wrong.
const Error& ErrMemoryBudget();

class MemoryBudget {
 public:
  // limit: the bytes all holders may hold together; 0 means no limit.
  explicit MemoryBudget(int64_t limit = 0) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes `bytes` when they fit under the limit, else takes nothing and answers false.
  bool TryCharge(int64_t bytes) {
    if (bytes <= 0) return true;
    const int64_t limit = limit_.load(std::memory_order_relaxed);
    if (limit == 0) {
      charged_.fetch_add(bytes, std::memory_order_relaxed);
      return true;
    }
    // A compare-and-swap rather than an add undone: the count never shows more than was given, so a
    // holder near the limit is not refused for another's bytes that were never granted.
    int64_t held = charged_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit - held) return false;
    } while (!charged_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  // Gives back bytes taken by TryCharge.
  void Release(int64_t bytes) {
    if (bytes > 0) charged_.fetch_sub(bytes, std::memory_order_relaxed);
  }

  // A new limit holds for the charges taken after it; what is held stays held.
  void SetLimit(int64_t limit) { limit_.store(limit < 0 ? 0 : limit, std::memory_order_relaxed); }
  int64_t limit() const { return limit_.load(std::memory_order_relaxed); }
  int64_t charged() const { return charged_.load(std::memory_order_relaxed); }
  // What may still be taken (INT64_MAX without a limit).
  int64_t Available() const {
    const int64_t limit = this->limit();
    if (limit == 0) return INT64_MAX;
    const int64_t held = charged();
    return held >= limit ? 0 : limit - held;
  }

 private:
  std::atomic<int64_t> limit_;
  std::atomic<int64_t> charged_{0};
};

// The one budget of this process. The server sets its limit at start-up (max_memory_bytes, else
// DefaultMemoryBudget); until then it has none.
MemoryBudget& ProcessMemoryBudget();

// One holder's charge against a budget. Grow counts bytes the holder builds and takes the budget in
// chunks ahead of the count (from 64 KiB, doubling up to 4 MiB, and never more than the budget has
// left), so that most calls only add to a counter; Shrink counts bytes the holder no longer holds.
// Release gives back every byte taken; the destructor releases. Not thread-safe: one holder, one
// thread at a time (a holder shared by threads keeps a charge each).
class MemoryCharge {
 public:
  MemoryCharge() = default;  // charges nothing: every Grow succeeds
  explicit MemoryCharge(MemoryBudget* budget) : budget_(budget) {}
  MemoryCharge(MemoryCharge&& o) noexcept;
  MemoryCharge& operator=(MemoryCharge&& o) noexcept;
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;
  ~MemoryCharge() { Release(); }

  // Counts `bytes` more; false when the budget cannot give them, and the count then stays as it was.
  bool Grow(int64_t bytes) {
    if (bytes <= 0) return true;
    if (bytes <= reserved_ - used_) {
      used_ += bytes;
      return true;
    }
    return GrowSlow(bytes);
  }
  // Counts `bytes` fewer (no lower than zero); a reservation the count no longer needs by more than a
  // chunk is given back.
  void Shrink(int64_t bytes);
  // Gives back everything taken; the charge may grow again afterwards.
  void Release();
  // Takes over what `other` (of the same budget) holds, which then holds nothing.
  void Absorb(MemoryCharge&& other);

  int64_t used() const { return used_; }
  int64_t reserved() const { return reserved_; }
  MemoryBudget* budget() const { return budget_; }

  static constexpr int64_t kFirstChunk = int64_t{64} << 10;
  static constexpr int64_t kMaxChunk = int64_t{4} << 20;

 private:
  bool GrowSlow(int64_t bytes);

  MemoryBudget* budget_ = nullptr;
  int64_t used_ = 0;
  int64_t reserved_ = 0;
};

// The memory this process may use: the limit of its memory group where one is set (cgroup v2
// "memory.max", v1 "memory.limit_in_bytes", the lowest of the group's and its ancestors'), else the
// machine's physical memory. 0 when neither can be read.
int64_t ProcessMemoryLimit();
// The same, read under `root` instead of "/" (tests lay out a /proc and a /sys there).
int64_t ProcessMemoryLimitUnder(std::string_view root);

// The default budget for a process that may use `limit` bytes: three quarters of it, less `reserve`
// (the room other bounded structures may take, such as the bundles' data), but never below a quarter
// of it.
int64_t DefaultMemoryBudget(int64_t limit, int64_t reserve);

// "6.0 GiB", "512 MiB", "4096 bytes": a size for messages and logs.
std::string ByteSizeText(int64_t bytes);

}  // namespace ostrel
