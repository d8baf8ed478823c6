// The formatter's layout rules, input text to exact output text, and its entry points, options,
// import adjustment, verification mode and errors.
#include "pexo/format/format.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <string>

#include "pexo/ast/errors.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/term.h"
#include "pexo/format/writer.h"

namespace pexo::format {
namespace {

using ast::LirraVersion;

// One layout check: the source text, the exact text expected from formatting it, and the language
// version to use. The texts are C strings that turn into std::string later, so a row can't hold a
// null byte, and name must not be null because it goes straight into the trace output.
struct Case {
  const char* name;
  const char* in;
  const char* want;
  // Rows that leave this out run as kV1. The value goes to Format, where it sets the target and
  // also decides whether the text is read with v0 syntax.
  LirraVersion v = LirraVersion::kV1;
};

// Runs SourceWithOpts with the options a table row needs. Parser options are given only for kV0
// and kV0V1; for other versions ParserOptions stays null. Failures are returned to the caller,
// which must check for a value before dereferencing.
ostrel::Result<std::string> Format(const std::string& text, LirraVersion v, bool drop = false) {
  Opts o;
  o.LirraVersion = v;
  o.DropDirectiveImports = drop;
  // kV0V1 is a target span, (v0, v1) by targetSpan, while the text itself is still written in v0
  // syntax, so both versions parse as kV0. For example `q[x] { x := 1 }` has neither `contains`
  // nor `if`; it is read as v0 and comes out for kV0V1 as `q contains x if x := 1`.
  if (v == LirraVersion::kV0 || v == LirraVersion::kV0V1) {
    auto po = std::make_shared<ast::ParserOptions>();
    po->lirraVersion = LirraVersion::kV0;
    o.ParserOptions = po;
  }
  return SourceWithOpts("test.lirra", text, o);
}

// Formats each row twice: the first pass must give the expected text, the second must leave the
// first output unchanged. A fatal assertion leaves only this function, so the rows after a failed
// one are skipped while the calling test goes on. The return type must stay void, because gtest's
// ASSERT macros need that.
void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // All rows share the same assertion lines, so without the trace a failure would not tell which
    // row it came from.
    SCOPED_TRACE(c.name);
    auto out = Format(c.in, c.v);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.want);
    // The output is canonical.
    auto again = Format(*out, c.v);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    // Compared with the first output and not with c.want, so a row whose expected text is wrong
    // still shows separately whether the output is stable.
    EXPECT_EQ(*again, *out);
  }
}

// A blank line or a rule between imports ends a sorting group. In the groups row, input.b and
// data.a are swapped, then input.z and data.y are swapped, yet data.y never moves up beside
// data.a. An end-of-line comment travels with its import, and import runs separated by a rule are
// each sorted in place, so no import crosses a rule.
TEST(FormatLayout, ModulesImportsAndComments) {
  RunTable({
      {"comment directly above the package", "# head\npackage p\n", "# head\npackage p\n"},
      {"blank line between comment and package kept", "# head\n\npackage p\n", "# head\n\npackage p\n"},
      {"import groups sorted separately, one blank line after each",
       "package p\nimport input.b\nimport data.a\n\n\nimport input.z\nimport data.y\n",
       "package p\n\nimport data.a\nimport input.b\n\nimport data.y\nimport input.z\n"},
      {"end-of-line comment stays with its import after sorting", "package p\n\nimport input.b # bee\nimport data.a\n",
       "package p\n\nimport data.a\nimport input.b # bee\n"},
      {"wildcard alias prints as _", "package p\n\nimport input.x as _\n", "package p\n\nimport input.x as _\n"},
      {"future keyword prints as a plain segment", "package p\n\nimport future.keywords.contains\n\nq contains 1\n",
       "package p\n\nimport future.keywords.contains\n\nq contains 1\n", LirraVersion::kV0},
      {"alternating imports and rules keep their order",
       "package p\n\nimport data.b\nimport data.a\n\nx := 1\n\nimport data.d\nimport data.c\n\ny := 2\n",
       "package p\n\nimport data.a\nimport data.b\n\nx := 1\n\nimport data.c\nimport data.d\n\ny := 2\n"},
      {"comments after the last rule, no blank lines between them", "package p\n\nx := 1\n\n# a\n\n# b\n",
       "package p\n\nx := 1\n\n# a\n# b\n"},
      {"comment blocks keep one blank line; annotations back to back are separated",
       "package p\n\n# one\n\n\n# two\n# METADATA\n# title: t\n# METADATA\n# description: d\nx := 1\n",
       "package p\n\n# one\n\n# two\n# METADATA\n# title: t\n\n# METADATA\n# description: d\nx := 1\n"},
      {"trailing white space of comments removed", "package p\n\n# note   \t\nx := 1\n",
       "package p\n\n# note\nx := 1\n"},
      {"keyword package segment bracketed", "package p[\"not\"]\n", "package p[\"not\"]\n"},
      {"trailing line breaks reduced to one", "package p\n\n\n\nx := 1\n\n\n\n", "package p\n\nx := 1\n"},
  });
}

