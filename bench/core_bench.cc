// Message formatting and error construction: the costs every error path pays.
#include <benchmark/benchmark.h>

#include "internal/core/error.h"
#include "internal/core/format.h"

namespace {

void BM_FormatMessage(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = ostrel::Format("failed to open database file (%s): %d %q", "/var/db/x.db", 42, "a\nb");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatMessage);

void BM_WrapError(benchmark::State& state) {
  const ostrel::Error base("key missing");
  for (auto _ : state) {
    ostrel::Error e = ostrel::Wrap(base, "object %s", "a:b");
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_WrapError);

}  // namespace
