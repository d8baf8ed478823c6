/*
 * Counts what a child process costs in allocations, system calls, futex calls and context
 * switches. malloc, calloc and realloc are replaced for the whole program and add to slots in a
 * shared mapping, while perf counters opened by the parent follow the child's threads.
 * CountChildren installs the hooks for both, so it has to run before the children are started.
 * ChildCounts then reads both sources in the parent, by child kind.
 */
#include "bench/call_counters.h"

#include <linux/perf_event.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "bench/grpc_load_common.h"

extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);
void __libc_free(void* p);
}

namespace {

// Each thread counts in a slot of its own (a cache line each), so that counting adds no contention
// to the server it measures; threads beyond the slots share the last one.
constexpr int kSlots = 1024;
struct alignas(64) Slot {
  std::atomic<uint64_t> n{0};
};
// The slots of every child, in memory the children share with this process.
Slot* g_slots = nullptr;
int g_kinds = 0;
// In a child: its own slots.
Slot* g_mine = nullptr;
std::atomic<int> g_next_slot{0};
thread_local int t_slot = -1;

// Runs inside malloc, so it must not allocate. g_mine is null outside a counted child, and nothing
// is counted there. A thread draws its slot at its first counted allocation: the 1025th draws 1024
// and is held to 1023.
inline void CountAllocation() {
  Slot* mine = g_mine;
  if (mine == nullptr) return;
  if (t_slot < 0) t_slot = std::min(g_next_slot.fetch_add(1, std::memory_order_relaxed), kSlots - 1);
  mine[t_slot].n.fetch_add(1, std::memory_order_relaxed);
}

// The kernel assigns tracepoint ids itself, so the id is read from tracefs, at whichever of its
// two usual mount points answers.
int TracepointID(const char* event) {
  for (const char* root : {"/sys/kernel/tracing/events/", "/sys/kernel/debug/tracing/events/"}) {
    std::ifstream f(std::string(root) + event + "/id");
    int id = -1;
    if (f >> id) return id;
  }
  return -1;
}

// Counters that follow the child's threads (those it starts later included). -1 when not to be had.
int OpenCounter(pid_t pid, uint32_t type, uint64_t config) {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = type;
  attr.config = config;
  attr.inherit = 1;
  attr.exclude_hv = 1;
  return static_cast<int>(syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

struct ChildFds {
  int syscalls = -1, futex = -1, switches = -1;
};
std::vector<ChildFds>& Fds() {
  static auto* v = new std::vector<ChildFds>();
  return *v;
}

double ReadCounter(int fd) {
  if (fd < 0) return -1;
  uint64_t v = 0;
  if (read(fd, &v, sizeof v) != sizeof v) return -1;
  return static_cast<double>(v);
}

}  // namespace

extern "C" {
void* malloc(size_t n) {
  CountAllocation();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  CountAllocation();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  // Only a null p counts, as a new block; resizing an existing one does not, even if it moves.
  if (p == nullptr) CountAllocation();
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}

namespace ostrel::bench {

void CountChildren(int kinds) {
  g_kinds = kinds;
  // The mapping is shared so that a child's additions are visible here. Anonymous memory starts as
  // zeros, so the counters begin at 0.
  void* m = mmap(nullptr, sizeof(Slot) * kSlots * static_cast<size_t>(kinds), PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return;
  g_slots = static_cast<Slot*>(m);
  Fds().assign(static_cast<size_t>(kinds), ChildFds{});
  ChildStartHooks().in_child = [](int kind) {
    // Each kind has a run of kSlots: kind 2 starts at slot 2048.
    if (g_slots != nullptr && kind < g_kinds) g_mine = g_slots + static_cast<size_t>(kind) * kSlots;
  };
  ChildStartHooks().in_parent = [](int kind, pid_t pid) {
    if (kind >= g_kinds) return;
    ChildFds& f = Fds()[static_cast<size_t>(kind)];
    const int sys = TracepointID("raw_syscalls/sys_enter");
    const int futex = TracepointID("syscalls/sys_enter_futex");
    if (sys >= 0) f.syscalls = OpenCounter(pid, PERF_TYPE_TRACEPOINT, static_cast<uint64_t>(sys));
    if (futex >= 0) f.futex = OpenCounter(pid, PERF_TYPE_TRACEPOINT, static_cast<uint64_t>(futex));
    f.switches = OpenCounter(pid, PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES);
  };
}

CallCounts ChildCounts(int kind) {
  CallCounts c;
  if (kind < 0 || kind >= g_kinds) return c;
  const ChildFds& f = Fds()[static_cast<size_t>(kind)];
  c.syscalls = ReadCounter(f.syscalls);
  c.futex = ReadCounter(f.futex);
  c.switches = ReadCounter(f.switches);
  // Without a perf counter, the switches come from ProcessSwitches for the child's pid; the other
  // two counts stay at -1 when unavailable.
  if (c.switches < 0) c.switches = ProcessSwitches(Children()[static_cast<size_t>(kind)].pid);
  if (g_slots != nullptr) {
    const Slot* s = g_slots + static_cast<size_t>(kind) * kSlots;
    for (int i = 0; i < kSlots; ++i) c.allocs += static_cast<double>(s[i].n.load(std::memory_order_relaxed));
  }
  return c;
}

}  // namespace ostrel::bench
