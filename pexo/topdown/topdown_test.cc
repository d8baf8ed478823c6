#include "pexo/topdown/topdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <span>
#include <thread>

#include "internal/core/testing.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/query_compiler.h"
#include "pexo/metrics/metrics.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/topdown/bindings.h"
#include "pexo/topdown/builtins/values.h"
#include "pexo/util/doc.h"
#include "pexo/util/unmarshal.h"

namespace pexo::topdown {
namespace {

using ast::TermPtr;

// The queries of these tests call built-ins of a few families over values (aggregates, comparison,
// arithmetic, arrays, strings, numbers, time, identifiers), which register the way the families' table registers
// them; the evaluator's tests need none of the network, key or regular-expression families.
void RegisterValueFamilies() {
  builtins::RegisterAggregates();
  builtins::RegisterArithmetic();
  builtins::RegisterArrays();
  builtins::RegisterComparison();
  builtins::RegisterNumbers();
  builtins::RegisterSets();
  builtins::RegisterStrings();
  builtins::RegisterTimeBuiltins();
  builtins::RegisterTypes();
  builtins::RegisterUUIDBuiltins();
}
[[maybe_unused]] const bool kValueFamiliesRegistered = (RegisterDefaultBuiltins(RegisterValueFamilies), true);

struct Case {
  const char* name;
  std::vector<const char*> modules;
  const char* data;   // JSON, or nullptr
  const char* input;  // JSON term, or nullptr
  const char* query;
  const char* want;  // an array of result objects, or nullptr when an error is expected
  const char* errCode = nullptr;
  const char* errMsg = nullptr;  // substring of the message
  bool v2 = false;               // modules and query in language version v2
};

// Compiles the modules and query, runs it, and returns the results as an array term (in the order
// found; variables the compiler generated are left out) or the run's error.
struct Outcome {
  std::string results;
  std::optional<ostrel::Error> err;
};

// What a run compiled, for tests that read the nodes of trace events after the run.
struct CompiledCase {
  std::unique_ptr<ast::Compiler> compiler;
  std::unique_ptr<ast::QueryCompiler> queryCompiler;
  std::shared_ptr<const ast::Body> query;
};

Outcome RunCase(const Case& c, const std::function<void(Query&)>& tweak = nullptr, CompiledCase* keep = nullptr,
                const ostrel::Context& ctx = ostrel::Context()) {
  std::map<std::string, ast::ModulePtr> mods;
  ast::ParserOptions opts;
  if (c.v2) opts.lirraVersion = ast::LirraVersion::kV2;
  for (size_t i = 0; i < c.modules.size(); ++i) {
    std::string name = "mod" + std::to_string(i) + ".lirra";
    auto m = c.v2 ? ast::ParseModuleWithOpts(name, c.modules[i], opts) : ast::ParseModule(name, c.modules[i]);
    EXPECT_TRUE(m.has_value()) << c.name << ": " << (m ? "" : m.error().message());
    if (!m) return {};
    mods[name] = *m;
  }
  auto compiler = ast::NewCompiler();
  if (c.v2) compiler->WithDefaultLirraVersion(ast::LirraVersion::kV2);
  compiler->Compile(mods);
  EXPECT_TRUE(compiler->Errors.empty()) << c.name << ": " << compiler->Errors.ErrorText();
  if (!compiler->Errors.empty()) return {};
  auto body = c.v2 ? ast::ParseBodyWithOpts(c.query, opts) : ast::ParseBody(c.query);
  EXPECT_TRUE(body.has_value()) << c.name << ": " << (body ? "" : body.error().message());
  if (!body) return {};
  auto qc = compiler->QueryCompiler();
  auto compiled = qc->Compile(**body);
  EXPECT_TRUE(compiled.has_value()) << c.name << ": " << (compiled ? "" : compiled.error().message());
  if (!compiled) return {};
  util::Native data = util::Native::EmptyMap();
  if (c.data != nullptr) {
    EXPECT_TRUE(util::Unmarshal(c.data, &data).has_value());
  }
  auto store = storage::inmem::NewFromObject(data);
  auto txn = store->NewTransaction(ctx);
  auto query = std::make_shared<const ast::Body>(*compiled);
  Query q(query);
  q.WithCompiler(compiler.get()).WithQueryCompiler(qc.get()).WithStore(store.get()).WithTransaction(txn->get());
  if (c.input != nullptr) {
    auto in = ast::ParseTerm(c.input);
    EXPECT_TRUE(in.has_value());
    q.WithInput(*in);
  }
  if (tweak) tweak(q);
  Outcome out;
  auto rs = q.Run(ctx);
  store->Abort(ctx, **txn);
  if (keep != nullptr) *keep = CompiledCase{std::move(compiler), std::move(qc), query};
  if (!rs) {
    out.err = rs.error();
    return out;
  }
  std::vector<TermPtr> rows;
  for (const QueryResult& r : *rs) {
    std::vector<ast::TermPair> pairs;
    for (const auto& [k, v] : r) {
      if (k.rfind("__", 0) == 0 || k.rfind("$", 0) == 0) continue;
      pairs.emplace_back(ast::StringTerm(k), v);
    }
    rows.push_back(ast::ObjectTerm(pairs));
  }
  out.results = ast::ArrayTerm(ast::TermList(std::move(rows)))->String();
  return out;
}

void Check(const Case& c, const Outcome& out) {
  if (c.want == nullptr) {
    ASSERT_TRUE(out.err.has_value()) << c.name << ": want an error, got " << out.results;
    const Error* e = AsError(*out.err);
    ASSERT_NE(e, nullptr) << c.name << ": " << out.err->message();
    if (c.errCode) {
      EXPECT_EQ(e->Code, c.errCode) << c.name;
    }
    if (c.errMsg) {
      EXPECT_THAT(e->Msg, ::testing::HasSubstr(c.errMsg)) << c.name;
    }
    return;
  }
  ASSERT_FALSE(out.err.has_value()) << c.name << ": " << out.err->message();
  auto want = ast::ParseTerm(c.want);
  ASSERT_TRUE(want.has_value()) << c.name;
  EXPECT_EQ(out.results, (*want)->String()) << c.name;
}

const Case kCases[] = {
    // Query object and step loop.
    {"empty body", {}, nullptr, nullptr, "true", "[{}]"},
    {"no solution", {}, nullptr, nullptr, "false", "[]"},
    {"bare term truthiness", {}, nullptr, R"({"a": 0})", "input.a", "[{}]"},
    {"bare term false", {}, nullptr, R"({"a": false})", "input.a", "[]"},
    // Unification.
    {"array unify", {}, nullptr, nullptr, "[x, y] = [1, 2]", R"([{"x": 1, "y": 2}])"},
    {"object unify", {}, nullptr, R"({"o": {"a": 5, "b": 6}})", R"({"a": x, "b": 6} = input.o)", R"([{"x": 5}])"},
    {"unify mismatch", {}, nullptr, nullptr, "[x, 2] = [1, 3]", "[]"},
    {"set unify ground", {}, nullptr, nullptr, "{1, 2} = {2, 1}", "[{}]"},
    // References over terms.
    {"array enumeration order",
     {},
     nullptr,
     R"({"arr": ["a", "b", "c"]})",
     "x = input.arr[i]",
     R"([{"i": 0, "x": "a"}, {"i": 1, "x": "b"}, {"i": 2, "x": "c"}])"},
    {"object enumeration sorted",
     {},
     nullptr,
     R"({"o": {"b": 2, "a": 1}})",
     "input.o[k] = v",
     R"([{"k": "a", "v": 1}, {"k": "b", "v": 2}])"},
    {"set membership by key", {}, nullptr, nullptr, "s = {1, 2, 3}; s[2]", R"([{"s": {1, 2, 3}}])"},
    // Built-ins.
    {"arithmetic", {}, nullptr, nullptr, "x = 1 + 2 * 3", R"([{"x": 7}])"},
    {"count", {}, nullptr, R"({"a": [1, 2, 3]})", "n = count(input.a)", R"([{"n": 3}])"},
    {"comparison", {}, nullptr, nullptr, "1 < 2; 2 >= 2; 3 != 4", "[{}]"},
    {"builtin type error undefined", {}, nullptr, R"({"s": "a"})", "x = 1 + input.s", "[]"},
    // Documents and complete rules.
    {"base data", {}, R"({"a": {"b": [1, 2]}})", nullptr, "x = data.a.b[1]", R"([{"x": 2}])"},
    {"complete rule",
     {"package p\nallow if input.user == \"alice\""},
     nullptr,
     R"({"user": "alice"})",
     "x = data.p.allow",
     R"([{"x": true}])"},
    {"default rule",
     {"package p\ndefault allow := false\nallow if input.user == \"alice\""},
     nullptr,
     R"({"user": "bob"})",
     "x = data.p.allow",
     R"([{"x": false}])"},
    {"else chain",
     {"package p\nr := 1 if { false } else := 2 if { true }"},
     nullptr,
     nullptr,
     "x = data.p.r",
     R"([{"x": 2}])"},
    {"conflict",
     {"package p\nr := 1 if true\nr := 2 if true"},
     nullptr,
     nullptr,
     "x = data.p.r",
     nullptr,
     "eval_conflict_error",
     "rule data.p.r produced conflicting values"},
    {"conflict report",
     {"package p\nr := 1 if true\nr := 2 if true\nr := 3 if true\nr := 1 if true"},
     nullptr,
     nullptr,
     "x = data.p.r",
     nullptr,
     "eval_conflict_error",
     "rule data.p.r produced conflicting values:\n  1 at mod0.lirra:2\n  2 at mod0.lirra:3\n  3 at mod0.lirra:4"},
    {"default only rule", {"package p\ndefault r := 7"}, nullptr, nullptr, "x = data.p.r", R"([{"x": 7}])"},
    {"default only function", {"package p\ndefault f(_) := 7"}, nullptr, nullptr, "x = data.p.f(1)", R"([{"x": 7}])"},
    {"rule keys after base keys",
     {"package p\nq := 1"},
     R"({"p": {"a": 0}})",
     nullptr,
     "data.p[k]",
     R"([{"k": "a"}, {"k": "q"}])"},
    {"rule-only package reads its rules",
     {"package p\nq := 1"},
     nullptr,
     nullptr,
     "x = data.p",
     R"([{"x": {"q": 1}}])"},
    {"system hidden", {}, R"({"system": {"v": 1}, "a": 1})", nullptr, "x = data", R"([{"x": {"a": 1}}])"},
    {"system reached by name", {}, R"({"system": {"v": 1}, "a": 1})", nullptr, "x = data.system.v", R"([{"x": 1}])"},
    {"system not enumerated", {}, R"({"system": {"v": 1}, "a": 1})", nullptr, "data[k]", R"([{"k": "a"}])"},
    {"system rules reached by name",
     {"package system.log\nmask := [\"/input/password\"]"},
     R"({"system": {"v": 1}})",
     nullptr,
     "x = data.system.log.mask",
     R"([{"x": ["/input/password"]}])"},
    {"system rules beside system documents",
     {"package system.log\nmask := 1"},
     R"({"system": {"v": 1}})",
     nullptr,
     "x = data.system",
     R"([{"x": {"log": {"mask": 1}, "v": 1}}])"},
    {"system rules hidden from data",
     {"package system.log\nmask := 1", "package a\nb := 2"},
     nullptr,
     nullptr,
     "x = data",
     R"([{"x": {"a": {"b": 2}}}])"},
    // Partial rules.
    {"partial set",
     {"package p\ns contains x if { some x in [1, 2, 2, 3]; x > 1 }"},
     nullptr,
     nullptr,
     "x = data.p.s",
     R"([{"x": {2, 3}}])"},
    {"partial object",
     {"package p\no[k] := v if { some k, v in {\"a\": 1, \"b\": 2} }"},
     nullptr,
     nullptr,
     "x = data.p.o.b",
     R"([{"x": 2}])"},
    {"ref head rules",
     {"package p\na.b.c := 1\na.b.d := 2"},
     nullptr,
     nullptr,
     "x = data.p.a",
     R"([{"x": {"b": {"c": 1, "d": 2}}}])"},
    {"object key conflict",
     {"package p\no[k] := v if { some k, v in {\"a\": 1}; true }\no.a := 2"},
     nullptr,
     nullptr,
     "x = data.p.o",
     nullptr,
     "eval_conflict_error",
     "object keys must be unique"},
    {"leaf object then key below",
     {"package p\no[k] := v if { k := \"q\"; v := {\"r\": 1} }\no[k] := v if { k := \"q\"; v := {\"r\": 1} }"},
     nullptr,
     nullptr,
     "x = data.p.o",
     R"([{"x": {"q": {"r": 1}}}])"},
    // A leaf value and a key below it conflict in either rule order, also when the values agree.
    {"collision leaf first",
     {"package p\no[k] := {\"r\": 1} if { k := \"q\" }\no[k].r := 1 if { k := \"q\" }"},
     nullptr,
     nullptr,
     "x = data.p.o",
     nullptr,
     "eval_conflict_error",
     "object keys must be unique"},
    {"collision key first",
     {"package p\no[k].r := 1 if { k := \"q\" }\no[k] := {\"r\": 1} if { k := \"q\" }"},
     nullptr,
     nullptr,
     "x = data.p.o",
     nullptr,
     "eval_conflict_error",
     "object keys must be unique"},
    {"empty partial set",
     {"package p\ns contains x if { some x in []; true }"},
     nullptr,
     nullptr,
     "x = data.p.s",
     R"([{"x": set()}])"},
    // Rules whose one rule names a reference (`v := input.a.b`): defined, undefined, behind a default,
    // over base data, over another such rule, under a replaced input, with values of every kind.
    {"reference rule",
     {"package p\nuser := input.u\nallow if user == \"a\""},
     nullptr,
     R"({"u": "a"})",
     "x = data.p.allow; y = data.p.user",
     R"([{"x": true, "y": "a"}])"},
    {"reference rule undefined", {"package p\nuser := input.u"}, nullptr, R"({"v": 1})", "x = data.p.user", "[]"},
    {"reference rule default",
     {"package p\ndefault user := \"anon\"\nuser := input.u"},
     nullptr,
     R"({"v": 1})",
     "x = data.p.user; y = data.p.user with input.u as \"b\"",
     R"([{"x": "anon", "y": "b"}])"},
    {"reference rule values",
     {"package p\nn := input.n\nf := input.f\no := input.o\ni := input.a[1]"},
     nullptr,
     R"({"n": null, "f": false, "o": {"k": [1]}, "a": [5, 6]})",
     "a = data.p.n; b = data.p.f; c = data.p.o; d = data.p.i",
     R"([{"a": null, "b": false, "c": {"k": [1]}, "d": 6}])"},
    {"reference rule over data and rules",
     {"package p\nv := data.d.x\nw := data.p.v\nz := data.d.missing"},
     R"({"d": {"x": 3}})",
     nullptr,
     "a = data.p.v; b = data.p.w; not data.p.z",
     R"([{"a": 3, "b": 3}])"},
    {"reference rule under a replaced document",
     {"package p\nv := data.d.x\nu := input.u"},
     R"({"d": {"x": 3}})",
     R"({"u": 1})",
     "a = data.p.v with data.d.x as 4; b = data.p.u with input as {\"u\": 2}; c = data.p.u",
     R"([{"a": 4, "b": 2, "c": 1}])"},
    // References that leave the rule tree through ground keys read the base document where they leave
    // it, replaced or not.
    {"base document beside rules",
     {"package p\nq := 1"},
     R"({"p": {"a": {"b": 2}, "n": [[5, 6]]}, "top": {"k": "v"}})",
     nullptr,
     "a = data.p.a.b; b = data.p.n[0][1]; c = data.top.k; d = data.p.a.b with data.p.a.b as 3; e = data.p.a; "
     "not data.p.a.missing",
     R"([{"a": 2, "b": 6, "c": "v", "d": 3, "e": {"b": 2}}])"},
    // Functions.
    {"function", {"package p\nf(x) := y if { y := x + 1 }"}, nullptr, nullptr, "y = data.p.f(1)", R"([{"y": 2}])"},
    {"function else and default",
     {"package p\nf(x) := 1 if { x == 1 } else := 2 if { x == 2 }"},
     nullptr,
     nullptr,
     "a = data.p.f(1); b = data.p.f(2)",
     R"([{"a": 1, "b": 2}])"},
    {"function conflict",
     {"package p\nf(x) := 1 if true\nf(x) := 2 if true"},
     nullptr,
     nullptr,
     "y = data.p.f(1)",
     nullptr,
     "eval_conflict_error",
     "function data.p.f produced conflicting values for the same inputs"},
    // Each function rule is entered through the call's arguments: rules the arguments do not match
    // add no value, and the value repeating the first is not listed again.
    {"function conflict report",
     {"package p\nf(x) := x if true\nf(1) := 2\nf(2) := 3\nf(x) := 1 if true\nf(x) := 4 if x > 0"},
     nullptr,
     nullptr,
     "y = data.p.f(1)",
     nullptr,
     "eval_conflict_error",
     "function data.p.f produced conflicting values for the same inputs:\n  1 at mod0.lirra:2\n  2 at mod0.lirra:3\n"
     "  4 at mod0.lirra:6"},
    // Comprehensions.
    {"array comprehension",
     {},
     nullptr,
     R"({"a": [1, 2, 3]})",
     "x = [y | some y in input.a; y > 1]",
     R"([{"x": [2, 3]}])"},
    {"set comprehension", {}, nullptr, nullptr, "x = {y | some y in [1, 1, 2]}", R"([{"x": {1, 2}}])"},
    {"object comprehension",
     {},
     nullptr,
     nullptr,
     "x = {k: v | some k, v in [\"a\", \"b\"]}",
     R"([{"x": {0: "a", 1: "b"}}])"},
    {"object comprehension conflict",
     {},
     nullptr,
     nullptr,
     "x = {1: v | some v in [1, 2]}",
     nullptr,
     "eval_conflict_error",
     "object keys must be unique"},
    // every, not, with.
    {"every true", {}, nullptr, nullptr, "every x in [1, 2] { x > 0 }", "[{}]"},
    {"every false", {}, nullptr, nullptr, "every x in [1, -2] { x > 0 }", "[]"},
    {"not", {"package p\nq if false"}, nullptr, nullptr, "not data.p.q", "[{}]"},
    {"not fails", {"package p\nq := true"}, nullptr, nullptr, "not data.p.q", "[]"},
    {"with input",
     {"package p\nq := input.a"},
     nullptr,
     R"({"a": 1})",
     "x = data.p.q with input.a as 2; y = data.p.q",
     R"([{"x": 2, "y": 1}])"},
    {"with data",
     {"package p\nq := data.d.v"},
     R"({"d": {"v": 1}})",
     nullptr,
     "x = data.p.q with data.d.v as 5",
     R"([{"x": 5}])"},
    {"with function mock value",
     {"package p\nf(x) := x\nq := f(1)"},
     nullptr,
     nullptr,
     "x = data.p.q with data.p.f as 7",
     R"([{"x": 7}])"},
    {"with builtin mock",
     {"package p\nq := count([1])"},
     nullptr,
     nullptr,
     "x = data.p.q with count as 9",
     R"([{"x": 9}])"},
    // A replacement that is itself a function is called in place of the target, with the operands
    // and output of the original call; nothing replaced is in force inside it.
    {"with function replaced by function in a rule",
     {"package t\nf(x) := x + 1\ng(x) := x * 10\nr := y if { y := f(1) with f as g }"},
     nullptr,
     nullptr,
     "x = data.t.r",
     R"([{"x": 10}])"},
    {"with built-in replaced by built-in",
     {},
     nullptr,
     nullptr,
     R"(x = upper("abc") with upper as lower)",
     R"([{"x": "abc"}])"},
    {"with aggregate replaced by aggregate",
     {},
     nullptr,
     nullptr,
     "x = count([1, 2]) with count as sum",
     R"([{"x": 3}])"},
    {"with user function replaced by built-in",
     {"package t\nf(x) := x + 1"},
     nullptr,
     nullptr,
     "x = data.t.f(-3) with data.t.f as abs",
     R"([{"x": 3}])"},
    {"with built-in replaced by user function",
     {"package t\ng(x) := concat(\"\", [x, x])"},
     nullptr,
     nullptr,
     R"(x = upper("a") with upper as data.t.g)",
     R"([{"x": "aa"}])"},
    {"with data function replaced by data function",
     {"package t\nf(x) := x + 1\ng(x) := x * 10"},
     nullptr,
     nullptr,
     "x = data.t.f(1) with data.t.f as data.t.g",
     R"([{"x": 10}])"},
    {"with output operand form", {}, nullptr, nullptr, R"(upper("abc", x) with upper as lower)", R"([{"x": "abc"}])"},
    {"with replacement calling the replaced function",
     {"package t\nf(x) := x + 1\ng(x) := f(x) * 10"},
     nullptr,
     nullptr,
     "x = data.t.f(1) with data.t.f as data.t.g",
     R"([{"x": 20}])"},
    {"with replacement gone after the expression",
     {"package t\nf(x) := x + 1\ng(x) := x * 10"},
     nullptr,
     nullptr,
     "x = data.t.f(1) with data.t.f as data.t.g; y = data.t.f(1)",
     R"([{"x": 10, "y": 2}])"},
};

// Many variables (more than the hash filter has bits, so that bits are shared) bound, looked up and
// unbound in every order the evaluator uses: a variable stays found while it is bound, whatever else
// was unbound, and is gone once unbound; the same past the inline list.
TEST(Bindings, LookupsAgreeWithWhatIsBound) {
  for (size_t count : {3, 16, 40}) {
    std::vector<ast::TermPtr> vars;
    for (size_t i = 0; i < count * 2; ++i) vars.push_back(ast::VarTerm("v" + std::to_string(i)));
    Bindings b;
    for (size_t i = 0; i < count; ++i) b.Bind(vars[i], ast::IntNumberTerm(static_cast<int64_t>(i)), nullptr);
    auto bound = [&](size_t i) { return b.Get(*vars[i]->get()->As<ast::Var>()) != nullptr; };
    for (size_t i = 0; i < count * 2; ++i) EXPECT_EQ(bound(i), i < count) << count << " " << i;
    // Unbind every other one, newest first, then the rest.
    for (size_t i = count; i-- > 0;) {
      if (i % 2 == 0) b.Unbind(*vars[i]->get()->As<ast::Var>());
    }
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(bound(i), i % 2 == 1) << count << " " << i;
    for (size_t i = 0; i < count; ++i) {
      if (i % 2 == 1) b.Unbind(*vars[i]->get()->As<ast::Var>());
    }
    EXPECT_EQ(b.size(), 0u);
    for (size_t i = 0; i < count * 2; ++i) EXPECT_FALSE(bound(i)) << count << " " << i;
    b.Bind(vars[count], ast::IntNumberTerm(1), nullptr);
    EXPECT_TRUE(bound(count));
  }
}

TEST(EvalTest, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Check(c, RunCase(c));
  }
}

// Negation in every place it can stand, in both language versions: a negated expression holds once
// when the expression has no solution, a not-block when its body has none, and nothing bound inside
// either survives it.
TEST(EvalTest, Negation) {
  struct NegationCase {
    const char* name;
    std::vector<const char*> modules;
    const char* input;
    const char* query;
    const char* want;
    bool v2Only = false;  // not-blocks are written only in v2
  };
  const NegationCase cases[] = {
      {"rule body false",
       {"package p\ndeny if not input.ok\n"},
       R"({"ok": false})",
       "v = data.p.deny",
       R"([{"v": true}])"},
      {"rule body true", {"package p\ndeny if not input.ok\n"}, R"({"ok": true})", "v = data.p.deny", "[]"},
      {"rule body undefined", {"package p\ndeny if not input.ok\n"}, "{}", "v = data.p.deny", R"([{"v": true}])"},
      {"query", {}, R"({"xs": [1, 2]})", "not 3 in input.xs", "[{}]"},
      {"query fails", {}, R"({"xs": [1, 2]})", "not 2 in input.xs", "[]"},
      {"after a binding", {}, R"({"ys": [1, 2], "xs": [2]})", "y = input.ys[_]; not y in input.xs", R"([{"y": 1}])"},
      {"function",
       {"package p\nf(x) if not x == 1\n"},
       nullptr,
       "a = data.p.f(2); not data.p.f(1)",
       R"([{"a": true}])"},
      {"negated call",
       {"package p\nf(x) := x if x > 1\n"},
       nullptr,
       "not data.p.f(1); not startswith(\"a\", \"b\")",
       "[{}]"},
      {"with",
       {"package p\ndeny if not input.ok\n"},
       R"({"ok": true})",
       "v = data.p.deny with input.ok as false; not data.p.deny with input as {\"ok\": true}",
       R"([{"v": true}])"},
      {"not with", {"package p\nok if input.ok\n"}, R"({"ok": false})", "not data.p.ok with input.ok as true", "[]"},
      {"not body",
       {"package p\nys contains y if { some y in input.ys; not { some x in input.xs; x == y } }\n"},
       R"({"ys": [1, 2, 3], "xs": [2]})",
       "v = data.p.ys",
       R"([{"v": {1, 3}}])",
       true},
      {"not body after earlier rule",
       {"package p\na if { not { some x in input.xs; x == 1 } }\nb if { not { some x in input.xs; x == 9 } }\n"},
       R"({"xs": [1, 2]})",
       "v = [data.p.b]; not data.p.a",
       R"([{"v": [true]}])",
       true},
      {"not body in query",
       {},
       R"({"ys": [1, 2], "xs": [2]})",
       "y = input.ys[_]; not { input.xs[_] == y }",
       R"([{"y": 1}])",
       true},
      {"not body binds nothing", {}, R"({"xs": [1]})", "not { x := input.xs[_]; x > 1 }; x = 5", R"([{"x": 5}])", true},
      {"not body in function",
       {"package p\nnone(xs, y) if not { xs[_] == y }\n"},
       nullptr,
       "a = data.p.none([1, 2], 3); not data.p.none([1, 2], 2)",
       R"([{"a": true}])",
       true},
      {"not body with",
       {"package p\nok if input.ok\n"},
       R"({"ok": true})",
       "not { data.p.ok } with input.ok as false",
       "[{}]",
       true},
  };
  for (const NegationCase& n : cases) {
    for (bool v2 : {false, true}) {
      if (n.v2Only && !v2) continue;
      SCOPED_TRACE(std::string(n.name) + (v2 ? " (v2)" : " (v1)"));
      Case c{n.name, n.modules, nullptr, n.input, n.query, n.want};
      c.v2 = v2;
      Check(c, RunCase(c));
    }
  }
  // Every solution of a not-block's body is looked at, so an error a later one raises is the run's error.
  Case conflict{"conflict after a solution",
                {"package p\nf(x) := 1 if x > 0\nf(x) := 2 if x > 1\n"},
                nullptr,
                R"({"xs": [1, 2]})",
                "not { x := input.xs[_]; data.p.f(x) }",
                nullptr,
                ConflictErr.data()};
  conflict.v2 = true;
  Check(conflict, RunCase(conflict));
}

// More distinct base documents than the read cache keeps in its plain list, each read again after
// the cache has grown an index: every read gives its own document.
TEST(EvalTest, ManyBaseDocumentReadsInOneEvaluation) {
  std::string data = "{";
  std::string query = "x = [";
  std::string want = "[{\"x\": [";
  for (int i = 0; i < 20; ++i) {
    std::string n = std::to_string(i);
    data += (i ? ", " : "") + std::string("\"k") + n + "\": {\"v\": " + n + "}";
    query += (i ? ", " : "") + std::string("data.k") + n + ".v";
    want += (i ? ", " : "") + n;
  }
  data += "}";
  query += ", data.k3.v, data.k18.v]";
  want += ", 3, 18]}]";
  Case c{"reads", {}, data.c_str(), nullptr, query.c_str(), want.c_str()};
  Check(c, RunCase(c));
}

TEST(EvalTest, StrictBuiltinErrors) {
  Case c{"strict",          {},      nullptr,           R"({"s": "a"})",
         "x = 1 + input.s", nullptr, "eval_type_error", "plus: operand 2 must be number but got string"};
  Check(c, RunCase(c, [](Query& q) { q.WithStrictBuiltinErrors(true); }));
  std::vector<ostrel::Error> list;
  Case lenient{"list", {}, nullptr, R"({"s": "a"})", "x = 1 + input.s", "[]"};
  Check(lenient, RunCase(lenient, [&](Query& q) { q.WithBuiltinErrorList(&list); }));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_THAT(list[0].message(), ::testing::HasSubstr("eval_type_error"));
}

TEST(EvalTest, StackTraces) {
  Case c{"stack",
         {"package p\nr := 1 if true\nr := 2 if true\nq := data.p.r"},
         nullptr,
         nullptr,
         "x = data.p.q",
         nullptr,
         "eval_conflict_error"};
  Outcome out = RunCase(c, [](Query& q) { q.WithStackTraces(true); });
  ASSERT_TRUE(out.err.has_value());
  const Error* e = AsError(*out.err);
  ASSERT_NE(e, nullptr);
  // The rule r's body, the rule q's body, the query.
  ASSERT_EQ(e->StackTrace.size(), 3u);
  EXPECT_EQ(e->StackTrace.back().QueryID, 0u);
  EXPECT_EQ(e->StackTrace[1].String(), "mod0.lirra:4: data.p.r");
  EXPECT_THAT(e->MarshalJSON(), ::testing::HasSubstr("\"stack_trace\":[{\"query_id\":"));
}

TEST(EvalTest, StackTraceFramesShowBoundValues) {
  Case c{"frames",
         {"package p\nf(x) := 1 if x > 0\nf(x) := 2 if x > 0\n"},
         nullptr,
         nullptr,
         "z = 3; data.p.f(z)",
         nullptr,
         "eval_conflict_error"};
  Outcome out = RunCase(c, [](Query& q) { q.WithStackTraces(true); });
  ASSERT_TRUE(out.err.has_value());
  const Error* e = AsError(*out.err);
  ASSERT_NE(e, nullptr);
  std::vector<std::string> frames;
  for (const auto& f : e->StackTrace) frames.push_back(f.String());
  // The function body with its argument's value, then the query with z's value.
  EXPECT_EQ(frames, (std::vector<std::string>{"mod0.lirra:3: 3 > 0", "1:8: data.p.f(3)"}));
}

TEST(EvalTest, CompilerWithErrors) {
  auto compiler = ast::NewCompiler();
  compiler->Errors.push_back(ast::NewError(ast::kCompileErr, nullptr, "broken"));
  Query q(ast::Body{});
  q.WithCompiler(compiler.get());
  auto rs = q.Run(ostrel::Context());
  ASSERT_FALSE(rs);
  EXPECT_EQ(rs.error().message(), "eval_internal_error: compiler has errors");
}

TEST(EvalTest, CancelBeforeRun) {
  auto cancel = NewCancel();
  cancel->RequestCancel();
  Case c{"cancel", {}, nullptr, nullptr, "true", nullptr, "eval_cancel_error", "caller cancelled query execution"};
  Check(c, RunCase(c, [&](Query& q) { q.WithCancel(cancel); }));
}

TEST(EvalTest, MergeTermWithValues) {
  TermPtr a = *ast::ParseTerm(R"({"k": 1})");
  std::string before = a->String();
  auto r =
      mergeTermWithValues(nullptr, {{*ast::ParseRef("input"), a}, {*ast::ParseRef("input.x"), ast::IntNumberTerm(2)}});
  ASSERT_THAT(r, ostrel::IsOk());
  EXPECT_EQ((*r)->String(), R"({"k": 1, "x": 2})");
  EXPECT_EQ(a->String(), before);
  auto s = mergeTermWithValues(ast::StringTerm("str"), {{*ast::ParseRef("input.x.y"), ast::IntNumberTerm(1)}});
  ASSERT_THAT(s, ostrel::IsOk());
  EXPECT_EQ((*s)->String(), R"({"x": {"y": 1}})");
  EXPECT_THAT(mergeTermWithValues(nullptr, {{*ast::ParseRef("foo.x"), a}}), ostrel::HasMessage("bad document path"));
}

TEST(EvalTest, ErrorText) {
  ostrel::Error e = NewError(ConflictErr, nullptr, "m");
  EXPECT_EQ(e.message(), "eval_conflict_error: m");
  auto loc = ast::NewLocation();
  loc->SetFile("f.lirra");
  loc->Row = 3;
  ostrel::Error l = NewError(TypeErr, loc, "x");
  EXPECT_EQ(l.message(), "f.lirra:3: eval_type_error: x");
  EXPECT_EQ(AsError(l)->MarshalJSON(),
            R"({"code":"eval_type_error","message":"x","location":{"file":"f.lirra","row":3,"col":0}})");
  EXPECT_TRUE(ostrel::Is(l, NewError(TypeErr, nullptr, "")));
  EXPECT_FALSE(ostrel::Is(l, NewError(ConflictErr, nullptr, "")));
}

}  // namespace
}  // namespace pexo::topdown

