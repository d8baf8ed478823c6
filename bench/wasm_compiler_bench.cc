// The to-do workload's policy (size 100) compiled to WebAssembly beside the evaluator:
//   - BM_EvaluatorDecision: one decision of the prepared query in process (the reference);
//   - BM_WasmDecision: one decision of the compiled module in the Node.js host, the mean per call that
//     one host run measured over many calls (data parsed once, the heap reset before each call), so
//     each repetition is a fresh host; both cycle over the same first requests;
//   - BM_WasmCompile: plan to module bytes (beside BM_Plan, the planning alone);
//   - module sizes: the runtime, the compiled module before pruning (the stubbed bodies put back), after
//     pruning, and after wasm-opt -O2 when it is installed (counters of BM_WasmCompile).
//
// The workload lives outside the repository (bench/tinytodo_dir.h says where it is looked for).
//   build/default/bench/wasm_compiler_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/tinytodo_dir.h"
#include "pexo/ast/compile.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/parser.h"
#include "pexo/compiler/wasm/compiler.h"
#include "pexo/compiler/wasm/runtime_module.h"
#include "pexo/compiler/wasm/testhost.h"
#include "pexo/lirra/lirra.h"
#include "pexo/loader/loader.h"
#include "pexo/planner/agreement_testutil.h"
#include "pexo/planner/testutil.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/util/doc.h"
#include "pexo/util/json.h"

