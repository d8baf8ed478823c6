// The tests the rule index finds in rule bodies. Bodies are written as they stand after
// compilation: assignments as unifications (=), comparisons as `==`, local variables plainly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "pexo/ast/rule_index_internal.h"
#include "pexo/ast/rule_index_testutil.h"
#include "pexo/ast/term.h"

namespace pexo::ast {
namespace {

using detail::refindex;
using detail::refindexList;
using indextest::Analyze;

// The members are views and own nothing, so the text behind a case has to outlive the RunCases
// call that reads it; the string literals used below do.
struct Case {
  std::string_view name;
  std::string_view rules;
  std::string_view want;  // the tests of the first rule
};

// Analyzes each case from scratch and compares the whole text of the first rule's tests, so a
// changed order, a lost test and a surplus one all fail. An empty want asserts that the rule
// yields no test. The prefixes and the version apply to the whole table, and the default is kV1,
// so tables whose bodies use `and`, `or` or `every` pass kV2.
void RunCases(const std::vector<Case>& cases, std::vector<std::string> virtual_prefixes = {},
              LirraVersion version = LirraVersion::kV1) {
  for (const Case& c : cases) {
    // All cases fail at the same source line, so the trace is what tells which one broke.
    SCOPED_TRACE(c.name);
    auto a = Analyze(c.rules, virtual_prefixes, version);
    EXPECT_EQ(a->Tests(0), c.want) << c.rules;
  }
}

// Tests come out in body order, but a scalar found for a variable takes the slot of that
// variable's own test. In `u = input.user; v = u; v = 1` the first two expressions leave tests
// against u and v; the 1 then replaces the first, giving `input.user = 1; input.user = v`. A test
// against a variable asks merely that the reference is defined. Negated expressions and those
// under `with` must yield nothing, since requiring input.x = "a" would rule out inputs for which
// the rule can succeed.
TEST(IndexTests, Equalities) {
  RunCases({
      {"ref = value", "p if input.x = \"a\"", R"(input.x = "a")"},
      {"value = ref", "p if \"a\" = input.x", R"(input.x = "a")"},
      {"equal", "p if input.x == 1", "input.x = 1"},
      {"ref = ref", "p if input.x = data.y", ""},
      {"null and booleans", "p if { input.a = null; input.b = true }", "input.a = null; input.b = true"},
      {"bound variable plugged into the reference", "p if { x = \"a\"; input.y[x] = 1 }", "input.y.a = 1"},
      {"variable bound to a collection is not plugged", "p if { x = [1]; input.y[x] = 1 }", "input.y has 1"},
      {"definedness replaced in place", "p if { u = input.user; input.z = 1; u = \"admin\" }",
       R"(input.user = "admin"; input.z = 1)"},
      {"variable resolves through an earlier test", "p if { u = input.user; v = u; v = 1 }",
       "input.user = 1; input.user = v"},
      {"variable bound before it resolves", "p if { u = \"a\"; input.user = u }", R"(input.user = "a")"},
      {"flat array", "p if input.m == [1, \"a\"]", R"(input.m = [1, "a"])"},
      {"nested array", "p if input.m == [[1]]", ""},
      {"object", "p if input.m == {\"a\": 1}", ""},
      {"last element not ground: a membership", "p if input.a[x] = 1", "input.a has 1"},
      {"inner element not ground", "p if input.a[x].b = 1", ""},
      {"reference head that is not a root document", "p if foo.bar = 1", ""},
      {"function argument", "f(x) if x = \"a\"", R"(args[0] = "a")"},
      {"second function argument", "f(x, y) if { y = 2; x = 1 }", "args[1] = 2; args[0] = 1"},
      {"argument reference is not itself indexable", "f(x) if x.a = 1", ""},
      {"negated", "p if not input.x = \"a\"", ""},
      {"with", "p if { input.x = \"a\" with input as {} }", ""},
      {"bare reference", "p if input.flag", "input.flag = __any__"},
      {"other calls", "p if { count(input.x, n); n > 1 }", ""},
  });
}

// Literal collections become one test per distinct scalar: an array keeps its source order and
// drops repeats, while the set {"b", "a"} yields "a" first. If an element is a variable, as in
// ["GET", y], no value can be listed, because y might equal some other method; what remains is the
// definedness test `input.method = m`. The prefix passed at the end makes data.roles_rule virtual,
// so a membership in it gives no test.
TEST(IndexTests, MembershipsAndWildcards) {
  RunCases(
      {
          {"wildcard element", "p if input.roles[_] == \"admin\"", R"(input.roles has "admin")"},
          {"wildcard element, value first", "p if \"admin\" = input.roles[_]", R"(input.roles has "admin")"},
          {"wildcard not last", "p if input.a[_].b == \"x\"", ""},
          {"wildcard element with a bound value", "p if { v = \"a\"; input.r[_] = v }", R"(input.r has "a")"},
          {"wildcard element with a composite value", "p if input.r[_] = [1]", ""},
          {"in", "p if \"admin\" in input.roles", R"(input.roles has "admin")"},
          {"in a virtual document", "p if \"admin\" in data.roles_rule", ""},
          {"in with a bound element", "p if { r = \"admin\"; r in input.roles }", R"(input.roles has "admin")"},
          {"in with a composite element", "p if [1] in input.roles", ""},
          {"element of a literal collection", "p if { m = input.method; m in [\"GET\", \"HEAD\", \"GET\"] }",
           R"(input.method = "GET"; input.method = "HEAD")"},
          {"element of a bound set", "p if { s = {\"b\", \"a\"}; m = input.method; m in s }",
           R"(input.method = "a"; input.method = "b")"},
          {"element of an object's values", "p if { m = input.method; m in {\"x\": \"GET\"} }",
           R"(input.method = "GET")"},
          {"element of a collection with a variable", "p if { m = input.method; m in [\"GET\", y] }",
           "input.method = m"},
          {"element of a reference", "p if { m = input.method; m in input.allowed }", "input.method = m"},
      },
      {"data.roles_rule"});
}

// The counters are not the number of tests kept. This same body leaves two tests in the membership
// table, for GET and HEAD, yet count is 3.
TEST(IndexTests, AlternationCounters) {
  auto a = Analyze("p if { m = input.method; m in [\"GET\", \"HEAD\", \"GET\"] }");
  EXPECT_EQ(a->Stat("input.method").count, 3);
  EXPECT_EQ(a->Stat("input.method").alternated, 1);

  // The first rule tries input.x against two values and so adds one to alternated; the second has
  // a single value and adds nothing there.
  auto b = Analyze("p if { input.x = 1; input.x = 2 }\np if input.x = 3");
  EXPECT_EQ(b->Stat("input.x").count, 2);  // once per rule that tests it
  EXPECT_EQ(b->Stat("input.x").alternated, 1);
}

// An element the body binds only by other means (here a call's output) must not make the element
// stand for the collection: a later test of the element would then require the whole collection to
// equal a scalar, and the rule could never be a candidate.
TEST(IndexTests, UnboundMembershipElementKeepsElementUnresolved) {
  auto a = Analyze("p if { lower(input.r, x); x in input.roles; x == \"admin\" }");
  // The membership still requires input.roles to be defined, and that is all that may be kept. The
  // comparison with "admin" adds no test, since x cannot be traced back to a reference.
  EXPECT_EQ(a->Tests(0), "input.roles = __any__");
}

// When the key of a data collection comes from the input, the rule can succeed only if that key is
// present, which is recorded as a membership next to the ordinary tests. The numbers passed to
// Tests and Memberships are source positions across all rules, so p is 0 and u is 5 although the
// names differ.
TEST(IndexTests, CollectionKeys) {
  auto a = Analyze(
      "p if { k = input.role; data.roles[k] }\n"
      "q if data.roles[input.role]\n"
      "r if { k = input.role; data.roles_rule[k] }\n"
      "s if data.roles[\"admin\"]\n"
      "t if { k = input.role; data.roles[k]; data.roles[k] }\n"
      // A key under a local variable is not known before the body runs.
      "u if { o = {\"role\": \"a\"}; data.roles[o.role] }\n",
      {"data.roles_rule"});
  EXPECT_EQ(a->Tests(0), "input.role = k");
  EXPECT_EQ(a->Memberships(0), "input.role in data.roles");
  // With the reference written straight into the key no variable is bound, so there is a
  // membership but no definedness test, unlike rule 0.
  EXPECT_EQ(a->Tests(1), "");
  EXPECT_EQ(a->Memberships(1), "input.role in data.roles");
  EXPECT_EQ(a->Memberships(2), "");  // a virtual collection is not checked
  // A constant key makes the whole path ground, so it is an ordinary reference that must be
  // defined and not a membership.
  EXPECT_EQ(a->Tests(3), "data.roles.admin = __any__");
  EXPECT_EQ(a->Memberships(4), "input.role in data.roles");  // recorded once
  EXPECT_EQ(a->Memberships(5), "");
}

// One print or test-case call removes every test of the rule, including input.x = 1 standing
// before it. A rule the index leaves out does not run its body, so its output would be lost with
// it. The search for such calls enters `not`, `or` operands and `every`, but not a comprehension
// inside a plain expression, where input.x = 1 survives.
TEST(IndexTests, RulesThatSkipIndexing) {
  RunCases(
      {
          {"print at top level", "p if { input.x = 1; internal.print([1]) }", ""},
          {"test case at top level", "p if { input.x = 1; internal.test_case([1]) }", ""},
          {"print in a not body", "p if { input.x = 1; not { internal.print([1]); true } }", ""},
          {"print in an or operand", "p if { input.x = 1; input.y = 1 or { internal.print([1]); input.z = 1 } }", ""},
          {"print in every", "p if { input.x = 1; every v in input.l { internal.print([v]) } }", ""},
          {"print in a comprehension of a plain expression",
           "p if { input.x = 1; c = [v | v = input.l[_]; internal.print([v])] }", "input.x = 1"},
      },
      {}, LirraVersion::kV2);
}

// An indexable pattern is cut at its delimiters and compared segment by segment, with a lone `*`
// becoming `_`: "api.*.read" turns into ["api", _, "read"]. An empty delimiter list means ".",
// whereas null leaves the pattern unindexed. In the rejected cases `input.path = x` is just what
// `x = input.path` left behind, so the rule remains a candidate for any defined path. A `**` can
// run across delimiters, so it has no fixed number of segments to compare.
TEST(IndexTests, Globs) {
  RunCases({
      {"wildcard segment", "p if { x = input.path; glob.match(\"api.*.read\", [], x) }",
       R"(input.path = ["api", _, "read"] [split "."])"},
      {"two delimiters", "p if { x = input.path; glob.match(\"a/b.c\", [\".\", \"/\"], x) }",
       R"(input.path = ["a", "b", "c"] [split "./"])"},
      {"empty segments", "p if { x = input.path; glob.match(\"a..b\", [], x) }",
       R"(input.path = ["a", "", "b"] [split "."])"},
      {"leading delimiter", "p if { x = input.path; glob.match(\"/a\", [\"/\"], x) }",
       R"(input.path = ["", "a"] [split "/"])"},
      {"partial wildcard", "p if { x = input.path; glob.match(\"api.v*\", [], x) }", "input.path = x"},
      {"question mark", "p if { x = input.path; glob.match(\"a?b\", [], x) }", "input.path = x"},
      {"character class", "p if { x = input.path; glob.match(\"a.[ab]\", [], x) }", "input.path = x"},
      {"alternatives", "p if { x = input.path; glob.match(\"a.{b,c}\", [], x) }", "input.path = x"},
      {"super wildcard", "p if { x = input.path; glob.match(\"a.**\", [], x) }", "input.path = x"},
      // Escapes are read by the matcher in the pattern only; such patterns stay unindexed.
      {"escaped star", "p if { x = input.path; glob.match(\"a\\\\*\", [], x) }", "input.path = x"},
      {"escaped delimiter", "p if { x = input.path; glob.match(\"a\\\\.b\", [], x) }", "input.path = x"},
      {"delimiters null", "p if { x = input.path; glob.match(\"a\", null, x) }", "input.path = x"},
      {"delimiters in a variable", "p if { d = [\".\"]; x = input.path; glob.match(\"a\", d, x) }", "input.path = x"},
      {"delimiter that is not a string", "p if { x = input.path; glob.match(\"a\", [1], x) }", "input.path = x"},
      {"delimiter outside ASCII", "p if { x = input.path; glob.match(\"a\", [\"\xc3\xa9\"], x) }", "input.path = x"},
      {"delimiter of several characters", "p if { x = input.path; glob.match(\"a::*\", [\"::\"], x) }",
       "input.path = x"},
      {"pattern in a variable", "p if { g = \"a\"; x = input.path; glob.match(g, [], x) }", "input.path = x"},
      {"matched value a literal", "p if glob.match(\"a\", [], \"a\")", ""},
      {"matched value unresolved", "p if glob.match(\"a\", [], y)", ""},
      {"function argument", "f(x) if glob.match(\"a.*\", [], x)", R"(args[0] = ["a", _] [split "."])"},
  });
}

// Unlike an equality or a glob, an affix test does not replace the variable's definedness test: `s
// = input.path; startswith(s, "/a")` keeps both. One element that is not a string discards the
// whole list, because testing the remaining ones alone would misstate the call. An affix bound to
// input.q is unknown until evaluation, so nothing is recorded for input.path.
TEST(IndexTests, Affixes) {
  RunCases({
      {"startswith", "p if startswith(input.path, \"/api\")", R"(input.path prefix "/api")"},
      {"endswith", "p if endswith(input.path, \".json\")", R"(input.path suffix ".json")"},
      {"bound affix", "p if { x = \"/api\"; startswith(input.path, x) }", R"(input.path prefix "/api")"},
      {"affix bound by a reference", "p if { x = input.q; startswith(input.path, x) }", "input.q = x"},
      {"affix not a string", "p if startswith(input.path, 1)", ""},
      {"searched string through a variable", "p if { s = input.path; startswith(s, \"/a\") }",
       R"(input.path = s; input.path prefix "/a")"},
      {"any prefix", "p if strings.any_prefix_match(input.path, [\"/a\", \"/b\", \"/a\"])",
       R"(input.path prefix "/a"; input.path prefix "/b")"},
      {"any suffix of a set", "p if strings.any_suffix_match(input.path, {\".b\", \".a\"})",
       R"(input.path suffix ".a"; input.path suffix ".b")"},
      {"any prefix, one string", "p if strings.any_prefix_match(input.path, \"/a\")", R"(input.path prefix "/a")"},
      {"any prefix, not all strings", "p if strings.any_prefix_match(input.path, [\"/a\", 1])", ""},
      {"any prefix, empty list", "p if strings.any_prefix_match(input.path, [])", ""},
  });
  // The repeated "/a" yields no second test but does count: three elements give count 3, of which
  // two are alternatives to the first.
  auto a = Analyze("p if strings.any_prefix_match(input.path, [\"/a\", \"/b\", \"/a\"])");
  EXPECT_EQ(a->Stat("input.path").count, 3);
  EXPECT_EQ(a->Stat("input.path").alternated, 2);
}

// Fills in Value and Affix and leaves every other member at its default, which is enough for
// oneAffixEnd and AffixText here. Do not pass these tests to code that needs their reference.
refindexList AffixTests(std::vector<std::pair<detail::affix, std::string_view>> tests) {
  refindexList out;
  for (const auto& [kind, s] : tests) {
    auto t = std::make_shared<refindex>();
    t->Value = StringTerm(s)->value();
    t->Affix = kind;
    out.push_back(t);
  }
  return out;
}

// Whatever is not kPrefix prints as a suffix, so this suits lists made up of affix tests alone.
// String() puts quotes around the value, hence the quotes in the expected texts.
std::string AffixText(const refindexList& tests) {
  std::string out;
  for (const auto& t : tests) {
    if (!out.empty()) out += " ";
    out += (t->Affix == detail::kPrefix ? "prefix:" : "suffix:") + t->Value->String();
  }
  return out;
}

// If a list holds both prefixes and suffixes, one kind is dropped entirely. Keeping the
// alternatives of a single kind together matters, since losing one of several prefixes would
// exclude inputs that match it.
TEST(IndexTests, OneAffixEndKeepsTheLongerEnd) {
  using detail::kPrefix;
  using detail::kSuffix;
  // The prefixes are 4 and 9 characters long and the suffix is 5, yet the suffix wins. So the
  // longest prefix does not decide; the short "/api" holds its end back.
  EXPECT_EQ(AffixText(detail::oneAffixEnd(AffixTests({{kPrefix, "/api"}, {kPrefix, "/docs/api"}, {kSuffix, ".json"}}))),
            R"(suffix:".json")");
  EXPECT_EQ(AffixText(detail::oneAffixEnd(AffixTests({{kPrefix, "/api/docs"}, {kSuffix, ".js"}}))),
            R"(prefix:"/api/docs")");
  // Both ends are 4 characters long, and the tie goes to the prefix.
  EXPECT_EQ(AffixText(detail::oneAffixEnd(AffixTests({{kPrefix, "/api"}, {kSuffix, ".txt"}}))), R"(prefix:"/api")");
  // With a single kind present there is nothing to choose between, and both alternatives stay in
  // order.
  EXPECT_EQ(AffixText(detail::oneAffixEnd(AffixTests({{kPrefix, "/a"}, {kPrefix, "/b"}}))),
            R"(prefix:"/a" prefix:"/b")");
}

// Empty pieces are kept, so n delimiters always give n + 1 pieces and "" gives one empty piece.
// Pattern and looked-up text are compared by position, so dropping an empty piece on one side
// would shift all later segments.
TEST(IndexTests, SplittingPatterns) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(detail::splitStringEscaped("a..b", "."), (V{"a", "", "b"}));
  EXPECT_EQ(detail::splitStringEscaped(".a", "."), (V{"", "a"}));
  // The escaped dot does not split, and its backslash stays in the piece.
  EXPECT_EQ(detail::splitStringEscaped("a\\.b.c", "."), (V{"a\\.b", "c"}));
  // Each character of the second argument is a delimiter by itself; "./" is not a two-character
  // separator.
  EXPECT_EQ(detail::splitStringEscaped("a/b.c", "./"), (V{"a", "b", "c"}));
  EXPECT_EQ(detail::splitStringEscaped("", "."), (V{""}));
  // The looked-up text is split literally: a backslash there is an ordinary character.
  EXPECT_EQ(detail::splitString("a\\.b", "."), (V{"a\\", "b"}));
}

// Tests lists what the rule requires on every path. Neither side of an `or` is required by itself,
// so it lists nothing there and the alternatives show up through ri.paths. Both sides of an `and`
// must hold, so an unindexable side such as x > 2 merely adds nothing.
TEST(IndexTests, AndOrOperands) {
  RunCases(
      {
          {"or of indexable sides", "p if input.a == 1 or input.b == 2", ""},
          {"or with an unindexable side", "p if input.a == 1 or x > 2", ""},
          {"and", "p if input.a == 1 and x > 2", "input.a = 1"},
          {"and of two tests", "p if input.a == 1 and input.b == 2", "input.a = 1; input.b = 2"},
      },
      {}, LirraVersion::kV2);

  auto a = Analyze("p if input.a == 1 or input.b == 2", {}, LirraVersion::kV2);
  const auto paths = a->ri.paths(a->rule(0));
  // Fatal on purpose: the lines below index into both paths.
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(detail::refindexList(paths[0]).size(), 1u);
  EXPECT_EQ(indextest::TestString(*a->ri.table, *paths[0][0]), "input.a = 1");
  EXPECT_EQ(indextest::TestString(*a->ri.table, *paths[1][0]), "input.b = 2");
  EXPECT_EQ(a->Stat("input.a").count, 1);
  EXPECT_EQ(a->Stat("input.b").count, 1);

  auto b = Analyze("p if { y = input.u; y == \"a\" or y == \"b\" }", {}, LirraVersion::kV2);
  const auto pb = b->ri.paths(b->rule(0));
  ASSERT_EQ(pb.size(), 2u);
  // back() picks the operand's test even when tests of the rule itself, such as the one from `y =
  // input.u`, come before it in the path. It also shows that y, bound outside the `or`, resolves
  // inside both operands.
  EXPECT_EQ(indextest::TestString(*b->ri.table, *pb[0].back()), R"(input.u = "a")");
  EXPECT_EQ(indextest::TestString(*b->ri.table, *pb[1].back()), R"(input.u = "b")");

  // A variable test of an operand keeps only definedness.
  auto c = Analyze("p if input.a = z or input.b == 2", {}, LirraVersion::kV2);
  const auto pc = c->ri.paths(c->rule(0));
  ASSERT_EQ(pc.size(), 2u);
  EXPECT_EQ(indextest::TestString(*c->ri.table, *pc[0][0]), "input.a = __any__");

  // Bindings made inside an operand stay there: x is not plugged into input.y[x].
  auto d = Analyze("p if { (x = \"k\" and input.q = 1) or input.r = 1; input.y[x] = 1 }", {}, LirraVersion::kV2);
  EXPECT_EQ(d->Tests(0), "input.y has 1");
}

// Groups of alternatives multiply, so the number of paths is alts to the power of groups, and 32
// is the largest product still expanded.
TEST(IndexTests, PathsExpandUpTo32) {
  // Builds a body with one fixed test and n groups over separate references. For n = 2 and alts =
  // 2 it is `input.base = 1; input.g0 == 0 or input.g0 == 1; input.g1 == 0 or input.g1 == 1`.
  auto groups = [](int n, int alts) {
    std::string body;
    for (int g = 0; g < n; ++g) {
      if (!body.empty()) body += "; ";
      for (int k = 0; k < alts; ++k) {
        if (k > 0) body += " or ";
        body += "input.g" + std::to_string(g) + " == " + std::to_string(k);
      }
    }
    return "p if { input.base = 1; " + body + " }";
  };
  struct PathCase {
    int groups;
    int alts;
    size_t want;
  };
  // The products are 64, 16, 32 and 64. Both 64s exceed the limit and collapse to one path, while
  // 32 itself is still allowed.
  const PathCase cases[] = {{3, 4, 1}, {2, 4, 16}, {5, 2, 32}, {6, 2, 1}};
  for (const PathCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.groups) + " groups of " + std::to_string(c.alts));
    auto a = Analyze(groups(c.groups, c.alts), {}, LirraVersion::kV2);
    const auto paths = a->ri.paths(a->rule(0));
    EXPECT_EQ(paths.size(), c.want);
    // Past the limit all alternatives are dropped together, not cut to the first 32. A shortened
    // list would exclude inputs matching a missing path, whereas the base test alone merely admits
    // more candidates.
    if (c.want == 1) {
      ASSERT_EQ(paths[0].size(), 1u);  // the rule's own test alone
      EXPECT_EQ(indextest::TestString(*a->ri.table, *paths[0][0]), "input.base = 1");
    }
  }
  // The cross product lists the first group's alternatives outermost.
  auto a = Analyze("p if { input.a == 1 or input.a == 2; input.b == 1 or input.b == 2 }", {}, LirraVersion::kV2);
  std::vector<std::string> got;
  for (const auto& p : a->ri.paths(a->rule(0))) {
    std::string s;
    for (const auto& t : p) s += indextest::TestString(*a->ri.table, *t) + ",";
    got.push_back(s);
  }
  EXPECT_THAT(got, ::testing::ElementsAre("input.a = 1,input.b = 1,", "input.a = 1,input.b = 2,",
                                          "input.a = 2,input.b = 1,", "input.a = 2,input.b = 2,"));
}

