#include "pexo/ast/visitor.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pexo/ast/lazy_object.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/visit.h"
#include "pexo/util/json.h"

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

std::vector<std::string> GenericOrder(
    NodeRef x, FnRef<bool(NodeRef)> skip = [](NodeRef) { return false; }) {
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
      "module",      "package", "ref",     "term",   "data",  "term", "\"a\"",                  // package
      "import",      "term",    "ref",     "term",   "data",  "term", "\"q\"",                  // import 1
      "import",      "term",    "ref",     "term",   "input", "term", "\"r\"", "s",             // import 2
      "rule",        "head",    "p",       "term",   "1",     "body", "expr",  "term", "true",  // rule 1
      "rule",        "head",    "q",       "term",   "2",     "body", "expr",  "term", "true",  // rule 2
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
  EXPECT_THAT(order, ElementsAre("body", "expr", "term", "ref", "term", "assign", "term", "x", "term", "object", "term",
                                 "\"a\"", "term", "2", "term", "\"b\"", "term", "1",  //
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

// Variable collection. Flags of a case, one bit each.
enum : unsigned {
  kRefHead = 1,
  kRefCallHead = 2,
  kObjectKeys = 4,
  kClosures = 8,
  kWithTarget = 16,
  kSets = 32,
  kTemplates = 64,
  kWildcards = 128,
};

VarVisitorParams Flags(unsigned f) {
  VarVisitorParams p;
  p.SkipRefHead = (f & kRefHead) != 0;
  p.SkipRefCallHead = (f & kRefCallHead) != 0;
  p.SkipObjectKeys = (f & kObjectKeys) != 0;
  p.SkipClosures = (f & kClosures) != 0;
  p.SkipWithTarget = (f & kWithTarget) != 0;
  p.SkipSets = (f & kSets) != 0;
  p.SkipTemplateStrings = (f & kTemplates) != 0;
  p.SkipWildcardVars = (f & kWildcards) != 0;
  return p;
}

BodyPtr MustParseBody(std::string_view text, LirraVersion v = LirraVersion::kV2) {
  ParserOptions o;
  o.lirraVersion = v;
  auto b = ParseBodyWithOpts(text, o);
  EXPECT_TRUE(b.has_value()) << text << ": " << (b ? "" : b.error().message());
  return b ? *b : nullptr;
}

// "absent" for a variable outside the set, "-" for a member without location, else "row:col".
std::string LocOf(const VarSet& s, std::string_view name) {
  if (!s.Contains(name)) return "absent";
  LocationPtr loc = s.LocationOf(name);
  return loc == nullptr ? "-" : std::to_string(loc->Row) + ":" + std::to_string(loc->Col);
}

TEST(VarVisitor, FlagsOverBodies) {
  struct Case {
    unsigned flags;
    const char* body;
    const char* want;
    LirraVersion v = LirraVersion::kV2;
  };
  const Case kCases[] = {
      // No flags: every variable, the operators of calls included.
      {0, "x = f(y)", "[eq f x y]"},
      {0, "a[b].c[d]", "[a b d]"},
      {0, "some x in xs", "[internal x xs]"},
      // The head of every reference, a call's one-part operator reference too.
      {kRefHead, "a[b].c[d]", "[b d]"},
      {kRefHead, "x = a[b]", "[b x]"},
      // Call heads: the first term of the operator reference, in expressions and in call values; the
      // rest of the operator reference is still walked.
      {kRefCallHead, "x = f(y)", "[x y]"},
      {kRefCallHead, "x = data.lib[k](y)", "[k x y]"},
      {kRefCallHead, "z := [f(w)]", "[w z]"},
      {kRefCallHead, "f(x).y", "[x]"},
      {0, "f(x).y", "[f x]"},
      {kRefCallHead, "some x in xs", "[x xs]"},
      // With modifiers: SkipRefCallHead drops the heads of target and value references; a value that
      // is no reference is walked whole. SkipWithTarget is tested first and keeps the whole value.
      {0, "x with input.b as data.c", "[data input x]"},
      {kRefCallHead, "x with input.b as data.c", "[x]"},
      {kRefCallHead, "x with input[k] as [v]", "[k v x]"},
      {kWithTarget, "x with input[k] as data[v]", "[data v x]"},
      {kWithTarget | kRefCallHead, "x with input[k] as data[v]", "[data v x]"},
      // Object keys and sets.
      {0, "{k: v} = o", "[eq k o v]"},
      {kObjectKeys, "{k: v} = o", "[eq o v]"},
      {0, "x = {y}", "[eq x y]"},
      {kSets, "x = {y}", "[eq x]"},
      // Closures: comprehensions, template strings, negated bodies, and/or nodes are not entered; of an
      // every-expression only the domain counts.
      {0, "x = [y | y := z]", "[assign eq x y z]"},
      {kClosures, "x = [y | y := z]", "[eq x]"},
      {kClosures, "x = {y | y := z}", "[eq x]"},
      {kClosures, "x = {k: y | y := z; k := 1}", "[eq x]"},
      {0, R"(x = $"{y}")", "[eq x y]"},
      {kClosures, R"(x = $"{y}")", "[eq x]"},
      {kTemplates, R"(x = $"{y}")", "[eq x]"},
      {0, "not y", "[y]"},
      {kClosures, "not y", "[]"},
      {kClosures, "x; not { y; z }", "[x]"},
      {0, "a and b", "[a b]"},
      {kClosures, "a and b", "[]"},
      {kClosures, "x; a or b", "[x]"},
      {0, "every k, v in xs { k = v }", "[eq k v xs]"},
      {kClosures, "every k, v in xs { k = v }", "[xs]"},
      // Without negated bodies (v1) `not y` is a flagged expression, no closure.
      {kClosures, "not y", "[y]", LirraVersion::kV1},
      // Wildcards.
      {kWildcards, "_ = x", "[eq x]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    SCOPED_TRACE(c.flags);
    BodyPtr b = MustParseBody(c.body, c.v);
    ASSERT_NE(b, nullptr);
    VarVisitor vis(Flags(c.flags));
    vis.Walk(*b);
    EXPECT_EQ(vis.Vars().String(), c.want);
  }
}

TEST(VarVisitor, WildcardsByName) {
  BodyPtr b = MustParseBody("_ = x");
  ASSERT_NE(b, nullptr);
  VarVisitor all;
  all.Walk(*b);
  EXPECT_TRUE(all.Vars().Contains("$0"));
  // Only a leading `$` makes a wildcard.
  VarVisitor plain(Flags(kWildcards));
  plain.Walk(*VarTerm("x$"));
  plain.Walk(*VarTerm("$1"));
  EXPECT_EQ(plain.Vars().String(), "[x$]");
}

TEST(VarVisitor, SyntaxNodes) {
  auto m = MustParse("package a\nimport data.q as w\nf(x) := y if { y := x }\np.q[r] := 1 if { r := 2 }\n");
  ASSERT_NE(m, nullptr);
  const Head& f = *m->Rules[0]->Head;
  const Head& pq = *m->Rules[1]->Head;
  struct Case {
    const char* name;
    NodeRef node;
    unsigned flags;
    const char* want;
  };
  const Case kCases[] = {
      // A module gives only what its rules hold: the package path and the imports are left out.
      {"module", NodeRef(*m), 0, "[assign f p r x y]"},
      {"package", NodeRef(*m->Package), 0, "[data]"},
      {"import", NodeRef(*m->Imports[0]), 0, "[data w]"},
      {"head", NodeRef(f), 0, "[f x y]"},
      {"args", NodeRef::Args(f.Args), 0, "[x]"},
      {"reference head", NodeRef(pq), 0, "[p r]"},
      {"reference head, SkipRefHead", NodeRef(pq), kRefHead, "[r]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    VarVisitor vis(Flags(c.flags));
    vis.Walk(c.node);
    EXPECT_EQ(vis.Vars().String(), c.want);
  }

  // A head without reference: the name is added as it is (also when empty), the key walked.
  Head named;
  named.Name = "g";
  named.Key = VarTerm("k");
  VarVisitor by_name;
  by_name.Walk(named);
  EXPECT_EQ(by_name.Vars().String(), "[g k]");
  EXPECT_EQ(LocOf(by_name.Vars(), "g"), "-");
  VarVisitor unnamed;
  unnamed.Walk(Head());
  EXPECT_TRUE(unnamed.Vars().Contains(""));

  VarVisitor args;
  args.WalkArgs(f.Args);
  EXPECT_EQ(args.Vars().String(), "[x]");
  VarVisitor body;
  body.WalkBody(m->Rules[0]->Body);
  EXPECT_EQ(body.Vars().String(), "[assign x y]");
}

// A variable met as a term takes that term's location, the last one winning; met as a value only (a
// call operand, an element of a reference walked whole, a with target or value, an argument), it has
// none.
TEST(VarVisitor, Locations) {
  struct Case {
    unsigned flags;
    const char* body;
    const char* var;
    const char* want;
  };
  const Case kCases[] = {
      {0, "f(y)", "y", "-"},
      {0, "f(y)\ny", "y", "2:1"},
      {0, "y\nf(y)", "y", "1:1"},
      {0, "x\nx", "x", "2:1"},
      {0, "[x,\n x]", "x", "2:2"},
      {0, "a[x]", "a", "-"},
      {0, "a[x]", "x", "-"},
      {kRefHead, "a[x]", "x", "1:3"},
      {kRefCallHead, "x = f(y)", "x", "1:1"},
      {kRefCallHead, "x = f(y)", "y", "1:7"},
      {kRefCallHead, "x = f(y)", "eq", "absent"},
      {kObjectKeys, R"({"k": v})", "v", "1:7"},
      {0, "some x", "x", "1:6"},
      // Key (value), value, domain (terms): the domain comes last.
      {0, "every k, v in v { true }", "k", "-"},
      {0, "every k, v in v { true }", "v", "1:15"},
      {0, "x with input as y", "y", "-"},
      {kWithTarget, "x with input as y", "y", "1:17"},
      {kWildcards, "_ = x", "$0", "absent"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    SCOPED_TRACE(c.var);
    BodyPtr b = MustParseBody(c.body);
    ASSERT_NE(b, nullptr);
    VarVisitor vis(Flags(c.flags));
    vis.Walk(*b);
    EXPECT_EQ(LocOf(vis.Vars(), c.var), c.want);
  }

  // WalkRef locates every variable of the reference; a head's arguments are values, its value a term.
  auto r = ParseTerm("a[x]");
  ASSERT_TRUE(r.has_value());
  VarVisitor ref;
  ref.WalkRef(*(*r)->get()->As<Ref>());
  EXPECT_EQ(LocOf(ref.Vars(), "a"), "1:1");
  EXPECT_EQ(LocOf(ref.Vars(), "x"), "1:3");
  auto m = MustParse("package a\nf(x) := y if { true }\n");
  ASSERT_NE(m, nullptr);
  VarVisitor head;
  head.Walk(*m->Rules[0]->Head);
  EXPECT_EQ(LocOf(head.Vars(), "f"), "2:1");  // through the head's reference
  EXPECT_EQ(LocOf(head.Vars(), "x"), "-");
  EXPECT_EQ(LocOf(head.Vars(), "y"), "2:9");
}

TEST(VarVisitor, CustomVisitSeesEveryNode) {
  BodyPtr b = MustParseBody("x with input as 1");
  ASSERT_NE(b, nullptr);
  std::vector<std::string> seen;
  VarVisitorParams p;
  p.customVisit = [&](VarVisitor&, NodeRef n) {
    seen.push_back(Describe(n));
    return false;
  };
  VarVisitor vis(p);
  vis.Walk(*b);
  EXPECT_THAT(seen, ElementsAre("body", "expr", "term", "x", "with", "ref", "input", "1"));
  EXPECT_EQ(vis.Vars().String(), "[input x]");

  // True keeps the walk out of a node; the callback may add through the visitor it is given.
  BodyPtr b2 = MustParseBody("x = y with input as z");
  ASSERT_NE(b2, nullptr);
  VarVisitorParams q;
  q.customVisit = [](VarVisitor& v, NodeRef n) {
    if (n.kind() == NodeRef::Kind::kWith) return true;
    const Var* var = n.valueAs<Var>();
    if (var == nullptr || var->name() != "x") return false;
    v.Add(Var::New("seen"));
    return true;
  };
  VarVisitor custom(q);
  custom.Walk(*b2);
  EXPECT_EQ(custom.Vars().String(), "[eq seen y]");
}

TEST(VarVisitor, LazyObjectsAreNotEntered) {
  util::Native n;
  ASSERT_TRUE(util::UnmarshalJSON(R"({"a": {"b": 1}})", &n).has_value());
  auto lazy = LazyObject(n.map_storage());
  int offered = 0;
  VarVisitorParams p;
  p.customVisit = [&](VarVisitor&, NodeRef) {
    ++offered;
    return false;
  };
  VarVisitor vis(p);
  vis.Walk(*NewTerm(lazy));
  EXPECT_EQ(offered, 2);  // the term and the object
  EXPECT_FALSE(lazy->converted());
}

TEST(VarVisitor, ClearResetsFlagsAndSet) {
  auto r = ParseTerm("a[b].c[d]");
  ASSERT_TRUE(r.has_value());
  VarVisitor refs;
  refs.WithParams(Flags(kRefHead)).Walk(**r);
  EXPECT_EQ(refs.Vars().String(), "[b d]");
  VarSet held = refs.Vars();
  refs.Clear().Walk(**r);
  EXPECT_EQ(refs.Vars().String(), "[a b d]");
  EXPECT_EQ(held.String(), "[a b d]") << "Clear empties the same set";
  auto again = VarVisitor::ClearOrNew(nullptr);
  EXPECT_TRUE(again->Vars().empty());
  again = VarVisitor::ClearOrNew(std::make_unique<VarVisitor>(Flags(kRefHead)));
  again->Walk(**r);
  EXPECT_EQ(again->Vars().String(), "[a b d]");
}

}  // namespace
}  // namespace pexo::ast