namespace pexo::topdown {
namespace {

std::string Chain(int n) {
  std::string m = "package p\n";
  for (int i = 0; i < n; ++i) m += "r" + std::to_string(i) + " := data.p.r" + std::to_string(i + 1) + "\n";
  return m + "r" + std::to_string(n) + " := 1\n";
}

// f0(x) := f1(x + 1) ... fn(x) := x: n nested calls of user functions.
std::string FuncChain(int n) {
  std::string m = "package p\n";
  for (int i = 0; i < n; ++i) m += "f" + std::to_string(i) + "(x) := f" + std::to_string(i + 1) + "(x + 1)\n";
  return m + "f" + std::to_string(n) + "(x) := x\n";
}

// r if { 0 == 0; 1 == 1; ... }: one body of n expressions, each of which runs inside the continuation
// of the one before it.
std::string LongBody(int n) {
  std::string m = "package p\nr if {\n";
  for (int i = 0; i < n; ++i) m += "  " + std::to_string(i) + " == " + std::to_string(i) + "\n";
  return m + "}\n";
}

// A chain of rules deeper than the limit ends with a clear error, on the test's own thread and on
// a thread with a small stack alike. The same for chains of function calls, whose levels take more
// stack than rule levels and count twice, and for a body longer than any stack holds: the limit holds
// before the native stack runs out.
TEST(EvalTest, DepthLimit) {
  struct Chains {
    std::string shallow, deep, query, want;
  } chains[] = {
      {Chain(kMaxEvalDepth - 10), Chain(kMaxEvalDepth + 10), "x = data.p.r0", R"([{"x": 1}])"},
      // A call counts two levels; the deep chain is the length of the limit.
      {FuncChain(kMaxEvalDepth / 2 - 10), FuncChain(kMaxEvalDepth), "x = data.p.f0(0)",
       "[{\"x\": " + std::to_string(kMaxEvalDepth / 2 - 10) + "}]"},
      {LongBody(2000), LongBody(60000), "x = data.p.r", R"([{"x": true}])"},
  };
  for (const Chains& c : chains) {
    SCOPED_TRACE(c.query);
    Case ok{"shallow", {c.shallow.c_str()}, nullptr, nullptr, c.query.c_str(), c.want.c_str()};
    Case bad{"deep",
             {c.deep.c_str()},
             nullptr,
             nullptr,
             c.query.c_str(),
             nullptr,
             "eval_budget_error",
             "evaluation depth limit exceeded"};
    Check(ok, RunCase(ok));
    Check(bad, RunCase(bad));
    std::thread small([&] {
      Check(ok, RunCase(ok));
      Check(bad, RunCase(bad));
    });
    small.join();
  }
}

TEST(EvalTest, DeadlineStopsEnumeration) {
  std::string in = "{\"a\": [";
  for (int i = 0; i < 2000; ++i) in += (i ? "," : "") + std::to_string(i);
  in += "]}";
  auto [ctx, cancel] = ostrel::WithTimeout(ostrel::Context(), std::chrono::milliseconds(20));
  Case c{"deadline",
         {},
         nullptr,
         in.c_str(),
         "x = input.a[_]; y = input.a[_]; z = input.a[_]",
         nullptr,
         "eval_cancel_error",
         "context deadline exceeded"};
  std::map<std::string, ast::ModulePtr> none;
  auto compiler = ast::NewCompiler();
  compiler->Compile(none);
  auto qc = compiler->QueryCompiler();
  auto body = qc->Compile(**ast::ParseBody(c.query));
  ASSERT_TRUE(body.has_value());
  Query q(*body);
  q.WithCompiler(compiler.get()).WithInput(*ast::ParseTerm(in));
  auto start = std::chrono::steady_clock::now();
  auto rs = q.Run(ctx);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(rs);
  EXPECT_TRUE(IsCode(rs.error(), CancelErr)) << rs.error().message();
  EXPECT_LT(took, std::chrono::seconds(2));
  cancel();
}

// The value budget of a context ends an evaluation that would build more values than it allows,
// whichever way it builds them; what fits, and everything without a budget, evaluates as before.
TEST(EvalTest, ValueBudgetEndsLargeCollections) {
  std::string in = "{\"a\": [";
  for (int i = 0; i < 2000; ++i) in += (i ? "," : "") + std::to_string(i);
  in += "]}";
  const char* rules = "package p\ns contains i if some i in input.a\no[i] := 1 if some i in input.a\n";
  for (const char* query : {"x = count([i | some i in input.a])", "x = count({i | some i in input.a})",
                            "x = count({i: 1 | some i in input.a})", "x = count(numbers.range(1, 2000))",
                            "x = count(data.p.s)", "x = count(data.p.o)"}) {
    Case over{query,
              {rules},
              nullptr,
              in.c_str(),
              query,
              nullptr,
              "eval_budget_error",
              "evaluation would build more than 1000 values"};
    Check(over, RunCase(over, nullptr, nullptr, WithEvalLimits(ostrel::Context(), {1000})));
    Case within{query, {rules}, nullptr, in.c_str(), query, R"([{"x": 2000}])"};
    Check(within, RunCase(within, nullptr, nullptr, WithEvalLimits(ostrel::Context(), {10000})));
    Check(within, RunCase(within));
  }
  // A built-in's long string result counts the bytes it adds to the longest string of its operands,
  // one value per 16: joining a text of 8 000 bytes to itself counts 500 values, beyond a budget of
  // 400; making the same text again counts nothing.
  const std::string text = "{\"s\": \"" + std::string(8000, 'x') + "\"}";
  const char* doubled = R"(x = count(concat("", [input.s, input.s])))";
  Case over{doubled,
            {},
            nullptr,
            text.c_str(),
            doubled,
            nullptr,
            "eval_budget_error",
            "evaluation would build more than 400 values"};
  Check(over, RunCase(over, nullptr, nullptr, WithEvalLimits(ostrel::Context(), {400})));
  Case within{doubled, {}, nullptr, text.c_str(), doubled, R"([{"x": 16000}])"};
  Check(within, RunCase(within, nullptr, nullptr, WithEvalLimits(ostrel::Context(), {1000})));
  const char* handed_on = R"(x = count(concat("", [input.s])))";
  Case kept{handed_on, {}, nullptr, text.c_str(), handed_on, R"([{"x": 8000}])"};
  Check(kept, RunCase(kept, nullptr, nullptr, WithEvalLimits(ostrel::Context(), {400})));
  // Arrays likewise, one value per element added: joining 5 000 elements to themselves counts 5 000;
  // an array handed on whole, or cut out of one, counts nothing.
  std::string list = "{\"a\": [";
  for (int i = 0; i < 5000; ++i) list += i ? ",1" : "1";
  list += "]}";
  const char* joined = "x = count(array.concat(input.a, input.a))";
  Case over_array{joined,
                  {},
                  nullptr,
                  list.c_str(),
                  joined,
                  nullptr,
                  "eval_budget_error",
                  "evaluation would build more than 4000 values"};
  Check(over_array, RunCase(over_array, nullptr, nullptr, WithEvalLimits(ostrel::Context(), {4000})));
  Case within_array{joined, {}, nullptr, list.c_str(), joined, R"([{"x": 10000}])"};
  Check(within_array, RunCase(within_array, nullptr, nullptr, WithEvalLimits(ostrel::Context(), {6000})));
  for (const char* passed : {"x = count(array.concat(input.a, []))", "x = count(array.slice(input.a, 0, 5000))"}) {
    Case kept_array{passed, {}, nullptr, list.c_str(), passed, R"([{"x": 5000}])"};
    Check(kept_array, RunCase(kept_array, nullptr, nullptr, WithEvalLimits(ostrel::Context(), {4000})));
  }
}

// The byte budget charges what an evaluation builds by its size, wherever it keeps it: elements of
// the three comprehensions and of partial rules, the calls a function's cache keeps, the errors of
// calls that turned undefined. A thousand texts of 4 KB each go past a budget of 1 MB and end the
// evaluation, with strict built-in errors and without; within 10 MB the same queries answer. Each
// text adds only a few bytes to the longest operand of the call that makes it.
TEST(EvalTest, ByteBudgetChargesWhatTheEvaluationKeeps) {
  std::string in = "{\"s\": \"" + std::string(4000, 'a') + "\", \"k\": [";
  for (int i = 0; i < 1000; ++i) in += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  in += "]}";
  const char* rules =
      "package p\n"
      "s contains y if { some k in input.k; y := concat(\"\", [input.s, k]) }\n"
      "o[k] := y if { some k in input.k; y := concat(\"\", [input.s, k]) }\n"
      "f(y) := 1\n";
  struct {
    const char* query;
    const char* want;  // within the larger budget
  } cases[] = {
      {"x = count([y | some k in input.k; y := concat(\"\", [input.s, k])])", R"([{"x": 1000}])"},
      {"x = count({y | some k in input.k; y := concat(\"\", [input.s, k])})", R"([{"x": 1000}])"},
      {"x = count({k: y | some k in input.k; y := concat(\"\", [input.s, k])})", R"([{"x": 1000}])"},
      {"x = count(data.p.s)", R"([{"x": 1000}])"},
      {"x = count(data.p.o)", R"([{"x": 1000}])"},
      {"x = count({1 | some k in input.k; data.p.f(concat(\"\", [input.s, k]))})", R"([{"x": 1}])"},
  };
  for (const auto& q : cases) {
    for (bool strict : {true, false}) {
      SCOPED_TRACE(std::string(q.query) + (strict ? " (strict)" : ""));
      auto tweak = [&](Query& query) { query.WithStrictBuiltinErrors(strict); };
      Case over{q.query,
                {rules},
                nullptr,
                in.c_str(),
                q.query,
                nullptr,
                "eval_budget_error",
                "evaluation would build more than 1000000 bytes"};
      Check(over, RunCase(over, tweak, nullptr, WithEvalLimits(ostrel::Context(), {0, 1'000'000})));
      Case within{q.query, {rules}, nullptr, in.c_str(), q.query, q.want};
      Check(within, RunCase(within, tweak, nullptr, WithEvalLimits(ostrel::Context(), {0, 10'000'000})));
    }
  }
  // A thousand calls that fail leave a thousand recorded errors behind: without strict built-in
  // errors they are charged too.
  const char* failing = "x = count([1 | some k in input.k; numbers.range_step(1, 2, 0)])";
  Case over{failing,
            {},
            nullptr,
            in.c_str(),
            failing,
            nullptr,
            "eval_budget_error",
            "evaluation would build more than 100000 bytes"};
  Check(over, RunCase(over, nullptr, nullptr, WithEvalLimits(ostrel::Context(), {0, 100'000})));
  Case within{failing, {}, nullptr, in.c_str(), failing, R"([{"x": 0}])"};
  Check(within, RunCase(within, nullptr, nullptr, WithEvalLimits(ostrel::Context(), {0, 1'000'000})));
}

}  // namespace
}  // namespace pexo::topdown

namespace pexo::topdown {
namespace {

TEST(TraceTest, EventsAndPrettyText) {
  BufferTracer tracer;
  Case c{"trace", {"package p\nq if { trace(\"hello\"); input.x == 1 }"}, nullptr, R"({"x": 1})", "data.p.q", "[{}]"};
  CompiledCase compiled;  // the events point at its nodes
  Check(c, RunCase(
               c, [&](Query& q) { q.WithQueryTracer(&tracer); }, &compiled));
  std::vector<std::string> ops;
  for (const Event& e : tracer.Events()) ops.push_back(e.Op);
  EXPECT_THAT(ops, ::testing::ElementsAre("Enter", "Eval", "Index", "Enter", "Eval", "Note", "Eval", "Exit", "Redo",
                                          "Redo", "Redo", "Exit", "Redo", "Redo"));
  const Event& note = tracer.Events()[5];
  EXPECT_EQ(note.Message, "hello");
  EXPECT_NE(note.QueryID, 0u);
  EXPECT_EQ(note.ParentID, 0u);
  std::string text = PrettyTrace(tracer.Events());
  EXPECT_THAT(text, ::testing::HasSubstr("| | Note \"hello\"\n"));
  EXPECT_THAT(text, ::testing::StartsWith("Enter data.p.q\n| Eval data.p.q\n"));
  // Events of the query's own context carry locations in the query, never one traced in the rule.
  const Event& last = tracer.Events().back();
  EXPECT_EQ(last.Op, "Redo");
  EXPECT_EQ(last.QueryID, 0u);
  for (const Event& e : tracer.Events()) {
    if (e.QueryID != 0 || e.Location == nullptr) continue;
    EXPECT_NE(e.Location->File(), "mod0.lirra") << e.Op;
    EXPECT_EQ(e.Location->Row, 1) << e.Op;
  }
}

ast::LocationPtr TraceLoc(std::string file, int row) {
  auto loc = ast::NewLocation();
  loc->SetFile(std::move(file));
  loc->Row = row;
  return loc;
}

// The first expression of a parsed body, kept alive with the body.
const ast::Expr* TraceExpr(const char* text) {
  static std::vector<ast::BodyPtr> keep;
  auto b = ast::ParseBody(text);
  EXPECT_TRUE(b.has_value());
  keep.push_back(*b);
  return (**b)[0].get();
}

Event TraceEv(std::string_view op, uint64_t qid, uint64_t parent, const ast::Expr* node = nullptr) {
  Event e;
  e.Op = std::string(op);
  e.QueryID = qid;
  e.ParentID = parent;
  if (node != nullptr) e.Node = node;
  return e;
}

TEST(PrettyTraceTest, DepthsNotesAndEmptyTrace) {
  EXPECT_EQ(PrettyTrace({}), "");
  const ast::Expr* x = TraceExpr("x = 1");
  std::vector<Event> events = {TraceEv(EnterOp, 0, 0),   TraceEv(EvalOp, 0, 0, x), TraceEv(EnterOp, 1, 0),
                               TraceEv(EvalOp, 1, 0, x), TraceEv(RedoOp, 1, 0),    TraceEv(NoteOp, 1, 0)};
  events[5].Message = "hi";
  EXPECT_EQ(PrettyTrace(events),
            "Enter <nil>\n| Eval x = 1\n| Enter <nil>\n| | Eval x = 1\n| Redo <nil>\n| | Note \"hi\"\n");
}

TEST(PrettyTraceTest, ColumnsAligned) {
  const ast::Expr* x = TraceExpr("x = y");
  std::vector<Event> events = {TraceEv(EvalOp, 0, 0, x), TraceEv(EvalOp, 0, 0, x), TraceEv(EvalOp, 0, 0, x)};
  events[0].Location = TraceLoc("", 7);
  events[1].Location = TraceLoc("a.lirra", 12);
  for (Event& e : events) {
    e.Locals = ast::ValueMap::New();
    e.LocalMetadata["x"] = VarMetadata{ast::VarTerm("x"), nullptr};
  }
  // A value of 33 bytes is cut to 29 and "...", one of 32 shown whole.
  events[1].Locals.Put(ast::Var::New("x"), ast::StringTerm(std::string(31, 'a'))->value());
  events[1].Locals.Put(ast::Var::New("y"), ast::StringTerm(std::string(30, 'b'))->value());
  std::string out;
  PrettyTraceWithOpts(out, events, PrettyTraceLayout{true, true, true});
  std::string a31 = "\"" + std::string(28, 'a') + "...";
  std::string b30 = "\"" + std::string(30, 'b') + "\"";
  std::string pad(36, ' ');
  EXPECT_EQ(out, "query:7        | Eval x = y     {}    " + pad +
                     "{}\n"
                     "a.lirra:12     | Eval x = y     {x: " +
                     a31 + "}     {x: " + a31 + ", y: " + b30 +
                     "}\n"
                     "               | Eval x = y     {}    " +
                     pad + "{}\n");
}

TEST(PrettyTraceTest, LongFileNamesShortened) {
  const ast::Expr* x = TraceExpr("true");
  const std::string dir = "/srv/policies/organisation/department/team/service/";
  std::vector<Event> events = {TraceEv(EvalOp, 0, 0, x), TraceEv(EvalOp, 0, 0, x)};
  events[0].Location = TraceLoc(dir + "authorisation.lirra", 1);
  events[1].Location = TraceLoc(dir + "other.lirra", 2);
  std::string out;
  PrettyTraceWithLocation(out, events);
  // The shared directory text is cut so that the column comes down to 64 characters, not below.
  EXPECT_EQ(out,
            "/srv/...ganisation/department/team/service/authorisation.lirra:1     | Eval true\n"
            "/srv/...ganisation/department/team/service/other.lirra:2             | Eval true\n");
  // Within 64 characters nothing is shortened.
  events[0].Location = TraceLoc("/srv/a/b/x.lirra", 1);
  events[1].Location = TraceLoc("/srv/a/b/y.lirra", 2);
  out.clear();
  PrettyTraceWithLocation(out, events);
  EXPECT_EQ(out, "/srv/a/b/x.lirra:1     | Eval true\n/srv/a/b/y.lirra:2     | Eval true\n");
  // A shared text under 4 bytes leaves the names as they are.
  auto [names, width] = TruncateFilePaths(64, 70, {"/r/ab/" + std::string(60, 'x'), "/r/ab/y"});
  EXPECT_EQ(names["/r/ab/y"], "/r/ab/y");
  EXPECT_EQ(width, 70);
}

TEST(PrettyTraceTest, LongestCommonSubstring) {
  EXPECT_EQ(LongestCommonSubstring({"abcab", "cabd"}), "cab");
  EXPECT_EQ(LongestCommonSubstring({"ab", "ba"}), "a");
  EXPECT_EQ(LongestCommonSubstring({"abc", "", "abc"}), "");
  EXPECT_EQ(LongestCommonSubstring({}), "");
  EXPECT_EQ(LongestCommonSubstring({"only"}), "only");
  EXPECT_EQ(LongestCommonSubstring({"xxabcyy", "abczz", "qqabc"}), "abc");
}

// The same query gives the same results with and without a tracer.
TEST(TraceTest, TracerDoesNotChangeResults) {
  BufferTracer tracer;
  for (const Case& c : kCases) {
    if (c.want == nullptr) continue;
    SCOPED_TRACE(c.name);
    Check(c, RunCase(c, [&](Query& q) { q.WithQueryTracer(&tracer); }));
  }
}

}  // namespace
}  // namespace pexo::topdown

namespace pexo::topdown {
namespace {

TEST(EvalTest, IndexedComprehensions) {
  const char* users = R"({"users": {"u1": "a", "u2": "b", "u3": "a"}, "vals": {"u1": 1, "u2": 2, "u3": 3}})";
  const Case cases[] = {
      {"array groups",
       {},
       users,
       nullptr,
       R"(g = ["a", "b", "a"][_]; m = [u | data.users[u] = g])",
       R"([{"g": "a", "m": ["u1", "u3"]}, {"g": "b", "m": ["u2"]}, {"g": "a", "m": ["u1", "u3"]}])"},
      {"key value without a group",
       {},
       users,
       nullptr,
       R"(g = "z"; m = [u | data.users[u] = g])",
       R"([{"g": "z", "m": []}])"},
      {"set groups",
       {},
       users,
       nullptr,
       R"(g = ["b", "a"][_]; m = {u | data.users[u] = g})",
       R"([{"g": "b", "m": {"u2"}}, {"g": "a", "m": {"u1", "u3"}}])"},
      {"object groups",
       {},
       users,
       nullptr,
       R"(g = ["a"][_]; m = {u: v | data.users[u] = g; v := data.vals[u]})",
       R"([{"g": "a", "m": {"u1": 1, "u3": 3}}])"},
      // One key with two values in the group of "a" only: the group of "b" is still fine.
      {"conflict in another group",
       {},
       users,
       nullptr,
       R"(g = ["b"][_]; m = {1: u | data.users[u] = g})",
       R"([{"g": "b", "m": {1: "u2"}}])"},
      {"conflict in the group looked up",
       {},
       users,
       nullptr,
       R"(g = ["a"][_]; m = {1: u | data.users[u] = g})",
       nullptr,
       "eval_conflict_error",
       "object keys must be unique"},
      // The element reads a variable the body does not bind: evaluated in full with its value.
      {"element beyond the keys",
       {},
       users,
       nullptr,
       R"(y = 10; g = ["a"][_]; m = [y | data.users[u] = g])",
       R"([{"g": "a", "m": [10, 10], "y": 10}])"},
      {"inside with",
       {},
       users,
       nullptr,
       R"(g = ["a", "b"][_]; m = [u | data.users[u] = g] with data.users as {"u9": "b"})",
       R"([{"g": "a", "m": []}, {"g": "b", "m": ["u9"]}])"},
  };
  for (const Case& c : cases) Check(c, RunCase(c));

  // The body of an indexed comprehension is evaluated once for all three outer values.
  BufferTracer tracer;
  Check(cases[0], RunCase(cases[0], [&](Query& q) { q.WithQueryTracer(&tracer); }));
  int bodyEvals = 0;
  for (const Event& e : tracer.Events()) {
    if (e.Op == EvalOp && e.NodeString == "data.users[u] = g") ++bodyEvals;
  }
  EXPECT_EQ(bodyEvals, 1);

  // The same inside a rule body.
  const Case inRule{
      "in a rule",
      {"package c\ncounts[g] := n if {\n  some g in input.groups\n  ms := [u | data.users[u] = g]\n  n := "
       "count(ms)\n}\n"},
      users,
      R"({"groups": ["a", "b", "z"]})",
      "x = data.c.counts",
      R"([{"x": {"a": 2, "b": 1, "z": 0}}])"};
  BufferTracer ruleTracer;
  Check(inRule, RunCase(inRule, [&](Query& q) { q.WithQueryTracer(&ruleTracer); }));
  bodyEvals = 0;
  for (const Event& e : ruleTracer.Events()) {
    if (e.Op == EvalOp && e.NodeString.rfind("data.users[u]", 0) == 0) ++bodyEvals;
  }
  // Once for the cache, once more for the group without members.
  EXPECT_EQ(bodyEvals, 2);
}

// A resolver that answers every call with one value (nullptr: undefined) and records the references
// it was asked for.
class FixedResolver final : public resolver::Resolver {
 public:
  explicit FixedResolver(const char* value, const char* fail = nullptr) : fail_(fail) {
    if (value != nullptr) value_ = (*ast::ParseTerm(value))->value();
  }
  ostrel::Result<resolver::Result> Eval(const ostrel::Context&, const resolver::Input& in) override {
    refs.push_back(in.Ref->String());
    if (fail_ != nullptr) return ostrel::Unexpected(ostrel::Error(fail_));
    return resolver::Result{value_};
  }
  std::vector<std::string> refs;

 private:
  ast::ValuePtr value_;
  const char* fail_;
};

TEST(EvalTest, ExternalResolvers) {
  const char* data = R"({"x": {"w": 2}, "q": 3})";
  struct Mount {
    const char* ref;
    const char* value;
  };
  struct ResolverCase {
    Case c;
    std::vector<Mount> mounts;
  };
  const ResolverCase cases[] = {
      {{"below a mount", {}, data, nullptr, "v = data.x.y.z", R"([{"v": 1}])"}, {{"data.x.y", R"({"z": 1})"}}},
      {{"missing below a mount", {}, data, nullptr, "v = data.x.y.nope", "[]"}, {{"data.x.y", R"({"z": 1})"}}},
      // A path above a mount keeps the stored documents and shows the resolver's beside them.
      {{"above a mount", {}, data, nullptr, "v = data.x", R"([{"v": {"w": 2, "y": {"z": 1}}}])"},
       {{"data.x.y", R"({"z": 1})"}}},
      {{"above an undefined mount", {}, data, nullptr, "v = data.x", R"([{"v": {"w": 2}}])"}, {{"data.x.y", nullptr}}},
      {{"stored beside a mount", {}, data, nullptr, "v = data.q", R"([{"v": 3}])"}, {{"data.x.y", R"({"z": 1})"}}},
      {{"enumerated with the store", {}, data, nullptr, "data.x[k]", R"([{"k": "w"}, {"k": "y"}])"},
       {{"data.x.y", R"({"z": 1})"}}},
      {{"resolver hides the store", {}, data, nullptr, "v = data.x", R"([{"v": "r"}])"}, {{"data.x", R"("r")"}}},
      {{"later mount wins", {}, data, nullptr, "v = data.m", R"([{"v": 2}])"}, {{"data.m", "1"}, {"data.m", "2"}}},
      {{"with data in scope",
        {},
        data,
        nullptr,
        "v = data.x.y with data.q as 4",
        nullptr,
        "eval_internal_error",
        "wasm cannot be executed when 'with' statements are in-scope"},
       {{"data.x.y", "1"}}},
  };
  for (const auto& rc : cases) {
    std::vector<std::shared_ptr<FixedResolver>> rs;
    Check(rc.c, RunCase(rc.c, [&](Query& q) {
            for (const Mount& m : rc.mounts) {
              rs.push_back(std::make_shared<FixedResolver>(m.value));
              q.WithResolver(*ast::ParseRef(m.ref), rs.back());
            }
          }));
  }
}

TEST(EvalTest, ExternalResolverCallAndError) {
  Case ok{"resolver input", {}, nullptr, R"({"a": 1})", "v = data.x.y.z", R"([{"v": 1}])"};
  auto r = std::make_shared<FixedResolver>(R"({"z": 1})");
  Check(ok, RunCase(ok, [&](Query& q) { q.WithResolver(*ast::ParseRef("data.x.y"), r); }));
  EXPECT_EQ(r->refs, (std::vector<std::string>{"data.x.y"}));

  Case bad{"resolver error", {}, nullptr, nullptr, "v = data.x.y", nullptr};
  Outcome out = RunCase(bad, [&](Query& q) {
    q.WithResolver(*ast::ParseRef("data.x.y"), std::make_shared<FixedResolver>(nullptr, "resolver down"));
  });
  ASSERT_TRUE(out.err.has_value());
  EXPECT_EQ(out.err->message(), "resolver down");
}

// A seed source over fixed bytes.
class BytesReader final : public ByteReader {
 public:
  explicit BytesReader(std::vector<uint8_t> b) : b_(std::move(b)) {}
  ostrel::Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), b_.size() - pos_);
    std::copy_n(b_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  std::vector<uint8_t> b_;
  size_t pos_ = 0;
};

TEST(EvalTest, SeedMakesRandomBuiltinsReproducible) {
  const Case c{"seeded",
               {},
               nullptr,
               nullptr,
               R"(a = rand.intn("a", 1000000); b = rand.intn("b", 1000000); u = uuid.rfc4122("k"))",
               "[]"};
  auto run = [&](std::vector<uint8_t> bytes) {
    return RunCase(c,
                   [&](Query& q) { q.WithSeed(std::make_shared<BytesReader>(bytes)).WithStrictBuiltinErrors(true); });
  };
  std::vector<uint8_t> seed(32);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
  Outcome first = run(seed), second = run(seed);
  ASSERT_FALSE(first.err.has_value()) << first.err->message();
  EXPECT_EQ(first.results, second.results);
  // Each call reads its own 8 bytes, so the two draws come from different seeds; the UUID takes the
  // last 16 bytes.
  EXPECT_THAT(first.results, ::testing::HasSubstr(R"("u": "71787f86-8d94-4ba2-a9b0-b7bec5ccd3da")"));
  seed[0] ^= 1;
  EXPECT_NE(run(seed).results, first.results);

  // A source that runs dry fails the call with the source's error.
  Outcome dry = run(std::vector<uint8_t>(12));
  ASSERT_TRUE(dry.err.has_value());
  EXPECT_THAT(dry.err->message(), ::testing::HasSubstr("unexpected EOF"));
}

TEST(EvalTest, EvaluatedRuleTrackerRecordsLabels) {
  const char* src = R"(package t
# METADATA
# labels:
#   team: a
allow if input.x > 0
# METADATA
# labels:
#   team: b
deny if input.x < 0
# METADATA
# labels:
#   team: a
also if input.x > 0
plain if true
)";
  ast::ParserOptions popts;
  popts.ProcessAnnotation = true;
  auto m = ast::ParseModuleWithOpts("t.lirra", src, popts);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  auto compiler = ast::NewCompiler();
  compiler->Compile({{"t.lirra", *m}});
  ASSERT_TRUE(compiler->Errors.empty()) << compiler->Errors.ErrorText();
  auto qc = compiler->QueryCompiler();
  auto body = qc->Compile(**ast::ParseBody("data.t.allow; data.t.also; data.t.plain; not data.t.deny"));
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EvaluatedRuleTracker tracker;
  Query q(*body);
  q.WithCompiler(compiler.get()).WithQueryCompiler(qc.get()).WithInput(*ast::ParseTerm(R"({"x": 1})"));
  q.WithEvaluatedRuleTracker(&tracker);
  auto rs = q.Run(ostrel::Context());
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  ASSERT_EQ(rs->size(), 1u);
  // deny's body fails and plain has no labels; the two rules labelled alike are recorded once.
  ASSERT_EQ(tracker.Labels.size(), 1u);
  EXPECT_EQ(tracker.Labels[0].String(), "map[team:a]");
}

ostrel::Status AnswerOne(const BuiltinContext&, Operands, BuiltinIter iter) { return iter(ast::IntNumberTerm(1)); }
ostrel::Status AnswerTwo(const BuiltinContext&, Operands, BuiltinIter iter) { return iter(ast::IntNumberTerm(2)); }
void RegisterTwos() {
  RegisterBuiltinFunc("test.defaults.mine", AnswerTwo);
  RegisterBuiltinFunc("test.defaults.fresh", AnswerTwo);
}

std::string CallRegistered(const char* name) {
  const BuiltinFunc* f = GetBuiltinFunc(name);
  if (f == nullptr) return "unregistered";
  TermPtr out;
  ostrel::Status st = (*f)(BuiltinContext{}, {}, [&](const TermPtr& t) -> ostrel::Status {
    out = t;
    return ostrel::OkStatus();
  });
  return st && out != nullptr ? out->String() : "failed";
}

// A set of defaults fills the names that have no implementation yet and leaves the caller's own,
// whichever registered first; a later registration by the caller replaces a default.
TEST(BuiltinRegistryTest, DefaultsLeaveRegisteredImplementations) {
  RegisterBuiltinFunc("test.defaults.mine", AnswerOne);
  const uint64_t before = BuiltinFuncGeneration();
  RegisterDefaultBuiltins(RegisterTwos);
  EXPECT_EQ(CallRegistered("test.defaults.mine"), "1");
  EXPECT_EQ(CallRegistered("test.defaults.fresh"), "2");
  EXPECT_GT(BuiltinFuncGeneration(), before);
  RegisterBuiltinFunc("test.defaults.fresh", AnswerOne);
  EXPECT_EQ(CallRegistered("test.defaults.fresh"), "1");
}

TEST(EvalTest, NondeterministicResultsRecordedAndReplayed) {
  ASSERT_NE(ast::LookupBuiltin("time.now_ns"), nullptr);
  ASSERT_TRUE(ast::LookupBuiltin("time.now_ns")->Nondeterministic);
  const BuiltinFunc* registered = GetBuiltinFunc("time.now_ns");
  BuiltinFunc original = registered != nullptr ? *registered : nullptr;
  int calls = 0;
  RegisterBuiltinFunc("time.now_ns", [&](const BuiltinContext&, std::span<const TermPtr>, BuiltinIter iter) {
    ++calls;
    return iter(ast::IntNumberTerm(5));
  });
  builtins::NDBCache record;
  Case c{"ndb", {}, nullptr, nullptr, "x = time.now_ns()", R"([{"x": 5}])"};
  Check(c, RunCase(c, [&](Query& q) { q.WithNDBuiltinCache(&record); }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(record.AsValue()->String(), R"({"time.now_ns": {[]: 5}})");
  builtins::NDBCache replay;
  replay.Put("time.now_ns", ast::ArrayTerm({}), ast::IntNumberTerm(1000));
  Case r{"replay", {}, nullptr, nullptr, "x = time.now_ns()", R"([{"x": 1000}])"};
  Check(r, RunCase(r, [&](Query& q) { q.WithNDBuiltinCache(&replay); }));
  EXPECT_EQ(calls, 1);
  RegisterBuiltinFunc("time.now_ns", original);
}

// Sizes past the inline room of the evaluator's short lists and caches, and store reads whose paths
// look alike.
TEST(EvalTest, LongListsAndLookalikePaths) {
  std::string vars, want = "[{";
  for (int i = 0; i < 20; ++i) {
    vars += (i ? "; x" : "x") + std::to_string(i) + " = " + std::to_string(i);
    want += std::string(i ? ", " : "") + "\"x" + std::to_string(i) + "\": " + std::to_string(i);
  }
  want += "}]";
  std::string many = "package p\n";
  std::string query, manyWant = "[{";
  for (int i = 0; i < 40; ++i) {
    many += "r" + std::to_string(i) + " := " + std::to_string(i) + "\n";
    query += (i ? "; v" : "v") + std::to_string(i) + " = data.p.r" + std::to_string(i);
  }
  for (int i : {0,  1,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 2,  20, 21, 22, 23, 24, 25, 26,
                27, 28, 29, 3,  30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 4,  5,  6,  7,  8,  9}) {
    manyWant += std::string(manyWant.size() > 2 ? ", " : "") + "\"v" + std::to_string(i) + "\": " + std::to_string(i);
  }
  manyWant += "}]";
  const std::string enumerated = vars + "; some y in [1, 2]; z = y";
  const Case cases[] = {
      // More than 16 variables in one body: the bindings change form while the body runs.
      {"many variables", {}, nullptr, nullptr, vars.c_str(), want.c_str()},
      {"many variables enumerated", {}, nullptr, nullptr, enumerated.c_str(), nullptr},
      // A path into data longer than the inline room of a document path.
      {"deep data path",
       {},
       R"({"a": {"b": {"c": {"d": {"e": {"f": {"g": {"h": {"i": {"j": 9}}}}}}}}}})",
       nullptr,
       "x = data.a.b.c.d.e.f.g.h.i.j",
       R"([{"x": 9}])"},
      {"deep rule path",
       {"package a.b.c.d.e.f.g.h\ni.j := 9"},
       nullptr,
       nullptr,
       "x = data.a.b.c.d.e.f.g.h.i.j",
       R"([{"x": 9}])"},
      // Keys that join to the same text, and a string key that reads like a number, are different
      // documents.
      {"lookalike paths",
       {},
       R"({"a/b": 1, "a": {"b": 2, "1": 3, "x1": 4}, "n": [5, 6]})",
       nullptr,
       R"(x = data["a/b"]; y = data.a.b; z = data.a["1"]; w = data.n[1])",
       R"([{"w": 6, "x": 1, "y": 2, "z": 3}])"},
      // Ground keys through nested stored maps and lists, keys that find nothing (a missing key, a
      // number key into a map, a key below a null), and a walk that stops at a variable key.
      {"stored document walk",
       {},
       R"({"u": {"a": {"m": {"t": true}, "l": [{"k": "v"}], "n": null}}})",
       nullptr,
       R"(x = data.u.a.m.t; y = data.u.a.l[0].k; z = data.u.a.n; not data.u.a.m.zz.t; not data.u.a[1].m;
          not data.u.a.n.q; data.u[w].m.t)",
       R"([{"w": "a", "x": true, "y": "v", "z": null}])"},
      // Forty rule documents in one run.
      {"many rule documents", {many.c_str()}, nullptr, nullptr, query.c_str(), manyWant.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want == nullptr) {
      Outcome out = RunCase(c);
      ASSERT_FALSE(out.err.has_value()) << out.err->message();
      EXPECT_THAT(out.results, ::testing::HasSubstr("\"x19\": 19")) << out.results;
      EXPECT_THAT(out.results, ::testing::HasSubstr("\"z\": 2}]")) << out.results;
      continue;
    }
    Check(c, RunCase(c));
  }
}

// One query body, evaluated under compilers whose rule trees differ, each answers from its own tree:
// two live compilers taken in turn, then compilers made and dropped one after the other (a new tree
// may sit where the last one was). A `with` replacement of the same document still wins.
TEST(EvalTest, DataReferencesFollowTheirOwnCompiler) {
  auto body = ast::ParseBody("x = data.p.r; y = data.p.s.t");
  ASSERT_TRUE(body.has_value());
  auto query = std::make_shared<const ast::Body>(**body);
  auto compile = [](int n) {
    std::string text = "package p\nr := " + std::to_string(n) + "\n";
    // Every other tree has the second document below a rule at p.s, the others as a rule at p.s.t.
    text += n % 2 == 0 ? "s := {\"t\": " + std::to_string(n * 10) + "}\n" : "s.t := " + std::to_string(n * 10) + "\n";
    auto m = ast::ParseModule("p.lirra", text);
    EXPECT_TRUE(m.has_value());
    auto c = ast::NewCompiler();
    c->Compile({{"p.lirra", *m}});
    EXPECT_TRUE(c->Errors.empty()) << c->Errors.ErrorText();
    return c;
  };
  auto store = storage::inmem::NewFromObject(util::Native::EmptyMap());
  ostrel::Context ctx;
  auto run = [&](ast::Compiler& c, const ast::Body* with = nullptr) -> std::string {
    auto txn = store->NewTransaction(ctx);
    auto qc = c.QueryCompiler();
    Query q(with != nullptr ? std::make_shared<const ast::Body>(*with) : query);
    q.WithCompiler(&c).WithQueryCompiler(qc.get()).WithStore(store.get()).WithTransaction(txn->get());
    auto rs = q.Run(ctx);
    store->Abort(ctx, **txn);
    if (!rs) return rs.error().message();
    if (rs->size() != 1) return "solutions: " + std::to_string(rs->size());
    return rs->front().at("x")->String() + " " + rs->front().at("y")->String();
  };
  auto a = compile(1);
  auto b = compile(2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run(*a), "1 10");
    EXPECT_EQ(run(*b), "2 20");
  }
  for (int n = 3; n < 40; ++n) {
    auto c = compile(n);
    EXPECT_EQ(run(*c), std::to_string(n) + " " + std::to_string(n * 10)) << n;
  }
  auto replaced = ast::ParseBody("x = data.p.r with data.p.r as 7; y = data.p.s.t with data.p.s as {\"t\": 8}");
  ASSERT_TRUE(replaced.has_value());
  auto qc = a->QueryCompiler();
  auto compiled = qc->Compile(**replaced);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message();
  EXPECT_EQ(run(*a, &*compiled), "7 8");
  EXPECT_EQ(run(*a), "1 10");
}

// The index notes of a trace, for rule sets the index can and cannot narrow.
TEST(TraceTest, IndexNotes) {
  BufferTracer tracer;
  Case c{"notes",
         {"package p\ndefault a := false\na if true\na if 1 > 0\nb := 1 if input.x == 1\nb := 2 if input.x == 2\n"
          "c if input.x == 1\nd := input.x"},
         nullptr,
         R"({"x": 2})",
         "x = data.p.a; y = data.p.b; not data.p.c; z = data.p.d",
         R"([{"x": true, "y": 2, "z": 2}])"};
  CompiledCase compiled;  // the events point at its nodes
  Check(c, RunCase(
               c, [&](Query& q) { q.WithQueryTracer(&tracer); }, &compiled));
  std::vector<std::string> notes;
  for (const Event& e : tracer.Events()) {
    if (e.Op == "Index") notes.push_back(e.Message);
  }
  // A rule that only names a reference is looked up as well when traced.
  EXPECT_THAT(notes, ::testing::ElementsAre("(matched 2 rules, early exit)", "(matched 1 rule, early exit)",
                                            "(matched 0 rules, early exit)", "(matched 1 rule)"));
  // Each lookup names the expression being evaluated and the reference looked up.
  std::vector<std::string> seen;
  for (const Event& e : tracer.Events()) {
    if (e.Op != "Index") continue;
    const auto* expr = std::get_if<const ast::Expr*>(&e.Node);
    ASSERT_NE(expr, nullptr);
    ASSERT_NE(e.Ref, nullptr);
    seen.push_back(e.Ref->String() + " in " + (*expr)->String());
  }
  EXPECT_THAT(seen, ::testing::ElementsAre("data.p.a in x = data.p.a", "data.p.b in y = data.p.b",
                                           "data.p.c in not data.p.c", "data.p.d in z = data.p.d"));
  EXPECT_THAT(PrettyTrace(tracer.Events()), ::testing::HasSubstr("| Index data.p.a (matched 2 rules, early exit)\n"));
  // Early exit is never reported when the query forbids it.
  BufferTracer off;
  Check(c, RunCase(c, [&](Query& q) { q.WithQueryTracer(&off).WithEarlyExit(false); }));
  notes.clear();
  for (const Event& e : off.Events()) {
    if (e.Op == "Index") notes.push_back(e.Message);
  }
  EXPECT_THAT(notes,
              ::testing::ElementsAre("(matched 2 rules)", "(matched 1 rule)", "(matched 0 rules)", "(matched 1 rule)"));
}

// An implementation registered after a call was evaluated is the one the next evaluation calls.
TEST(EvalTest, RegistrationReplacesCachedImplementation) {
  const BuiltinFunc* registered = GetBuiltinFunc("abs");
  ASSERT_NE(registered, nullptr);
  BuiltinFunc original = *registered;
  Case c{"first", {}, nullptr, nullptr, "x = abs(-3)", R"([{"x": 3}])"};
  Check(c, RunCase(c));
  RegisterBuiltinFunc("abs", [](const BuiltinContext&, std::span<const TermPtr>, BuiltinIter iter) {
    return iter(ast::IntNumberTerm(42));
  });
  Case again{"again", {}, nullptr, nullptr, "x = abs(-3)", R"([{"x": 42}])"};
  Check(again, RunCase(again));
  RegisterBuiltinFunc("abs", original);
  Check(c, RunCase(c));
}

// Partial evaluation: the residual queries (one text per query) and the support modules (one text per
// module, sorted), as printed.
struct PartialCase {
  const char* name;
  std::vector<const char*> modules;
  const char* query;
  std::vector<const char*> unknowns;  // terms; a bare variable stands for the reference of it alone
  std::vector<std::string> queries;
  std::vector<std::string> support;
  const char* errMsg = nullptr;  // substring of the expected error
  bool v2 = false;               // modules and query in language version v2 (not-blocks, and/or)
};

struct PartialOutcome {
  std::vector<std::string> queries;
  std::vector<std::string> support;
  std::optional<ostrel::Error> err;
};

PartialOutcome RunPartial(const PartialCase& c, const std::function<void(Query&)>& tweak = nullptr,
                          CompiledCase* keep = nullptr, const ostrel::Context& ctx = ostrel::Context()) {
  PartialOutcome out;
  ast::ParserOptions opts;
  if (c.v2) opts.lirraVersion = ast::LirraVersion::kV2;
  std::map<std::string, ast::ModulePtr> mods;
  for (size_t i = 0; i < c.modules.size(); ++i) {
    std::string name = "mod" + std::to_string(i) + ".lirra";
    auto m = ast::ParseModuleWithOpts(name, c.modules[i], opts);
    EXPECT_TRUE(m.has_value()) << c.name << ": " << (m ? "" : m.error().message());
    if (!m) return out;
    mods[name] = *m;
  }
  auto compiler = ast::NewCompiler();
  if (c.v2) compiler->WithDefaultLirraVersion(ast::LirraVersion::kV2);
  compiler->Compile(mods);
  EXPECT_TRUE(compiler->Errors.empty()) << c.name << ": " << compiler->Errors.ErrorText();
  auto body = ast::ParseBodyWithOpts(c.query, opts);
  EXPECT_TRUE(body.has_value()) << c.name;
  if (!body) return out;
  auto qc = compiler->QueryCompiler();
  auto compiled = qc->Compile(**body);
  EXPECT_TRUE(compiled.has_value()) << c.name << ": " << (compiled ? "" : compiled.error().message());
  if (!compiled) return out;
  std::vector<TermPtr> unknowns;
  for (const char* u : c.unknowns) {
    auto t = ast::ParseTerm(u);
    EXPECT_TRUE(t.has_value()) << c.name;
    if (!t) return out;
    if ((*t)->get()->As<ast::Var>() != nullptr) t = ast::RefTerm({*t});
    unknowns.push_back(*t);
  }
  auto store = storage::inmem::NewFromObject(util::Native::EmptyMap());
  auto txn = store->NewTransaction(ctx);
  auto query = std::make_shared<const ast::Body>(*compiled);
  Query q(query);
  q.WithCompiler(compiler.get()).WithQueryCompiler(qc.get()).WithStore(store.get()).WithTransaction(txn->get());
  q.WithUnknowns(unknowns);
  if (tweak) tweak(q);
  auto pr = q.PartialRun(ctx);
  store->Abort(ctx, **txn);
  if (keep != nullptr) *keep = CompiledCase{std::move(compiler), std::move(qc), query};
  if (!pr) {
    out.err = pr.error();
    return out;
  }
  for (const ast::Body& b : pr->Queries) out.queries.push_back(b.String());
  for (const ast::ModulePtr& m : pr->Support) out.support.push_back(ast::String(*m));
  std::sort(out.support.begin(), out.support.end());
  return out;
}

void CheckPartial(const PartialCase& c, const PartialOutcome& out) {
  if (c.errMsg != nullptr) {
    ASSERT_TRUE(out.err.has_value()) << c.name << ": want an error";
    EXPECT_THAT(out.err->message(), ::testing::HasSubstr(c.errMsg)) << c.name;
    return;
  }
  ASSERT_FALSE(out.err.has_value()) << c.name << ": " << out.err->message();
  EXPECT_EQ(out.queries, c.queries) << c.name;
  EXPECT_EQ(out.support, c.support) << c.name;
}

const PartialCase kPartialCases[] = {
    {"unknown equality saved", {}, "input.x = 1", {"input"}, {"input.x = 1"}, {}},
    {"known part evaluated", {}, "x = 2; input.y = x", {"input"}, {"input.y = 2; x = 2"}, {}},
    {"variable bound by saved expr is unknown", {}, "y = input.a; y > 1", {"input"}, {"y = input.a; gt(y, 1)"}, {}},
    {"no unknown: plain result", {}, "x = 1", {"input"}, {"x = 1"}, {}},
    {"known failure: no residual", {}, "1 = 2; input.x = 1", {"input"}, {}, {}},
    {"branches give one residual each",
     {"package p\nr contains 1\nr contains 2\n"},
     "data.p.r[x]; input.a = x",
     {"input"},
     {"input.a = 1; x = 1", "input.a = 2; x = 2"},
     {}},
    {"function reading an unknown is inlined",
     {"package p\nf(x) := y if y := input.a[x]\n"},
     "data.p.f(1, z)",
     {"input"},
     {"z = input.a[1]"},
     {}},
    {"rule reading an unknown is inlined",
     {"package p\nallow if input.x = 1\n"},
     "data.p.allow = true",
     {"input"},
     {"input.x = 1"},
     {}},
    {"other unknown reference", {}, "x = 1; data.q.y = x", {"data.q"}, {"data.q.y = 1; x = 1"}, {}},
    {"time.now_ns saved", {}, "time.now_ns(t)", {"input"}, {"time.now_ns(t)"}, {}},
    // Negation.
    {"negation inlined", {}, "not input.x = 1", {"input"}, {"not input.x = 1"}, {}},
    {"negation then another unknown",
     {},
     "not input.x = 1; input.y = 2",
     {"input"},
     {"not input.x = 1; input.y = 2"},
     {}},
    {"negated rewritten call inlined",
     {},
     "not startswith(input.x, \"a\")",
     {"input"},
     {"not startswith(input.x, \"a\")"},
     {}},
    // Copy propagation of residual queries.
    {"generated variable propagated", {}, "x := input.a; x > 1", {"input"}, {"gt(input.a, 1)"}, {}},
    {"query variable kept", {}, "y = input.a; y > 1", {"input"}, {"y = input.a; gt(y, 1)"}, {}},
    {"negation with a closure: support rule",
     {},
     "not input.a = [1 | input.b]",
     {"input"},
     {"not data.partial.__not0_0_1__"},
     {"package partial\n\n__not0_0_1__ = true if { input.a = [1 | input.b] }"}},
    {"saved variable becomes a support rule argument",
     {},
     "x = input.a; not input.b = [x | input.c]",
     {"input"},
     {"x = input.a; not data.partial.__not0_1_1__(x)"},
     {"package partial\n\n__not0_1_1__(x) = true if { input.b = [x | input.c] }"}},
    {"negation of a rule inlined",
     {"package p\nallow if input.x = 1\n"},
     "not data.p.allow",
     {"input"},
     {"not input.x = 1"},
     {}},
    // Unknowns that are neither variables nor references are refused.
    {"bad unknown", {}, "input.x = 1", {"\"s\""}, {}, {}, "unknown must be a variable or a reference"},
};

// Rules reached from the query: inlined where their bodies can be written into the residual, saved
// as support rules where their value must stay whole.
const PartialCase kPartialRuleCases[] = {
    {"two bodies give two residuals",
     {"package p\nallow if input.x = 1\nallow if input.y = 2\n"},
     "data.p.allow = true",
     {"input"},
     {"input.x = 1", "input.y = 2"},
     {}},
    {"rules giving values that conflict whatever the input",
     {"package p\nr := 1\nr := 2\nr := 3 if input.z\nallow if r == 1\n"},
     "data.p.allow",
     {"input"},
     {},
     {},
     "rule data.p.r produced conflicting values"},
    {"rules giving one value whatever the input",
     {"package p\nr := 1\nr := 1 if input.y\nallow if r == 1\n"},
     "data.p.allow",
     {"input"},
     {"", "input.y"},
     {}},
    {"rule read through another rule",
     {"package p\nallow if data.p.helper\nhelper if input.x = 1\n"},
     "data.p.allow",
     {"input"},
     {"input.x = 1"},
     {}},
    {"local variables of the body propagated",
     {"package p\nallow if { x := input.a; x > 1 }\nallow if { input.b = 2 }\n"},
     "data.p.allow",
     {"input"},
     {"gt(input.a, 1)", "input.b = 2"},
     {}},
    {"negation in the body",
     {"package p\nallow if not input.deny\n"},
     "data.p.allow",
     {"input"},
     {"not input.deny"},
     {}},
    {"default not needed for true",
     {"package p\ndefault allow := false\nallow if input.x = 1\n"},
     "data.p.allow = true",
     {"input"},
     {"input.x = 1"},
     {}},
    {"default compared: support rules",
     {"package p\ndefault allow := false\nallow if input.x = 1\n"},
     "data.p.allow = false",
     {"input"},
     {"data.partial.p.allow = false"},
     {"package partial.p\n\ndefault allow = false\nallow = true if { input.x = 1 }"}},
    {"default value bound: support rules",
     {"package p\ndefault allow := false\nallow if input.x = 1\n"},
     "x = data.p.allow",
     {"input"},
     {"data.partial.p.allow = x"},
     {"package partial.p\n\ndefault allow = false\nallow = true if { input.x = 1 }"}},
    {"else chain saved whole",
     {"package p\nallow if input.x = 1\nelse := false if input.y\n"},
     "data.p.allow = true",
     {"input"},
     {"data.p.allow = true"},
     {}},
    {"partial set read whole: support rule",
     {"package p\ns contains x if { x := input.a[_] }\n"},
     "data.p.s = z",
     {"input"},
     {"data.partial.p.s = z"},
     {"package partial.p\n\ns contains __local0__1 if { __local0__1 = input.a[_] }"}},
    {"partial set element inlined",
     {"package p\ns contains x if { some x in input.a }\n"},
     "data.p.s[y]",
     {"input"},
     {"y = input.a[__local1__1]; y"},
     {}},
    {"partial object key inlined",
     {"package p\nq[k] := v if { some k, v in input.o; v > 1 }\n"},
     "data.p.q[\"a\"] = 2",
     {"input"},
     {"2 = input.o.a; gt(2, 1)"},
     {}},
    {"object rules by key",
     {"package p\no[\"a\"] := 1 if input.x\no[\"b\"] := 2 if input.y\n"},
     "data.p.o.a = z",
     {"input"},
     {"input.x; z = 1"},
     {}},
    {"default only, read past its node",
     {"package p\ndefault o := {\"a\": 1}\n"},
     "data.p.o.a = x",
     {"input"},
     {"x = 1"},
     {}},
    {"rule under with: support rule",
     {"package p\nallow if input.x = 1\n"},
     "data.p.allow with input.y as 2",
     {"input"},
     {"data.partial.p.allow = _ with input.y as 2; _ with input.y as 2"},
     {"package partial.p\n\nallow = true if { input.x = 1 }"}},
};

// User-defined functions: bodies inlined for known arguments, support rules otherwise.
const PartialCase kPartialFunctionCases[] = {
    {"function bodies inlined",
     {"package p\nf(x) := 1 if x > input.t\nf(x) := 2 if x < input.t\n"},
     "data.p.f(5, z)",
     {"input"},
     {"gt(5, input.t); z = 1", "lt(5, input.t); z = 2"},
     {}},
    {"each call inlined on its own",
     {"package p\nf(x) := y if { y := x + input.n }\n"},
     "data.p.f(1, a); data.p.f(2, b)",
     {"input"},
     {"plus(1, input.n, a); plus(2, input.n, b)"},
     {}},
    {"default function: support rules",
     {"package p\ndefault f(_) := 0\nf(x) := 1 if x > input.t\n"},
     "data.p.f(5, z)",
     {"input"},
     {"data.partial.p.f(5, z)"},
     {"package partial.p\n\ndefault f(__local0__2) := 0\n"
      "f(__local1__1) := 1 if { __local2__1 = input.t; gt(__local1__1, __local2__1) }"}},
    {"unknown argument: support rules",
     {"package p\ndefault f(_) := 0\nf(x) := 1 if x > input.t\n"},
     "data.p.f(input.v, z)",
     {"input"},
     {"data.partial.p.f(input.v, z)"},
     {"package partial.p\n\ndefault f(__local0__2) := 0\n"
      "f(__local1__1) := 1 if { __local2__1 = input.t; gt(__local1__1, __local2__1) }"}},
    {"default only, unknown argument",
     {"package p\ndefault f(_) := 0\n"},
     "data.p.f(input.v, z)",
     {"input"},
     {"data.partial.p.f(input.v, z)"},
     {"package partial.p\n\ndefault f(__local0__1) := 0"}},
    {"else chain saved whole",
     {"package p\nf(x) := 1 if x > input.t\nelse := 2 if input.u\n"},
     "data.p.f(5, z)",
     {"input"},
     {"data.p.f(5, z)"},
     {}},
    // Values a call gives whatever the input conflict as in full evaluation, instead of leaving a
    // residue that decides; values under conditions of the input stay residues.
    {"known call whose bodies conflict",
     {"package p\nf(x) := false if x > 0\nf(x) := true if x > 1\n"},
     "data.p.f(5)",
     {"input"},
     {},
     {},
     "function data.p.f produced conflicting values for the same inputs"},
    {"known call whose values conflict",
     {"package p\nf(x) := 1 if x > 0\nf(x) := 2 if x > 1\n"},
     "data.p.f(5, z); input.a = z",
     {"input"},
     {},
     {},
     "function data.p.f produced conflicting values for the same inputs"},
    {"known call, one value under a condition",
     {"package p\nf(x) := 1 if x > 0\nf(x) := 2 if input.t\n"},
     "data.p.f(5, z)",
     {"input"},
     {"z = 1", "input.t; z = 2"},
     {}},
    {"known call, equal values",
     {"package p\nf(x) := true if x > 0\nf(x) := true if x > 1\n"},
     "data.p.f(5); input.a = 1",
     {"input"},
     {"input.a = 1", "input.a = 1"},
     {}},
};

// Negation, not-blocks and the logical operators (language version 2).
const PartialCase kPartialNegationCases[] = {
    {"negated rule of two bodies: one conjunction",
     {"package p\nallow if input.x = 1\nallow if input.y = 2\n"},
     "not data.p.allow",
     {"input"},
     {"not input.x = 1; not input.y = 2"},
     {},
     nullptr,
     true},
    {"negated body of two expressions: one residual each",
     {"package p\nallow if { input.x = 1; input.y = 2 }\n"},
     "not data.p.allow",
     {"input"},
     {"not input.x = 1", "not input.y = 2"},
     {},
     nullptr,
     true},
    {"two bodies of two: the product in order",
     {"package p\nallow if { input.x = 1; input.y = 2 }\nallow if { input.z = 3; input.w = 4 }\n"},
     "not data.p.allow",
     {"input"},
     {"not input.x = 1; not input.z = 3", "not input.x = 1; not input.w = 4", "not input.y = 2; not input.z = 3",
      "not input.y = 2; not input.w = 4"},
     {},
     nullptr,
     true},
    {"a negation complemented",
     {"package p\nallow if { not input.a; not input.b }\n"},
     "not data.p.allow",
     {"input"},
     {"input.a", "input.b"},
     {},
     nullptr,
     true},
    {"more than 16 combinations: a support rule per body",
     {"package p\nallow if { input.a = 1; input.b = 1; input.c = 1 }\n"
      "allow if { input.d = 1; input.e = 1; input.f = 1; input.g = 1; input.h = 1; input.i = 1 }\n"},
     "not data.p.allow",
     {"input"},
     {"not data.partial.__not0_0_1__"},
     {"package partial\n\n__not0_0_1__ = true if { input.a = 1; input.b = 1; input.c = 1 }\n"
      "__not0_0_1__ = true if { input.d = 1; input.e = 1; input.f = 1; input.g = 1; input.h = 1; input.i = 1 }"},
     nullptr,
     true},
    {"support rule for a negation under with: the rest evaluated once",
     {},
     "not input.a = [1 | input.b] with input.z as 5; input.c = 1",
     {"input"},
     {"not data.partial.__not0_0_1__ with input.z as 5; input.c = 1"},
     {"package partial\n\n__not0_0_1__ = true if { input.a = [1 | input.b] }"},
     nullptr,
     true},
    {"negated call with a reference operand: support rule",
     {"package p\nf(x) if x > input.n\n"},
     "not data.p.f(1)",
     {"input"},
     {"not data.partial.__not0_0_1__"},
     {"package partial\n\n__not0_0_1__ = true if { gt(1, input.n) }"},
     nullptr,
     true},
    {"not-block saved per residual body",
     {},
     "not { input.x = 1; input.y = 2 }",
     {"input"},
     {"not {input.x = 1; input.y = 2}"},
     {},
     nullptr,
     true},
    {"not-block over a rule",
     {"package p\nallow if input.x = 1\n"},
     "not { data.p.allow; input.y = 2 }",
     {"input"},
     {"not {input.x = 1; input.y = 2}"},
     {},
     nullptr,
     true},
    {"not-block body propagated",
     {},
     "not { x := input.a[_]; x > 1 }",
     {"input"},
     {"not {gt(input.a[_], 1)}"},
     {},
     nullptr,
     true},
    {"or saved whole with its bindings",
     {},
     "x := 1; input.a = 1 or input.b = x",
     {"input"},
     {"input.a = 1 or input.b = 1"},
     {},
     nullptr,
     true},
    {"and saved whole with its bindings",
     {},
     "x := 1; input.a = 1 and input.b = x",
     {"input"},
     {"input.a = 1 and input.b = 1"},
     {},
     nullptr,
     true},
};

// Universal quantification: unrolled over a known domain, saved otherwise.
const PartialCase kPartialEveryCases[] = {
    {"known domain unrolled",
     {},
     "every x in [1, 2] { input.a[x] = 1 }",
     {"input"},
     {"input.a[1] = 1; input.a[2] = 1"},
     {}},
    {"nested bodies unrolled",
     {},
     "every x in [1, 2] { every y in [3, 4] { input.a[x][y] = 1 } }",
     {"input"},
     {"input.a[1][3] = 1; input.a[1][4] = 1; input.a[2][3] = 1; input.a[2][4] = 1"},
     {}},
    {"empty domain holds", {}, "every x in [] { input.a[x] = 1 }", {"input"}, {""}, {}},
    {"unknown domain saved",
     {},
     "every x in input.l { x > 1 }",
     {"input"},
     {"every __localq0__, __localq1__ in input.l { gt(__localq1__, 1) }"},
     {}},
};

// Comprehensions: evaluated when known, saved with the bindings they read otherwise.
const PartialCase kPartialComprehensionCases[] = {
    {"known comprehension evaluated",
     {},
     "xs := [x | x := [1, 2][_]; x > 1]; input.a = xs",
     {"input"},
     {"input.a = [2]"},
     {}},
    {"outer binding appended to the saved copy",
     {},
     "y := 3; xs := [x | x := input.a[_]; x > y]",
     {"input"},
     {"__localq2__ = [__localq1__ | __localq1__ = input.a[_]; gt(__localq1__, 3); 3 = 3]"},
     {}},
    {"conflicting keys in an indexed comprehension fail",
     {},
     "some x in [1]; o := {a: b | some p in [[1, \"k\", 1], [1, \"k\", 2]]; p[0] = x; a := p[1]; b := p[2]}",
     {"input"},
     {},
     {},
     "object keys must be unique"},
    {"saved set comprehension read by a call",
     {},
     "xs := {x | x := input.a[_]}; count(xs) > 1",
     {"input"},
     {"__localq1__ = {__localq0__ | __localq0__ = input.a[_]}; gt(count(__localq1__), 1)"},
     {}},
};

const std::span<const PartialCase> kPartialTables[] = {kPartialCases,         kPartialRuleCases,
                                                       kPartialFunctionCases, kPartialNegationCases,
                                                       kPartialEveryCases,    kPartialComprehensionCases};

TEST(PartialEvalTest, Cases) {
  for (std::span<const PartialCase> table : kPartialTables) {
    for (const PartialCase& c : table) {
      SCOPED_TRACE(c.name);
      CheckPartial(c, RunPartial(c));
    }
  }
}

// Partial evaluation charges the budget like full evaluation: the known parts it builds (a
// comprehension, a partial rule, a built-in's long result) end with the budget's error.
TEST(PartialEvalTest, BudgetEndsWhatTheKnownPartsBuild) {
  const std::string module =
      "package p\ns := \"" + std::string(4000, 'a') +
      "\"\nt contains y if { some i in numbers.range(1, 1000); y := concat(\"\", [s, format_int(i, 10)]) }\n";
  for (const char* query :
       {"x = count([y | some i in numbers.range(1, 1000); y := concat(\"\", [data.p.s, \"-\"])]); input.a = x",
        "x = count(data.p.t); input.a = x"}) {
    SCOPED_TRACE(query);
    PartialCase over{
        "over", {module.c_str()}, query, {"input"}, {}, {}, "evaluation would build more than 1000000 bytes"};
    CheckPartial(over, RunPartial(over, nullptr, nullptr, WithEvalLimits(ostrel::Context(), {0, 1'000'000})));
    auto within = RunPartial(over, nullptr, nullptr, WithEvalLimits(ostrel::Context(), {0, 10'000'000}));
    EXPECT_FALSE(within.err.has_value()) << within.err->message();
  }
}

TEST(PartialEvalTest, Options) {
  struct OptCase {
    const char* name;
    PartialCase c;
    std::function<void(Query&)> tweak;
  };
  const OptCase cases[] = {
      {"namespace chosen by the caller",
       {"ns",
        {},
        "not input.a = [1 | input.b]",
        {"input"},
        {"not data.authz.__not0_0_1__"},
        {"package authz\n\n__not0_0_1__ = true if { input.a = [1 | input.b] }"}},
       [](Query& q) { q.WithPartialNamespace("authz"); }},
      {"empty namespace gives partial",
       {"empty ns",
        {},
        "not input.a = [1 | input.b]",
        {"input"},
        {"not data.partial.__not0_0_1__"},
        {"package partial\n\n__not0_0_1__ = true if { input.a = [1 | input.b] }"}},
       [](Query& q) { q.WithPartialNamespace(""); }},
      {"disabled reference is saved although nothing is unknown",
       {"disable",
        {"package p\nallow if 1 = 1\n"},
        "data.p.allow = true",
        {"input"},
        {"data.partial.p.allow = true"},
        {"package partial.p\n\nallow = true if { true }"}},
       [](Query& q) {
         q.WithDisableInlining({ast::RefTerm({ast::VarTerm("data"), ast::StringTerm("p"), ast::StringTerm("allow")})});
       }},
      {"shallow inlining switches copy propagation off",
       {"shallow", {}, "x := input.a; x > 1", {"input"}, {"__localq0__ = input.a; gt(__localq0__, 1)"}, {}},
       [](Query& q) { q.WithShallowInlining(true); }},
      {"shallow inlining saves rules as support rules",
       {"shallow rules",
        {"package p\nallow if input.x = 1\n"},
        "data.p.allow = true",
        {"input"},
        {"data.partial.p.allow = true"},
        {"package partial.p\n\nallow = true if { input.x = 1 }"}},
       [](Query& q) { q.WithShallowInlining(true); }},
      {"disabled function saved as support rules",
       {"disable function",
        {"package p\nf(x) := 1 if x > input.t\n"},
        "data.p.f(5, z)",
        {"input"},
        {"data.partial.p.f(5, z)"},
        {"package partial.p\n\nf(__local0__1) := 1 if { __local1__1 = input.t; gt(__local0__1, __local1__1) }"}},
       [](Query& q) {
         q.WithDisableInlining({ast::RefTerm({ast::VarTerm("data"), ast::StringTerm("p"), ast::StringTerm("f")})});
       }},
      {"the rule reading a disabled rule is inlined, the disabled one saved",
       {"disable below",
        {"package p\nallow if data.p.helper\nhelper if input.x = 1\n"},
        "data.p.allow",
        {"input"},
        {"data.partial.p.helper"},
        {"package partial.p\n\nhelper = true if { input.x = 1 }"}},
       [](Query& q) {
         q.WithDisableInlining({ast::RefTerm({ast::VarTerm("data"), ast::StringTerm("p"), ast::StringTerm("helper")})});
       }},
      {"without disabling the rule is evaluated",
       {"no disable", {"package p\nallow if 1 = 1\n"}, "data.p.allow = true", {"input"}, {""}, {}},
       nullptr},
  };
  for (const OptCase& oc : cases) {
    SCOPED_TRACE(oc.name);
    CheckPartial(oc.c, RunPartial(oc.c, oc.tweak));
  }
}

TEST(PartialEvalTest, NondeterministicBuiltinsEvaluatedWhenAllowed) {
  // A fixed clock stands in for the real one, so that the residual is known.
  const BuiltinFunc* registered = GetBuiltinFunc("time.now_ns");
  BuiltinFunc original = registered != nullptr ? *registered : nullptr;
  RegisterBuiltinFunc("time.now_ns", [](const BuiltinContext&, std::span<const TermPtr>, BuiltinIter iter) {
    return iter(ast::IntNumberTerm(42));
  });
  PartialCase c{"nd", {}, "time.now_ns(t)", {"input"}, {}, {}};
  PartialOutcome out = RunPartial(c, [](Query& q) { q.WithNondeterministicBuiltins(true); });
  RegisterBuiltinFunc("time.now_ns", original);
  ASSERT_FALSE(out.err.has_value()) << out.err->message() << " " << (AsError(*out.err) ? AsError(*out.err)->Msg : "");
  ASSERT_EQ(out.queries.size(), 1u);
  EXPECT_EQ(out.queries[0], "t = 42");
}

// A cancellation handle that reports cancellation from its second test on: the first test is the
// step loop's before the negation, the second the one inside the negated query.
class CancelOnSecondTest final : public Cancel {
 public:
  void RequestCancel() override {}
  bool Cancelled() const override { return ++calls_ >= 2; }

 private:
  mutable int calls_ = 0;
};

// An error that ends the negated query is the run's error: it must not make the negation hold.
TEST(PartialEvalTest, ErrorInsideNegationIsReported) {
  PartialCase c{"err", {}, "not input.x = 1", {"input"}, {}, {}};
  PartialOutcome out = RunPartial(c, [](Query& q) { q.WithCancel(std::make_shared<CancelOnSecondTest>()); });
  ASSERT_TRUE(out.err.has_value()) << "residuals: " << ::testing::PrintToString(out.queries);
  const Error* e = AsError(*out.err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, CancelErr);
  EXPECT_TRUE(out.queries.empty());
}

// Attaching a tracer changes no residual query and no support module.
TEST(PartialEvalTest, TracerDoesNotChangeOutput) {
  BufferTracer tracer;
  for (std::span<const PartialCase> table : kPartialTables) {
    for (const PartialCase& c : table) {
      SCOPED_TRACE(c.name);
      CheckPartial(c, RunPartial(c, [&](Query& q) { q.WithQueryTracer(&tracer); }));
    }
  }
  bool saved = false;
  for (const Event& e : tracer.Events()) saved = saved || e.Op == "Save";
  EXPECT_TRUE(saved);
}

}  // namespace
}  // namespace pexo::topdown

namespace pexo::topdown {
namespace {
// A tracer that asks for local variables gets their values and source names, which the printed trace
// shows.
TEST(PartialEvalTest, TraceCapturesLocalVariables) {
  BufferTracer tracer;
  PartialCase c{"locals", {}, "x := 1; input.a = x", {"input"}, {"input.a = 1"}, {}};
  CompiledCase compiled;  // the events point at its nodes
  CheckPartial(c, RunPartial(
                      c, [&](Query& q) { q.WithQueryTracer(&tracer); }, &compiled));
  bool captured = false;
  for (const Event& e : tracer.Events()) {
    auto meta = e.LocalMetadata.find("__localq0__");
    if (meta == e.LocalMetadata.end() || e.Locals.Get(ast::Var::New("__localq0__")) == nullptr) continue;
    captured = true;
    EXPECT_EQ(meta->second.Name->String(), "x");
  }
  EXPECT_TRUE(captured);
  std::string out;
  PrettyTraceWithOpts(out, tracer.Events(), PrettyTraceLayout{false, true, true});
  EXPECT_THAT(out, ::testing::HasSubstr("\n| Eval input.a = x            {x: 1}     {__localq0__: 1}\n"));
}

// A domain of up to 32 elements is unrolled, with a note in the trace; a longer one is saved whole.
TEST(PartialEvalTest, EveryUnrolledUpTo32Elements) {
  for (int n : {32, 33}) {
    SCOPED_TRACE(n);
    std::string domain = "[";
    for (int i = 1; i <= n; ++i) domain += (i > 1 ? ", " : "") + std::to_string(i);
    domain += "]";
    std::string query = "every x in " + domain + " { input.a[x] = 1 }";
    PartialCase c{"every", {}, query.c_str(), {"input"}, {}, {}};
    BufferTracer tracer;
    PartialOutcome out = RunPartial(c, [&](Query& q) { q.WithQueryTracer(&tracer); });
    ASSERT_FALSE(out.err.has_value()) << out.err->message();
    ASSERT_EQ(out.queries.size(), 1u);
    std::string note;
    for (const Event& e : tracer.Events()) {
      if (e.Op == NoteOp) note = e.Message;
    }
    if (n == 32) {
      EXPECT_THAT(out.queries[0], ::testing::StartsWith("input.a[1] = 1; input.a[2] = 1; "));
      EXPECT_THAT(out.queries[0], ::testing::EndsWith("; input.a[32] = 1"));
      EXPECT_EQ(note, "every unrolled over 32 elements");
    } else {
      EXPECT_EQ(out.queries[0], "every __localq0__, __localq1__ in " + domain + " { input.a[__localq1__] = 1 }");
      EXPECT_EQ(note, "");
    }
  }
}

// An error that ends the body of a not-block is the run's error too.
TEST(PartialEvalTest, ErrorInsideNotBlockIsReported) {
  PartialCase c{"err", {}, "not { input.x = 1; input.y = 2 }", {"input"}, {}, {}, nullptr, true};
  PartialOutcome out = RunPartial(c, [](Query& q) { q.WithCancel(std::make_shared<CancelOnSecondTest>()); });
  ASSERT_TRUE(out.err.has_value()) << "residuals: " << ::testing::PrintToString(out.queries);
  ASSERT_NE(AsError(*out.err), nullptr);
  EXPECT_EQ(AsError(*out.err)->Code, CancelErr);
}

// The run's timer, and with instrumentation the timers of saving, of the save-set tests and of copy
// propagation.
TEST(PartialEvalTest, Metrics) {
  auto m = metrics::New();
  auto instr = NewInstrumentation(m.get());
  PartialCase c{"metrics", {}, "x := input.a; x > 1", {"input"}, {"gt(input.a, 1)"}, {}};
  CheckPartial(c, RunPartial(c, [&](Query& q) { q.WithMetrics(m.get()).WithInstrumentation(instr.get()); }));
  util::NativeMap all = m->All();
  for (const char* key :
       {"timer_lirra_partial_eval_ns", "timer_partial_op_save_unify_ns", "histogram_partial_op_save_unify",
        "timer_partial_op_save_set_contains_ns", "timer_partial_op_copy_propagation_ns"}) {
    EXPECT_NE(all.Find(key), nullptr) << key;
  }
  auto plain = metrics::New();
  CheckPartial(c, RunPartial(c, [&](Query& q) { q.WithMetrics(plain.get()); }));
  util::NativeMap some = plain->All();
  EXPECT_NE(some.Find("timer_lirra_partial_eval_ns"), nullptr);
  EXPECT_EQ(some.Find("timer_partial_op_save_unify_ns"), nullptr);
}

// The comprehension cache counts its builds, hits, misses and comprehensions without an index.
TEST(EvalTest, ComprehensionCacheCounters) {
  auto m = metrics::New();
  auto instr = NewInstrumentation(m.get());
  Case c{
      "counters",
      {"package p\nr contains n if { some x in [1, 2, 1]; ys := [y | some y in [1, 2, 1]; y == x]; n := count(ys) }\n"
       "s := [z | z := 1]\n"},
      nullptr,
      nullptr,
      "data.p.r = r; data.p.s = s",
      R"([{"r": {1, 2}, "s": [1]}])"};
  Check(c, RunCase(c, [&](Query& q) { q.WithInstrumentation(instr.get()); }));
  auto counter = [&](std::string_view name) { return m->Counter(name)->Value().String(); };
  EXPECT_EQ(counter("eval_op_comprehension_cache_build"), "1");
  EXPECT_EQ(counter("eval_op_comprehension_cache_hit"), "2");
  EXPECT_EQ(counter("eval_op_comprehension_cache_skip"), "1");
  EXPECT_EQ(counter("eval_op_comprehension_cache_miss"), "1");
}
}  // namespace
}  // namespace pexo::topdown

namespace pexo::topdown {
namespace {
// Full evaluation captures local variables too: the values bound in the emitting context, the names
// written in the policy for variables the compiler renamed, and the cached values of rules that an
// expression reads.
TEST(TraceTest, FullEvaluationCapturesLocalVariables) {
  BufferTracer tracer;
  Case c{"locals",
         {"package p\nf := 7\nallow if {\n  y := [1, data.p.f]\n  y[1] == 7\n}\n"},
         "{}",
         nullptr,
         "x = 1; data.p.allow; data.p.f = x + 6",
         R"([{"x": 1}])"};
  CompiledCase compiled;  // the events point at its nodes
  Check(c, RunCase(
               c, [&](Query& q) { q.WithQueryTracer(&tracer); }, &compiled));
  bool queryVar = false, ruleVar = false, snapshot = false;
  for (const Event& e : tracer.Events()) {
    for (const auto& [name, meta] : e.LocalMetadata) {
      ast::ValuePtr v = e.Locals.IsAbsent() ? nullptr : e.Locals.Get(ast::Var::New(name));
      if (v == nullptr || meta.Name == nullptr) continue;
      if (meta.Name->String() == "x" && v->String() == "1") queryVar = true;
      if (meta.Name->String() == "y" && v->String() == "[1, 7]") ruleVar = true;
    }
    if (!e.VirtualCacheSnapshot.IsAbsent()) {
      ast::ValuePtr cached = e.VirtualCacheSnapshot.Get((*ast::ParseRef("data.p.f"))->value());
      snapshot = snapshot || (cached != nullptr && cached->String() == "7");
    }
  }
  EXPECT_TRUE(queryVar);
  EXPECT_TRUE(ruleVar);
  EXPECT_TRUE(snapshot);
}

// A policy over a stored document, compiled once, and a store holding the document as the loader
// gives it (compact) or as plain values, for decisions in transactions of the caller's.
class KeptDocuments {
 public:
  KeptDocuments(std::string_view data, bool compact) {
    auto m = ast::ParseModule("p.lirra", R"(package p
owner := data.todo.lists[input.l].owner
readers contains r if some r in data.todo.lists[input.l].readers
)");
    EXPECT_TRUE(m.has_value());
    compiler_ = ast::NewCompiler();
    compiler_->Compile({{"p.lirra", *m}});
    EXPECT_TRUE(compiler_->Errors.empty()) << compiler_->Errors.ErrorText();
    qc_ = compiler_->QueryCompiler();
    query_ = std::make_shared<const ast::Body>(*qc_->Compile(**ast::ParseBody("x = data.p.owner; y = data.p.readers")));
    replaced_ = std::make_shared<const ast::Body>(*qc_->Compile(
        **ast::ParseBody(R"(x = data.p.owner with data.todo.lists.a.owner as "zed"; y = data.p.readers)")));
    util::Native doc;
    EXPECT_TRUE(compact ? util::UnmarshalJSONCompact(data, &doc).has_value() : util::Unmarshal(data, &doc).has_value());
    store_ = storage::inmem::NewFromObject(doc);
  }
  storage::Store& store() { return *store_; }
  std::unique_ptr<storage::Transaction> Begin(bool write = false) {
    auto t = write ? store_->NewTransaction(ctx_, storage::WriteTransactionParams()) : store_->NewTransaction(ctx_);
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }
  // The owner and readers of list `l`, or "undefined", as `txn` sees them; `replaced`: with the owner of
  // list "a" replaced by "zed" for this evaluation.
  std::string Decide(storage::Transaction& txn, std::string_view l, bool replaced = false) {
    Query q(replaced ? replaced_ : query_);
    q.WithCompiler(compiler_.get()).WithQueryCompiler(qc_.get()).WithStore(store_.get()).WithTransaction(&txn);
    q.WithInput(ast::ObjectTerm({ast::Item(ast::StringTerm("l"), ast::StringTerm(l))}));
    auto rs = q.Run(ctx_);
    if (!rs) return "error: " + rs.error().message();
    if (rs->empty()) return "undefined";
    return rs->front().at("x")->String() + " " + rs->front().at("y")->String();
  }
  // A decision in a read transaction of its own.
  std::string Decide(std::string_view l, bool replaced = false) {
    auto t = Begin();
    std::string out = Decide(*t, l, replaced);
    store_->Abort(ctx_, *t);
    return out;
  }
  ostrel::Status Write(storage::Transaction& txn, storage::PatchOp op, std::string_view path, util::Native v) {
    return store_->Write(ctx_, txn, op, storage::MustParsePath(path), std::move(v));
  }
  ostrel::Context& ctx() { return ctx_; }