// The row on which a body starts decides its shape: `allow if { input.x == 1 }` loses its braces,
// while the same expression on the next row keeps them and is indented. The bare set `{1}` must
// keep the outer braces, since `a if {1}` would read as a body holding the expression 1. A value
// of true is dropped where a body follows, as in `q = true if`, but kept in `r := true`, where it
// is all the rule says.
TEST(FormatLayout, RulesHeadsAndBodies) {
  RunTable({
      {"adjacent one-liners stay adjacent, gaps become one blank line", "package p\n\na := 1\nb := 2\n\n\n\nc := 3\n",
       "package p\n\na := 1\nb := 2\n\nc := 3\n"},
      {"default and else rules are separated from neighbours",
       "package p\n\ndefault a := 1\nb := 2\nc := 1 if { input.x } else := 2\nd := 3\n",
       "package p\n\ndefault a := 1\n\nb := 2\n\nc := 1 if input.x\n\nelse := 2\n\nd := 3\n"},
      {"bare set body is never grouped", "package p\n\na if { {1} }\nb := 2\n",
       "package p\n\na if {\n\t{1}\n}\n\nb := 2\n"},
      {"one-line body on the head's row", "package p\n\nallow if { input.x == 1 }\n",
       "package p\n\nallow if input.x == 1\n"},
      {"body on the next row is braced", "package p\n\nallow if {\ninput.x == 1 }\n",
       "package p\n\nallow if {\n\tinput.x == 1\n}\n"},
      {"value true printed only where it means something", "package p\n\nq = true if { input.x\ninput.y }\nr := true\n",
       "package p\n\nq if {\n\tinput.x\n\tinput.y\n}\n\nr := true\n"},
      {"partial set head with contains", "package p\n\nq contains x if { some x in input.xs }\n",
       "package p\n\nq contains x if some x in input.xs\n"},
      {"partial set head without contains in v0", "package p\n\nq[x] { x := input.xs[_] }\n",
       "package p\n\nq[x] {\n\tx := input.xs[_]\n}\n", LirraVersion::kV0},
      {"else on the closing brace's line continues it",
       "package p\n\nv := 1 if {\n\tinput.a\n} else := 2 if {\n\tinput.b\n}\n",
       "package p\n\nv := 1 if {\n\tinput.a\n} else := 2 if {\n\tinput.b\n}\n"},
      {"else on a line of its own follows an empty line", "package p\n\nv := 1 if {\n\tinput.a\n}\nelse := 2\n",
       "package p\n\nv := 1 if {\n\tinput.a\n}\n\nelse := 2\n"},
      {"three empty lines between expressions become one", "package p\n\nq if {\n\tinput.a\n\n\n\n\tinput.b\n}\n",
       "package p\n\nq if {\n\tinput.a\n\n\tinput.b\n}\n"},
      {"with modifiers on the last row stay on one line, later rows go one level deeper",
       "package p\n\nq if {\n\tinput.a with input.x as 1 with input.y as 2\n\tinput.b with input.x as 1\n\t\twith "
       "input.y as 2 with input.z as 3\n}\n",
       "package p\n\nq if {\n\tinput.a with input.x as 1 with input.y as 2\n\tinput.b with input.x as 1\n\t\twith "
       "input.y as 2 with input.z as 3\n}\n"},
      {"some keeps its commas, a symbol on a later row starts a new line",
       "package p\n\nq if {\n\tsome a, b,\n\t\tc\n\tinput.a[b] = c\n}\n",
       "package p\n\nq if {\n\tsome a, b,\n\t\tc\n\tinput.a[b] = c\n}\n"},
      {"comment inside a body and at the end of a line",
       "package p\n\nq if {\n\t# first\n\tinput.a # eol\n\tinput.b\n}\n",
       "package p\n\nq if {\n\t# first\n\tinput.a # eol\n\tinput.b\n}\n"},
      {"comment above an else", "package p\n\nv := 1 if {\n\tinput.a\n}\n# other\nelse := 2\n",
       "package p\n\nv := 1 if {\n\tinput.a\n}\n\n# other\nelse := 2\n"},
      {"comment at the end of a head line", "package p\n\nq if { # why\n\tinput.a\n}\n",
       "package p\n\nq if { # why\n\tinput.a\n}\n"},
      {"comment before the closing brace", "package p\n\nq if {\n\tinput.a\n\t# last\n}\n",
       "package p\n\nq if {\n\tinput.a\n\t# last\n}\n"},
      {"comment inside a call's arguments", "package p\n\nq if {\n\tf(1, # one\n\t\t2)\n}\n",
       "package p\n\nq if {\n\tf(\n\t\t1, # one\n\t\t2,\n\t)\n}\n"},
      {"function head with arguments", "package p\n\nf(x,  y) := x + y\n", "package p\n\nf(x, y) := x + y\n"},
      {"every with one expression on its row", "package p\n\nq if {\n\tevery x in input.xs {x > 1}\n}\n",
       "package p\n\nq if {\n\tevery x in input.xs { x > 1 }\n}\n"},
      {"not with a braced body", "package p\n\nq if {\n\tnot {\n\t\tinput.a\n\t\tinput.b\n\t}\n}\n",
       "package p\n\nq if {\n\tnot {\n\t\tinput.a\n\t\tinput.b\n\t}\n}\n", LirraVersion::kV2},
  });
}