namespace {

using namespace pexo;
namespace wasm = pexo::compiler::wasm;
namespace pt = pexo::planner::testutil;

constexpr const char* kQuery = "x = data.tinytodo.allowed";
constexpr size_t kRequests = 20;   // the requests both sides cycle over
constexpr int64_t kRepeat = 2000;  // timed calls per request in one host run

struct Workload {
  std::unique_ptr<ast::Compiler> forPlan;
  std::unique_ptr<ir::Policy> plan;
  std::vector<uint8_t> module;
  std::unique_ptr<lirra::PreparedEvalQuery> prepared;
  util::Native data;
  std::vector<util::Native> inputs;
  std::string err;
};

Workload& Load() {
  static Workload* w = [] {
    auto* w = new Workload();
    const std::string dir = ostrel::bench::TinyTodoDir();
    if (dir.empty()) {
      w->err = ostrel::bench::kNoTinyTodo;
      return w;
    }
    auto b = loader::NewFileLoader()->AsBundle(dir + "/bundle-100");
    if (!b) {
      w->err = "no workload at " + dir;
      return w;
    }
    std::map<std::string, ast::ModulePtr> mods;
    for (const auto& m : b->Modules) mods[m.Path] = m.Parsed;
    w->forPlan = ast::NewCompiler();
    w->forPlan->WithEvalMode(ast::CompilerEvalMode::EvalModeIR);
    w->forPlan->Compile(mods);
    auto plan = pt::PlanCompiled(*w->forPlan, kQuery);
    if (!plan) {
      w->err = plan.error().message();
      return w;
    }
    w->plan = std::move(*plan);
    auto m = wasm::New().WithPolicy(*w->plan).Compile();
    auto bytes = m ? wasm::EncodeModule(*m) : ostrel::Result<std::vector<uint8_t>>(ostrel::Unexpected(m.error()));
    if (!bytes) {
      w->err = bytes.error().message();
      return w;
    }
    w->module = std::move(*bytes);

    std::shared_ptr<ast::Compiler> forEval(ast::NewCompiler().release());
    forEval->Compile(mods);
    w->data = util::Plain(b->Data);
    std::shared_ptr<storage::Store> store(storage::inmem::NewFromObject(w->data).release());
    auto body = ast::ParseBody(kQuery);
    auto q = lirra::New({lirra::Compiler(forEval), lirra::Store(store), lirra::ParsedQuery(**body)});
    auto pq = q->PrepareForEval(ostrel::Context());
    if (!pq) {
      w->err = pq.error().message();
      return w;
    }
    w->prepared = std::make_unique<lirra::PreparedEvalQuery>(std::move(*pq));
    std::ifstream f(dir + "/inputs-100.json");
    std::stringstream ss;
    ss << f.rdbuf();
    auto doc = pt::NativeOf(ss.str());
    for (const util::Native& row : *doc.map()->Find("requests")->list()) {
      w->inputs.push_back(*row.map()->Find("input"));
      if (w->inputs.size() == kRequests) break;
    }
    return w;
  }();
  return *w;
}

void BM_EvaluatorDecision(benchmark::State& state) {
  Workload& w = Load();
  if (!w.err.empty()) return state.SkipWithError(w.err.c_str());
  std::vector<ast::ValuePtr> inputs;
  for (const util::Native& in : w.inputs) inputs.push_back(*ast::InterfaceToValue(in));
  ostrel::Context ctx;
  size_t i = 0;
  for (auto _ : state) {
    auto rs = w.prepared->Eval(ctx, {lirra::EvalParsedInput(inputs[i++ % inputs.size()])});
    benchmark::DoNotOptimize(rs);
  }
}
BENCHMARK(BM_EvaluatorDecision)->Unit(benchmark::kMicrosecond);

void BM_WasmDecision(benchmark::State& state) {
  Workload& w = Load();
  if (!w.err.empty()) return state.SkipWithError(w.err.c_str());
  if (std::string why = wasm::testhost::Unavailable(); !why.empty()) return state.SkipWithError(why.c_str());
  using wasm::testhost::HeapTop;
  using wasm::testhost::I32;
  using wasm::testhost::ResultOf;
  using wasm::testhost::Str;
  std::vector<wasm::testhost::Call> calls = {{"pexo_json_parse", {Str(util::MustMarshalJSON(w.data))}, "i32"}};
  for (const util::Native& in : w.inputs) {
    calls.push_back({"pexo_eval",
                     {I32(0), I32(0), ResultOf(0), Str(util::MustMarshalJSON(in)), HeapTop(), I32(0)},
                     "cstring",
                     kRepeat});
  }
  for (auto _ : state) {
    auto out = wasm::testhost::Run(w.module, calls);
    if (!out) return state.SkipWithError(out.error().message().c_str());
    double ns = 0;
    for (size_t i = 1; i < out->size(); ++i) ns += (*out)[i].ns.value_or(0);
    state.SetIterationTime(ns / static_cast<double>(out->size() - 1) * 1e-9);
  }
}
BENCHMARK(BM_WasmDecision)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

void BM_Plan(benchmark::State& state) {
  Workload& w = Load();
  if (!w.err.empty()) return state.SkipWithError(w.err.c_str());
  for (auto _ : state) {
    auto plan = pt::PlanCompiled(*w.forPlan, kQuery);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_Plan)->Unit(benchmark::kMicrosecond);

void BM_WasmCompile(benchmark::State& state) {
  Workload& w = Load();
  if (!w.err.empty()) return state.SkipWithError(w.err.c_str());
  wasm::Module last;
  for (auto _ : state) {
    auto m = wasm::New().WithPolicy(*w.plan).Compile();
    if (!m) return state.SkipWithError(m.error().message().c_str());
    auto bytes = wasm::EncodeModule(*m);
    benchmark::DoNotOptimize(bytes);
    last = std::move(*m);
  }
  // Sizes: the pruned bodies put back give the size before pruning.
  auto runtime = wasm::DecodeModule(wasm::RuntimeModuleBytes());
  auto stub = wasm::EncodeCodeEntry({}, {wasm::Instr{wasm::Opcode::Unreachable}});
  wasm::Module unpruned = last;
  for (size_t j = 0; j < runtime->code.size(); ++j) {
    if (unpruned.code[j] == *stub && !(runtime->code[j] == *stub)) unpruned.code[j] = runtime->code[j];
  }
  state.counters["runtime_bytes"] = static_cast<double>(wasm::RuntimeModuleBytes().size());
  state.counters["unpruned_bytes"] = static_cast<double>(wasm::EncodeModule(unpruned)->size());
  state.counters["pruned_bytes"] = static_cast<double>(w.module.size());
  if (std::system("command -v wasm-opt >/dev/null 2>&1") == 0) {
    setenv("EXPERIMENTAL_WASM_OPT", "silent", 1);
    auto opt = wasm::New().WithPolicy(*w.plan).Compile();
    unsetenv("EXPERIMENTAL_WASM_OPT");
    if (opt) state.counters["wasm_opt_bytes"] = static_cast<double>(wasm::EncodeModule(*opt)->size());
  }
}
BENCHMARK(BM_WasmCompile)->Unit(benchmark::kMicrosecond);

}  // namespace