 private:
  ostrel::Context ctx_;
  std::unique_ptr<ast::Compiler> compiler_;
  std::unique_ptr<ast::QueryCompiler> qc_;
  std::shared_ptr<const ast::Body> query_;
  std::shared_ptr<const ast::Body> replaced_;
  std::unique_ptr<storage::Store> store_;
};

// The documents read (and the members converted) for one decision are kept for the next ones: each
// decision still sees the data committed when its transaction began, and a write transaction its own
// pending changes.
TEST(EvalTest, KeptStoredDocumentsFollowCommittedWrites) {
  constexpr std::string_view kData =
      R"({"todo": {"lists": {"a": {"owner": "alice", "readers": ["t1", "t2"]}, "b": {"owner": "bob", "readers": []}}}})";
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "plain");
    KeptDocuments d(kData, compact);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(d.Decide("a"), R"("alice" {"t1", "t2"})");
      EXPECT_EQ(d.Decide("b"), R"("bob" set())");
      EXPECT_EQ(d.Decide("c"), "undefined");
    }
    // A replacement of stored data holds for its own evaluation only.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(d.Decide("a", true), R"("zed" {"t1", "t2"})");
      EXPECT_EQ(d.Decide("b", true), R"("bob" set())");
      EXPECT_EQ(d.Decide("a"), R"("alice" {"t1", "t2"})");
    }
    auto w = d.Begin(true);
    ASSERT_THAT(d.Write(*w, storage::PatchOp::PatchReplace, "/todo/lists/a/owner", util::Native::String("carol")),
                ostrel::IsOk());
    EXPECT_EQ(d.Decide(*w, "a"), R"("carol" {"t1", "t2"})") << "the writer sees its own change";
    EXPECT_EQ(d.Decide("a"), R"("alice" {"t1", "t2"})") << "readers see the committed data";
    ASSERT_THAT(d.store().Commit(d.ctx(), *w), ostrel::IsOk());
    EXPECT_EQ(d.Decide("a"), R"("carol" {"t1", "t2"})");

