// Compilation of generated policies through all module stages: an access-control policy spread over
// flat packages (roles, grants, decisions, helper functions, comprehensions, imports) and a policy of
// deeply nested packages with reference heads, else chains and default rules. Sources are parsed once
// outside the timed loop; every iteration compiles the same modules with a new compiler.
//
// The Profile variants compile with a metrics registry and report each stage's time per compile, in
// milliseconds, as counters, at 1 000 and 10 000 rules so that the growth of each stage shows.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "pexo/ast/compile.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/query_compiler.h"
#include "pexo/metrics/metrics.h"

namespace {

using namespace pexo::ast;  // NOLINT: benchmark file

constexpr int kRulesPerPackage = 100;

// Rule i of an access-control package; most rules read rules just before them.
void AppendAccessRule(std::string& out, int i) {
  const std::string n = std::to_string(i);
  auto prev = [&](int back, const char* kind) { return std::string(kind) + "_" + std::to_string(i - back); };
  switch (i % 6) {
    case 0:
      out += "roles_" + n + " contains r if { some r in data.bindings[input.user]; not common.blocked }\n";
      break;
    case 1:
      out += "allow_" + n + " if {\n  some r in " + prev(1, "roles") +
             "\n  some g in data.grants[r]\n  g.action == input.action\n  glob.match(g.resource, [\"/\"], "
             "input.resource)\n}\n";
      break;
    case 2:
      out += "deny_" + n + " if { input.user in data.blocked; not " + prev(1, "allow") + " }\n";
      break;
    case 3:
      out += "f_" + n + "(x) := y if { y := x * 2 + " + n + " }\n";
      break;
    case 4:
      out += "perms_" + n + " := {g.action | some r in " + prev(4, "roles") + "; some g in data.grants[r]}\n";
      break;
    default:
      out += "decision_" + n + " := {\"allow\": " + prev(4, "allow") + ", \"n\": count(" + prev(1, "perms") +
             ")} if { " + prev(2, "f") + "(1) > 0; common.level >= 1 }\n";
      break;
  }
}

std::map<std::string, ModulePtr> AccessPolicy(int rules) {
  std::map<std::string, ModulePtr> mods;
  auto add = [&](const std::string& name, const std::string& src) {
    auto m = ParseModule(name, src);
    if (!m) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), m.error().message().c_str());
      std::abort();
    }
    mods[name] = *m;
  };
  add("common.lirra", "package rbac.common\n\nblocked if { input.user in data.blocked }\nlevel := 2\n");
  for (int k = 0; k * kRulesPerPackage < rules; ++k) {
    const std::string pkg = "rbac.p" + std::to_string(k);
    std::string src = "package " + pkg + "\n\nimport data.rbac.common\n\n";
    for (int i = 0; i < kRulesPerPackage && k * kRulesPerPackage + i < rules; ++i) AppendAccessRule(src, i);
    add(pkg + ".lirra", src);
  }
  return mods;
}

// Ten rules per package, packages nested four deep with ten children per level.
std::map<std::string, ModulePtr> NestedPolicy(int rules) {
  std::map<std::string, ModulePtr> mods;
  constexpr int kPerPackage = 10;
  for (int k = 0; k * kPerPackage < rules; ++k) {
    const std::string pkg = "org.d" + std::to_string(k / 1000) + ".t" + std::to_string(k / 100 % 10) + ".s" +
                            std::to_string(k / 10 % 10) + ".m" + std::to_string(k % 10);
    std::string src = "package " + pkg + "\n\n";
    for (int i = 0; i < kPerPackage && k * kPerPackage + i < rules; ++i) {
      const std::string n = std::to_string(i);
      switch (i % 5) {
        case 0:
          src += "cfg.limits[name] := v if { some name, v in input.limits; v > " + n + " }\n";
          break;
        case 1:
          src += "default ok_" + n + " := false\nok_" + n + " if { cfg.limits.max > 1 }\n";
          break;
        case 2:
          src += "tier_" + n +
                 " := \"gold\" if { input.spend > 1000 } else := \"silver\" if { input.spend > 100 } "
                 "else := \"basic\"\n";
          break;
        case 3:
          src += "users[u].active contains t if { some u, t in input.sessions; startswith(t, \"" + n + "\") }\n";
          break;
        default:
          src += "summary_" + n + " := sprintf(\"%v %v\", [tier_" + std::to_string(i - 2) + ", ok_" +
                 std::to_string(i - 3) + "])\n";
          break;
      }
    }
    auto m = ParseModule(pkg + ".lirra", src);
    if (!m) {
      std::fprintf(stderr, "%s: %s\n", pkg.c_str(), m.error().message().c_str());
      std::abort();
    }
    mods[pkg + ".lirra"] = *m;
  }
  return mods;
}