// Parentheses must survive wherever dropping them would change the tree. `and` binds tighter than
// `or`, so `(input.a or input.b) and input.c` keeps them, while `input.a and input.b or input.c`
// needs none. Chains nest to the left, so `input.a and (input.b and input.c)` keeps its own too. A
// call with one operand more than the operator takes prints that last one as its output: `plus(1,
// 2, x)` becomes `x = 1 + 2`. Rows using `and` or `or` run as kV2.
TEST(FormatLayout, LogicalOperatorsAndCalls) {
  RunTable({
      {"and chain on one line", "package p\n\nq if { input.a and input.b and input.c }\n",
       "package p\n\nq if input.a and input.b and input.c\n", LirraVersion::kV2},
      {"chain broken where the source broke it",
       "package p\n\nq if {\n\tinput.a and input.b and\n\tinput.c and input.d\n}\n",
       "package p\n\nq if {\n\tinput.a and input.b and\n\t\tinput.c and input.d\n}\n", LirraVersion::kV2},
      {"or under and gets parentheses, and under or none",
       "package p\n\nq if { (input.a or input.b) and input.c }\nr if { input.a and input.b or input.c }\n",
       "package p\n\nq if (input.a or input.b) and input.c\nr if input.a and input.b or input.c\n", LirraVersion::kV2},
      {"right-nested same operator keeps parentheses", "package p\n\nq if { input.a and (input.b and input.c) }\n",
       "package p\n\nq if input.a and (input.b and input.c)\n", LirraVersion::kV2},
      {"braced operand", "package p\n\nq if { {input.a; input.b} or input.c }\n",
       "package p\n\nq if { input.a; input.b } or input.c\n", LirraVersion::kV2},
      {"product inside a sum is parenthesised", "package p\n\nx := y if { y := 1 + 2 * 3 }\n",
       "package p\n\nx := y if y := 1 + (2 * 3)\n"},
      {"output term of an infix call", "package p\n\nq if { plus(1, 2, x) }\n", "package p\n\nq if x = 1 + 2\n"},
      {"membership forms",
       "package p\n\nq if {\n\t1 in input.xs\n\tsome k, v in input.m\n\ty := (k, v in input.m)\n}\n",
       "package p\n\nq if {\n\t1 in input.xs\n\tsome k, v in input.m\n\ty := (k, v in input.m)\n}\n"},
      {"call arguments over several rows", "package p\n\nq if {\n\tconcat(\",\",\n\t\t[\"a\"])\n}\n",
       "package p\n\nq if {\n\tconcat(\n\t\t\",\",\n\t\t[\"a\"],\n\t)\n}\n"},
      {"negated and is parenthesised", "package p\n\nq if { not (input.a and input.b) }\n",
       "package p\n\nq if not (input.a and input.b)\n", LirraVersion::kV2},
  });
}

