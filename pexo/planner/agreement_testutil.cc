/*
 * Supplies the cases and reference answers for checking plans against the evaluator. Evaluate
 * compiles and runs a case and turns its result set into sorted text, while PlanPartial plans what
 * partial evaluation leaves of the same case; Agree and AgreeOnShared compare the resulting texts.
 * The case tables are partly written by hand and partly generated from the declarations of the
 * built-ins. Evaluate and PartialQuery share one fixed clock and seed, without which time and
 * random built-ins would differ between them. The last part finds the to-do workload, plans its
 * policy and records the evaluator's decision on its requests.
 */
#include "pexo/planner/agreement_testutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/core/format.h"
#include "pexo/ast/builtins.h"
#include "pexo/ast/compile.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/parser.h"
#include "pexo/lirra/lirra.h"
#include "pexo/loader/loader.h"
#include "pexo/planner/planner.h"
#include "pexo/planner/testutil.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/types/types.h"
#include "pexo/util/doc.h"
#include "pexo/util/json.h"
#include "pexo/util/unmarshal.h"

namespace pexo::planner::testutil {

// Malformed JSON is a test failure that shows the text, but the function still returns, so the
// rest of a table goes on.
util::Native NativeOf(const std::string& json) {
  util::Native v;
  auto st = util::Unmarshal(json, &v);
  EXPECT_TRUE(st.has_value()) << json;
  return v;
}

ast::ValuePtr ValueOf(const std::string& json) {
  auto v = ast::InterfaceToValue(NativeOf(json));
  EXPECT_TRUE(v.has_value()) << json;
  return v ? *v : nullptr;
}

namespace {

// system_clock may tick in units coarser than a nanosecond, so the conversion has to be an
// explicit cast. Evaluate and PartialQuery both use this time, so a time folded into the residue
// equals the one the evaluator reports.
std::chrono::system_clock::time_point FixedTime() {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(kFixedTimeNs)));
}

}  // namespace

namespace {

// The case's modules compiled for evaluation, or the first error.
ostrel::Result<std::shared_ptr<ast::Compiler>> CompileCase(const Case& c) {
  std::map<std::string, ast::ModulePtr> mods;
  ast::ParserOptions popts;
  popts.lirraVersion = c.version;
  for (size_t i = 0; i < c.modules.size(); ++i) {
    std::string name = "mod" + std::to_string(i) + ".lirra";
    OSTREL_ASSIGN_OR_RETURN(mods[name], ast::ParseModuleWithOpts(name, c.modules[i], popts));
  }
  std::shared_ptr<ast::Compiler> compiler(ast::NewCompiler().release());
  compiler->Compile(mods);
  if (compiler->Failed()) return ostrel::Unexpected(ostrel::Error(compiler->Errors.ErrorText()));
  return compiler;
}

ostrel::Result<ast::Body> ParseCaseQuery(const Case& c) {
  ast::ParserOptions popts;
  // The query needs the case's version as much as the modules do: a not-block may stand in the
  // query itself, as in the case "not body in query".
  popts.lirraVersion = c.version;
  OSTREL_ASSIGN_OR_RETURN(ast::BodyPtr body, ast::ParseBodyWithOpts(c.query, popts));
  return *body;
}

}  // namespace