void Run(benchmark::State& state, const std::map<std::string, ModulePtr>& mods, bool profile) {
  std::shared_ptr<pexo::metrics::Metrics> m = profile ? pexo::metrics::New() : nullptr;
  for (auto _ : state) {
    auto c = NewCompiler();
    if (m) c->WithMetrics(m.get());
    c->Compile(mods);
    if (c->Failed()) {
      state.SkipWithError(c->Errors[0]->ErrorText().c_str());
      return;
    }
    benchmark::DoNotOptimize(c->RuleTree.get());
  }
  state.SetComplexityN(state.range(0));
  if (!m) return;
  auto* reg = dynamic_cast<pexo::metrics::Registry*>(m.get());
  if (reg == nullptr) return;
  const double iters = static_cast<double>(state.iterations());
  for (const auto& e : reg->Timers()) {
    if (!e.value.is_number() && e.value.kind() != pexo::util::Native::Kind::kInt) continue;
    const double ns = e.value.kind() == pexo::util::Native::Kind::kInt ? static_cast<double>(e.value.int_value())
                                                                       : std::stod(e.value.text());
    const double ms = ns / iters / 1e6;
    if (ms < 0.05) continue;
    // "timer_<stage>_ns" in the registry; the counter shows milliseconds per compile.
    std::string name = e.key;
    if (name.rfind("timer_", 0) == 0) name.erase(0, 6);
    if (name.size() > 3 && name.compare(name.size() - 3, 3, "_ns") == 0) name.resize(name.size() - 3);
    state.counters[name + "_ms"] = ms;
  }
}

void BM_CompileAccessPolicy(benchmark::State& state) {
  Run(state, AccessPolicy(static_cast<int>(state.range(0))), false);
}
BENCHMARK(BM_CompileAccessPolicy)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

void BM_CompileNestedPackages(benchmark::State& state) {
  Run(state, NestedPolicy(static_cast<int>(state.range(0))), false);
}
BENCHMARK(BM_CompileNestedPackages)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

void BM_CompileAccessPolicyProfile(benchmark::State& state) {
  Run(state, AccessPolicy(static_cast<int>(state.range(0))), true);
}
BENCHMARK(BM_CompileAccessPolicyProfile)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_CompileNestedPackagesProfile(benchmark::State& state) {
  Run(state, NestedPolicy(static_cast<int>(state.range(0))), true);
}
BENCHMARK(BM_CompileNestedPackagesProfile)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// One rule with a long else chain, and one whose value is a long chain of additions (one generated
// expression per addition): both should grow linearly with their length.
std::map<std::string, ModulePtr> LongChains(int n) {
  std::string src = "package chains\np := 0 if { false }";
  for (int i = 0; i < n; ++i)
    src += " else := " + std::to_string(i % 7) + " if { input.x == " + std::to_string(i) + " }";
  src += "\nq := 1";
  for (int i = 1; i < n; ++i) src += " + 1";
  src += "\n";
  auto m = ParseModule("chains.lirra", src);
  if (!m) {
    std::fprintf(stderr, "chains: %s\n", m.error().message().c_str());
    std::abort();
  }
  return {{"chains.lirra", *m}};
}

void BM_CompileLongChains(benchmark::State& state) { Run(state, LongChains(static_cast<int>(state.range(0))), false); }
BENCHMARK(BM_CompileLongChains)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// Comprehensions nested n deep, `[y | y := [y | y := ... 1 ...]]` with sets every other level, compiled
// as a query and as the value of a rule: the work should grow linearly with the depth.
std::string NestedComprehensions(int n) {
  std::string t = "1";
  for (int i = 0; i < n; ++i) t = (i % 2 == 0 ? "[y | y := " : "{y | y := ") + t + (i % 2 == 0 ? "]" : "}");
  return t;
}

// Compiles the query `text` against an empty compiler at each iteration.
void RunQuery(benchmark::State& state, const std::string& text) {
  auto body = ParseBody(text);
  if (!body) {
    state.SkipWithError(body.error().message().c_str());
    return;
  }
  auto c = NewCompiler();
  c->Compile(std::map<std::string, ModulePtr>{});
  auto qc = c->QueryCompiler();
  for (auto _ : state) {
    auto compiled = qc->Compile(**body);
    if (!compiled) {
      state.SkipWithError(compiled.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(compiled);
  }
}

void BM_CompileNestedComprehensionQuery(benchmark::State& state) {
  RunQuery(state, "x := " + NestedComprehensions(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_CompileNestedComprehensionQuery)->Arg(10)->Arg(20)->Arg(40)->Unit(benchmark::kMicrosecond);

void BM_CompileNestedComprehensionRule(benchmark::State& state) {
  auto m =
      ParseModule("nested.lirra", "package nested\nx := " + NestedComprehensions(static_cast<int>(state.range(0))));
  if (!m) {
    state.SkipWithError(m.error().message().c_str());
    return;
  }
  Run(state, {{"nested.lirra", *m}}, false);
}
BENCHMARK(BM_CompileNestedComprehensionRule)->Arg(10)->Arg(20)->Arg(40)->Unit(benchmark::kMicrosecond);

// A query of n assignments, each followed by a comprehension over the variable it binds
// (`x0 := 0; y0 := [z | z := x0]; ...`): how the compilation of a long body grows with its length.
void BM_CompileLongQueryBody(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < state.range(0); ++i) {
    const std::string k = std::to_string(i);
    text += (i ? "; x" : "x") + k + " := " + k + "; y" + k + " := [z | z := x" + k + "]";
  }
  RunQuery(state, text);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CompileLongQueryBody)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->Complexity();

[[maybe_unused]] const bool kContext = [] {
  benchmark::AddCustomContext("policies", "rules per policy: 100, 1000, 10000 (argument)");
  return true;
}();

}  // namespace