TEST(FormatLayout, TermsAndCollections) {
  RunTable({
      {"array on one row", "package p\n\nx := [1,2,  3]\n", "package p\n\nx := [1, 2, 3]\n"},
      {"array with the first element on the next row", "package p\n\nx := [\n1, 2]\n",
       "package p\n\nx := [\n\t1, 2,\n]\n"},
      {"one source row per line", "package p\n\nx := [1, 2,\n3]\n", "package p\n\nx := [\n\t1, 2,\n\t3,\n]\n"},
      {"comment between brackets of a one-line list keeps the source text", "package p\n\nx := [\n# c\n1, 2]\n",
       "package p\n\nx := [\n# c\n1, 2]\n"},
      {"end-of-line comment of a multi-line list", "package p\n\nx := [1, # one\n2]\n",
       "package p\n\nx := [\n\t1, # one\n\t2,\n]\n"},
      {"comment on the opening row moves to the first element line", "package p\n\nx := [ # list\n1,\n2]\n",
       "package p\n\nx := [\n\t1, # list\n\t2,\n]\n"},
      {"set and object elements in source order", "package p\n\nx := {3, 1, 2}\ny := {\"b\": 1, \"a\": 2}\n",
       "package p\n\nx := {3, 1, 2}\ny := {\"b\": 1, \"a\": 2}\n"},
      {"empty collections", "package p\n\nx := set()\ny := []\nz := {}\n",
       "package p\n\nx := set()\ny := []\nz := {}\n"},
      {"strings as written", "package p\n\nx := \"a\\u0041\\n\"\ny := `raw\\n`\n",
       "package p\n\nx := \"a\\u0041\\n\"\ny := `raw\\n`\n"},
      {"reference segments", "package p\n\nx := input[\"a-b\"].c[\"d\"]\n", "package p\n\nx := input[\"a-b\"].c.d\n"},
      {"keyword segment in dot form where keywords may stand in references", "package p\n\nx := input.in\n",
       "package p\n\nx := input.in\n"},
      {"keyword segment bracketed", "package p\n\nx := input[\"in\"]\n", "package p\n\nx := input[\"in\"]\n",
       LirraVersion::kV1},
      {"array comprehension on one line", "package p\n\nx := [y | some y in input.ys;y > 1]\n",
       "package p\n\nx := [y | some y in input.ys; y > 1]\n"},
      {"comprehension body on later rows", "package p\n\nx := [y |\n\tsome y in input.ys\n\ty > 1\n]\n",
       "package p\n\nx := [y |\n\tsome y in input.ys\n\ty > 1\n]\n"},
      {"object comprehension keeps the value on the key's line", "package p\n\nx := {k:\nv | some k, v in input.m}\n",
       "package p\n\nx := {k: v |\n\tsome k, v in input.m\n}\n"},
      {"union head of a comprehension keeps its parentheses", "package p\n\nx := [(a | b) | a := {1}; b := {2}]\n",
       "package p\n\nx := [(a | b) | a := {1}; b := {2}]\n"},
      {"union leading a braced body", "package p\n\nq if {\n\t(input.a | input.b)\n\tinput.c\n}\n",
       "package p\n\nq if {\n\t(input.a | input.b)\n\tinput.c\n}\n"},
      {"multi-line template printed raw", "package p\n\nx := $`a\n\\{b {input.c}`\n",
       "package p\n\nx := $`a\n\\{b {input.c}`\n"},
      {"template strings", "package p\n\nx := $\"a {input.b} \\{c\"\n", "package p\n\nx := $\"a {input.b} \\{c\"\n"},
  });
}

