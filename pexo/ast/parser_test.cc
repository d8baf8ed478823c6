#include "pexo/ast/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/testing.h"
#include "pexo/ast/module_json.h"
#include "pexo/ast/version_check.h"
#include "pexo/ast/term.h"

namespace pexo::ast {
namespace {

using ostrel::HasMessage;
using testing::HasSubstr;

ParserOptions V(LirraVersion v) {
  ParserOptions o;
  o.lirraVersion = v;
  return o;
}

// The body's text, or the error text.
std::string Body(std::string_view text, const ParserOptions& opts = {}) {
  auto b = ParseBodyWithOpts(text, opts);
  if (!b) return "error: " + b.error().message();
  return (*b)->String();
}

// The first error's message, or "<ok>".
std::string FirstError(std::string_view text, const ParserOptions& opts = {}) {
  auto r = ParseStatementsWithOpts("", text, opts);
  if (r) return "<ok>";
  const Errors* errs = AsErrors(r.error());
  if (errs == nullptr || errs->empty()) return r.error().message();
  return (*errs)[0]->Message;
}

std::string Module(std::string_view text, const ParserOptions& opts = {}) {
  auto m = ParseModuleWithOpts("", text, opts);
  if (!m) return "error: " + m.error().message();
  return String(**m);
}

TEST(ParseTerms, Scalars) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  static constexpr Case kCases[] = {
      {"null", "null"},
      {"true", "true"},
      {"nulls", "nulls"},
      {"-1", "-1"},
      {"- 1", "-1"},
      {"-.5", "-.5"},
      {".5", ".5"},
      {"0.5", "0.5"},
      {"0e5", "0e5"},
      {"1e30102", "1e30102"},
      {"\"a\\u0041\"", "\"aA\""},
      {"`a\\b`", "\"a\\\\b\""},
      {"set()", "set()"},
      {"x.y.z", "x.y.z"},
      {"x[\"y\"][\"z\"]", "x.y.z"},
      {"x[ 0 ]", "x[0]"},
      {"input", "input"},
      {"input.x", "input.x"},
      {"f(x).y", "f(x).y"},
      {"f(x)[0]", "f(x)[0]"},
      {"[1, 2][0]", "[1, 2][0]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto t = ParseTerm(c.in);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ((*t)->String(), c.want);
  }
}

TEST(ParseTerms, Errors) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  static constexpr Case kCases[] = {
      {"-(x)", "unexpected ( token: expected number"},
      {"--1", "unexpected minus token: expected number"},
      {"01", "unexpected number token: expected number without leading zero"},
      {"1e30103", "number too big"},
      {"1e-30104", "number too big"},
      {"\"\\uZZZZ\"", "illegal string literal: \"\\uZZZZ\""},
      {"x. y", "unexpected whitespace token: expected identifier"},
      {"\"abc\".x", "illegal ref (head cannot be string)"},
      {"(a.b).c", "illegal ref (head cannot be ref)"},
      // Whitespace ends a reference after a call too: the `.` then starts the next statement.
      {"f(x) .y", "unexpected identifier token: expected number"},
      {"[1 2]", "unexpected number token: expected \",\" or \"]\""},
      {"[,]", "unexpected ] token"},
      {"{\"a\" 1}", "unexpected number token: non-terminated set"},
      {"{\"a\": 1 2}", "unexpected number token: non-terminated object"},
      {"{\"a\": 1, \"b\" 2}", "unexpected number token: expected \":\""},
      {"[x | ]", "found empty body"},
      {"{k: v | }", "unexpected } token"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FirstError(c.in), c.want);
  }
}

TEST(ParseBody, OperatorsAndCollections) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  static constexpr Case kCases[] = {
      {"1 + 2 * 3", "plus(1, mul(2, 3))"},
      {"a - b - c", "minus(minus(a, b), c)"},
      {"a / b * c", "mul(div(a, b), c)"},
      {"a % b", "rem(a, b)"},
      {"a | b & c", "or(a, and(b, c))"},
      {"a & b | c", "or(and(a, b), c)"},
      {"x == y + 1", "equal(x, plus(y, 1))"},
      {"a < b == c", "equal(lt(a, b), c)"},
      {"x in xs", "internal.member_2(x, xs)"},
      {"k, v in xs", "internal.member_3(k, v, xs)"},
      {"x in xs in ys", "internal.member_2(internal.member_2(x, xs), ys)"},
      {"x = y", "x = y"},
      {"x := 1", "assign(x, 1)"},
      {"[k, v in xs]", "[k, internal.member_2(v, xs)]"},
      {"[, 1, 2]", "[1, 2]"},
      {"[1, 2,]", "[1, 2]"},
      {"[x | y]", "[x | y]"},
      {"[x + 1 | y]", "[or(plus(x, 1), y)]"},
      {"[x | y, z]", "[or(x, y), z]"},
      {"{x | y}", "{x | y}"},
      {"{k: v | y}", "{k: v | y}"},
      {"{k: v + 1 | y}", "{k: or(plus(v, 1), y)}"},
      {"{1, 1}", "{1}"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"x; y", "x; y"},
      {"x\ny", "x; y"},
      {"set(x)", "set(x)"},
      {"-x", "minus(0, x)"},
      {"- x", "minus(0, x)"},
      {"-x.y[0]", "minus(0, x.y[0])"},
      {"a.b.c(1)", "a.b.c(1)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Body(c.in), c.want);
  }
}

TEST(ParseBody, NestedCollectionsStayLinear) {
  // Each level re-reads its first element; the term cache answers the second reading.
  std::string text = "x";
  for (int i = 0; i < 50; ++i) text = "[" + text + " + 1]";
  auto b = ParseBody(text);
  ASSERT_TRUE(b.has_value()) << b.error().message();
}

TEST(ParseBody, RecursionLimit) {
  std::string text(20000, '[');
  EXPECT_EQ(FirstError(text), "max parsing recursion depth exceeded");
  std::string chain = "x";
  for (int i = 0; i < 20000; ++i) chain += " + x";
  EXPECT_EQ(FirstError(chain), "max parsing recursion depth exceeded");
  std::string elses = "p := 0 if { true }";
  for (int i = 0; i < 20000; ++i) elses += " else := 1 if { true }";
  EXPECT_EQ(FirstError(elses), "max parsing recursion depth exceeded");
}

TEST(ParseBody, SomeEveryNotWith) {
  ParserOptions v1;
  EXPECT_EQ(Body("some x, y", v1), "some x, y");
  EXPECT_EQ(Body("some x in xs", v1), "some x in xs");
  EXPECT_EQ(Body("some k, v in xs", v1), "some k, v in xs");
  EXPECT_EQ(Body("every x in xs { x }", v1), "every x in xs { x }");
  EXPECT_EQ(Body("every k, v in xs { k }", v1), "every k, v in xs { k }");
  EXPECT_EQ(Body("not x", v1), "not x");
  EXPECT_EQ(Body("x with input as 1", v1), "x with input as 1");
  EXPECT_EQ(FirstError("not some x", v1), "unexpected some keyword: illegal negation of 'some'");
  EXPECT_EQ(FirstError("not every x in xs { true }", v1), "unexpected every keyword: illegal negation of 'every'");
  EXPECT_EQ(FirstError("every 1 in xs { true }", v1), "unexpected { token: expected value to be a variable");
  EXPECT_EQ(FirstError("every x in xs", v1), "unexpected eof token: missing body");
  EXPECT_EQ(FirstError("p { x; }"), "unexpected } token");
  EXPECT_EQ(FirstError("p { x y }"), "unexpected identifier token: expected \\n or ; or }");
}

TEST(ParseBody, MissingFutureKeywordHints) {
  ParserOptions v0 = V(LirraVersion::kV0);
  EXPECT_EQ(FirstError("p { x in xs }", v0),
            "unexpected identifier token: expected \\n or ; or } (hint: `import future.keywords.in` for `x in xs` "
            "expressions)");
}

TEST(ParseBody, LogicalV2) {
  ParserOptions v2 = V(LirraVersion::kV2);
  EXPECT_EQ(Body("a or b and c", v2), "a or b and c");
  EXPECT_EQ(Body("a and b or c", v2), "a and b or c");
  EXPECT_EQ(Body("{ a; b } or { c }", v2), "{ a; b } or { c }");
  EXPECT_EQ(Body("(a and b) or c", v2), "a and b or c");
  EXPECT_EQ(Body("(a or b) and c", v2), "(a or b) and c");
  EXPECT_EQ(Body("a or b with input as 1", v2), "a or b with input as 1");
  EXPECT_EQ(Body("(a with input as 1) or b", v2), "(a with input as 1) or b");
  EXPECT_EQ(Body("not x", v2), "not x");
  EXPECT_EQ(Body("and(x, y)", v2), "and(x, y)");
  EXPECT_THAT(FirstError("a with input as 1 or b", v2), HasSubstr("`with` modifier is not allowed on operand of `or`"));
  EXPECT_THAT(FirstError("x or {1, 2}", v2),
              HasSubstr("operand of `or` cannot begin with `{` unless the braces hold a body"));
  EXPECT_EQ(FirstError("x or ()", v2), "empty parenthesized group");
  EXPECT_EQ(FirstError("x or (y or z", v2), "expected ) to close parenthesized group");
  EXPECT_THAT(FirstError("{ x | y } or z", v2), HasSubstr("ambiguous `{ ... | ... }` operand"));
  EXPECT_THAT(FirstError("print(x) or y", v2), HasSubstr("operand of `or` cannot consist only of calls to `print`"));
  EXPECT_EQ(FirstError("{} and x", v2), "found empty body");
  EXPECT_THAT(FirstError("not {1, 2}", v2),
              HasSubstr("`{...}` in an operand position must contain expression(s), got: set"));
  EXPECT_THAT(FirstError("({ a; b }) or c", v2), HasSubstr("`(...)` in an operand position cannot contain a body"));
}

TEST(ParseBody, TemplateStrings) {
  EXPECT_EQ(Body("$\"hello {name}!\""), "$\"hello {name}!\"");
  EXPECT_EQ(Body("$\"{x == 1}\""), "$\"{equal(x, 1)}\"");
  EXPECT_EQ(FirstError("$\"{x = 1}\""), "unexpected unification ('=') in template-string expression");
  EXPECT_EQ(FirstError("$\"{x := 1}\""), "unexpected assignment (':=') in template-string expression");
  EXPECT_EQ(FirstError("$\"{not x}\""), "unexpected negation ('not') in template-string expression");
  EXPECT_EQ(FirstError("$\"{x y}\""), "expected } to end template string expression");
  EXPECT_EQ(FirstError("$\"{x}\"", V(LirraVersion::kV0)),
            "template strings are not supported by current capabilities");
}

TEST(ParseModule, RulesAndTextForms) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  static constexpr Case kCases[] = {
      {"package p\n\nallow if input.x", "package p\n\nallow = true if { input.x }"},
      {"package p\ndefault allow := false", "package p\n\ndefault allow := false"},
      {"package p\nf(x) := y if { y := x }", "package p\n\nf(x) := y if { assign(y, x) }"},
      {"package p\np contains x if { x := 1 }", "package p\n\np contains x if { assign(x, 1) }"},
      {"package p\np contains 1", "package p\n\np contains 1 if { true }"},
      {"package p\np.q.r := 1 if { true }", "package p\n\np.q.r := 1 if { true }"},
      {"package p\np := 1 if { x } else := 2 if { y } else := 3",
       "package p\n\np := 1 if { x } else = 2 if { y } else = 3 if { true }"},
      {"package p\np = 1", "package p\n\np = 1 if { true }"},
      {"package a.b[\"c\"]\nimport data.x as y\nimport input.z\nq := 1",
       "package a.b.c\n\nimport data.x as y\nimport input.z\n\nq := 1 if { true }"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Module(c.in), c.want);
  }
}

