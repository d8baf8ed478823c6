#include "pexo/ast/visitor.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pexo/ast/parser.h"
#include "pexo/ast/visit.h"

namespace pexo::ast {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

ModulePtr MustParse(std::string_view text) {
  ParserOptions o;
  o.ProcessAnnotation = true;
  auto m = ParseModuleWithOpts("x.lirra", text, o);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  return m ? *m : nullptr;
}

// One word per node: its kind, and for scalars and variables their text.
std::string Describe(NodeRef n) {
  switch (n.kind()) {
    case NodeRef::Kind::kAbsent:
      return "absent";
    case NodeRef::Kind::kModule:
      return "module";
    case NodeRef::Kind::kPackage:
      return "package";
    case NodeRef::Kind::kImport:
      return "import";
    case NodeRef::Kind::kComment:
      return "comment";
    case NodeRef::Kind::kRule:
      return "rule";
    case NodeRef::Kind::kHead:
      return "head";
    case NodeRef::Kind::kArgs:
      return "args";
    case NodeRef::Kind::kBody:
      return "body";
    case NodeRef::Kind::kExpr:
      return "expr";
    case NodeRef::Kind::kWith:
      return "with";
    case NodeRef::Kind::kTerm:
      return "term";
    case NodeRef::Kind::kSomeDecl:
      return "some";
    case NodeRef::Kind::kEvery:
      return "every";
    case NodeRef::Kind::kLogicalAnd:
      return "and";
    case NodeRef::Kind::kLogicalOr:
      return "or";
    case NodeRef::Kind::kAnnotations:
      return "annotations";
    case NodeRef::Kind::kValue:
      break;
  }
  const Value& v = *n.value();
  switch (v.kind()) {
    case ValueKind::kVar:
    case ValueKind::kBoolean:
    case ValueKind::kString:
    case ValueKind::kNumber:
      return v.String();
    case ValueKind::kRef:
      return "ref";
    case ValueKind::kCall:
      return "call";
    case ValueKind::kObject:
      return "object";
    default:
      return "value";
  }
}

std::vector<std::string> GenericOrder(NodeRef x, FnRef<bool(NodeRef)> skip = [](NodeRef) { return false; }) {
  std::vector<std::string> out;
  GenericVisitor([&](NodeRef n) {
    out.push_back(Describe(n));
    return skip(n);
  }).Walk(x);
  return out;
}

TEST(GenericVisitor, ModuleChildrenInFixedOrder) {
  auto m = MustParse("package a\nimport data.q\nimport input.r as s\n# METADATA\n# title: t\np := 1\nq := 2\n# c\n");
  ASSERT_NE(m, nullptr);
  // Rules before annotation blocks and comments, although the module stores the blocks first.
  const std::vector<std::string> want = {
      "module",  "package", "ref",  "term", "data", "term", "\"a\"",                           // package
      "import",  "term",    "ref",  "term", "data", "term", "\"q\"",                           // import 1
      "import",  "term",    "ref",  "term", "input", "term", "\"r\"", "s",                     // import 2
      "rule",    "head",    "p",    "term", "1",    "body", "expr",   "term", "true",          // rule 1
      "rule",    "head",    "q",    "term", "2",    "body", "expr",   "term", "true",          // rule 2
      "annotations", "comment", "comment", "comment"};
  EXPECT_THAT(GenericOrder(NodeRef(*m)), ElementsAreArray(want));
}

TEST(GenericVisitor, TrueSkipsChildrenButNotSiblings) {
  auto m = MustParse("package a\np if { x := 1 } else := 2\nq := 3\n");
  ASSERT_NE(m, nullptr);
  auto order = GenericOrder(NodeRef(*m), [](NodeRef n) { return n.rule() != nullptr; });
  EXPECT_THAT(order, ElementsAre("module", "package", "ref", "term", "data", "term", "\"a\"", "rule", "rule"));
}

TEST(GenericVisitor, ObjectMembersInKeyOrderAndCallTermsWithoutList) {
  auto b = ParseBody(R"(x := {"b": 1, "a": 2}; f(y))");
  ASSERT_TRUE(b.has_value());
  auto order = GenericOrder(NodeRef(**b));
  EXPECT_THAT(order, ElementsAre("body", "expr", "term", "ref", "term", "assign", "term", "x", "term", "object",
                                 "term", "\"a\"", "term", "2", "term", "\"b\"", "term", "1",  //
                                 "expr", "term", "ref", "term", "f", "term", "y"));
}

TEST(GenericVisitor, AbsentIsOffered) {
  std::vector<std::string> out = GenericOrder(NodeRef());
  EXPECT_THAT(out, ElementsAre("absent"));
}

TEST(TypedWalks, HeadNamesAndAliases) {
  auto m = MustParse("package a\nimport data.foo\np.q := 1 if { input.x }\n");
  ASSERT_NE(m, nullptr);
  // An import without alias and a reference head without name give empty variables.
  std::vector<std::string> vars;
  WalkVars(NodeRef(*m->Imports[0]), [&](const Var& v) {
    vars.push_back("<" + std::string(v.name()) + ">");
    return false;
  });
  EXPECT_THAT(vars, ElementsAre("<data>", "<>"));

  // The head's reference is not walked; references in the body are.
  std::vector<std::string> refs;
  WalkRefs(NodeRef(*m->Rules[0]), [&](const Ref& r) {
    refs.push_back(r.String());
    return false;
  });
  EXPECT_THAT(refs, ElementsAre("input.x"));
}

TEST(TypedWalks, EachKindAndSkipping) {
  auto m = MustParse("package a\nf(x) := y if { y := [z | z := x + 1] } \ng if { input.a with input.b as 1 }\n");
  ASSERT_NE(m, nullptr);
  int bodies = 0;
  WalkBodies(NodeRef(*m), [&](const Body&) {
    ++bodies;
    return false;
  });
  EXPECT_EQ(bodies, 3);  // two rule bodies and the comprehension's
  int withs = 0;
  WalkWiths(NodeRef(*m), [&](const With&) {
    ++withs;
    return false;
  });
  EXPECT_EQ(withs, 1);
  // True for an expression keeps the walk out of it: the comprehension's expression is not reached.
  int exprs = 0;
  WalkExprs(NodeRef(*m), [&](const Expr&) {
    ++exprs;
    return true;
  });
  EXPECT_EQ(exprs, 2);
  int terms = 0;
  WalkTerms(NodeRef(*m->Rules[1]), [&](const Term&) {
    ++terms;
    return false;
  });
  // head: value true; body: input.a (term, input, a), with: target (input, b), value 1.
  EXPECT_EQ(terms, 1 + 3 + 3 + 1);
}

TEST(WalkRules, FollowsElseChains) {
  auto m = MustParse("package a\nr := 1 if { input.a } else := 2 if { input.b } else := 3\ns := 4\n");
  ASSERT_NE(m, nullptr);
  std::vector<std::string> seen;
  WalkRules(NodeRef(*m), [&](const Rule& r) {
    seen.push_back(r.Head->Value->String());
    return false;
  });
  EXPECT_THAT(seen, ElementsAre("1", "2", "3", "4"));
  seen.clear();
  WalkRules(NodeRef(*m), [&](const Rule& r) {
    seen.push_back(r.Head->Value->String());
    return seen.back() == "2";
  });
  EXPECT_THAT(seen, ElementsAre("1", "2", "4"));
}

TEST(WalkNodes, OnlyLocatedNodes) {
  auto m = MustParse("package a\np if { not input.x; [y | y := 1] }\n");
  ASSERT_NE(m, nullptr);
  std::vector<std::string> nodes;
  WalkNodes(NodeRef(*m), [&](NodeRef n) {
    nodes.push_back(Describe(n));
    return false;
  });
  EXPECT_EQ(nodes.front(), "package");
  for (const auto& n : nodes) EXPECT_NE(n, "module");
  std::vector<std::string> closures;
  WalkClosures(NodeRef(*m), [&](NodeRef n) {
    closures.push_back(Describe(n));
    return false;
  });
  EXPECT_THAT(closures, ElementsAre("value"));  // the comprehension; `not x` is a negated expression
}

TEST(VarVisitor, HeadsModulesAndFlags) {
  auto m = MustParse("package a\nimport data.q as w\nf(x) := y if { y := x }\n");
  ASSERT_NE(m, nullptr);
  VarVisitor head;
  head.Walk(*m->Rules[0]->Head);
  EXPECT_EQ(head.Vars().String(), "[f x y]");

  // A module gives only what its rules hold: the package path and the imports are left out.
  VarVisitor mod;
  mod.Walk(*m);
  EXPECT_EQ(mod.Vars().String(), "[assign f x y]");  // the operator of y := x too

  VarVisitor imp;
  imp.Walk(*m->Imports[0]);
  EXPECT_EQ(imp.Vars().String(), "[data w]");

  auto r = ParseTerm("a[b].c[d]");
  ASSERT_TRUE(r.has_value());
  VarVisitorParams skip_head;
  skip_head.SkipRefHead = true;
  VarVisitor refs;
  refs.WithParams(skip_head).Walk(**r);
  EXPECT_EQ(refs.Vars().String(), "[b d]");

  // Clear empties the set and resets the flags.
  refs.Clear().Walk(**r);
  EXPECT_EQ(refs.Vars().String(), "[a b d]");
  auto again = VarVisitor::ClearOrNew(nullptr);
  EXPECT_TRUE(again->Vars().empty());
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

TEST(VarVisitor, WildcardsAndLocations) {
  auto b = ParseBody("f(y); _ = x; y");
  ASSERT_TRUE(b.has_value());
  VarVisitorParams no_wild;
  no_wild.SkipWildcardVars = true;
  VarVisitor vis(no_wild);
  vis.Walk(**b);
  EXPECT_EQ(vis.Vars().String(), "[eq f x y]");
  VarVisitor all;
  all.Walk(**b);
  EXPECT_TRUE(all.Vars().Contains("$0"));
  // A name with `$` anywhere but first is no wildcard.
  VarVisitor plain(no_wild);
  plain.Add(Var::New("x$"));
  EXPECT_TRUE(plain.Vars().Contains("x$"));
}

}  // namespace
}  // namespace pexo::ast