// Covers import adjustment along three routes: source text with a single target version, a tree
// parsed under one version and printed for another, and an explicit version span. The routes
// differ because the options reach targetSpan differently and because Format ties the parser to
// the target.
TEST(FormatImports, AdjustedPerVersion) {
  // Adds the drop switch that Case lacks. It is passed on as DropDirectiveImports;
  // DropRedundantImports stays false throughout.
  struct ImportCase {
    const char* name;
    const char* in;
    LirraVersion v;
    bool drop;
    const char* want;
  };
  const ImportCase cases[] = {
      {"v0v1 adds lirra.v1 and drops future imports", "package p\n\nimport future.keywords.in\n\nq[x] { x := 1 }\n",
       LirraVersion::kV0V1, false, "package p\n\nimport lirra.v1\n\nq contains x if x := 1\n"},
      {"v1 with drop removes lirra.v1", "package p\n\nimport lirra.v1\n\nq := 1\n", LirraVersion::kV1, true,
       "package p\n\nq := 1\n"},
      {"v1 keeps future imports without drop", "package p\n\nimport future.keywords.if\n\nq := 1\n", LirraVersion::kV1,
       false, "package p\n\nimport future.keywords.if\n\nq := 1\n"},
      {"v2 adds lirra.v2 span", "package p\n\nq := 1\n", LirraVersion::kV2, true, "package p\n\nq := 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Format(c.in, c.v, c.drop);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
  // A v1 tree printed for v0: the membership operator gets its future import, unless every's covers
  // it; a membership inside some is no use of its own.
  struct V0Case {
    const char* in;
    const char* want;
  };
  // Printing for v0 also removes `if` and puts the body in braces on rows of its own, so no import
  // for `if` is expected. A plain `not` needs none either, as the last row shows.
  const V0Case v0cases[] = {
      {"package p\n\nq if { 1 in input.xs }\n", "package p\n\nimport future.keywords.in\n\nq {\n\t1 in input.xs\n}\n"},
      {"package p\n\nimport future.keywords.every\n\nq if { 1 in input.xs }\n",
       "package p\n\nimport future.keywords.every\n\nq {\n\t1 in input.xs\n}\n"},
      {"package p\n\nq if { some x in input.xs }\n", "package p\n\nq {\n\tsome x in input.xs\n}\n"},
      {"package p\n\nq if { not input.x }\n", "package p\n\nq {\n\tnot input.x\n}\n"},
  };
  for (const auto& c : v0cases) {
    SCOPED_TRACE(c.in);
    // Parsed here and handed to AstWithOpts because Format would read kV0 text as v0, whereas
    // these inputs use `if` without importing it.
    auto m = ast::ParseModule("t.lirra", c.in);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    Opts o0;
    o0.LirraVersion = LirraVersion::kV0;
    auto out = AstWithOpts(ast::NodeRef(**m), o0);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }

  // Highest v2 with lowest below: lirra.v2 is added, lirra.v1 removed.
  Opts o;
  // With its lowest version set, this span is used in place of LirraVersion, which stays
  // undefined. The two ends must differ here: the text has to be marked for v2 although v1 is
  // still the lowest target.
  o.VersionSpan = ast::LirraVersionSpan::Unchecked(LirraVersion::kV1, LirraVersion::kV2);
  auto out = SourceWithOpts("t.lirra", "package p\n\nimport lirra.v1\n\nq := 1\n", o);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "package p\n\nimport lirra.v2\n\nq := 1\n");
}

TEST(FormatImports, FutureKeywordPredicates) {
  auto imps = ast::ParseImports("import future.keywords.in\nimport future.keywords");
  ASSERT_TRUE(imps.has_value()) << imps.error().message();
  auto v = *imps;
  ASSERT_EQ(v.size(), 2u);
  // A new Import object, not a second pointer to v[0], so setting the alias below leaves v[0]
  // without one for the checks that follow.
  v.push_back(std::make_shared<ast::Import>(*v[0]));
  v[2]->Alias = "x";
  EXPECT_TRUE(IsFutureKeyword(*v[0], "in"));
  EXPECT_FALSE(IsAllFutureKeywords(*v[0]));
  EXPECT_TRUE(IsAllFutureKeywords(*v[1]));
  EXPECT_EQ(WhichFutureKeyword(*v[0]), std::make_pair(std::string("in"), true));
  // The alias replaces the keyword in the answer, so this import reports x and false although its
  // path is still future.keywords.in. FilterFutureImports looks at the path alone, which is why it
  // removes the aliased import as well and the list ends up empty.
  EXPECT_EQ(WhichFutureKeyword(*v[2]), std::make_pair(std::string("x"), false));
  EXPECT_TRUE(FilterFutureImports(v).empty());
}

// Default options leave the target undefined, which targetSpan turns into (v1, v1). The expected
// texts also pin the ending: none of the terms and values gets a line break, while the module gets
// exactly one even though its source has none.
TEST(FormatEntry, TermsExpressionsAndValues) {
  auto t = ast::ParseTerm("[1, {\"a\": set()}]");
  ASSERT_TRUE(t.has_value());
  auto out = AstWithOpts(ast::NodeRef(**t), Opts{});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "[1, {\"a\": set()}]");

  // A hand-built value without locations.
  auto bare = ast::ArrayTerm({ast::IntNumberTerm(1), ast::StringTerm("x")});
  out = AstWithOpts(ast::NodeRef(*bare->get()), Opts{});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "[1, \"x\"]");

  auto m = ast::ParseModule("m.lirra", "package p\nq := 1");
  ASSERT_TRUE(m.has_value());
  out = AstWithOpts(ast::NodeRef(**m), Opts{});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "package p\n\nq := 1\n");

  // Not a node the formatter prints.
  ast::Every ev;
  out = AstWithOpts(ast::NodeRef(ev), Opts{});
  ASSERT_FALSE(out.has_value());
  // Searching with rfind from position 0 can match only at the start, so this tests for a prefix;
  // the rest of the message is left open.
  EXPECT_EQ(out.error().message().rfind("not an ast element: ", 0), 0u) << out.error().message();
}