TEST(ParseModule, V0Forms) {
  ParserOptions v0 = V(LirraVersion::kV0);
  EXPECT_EQ(Module("package p\np[x] { x := 1 }", v0), "package p\n\np[x] { assign(x, 1) }");
  EXPECT_EQ(Module("package p\nimport future.keywords.if\np if { true }", v0),
            "package p\n\nimport future.keywords[\"if\"]\n\np = true { true }");
  EXPECT_EQ(Module("package p\nimport lirra.v1\np if { true }", v0),
            "package p\n\nimport lirra.v1\n\np = true if { true }");
}

TEST(ParseModule, Errors) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  static constexpr Case kCases[] = {
      {"", "0:0: lirra_parse_error: empty module"},
      {"p := 1", "1 error occurred: 1:1: lirra_parse_error: package expected"},
      {"package a\npackage b", "1 error occurred: 2:1: lirra_parse_error: unexpected package"},
      {"package p\np { true }", "1 error occurred: 2:1: lirra_parse_error: `if` keyword is required before rule body"},
      {"package p\nx", "1 error occurred: 2:1: lirra_parse_error: var cannot be used for rule name"},
      {"package p\nx + 1", "1 error occurred: 2:1: lirra_parse_error: rule name conflicts with built-in function"},
      {"package p\ncount(x)", "1 error occurred: 2:1: lirra_parse_error: rule name conflicts with built-in function"},
      {"package p\nf()", "1 error occurred: 2:1: lirra_parse_error: rule argument list must take at least one argument"},
      {"package p\ninput", "1 error occurred: 2:1: lirra_parse_error: refs cannot be used for rule head"},
      {"package p\nimport foo.bar",
       "1 error occurred: 2:8: lirra_parse_error: unexpected import path, must begin with one of: {data, future, "
       "input, lirra}, got: foo (hint: if this is unexpected, try updating PEXO)"},
      {"package p\ndefault p := x", "1 error occurred: 2:1: lirra_parse_error: illegal default rule (value cannot "
                                    "contain var)"},
      {"package p\np[x] := 1 if { x := 1 } else := 2",
       "1 error occurred: 2:25: lirra_parse_error: else keyword cannot be used on rules with variables in head"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto m = ParseModule("", c.in);
    ASSERT_FALSE(m.has_value());
    std::string msg = m.error().message();
    EXPECT_EQ(msg.substr(0, msg.find('\n')), c.want);
  }
}

