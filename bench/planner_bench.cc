// The planner: planning time of compiled modules beside the compile time of the same modules, measured
// in the same run (the compile is the reference; compare the two per size). Two workloads:
//   - the to-do workload's bundle (size 100), planned for its decision query;
//   - a generated package of N rules (100 and 1 000, to show how planning grows), planned for the whole
//     package's document, which reaches every rule.
//
// The to-do workload lives outside the repository (bench/tinytodo_dir.h says where it is looked for);
// without it those benchmarks are skipped.
//
//   build/default/bench/planner_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/tinytodo_dir.h"
#include "pexo/ast/builtins.h"
#include "pexo/ast/compile.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/query_compiler.h"
#include "pexo/ir/walk.h"
#include "pexo/loader/loader.h"
#include "pexo/planner/planner.h"

namespace {

using namespace pexo;

// A package of n rules of a few expressions each: comparisons on the input, a membership test, a call
// of another rule and, every tenth rule, a partial set.
std::string GeneratedPackage(int n) {
  std::string out = "package gen\n\n";
  for (int i = 0; i < n; ++i) {
    const std::string id = std::to_string(i);
    if (i % 10 == 9) {
      out += "s" + id + " contains x if {\n  some x in input.items\n  x.kind == \"k" + id + "\"\n}\n\n";
      continue;
    }
    out += "r" + id + " if {\n  input.user.role == \"role" + id + "\"\n  input.action in {\"read\", \"write\"}\n";
    out += "  count(input.items) > " + std::to_string(i % 7) + "\n";
    if (i > 0 && i % 10 != 0) out += "  not r" + std::to_string(i - 1) + "\n";
    out += "}\n\n";
  }
  return out;
}

struct Workload {
  std::map<std::string, ast::ModulePtr> parsed;
  std::unique_ptr<ast::Compiler> compiler;
  planner::QuerySet query;
  std::map<std::string, ast::BuiltinPtr> decls;
  std::string err;
};

Workload Prepare(std::map<std::string, ast::ModulePtr> parsed, const std::string& query) {
  Workload w;
  w.parsed = std::move(parsed);
  w.compiler = ast::NewCompiler();
  w.compiler->WithEvalMode(ast::CompilerEvalMode::EvalModeIR);
  w.compiler->Compile(w.parsed);
  if (w.compiler->Failed()) {
    w.err = w.compiler->Errors.ErrorText();
    return w;
  }
  auto body = ast::ParseBody(query);
  if (!body) {
    w.err = body.error().message();
    return w;
  }
  auto qc = w.compiler->QueryCompiler();
  auto compiled = qc->Compile(**body);
  if (!compiled) {
    w.err = compiled.error().message();
    return w;
  }
  w.query = {"eval", {*compiled}, qc->RewrittenVars()};
  for (const ast::BuiltinPtr& b : ast::RegisteredBuiltins()) w.decls[b->Name] = b;
  return w;
}

Workload TinyTodo() {
  const std::string dir = ostrel::bench::TinyTodoDir();
  if (dir.empty()) {
    Workload w;
    w.err = ostrel::bench::kNoTinyTodo;
    return w;
  }
  auto b = loader::NewFileLoader()->AsBundle(dir + "/bundle-100");
  if (!b) {
    Workload w;
    w.err = b.error().message();
    return w;
  }
  std::map<std::string, ast::ModulePtr> mods;
  for (const auto& m : b->Modules) mods[m.Path] = m.Parsed;
  return Prepare(std::move(mods), "x = data.tinytodo.allowed");
}

Workload Generated(int n) {
  auto m = ast::ParseModule("gen.lirra", GeneratedPackage(n));
  if (!m) {
    Workload w;
    w.err = m.error().message();
    return w;
  }
  return Prepare({{"gen.lirra", *m}}, "x = data.gen");
}

// The workload the benchmark's argument names (0: the to-do bundle; else the number of generated rules),
// labelled; on failure the benchmark is skipped with the error and the workload has no compiler.
Workload Load(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  Workload w = which == 0 ? TinyTodo() : Generated(which);
  state.SetLabel(which == 0 ? "tinytodo bundle-100" : "generated package");
  if (!w.err.empty()) {
    state.SkipWithError(w.err.c_str());
    w.compiler.reset();
  }
  return w;
}

// The statements of the plan, nested ones included.
class Counter : public ir::Visitor {
 public:
  void Before(ir::Node) override {}
  void After(ir::Node) override {}
  ostrel::Result<ir::Visitor*> Visit(ir::Node n) override {
    if (std::holds_alternative<const ir::Stmt*>(n)) ++count;
    return this;
  }
  size_t count = 0;
};

size_t CountStmts(const ir::Policy& p) {
  Counter c;
  (void)ir::Walk(c, &p);
  return c.count;
}

// Plans the compiled modules once per iteration.
void BM_Plan(benchmark::State& state) {
  Workload w = Load(state);
  if (!w.compiler) return;
  std::vector<ast::ModulePtr> modules;
  for (const auto& [name, m] : w.compiler->Modules) modules.push_back(m);
  size_t funcs = 0;
  size_t stmts = 0;
  for (auto _ : state) {
    planner::Planner p = planner::New();
    p.WithQueries({w.query}).WithModules(modules).WithBuiltinDecls(w.decls);
    auto plan = p.Plan();
    if (!plan) {
      state.SkipWithError(plan.error().message().c_str());
      return;
    }
    funcs = (*plan)->Funcs->size();
    benchmark::DoNotOptimize(plan);
    if (stmts == 0) stmts = CountStmts(**plan);
  }
  state.counters["funcs"] = static_cast<double>(funcs);
  state.counters["stmts"] = static_cast<double>(stmts);
}

// The reference: compiles the same parsed modules (for planning) once per iteration.
void BM_Compile(benchmark::State& state) {
  Workload w = Load(state);
  if (!w.compiler) return;
  for (auto _ : state) {
    auto c = ast::NewCompiler();
    c->WithEvalMode(ast::CompilerEvalMode::EvalModeIR);
    c->Compile(w.parsed);
    if (c->Failed()) {
      state.SkipWithError("compile failed");
      return;
    }
    benchmark::DoNotOptimize(c);
  }
}

// Argument 0 is the to-do bundle; any other is the number of generated rules.
BENCHMARK(BM_Plan)
    ->Arg(0)
    ->Arg(100)
    ->Arg(300)
    ->Arg(1000)
    ->Arg(3000)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_Compile)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

}  // namespace
