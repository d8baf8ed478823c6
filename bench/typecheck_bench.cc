// Type checking of generated policies: rules in the compiled form the type checker receives (full
// references, one call per expression), spread over packages, reading a schema-typed input, calling
// built-ins and each other. The policy is parsed once outside the timed loop.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pexo/ast/builtins.h"
#include "pexo/ast/check.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/schema.h"
#include "pexo/ast/type_env.h"
#include "pexo/types/types.h"
#include "pexo/util/json.h"

namespace {

using namespace pexo::ast;  // NOLINT: benchmark file

// Indices restart at 0 in every package, so a rule that reads its predecessor finds it in its own
// package, and the kinds that look back sit at i % 6 of 1 and 3, never at index 0.
constexpr int kRulesPerPackage = 100;

// One rule of a few kinds; rule i of a package may read rule i - 1 of the same package.
void AppendRule(std::string& out, const std::string& pkg, int i) {
  const std::string n = std::to_string(i);
  // The order of the cases matters. Case 1 reads a role_ rule and case 3 calls an f_ function,
  // each at i - 1, so their neighbours must stay cases 0 and 2: rule 7 reads role_6, rule 9 calls
  // f_8. Moving a case would leave references to names that no rule defines.
  switch (i % 6) {
    case 0:
      out += "role_" + n + " := r if { x = input.user.roles; count(x, c); c > 0; r = \"user\" }\n";
      break;
    case 1:
      out += "allow_" + n + " if { input.user.name = u; startswith(u, \"a\"); data." + pkg + ".role_" +
             std::to_string(i - 1) + " = r; r = \"admin\" }\n";
      break;
    case 2:
      out += "f_" + n + "(x) := y if { plus(x, " + n + ", y) }\n";
      break;
    case 3:
      out += "ids_" + n + " contains x if { input.items[_] = item; item.id = x; data." + pkg + ".f_" +
             std::to_string(i - 1) + "(1, k); k > 2 }\n";
      break;
    case 4:
      out += "obj_" + n + "[k] := v if { input.labels[k] = v; lower(v, l); l != \"\" }\n";
      break;
    default:
      out += "names_" + n + " := ns if { ns = [m | input.items[_] = it; it.name = m]; count(ns, c); c < 100 }\n";
      break;
  }
}

// Keeps the modules beside the bare rule pointers taken from them, so the rules stay alive for as
// long as the checker reads them.
struct Policy {
  std::vector<ModulePtr> modules;
  std::vector<const Rule*> rules;
};

// Fills packages in turn and leaves the remainder to the last one: 250 rules give p0 and p1 with
// 100 each and p2 with 50. Zero rules give an empty policy.
Policy Generate(int rules) {
  Policy p;
  for (int k = 0; k * kRulesPerPackage < rules; ++k) {
    const std::string pkg = "bench.p" + std::to_string(k);
    std::string src = "package " + pkg + "\n\n";
    for (int i = 0; i < kRulesPerPackage && k * kRulesPerPackage + i < rules; ++i) AppendRule(src, pkg, i);
    auto m = ParseModule(pkg + ".lirra", src);
    // A package that fails to parse is left out whole, which a caller can notice by a rule count
    // lower than it asked for.
    if (!m) continue;
    p.modules.push_back(*m);
    for (const RulePtr& r : (*m)->Rules) p.rules.push_back(r.get());
  }
  return p;
}

// Null when either the JSON or the schema fails to load.
pexo::types::TypePtr InputType() {
  pexo::util::Native doc;
  if (!pexo::util::UnmarshalJSON(R"({"type": "object", "properties": {
      "user": {"type": "object", "properties": {"name": {"type": "string"},
                                                "roles": {"type": "array", "items": {"type": "string"}}}},
      "items": {"type": "array", "items": {"type": "object", "properties": {
          "id": {"type": "string"}, "name": {"type": "string"}}}},
      "labels": {"type": "object"}}})",
                                 &doc)) {
    return nullptr;
  }
  auto t = loadSchema(&doc, std::nullopt);
  return t ? *t : nullptr;
}

