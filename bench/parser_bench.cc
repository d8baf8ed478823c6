// Parse throughput of the policy parser on generated modules, and its corner cases: deep nesting, long
// else chains and many comments must all cost time linear in the input.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "pexo/ast/parser.h"

namespace {

using pexo::ast::ParseModule;

// One rule of a few kinds, chosen by `i`.
void AppendRule(std::string& out, int i, std::mt19937& rng) {
  const int n = static_cast<int>(rng() % 100);
  switch (i % 8) {
    case 0:
      out += "# METADATA-less comment for rule " + std::to_string(i) + "\n";
      out += "allow_" + std::to_string(i) + " if {\n\tinput.user.role == \"admin\"\n\tinput.level > " +
             std::to_string(n) + "\n}\n\n";
      break;
    case 1:
      out += "names_" + std::to_string(i) +
             " contains name if {\n\tsome name in input.names\n\tstartswith(name, \"a\")\n}\n\n";
      break;
    case 2:
      out += "f_" + std::to_string(i) + "(x, y) := z if {\n\tz := (x + y) * " + std::to_string(n) + " - x / 2\n}\n\n";
      break;
    case 3:
      out += "obj_" + std::to_string(i) + "[k] := v if {\n\tsome k, v in input.obj\n\tv != null\n}\n\n";
      break;
    case 4:
      out += "every_" + std::to_string(i) + " if {\n\tevery x in input.items {\n\t\tx.size < " + std::to_string(n) +
             "\n\t}\n}\n\n";
      break;
    case 5:
      out += "compr_" + std::to_string(i) + " := {k: count(v) | some k, v in input.groups; k != \"x\"} if { true }\n\n";
      break;
    case 6:
      out += "val_" + std::to_string(i) + " := 1 if {\n\tinput.a\n} else := 2 if {\n\tinput.b\n} else := 3\n\n";
      break;
    default:
      out += "data_" + std::to_string(i) +
             " := {\"a\": [1, 2, 3], \"b\": {\"c\": \"d\", \"e\": [true, false, null]}, "
             "\"s\": {1, 2, 3}}\n\n";
      break;
  }
}

std::string MixedModule(size_t bytes) {
  std::mt19937 rng(42);
  std::string out = "package bench.mixed\n\nimport data.roles\nimport input.user as u\n\n";
  out.reserve(bytes + 1024);
  for (int i = 0; out.size() < bytes; ++i) AppendRule(out, i, rng);
  return out;
}

void Run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto m = ParseModule("bench.lirra", text);
    if (!m) {
      state.SkipWithError(m.error().message().substr(0, 300).c_str());
      return;
    }
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ParseMixedModule(benchmark::State& state) {
  static std::string texts[3];
  const int64_t mb = state.range(0);
  std::string& text = texts[mb == 1 ? 0 : mb == 5 ? 1 : 2];
  if (text.empty()) text = MixedModule(static_cast<size_t>(mb) << 20);
  Run(state, text);
}
BENCHMARK(BM_ParseMixedModule)
    ->MeasureProcessCPUTime()
    ->ArgName("mb")
    ->Arg(1)
    ->Arg(5)
    ->Arg(25)
    ->Unit(benchmark::kMillisecond);

// Nested arrays «[[[x + 1] + 1] + 1]»: each level is read twice; the term cache keeps it linear. 400
// levels are close to the nesting bound.
void BM_ParseDeepNesting(benchmark::State& state) {
  std::string inner = "x";
  for (int64_t i = 0; i < state.range(0); ++i) inner = "[" + inner + " + 1]";
  Run(state, "package p\n\nq := y if { y := " + inner + " }\n");
}
BENCHMARK(BM_ParseDeepNesting)->MeasureProcessCPUTime()->ArgName("depth")->Arg(50)->Arg(100)->Arg(200)->Arg(400);

void BM_ParseLongElseChain(benchmark::State& state) {
  std::string text = "package p\n\nv := 0 if { input.x == 0 }";
  for (int64_t i = 1; i < state.range(0); ++i) {
    text += " else := " + std::to_string(i) + " if { input.x == " + std::to_string(i) + " }";
  }
  Run(state, text + "\n");
}
// Each link's location spans the rest of the chain; the nesting bound allows nearly 4000 links.
BENCHMARK(BM_ParseLongElseChain)->MeasureProcessCPUTime()->ArgName("links")->Arg(100)->Arg(1000)->Arg(3900);

// «x := a + a + ... + a»: each operator nests the chain one level deeper and each call's location
// spans all operands before it.
void BM_ParseLongOperatorChain(benchmark::State& state) {
  std::string text = "package p\n\nv := x if { x := a";
  for (int64_t i = 1; i < state.range(0); ++i) text += " + a";
  Run(state, text + " }\n");
}
BENCHMARK(BM_ParseLongOperatorChain)->MeasureProcessCPUTime()->ArgName("operands")->Arg(100)->Arg(1000)->Arg(3900);

// One row of many tab-separated elements: every token records the tab columns before it.
void BM_ParseTabbedRow(benchmark::State& state) {
  std::string text = "package p\n\nv := [";
  for (int64_t i = 0; i < state.range(0); ++i) text += "\t1,";
  Run(state, text + "1]\n");
}
BENCHMARK(BM_ParseTabbedRow)->MeasureProcessCPUTime()->ArgName("tabs")->Arg(1000)->Arg(10000)->Arg(100000);

void BM_ParseManyComments(benchmark::State& state) {
  std::string text = "package p\n\n";
  for (int64_t i = 0; i < state.range(0); ++i) text += "# comment line " + std::to_string(i) + "\n";
  Run(state, text + "allow := true\n");
}
BENCHMARK(BM_ParseManyComments)->MeasureProcessCPUTime()->ArgName("lines")->Arg(10000)->Arg(100000);

}  // namespace