// Without SkipCopy the caller's tree is never changed; with it the formatter works in place.
TEST(FormatEntry, SkipCopy) {
  // The text holds the things that formatting in place may rewrite: an else branch, whose head is
  // renamed, and wildcards. It is already canonical, so the expected output equals the input.
  const std::string text = "package p\n\nv := 1 if {\n\tinput.a\n} else := 2\n\nw := [_, _]\n";
  auto m = ast::ParseModule("m.lirra", text);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  const std::string before = ast::String(**m);
  // Kept apart from the text form because the run with SkipCopy at the end sets this very field to
  // "else". If the default run worked on the caller's tree, the comparison below would show it.
  // The default run has to come first, since the other one changes the tree for good.
  const std::string elseName = (*m)->Rules[0]->Else->Head->Name;
  auto out = AstWithOpts(ast::NodeRef(**m), Opts{});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "package p\n\nv := 1 if {\n\tinput.a\n} else := 2\n\nw := [_, _]\n");
  EXPECT_EQ(ast::String(**m), before);
  EXPECT_EQ((*m)->Rules[0]->Else->Head->Name, elseName);

  Opts in_place;
  in_place.SkipCopy = true;
  auto out2 = AstWithOpts(ast::NodeRef(**m), in_place);
  ASSERT_TRUE(out2.has_value()) << out2.error().message();
  EXPECT_EQ(*out2, *out);
  EXPECT_EQ((*m)->Rules[0]->Else->Head->Name, "else");
}

TEST(FormatEntry, WildcardsAndDefaultLocations) {
  // A wildcard met twice becomes one named variable; once, it stays anonymous.
  auto t = ast::ParseTerm("[_, x]");
  ASSERT_TRUE(t.has_value());
  // Takes the wildcard from a parsed term so that it carries a name generated by the parser. Two
  // uses of that name must print alike, or the link between the two positions would be lost.
  const ast::TermPtr w = (*t)->get()->As<ast::Array>()->Elem(0);
  auto arr = ast::ArrayTerm({w, w->Copy(), ast::VarTerm("$7")});
  auto out = AstWithOpts(ast::NodeRef(*arr), Opts{});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // Drops the first character of the generated name, which the output replaces with an underscore.
  // A name such as $3 would give `[_3, _3, _]`: the repeated variable shows its number, while $7,
  // used once, prints as a bare underscore.
  const std::string name = std::string(w->get()->As<ast::Var>()->name()).substr(1);
  EXPECT_EQ(*out, "[_" + name + ", _" + name + ", _]");

  // With default locations the given order holds and nothing goes multi-line.
  auto m = ast::ParseModule("m.lirra", "package p\n\nq := [1,\n2]\n\nr := 2\n");
  ASSERT_TRUE(m.has_value());
  Opts o;
  o.UseDefaultLocations = true;
  out = AstWithOpts(ast::NodeRef(**m), o);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "package p\n\nq := [1, 2]\n\nr := 2\n");
}

TEST(FormatVerify, RequireFormatted) {
  Opts o;
  o.RequireFormatted = true;
  // Surplus line breaks at the very end do not count as unformatted: this text ends in three,
  // passes the check, and is returned with one.
  auto ok = SourceWithOpts("f.lirra", "package p\n\nq := 1\n\n\n", o);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, "package p\n\nq := 1\n");

  auto bad = SourceWithOpts("f.lirra", "package   p\n\nq := 1\n", o);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "f.lirra:1: source is not formatted");

  bad = SourceWithOpts("f.lirra", "package p\n\nq := 1\n\nr  :=  2\n", o);
  ASSERT_FALSE(bad.has_value());
  // Rows count from 1 and include empty ones: the package is row 1, q is row 3 and r is row 5. The
  // matching rows above it are passed over, and the first departure is the one reported.
  EXPECT_EQ(bad.error().message(), "f.lirra:5: source is not formatted");

  // The tail after the last rule is verified too: comments there lose their blank lines.
  bad = SourceWithOpts("f.lirra", "package p\n\nq := 1\n\n# a\n\n# b\n", o);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(ostrel::As<UnformattedError>(bad.error()), nullptr) << bad.error().message();
  // In the source, comment a is on row 5, row 6 is empty and comment b is on row 7. The output
  // puts b directly below a, so the texts first differ on row 6 and not on the row where b stands.
  EXPECT_EQ(bad.error().message(), "f.lirra:6: source is not formatted");
}

