#include "internal/core/membudget.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "internal/core/format.h"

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

void MemoryCharge::Release() {
  if (budget_ != nullptr) budget_->Release(reserved_);
  reserved_ = 0;
  used_ = 0;
}

namespace {

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// A limit file's value: a number of bytes, or nothing for "max" and for what cannot be read.
int64_t ParseLimit(std::string_view text) {
  text = Trim(text);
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
    std::string_view v = Trim(line.substr(9));
    if (v.size() > 3 && v.substr(v.size() - 3) == " kB") v.remove_suffix(3);
    const int64_t kb = ParseLimit(v);
    return kb > INT64_MAX / 1024 ? 0 : kb * 1024;
  }
  return 0;
}

struct Mount {
  std::string root;   // the group the mount shows at its mount point
  std::string point;  // where it is mounted
};

// The mounts of the cgroup hierarchy: v2 (fstype cgroup2), or v1 whose options name the memory
// controller.
std::vector<std::pair<bool, Mount>> CgroupMounts(std::string_view root) {
  std::vector<std::pair<bool, Mount>> out;
  const std::string info = ReadSmallFile(std::string(root) + "/proc/self/mountinfo");
  for (std::string_view line : SplitOn(info, '\n')) {
    // "id parent major:minor root point options [optional...] - fstype source superoptions"
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::vector<std::string_view> head = SplitOn(line.substr(0, dash), ' ');
    std::vector<std::string_view> tail = SplitOn(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    if (tail[0] == "cgroup2") {
      out.push_back({true, Mount{std::string(head[3]), std::string(head[4])}});
    } else if (tail[0] == "cgroup") {
      for (std::string_view opt : SplitOn(tail[2], ',')) {
        if (opt == "memory") out.push_back({false, Mount{std::string(head[3]), std::string(head[4])}});
      }
    }
  }
  return out;
}

// The lowest limit of the group at `path` and of its ancestors up to the mount's root.
int64_t GroupLimit(std::string_view root, const Mount& m, std::string path, const char* file) {
  // The group as the mount shows it: below the mount's own root.
  if (m.root != "/" && path.compare(0, m.root.size(), m.root) == 0 &&
      (path.size() == m.root.size() || path[m.root.size()] == '/')) {
    path = path.substr(m.root.size());
  } else if (m.root != "/") {
    path.clear();  // not below the mount's root: only the mount's own group can be read
  }
  int64_t lowest = 0;
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::string dir = std::string(root) + m.point + (path == "/" ? "" : path);
    if (const int64_t v = ParseLimit(ReadSmallFile(dir + "/" + file)); v > 0)
      lowest = lowest == 0 ? v : std::min(lowest, v);
    if (path.empty() || path == "/") return lowest;
    const size_t slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
}

}  // namespace

int64_t ProcessMemoryLimitUnder(std::string_view root) {
  const int64_t physical = PhysicalMemory(root);
  int64_t group = 0;
  const std::vector<std::pair<bool, Mount>> mounts = CgroupMounts(root);
  const std::string cgroups = ReadSmallFile(std::string(root) + "/proc/self/cgroup");
  for (std::string_view line : SplitOn(cgroups, '\n')) {
    // "hierarchy:controllers:path"; v2 is "0::path".
    const size_t a = line.find(':');
    const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(a + 1, b - a - 1);
    const std::string path(Trim(line.substr(b + 1)));
    const bool v2 = line.substr(0, a) == "0" && controllers.empty();
    bool memory = false;
    for (std::string_view c : SplitOn(controllers, ',')) memory = memory || c == "memory";
    if (!v2 && !memory) continue;
    for (const auto& [is_v2, m] : mounts) {
      if (is_v2 != v2) continue;
      const int64_t v = GroupLimit(root, m, path, v2 ? "memory.max" : "memory.limit_in_bytes");
      if (v > 0) group = group == 0 ? v : std::min(group, v);
    }
  }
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
