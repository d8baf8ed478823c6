// The shapes the planner gives: function layouts per rule kind, term and reference plans, the lookup
// optimisation's decisions and debug lines, the constant tables, unplanned rules, errors, and the JSON
// form of planned policies.
#include "pexo/planner/planner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "pexo/ast/builtins.h"
#include "pexo/ast/parser.h"
#include "pexo/ir/json.h"
#include "pexo/ir/walk.h"
#include "pexo/planner/testutil.h"

namespace pexo::planner {
namespace {

using ::testing::HasSubstr;

std::unique_ptr<ir::Policy> MustPlan(const std::vector<std::string>& modules, const std::string& query,
                                     std::ostream* debug = nullptr) {
  testutil::PlanOptions opts;
  opts.Debug = debug;
  auto p = testutil::PlanModules(modules, query, opts);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  return p ? std::move(*p) : std::make_unique<ir::Policy>();
}

// The dump without the statements' locations.
std::string Dump(ir::Node n) {
  static const std::regex kLocation(" Location:\\{File:.*? file:[^}]*\\}");
  return std::regex_replace(ir::PrettyString(n), kLocation, "");
}

const ir::Func* FuncNamed(const ir::Policy& p, std::string_view name) {
  for (const ir::FuncPtr& f : *p.Funcs) {
    if (f->Name == name) return f.get();
  }
  ADD_FAILURE() << "no function " << name << " in\n" << Dump(&p);
  return nullptr;
}

// The statement kinds of the blocks in order, nested blocks in brackets.
void KindsOf(const ir::Block& b, std::string& out);
void KindsOfStmt(const ir::Stmt& s, std::string& out) {
  std::string name = ir::TypeName(&s);
  out += name.substr(name.find('.') + 1);
  auto nested = [&](const ir::Block& b) {
    out += " [";
    KindsOf(b, out);
    out += "]";
  };
  if (const auto* bs = s.As<ir::BlockStmt>()) {
    for (const ir::BlockPtr& b : bs->Blocks) nested(*b);
  } else if (const auto* sc = s.As<ir::ScanStmt>()) {
    nested(*sc->Block);
  } else if (const auto* n = s.As<ir::NotStmt>()) {
    nested(*n->Block);
  } else if (const auto* w = s.As<ir::WithStmt>()) {
    nested(*w->Block);
  }
}
void KindsOf(const ir::Block& b, std::string& out) {
  for (size_t i = 0; i < b.Stmts.size(); ++i) {
    if (i > 0) out += ' ';
    KindsOfStmt(*b.Stmts[i], out);
  }
}
std::string Kinds(const std::vector<ir::BlockPtr>& blocks) {
  std::string out;
  for (const ir::BlockPtr& b : blocks) {
    out += "{";
    KindsOf(*b, out);
    out += "}";
  }
  return out;
}
std::string Kinds(const ir::Func* f) { return f != nullptr ? Kinds(f->Blocks) : std::string(); }
std::string QueryKinds(const ir::Policy& p) { return Kinds(p.Plans->front()->Blocks); }

TEST(PlanRules, CompleteRulesWithDefault) {
  auto p = MustPlan({"package pkg\np := 1 if input.a\np := 2 if input.b\ndefault p := 0\n"}, "x = data.pkg.p");
  const ir::Func* f = FuncNamed(*p, "g0.data.pkg.p");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Path, (std::vector<std::string>{"g0", "pkg", "p"}));
  EXPECT_EQ(f->Params, (std::vector<ir::Local>{ir::Local(0), ir::Local(1)}));
  EXPECT_EQ(f->Return, ir::Local(2));
  // Two rule blocks each followed by its value block, the default block and the return block; each rule
  // block numbers its locals from 4, after the result local 3.
  EXPECT_EQ(Dump(f), R"(*ir.Func g0.data.pkg.p (2 params: [Local<0> Local<1>], 6 blocks, path: [g0 pkg p])
| *ir.Block Block (5 statements)
| | *ir.ResetLocalStmt &{Target:Local<3>}
| | *ir.DotStmt &{Source:{Value:Local<0>} Key:{Value:String<1>} Target:Local<4>}
| | *ir.NotEqualStmt &{A:{Value:Local<4>} B:{Value:Bool<false>}}
| | *ir.MakeNumberRefStmt &{Index:2 Target:Local<5>}
| | *ir.AssignVarOnceStmt &{Source:{Value:Local<5>} Target:Local<3>}
| *ir.Block Block (2 statements)
| | *ir.IsDefinedStmt &{Source:Local<3>}
| | *ir.AssignVarOnceStmt &{Source:{Value:Local<3>} Target:Local<2>}
| *ir.Block Block (5 statements)
| | *ir.ResetLocalStmt &{Target:Local<3>}
| | *ir.DotStmt &{Source:{Value:Local<0>} Key:{Value:String<3>} Target:Local<4>}
| | *ir.NotEqualStmt &{A:{Value:Local<4>} B:{Value:Bool<false>}}
| | *ir.MakeNumberRefStmt &{Index:4 Target:Local<5>}
| | *ir.AssignVarOnceStmt &{Source:{Value:Local<5>} Target:Local<3>}
| *ir.Block Block (2 statements)
| | *ir.IsDefinedStmt &{Source:Local<3>}
| | *ir.AssignVarOnceStmt &{Source:{Value:Local<3>} Target:Local<2>}
| *ir.Block Block (3 statements)
| | *ir.IsUndefinedStmt &{Source:Local<2>}
| | *ir.MakeNumberRefStmt &{Index:5 Target:Local<6>}
| | *ir.AssignVarOnceStmt &{Source:{Value:Local<6>} Target:Local<2>}
| *ir.Block Block (1 statements)
| | *ir.ReturnLocalStmt &{Source:Local<2>}
)");
  // The query calls it with the input and data locals and builds its result object.
  EXPECT_EQ(Dump(p->Plans->front()->Blocks[0].get()), R"(*ir.Block Block (5 statements)
| *ir.CallStmt &{Func:g0.data.pkg.p Args:[{Value:Local<0>} {Value:Local<1>}] Result:Local<2>}
| *ir.AssignVarStmt &{Source:{Value:Local<2>} Target:Local<3>}
| *ir.MakeObjectStmt &{Target:Local<4>}
| *ir.ObjectInsertStmt &{Key:{Value:String<0>} Value:{Value:Local<3>} Object:Local<4>}
| *ir.ResultSetAddStmt &{Value:Local<4>}
)");
}

TEST(PlanRules, LayoutPerRuleKind) {
  struct Row {
    std::string name;
    std::string module;
    std::string query;
    std::string func;
    std::string kinds;
  };
  const std::vector<Row> rows = {
      {"partial set", "package p\ns contains x if some x in input.xs\n", "v = data.p.s", "g0.data.p.s",
       "{MakeSetStmt}{ResetLocalStmt DotStmt ScanStmt [AssignVarStmt AssignVarStmt SetAddStmt]}{ReturnLocalStmt}"},
      {"partial object", "package p\no[k] := v if some k, v in input.m\n", "v = data.p.o", "g0.data.p.o",
       "{MakeObjectStmt}{ResetLocalStmt DotStmt ScanStmt [AssignVarStmt AssignVarStmt ObjectInsertOnceStmt]}"
       "{ReturnLocalStmt}"},
      // The set under a nested key is created or reused, and stored back twice.
      {"nested set", "package p\na.b[k].c contains x if { some k, x in input.m }\n", "v = data.p.a", "g0.data.p.a.b",
       "{MakeObjectStmt}{ResetLocalStmt DotStmt ScanStmt [AssignVarStmt AssignVarStmt "
       "BlockStmt [BlockStmt [DotStmt BreakStmt] MakeObjectStmt] "
       "BlockStmt [BlockStmt [DotStmt BreakStmt] MakeSetStmt] SetAddStmt ObjectInsertStmt ObjectInsertStmt "
       "ObjectInsertStmt]}{ReturnLocalStmt}"},
      {"shared node", "package pkg\na.b.c := 1\na.b[x] := 2 if some x in input.xs\n", "v = data.pkg.a.b",
       "g0.data.pkg.a.b",
       "{MakeObjectStmt}{ResetLocalStmt MakeNumberRefStmt ObjectInsertOnceStmt}"
       "{ResetLocalStmt DotStmt ScanStmt [AssignVarStmt AssignVarStmt MakeNumberRefStmt ObjectInsertOnceStmt]}"
       "{ReturnLocalStmt}"},
      {"else chain", "package p\ng := 1 if input.a\nelse := 2 if input.b\nelse := 3\n", "v = data.p.g", "g0.data.p.g",
       "{BlockStmt [ResetLocalStmt DotStmt NotEqualStmt MakeNumberRefStmt AssignVarOnceStmt] "
       "[IsUndefinedStmt DotStmt NotEqualStmt MakeNumberRefStmt AssignVarOnceStmt] "
       "[IsUndefinedStmt MakeNumberRefStmt AssignVarOnceStmt] [IsDefinedStmt AssignVarOnceStmt]}{ReturnLocalStmt}"},
      // Each clause unifies its own argument terms with the same parameter.
      {"function", "package p\nf(1) := \"one\"\nf(x) := \"big\" if x > 1\n", "v = data.p.f(2)", "g0.data.p.f",
       "{ResetLocalStmt MakeNumberRefStmt EqualStmt AssignVarOnceStmt}{IsDefinedStmt AssignVarOnceStmt}"
       "{ResetLocalStmt AssignVarStmt MakeNumberRefStmt CallStmt NotEqualStmt AssignVarOnceStmt}"
       "{IsDefinedStmt AssignVarOnceStmt}{ReturnLocalStmt}"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto p = MustPlan({r.module}, r.query);
    EXPECT_EQ(Kinds(FuncNamed(*p, r.func)), r.kinds) << Dump(p.get());
  }
  // The function takes the implicit parameters and then one per argument.
  auto p = MustPlan({"package p\nf(x, y) := x + y\n"}, "v = data.p.f(1, 2)");
  const ir::Func* f = FuncNamed(*p, "g0.data.p.f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Params, (std::vector<ir::Local>{ir::Local(0), ir::Local(1), ir::Local(3), ir::Local(4)}));
  EXPECT_EQ(f->Return, ir::Local(2));
}

TEST(PlanRules, OneFunctionPerRuleSetAndScope) {
  // Two references to one rule set plan one function; a with scope that replaces a function plans the
  // rule sets reached inside it again, under the next generation.
  auto p = MustPlan({"package p\nf(x) := x\nq := f(1)\nr := q\n"},
                    "a = data.p.q; b = data.p.r; c = data.p.q with data.p.f as 3");
  std::vector<std::string> names;
  for (const ir::FuncPtr& f : *p->Funcs) names.push_back(f->Name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("g0.data.p.f", "g0.data.p.q", "g0.data.p.r", "g1.data.p.q"));
  const ir::Func* g1 = FuncNamed(*p, "g1.data.p.q");
  ASSERT_NE(g1, nullptr);
  EXPECT_EQ(g1->Path, (std::vector<std::string>{"g1", "p", "q"}));
}

TEST(PlanRules, RecursionIsAnError) {
  // The compiler rejects recursive rules; the planner, given modules that were not compiled, reports
  // the cycle instead of recursing without end.
  auto m = ast::ParseModule("a.lirra", "package p\nq := data.p.r\nr := data.p.q\n");
  ASSERT_TRUE(m.has_value());
  auto body = ast::ParseBody("x = data.p.q");
  ASSERT_TRUE(body.has_value());
  Planner pl = New();
  pl.WithQueries({{"eval", {**body}, {}}}).WithModules({*m});
  auto p = pl.Plan();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(),
            "a.lirra:3: reference to data.p.q is not supported: rules sharing that path prefix are planned as a "
            "single function");
}

// Plans a query over modules, all parsed but not compiled: shapes the compiler would reject or rewrite.
ostrel::Result<std::unique_ptr<ir::Policy>> PlanParsed(const std::vector<std::string>& modules, ast::Body body,
                                                       std::ostream* debug = nullptr) {
  std::vector<ast::ModulePtr> mods;
  for (const std::string& text : modules) {
    OSTREL_ASSIGN_OR_RETURN(ast::ModulePtr m, ast::ParseModule("a.lirra", text));
    mods.push_back(m);
  }
  std::map<std::string, ast::BuiltinPtr> decls;
  for (const ast::BuiltinPtr& b : ast::RegisteredBuiltins()) decls[b->Name] = b;
  Planner pl = New();
  pl.WithQueries({{"eval", {std::move(body)}, {}}}).WithModules(std::move(mods)).WithBuiltinDecls(std::move(decls));
  pl.WithDebug(debug);
  return pl.Plan();
}

ostrel::Result<std::unique_ptr<ir::Policy>> PlanRaw(const std::string& query,
                                                    const std::vector<std::string>& modules = {},
                                                    std::ostream* debug = nullptr) {
  auto body = ast::ParseBody(query);
  if (!body) return ostrel::Unexpected(body.error());
  return PlanParsed(modules, **body, debug);
}

TEST(PlanTerms, Literals) {
  // Numbers are string-table references, both ones to the same entry; strings and booleans plan
  // nothing; object keys and set elements go in value order.
  auto p = MustPlan({}, "x = [1, 1]");
  EXPECT_THAT(Dump(p.get()), HasSubstr(R"(| | | | *ir.MakeArrayStmt &{Capacity:2 Target:Local<2>}
| | | | *ir.MakeNumberRefStmt &{Index:1 Target:Local<3>}
| | | | *ir.ArrayAppendStmt &{Value:{Value:Local<3>} Array:Local<2>}
| | | | *ir.MakeNumberRefStmt &{Index:1 Target:Local<4>}
| | | | *ir.ArrayAppendStmt &{Value:{Value:Local<4>} Array:Local<2>}
)"));
  p = MustPlan({}, "x = {\"b\": true, \"a\": \"s\"}");
  EXPECT_THAT(Dump(p.get()), HasSubstr(R"(| | | | *ir.MakeObjectStmt &{Target:Local<2>}
| | | | *ir.ObjectInsertStmt &{Key:{Value:String<1>} Value:{Value:String<2>} Object:Local<2>}
| | | | *ir.ObjectInsertStmt &{Key:{Value:String<3>} Value:{Value:Bool<true>} Object:Local<2>}
)"));
  EXPECT_EQ(p->Static->Strings[1].Value, "a");
  p = MustPlan({}, "x = {3, 1, 2}");
  EXPECT_EQ(QueryKinds(*p),
            "{MakeSetStmt MakeNumberRefStmt SetAddStmt MakeNumberRefStmt SetAddStmt MakeNumberRefStmt SetAddStmt "
            "AssignVarStmt MakeObjectStmt ObjectInsertStmt ResultSetAddStmt}");
  EXPECT_EQ(p->Static->Strings[1].Value, "1");
  EXPECT_EQ(p->Static->Strings[2].Value, "2");
  EXPECT_EQ(p->Static->Strings[3].Value, "3");
  // The string "1" and the number 1 share one entry.
  p = MustPlan({}, "x = [\"1\", 1]");
  EXPECT_EQ(p->Static->Strings.size(), 2u);
  EXPECT_THAT(Dump(p.get()), HasSubstr("ArrayAppendStmt &{Value:{Value:String<1>} Array:Local<2>}"));
  EXPECT_THAT(Dump(p.get()), HasSubstr("MakeNumberRefStmt &{Index:1 Target:Local<3>}"));
  p = MustPlan({}, "x = []; y = {}; z = set()");
  EXPECT_EQ(QueryKinds(*p),
            "{MakeArrayStmt AssignVarStmt MakeObjectStmt AssignVarStmt MakeSetStmt AssignVarStmt MakeObjectStmt "
            "ObjectInsertStmt ObjectInsertStmt ObjectInsertStmt ResultSetAddStmt}");
}

TEST(PlanTerms, Comprehensions) {
  auto p = MustPlan({}, "y := 2; x = [v | some v in input.xs; v > y]");
  EXPECT_THAT(Dump(p.get()), HasSubstr("MakeArrayStmt &{Capacity:0 Target:Local<"));
  EXPECT_EQ(QueryKinds(*p),
            "{MakeNumberRefStmt AssignVarStmt MakeArrayStmt BlockStmt [DotStmt ScanStmt [AssignVarStmt AssignVarStmt "
            "CallStmt "
            "NotEqualStmt ArrayAppendStmt]] AssignVarStmt MakeObjectStmt ObjectInsertStmt ObjectInsertStmt "
            "ResultSetAddStmt}");
  p = MustPlan({}, "x = {k: v | some k, v in input.m}");
  EXPECT_THAT(QueryKinds(*p), HasSubstr("ObjectInsertOnceStmt"));
  p = MustPlan({}, "x = {v | some v in input.xs}");
  EXPECT_THAT(QueryKinds(*p),
              HasSubstr("MakeSetStmt BlockStmt [DotStmt ScanStmt [AssignVarStmt AssignVarStmt SetAddStmt]]"));
}

TEST(PlanTerms, ValueKindsWithoutPlanFormFail) {
  auto p = PlanRaw("x = [count([1])]");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "call term not implemented");
}

// Regression: a call term standing alone as a condition, the shape partial evaluation leaves for a
// comparison on the input, was planned as a term that always holds, so the query held for every input.
// Like a nested call term, it is the compiler's to take apart; alone or negated, planning fails.
TEST(PlanTerms, CallTermAsConditionFails) {
  auto role = ast::ParseTerm("input.role");
  ASSERT_TRUE(role.has_value());
  for (bool negated : {false, true}) {
    SCOPED_TRACE(negated);
    ast::ExprPtr e = ast::NewExpr(ast::CallTerm({ast::RefTerm({ast::VarTerm("equal")}), *role, ast::StringTerm("a")}));
    e->Negated = negated;
    auto p = PlanParsed({}, ast::Body{e});
    ASSERT_FALSE(p.has_value()) << Dump(p->get());
    EXPECT_EQ(p.error().message(), "call term not implemented");
  }
}

TEST(PlanRefs, InputAndData) {
  // input alone must be defined; input.x is a lookup that fails by itself.
  auto p = MustPlan({}, "x = input");
  EXPECT_EQ(QueryKinds(*p), "{IsDefinedStmt AssignVarStmt MakeObjectStmt ObjectInsertStmt ResultSetAddStmt}");
  p = MustPlan({}, "x = input.a");
  EXPECT_EQ(QueryKinds(*p), "{DotStmt AssignVarStmt MakeObjectStmt ObjectInsertStmt ResultSetAddStmt}");
  // data alone over no rules: the base extent, two blocks around the empty base path.
  p = MustPlan({}, "x = data");
  EXPECT_EQ(QueryKinds(*p),
            "{BlockStmt [BlockStmt [BreakStmt] BreakStmt] AssignVarStmt MakeObjectStmt ObjectInsertStmt "
            "ResultSetAddStmt}");
  EXPECT_THAT(Dump(p.get()), HasSubstr("AssignVarStmt &{Source:{Value:Local<1>} Target:Local<4>}"));
  // A rule's value is a call, no lookups; below no rules, lookups from the data local.
  p = MustPlan({"package a\nb := 1\n"}, "x = data.a.b");
  EXPECT_EQ(QueryKinds(*p), "{CallStmt AssignVarStmt MakeObjectStmt ObjectInsertStmt ResultSetAddStmt}");
  p = MustPlan({}, "x = data.a.b");
  EXPECT_EQ(QueryKinds(*p),
            "{BlockStmt [BlockStmt [DotStmt DotStmt BreakStmt] BreakStmt] AssignVarStmt MakeObjectStmt "
            "ObjectInsertStmt ResultSetAddStmt}");
}

TEST(PlanRefs, VirtualKeysThenBaseKeys) {
  // Each rule key in its own block, in key order, binding the variable and calling that rule's function;
  // then the set of rule keys and a scan of the stored document that skips them.
  auto p = MustPlan({"package p\nr := 2\nq := 1\n"}, "data.p[x] = v");
  EXPECT_EQ(QueryKinds(*p),
            "{BlockStmt [AssignVarStmt CallStmt AssignVarStmt MakeObjectStmt ObjectInsertStmt ObjectInsertStmt "
            "ResultSetAddStmt] [AssignVarStmt CallStmt AssignVarStmt MakeObjectStmt ObjectInsertStmt "
            "ObjectInsertStmt ResultSetAddStmt] MakeSetStmt SetAddStmt SetAddStmt DotStmt ScanStmt [AssignVarStmt "
            "NotStmt [DotStmt] BlockStmt [BlockStmt [BreakStmt] BreakStmt] AssignVarStmt MakeObjectStmt "
            "ObjectInsertStmt ObjectInsertStmt ResultSetAddStmt]}");
  const std::string dump = Dump(p.get());
  EXPECT_LT(dump.find("g0.data.p.q"), dump.find("g0.data.p.r"));
}

TEST(PlanRefs, ExtentsMergeBaseAndVirtual) {
  // Functions are no part of the data document; the stored document is merged with the rules' object.
  auto p = MustPlan({"package p\nq := 1\nf(x) := x\n"}, "x = data.p");
  EXPECT_EQ(QueryKinds(*p),
            "{MakeObjectStmt BlockStmt [CallStmt ObjectInsertStmt] BlockStmt [BlockStmt [DotStmt ObjectMergeStmt "
            "BreakStmt] AssignVarStmt] AssignVarStmt MakeObjectStmt ObjectInsertStmt ResultSetAddStmt}");
  EXPECT_EQ(p->Funcs->size(), 1u);
}

TEST(PlanRefs, ScansNumberTheirLocalsInOrder) {
  auto p = MustPlan({}, "x = input.a[i][j]");
  EXPECT_THAT(Dump(p.get()), HasSubstr("ScanStmt &{Source:Local<2> Key:Local<3> Value:Local<4>"));
  EXPECT_THAT(Dump(p.get()), HasSubstr("AssignVarStmt &{Source:{Value:Local<3>} Target:Local<5>}"));
  EXPECT_THAT(Dump(p.get()), HasSubstr("ScanStmt &{Source:Local<4> Key:Local<6> Value:Local<7>"));
}

TEST(PlanRefs, HeadErrors) {
  auto p = PlanRaw("x = y.a");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "illegal ref: unsafe head");
}

TEST(PlanRefs, DynamicCallLayout) {
  auto p = MustPlan({"package pkg\na.foo.b := 1\na.bar.b := 2\n"}, "x := input.x; y = data.pkg.a[x].b");
  EXPECT_EQ(QueryKinds(*p),
            "{DotStmt AssignVarStmt BlockStmt [BlockStmt [BlockStmt [CallDynamicStmt BreakStmt] [DotStmt DotStmt "
            "DotStmt DotStmt AssignVarStmt BreakStmt] BreakStmt] AssignVarStmt MakeObjectStmt ObjectInsertStmt "
            "ObjectInsertStmt ResultSetAddStmt]}");
  EXPECT_THAT(Dump(p.get()),
              HasSubstr("CallDynamicStmt &{Args:[Local<0> Local<1>] Result:Local<4> Path:[{Value:String<2>} "
                        "{Value:String<3>} {Value:String<4>} {Value:Local<3>} {Value:String<5>}]}"));
  EXPECT_EQ(p->Static->Strings[2].Value, "g0");
  // The two reachable rule sets, bar before foo.
  EXPECT_EQ((*p->Funcs)[0]->Name, "g0.data.pkg.a.bar.b");
  EXPECT_EQ((*p->Funcs)[1]->Name, "g0.data.pkg.a.foo.b");
}

TEST(PlanLookup, DebugLines) {
  struct Row {
    std::string name;
    std::vector<std::string> modules;
    std::string query;
    std::string lines;
  };
  const std::vector<Row> rows = {
      {"applies",
       {"package pkg\na.foo.b := 1\na.bar.b := 2\n"},
       "y := input.x; data.pkg.a[y].b",
       "data.pkg.a[y].b: ref data.pkg.a[__localq0__].b: all nodes have 0 relevant children, break\n"},
      {"unseen var",
       {"package pkg\na.foo.b := 1\n"},
       "data.pkg.a[y].b",
       "data.pkg.a[y].b: no optimization of data.pkg.a[y].b: ref[3] is unseen var: y\n"},
      {"partial rule",
       {"package pkg\na[k] := 1 if some k in input.ks\n"},
       "y := input.x; data.pkg.a[y]",
       "data.pkg.a[y]: ref data.pkg.a: all nodes have 0 relevant children, break\n"
       "data.pkg.a[y]: no optimization of data.pkg.a[__localq0__]: no vars seen before trie descend encountered no "
       "children\n"},
      {"unbalanced",
       {"package pkg\na.foo := 1\na.bar.b := 2\n"},
       "y := input.x; data.pkg.a[y]",
       "data.pkg.a[y]: ref data.pkg.a[__localq0__]: all nodes have 0 relevant children, break\n"
       "data.pkg.a[y]: no optimization of data.pkg.a[__localq0__]: unbalanced ruletrie\n"},
      // A node without rules but with rules below is never left out of a dynamic call.
      {"non-ground rules",
       {"package pkg\na.foo[k] := 1 if some k in input.ks\na.bar.b := 2\n"},
       "y := input.x; data.pkg.a[y].b",
       "data.pkg.a[y].b: ref data.pkg.a[__localq0__]: at least one node has 1+ non-ground ref rules, break\n"
       "data.pkg.a[y].b: no optimization of data.pkg.a[__localq0__].b: unbalanced ruletrie\n"},
      {"nothing to plan",
       {"package pkg\nother := 1\n"},
       "y := input.x; data.x[y]",
       "data.x[y]: ref data.x: all nodes have 0 relevant children, break\n"
       "data.x[y]: no optimization of data.x[__localq0__]: no vars seen before trie descend encountered no "
       "children\n"},
      // With a function replaced by a variable, functions take that variable as a further parameter,
      // which a dynamic call cannot pass.
      {"function scope",
       {"package pkg\na.foo.b := 1\nf(x) := x\n"},
       "y := input.x; v := input.g; data.pkg.a[y].b with data.pkg.f as v",
       "data.pkg.a[y].b with data.pkg.f as v: no optimization of data.pkg.a[__localq0__].b: functions of this "
       "scope take 3 implicit parameters\n"},
      // A function under the variable key would be called with input and data alone.
      {"function",
       {"package pkg\na.foo.b := 1\na.f(x, y) := x\n"},
       "y := input.x; data.pkg.a[y]",
       "data.pkg.a[y]: ref data.pkg.a[__localq0__]: all nodes have 0 relevant children, break\n"
       "data.pkg.a[y]: no optimization of data.pkg.a[__localq0__]: node with functions ([a.f])\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::ostringstream dbg;
    auto p = MustPlan(r.modules, r.query, &dbg);
    EXPECT_EQ(dbg.str(), r.lines);
  }
  // Shapes the compiler rejects: a number key, and a node with rules that a with statement gave a
  // shadowed child.
  std::ostringstream dbg;
  ASSERT_TRUE(PlanRaw("x = data[1]", {"package pkg\na.b := 1\n"}, &dbg).has_value());
  EXPECT_EQ(dbg.str(), "x = data[1]: no optimization of data[1]: ref[1] is type number\n");
  dbg.str("");
  ASSERT_TRUE(PlanRaw("y = input.y; x = data.pkg.a[y] with data.pkg.a.b as 2 with data.pkg.f as 3",
                      {"package pkg\na := {\"b\": 1}\nf(x) := x\n"}, &dbg)
                  .has_value());
  EXPECT_THAT(dbg.str(), HasSubstr(": no optimization of data.pkg.a[y]: node with rules ([a])\n"));
}

TEST(PlanQueries, TablesAndResultObjects) {
  // Query variables are named by what the user wrote; generated and wildcard ones are left out. File
  // names and strings are entered once.
  auto p = MustPlan({"package p\nq := 1\n"}, "x := data.p.q; y := x; _ = input.a");
  std::vector<std::string> strings;
  for (const ir::StringConst& s : p->Static->Strings) strings.push_back(s.Value);
  EXPECT_EQ(strings, (std::vector<std::string>{"x", "y", "1", "a"}));
  // The rule's statements are stamped first: the query's first statement follows the call.
  ASSERT_EQ(p->Static->Files.size(), 2u);
  EXPECT_EQ(p->Static->Files[0].Value, "mod0.lirra");
  EXPECT_EQ(p->Static->Files[1].Value, "<query>");
  EXPECT_THAT(Dump(p.get()), HasSubstr("ObjectInsertStmt &{Key:{Value:String<0>} Value:{Value:Local<3>}"));
  EXPECT_THAT(Dump(p.get()), HasSubstr("ObjectInsertStmt &{Key:{Value:String<1>} Value:{Value:Local<4>}"));
  // Built-ins that the plan calls, sorted by name, with their declarations.
  p = MustPlan({}, "x := upper(\"a\"); y := count([x])");
  ASSERT_EQ(p->Static->BuiltinFuncs.size(), 2u);
  EXPECT_EQ(p->Static->BuiltinFuncs[0].Name, "count");
  EXPECT_EQ(p->Static->BuiltinFuncs[1].Name, "upper");
  ASSERT_NE(p->Static->BuiltinFuncs[1].Decl, nullptr);
}

TEST(PlanQueries, UnplannedRules) {
  testutil::PlanOptions opts;
  opts.UnplannedRules = true;
  auto p =
      testutil::PlanModules({"package p\nq := 1\nr := 2\nf(x) := x\n", "package z\ns := 3\n"}, "x = data.p.q", opts);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  std::vector<std::string> paths;
  for (const ir::UnplannedRule& u : (*p)->UnplannedRules) {
    paths.push_back(u.Path);
    EXPECT_TRUE(u.Location.has_value());
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"data.p.f", "data.p.r", "data.z.s"}));
  // Without the option the list stays empty.
  EXPECT_TRUE(MustPlan({"package p\nq := 1\nr := 2\n"}, "x = data.p.q")->UnplannedRules.empty());
}

TEST(PlanQueries, CallErrors) {
  auto p = PlanRaw("nosuch(1)");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "illegal call: unknown operator \"nosuch\"");
  p = PlanRaw("count(1, 2, 3)");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "illegal call: wrong number of operands: got 3, want 1)");
}