// Goes through the failures by stage: parsing, the checks for the target version, then writing.
// The writer stage is reached with hand-made trees, because it needs shapes that a successful
// parse would not deliver.
TEST(FormatErrors, ParseComplianceAndWriterErrors) {
  Opts o;
  auto parse = SourceWithOpts("f.lirra", "package p\n\nq := \n", o);
  ASSERT_FALSE(parse.has_value());
  ASSERT_NE(ast::AsErrors(parse.error()), nullptr);
  EXPECT_EQ((*ast::AsErrors(parse.error()))[0]->Code, ast::kParseErr);

  // A keyword as a rule name fails the compliance checks of v2.
  o.LirraVersion = LirraVersion::kV2;
  auto v2 = SourceWithOpts("f.lirra", "package p\n\nand := 1\n", o);
  ASSERT_FALSE(v2.has_value());

  // An arity mismatch of an infix built-in.
  auto expr = ast::ParseBody("x := 1");
  ASSERT_TRUE(expr.has_value());
  ast::ExprPtr e = (**expr)[0];
  // Turns the parsed assignment into a call with too many operands. The list starts as operator,
  // x, 1; after the edits it is operator, v, "s", "t", "u", which gives four operands where two
  // are declared. Element 0 is left alone, so the error can still name the built-in as assign. The
  // reference points into the expression, so the edits change the tree that is formatted.
  auto& terms = std::get<std::vector<ast::TermPtr>>(e->Terms);
  terms.resize(2);
  terms[1] = ast::StringTerm("s");
  terms.insert(terms.begin() + 1, ast::VarTerm("v"));
  terms.push_back(ast::StringTerm("t"));
  terms.push_back(ast::StringTerm("u"));
  auto out = AstWithOpts(ast::NodeRef(*e), Opts{});
  ASSERT_FALSE(out.has_value());
  const ast::Errors* errs = ast::AsErrors(out.error());
  ASSERT_NE(errs, nullptr) << out.error().message();
  EXPECT_EQ((*errs)[0]->Code, ast::kTypeErr);
  EXPECT_EQ((*errs)[0]->Message, "assign: arity mismatch");
  ASSERT_NE((*errs)[0]->Details, nullptr);
  EXPECT_EQ((*errs)[0]->Details->Lines(),
            (std::vector<std::string>{"have: (var,string,string,string)", "want: (any,any)"}));

  // A package of only the root document.
  ast::Package pkg;
  // A package path normally has at least one segment after data; with the root alone there is no
  // name to print after the keyword, so the writer must report an error.
  pkg.Path = ast::RefTerm({ast::VarTerm("data")});
  out = AstWithOpts(ast::NodeRef(pkg), Opts{});
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().message().find("invalid package path: data"), std::string::npos) << out.error().message();
}

// Drives the writer and closingLoc directly, without a tree, to reach states that are awkward to
// produce from source text.
TEST(FormatWriter, CommentErrorsAndLocations) {
  internal::Writer w;
  auto c1 = std::make_shared<ast::Comment>();
  c1->Text = " one";
  c1->Location = ast::NewLocation();
  c1->Location->Row = 3;
  auto c2 = std::make_shared<ast::Comment>(*c1);
  // Long enough to be shortened in the error: 120 characters become the first 97 plus three dots,
  // 100 in all, with the # in front.
  c2->Text = std::string(120, 'x');
  ASSERT_TRUE(w.beforeLineEnd(c1).has_value());
  auto s = w.beforeLineEnd(c2);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "unexpected new comment (#" + std::string(97, 'x') +
                                     "...) on line 3 because there is already a comment (# one) registered for line 3");
  // The failed registration leaves nothing pending, so the first comment is no longer held either.
  EXPECT_EQ(w.beforeEnd, nullptr);
  EXPECT_FALSE(w.down().has_value());

  ast::Location loc;
  loc.Row = 4;
  loc.Text = "f(x) {\n\ty\n";
  // The first pair of delimiters is skipped, then the end of the second pair is searched for. Here
  // the brace opens but never closes, and the result is a location with row -1, not a null
  // pointer.
  EXPECT_EQ(internal::closingLoc('(', ')', '{', '}', &loc)->Row, -1);
  loc.Text = "f(x,\ny) {\n\ty\n}";
  // The row is the starting row plus the line breaks before the closing brace: 4 + 3 = 7. The
  // break inside the skipped parentheses counts as well.
  EXPECT_EQ(internal::closingLoc('(', ')', '{', '}', &loc)->Row, 7);
}

}  // namespace
}  // namespace pexo::format

