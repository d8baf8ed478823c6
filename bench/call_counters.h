#pragma once
// What a server in a child process of a benchmark (grpc_load_common.h's Children) spends beside its CPU
// time: its system calls (the futex calls among them), its context switches and its heap allocations
// (malloc, calloc and new realloc blocks, of every thread). Linking call_counters.cc into the program
// replaces malloc with a counting one; CountChildren before the children start turns the counting on.

#include <sys/types.h>

namespace ostrel::bench {

struct CallCounts {
  double syscalls = 0;  // every system call entered; -1 when the kernel does not let this process count them
  double futex = 0;     // futex calls among them
  double switches = 0;  // context switches, voluntary or not
  double allocs = 0;    // heap allocations
};

// Makes the children started after it (up to `kinds` of them) count.
void CountChildren(int kinds);
// The child's counts so far.
CallCounts ChildCounts(int kind);

}  // namespace ostrel::bench
