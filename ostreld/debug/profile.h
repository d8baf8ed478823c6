#pragma once
// CPU profiles of this process for the profiling server: the stacks of the threads that use the
// processor, sampled by the kernel's profiling timer at 100 Hz, with the symbols of the program and
// of its shared libraries. One profile runs at a time. A profile is written in the compressed
// protocol-buffer profile format that profile viewers read, or as text.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/result.h"

namespace ostrel::debug {

struct CPUProfile {
  // Distinct stacks, innermost frame first, with how often each was sampled. The first frame is the
  // sampled instruction, the others are return addresses.
  std::vector<std::pair<std::vector<uintptr_t>, int64_t>> stacks;
  std::chrono::nanoseconds period{0};  // processor time one sample stands for
  int64_t start_unix_nanos = 0;
  std::chrono::nanoseconds duration{0};
  int64_t dropped = 0;  // samples that did not fit into the buffer
};

// Samples for `duration`. Errors: "profiling already in use" while another profile runs, and
// failures to install the signal handler or the timer.
[[nodiscard]] Result<CPUProfile> CollectCPUProfile(std::chrono::seconds duration);

// The gzip-compressed protocol-buffer form, with one mapping per loaded object and the functions
// named. Errors: compression failures.
[[nodiscard]] Result<std::string> EncodeProfile(const CPUProfile& p);
// The text form: the sample count and the functions by their own and by their cumulative samples.
std::string ProfileText(const CPUProfile& p);

// The name of the function holding `pc` (demangled), or empty text when unknown.
std::string Symbolize(uintptr_t pc);

}  // namespace ostrel::debug