TEST(ParseStatements, OptionsAndCapabilities) {
  auto caps = std::make_shared<Capabilities>();
  ParserOptions o;
  o.capabilities = caps;
  EXPECT_EQ(FirstError("x", o), "illegal capabilities: lirra_v1 feature required for parsing v1 Lirra");
  ParserOptions fk;
  fk.FutureKeywords = {"foo"};
  EXPECT_EQ(FirstError("x", fk), "unknown future keyword: foo");
  ParserOptions v0 = V(LirraVersion::kV0);
  auto c0 = std::make_shared<Capabilities>();
  c0->FutureKeywords = {"bogus"};
  v0.capabilities = c0;
  EXPECT_EQ(FirstError("x", v0), "illegal capabilities: unknown keyword: bogus");
  EXPECT_EQ(FirstError("package p -"), "unexpected minus token");
  EXPECT_EQ(FirstError("if := 1"), "if keyword cannot be used for rule name");
}

TEST(ParserErrorDetail, CaretUnderTabbedLine) {
  auto d = NewParserErrorDetail("\t\tabcdefghijkl", 12);
  auto lines = d->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "abcdefghijkl");
  EXPECT_EQ(lines[1], std::string(10, ' ') + "^");
  EXPECT_EQ(NewParserErrorDetail("", 5)->Line, "");
}