    w = d.Begin(true);
    ASSERT_THAT(d.Write(*w, storage::PatchOp::PatchRemove, "/todo/lists/a", util::Native()), ostrel::IsOk());
    ASSERT_THAT(d.Write(*w, storage::PatchOp::PatchAdd, "/todo/lists/b/readers/-", util::Native::String("t3")),
                ostrel::IsOk());
    ASSERT_THAT(d.store().Commit(d.ctx(), *w), ostrel::IsOk());
    EXPECT_EQ(d.Decide("a"), "undefined");
    EXPECT_EQ(d.Decide("b"), R"("bob" {"t3"})");
  }
}

// Many threads decide at once over one store, none having read its document before: all of them
// share the document and its members as they are made, and every decision is right.
TEST(EvalTest, ManyThreadsDecideOverOneKeptDocument) {
  constexpr int kLists = 40;
  constexpr int kThreads = 8;
  std::string data = R"({"todo": {"lists": {)";
  for (int i = 0; i < kLists; ++i) {
    const std::string n = std::to_string(i);
    data += (i ? ", " : "") + std::string("\"l") + n + "\": {\"owner\": \"u" + n + "\", \"readers\": [\"t" + n + "\"]}";
  }
  data += "}}}";
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "plain");
    KeptDocuments d(data, compact);
    std::latch start(kThreads);
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int j = 0; j < 150; ++j) {
          const std::string n = std::to_string((j * 7 + t * 11) % kLists);
          if (d.Decide("l" + n) != "\"u" + n + "\" {\"t" + n + "\"}") ++wrong[t];
        }
      });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  }
}

}  // namespace
}  // namespace pexo::topdown