void BM_CheckTypes(benchmark::State& state) {
  Policy policy = Generate(static_cast<int>(state.range(0)));
  // With rules missing, the loop would time less work than the item count below claims.
  if (policy.rules.size() != static_cast<size_t>(state.range(0))) {
    state.SkipWithError("the generated policy did not parse");
    return;
  }
  std::unordered_map<std::string, const Builtin*> builtins;
  for (const BuiltinPtr& b : RegisteredBuiltins()) builtins[b->Name] = b.get();
  pexo::types::TypePtr input = InputType();
  size_t errors = 0;
  for (auto _ : state) {
    // The checker and its root environment are made anew in each iteration, so no round starts
    // from types an earlier one derived; their construction is part of the measured time.
    TypeChecker tc;
    tc.WithBuiltins(builtins).WithInputType(input).WithRequiredCapabilities(std::make_shared<Capabilities>());
    auto root = tc.Env(builtins);
    CheckResult r = tc.CheckTypes(root, policy.rules, nullptr);
    errors = r.errors.size();
    benchmark::DoNotOptimize(r.env);
  }
  // Looks at the count from the last iteration, which is enough because every round checks the
  // same rules.
  if (errors != 0) state.SkipWithError("the generated policy has type errors");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CheckTypes)->ArgName("rules")->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Comprehensions nested `depth` deep, each level iterating over an element of the level above and
// using the next level in a call: the cost should grow with the depth, not exponentially.
void BM_CheckNestedComprehensions(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  // The text is built from the innermost level outwards. For depth 2 it starts as [w | w = v2[_]],
  // is wrapped by the level that draws v2 from v1, then by the one that draws v1 from input.xs.
  std::string inner = "[w | w = v" + std::to_string(depth) + "[_]]";
  for (int i = depth; i >= 1; --i) {
    const std::string n = std::to_string(i);
    const std::string outer = i == 1 ? "input.xs" : "v" + std::to_string(i - 1);
    inner = "[v" + n + " | v" + n + " = " + outer + "[_]; y" + n + " = " + inner + "; count(y" + n + ", n" + n +
            "); n" + n + " >= 0]";
  }
  // The levels number their variables from 1, so n0 is free for the outermost count.
  auto body = ParseBody("x = " + inner + "; count(x, n0)");
  if (!body) {
    state.SkipWithError(body.error().message().c_str());
    return;
  }
  std::unordered_map<std::string, const Builtin*> builtins;
  for (const BuiltinPtr& b : RegisteredBuiltins()) builtins[b->Name] = b.get();
  TypeChecker base;
  base.WithBuiltins(builtins);
  // Built once and passed to every round, so unlike in BM_CheckTypes its cost stays out of the
  // timing.
  std::shared_ptr<TypeEnv> root = base.Env(builtins);
  for (auto _ : state) {
    TypeChecker tc;
    tc.WithBuiltins(builtins);
    CheckResult r = tc.CheckBody(root, **body);
    if (!r.errors.empty()) {
      state.SkipWithError(r.errors[0]->Message.c_str());
      return;
    }
    benchmark::DoNotOptimize(r.env);
  }
}
// Each depth doubles the one before, so linear growth shows as times that about double from step
// to step.
BENCHMARK(BM_CheckNestedComprehensions)->ArgName("depth")->Arg(5)->Arg(10)->Arg(20)->Arg(40);

// Reading a finished environment, as evaluations and query compiles do.
void BM_GetByRef(benchmark::State& state) {
  Policy policy = Generate(1000);
  std::unordered_map<std::string, const Builtin*> builtins;
  for (const BuiltinPtr& b : RegisteredBuiltins()) builtins[b->Name] = b.get();
  TypeChecker tc;
  tc.WithBuiltins(builtins).WithInputType(InputType());
  CheckResult r = tc.CheckTypes(tc.Env(builtins), policy.rules, nullptr);
  // Rule 2 of a package is of the function kind, and 1000 rules fill p0 to p9, so this name is
  // among the generated ones.
  auto ref = ParseRef("data.bench.p3.f_2");
  if (!ref) {
    state.SkipWithError("reference did not parse");
    return;
  }
  Rc<Ref> builtin = DefaultBuiltin("io.jwt.decode")->Ref();
  for (auto _ : state) {
    // One iteration makes two lookups, a generated function and a built-in with a dotted name, so
    // the reported time is their sum.
    benchmark::DoNotOptimize(r.env->GetByRef(*(*ref)->get()->As<Ref>()));
    benchmark::DoNotOptimize(r.env->GetByRef(*builtin));
  }
}
BENCHMARK(BM_GetByRef);

}  // namespace
