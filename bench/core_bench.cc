// The shared core on the request path: formatting and quoting message texts, building errors, and
// deriving, querying and cancelling contexts.
#include <benchmark/benchmark.h>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/format.h"

namespace {

using namespace ostrel;

void BM_FormatMessage(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = Format("failed to open database file (%s): %d %q", "/var/db/x.db", 42, "a\nb");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatMessage);

// Quoting user text: mostly ASCII with a few escapes, or mostly non-ASCII letters.
void BM_Quote(benchmark::State& state) {
  const std::string ascii = "object \"user:alice\" has no relation \"viewer\"\n\tat rule allow";
  const std::string wide =
      "\xc3\xa9t\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 "
      "\xf0\x9f\x98\x80 caf\xc3\xa9";
  const std::string& in = state.range(0) == 0 ? ascii : wide;
  for (auto _ : state) {
    std::string s = Quote(in);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Quote)->ArgNames({"non_ascii"})->Arg(0)->Arg(1);

void BM_WrapError(benchmark::State& state) {
  const Error base("key missing");
  for (auto _ : state) {
    Error e = Wrap(base, "object %s", "a:b");
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_WrapError);

// A request value looked up through a chain of `depth` other values (logger, request id, call info...).
void BM_ContextValue(benchmark::State& state) {
  static const ContextKey<int> kWanted{"wanted"};
  static const ContextKey<int> kOther{"other"};
  Context ctx = WithValue(Context::Background(), kWanted, 7);
  for (int64_t i = 0; i < state.range(0); ++i) ctx = WithValue(ctx, kOther, static_cast<int>(i));
  for (auto _ : state) benchmark::DoNotOptimize(ctx.Value(kWanted));
}
BENCHMARK(BM_ContextValue)->ArgNames({"depth"})->Arg(0)->Arg(4);

// A call's context: derived from a cancellable server context, checked, then cancelled.
void BM_WithCancelDeriveAndCancel(benchmark::State& state) {
  auto [server, stop] = WithCancel(Context::Background());
  for (auto _ : state) {
    auto [ctx, cancel] = WithCancel(server);
    benchmark::DoNotOptimize(ctx.Err().has_value());
    cancel();
  }
  stop();
}
BENCHMARK(BM_WithCancelDeriveAndCancel);

// The same with a deadline, which also enters and leaves the deadline timer.
void BM_WithTimeoutDeriveAndCancel(benchmark::State& state) {
  for (auto _ : state) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    benchmark::DoNotOptimize(ctx.Done());
    cancel();
  }
}
BENCHMARK(BM_WithTimeoutDeriveAndCancel);

}  // namespace
