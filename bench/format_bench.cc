// Formatting throughput of the policy formatter on a generated 1 MB module, beside the parser's on the
// same text: AstWithOpts prints a parsed module (with its deep copy, and in place), SourceWithOpts
// parses, checks and prints, and the verification mode adds the comparison with the source.
#include <benchmark/benchmark.h>

#include <string>

#include "pexo/ast/parser.h"
#include "pexo/format/format.h"
#include "pexo/format/generate_testutil.h"

namespace {

using pexo::format::Opts;

const std::string& Text() {
  static const std::string text = [] {
    // Canonical already, so that the verification mode runs to the end.
    auto out = pexo::format::SourceWithOpts("bench.lirra", pexo::format::testutil::MixedModule(1 << 20), Opts{});
    return out ? *out : std::string();
  }();
  return text;
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Text().size()));
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = Text();
  if (text.empty()) return state.SkipWithError("generated module does not format");
  for (auto _ : state) {
    auto m = pexo::ast::ParseModule("bench.lirra", text);
    if (!m) return state.SkipWithError(m.error().message().substr(0, 300).c_str());
    benchmark::DoNotOptimize(m);
  }
  SetBytes(state);
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// Printing a parsed module: arg 0 deep-copies it first (the default), arg 1 prints it in place.
void BM_AstWithOpts(benchmark::State& state) {
  const std::string& text = Text();
  auto m = pexo::ast::ParseModule("bench.lirra", text);
  if (!m) return state.SkipWithError(m.error().message().substr(0, 300).c_str());
  Opts o;
  o.SkipCopy = state.range(0) == 1;
  for (auto _ : state) {
    auto out = pexo::format::AstWithOpts(pexo::ast::NodeRef(**m), o);
    if (!out) return state.SkipWithError(out.error().message().substr(0, 300).c_str());
    benchmark::DoNotOptimize(out);
  }
  SetBytes(state);
}
BENCHMARK(BM_AstWithOpts)->ArgName("skipcopy")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Parse, version checks and printing; arg 1 adds the verification mode.
void BM_SourceWithOpts(benchmark::State& state) {
  const std::string& text = Text();
  Opts o;
  o.RequireFormatted = state.range(0) == 1;
  for (auto _ : state) {
    auto out = pexo::format::SourceWithOpts("bench.lirra", text, o);
    if (!out) return state.SkipWithError(out.error().message().substr(0, 300).c_str());
    benchmark::DoNotOptimize(out);
  }
  SetBytes(state);
}
BENCHMARK(BM_SourceWithOpts)->ArgName("verify")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
