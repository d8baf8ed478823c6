// Start-up on large generated rule sets (bench/ruleset.h): the policy text parsed, compiled through every
// module stage and the decision query prepared and answered once, in process. Each run reports the time
// and the heap bytes kept after parsing, after compiling and after the first answer, per rule and as a
// multiple of the policy text (and the memory the process then keeps resident, once the allocator
// has given back what nothing holds), and with `stages` on the bytes each compile stage adds and its time.
//
// The heap is read from the allocator (bytes in use, small and large blocks alike), so the figures are
// what the engine keeps, not what the process happened to touch.
//
// Run: ruleset_bench --benchmark_repetitions=3 --benchmark_filter='rules:100000'
//
// With RULESET_BENCH_EXIT=1 in the environment the program ends right after the first answer, freeing
// nothing, so that a heap profiler's report of what was never freed is exactly what the engine keeps
// (e.g. heaptrack ruleset_bench --benchmark_filter=... and heaptrack_print's leak figures).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pexo/ast/compile.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/policy_module.h"
#include "pexo/lirra/lirra.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/util/json.h"
#include "ruleset.h"

namespace {

using namespace pexo;  // NOLINT: benchmark file
using Clock = std::chrono::steady_clock;

double HeapBytes() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd);
}

// The resident set of the process, from /proc/self/status; 0 where it cannot be read.
double ResidentBytes() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atof(line + 6);
  }
  std::fclose(f);
  return kb * 1024;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

constexpr bench::RuleMix kMixes[] = {bench::RuleMix::kComplete, bench::RuleMix::kPartial, bench::RuleMix::kFunctions,
                                     bench::RuleMix::kMixed};

