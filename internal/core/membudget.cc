#include "internal/core/membudget.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "internal/core/cgroup.h"
#include "internal/core/format.h"
#include "internal/core/text.h"

namespace ostrel {

const Error& ErrMemoryBudget() {
  static const Error* e = new Error("memory budget spent");
  return *e;
}

MemoryBudget& ProcessMemoryBudget() {
  static MemoryBudget* budget = new MemoryBudget();
  return *budget;
}

MemoryCharge::MemoryCharge(MemoryCharge&& o) noexcept
    : budget_(std::exchange(o.budget_, nullptr)),
      used_(std::exchange(o.used_, 0)),
      reserved_(std::exchange(o.reserved_, 0)) {}

MemoryCharge& MemoryCharge::operator=(MemoryCharge&& o) noexcept {
  if (this != &o) {
    Release();
    budget_ = std::exchange(o.budget_, nullptr);
    used_ = std::exchange(o.used_, 0);
    reserved_ = std::exchange(o.reserved_, 0);
  }
  return *this;
}

bool MemoryCharge::GrowSlow(int64_t bytes) {
  int64_t used = 0;
  if (__builtin_add_overflow(used_, bytes, &used)) return false;
  if (budget_ == nullptr) {
    used_ = used;
    return true;
  }
  const int64_t need = used - reserved_;
  // The chunk doubles with what is held, so a holder that builds much asks the budget rarely, and a
  // small one holds little that it does not use.
  const int64_t chunk = std::clamp(reserved_, kFirstChunk, kMaxChunk);
  const int64_t ask = std::max(need, chunk);
  if (!budget_->TryCharge(ask)) {
    // Near the limit the chunk may not fit where the bytes asked for still do.
    if (ask == need || !budget_->TryCharge(need)) return false;
    reserved_ += need;
  } else {
    reserved_ += ask;
  }
  used_ = used;
  return true;
}

void MemoryCharge::Shrink(int64_t bytes) {
  if (bytes <= 0) return;
  used_ = bytes >= used_ ? 0 : used_ - bytes;
  const int64_t spare = reserved_ - used_;
  if (spare <= kMaxChunk) return;
  const int64_t back = spare - kMaxChunk;
  if (budget_ != nullptr) budget_->Release(back);
  reserved_ -= back;
}

void MemoryCharge::Absorb(MemoryCharge&& other) {
  if (&other == this) return;
  if (other.budget_ != budget_) {
    other.Release();
    return;
  }
  used_ += other.used_;
  reserved_ += other.reserved_;
  other.used_ = 0;
  other.reserved_ = 0;
}

void MemoryCharge::Release() {
  if (budget_ != nullptr) budget_->Release(reserved_);
  reserved_ = 0;
  used_ = 0;
}

namespace {

// A limit file's value: a number of bytes, or nothing for "max" and for what cannot be read.
int64_t ParseLimit(std::string_view text) {
  text = TrimSpace(text);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return 0;
  return v;
}

// The physical memory of the machine, from meminfo's "MemTotal: N kB".
int64_t PhysicalMemory(std::string_view root) {
  const std::string info = ReadSmallFile(std::string(root) + "/proc/meminfo");
  for (std::string_view line : SplitOn(info, '\n')) {
    if (line.substr(0, 9) != "MemTotal:") continue;
    std::string_view v = TrimSpace(line.substr(9));
    if (v.size() > 3 && v.substr(v.size() - 3) == " kB") v.remove_suffix(3);
    const int64_t kb = ParseLimit(v);
    return kb > INT64_MAX / 1024 ? 0 : kb * 1024;
  }
  return 0;
}

}  // namespace

int64_t ProcessMemoryLimitUnder(std::string_view root) {
  const int64_t physical = PhysicalMemory(root);
  int64_t group = 0;
  ForEachControlGroupDir(root, "memory", [&](bool v2, const std::string& dir) {
    const int64_t v = ParseLimit(ReadSmallFile(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes")));
    if (v > 0) group = group == 0 ? v : std::min(group, v);
  });
  // A v1 group without a limit reads as a number near 2^63, larger than the machine.
  if (group > 0 && (physical == 0 || group < physical)) return group;
  return physical;
}

int64_t ProcessMemoryLimit() { return ProcessMemoryLimitUnder(""); }

int64_t DefaultMemoryBudget(int64_t limit, int64_t reserve) {
  if (limit <= 0) return 0;
  const int64_t quarter = limit / 4;
  return std::max(quarter, limit - quarter - std::max<int64_t>(reserve, 0));
}

std::string ByteSizeText(int64_t bytes) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  constexpr int64_t kGiB = int64_t{1} << 30;
  if (bytes >= kGiB) return Format("%.1f GiB", static_cast<double>(bytes) / static_cast<double>(kGiB));
  if (bytes >= kMiB && bytes % kMiB == 0) return Format("%d MiB", bytes / kMiB);
  if (bytes >= kMiB) return Format("%.1f MiB", static_cast<double>(bytes) / static_cast<double>(kMiB));
  return Format("%d bytes", bytes);
}

}  // namespace ostrel