TEST(Parse, WildcardsAndComments) {
  auto b = ParseBody("_ = _\n# c\r\n_ = 1");
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ((*b)->size(), 2u);
  std::vector<std::string> names;
  for (const auto& e : **b) {
    for (const auto& t : *e->CallTerms()) {
      if (t->get()->kind() == ValueKind::kVar) names.emplace_back(t->get()->As<Var>()->name());
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"$0", "$1", "$2"}));
  auto s = ParseStatements("", "# only\n# comments");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->statements.empty());
  ASSERT_EQ(s->comments.size(), 2u);
  EXPECT_EQ(s->comments[0]->Text, " only");
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

std::string ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Every policy of the corpus parses; its text form parses to an equal module whose text is the same;
// and a copy is equal to the original.
TEST(ParseCorpus, TextRoundTrip) {
  const char* dir = std::getenv("OSTREL_TEST_SRCDIR");
  const std::string base = std::string(dir ? dir : ".") + "/testdata/parser/";
  struct File {
    const char* name;
    LirraVersion v;
  };
  const File kFiles[] = {{"v0_legacy.lirra", LirraVersion::kV0},  {"v0_more.lirra", LirraVersion::kV0},
                         {"v1_rules.lirra", LirraVersion::kV1},   {"v1_exprs.lirra", LirraVersion::kV1},
                         {"v1_more.lirra", LirraVersion::kV1},    {"v2_logical.lirra", LirraVersion::kV2},
                         {"v2_more.lirra", LirraVersion::kV2}};
  for (const File& f : kFiles) {
    SCOPED_TRACE(f.name);
    const std::string text = ReadFile(base + f.name);
    ASSERT_FALSE(text.empty());
    ParserOptions opts = V(f.v);
    opts.ProcessAnnotation = true;
    auto m1 = ParseModuleWithOpts(f.name, text, opts);
    ASSERT_TRUE(m1.has_value()) << m1.error().message();
    const std::string printed = String(**m1);
    auto m2 = ParseModuleWithOpts(f.name, printed, opts);
    ASSERT_TRUE(m2.has_value()) << m2.error().message() << "\n" << printed;
    EXPECT_EQ(Compare(m1->get(), m2->get()), 0) << printed << "\n---\n" << String(**m2);
    EXPECT_EQ(String(**m2), printed);
    auto cp = Copy(**m1);
    EXPECT_TRUE(Equal(cp.get(), m1->get()));
    for (const auto& r : cp->Rules) EXPECT_EQ(r->Module, cp.get());

    // The JSON form reads back to an equal module whose rules, down each else chain, point to it.
    auto js = MarshalJSON(**m1);
    ASSERT_TRUE(js.has_value()) << js.error().message();
    ast::Module back;
    auto read = UnmarshalJSON(*js, back);
    ASSERT_TRUE(read.has_value()) << read.error().message() << "\n" << *js;
    EXPECT_EQ(Compare(m1->get(), &back), 0) << printed << "\n---\n" << String(back);
    auto js2 = MarshalJSON(back);
    ASSERT_TRUE(js2.has_value());
    EXPECT_EQ(*js2, *js);
    for (const auto& r : back.Rules) {
      for (const Rule* e = r.get(); e != nullptr; e = e->Else.get()) EXPECT_EQ(e->Module, &back);
    }
  }
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

// Parsers share only tables built once; four threads parsing the same text at once must neither race
// (tsan) nor disagree on the result.
TEST(ParseConcurrently, SameResultOnEveryThread) {
  const std::string text =
      "package p\n# METADATA\n# title: t\nallow if { input.x == 1; some y in input.ys }\nf(x) := y if y := x + 1\n";
  auto want = ParseModuleWithOpts("", text, [] {
    ParserOptions o;
    o.ProcessAnnotation = true;
    return o;
  }());
  ASSERT_TRUE(want.has_value());
  const std::string want_text = String(**want);
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 20; ++n) {
        ParserOptions o;
        o.ProcessAnnotation = true;
        auto m = ParseModuleWithOpts("", text, o);
        got[i] = m ? String(**m) : m.error().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want_text);
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

// An operator whose printed name is a keyword is not read as a reference head.
TEST(ParseBody, OperatorIsNoRefHead) {
  ParserOptions v2;
  v2.lirraVersion = LirraVersion::kV2;
  auto b = ParseBodyWithOpts("&.x", v2);
  ASSERT_FALSE(b.has_value());
  EXPECT_THAT(b.error().message(), HasSubstr("unexpected and token"));
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

// Calls of deprecated built-ins are found in bodies, in call terms and in head references; other
// calls are not reported.
TEST(VersionCheck, DeprecatedCalls) {
  auto m = ParseModule("x.lirra",
                       "package p\n"
                       "a if { cast_set([1]) }\n"
                       "b := x if { x := count(set_diff({1}, {2})) }\n"
                       "c[net.cidr_overlap(\"a\", \"b\")] := 1\n"
                       "d if { count([]) == 0 }\n");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  VersionCheckOptions only;
  only.DeprecatedCalls = true;
  Errors errs = CheckLirraV1Module(**m, only);
  std::vector<std::string> got;
  for (const auto& e : errs) {
    EXPECT_EQ(e->Code, kTypeErr);
    got.push_back(e->Location ? std::to_string(e->Location->Row) + ": " + e->Message : e->Message);
  }
  EXPECT_THAT(got, testing::ElementsAre("2: deprecated built-in function calls in expression: cast_set",
                                        "3: deprecated built-in function calls in expression: set_diff",
                                        // once in the head's reference, once as its key
                                        "4: deprecated built-in function calls in expression: net.cidr_overlap",
                                        "4: deprecated built-in function calls in expression: net.cidr_overlap"));
  // Off by default in the module checks the parser runs.
  EXPECT_TRUE(CheckLirraV1Module(**m, VersionCheckOptions()).empty());
}

}  // namespace
}  // namespace pexo::ast
