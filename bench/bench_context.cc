// Linked into every benchmark program: the build it was made with, and a warning when assertions are
// on, printed in the context before the figures.
#include <benchmark/benchmark.h>

namespace {

[[maybe_unused]] const bool kBuildContext = [] {
  benchmark::AddCustomContext("build", OSTREL_BENCH_BUILD_TYPE);
#ifndef NDEBUG
  benchmark::AddCustomContext("warning", "assertions are enabled: figures are not representative");
#endif
  return true;
}();

}  // namespace