TEST(PlanQueries, VoidReplacementIsNotTested) {
  // A built-in replaced by one without result is called for its effect alone: no test of its result,
  // which it never sets.
  auto body = ast::ParseBody("count([1]) with input as 1");
  ASSERT_TRUE(body.has_value());
  (**body)[0]->With[0]->Target = ast::RefTerm({ast::VarTerm("count")});
  (**body)[0]->With[0]->Value = ast::RefTerm({ast::VarTerm("internal"), ast::StringTerm("print")});
  auto p = PlanParsed({}, **body);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(QueryKinds(**p),
            "{MakeArrayStmt MakeNumberRefStmt ArrayAppendStmt CallStmt MakeObjectStmt ResultSetAddStmt}");
}

TEST(PlanQueries, WideLiteral) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's frames leave no room for this depth on the stack; the default and "
                  "address-sanitizer builds run it";
#endif
  // Planning nests one continuation per element: a literal of many elements plans in full.
  std::string q = "x = [";
  for (int i = 0; i < 50000; ++i) q += i == 0 ? "1" : ", 1";
  q += "]";
  auto p = PlanRaw(q);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ((*p)->Plans->front()->Blocks.front()->Stmts.size(), 1u + 2 * 50000 + 4);
}

TEST(PlanJSON, PlannedPoliciesRoundTrip) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> inputs = {
      {{"package p\ndefault allow := false\nallow if { some r in input.roles; r == \"admin\" }\n"}, "x = data.p"},
      {{"package pkg\na.foo.b := 1\na.bar.b := 2\ns contains x if some x in input.xs\n"},
       "x := input.x; y = data.pkg.a[x].b; z = data.pkg.s with input.xs as [1]"},
      {{}, "every x in input.xs { x > 1 }; not input.z; y := {k: v | some k, v in input.m}"},
  };
  for (const auto& [modules, query] : inputs) {
    SCOPED_TRACE(query);
    auto p = MustPlan(modules, query);
    const std::string json = ir::MarshalJSON(*p);
    ir::Policy back;
    ASSERT_TRUE(ir::UnmarshalJSON(json, &back).has_value());
    EXPECT_EQ(ir::MarshalJSON(back), json);
    EXPECT_EQ(QueryKinds(back), QueryKinds(*p));
    ASSERT_EQ(back.Funcs->size(), p->Funcs->size());
    for (size_t i = 0; i < back.Funcs->size(); ++i)
      EXPECT_EQ(Kinds((*back.Funcs)[i].get()), Kinds((*p->Funcs)[i].get()));
  }
}

}  // namespace
}  // namespace pexo::planner