TEST(IndexTests, DeeplyNestedOperandsStayBounded) {
  std::string body = "input.x == 0";
  // Each round wraps the previous text in another pair of parentheses, so the `or` nests 299
  // levels deep on its left side instead of forming one flat chain.
  for (int i = 1; i < 300; ++i) body = "(" + body + " or input.x == " + std::to_string(i) + ")";
  auto a = Analyze("p if { " + body + " }", {}, LirraVersion::kV2);
  EXPECT_EQ(a->Tests(0), "");  // too deep to index: the rule stays a candidate for every input
}

// input.c leads because three rules test it with one value each. input.a and input.b each occur in
// one rule, but input.b has two alternatives there and so comes last.
TEST(IndexTests, ReferenceOrder) {
  // Fewer alternatives first, then more frequent, then earlier in the source.
  auto a = Analyze(
      "p if { input.c = 1; input.a = 1 }\n"
      "p if { input.c = 2; input.b = 1; input.b = 2 }\n"
      "p if { input.c = 3 }\n");
  std::vector<std::string> order;
  for (detail::refID id : a->ri.Sorted()) order.push_back(a->ri.table->refs[static_cast<size_t>(id)]->String());
  EXPECT_THAT(order, ::testing::ElementsAre("input.c", "input.a", "input.b"));

  // Existence-only references come apart from the indexed ones.
  auto b = Analyze("p if { input.flag; input.x = 1 }\np if { k = input.k; data.m[k] }");
  std::vector<detail::refID> indexed;
  std::vector<detail::refID> existence;
  // input.flag is tested for definedness and input.k against a variable, so neither has a value to
  // index by. The collection data.m appears in neither list, as memberships are recorded apart
  // from tests.
  b->ri.partition(b->ri.Sorted(), indexed, existence);
  auto names = [&](const std::vector<detail::refID>& ids) {
    std::vector<std::string> out;
    for (detail::refID id : ids) out.push_back(b->ri.table->refs[static_cast<size_t>(id)]->String());
    return out;
  };
  EXPECT_THAT(names(indexed), ::testing::ElementsAre("input.x"));
  // The order within the existence list is left open here, unlike that of the indexed one.
  EXPECT_THAT(names(existence), ::testing::UnorderedElementsAre("input.flag", "input.k"));
}

// References get consecutive ids in the order they are first interned, and the id is also the
// position in refs. The ids map stays null for the first eight entries and is created when the
// ninth, i = 8, arrives.
TEST(IndexTests, ReferenceTableSwitchesToHashingAtTheNinth) {
  detail::refTable table;
  std::vector<Rc<Ref>> refs;
  for (int i = 0; i < 12; ++i) {
    refs.push_back(NewRef({VarTerm("input"), StringTerm("k" + std::to_string(i))}));
  }
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(table.intern(refs[static_cast<size_t>(i)]), i);
    EXPECT_EQ(table.ids != nullptr, i >= 8) << i;
  }
  // Equal references made anew find the ids given first.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(table.intern(NewRef({VarTerm("input"), StringTerm("k" + std::to_string(i))})), i);
  }
  // The second pass must not have added any entries.
  EXPECT_EQ(table.refs.size(), 12u);
}

}  // namespace
}  // namespace pexo::ast
