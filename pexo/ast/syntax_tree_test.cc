// Operations of the syntax-tree records: order, equality, copies, kinds of heads, rule references, rule
// sets, import names and paths, language versions of modules, and the text form of every node.
#include "pexo/ast/policy_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/testing.h"
#include "pexo/ast/annotations.h"
#include "pexo/ast/expressions.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/parser_values.h"
#include "pexo/ast/term.h"

namespace pexo::ast {
namespace {

using ostrel::HasMessage;

// Gives a parse failure two outlets: the expectation records the error text, and the caller gets
// null. Callers therefore assert on the pointer before they use it, or the test would go on to
// dereference null.
ModulePtr Parse(std::string_view text, LirraVersion v = LirraVersion::kV1) {
  ParserOptions o;
  o.lirraVersion = v;
  // The copy test counts on this setting, since it looks up the METADATA blocks in the module's
  // Annotations and on the rules.
  o.ProcessAnnotation = true;
  auto m = ParseModuleWithOpts("", text, o);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  return m ? *m : nullptr;
}

TermPtr Term(std::string_view text) {
  auto t = ParseTerm(text);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
  return t ? *t : nullptr;
}

// Returns null in two cases. A parse error is recorded here, but a body that does not hold exactly
// one expression gives null without a failure of its own. The version matters because `not x` is a
// flag on the expression under kV1 and a term form of its own under kV2.
ExprPtr OneExpr(std::string_view text, LirraVersion v = LirraVersion::kV1) {
  ParserOptions o;
  o.lirraVersion = v;
  auto b = ParseBodyWithOpts(text, o);
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
  if (!b || (*b)->size() != 1) return nullptr;
  return (**b)[0];
}

TEST(Import, NamesAndValidPaths) {
  auto m = Parse("package p\nimport data.foo.bar\nimport input\nimport data.foo.bar as baz\nimport lirra.v1\n");
  ASSERT_NE(m, nullptr);
  std::vector<std::string> names;
  for (const auto& i : m->Imports) names.push_back(ImportName(*i));
  // An alias wins over the path; otherwise the last path element is the name. So data.foo.bar
  // gives bar, the same path with an alias gives baz, and a bare root gives input itself.
  EXPECT_THAT(names, testing::ElementsAre("bar", "input", "baz", "v1"));

  struct Case {
    std::string_view path;
    std::string_view want;  // empty: valid
  };
  // The checks have an order that the messages reveal. A term that is neither reference nor
  // variable fails first, then a wrong root, then a non-string element. So foo.bar fails on its
  // root although its elements are strings, while data.a[1] passes the root and fails on the
  // number.
  const Case kCases[] = {
      {"data", ""},
      {"input", ""},
      {"data.a.b", ""},
      {"input[\"x\"]", ""},
      {"foo", "invalid path foo: path must begin with input or data"},
      {"foo.bar", "invalid path foo.bar: path must begin with input or data"},
      {"data.a[1]", "invalid path data.a[1]: path elements must be strings"},
      {"data[x]", "invalid path data[x]: path elements must be strings"},
      {"\"s\"", "invalid path \"s\": path must be ref or var"},
      {"1", "invalid path 1: path must be ref or var"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    TermPtr t = Term(c.path);
    ASSERT_NE(t, nullptr);
    // A bare root name reads as a one-element reference; test the variable form too.
    auto st = IsValidImportPath(t);
    if (c.want.empty()) {
      EXPECT_THAT(st, ostrel::IsOk());
    } else {
      EXPECT_THAT(st, HasMessage(std::string(c.want)));
    }
  }
  // These terms are built by hand because the parser does not yield a plain variable for a bare
  // root name. Both forms must give the same verdict and the same message.
  EXPECT_THAT(IsValidImportPath(VarTerm("input")), ostrel::IsOk());
  EXPECT_THAT(IsValidImportPath(VarTerm("foo")), HasMessage("invalid path foo: path must begin with input or data"));
}

TEST(Module, LanguageVersionOfSpan) {
  struct Case {
    LirraVersion min, max, want;
  };
  // A span that starts at kV0 and reaches kV1 or beyond gives the combined kV0V1, even when it
  // ends at kV2. The other rows give their lower bound, so kV1 to kV2 reads as kV1. An undefined
  // span stays undefined.
  const Case kCases[] = {
      {LirraVersion::kV0, LirraVersion::kV1, LirraVersion::kV0V1},
      {LirraVersion::kV1, LirraVersion::kV2, LirraVersion::kV1},
      {LirraVersion::kV0, LirraVersion::kV2, LirraVersion::kV0V1},
      {LirraVersion::kV2, LirraVersion::kV2, LirraVersion::kV2},
      {LirraVersion::kUndefined, LirraVersion::kUndefined, LirraVersion::kUndefined},
  };
  for (const Case& c : kCases) {
    Module m;
    m.lirraVersion = LirraVersionSpan::Unchecked(c.min, c.max);
    EXPECT_EQ(m.lirraVersionOf(), c.want);
  }
  // The other direction: the combined version opens out into a span with two different bounds.
  EXPECT_EQ(LirraVersionSpan::FromVersion(LirraVersion::kV0V1),
            LirraVersionSpan::Unchecked(LirraVersion::kV0, LirraVersion::kV1));
}

TEST(Module, OrderAndEquality) {
  auto pq = Parse("package a\np := 1\nq := 2\n");
  auto pqr = Parse("package a\np := 1\nq := 2\nr := 3\n");
  auto commented = Parse("# note\npackage a\n\n# other\np := 1\nq := 2\n");
  auto prefix = Parse("package a\n");
  auto longer = Parse("package a.b\n");
  ASSERT_TRUE(pq && pqr && commented && prefix && longer);
  // The rules of pq are a leading part of those of pqr, so the shorter module sorts first. The
  // next line swaps the operands to check that the sign flips with them.
  EXPECT_LT(Compare(pq.get(), pqr.get()), 0);
  EXPECT_GT(Compare(pqr.get(), pq.get()), 0);
  // Comments and the language-version span take no part.
  commented->lirraVersion = LirraVersionSpan::Unchecked(LirraVersion::kV0, LirraVersion::kV0);
  EXPECT_TRUE(Equal(pq.get(), commented.get()));
  // Package paths follow the same prefix rule, so a sorts before a.b.
  EXPECT_LT(Compare(prefix.get(), longer.get()), 0);
  EXPECT_LT(Compare(nullptr, prefix.get()), 0);
  // The cast gives the call a type from which the Module overload can be chosen; two bare nullptr
  // arguments would carry none. Two null modules compare equal, while a null one sorts before a
  // real one.
  EXPECT_EQ(Compare(static_cast<const Module*>(nullptr), nullptr), 0);

  // The first two imports have the same path, so only the alias can separate them. The first and
  // the third have no alias, so only the path can.
  auto imps = Parse("package a\nimport data.a\nimport data.a as x\nimport data.b\n");
  ASSERT_NE(imps, nullptr);
  EXPECT_LT(Compare(imps->Imports[0].get(), imps->Imports[1].get()), 0);  // no alias first
  EXPECT_LT(Compare(imps->Imports[0].get(), imps->Imports[2].get()), 0);  // by path value
}

TEST(Module, CopyIsDeepAndRelinked) {
  // The source has a package block, a rule block, an import and an else branch, so each kind of
  // link that a copy must rebuild occurs at least once.
  auto m = Parse(
      "# METADATA\n# title: pkg\npackage a\nimport data.x\n"
      "# METADATA\n# title: r\np := 1 if { input.a } else := 2\n");
  ASSERT_NE(m, nullptr);
  auto cp = Copy(*m);
  ASSERT_TRUE(Equal(cp.get(), m.get()));
  // Every copied rule, down the else chain, points to the copy.
  for (const auto& r : cp->Rules) {
    // The walk follows Else because a branch carries its own Module link. One left on the source
    // would point into the wrong tree, and would dangle once the source is freed.
    for (const Rule* e = r.get(); e != nullptr; e = e->Else.get()) EXPECT_EQ(e->Module, cp.get());
  }
  // Blocks are bound to the copied statements.
  ASSERT_EQ(cp->Annotations.size(), 2u);
  EXPECT_EQ(NodePtr(cp->Annotations[0]->node), cp->Package.get());
  EXPECT_EQ(NodePtr(cp->Annotations[1]->node), cp->Rules[0].get());
  ASSERT_EQ(cp->Rules[0]->Annotations.size(), 1u);
  // The rule's block is reachable both from the module's list and from the rule's own list. Both
  // routes must end at the copied rule.
  EXPECT_EQ(NodePtr(cp->Rules[0]->Annotations[0]->node), cp->Rules[0].get());
  // Locations are shared, terms are not.
  EXPECT_EQ(cp->Rules[0]->Location, m->Rules[0]->Location);
  EXPECT_NE(cp->Rules[0]->Head->Value.get(), m->Rules[0]->Head->Value.get());
  // From here on only the copy is changed, in its head value, package path and import path. The
  // source's text is printed afterwards, so any node still shared between the two would show up
  // there.
  cp->Rules[0]->Head->Value = IntNumberTerm(7);
  cp->Package->Path = Term("data.z");
  cp->Imports[0]->Path = Term("data.y");
  // The expected text also shows what printing fills in. Each block becomes one line of JSON with
  // its scope, though the source gave only a title, and the else branch without a body gets `{
  // true }`.
  EXPECT_EQ(String(*m),
            "# METADATA\n# {\"scope\":\"package\",\"title\":\"pkg\"}\npackage a\n\nimport data.x\n\n"
            "# METADATA\n# {\"scope\":\"rule\",\"title\":\"r\"}\np := 1 if { input.a } else = 2 if { true }");
  EXPECT_FALSE(Equal(cp.get(), m.get()));
}

TEST(Comment, TextAndEquality) {
  auto m = Parse("package a\n# note\n#\n");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->Comments.size(), 2u);
  // The text includes the leading `#`, so a comment with nothing after it prints as a lone `#` and
  // not as an empty string.
  EXPECT_EQ(String(*m->Comments[0]), "# note");
  EXPECT_EQ(String(*m->Comments[1]), "#");
  auto cp = Copy(*m->Comments[0]);
  EXPECT_TRUE(Equal(cp.get(), m->Comments[0].get()));
  EXPECT_FALSE(Equal(m->Comments[0].get(), m->Comments[1].get()));
}

TEST(Head, KindsOfNewHeads) {
  struct Case {
    HeadPtr head;
    std::string ref;
    DocKind doc;
    std::string rule_kind;  // "single", "multi" or the error
  };
  auto k = VarTerm("k");
  auto v = VarTerm("v");
  // Key and value together decide the kind. A key alone makes a partial set, and the key stays out
  // of the reference. A key with a value makes a partial object, and the key becomes part of the
  // reference, as in p[k]. With neither, there is still a document kind, but the rule kind is an
  // error.
  const Case kCases[] = {
      {NewHead("p"), "p", DocKind::CompleteDoc, "unreachable"},
      {NewHead("p", k), "p", DocKind::PartialSetDoc, "multi"},
      {NewHead("p", k, v), "p[k]", DocKind::PartialObjectDoc, "single"},
      {NewHead("p", nullptr, v), "p", DocKind::CompleteDoc, "single"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ref);
    std::string ref;
    // Writes the first term bare and each later one in brackets, so the terms p and k come out as
    // p[k].
    for (const auto& t : HeadRef(*c.head)) ref += ref.empty() ? t->String() : "[" + t->String() + "]";
    EXPECT_EQ(ref, c.ref);
    EXPECT_EQ(GetDocKind(*c.head), c.doc);
    auto kind = GetRuleKind(*c.head);
    EXPECT_EQ(kind ? (*kind == RuleKind::SingleValueRules ? "single" : "multi") : kind.error().message(), c.rule_kind);
  }

  // The variable x inside the first reference makes it dynamic and the document a partial object.
  // The second reference, p.q, holds no variable, so it names a complete document although it has
  // two elements.
  auto m = Parse("package a\np.q[x] := 1 if { x := 1 }\np.q := 1 if { true }\n");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(HasDynamicRef(*m->Rules[0]->Head));
  EXPECT_EQ(GetDocKind(*m->Rules[0]->Head), DocKind::PartialObjectDoc);
  EXPECT_FALSE(HasDynamicRef(*m->Rules[1]->Head));
  EXPECT_EQ(GetDocKind(*m->Rules[1]->Head), DocKind::CompleteDoc);
  EXPECT_FALSE(HasDynamicRef(*NewHead("p")));
}

TEST(Rule, RefAndPath) {
  auto m = Parse("package a.b\np.q[x] := 1 if { x := 1 }\np := 1\nr contains x if { x := 1 }\nf(x) := 1 if { x }\n");
  ASSERT_NE(m, nullptr);
  struct Case {
    size_t rule;
    std::string ref, path;
  };
  // The reference is the package path followed by the head's reference, variables included. The
  // path stops before the first variable, so data.a.b.p.q[x] shortens to data.a.b.p.q. The key of
  // `contains` and the arguments of a function appear in neither.
  const Case kCases[] = {
      {0, "data.a.b.p.q[x]", "data.a.b.p.q"},
      {1, "data.a.b.p", "data.a.b.p"},
      {2, "data.a.b.r", "data.a.b.r"},
      {3, "data.a.b.f", "data.a.b.f"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ref);
    auto ref = RuleRef(*m->Rules[c.rule]);
    auto path = RulePath(*m->Rules[c.rule]);
    ASSERT_TRUE(ref && path);
    EXPECT_EQ((*ref)->String(), c.ref);
    EXPECT_EQ((*path)->String(), c.path);
  }
  Rule made;
  made.Head = NewHead("p", VarTerm("k"), IntNumberTerm(1));
  // A rule built by hand has no package of its own; the prefix data.a.b comes through this link to
  // the module.
  made.Module = m.get();
  EXPECT_EQ((*RuleRef(made))->String(), "data.a.b.p[k]");
  EXPECT_EQ((*RulePath(made))->String(), "data.a.b.p");
  made.Module = nullptr;
  // Without a module there is no prefix to build on, and both functions report this through their
  // result, so callers have to check it before dereferencing.
  EXPECT_THAT(RuleRef(made), HasMessage("assertion failed"));
  EXPECT_THAT(RulePath(made), HasMessage("assertion failed"));
}

TEST(Rule, OrderEqualityAndCopy) {
  auto m = Parse("package a\np := 1\ndefault p := 1\np = 1\np := 1 if { x } else := 2 if { y } else := 3\n");
  ASSERT_NE(m, nullptr);
  const Rule* plain = m->Rules[0].get();
  const Rule* def = m->Rules[1].get();
  const Rule* unify = m->Rules[2].get();
  EXPECT_GT(Compare(def, plain), 0);                            // the default one sorts after
  EXPECT_LT(Compare(plain->Head.get(), unify->Head.get()), 0);  // := before =

  // Location and keywords take no part.
  auto other = Parse("package a\n\n\np := 1\n");
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(Equal(plain, other->Rules[0].get()));
  auto with_kw = Copy(*plain->Head);
  // The extra keyword goes to the copied head alone, so the comparison that follows differs in
  // nothing but keywords.
  with_kw->keywords->push_back(internal::Token::kIf);
  EXPECT_EQ(Compare(with_kw.get(), plain->Head.get()), 0);

  // A two-step else chain is copied whole; the copies keep the module link; head copies lose keywords.
  const Rule& chain = *m->Rules[3];
  // Without keywords in the source, the emptiness check on the copies below would pass without
  // proving anything.
  ASSERT_FALSE(chain.Head->keywords->empty());
  auto cp = Copy(chain);
  int n = 0;
  // Steps through both chains in parallel. The assertion on b comes first because a copy longer
  // than its source would otherwise lead to a null dereference.
  for (const Rule *a = cp.get(), *b = &chain; a != nullptr; a = a->Else.get(), b = b->Else.get(), ++n) {
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // Copying a single rule keeps the link to the source's module, unlike copying a whole module,
    // which points the rules at the new one.
    EXPECT_EQ(a->Module, b->Module);
    EXPECT_TRUE(a->Head->keywords->empty());
  }
  // Three steps: the rule itself and its two else branches.
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(Equal(cp.get(), &chain));
}

TEST(RuleSet, AddMergeDiffEqual) {
  auto m = Parse("package a\np := 1\np := 1\nq := 2\nr := 3\n");
  ASSERT_NE(m, nullptr);
  // The first two are separate objects with equal content, which lets the test tell equality by
  // content from equality by pointer.
  const RulePtr &a = m->Rules[0], &a2 = m->Rules[1], &b = m->Rules[2], &c = m->Rules[3];
  RuleSet s;
  s.Add(a);
  s.Add(a);
  s.Add(a2);  // equal to a
  EXPECT_EQ(s.size(), 1u);
  RuleSet ab, bc, just_b, ba;
  ab.Add(a);
  ab.Add(b);
  bc.Add(b);
  bc.Add(c);
  just_b.Add(b);
  ba.Add(b);
  ba.Add(a);
  // q is in both sets and must come out once.
  EXPECT_EQ(ab.Merge(bc).String(), "{p := 1 if { true }, q := 2 if { true }, r := 3 if { true }}");
  // This also shows that Merge left ab alone: had r been added to it, the difference would be p
  // and r.
  EXPECT_EQ(ab.Diff(just_b).String(), "{p := 1 if { true }}");
  // The two sets were filled in opposite order, which must not matter.
  EXPECT_TRUE(ab.Equal(ba));
  EXPECT_FALSE(ab.Equal(bc));
  EXPECT_TRUE(ab.Contains(*a2));
  EXPECT_EQ(RuleSet().String(), "{}");
  // The module has two equal rules named p, and the set built from them keeps one.
  EXPECT_EQ(ModuleRuleSet(*m, "p").size(), 1u);
  EXPECT_TRUE(ModuleRuleSet(*m, "z").empty());
}

TEST(Expr, OrderByFormIndexAndNegation) {
  ParserOptions v2;
  v2.lirraVersion = LirraVersion::kV2;
  // One expression of each form at index 0, in the order the forms rank.
  const char* kForms[] = {"some x", "x", "f(x)", "every x in xs { x }", "not x", "a and b", "a or b"};
  // Each form is parsed in a body of its own, so every index is 0 and cannot decide the
  // comparison. The kV2 reading is needed for `and`, `or` and the separate form of `not`.
  std::vector<ExprPtr> exprs;
  for (const char* f : kForms) {
    auto e = OneExpr(f, LirraVersion::kV2);
    ASSERT_NE(e, nullptr) << f;
    exprs.push_back(e);
  }
  for (size_t i = 0; i + 1 < exprs.size(); ++i) {
    SCOPED_TRACE(kForms[i]);
    EXPECT_LT(Compare(exprs[i].get(), exprs[i + 1].get()), 0);
  }
  // A default expression holds no terms at all, and that state ranks before every form in the
  // list.
  Expr empty;
  EXPECT_LT(Compare(&empty, exprs[0].get()), 0);

  // The index decides before the terms; a negated expression sorts after the plain one.
  auto b = ParseBody("z; a");
  ASSERT_TRUE(b.has_value());
  // By terms alone, a would sort before z. The result goes the other way because z has index 0 and
  // a has index 1.
  EXPECT_LT(Compare((**b)[0].get(), (**b)[1].get()), 0);
  auto x = OneExpr("x");
  auto notx = OneExpr("not x");
  ASSERT_TRUE(x && notx);
  EXPECT_LT(Compare(x.get(), notx.get()), 0);
  // Negation adds one to the hash, so an expression and its negation do not collide through their
  // shared terms.
  EXPECT_EQ(notx->Hash(), x->Hash() + 1);

  // Locations and generated flags are invisible to equality.
  auto b1 = ParseBody("x\ny");
  auto b2 = ParseBody("x;    y");
  ASSERT_TRUE(b1 && b2);
  (**b2)[0]->Generated = true;
  EXPECT_EQ((*b1)->Compare(**b2), 0);
}

TEST(Expr, ComplementGroundAndCopies) {
  auto notx = OneExpr("not x");
  ASSERT_NE(notx, nullptr);
  auto c = notx->Complement();
  EXPECT_FALSE(c->Negated);
  // The complement flips the flag on a new expression and keeps the same term pointer, so a change
  // made to that term through one is seen through the other.
  EXPECT_EQ(std::get<TermPtr>(c->Terms).get(), std::get<TermPtr>(notx->Terms).get());

  EXPECT_TRUE(OneExpr("\"a\" == \"b\"")->IsGround());
  EXPECT_FALSE(OneExpr("some x")->IsGround());
  // The domain and the body hold no variable from outside, yet the expression is not ground: the
  // variable it declares is enough.
  EXPECT_FALSE(OneExpr("every x in [1] { true }")->IsGround());
  EXPECT_TRUE(Expr().IsGround());

  auto e = OneExpr("x = [1, y] with input as {\"a\": z}");
  ASSERT_NE(e, nullptr);
  auto cp = e->Copy();
  EXPECT_EQ(Compare(cp.get(), e.get()), 0);
  EXPECT_NE(cp->With[0].get(), e->With[0].get());
  EXPECT_EQ(cp->Location, e->Location);
  // Element 0 of a call is its operator, so element 2 is the right-hand array. The full copy must
  // have its own, although it shares the location.
  EXPECT_NE(std::get<std::vector<TermPtr>>(cp->Terms)[2].get(), std::get<std::vector<TermPtr>>(e->Terms)[2].get());
}

TEST(Expr, FormsOperatorsAndVariants) {
  auto eq = OneExpr("x = y");
  auto assign = OneExpr("x := y");
  ASSERT_TRUE(eq && assign);
  EXPECT_TRUE(IsEquality(*eq));
  EXPECT_FALSE(IsAssignment(*eq));
  EXPECT_TRUE(IsAssignment(*assign));
  EXPECT_FALSE(IsEquality(*assign));

  auto plus = OneExpr("plus(x, y, z)");
  ASSERT_NE(plus, nullptr);
  ASSERT_NE(Operator(*plus), nullptr);
  EXPECT_EQ(Operator(*plus)->String(), "plus");
  EXPECT_EQ(OperatorTerm(*plus)->String(), "plus");
  EXPECT_EQ(Operand(*plus, 0)->String(), "x");
  EXPECT_EQ(Operand(*plus, 2)->String(), "z");
  // Operands are counted without the operator: 0 is x, 2 is z, and an index past the last one
  // gives null.
  EXPECT_EQ(Operand(*plus, 3), nullptr);
  EXPECT_EQ(Operands(*plus).size(), 3u);
  auto single = OneExpr("x");
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(Operator(*single), nullptr);
  EXPECT_EQ(OperatorTerm(*single), nullptr);
  EXPECT_EQ(Operand(*single, 0), nullptr);
  EXPECT_TRUE(Operands(*single).empty());
  // An expression made of a single term is no call. Reading its operator gives null, but writing
  // one has to fail with an error.
  EXPECT_THAT(SetOperator(*single, VarTerm("f")), HasMessage(testing::HasSubstr("not a call")));
  // Replaces the operator in place and leaves the operands untouched, as the printed text shows.
  ASSERT_THAT(SetOperator(*plus, RefTerm({VarTerm("minus")})), ostrel::IsOk());
  EXPECT_EQ(plus->String(), "minus(x, y, z)");

  auto v2 = [](std::string_view t) { return OneExpr(t, LirraVersion::kV2); };
  EXPECT_TRUE(IsSome(*OneExpr("some x")));
  EXPECT_TRUE(IsEvery(*OneExpr("every x in xs { x }")));
  EXPECT_TRUE(IsNot(*v2("not x")));
  // A kV2 negation counts as both IsNot and IsNegated, whereas the kV1 one on the next line is
  // recognised by its flag.
  EXPECT_TRUE(IsNegated(*v2("not x")));
  EXPECT_TRUE(IsNegated(*OneExpr("not x")));
  EXPECT_TRUE(IsAnd(*v2("a and b")));
  EXPECT_TRUE(IsOr(*v2("a or b")));

  // Variants share the terms; the expression they come from keeps its modifiers.
  auto w = OneExpr("x with input as 1");
  ASSERT_NE(w, nullptr);
  auto more = IncludeWith(*w, RefTerm({VarTerm("data"), StringTerm("a")}), IntNumberTerm(2));
  EXPECT_EQ(more->With.size(), 2u);
  EXPECT_EQ(w->With.size(), 1u);
  EXPECT_EQ(std::get<TermPtr>(more->Terms).get(), std::get<TermPtr>(w->Terms).get());
  EXPECT_EQ(more->String(), "x with input as 1 with data.a as 2");
  auto bare = ComplementNoWith(*w);
  EXPECT_TRUE(bare->Negated);
  EXPECT_TRUE(bare->With.empty());
  EXPECT_TRUE(NoWith(*w)->With.empty());
  // Despite the name, the result still has terms: it points to the same ones, and only the
  // modifiers are duplicated.
  auto cp = CopyWithoutTerms(*w);
  EXPECT_NE(cp->With[0].get(), w->With[0].get());
  EXPECT_EQ(std::get<TermPtr>(cp->Terms).get(), std::get<TermPtr>(w->Terms).get());

  // Operators are references that start with a variable, so eq and f are collected along with x
  // and y. With SkipRefCallHead set, only the operands' variables remain.
  EXPECT_EQ(Vars(*OneExpr("x = f(y)")).String(), "[eq f x y]");
  VarVisitorParams skip;
  skip.SkipRefCallHead = true;
  EXPECT_EQ(Vars(*OneExpr("x = f(y)"), skip).String(), "[x y]");
  auto every = OneExpr("every k, v in xs { k = v }");
  ASSERT_NE(every, nullptr);
  // Only the two loop variables are reported; xs, the domain, is not.
  EXPECT_EQ(KeyValueVars(*std::get<std::shared_ptr<Every>>(every->Terms)).String(), "[k v]");
}

TEST(Body, AppendSetsIndex) {
  auto b = ParseBody("a; b");
  ASSERT_TRUE(b.has_value());
  auto e = OneExpr("c");
  AppendExpr(**b, e);
  // The expression was parsed alone at index 0. Appending it to two others changes the caller's
  // own object to index 2 and does not work on a copy.
  EXPECT_EQ(e->Index, 2);
  EXPECT_EQ((*b)->String(), "a; b; c");
}

TEST(TextForm, Nodes) {
  struct Case {
    std::string_view in;
    LirraVersion v;
    std::string_view want;
  };
  // Printing spells out what the source may omit: a rule without a body gets `{ true }` and a head
  // without a value gets `= true`, while a default rule gets no body. An `=` with two operands
  // prints infix, but `:=` inside a body and eq with three arguments print as calls.
  static constexpr Case kCases[] = {
      {"package p", LirraVersion::kV1, "package p\n"},
      {"package p\nimport data.x\nq := 1\nr := 2", LirraVersion::kV1,
       "package p\n\nimport data.x\n\nq := 1 if { true }\nr := 2 if { true }"},
      {"package p\nq := 1\nr := 2", LirraVersion::kV1, "package p\n\nq := 1 if { true }\nr := 2 if { true }"},
      {"package p\nallow if input.x", LirraVersion::kV1, "package p\n\nallow = true if { input.x }"},
      {"package p\nallow { input.x }", LirraVersion::kV0, "package p\n\nallow = true { input.x }"},
      {"package p\ndefault allow := false", LirraVersion::kV0, "package p\n\ndefault allow := false"},
      {"package p\nf(x) := y if { y := x }", LirraVersion::kV1, "package p\n\nf(x) := y if { assign(y, x) }"},
      {"package p\np contains x if { q[x] }", LirraVersion::kV1, "package p\n\np contains x if { q[x] }"},
      {"package p\np[x] { q[x] }", LirraVersion::kV0, "package p\n\np[x] { q[x] }"},
      // A reference head with a key prints `contains` in every version.
      {"package p\na.b contains x if { q[x] }", LirraVersion::kV1, "package p\n\na.b contains x if { q[x] }"},
      {"package p\nf(x) = 1 if { x } else = 2", LirraVersion::kV1,
       "package p\n\nf(x) = 1 if { x } else = 2 if { true }"},
      // An else without value: two spaces before the opener.
      {"package p\np := 1 if { x } else if { false }", LirraVersion::kV1,
       "package p\n\np := 1 if { x } else = true if { false }"},
      {"package p\np := 1 { x } else { false }", LirraVersion::kV0, "package p\n\np := 1 { x } else = true { false }"},
      {"package p\np if { not x = 1 with input as 1 }", LirraVersion::kV1,
       "package p\n\np = true if { not x = 1 with input as 1 }"},
      {"package p\np if { eq(x, 1, 2) }", LirraVersion::kV1, "package p\n\np = true if { eq(x, 1, 2) }"},
      {"package p\np if { every k, v in xs { k = v } }", LirraVersion::kV1,
       "package p\n\np = true if { every k, v in xs { k = v } }"},
      {"package p\np if { some k, v in xs; some x in xs; some y, z }", LirraVersion::kV1,
       "package p\n\np = true if { some k, v in xs; some x in xs; some y, z }"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto m = Parse(c.in, c.v);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(String(*m), c.want);
  }
}

TEST(TextForm, VersionOfRulesAndAbsentParts) {
  auto m = Parse("package p\np contains x if { q[x] }\nr if { true }\n", LirraVersion::kV1);
  ASSERT_NE(m, nullptr);
  // A rule without module prints like v1; a module valid for v0 only prints braces and brackets; one
  // valid from v0 to v1 prints the v1 forms, in its own text and in its rules' texts.
  Rule lone = *m->Rules[0];
  // Only this copy loses the link; the rule in the module keeps its own for the checks below.
  lone.Module = nullptr;
  EXPECT_EQ(String(lone), "p contains x if { q[x] }");
  m->lirraVersion = LirraVersionSpan::Unchecked(LirraVersion::kV0, LirraVersion::kV0);
  // The same tree now prints differently: the form is chosen from the module's span at printing
  // time, not fixed when the rule was parsed.
  EXPECT_EQ(String(*m->Rules[0]), "p[x] { q[x] }");
  EXPECT_EQ(String(*m), "package p\n\np[x] { q[x] }\nr = true { true }");
  m->lirraVersion = LirraVersionSpan::Unchecked(LirraVersion::kV0, LirraVersion::kV1);
  EXPECT_EQ(String(*m->Rules[0]), "p contains x if { q[x] }");
  EXPECT_EQ(String(*m), "package p\n\np contains x if { q[x] }\nr = true if { true }");

  std::string buf;
  ASSERT_TRUE(AppendText(buf, static_cast<const Module*>(nullptr)).has_value());
  EXPECT_EQ(buf, "<nil module>");
  Module no_pkg;
  EXPECT_EQ(String(no_pkg), "<illegal nil package>\n");
  Package only_data;
  only_data.Path = Term("data");
  EXPECT_EQ(String(only_data), "package <illegal path \"data\">");

  Head named;
  named.Name = "p";
  EXPECT_EQ(String(named), "p");
  // With this flag set, the reference list takes the place of Name, and an empty list prints as
  // nothing.
  named.HasReference = true;  // present but empty: nothing for the name
  EXPECT_EQ(String(named), "");

  Expr absent;
  EXPECT_THAT(absent.AppendText(buf), HasMessage(testing::StartsWith("unsupported expr terms type: ")));
  // String has no way to report the error that AppendText returns, so it yields an empty text.
  EXPECT_EQ(absent.String(), "");
}

TEST(TextForm, LogicalOperandsAndNegatedBodies) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Parentheses stay where dropping them would change the tree. `and` binds tighter than `or`, so
  // `a and b or c` needs none, while `a or (b or c)` keeps them because a plain chain groups to
  // the left. An operand whose text starts with a brace keeps them too, or it would read as a
  // body; `set()` starts with none and loses them.
  static constexpr Case kCases[] = {
      {"(a or b) and c", "(a or b) and c"},
      {"a or b or c", "a or b or c"},
      {"a or (b or c)", "a or (b or c)"},
      {"a and b or c", "a and b or c"},
      {"a or b and c", "a or b and c"},
      {"a and (b and c)", "a and (b and c)"},
      {"{ a; b } or c", "{ a; b } or c"},
      {"{ a } or c", "{ a } or c"},
      {"(a with input as 1) or b", "(a with input as 1) or b"},
      {"x or ({1, 2})", "x or ({1, 2})"},
      {"x or ({})", "x or ({})"},
      {"x or (set())", "x or set()"},
      {"x or ({1}[0])", "x or ({1}[0])"},
      {"not (a or b)", "not (a or b)"},
      {"not (not x)", "not (not x)"},
      {"not ({\"a\": 1})", "not ({\"a\": 1})"},
      {"not (x with input as 1)", "not (x with input as 1)"},
      {"not x", "not x"},
      {"not { x; y }", "not {x; y}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto e = OneExpr(c.in, LirraVersion::kV2);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->String(), c.want);
  }
}

}  // namespace
}  // namespace pexo::ast