// One start-up: parse, compile, prepare and answer. Arguments: rules, mix (index into kMixes), ground
// tests (1/0), per-stage figures (1/0), a METADATA block above every rule (1/0), the parsed module held
// beside the compiled policy (1) or given up once compiled (0), as the server does after activation.
void BM_StartUp(benchmark::State& state) {
  bench::RuleSetSpec spec;
  spec.rules = static_cast<int>(state.range(0));
  spec.mix = kMixes[state.range(1)];
  spec.ground_tests = state.range(2) != 0;
  const bool stages = state.range(3) != 0;
  spec.metadata = state.range(4) != 0;
  const bool keep_parsed = state.range(5) != 0;
  const bench::RuleSet rs = bench::MakeRuleSet(spec);
  util::Native input_native;
  if (auto st = util::UnmarshalJSON(rs.input, &input_native); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  const ast::ValuePtr input = *ast::InterfaceToValue(input_native);
  const double text = static_cast<double>(rs.policy.size());
  const double rules = static_cast<double>(spec.rules);

  double parse_s = 0, compile_s = 0, answer_s = 0;
  double parsed_b = 0, compiled_b = 0, answered_b = 0, resident_b = 0;
  struct StageFigure {
    double bytes = 0;
    double seconds = 0;
  };
  std::map<std::string, StageFigure> per_stage;
  for (auto _ : state) {
    // Everything built here is freed when the iteration ends, after the figures are taken.
    malloc_trim(0);
    const double heap0 = HeapBytes();
    const double resident0 = ResidentBytes();
    auto t = Clock::now();
    auto mod = ast::ParseModule("gen.lirra", rs.policy);
    if (!mod) {
      state.SkipWithError(mod.error().message().c_str());
      return;
    }
    parse_s = Seconds(t);
    parsed_b = HeapBytes() - heap0;

    std::map<std::string, ast::ModulePtr> mods{{"gen.lirra", *mod}};
    auto compiler = std::shared_ptr<ast::Compiler>(ast::NewCompiler().release());
    double stage_heap = HeapBytes();
    auto stage_start = Clock::now();
    if (stages) {
      for (const std::string& name : compiler->StagesToRun()) {
        compiler->WithStageAfter(
            name, ast::CompilerStageDefinition{"probe_" + name, "", [&, name](ast::Compiler*) -> ast::ErrorPtr {
                                                 const double now = HeapBytes();
                                                 StageFigure& f = per_stage[name];
                                                 f.bytes = now - stage_heap;
                                                 f.seconds = Seconds(stage_start);
                                                 stage_heap = now;
                                                 stage_start = Clock::now();
                                                 return nullptr;
                                               }});
      }
    }
    t = Clock::now();
    stage_start = t;
    compiler->Compile(mods);
    if (compiler->Failed()) {
      state.SkipWithError(compiler->Errors[0]->ErrorText().c_str());
      return;
    }
    ast::ModulePtr held;
    if (keep_parsed) held = *mod;
    mods.clear();
    *mod = ast::ModulePtr();
    compile_s = Seconds(t);
    compiled_b = HeapBytes() - heap0;

    t = Clock::now();
    auto store = std::shared_ptr<storage::Store>(storage::inmem::New().release());
    auto r = lirra::New({lirra::Compiler(compiler), lirra::Store(store), lirra::Query(rs.query)});
    ostrel::Context ctx;
    auto pq = r->PrepareForEval(ctx);
    if (!pq) {
      state.SkipWithError(pq.error().message().c_str());
      return;
    }
    auto result = pq->Eval(ctx, {lirra::EvalParsedInput(input)});
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    answer_s = Seconds(t);
    answered_b = HeapBytes() - heap0;
    // What stays resident once the allocator has given back the pages nothing holds, as a server does
    // after activating its bundles.
    malloc_trim(0);
    resident_b = ResidentBytes() - resident0;
    if (!result->Allowed()) {
      state.SkipWithError("the decision is not true");
      return;
    }
    if (const char* e = std::getenv("RULESET_BENCH_EXIT"); e != nullptr && std::string_view(e) == "1") {
      std::fprintf(stderr, "kept %.0f bytes per rule, %.2f x the text\n", answered_b / rules, answered_b / text);
      std::_Exit(0);
    }
  }
  state.SetLabel(std::string(bench::RuleMixName(spec.mix)) + (spec.ground_tests ? "" : ",no-ground") +
                 (spec.metadata ? ",metadata" : "") + (keep_parsed ? ",parsed-held" : ""));
  state.counters["text_bytes_per_rule"] = text / rules;
  state.counters["parse_s"] = parse_s;
  state.counters["compile_s"] = compile_s;
  state.counters["answer_s"] = answer_s;
  state.counters["parsed_bytes_per_rule"] = parsed_b / rules;
  state.counters["compiled_bytes_per_rule"] = compiled_b / rules;
  state.counters["kept_bytes_per_rule"] = answered_b / rules;
  state.counters["kept_x_text"] = answered_b / text;
  state.counters["resident_x_text"] = resident_b / text;
  for (const auto& [name, f] : per_stage) {
    if (f.bytes / rules >= 8) state.counters["B/rule " + name] = f.bytes / rules;
    if (f.seconds >= 0.01) state.counters["s " + name] = f.seconds;
  }
}

// The four mixes with and without ground tests at three sizes; the per-stage breakdown at the largest.
void StartUpArgs(benchmark::internal::Benchmark* b) {
  for (int64_t rules : {1000, 10000, 100000}) {
    for (int64_t mix = 0; mix < 4; ++mix) {
      for (int64_t ground : {1, 0}) b->Args({rules, mix, ground, 0, 0, 0});
    }
    b->Args({rules, 3, 1, 0, 1, 0});
  }
  b->Args({100000, 3, 1, 1, 0, 0});
  b->Args({100000, 3, 1, 1, 0, 1});
  b->Args({100000, 3, 0, 1, 0, 0});
  b->Args({100000, 3, 1, 1, 1, 0});
  b->ArgNames({"rules", "mix", "ground", "stages", "metadata", "parsed"});
}
BENCHMARK(BM_StartUp)->Apply(StartUpArgs)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