// The evaluator's answer: each result's bindings as JSON, sorted and without repeats, one per line; or
// "error" when evaluation fails.
std::string Evaluate(const Case& c) {
  // Each stage that can fail returns at once with the prefix "error". Agree, AgreeOnShared and
  // BuiltinCases look for that prefix alone, so a new failure path has to keep it.
  auto compiler = CompileCase(c);
  if (!compiler) return "error: " + compiler.error().message();
  auto body = ParseCaseQuery(c);
  if (!body) return "error: " + body.error().message();
  std::shared_ptr<storage::Store> store(storage::inmem::NewFromObject(NativeOf(c.data)).release());
  auto q = lirra::New(
      {lirra::Compiler(*compiler), lirra::Store(store), lirra::ParsedQuery(*body), lirra::Input(NativeOf(c.input))});
  ostrel::Context ctx;
  auto pq = q->PrepareForEval(ctx);
  if (!pq) return "error: " + pq.error().message();
  auto rs = pq->Eval(ctx, {lirra::EvalTime(FixedTime()), lirra::EvalSeed(FixedSeed())});
  if (!rs) return "error: " + rs.error().message();
  // The set does the sorting and drops repeats: x = input.xs[_] over [1,2,2,3] has four results
  // but three lines. Answers can then be compared without regard to the order in which results
  // were found.
  std::set<std::string> lines;
  for (const lirra::Result& r : *rs) {
    util::NativeMap m;
    for (const auto& [k, v] : r.Bindings) m.Set(k, v);
    lines.insert(util::MustMarshalJSON(util::Native::Map(std::move(m))));
  }
  std::string out;
  // Without results the answer is the empty string, which means undefined. A result that binds no
  // variable still gives the line {}, so the two stay distinct.
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Prepares the query with the whole input unknown. The case's own input is not handed over, so
// what depends on it stays in the residue and is decided when the residue's plan runs. The data
// are known and may be folded in.
ostrel::Result<std::shared_ptr<lirra::Lirra>> PartialQuery(const Case& c, std::ostream* dump) {
  OSTREL_ASSIGN_OR_RETURN(std::shared_ptr<ast::Compiler> compiler, CompileCase(c));
  OSTREL_ASSIGN_OR_RETURN(ast::Body body, ParseCaseQuery(c));
  std::shared_ptr<storage::Store> store(storage::inmem::NewFromObject(NativeOf(c.data)).release());
  auto q = lirra::New({lirra::Compiler(compiler), lirra::Store(store), lirra::ParsedQuery(std::move(body)),
                       lirra::Unknowns({"input"}), lirra::Time(FixedTime()), lirra::LirraVersionOption(c.version),
                       lirra::Dump(dump)});
  q->mutable_state().seed = FixedSeed();
  return q;
}

// CompilePartial(true) makes this the plan of the residue, not of the query as written. Errors
// from PartialQuery are passed on.
ostrel::Result<std::unique_ptr<ir::Policy>> PlanPartial(const Case& c) {
  OSTREL_ASSIGN_OR_RETURN(std::shared_ptr<lirra::Lirra> q, PartialQuery(c));
  return q->Plan(ostrel::Context(), {lirra::CompilePartial(true)});
}

// Two errors agree whatever their messages say. An error against an empty answer does not agree,
// since failed and undefined are different outcomes. Other answers must be equal as text, which
// relies on both being in Evaluate's sorted form.
bool Agree(const std::string& a, const std::string& b) {
  if (a.rfind("error", 0) == 0 && b.rfind("error", 0) == 0) return true;
  return a == b;
}

namespace {

// The answer's lines as objects, or nullopt when a line is no JSON object.
std::optional<std::vector<util::NativeMap>> AnswerObjects(const std::string& answer) {
  std::vector<util::NativeMap> out;
  // The condition sets nl, and the loop ends when no line break is left, so text after the last
  // one is passed over. An empty answer gives an empty list, not nullopt.
  for (size_t start = 0, nl; (nl = answer.find('\n', start)) != std::string::npos; start = nl + 1) {
    util::Native v;
    if (!util::Unmarshal(answer.substr(start, nl - start), &v).has_value() || v.map() == nullptr) return std::nullopt;
    out.push_back(*v.map());
  }
  return out;
}

std::set<std::string> Keys(const std::vector<util::NativeMap>& lines) {
  std::set<std::string> keys;
  for (const util::NativeMap& m : lines) {
    for (const auto& [k, v] : m) keys.insert(k);
  }
  return keys;
}

// Cuts each line down to the given keys and encodes it again. Lines that differed only in a
// dropped key become one: {"a":1,"b":1} and {"a":1,"b":2} kept to a are both {"a":1}. A line with
// none of the keys becomes {}, so an answer with results never turns into an empty set.
std::set<std::string> Project(const std::vector<util::NativeMap>& lines, const std::set<std::string>& keys) {
  std::set<std::string> out;
  for (const util::NativeMap& m : lines) {
    util::NativeMap kept;
    for (const auto& [k, v] : m) {
      if (keys.count(k) != 0) kept.Set(k, v);
    }
    out.insert(util::MustMarshalJSON(util::Native::Map(std::move(kept))));
  }
  return out;
}

}  // namespace

// The two sides may report different variables, so only those found on both are compared. For
// {"x":1,"y":2} against {"y":2} the shared one is y, and both come down to {"y":2}. With no shared
// variable the question left is whether there are results at all: {} on both sides agrees, {}
// against nothing does not.
bool AgreeOnShared(const std::string& evaluator, const std::string& residue) {
  const bool a = evaluator.rfind("error", 0) == 0;
  const bool b = residue.rfind("error", 0) == 0;
  if (a || b) return a && b;
  auto e = AnswerObjects(evaluator);
  auto r = AnswerObjects(residue);
  if (!e || !r) return false;
  std::set<std::string> shared;
  const std::set<std::string> ek = Keys(*e);
  for (const std::string& k : Keys(*r)) {
    if (ek.count(k) != 0) shared.insert(k);
  }
  return Project(*e, shared) == Project(*r, shared);
}

namespace {

// The ages 40, 30 and 20 lie around the limits in the cases: 25 splits them, 18 lets all pass and
// 35 fails for bob and carol. The empty role list gives loops a user with nothing to visit.
constexpr const char* kUsers =
    R"({"users": {"alice": {"roles": ["admin"], "age": 40}, "bob": {"roles": ["dev", "ops"], "age": 30}, "carol": {"roles": [], "age": 20}}, "limits": {"dev": 3, "ops": 5}})";

// A literal of the declared type: the first kind a union offers other than null.
std::string Sample(const types::TypePtr& t) {
  // A missing type gets a string, as a union without members does below. What comes back is source
  // text of the policy language and not always JSON: a set of numbers gives {2}, which
  // BuiltinCases has to allow for.
  if (!t) return "\"ab\"";
  switch (t->kind()) {
    case types::TypeKind::kNull:
      return "null";
    case types::TypeKind::kBoolean:
      return "true";
    case types::TypeKind::kNumber:
      return "2";
    case types::TypeKind::kString:
      return "\"ab\"";
    case types::TypeKind::kArray: {
      const auto& a = static_cast<const types::Array&>(*t);
      std::string out = "[";
      for (size_t i = 0; i < a.Static().size(); ++i) out += (i > 0 ? ", " : "") + Sample(a.Static()[i]);
      // Declared positions win; the element type is used only when there are none, and then twice,
      // so an array of numbers gives [2, 2]. An array with neither gives [].
      if (a.Static().empty() && a.Dynamic()) out += Sample(a.Dynamic()) + ", " + Sample(a.Dynamic());
      return out + "]";
    }
    case types::TypeKind::kObject: {
      const auto& o = static_cast<const types::Object&>(*t);
      std::string out = "{";
      for (size_t i = 0; i < o.StaticProperties().size(); ++i) {
        const auto& p = o.StaticProperties()[i];
        out += (i > 0 ? ", " : "") + util::MustMarshalJSON(p.Key) + ": " + Sample(p.Value);
      }
      if (o.StaticProperties().empty() && o.DynamicProperties()) {
        // The key must be a string for the literal to be JSON, so a key sample that does not start
        // with a quote is replaced by k: number keys with boolean values give {"k": true}.
        std::string key = Sample(o.DynamicProperties()->Key);
        out += (key.front() == '"' ? key : "\"k\"") + ": " + Sample(o.DynamicProperties()->Value);
      }
      return out + "}";
    }
    case types::TypeKind::kSet: {
      const auto& st = static_cast<const types::Set&>(*t);
      return "{" + Sample(st.Of()) + "}";
    }
    case types::TypeKind::kAny: {
      const auto& any = static_cast<const types::Any&>(*t);
      for (const types::TypePtr& m : any.Members()) {
        // Null is taken only when the union has members but offers nothing else: null or number
        // gives 2, null alone gives null.
        if (m->kind() != types::TypeKind::kNull) return Sample(m);
      }
      return any.Members().empty() ? "\"ab\"" : "null";
    }
    case types::TypeKind::kNamed:
      return Sample(static_cast<const types::NamedType&>(*t).type());
    default:
      return "null";
  }
}

}  // namespace

// The table is run both as the plan of the query and as the plan of its residue. A new case has to
// hold in both modes, or carry a written residue answer as "conflict" does.
std::vector<Case> RuleKindCases() {
  // The fields in order are name, modules, query, input, data, version, wanted answer, whether the
  // evaluator must fail, and the residue's answer. A late field needs all those before it spelled
  // out. A wanted answer of "" demands no result, as in "not body fails", and differs from
  // std::nullopt, which compares the plan with the evaluator. Written lines end in a line break,
  // as Evaluate's do.
  std::vector<Case> cases = {
      // Complete rules, defaults and else chains.
      {"constant", {"package p\nx := 1\n"}, "v = data.p.x"},
      {"condition on input",
       {"package p\nallow if input.user == \"alice\"\n"},
       "v = data.p.allow",
       R"({"user":"alice"})"},
      {"condition fails", {"package p\nallow if input.user == \"alice\"\n"}, "v = data.p.allow", R"({"user":"bob"})"},
      {"default", {"package p\ndefault allow := false\nallow if input.n > 3\n"}, "v = data.p.allow", R"({"n":1})"},
      {"default not taken",
       {"package p\ndefault allow := false\nallow if input.n > 3\n"},
       "v = data.p.allow",
       R"({"n":5})"},
      {"two bodies one value",
       {"package p\nallow if input.a\nallow if input.b\n"},
       "v = data.p.allow",
       R"({"a":false,"b":true})"},
      {"else chain",
       {"package p\ngrade := \"a\" if input.n > 90\nelse := \"b\" if input.n > 50\nelse := \"c\"\n"},
       "v = data.p.grade",
       R"({"n":70})"},
      {"else chain first",
       {"package p\ngrade := \"a\" if input.n > 90\nelse := \"b\"\n"},
       "v = data.p.grade",
       R"({"n":95})"},
      {"value from data",
       {"package p\nroles := data.users[input.u].roles\n"},
       "v = data.p.roles",
       R"({"u":"bob"})",
       kUsers},
      // Partial evaluation inlines each definition of a complete rule, so the residue cannot see a
      // conflict that depends on the input: it answers both values, as the evaluator does on it.
      {"conflict",
       {"package p\nx := input.a if input.a\nx := input.b if input.b\n"},
       "v = data.p.x",
       R"({"a":1,"b":2})",
       "{}",
       ast::LirraVersion::kV1,
       std::nullopt,
       true,
       "{\"v\":1}\n{\"v\":2}\n"},
      // A value that is a comparison on the input, used as a condition: false is no answer. The
      // residue keeps the comparison as a bare call term.
      {"comparison as value",
       {"package p\nallow := input.role == \"admin\"\nok if allow\n"},
       "v = data.p.ok",
       R"({"role":"guest"})"},
      {"comparison as value holds",
       {"package p\nallow := input.role == \"admin\"\nok if allow\n"},
       "v = data.p.ok",
       R"({"role":"admin"})"},
      {"comparison as value without input", {"package p\nbig := input.n > 3\nok if big\n"}, "v = data.p.ok", "{}"},
      // A call nested in a negated call is made before the negation: undefined when its argument is.
      {"negated nested call", {"package p\nallow if not count(input.xs) > 2\n"}, "v = data.p.allow", R"({"xs":[1]})"},
      {"negated nested call undefined", {"package p\nallow if not count(input.xs) > 2\n"}, "v = data.p.allow", "{}"},
      // Partial sets and objects.
      {"partial set",
       {"package p\nadmins contains u if { some u; data.users[u].roles[_] == \"admin\" }\n"},
       "v = data.p.admins",
       "{}",
       kUsers},
      {"partial set member",
       {"package p\nnames contains n if { some n, _ in data.users }\n"},
       "data.p.names[x]",
       "{}",
       kUsers},
      {"partial object",
       {"package p\nages[u] := a if { some u; a := data.users[u].age }\n"},
       "v = data.p.ages",
       "{}",
       kUsers},
      {"partial object key",
       {"package p\nages[u] := a if { some u; a := data.users[u].age }\n"},
       "v = data.p.ages.bob",
       "{}",
       kUsers},
      {"partial object scan",
       {"package p\nages[u] := a if { some u; a := data.users[u].age }\n"},
       "data.p.ages[k] > 25",
       "{}",
       kUsers},
      {"nested rule head", {"package p\na.b.c := 1\na.b.d := 2\n"}, "v = data.p.a", "{}"},
      {"nested head with variable",
       {"package p\nroles[u].count := n if { some u; n := count(data.users[u].roles) }\n"},
       "v = data.p.roles",
       "{}",
       kUsers},
      {"multi-level partial",
       {"package p\nm[x][y] := true if { some x, y in data.users; y.age > 25 }\n"},
       "v = data.p.m",
       "{}",
       kUsers},
      // Functions.
      {"function", {"package p\nf(x) := x + 1\n"}, "v = data.p.f(2)"},
      {"function clauses",
       {"package p\nf(x) := \"small\" if x < 10\nf(x) := \"big\" if x >= 10\n"},
       "v = [data.p.f(1), data.p.f(20)]"},
      {"function as condition",
       {"package p\nis_admin(u) if \"admin\" in data.users[u].roles\n"},
       "data.p.is_admin(input.u)",
       R"({"u":"alice"})",
       kUsers},
      {"function undefined",
       {"package p\nis_admin(u) if \"admin\" in data.users[u].roles\n"},
       "data.p.is_admin(input.u)",
       R"({"u":"bob"})",
       kUsers},
      {"function destructuring",
       {"package p\nf([a, b]) := a + b\nf({\"x\": x}) := x\n"},
       "v = [data.p.f([1, 2]), data.p.f({\"x\": 7})]"},
      {"function default", {"package p\ndefault f(_) := 0\nf(x) := x if x > 1\n"}, "v = [data.p.f(1), data.p.f(5)]"},
      {"function calls function", {"package p\ng(x) := x * 2\nf(x) := g(x) + 1\n"}, "v = data.p.f(3)"},
      {"function in other package",
       {"package lib\ndouble(x) := x * 2\n", "package p\nimport data.lib\nv := lib.double(4)\n"},
       "v = data.p.v"},
      // Negation, every, comprehensions.
      {"not", {"package p\ndeny if not input.ok\n"}, "v = data.p.deny", R"({"ok":false})"},
      {"not of rule", {"package p\nok if input.n > 1\ndeny if not ok\n"}, "v = data.p.deny", R"({"n":0})"},
      {"every",
       {"package p\nall_adults if every u in data.users { u.age >= 18 }\n"},
       "v = data.p.all_adults",
       "{}",
       kUsers},
      {"every fails",
       {"package p\nall_old if every u in data.users { u.age >= 35 }\n"},
       "v = data.p.all_old",
       "{}",
       kUsers},
      {"every over empty", {"package p\nok if every x in input.xs { x > 1 }\n"}, "v = data.p.ok", R"({"xs":[]})"},
      {"every with key", {"package p\nok if every i, x in input.xs { x > i }\n"}, "v = data.p.ok", R"({"xs":[1,2,3]})"},
      {"array comprehension",
       {"package p\nv := [u | some u, x in data.users; x.age > 25]\n"},
       "v = data.p.v",
       "{}",
       kUsers},
      {"set comprehension",
       {"package p\nv := {r | some u in data.users; some r in u.roles}\n"},
       "v = data.p.v",
       "{}",
       kUsers},
      {"object comprehension",
       {"package p\nv := {u: count(x.roles) | some u, x in data.users}\n"},
       "v = data.p.v",
       "{}",
       kUsers},
      {"comprehension capture",
       {"package p\nv := [x | some x in input.xs; x > input.min]\n"},
       "v = data.p.v",
       R"({"xs":[1,5,9],"min":3})"},
      {"nested comprehension",
       {"package p\nv := [[y | some y in x] | some x in input.xss]\n"},
       "v = data.p.v",
       R"({"xss":[[1],[2,3]]})"},
      // with.
      {"with input", {"package p\nallow if input.u == \"alice\"\n"}, "v = data.p.allow with input.u as \"alice\""},
      {"with input whole",
       {"package p\nallow if input.u == \"alice\"\n"},
       "v = data.p.allow with input as {\"u\": \"alice\"}"},
      {"with data",
       {"package p\nn := count(data.users)\n"},
       "v = data.p.n with data.users as {\"x\": 1}",
       "{}",
       kUsers},
      {"with rule", {"package p\nx := 1\ny := x + 1\n"}, "v = data.p.y with data.p.x as 10"},
      {"with function",
       {"package p\nf(x) := x + 1\ng(x) := x * 10\nv := f(1)\n"},
       "v = data.p.v with data.p.f as data.p.g",
       "{}",
       "{}",
       ast::LirraVersion::kV1,
       "{\"v\":10}\n"},
      {"with function value", {"package p\nf(x) := x + 1\nv := f(1)\n"}, "v = data.p.v with data.p.f as 7"},
      {"with builtin", {"package p\nv := count([1, 2])\n"}, "v = data.p.v with count as 9"},
      {"with builtin by builtin",
       {"package p\nv := count([1, 2, 3])\n"},
       "v = data.p.v with count as sum",
       "{}",
       "{}",
       ast::LirraVersion::kV1,
       "{\"v\":6}\n"},
      {"nested with", {"package p\nv := [input.a, input.b]\n"}, "v = data.p.v with input.a as 1 with input.b as 2"},
      // Unification.
      {"array unification", {"package p\nv := a + b if [a, b] = input.pair\n"}, "v = data.p.v", R"({"pair":[1,2]})"},
      {"object unification", {"package p\nv := x if {\"k\": x} = input.obj\n"}, "v = data.p.v", R"({"obj":{"k":3}})"},
      {"object to object", {"package p\nv := [x, y] if {\"a\": x, \"b\": 2} = {\"a\": 1, \"b\": y}\n"}, "v = data.p.v"},
      {"array length mismatch", {"package p\nv := 1 if [a, b] = input.xs\n"}, "v = data.p.v", R"({"xs":[1]})"},
      {"query vars", {}, "x := input.a; y = x + 1", R"({"a":1})"},
      {"query scan", {}, "some i; input.xs[i] > 1", R"({"xs":[1,2,3]})"},
      {"query scan binding", {}, "x = input.xs[_]", R"({"xs":[1,2,2,3]})"},
      {"bare input", {}, "x = input", R"({"a":1})"},
      // References mixing rule results and base data.
      {"data whole", {"package p\nx := 1\n"}, "v = data", R"({})", R"({"q": {"r": 2}})"},
      {"base and virtual merge", {"package p\nq := 1\n"}, "v = data.p", "{}", R"({"p": {"t": 2}})"},
      {"virtual alone", {"package p\nq := 1\nf(x) := x\n"}, "v = data.p", "{}"},
      {"virtual keys then base keys", {"package p\nq := 1\nr := 2\n"}, "data.p[x] = v", "{}", R"({"p": {"s": 3}})"},
      {"base only", {}, "v = data.a.b", "{}", R"({"a": {"b": [1]}})"},
      // Functions are no part of the data document, whose keys a variable key enumerates.
      {"variable key beside a function", {"package r\nallow := true\nf(a, b) := a\n"}, "x := data.r[k]"},
      {"variable key beside a nested function",
       {"package r\nallow := true\nsub.g(a) := a\nsub.h := 2\n"},
       "x := data.r[k]",
       "{}",
       R"({"r": {"t": 3}})"},
      {"bound key naming a function",
       {"package r\nallow := true\nf(a, b) := a\n"},
       "k := input.k; x := data.r[k]",
       R"({"k":"f"})"},
      {"variable key over functions only", {"package r\nf(a) := a\n"}, "x := data.r[k]", "{}", R"({"r": {"t": 3}})"},
      {"base missing", {"package p\nq := 1\n"}, "v = data.p.zz", "{}"},
      {"scan below virtual", {"package p\nq := {\"a\": 1, \"b\": 2}\n"}, "data.p.q[k] = v"},
      {"rule over base subtree", {"package p.a\nx := 1\n"}, "v = data.p", "{}", R"({"p": {"b": {"y": 2}}})"},
      // Dynamic lookups.
      {"dynamic lookup",
       {"package pkg\na.foo.b := 1\na.bar.b := 2\n"},
       "x := input.x; v = data.pkg.a[x].b",
       R"({"x":"bar"})"},
      {"dynamic lookup falls back to base",
       {"package pkg\na.foo.b := 1\n"},
       "x := input.x; v = data.pkg.a[x].b",
       R"({"x":"baz"})",
       R"({"pkg": {"a": {"baz": {"b": 5}}}})"},
      {"dynamic lookup undefined",
       {"package pkg\na.foo.b := 1 if false\n"},
       "x := input.x; v = data.pkg.a[x].b",
       R"({"x":"foo"})"},
      {"dynamic lookup below",
       {"package pkg\na.foo.b := {\"c\": 1}\n"},
       "x := input.x; v = data.pkg.a[x].b.c",
       R"({"x":"foo"})"},
      {"dynamic lookup partial",
       {"package pkg\na.foo[k] := 1 if some k in input.ks\na.bar.b := 2\n"},
       "x := input.x; v = data.pkg.a[x].b",
       R"({"x":"bar","ks":["b"]})"},
      {"dynamic lookup partial other",
       {"package pkg\na.foo[k] := 1 if some k in input.ks\na.bar.b := 2\n"},
       "x := input.x; v = data.pkg.a[x].b",
       R"({"x":"foo","ks":["b"]})"},
      {"sibling subtree",
       {"package pkg\na.foo[k] := 1 if some k in input.ks\na.bar.b.c := 2\n"},
       "x := input.x; v = data.pkg.a[x].b",
       R"({"x":"bar","ks":["b"]})"},
      {"dynamic lookup in function scope",
       {"package pkg\na.foo.b := 1\nf(x) := x\nv := y if { x := input.x; y := data.pkg.a[x].b }\n"},
       "v = data.pkg.v with data.pkg.f as input.g",
       R"({"x":"foo","g":3})"},
      // Negation in the second language version, where every negated expression is a not-block: the
      // answers are written out, a check on both the plan and the evaluator.
      {"not body",
       {"package p\nys contains y if { some y in input.ys; not { some x in input.xs; x == y } }\n"},
       "v = data.p.ys",
       R"({"ys":[1,2,3],"xs":[2]})",
       "{}",
       ast::LirraVersion::kV2,
       "{\"v\":[1,3]}\n"},
      {"not body after earlier rule",
       {"package p\na if { not { some x in input.xs; x == 1 } }\nb if { not { some x in input.xs; x == 9 } }\n"},
       "v = [data.p.b]",
       R"({"xs":[1,2]})",
       "{}",
       ast::LirraVersion::kV2,
       "{\"v\":[true]}\n"},
      {"not body fails",
       {"package p\na if { not { some x in input.xs; x == 1 } }\n"},
       "v = data.p.a",
       R"({"xs":[1,2]})",
       "{}",
       ast::LirraVersion::kV2,
       ""},
      {"not body in query",
       {},
       "some y in input.ys; not { input.xs[_] == y }",
       R"({"ys":[1,2],"xs":[2]})",
       "{}",
       ast::LirraVersion::kV2,
       "{\"y\":1}\n"},
      {"negation",
       {"package p\ndeny if not input.ok\n"},
       "v = data.p.deny",
       R"({"ok":false})",
       "{}",
       ast::LirraVersion::kV2,
       "{\"v\":true}\n"},
  };
  return cases;
}

// Makes cases from the built-ins' declared types, then adds those written by hand. The count in
// rejected is raised, not reset, so the caller sets it to 0 first. argsFromInput changes the
// generated cases only.
std::vector<Case> BuiltinCases(int* rejected, bool argsFromInput) {
  std::vector<Case> cases;
  for (const ast::BuiltinPtr& b : ast::DefaultBuiltinList()) {
    // The sample query binds x to the result, so built-ins without a declaration or a result are
    // passed over. Relations and non-deterministic ones are not sampled here either; the cases by
    // hand below cover a choice of them.
    if (!b->Decl || b->Decl->Result() == nullptr || b->Nondeterministic || b->Relation) continue;
    if (b->Name.rfind("internal.", 0) == 0 || b->Name == "eq" || b->Name == "assign") continue;
    std::string args;
    std::string inputArgs;
    util::NativeMap input;
    for (const types::TypePtr& a : b->Decl->Args()) {
      const std::string sample = Sample(a);
      args += (args.empty() ? "" : ", ") + sample;
      util::Native v;
      std::string arg = sample;
      // A sample that is not JSON, such as the set {2}, cannot travel in the input document and
      // stays a literal in the call.
      if (util::Unmarshal(sample, &v).has_value()) {
        // The number is the count of entries so far, read before Set adds one, so keys run a0, a1
        // without gaps. Arguments typed set of numbers, number and string give f({2}, input.a0,
        // input.a1).
        const std::string key = "a" + std::to_string(input.size());
        input.Set(key, std::move(v));
        arg = "input." + key;
      }
      inputArgs += (inputArgs.empty() ? "" : ", ") + arg;
    }
    Case c{b->Name, {}, "x := " + b->Name + "(" + args + ")"};
    // The trial run uses the literal form in both modes, so both leave out the same built-ins. An
    // error from any stage counts, also one during evaluation, while an undefined answer is kept
    // as a case.
    if (Evaluate(c).rfind("error", 0) == 0) {
      ++*rejected;
      continue;
    }
    if (argsFromInput) {
      // For two numbers, x := f(2, 2) turns into x = f(input.a0, input.a1) with the input
      // {"a0":2,"a1":2}. With literals, partial evaluation could work the call out and leave
      // nothing of it in the residue.
      c.query = "x = " + b->Name + "(" + inputArgs + ")";
      c.input = util::MustMarshalJSON(util::Native::Map(std::move(input)));
    }
    cases.push_back(std::move(c));
  }
  // The non-deterministic built-ins, under the fixed clock and seed of every side. Left out: http.send
  // and net.lookup_ip_addr, which reach the network.
  const std::string key = R"({"kty": "oct", "k": "c2VjcmV0"})";
  // This is source text and not a finished token: a query that pastes it in signs anew. HS256 is
  // an HMAC and gives the same bytes for the same key and content, so separate runs can agree.
  const std::string token = R"(io.jwt.encode_sign({"alg": "HS256"}, {"sub": "a", "exp": 1800000000}, )" + key + ")";
  cases.push_back({"time.now_ns", {}, "x := time.now_ns()"});
  cases.push_back({"rand.intn", {}, "x := rand.intn(\"a\", 1000)"});
  cases.push_back({"uuid.rfc4122", {}, "x := uuid.rfc4122(\"a\")"});
  cases.push_back({"io.jwt.encode_sign", {}, "x := " + token});
  cases.push_back(
      {"io.jwt.encode_sign_raw",
       {},
       R"(x := io.jwt.encode_sign_raw("{\"alg\":\"HS256\"}", "{\"sub\":\"a\"}", "{\"kty\":\"oct\",\"k\":\"c2VjcmV0\"}"))"});
  // Verification weighs the exp claim against the evaluation time, so the fixed clock keeps this
  // answer and the next one the same on any day.
  cases.push_back(
      {"io.jwt.decode_verify", {}, "t := " + token + R"(; x := io.jwt.decode_verify(t, {"secret": "secret"}))"});
  cases.push_back({"io.jwt.decode_verify expired",
                   {},
                   R"(t := io.jwt.encode_sign({"alg": "HS256"}, {"exp": 1600000000}, )" + key +
                       R"(); x := io.jwt.decode_verify(t, {"secret": "secret"}))"});
  cases.push_back({"json.verify_schema", {}, R"(x := json.verify_schema({"type": "string"}))"});
  cases.push_back({"json.match_schema", {}, R"(x := json.match_schema({"a": 1}, {"type": "string"}))"});
  cases.push_back({"pexo.runtime", {}, "x := pexo.runtime()"});
  // Relations, and calls whose output operand is unified.
  cases.push_back({"walk relation", {}, "walk({\"a\": [1, 2]}, [p, v])"});
  // Here walk has no output operand and serves as a bare condition. However many times it
  // succeeds, the line is {"x":1}, and the set in Evaluate keeps one.
  cases.push_back({"walk as condition", {}, "walk(input); x := 1", R"({"a":1})"});
  // One operand more than count takes: the result is unified with it, so n becomes 2. The next
  // case compares the result with 2 and binds nothing, and the one after takes ["a", "b"] apart
  // into x and y.
  cases.push_back({"output operand", {}, "count([1, 2], n)"});
  cases.push_back({"output compared", {}, "count([1, 2], 2)"});
  cases.push_back({"output destructured", {}, "split(\"a,b\", \",\", [x, y])"});
  cases.push_back({"membership", {}, "x := 1 in {1, 2}"});
  cases.push_back({"membership with key", {}, "x := 0, \"a\" in [\"a\"]"});
  cases.push_back({"some in", {}, "some k, v in {\"a\": 1, \"b\": 2}"});
  return cases;
}

std::string SmallTinyTodoDir() { return std::string(OSTREL_PLANNER_TESTDATA) + "/tinytodo"; }

// Looks in the folder the environment names, then near the source tree, and knows the right folder
// by its bundle-100. An empty result means not found; why is written only then, for the test's
// skip message.
std::string FullTinyTodoDir(std::string* why) {
  namespace fs = std::filesystem;
  // A variable that is set but names a folder without the bundle ends the search instead of
  // falling back to another copy, so a mistyped path does not go unnoticed. An empty variable
  // counts as unset.
  if (const char* d = std::getenv("OSTREL_TINYTODO_DIR"); d != nullptr && *d != '\0') {
    if (fs::is_directory(fs::path(d) / "bundle-100")) return d;
    *why = ostrel::Format("OSTREL_TINYTODO_DIR names %s, which holds no bundle-100", d);
    return "";
  }
  const fs::path source = OSTREL_SOURCE_DIR;
  // Two levels are tried: for a source in /w/a/src these are /w/a/shared/bench/tinytodo and then
  // /w/shared/bench/tinytodo.
  for (const fs::path& up : {source.parent_path(), source.parent_path().parent_path()}) {
    const fs::path dir = up / "shared" / "bench" / "tinytodo";
    if (fs::is_directory(dir / "bundle-100")) return dir.lexically_normal().string();
  }
  *why =
      "the full tinytodo workload is not at shared/bench/tinytodo beside the checkout; set OSTREL_TINYTODO_DIR "
      "to its folder to run this";
  return "";
}

// For size 10 this reads bundle-10 and inputs-10.json from dir. An error on one request fails the
// whole load, so a returned workload has a decision for each of its requests.
ostrel::Result<TinyTodoWorkload> LoadTinyTodo(const std::string& dir, int size) {
  constexpr const char* kQuery = "x = data.tinytodo.allowed";
  OSTREL_ASSIGN_OR_RETURN(auto b, loader::NewFileLoader()->AsBundle(dir + "/bundle-" + std::to_string(size)));
  std::map<std::string, ast::ModulePtr> mods;
  for (const auto& m : b.Modules) mods[m.Path] = m.Parsed;

  TinyTodoWorkload w;
  std::unique_ptr<ast::Compiler> forPlan = ast::NewCompiler();
  forPlan->WithEvalMode(ast::CompilerEvalMode::EvalModeIR);
  forPlan->Compile(mods);
  if (forPlan->Failed()) return ostrel::Unexpected(ostrel::Error(forPlan->Errors.ErrorText()));
  PlanOptions opts;
  // Has the plan list the rules it leaves out; CheckTinyTodo reads that list to see that only the
  // floor package is among them.
  opts.UnplannedRules = true;
  OSTREL_ASSIGN_OR_RETURN(w.plan, PlanCompiled(*forPlan, kQuery, opts));

  std::shared_ptr<ast::Compiler> forEval(ast::NewCompiler().release());
  forEval->Compile(mods);
  if (forEval->Failed()) return ostrel::Unexpected(ostrel::Error(forEval->Errors.ErrorText()));
  // Kept in the workload as well as put in the store: the interpreter is later given w.data, so
  // both sides decide on the same data.
  w.data = util::Plain(b.Data);
  std::shared_ptr<storage::Store> store(storage::inmem::NewFromObject(w.data).release());
  OSTREL_ASSIGN_OR_RETURN(auto body, ast::ParseBody(kQuery));
  auto q = lirra::New({lirra::Compiler(forEval), lirra::Store(store), lirra::ParsedQuery(*body)});
  ostrel::Context ctx;
  OSTREL_ASSIGN_OR_RETURN(auto pq, q->PrepareForEval(ctx));

  const std::string inputs = dir + "/inputs-" + std::to_string(size) + ".json";
  std::ifstream in(inputs);
  if (!in) return ostrel::Unexpected(ostrel::Errorf("cannot read %s", inputs));
  std::stringstream ss;
  ss << in.rdbuf();
  util::Native doc = NativeOf(ss.str());
  const util::Native* reqs = doc.map() != nullptr ? doc.map()->Find("requests") : nullptr;
  if (reqs == nullptr || reqs->list() == nullptr) return ostrel::Unexpected(ostrel::Error("no requests"));
  for (const util::Native& row : *reqs->list()) {
    const util::Native& input = *row.map()->Find("input");
    OSTREL_ASSIGN_OR_RETURN(auto value, ast::InterfaceToValue(input));
    OSTREL_ASSIGN_OR_RETURN(auto rs, pq.Eval(ctx, {lirra::EvalParsedInput(value)}));
    // The query must give exactly one result. An undefined decision gives none and is an error
    // here, not a denial.
    if (rs.size() != 1) return ostrel::Unexpected(ostrel::Error("the decision is not one result"));
    const util::Native& x = rs.front().Bindings.at("x");
    // The three lists grow together, one entry each per request, so index i means the same request
    // in all; CheckTinyTodo relies on that.
    w.inputs.push_back(input);
    // Only the boolean true counts as allowed; another kind of value is read as a denial.
    w.evaluated.push_back(x.kind() == util::Native::Kind::kBool && x.bool_value());
    w.expected.push_back(row.map()->Find("expected")->text() == "allow");
  }
  return w;
}

}  // namespace pexo::planner::testutil