namespace pexo::format {
namespace {

// Depths that the tree's own walks survive, on the main stack and on a 1 MiB one; the writers use
// several times their stack per level. Sanitizer builds have much larger frames.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kNestedArrays = 500;
constexpr int kChain = 500;
// Never reached at run time in these builds, because the test using it skips itself first; the
// constant must exist so that the rest of that test compiles.
constexpr int kSmallStackDepth = 1;
#else
// Just inside the parser's nesting limit (kDefaultMaxRecursionDepth levels).
constexpr int kNestedArrays = 990;
constexpr int kChain = 3900;
// On a 1 MiB stack this leaves about 349 bytes per level (1048576 / 3000). The value has to stay
// in a window: deep enough that the writers hit their limit, yet shallow enough that the plain
// walks over the tree still fit.
constexpr int kSmallStackDepth = 3000;
#endif

// Nesting as deep as the parser accepts formats (or fails with an error), never overflows the stack:
// nested collections, long else chains and long operator chains.
TEST(FormatLimits, DeepNesting) {
  // Returns false only when the parser rejects the text, so a depth beyond the parser's limit
  // fails the test instead of passing without formatting anything. A formatting error is recorded
  // by the expectation inside and the result is still true. Error text is cut to 200 characters
  // because these inputs are huge.
  auto check = [](const std::string& text) {
    auto m = ast::ParseModule("deep.lirra", text);
    if (!m) return false;
    auto out = SourceWithOpts("deep.lirra", text, Opts{});
    EXPECT_TRUE(out.has_value()) << out.error().message().substr(0, 200);
    return true;
  };
  std::string t = "x";
  for (int i = 0; i < kNestedArrays; ++i) t = "[" + t + "]";
  EXPECT_TRUE(check("package p\n\nq := " + t + "\n"));
  std::string chain = "package p\n\nv := 0 if { input.x == 0 }";
  // Starts at 1 because the first branch is already in the text, so the chain has kChain branches
  // in all, each with its own value and condition.
  for (int i = 1; i < kChain; ++i)
    chain += " else := " + std::to_string(i) + " if { input.x == " + std::to_string(i) + " }";
  EXPECT_TRUE(check(chain + "\n"));
  // Each nested operation prints in parentheses.
  std::string ops = "package p\n\nv := x if { x := a";
  for (int i = 1; i < kChain; ++i) ops += " + a";
  EXPECT_TRUE(check(ops + " }\n"));
  std::string objs = "x";
  // With 990 arrays this makes 660 nested objects, and the comprehensions below get 330. When
  // changing these counts, keep them within what the parser accepts, or check returns false.
  for (int i = 0; i < kNestedArrays * 2 / 3; ++i) objs = "{\"k\": " + objs + "}";
  EXPECT_TRUE(check("package p\n\nq := " + objs + "\n"));
  std::string comps = "x";
  for (int i = 0; i < kNestedArrays / 3; ++i) comps = "[" + comps + " | x := 1]";
  EXPECT_TRUE(check("package p\n\nq := " + comps + "\n"));
}

// A hand-built tree deeper than the thread's stack allows the writers ends with an error. (In place:
// the tree's deep copy and walks have no bound of their own.)
TEST(FormatLimits, DeepTreeOnSmallStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer frames leave no depth that the tree's own text form survives on a small stack";
#endif
  ast::TermPtr t = ast::VarTerm("x");
  for (int i = 0; i < kSmallStackDepth; ++i) t = ast::ArrayTerm({t});
  // A pthread start routine takes a single pointer, so input and result travel together. The tree
  // stays owned by the main thread, which means that its deeply nested release also runs on the
  // main stack and not on the small one.
  struct Arg {
    ast::TermPtr t;
    ostrel::Result<std::string> out = std::string();
  } arg{t};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Plain pthreads are used because std::thread offers no way to choose the stack size.
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t th;
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  auto* a = static_cast<Arg*>(p);
                  Opts o;
                  o.SkipCopy = true;
                  a->out = AstWithOpts(ast::NodeRef(*a->t), o);
                  return nullptr;
                },
                &arg),
            0);
  // The worker writes into arg on this function's stack, so it must be joined before out is read
  // and before the function can return. No fatal assertion stands between a successful creation
  // and this call.
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_FALSE(arg.out.has_value());
  EXPECT_NE(arg.out.error().message().find("max formatting recursion depth exceeded"), std::string::npos)
      << arg.out.error().message().substr(0, 200);
}

}  // namespace
}  // namespace pexo::format
