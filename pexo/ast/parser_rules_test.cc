// Statements: packages, imports and their keyword effects, rules with their heads, bodies and else
// chains, rules made from bare expressions, the language-version checks and module assembly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pexo/ast/parser.h"
#include "pexo/ast/term.h"
#include "pexo/ast/version_check.h"

namespace pexo::ast {
namespace {

using internal::Token;
using testing::ElementsAre;

// Feeds policy text to the parser and compares what comes back, as printed text or joined
// messages, with expected strings. Most tests are tables run through Module, which turns success
// and failure into one string, so a single table can mix accepted and refused inputs. Tests that
// need fields the printed form hides, such as locations and generated flags, take nodes from
// FirstRule or parse directly. Some version checks already act during parsing and appear as parse
// errors, while the shadowing checks are called by hand on a parsed module.
constexpr LirraVersion kV0 = LirraVersion::kV0;
constexpr LirraVersion kV0V1 = LirraVersion::kV0V1;
constexpr LirraVersion kV1 = LirraVersion::kV1;
constexpr LirraVersion kV2 = LirraVersion::kV2;

// Annotation processing is on for each parse made with these options. The METADATA case in
// AssemblyAndSpans expects an annotation error from such a parse.
ParserOptions V(LirraVersion v) {
  ParserOptions o;
  o.lirraVersion = v;
  o.ProcessAnnotation = true;
  return o;
}

// The module's text, or its error messages (without locations) joined by " | ".
std::string Module(std::string_view text, LirraVersion v = kV1) {
  auto m = ParseModuleWithOpts("", text, V(v));
  if (m) return String(**m);
  // AsErrors gives null when the failure is not a list of parse errors. The "error: " prefix then
  // keeps that text from matching a row that expects a plain message.
  const Errors* errs = AsErrors(m.error());
  if (errs == nullptr) return "error: " + m.error().message();
  std::string out;
  // The separator is added once something has been written, so two messages a and b give "a | b"
  // and one message stays bare. Rows that expect two errors also fix their order.
  for (const auto& e : *errs) out += (out.empty() ? "" : " | ") + e->Message;
  return out;
}

// The same with "row:col: " before each message.
std::string Located(std::string_view text, LirraVersion v = kV1) {
  auto m = ParseModuleWithOpts("", text, V(v));
  // Success gives a fixed marker instead of the module's text, because callers compare positions
  // of errors only.
  if (m) return "<ok>";
  const Errors* errs = AsErrors(m.error());
  if (errs == nullptr) return m.error().message();
  std::string out;
  for (const auto& e : *errs) {
    if (!out.empty()) out += " | ";
    // An error without a location contributes its message alone. One at row 3, column 1 is printed
    // with "3:1: " in front.
    if (e->Location) out += std::to_string(e->Location->Row) + ":" + std::to_string(e->Location->Col) + ": ";
    out += e->Message;
  }
  return out;
}

// Puts a package line in front, so the rule text starts on row 2. A failed parse is recorded with
// EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value; callers
// must therefore test the result for null before using it.
RulePtr FirstRule(std::string_view text, LirraVersion v = kV1) {
  auto m = ParseModuleWithOpts("", std::string("package p\n") + std::string(text), V(v));
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  // A module that parses but has no rules also gives null, here without a recorded failure. The
  // ASSERT_NE in the caller is what reports that case.
  if (!m || (*m)->Rules.empty()) return nullptr;
  // Only the rule is handed out and the local module handle ends here. The test that compares a
  // rule's Module pointer therefore parses by itself and keeps the module.
  return (*m)->Rules[0];
}

// Joins the token names in stored order, so a head holding contains and then if gives
// "contains,if". The list pointer is dereferenced without a test, so it must be set; an empty list
// gives an empty string.
std::string Keywords(const Head& h) {
  std::string out;
  for (Token t : *h.keywords) out += (out.empty() ? "" : ",") + std::string(internal::String(t));
  return out;
}

// `want` holds either the printed module or the joined messages, with nothing to say which. An
// input that changes from accepted to refused therefore shows up as a text mismatch.
struct Case {
  std::string_view in;
  LirraVersion v;
  std::string_view want;
};

// Runs a table with EXPECT only, so one bad row does not hide the rows after it. Tables whose
// inputs begin with their own package clause must pass false for prefix_package.
void Check(const Case* cases, size_t n, bool prefix_package = true) {
  for (size_t i = 0; i < n; ++i) {
    const Case& c = cases[i];
    // All rows fail at the same source line, so the trace adds the input text to tell them apart.
    SCOPED_TRACE(c.in);
    const std::string text = prefix_package ? "package p\n" + std::string(c.in) : std::string(c.in);
    const std::string got = Module(text, c.v);
    // Successful parses are compared without the package line.
    const std::string want = std::string(c.want);
    // rfind with position 0 is a starts-with test. The prefix is 11 characters long: nine for
    // "package p" and two newlines. Error text does not start with it and goes to the other
    // branch.
    if (got.rfind("package p\n\n", 0) == 0 && prefix_package) {
      EXPECT_EQ(got.substr(11), want);
    } else {
      // Compares the whole string: error messages, and the output of tables run without the added
      // package line.
      EXPECT_EQ(got, want);
    }
  }
}

// Looks at the head's fields one by one, because the printed rule does not show which parts the
// parser generated or which keywords it saw.
TEST(ParseRules, HeadForms) {
  struct Form {
    std::string_view in;
    LirraVersion v;
    // Not simply the first part of the reference: `p.q := v if b` has the name p, while `p.q if b`
    // and the three-part `p.q.r := v if b` leave it empty.
    std::string_view name;
    std::string_view ref;
    std::string_view key;    // empty: none
    std::string_view value;  // empty: none; "true*" for the generated true
    // True for `:=` only; `p = v if b` has the same name and value but false here.
    bool assign;
    std::string_view keywords;
  };
  // The same shape means different things by version. `p[x] if b` in v1 has the reference p[x] and
  // a generated value true, while `p[x] { b }` in v0 has the reference p, the key x and no value,
  // as `p contains x` has. Likewise `p.q { b }` in v0 turns the second part into the key "q".
  static constexpr Form kForms[] = {
      {"p if b", kV1, "p", "p", "", "true*", false, "if"},
      {"p := v if b", kV1, "p", "p", "", "v", true, "if"},
      {"p = v if b", kV1, "p", "p", "", "v", false, "if"},
      {"p contains x if b", kV1, "p", "p", "x", "", false, "contains,if"},
      {"p contains x", kV1, "p", "p", "x", "", false, "contains"},
      {"p.q := v if b", kV1, "p", "p.q", "", "v", true, "if"},
      {"p.q if b", kV1, "", "p.q", "", "true*", false, "if"},
      {"p[x] := v if b", kV1, "p", "p[x]", "x", "v", true, "if"},
      {"p[x] if b", kV1, "", "p[x]", "x", "true*", false, "if"},
      {"p.q.r := v if b", kV1, "", "p.q.r", "", "v", true, "if"},
      {"f(x) := v if b", kV1, "f", "f", "", "v", true, "if"},
      {"f(x) if b", kV1, "f", "f", "", "true*", false, "if"},
      {"p { b }", kV0, "p", "p", "", "true*", false, ""},
      {"p[x] { b }", kV0, "p", "p", "x", "", false, ""},
      {"p.q { b }", kV0, "p", "p", "\"q\"", "", false, ""},
      {"p[x] = v { b }", kV0, "p", "p[x]", "x", "v", false, ""},
      {"default p := v", kV1, "p", "p", "", "v", true, ""},
  };
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.in);
    std::string text(f.in);
    // The row's value v is a variable, which a default rule refuses, so a constant is parsed in
    // its place. The value check below skips this row for the same reason.
    if (f.in.rfind("default", 0) == 0) text = "default p := 1";
    RulePtr r = FirstRule(text, f.v);
    ASSERT_NE(r, nullptr);
    const Head& h = *r->Head;
    EXPECT_EQ(h.Name, f.name);
    std::vector<TermPtr> ref = h.Reference;
    // Wrapping the head's terms in a ref gives their printed form: the terms p and x come out as
    // p[x].
    EXPECT_EQ(NewTerm(NewRef(TermList(ref)))->String(), f.ref);
    EXPECT_EQ(h.Key ? h.Key->String() : "", f.key);
    // The star asks for two things at once: the value prints as true, and it is flagged as
    // generated. A written value must have that flag unset.
    if (f.value == "true*") {
      ASSERT_TRUE(h.Value);
      EXPECT_EQ(h.Value->String(), "true");
      EXPECT_TRUE(h.generatedValue);
    } else if (f.in.rfind("default", 0) != 0) {
      EXPECT_EQ(h.Value ? h.Value->String() : "", f.value);
      EXPECT_FALSE(h.generatedValue);
    }
    EXPECT_EQ(h.Assign, f.assign);
    EXPECT_EQ(Keywords(h), f.keywords);
    // The first letter of the input decides, so in this table only one-argument functions may
    // start with f. A new row for a plain rule with such a name would fail here.
    EXPECT_EQ(h.Args.size(), f.in[0] == 'f' ? 1u : 0u);
  }
  // A default rule's body is `true`, not flagged as generated by the source.
  RulePtr d = FirstRule("default p := 1");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->Default);
  EXPECT_FALSE(d->generatedBody);
  EXPECT_EQ(d->Body.String(), "true");
  // `p contains x` without a body: the generated `true`, located at the head.
  RulePtr c = FirstRule("p contains x");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->generatedBody);
  EXPECT_EQ(c->Location, c->Head->Location);
  EXPECT_TRUE(c->Body[0]->Generated);
}

TEST(ParseRules, DefaultsBodiesAndErrors) {
  // A default value must be constant, and each offending part gets its own message: `[x, {y}]`
  // gives two. A comprehension is accepted although it contains variables. Repeated argument names
  // are refused, but `_` may repeat. `default allow` gets the value true, while the dotted
  // `default p.q` needs a written one. A missing term after `:=` or `contains` gives two messages,
  // one for the bare token and one saying what was expected there.
  static constexpr Case kCases[] = {
      {"default allow", kV1, "default allow = true"},
      {"default p.q", kV1, "illegal default rule (must have a value)"},
      {"default p := x", kV1, "illegal default rule (value cannot contain var)"},
      {"default p := input.x", kV1, "illegal default rule (value cannot contain ref)"},
      {"default p := f(1)", kV1, "illegal default rule (value cannot contain call)"},
      {"default p := [x, {y}]", kV1,
       "illegal default rule (value cannot contain var) | illegal default rule (value cannot contain var)"},
      {"default p := [x | x := 1]", kV1, "default p := [x | assign(x, 1)]"},
      {"default f(x, x) := 1", kV1, "illegal default rule (arguments cannot be repeated x)"},
      {"default f(1) := 1", kV1, "illegal default rule (arguments cannot contain number)"},
      {"default f(_, _) := 1", kV1, "default f(_, _) := 1"},
      {"default if := 1", kV1, "if keyword cannot be used for rule name"},
      {"default := 1", kV1, "unexpected default keyword"},
      {"p if x > 1", kV1, "p = true if { gt(x, 1) }"},
      {"p if { x > 1 }", kV1, "p = true if { gt(x, 1) }"},
      {"p if { 1 }", kV1, "p = true if { 1 }"},  // a body, not a set
      {"p if {}", kV1, "p = true if { {} }"},
      {"p if {\"a\": 1}", kV1, "p = true if { {\"a\": 1} }"},
      {"p :=", kV1,
       "unexpected eof token | unexpected eof token: expected rule value term (e.g., p := <VALUE> { ... })"},
      {"f(x) :=", kV1,
       "unexpected eof token | unexpected eof token: expected function value term (e.g., f(...) := <VALUE> { ... })"},
      {"p contains", kV1,
       "unexpected eof token | unexpected eof token: expected rule key term (e.g., p contains <VALUE> { ... })"},
      {"f() contains x", kV1,
       "unexpected contains keyword: the contains keyword can only be used with multi-value rule definitions (e.g., "
       "f contains <VALUE> { ... })"},
      // An operator right after the name fails while the statement is tried as a rule.
      {"p+1 == 2", kV1, "unexpected plus token"},
      {"p + 1 == 2", kV1, "rule name conflicts with built-in function"},
  };
  Check(kCases, std::size(kCases));
  // The whole of 1 + x counts as one call, so there is a single message and none for the variable
  // inside it.
  EXPECT_EQ(Module("package p\ndefault p := 1 + x"), "illegal default rule (value cannot contain call)");
}

TEST(ParseRules, ElseChainsAndFurtherBodies) {
  RulePtr r = FirstRule("p := 1 if { x } else := 2 if { y } else := 3");
  ASSERT_NE(r, nullptr);
  std::vector<std::string> links;
  // Each else branch is a Rule of its own, linked through Else, and the last has none. Raw
  // pointers are enough for the walk because r keeps the chain alive.
  for (const Rule* e = r.get(); e != nullptr; e = e->Else.get()) {
    // A third branch written as `else := 3` has no body, so it yields "3 generated true"; the
    // written bodies lack the middle word.
    links.push_back(e->Head->Value->String() + (e->generatedBody ? " generated" : "") + " " + e->Body.String());
    // Else branches have heads of their own, and each repeats the name of the first rule.
    EXPECT_EQ(e->Head->Reference[0]->String(), "p");
  }
  EXPECT_THAT(links, ElementsAre("1 x", "2 y", "3 generated true"));

  // An else needs a value, a body or both: `else if y` gets the value true and `else = 3` the body
  // true. Braces alone after the first body start a second rule, but after an else they are
  // refused.
  static constexpr Case kCases[] = {
      {"p := 1 if { x } else = 2 if y else = 3", kV1, "p := 1 if { x } else = 2 if { y } else = 3 if { true }"},
      {"p := 1 if { x } else if y", kV1, "p := 1 if { x } else = true if { y }"},
      {"p[x] := 1 if { x := 1 } else := 2", kV1, "else keyword cannot be used on rules with variables in head"},
      {"p contains x if { x := 1 } else { true }", kV1, "else keyword cannot be used on multi-value rules"},
      {"p := 1 if { x } else", kV1, "unexpected eof token: expected else value term or rule body"},
      {"p := 1 if { x } else x", kV1, "unexpected identifier token: expected else value term or rule body"},
      {"p := 1 if { x } else if", kV1, "unexpected eof token: rule body expected"},
      {"p if { a } else { c } { b }", kV1, "expected else keyword"},
      {"p if { a } { b }", kV1, "p = true if { a }\np = true if { b }"},
  };
  Check(kCases, std::size(kCases));

  // Further bodies share the first head's keyword list; generated wildcard arguments get new names.
  auto m = ParseModuleWithOpts("", "package p\nf(_) if { a } { b }", V(kV1));
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ((*m)->Rules.size(), 2u);
  const Head& h0 = *(*m)->Rules[0]->Head;
  const Head& h1 = *(*m)->Rules[1]->Head;
  // Comparing the pointers shows that both heads hold the same list object, not two equal copies.
  // A change made through one head is seen through the other.
  EXPECT_EQ(h0.keywords.get(), h1.keywords.get());
  EXPECT_NE(h0.Args[0]->String(), "");
  // Both heads come from one written `_`, yet each rule must get a variable name of its own.
  EXPECT_NE(h0.Args[0]->get()->As<Var>()->name(), h1.Args[0]->get()->As<Var>()->name());
  // The further body's rule and head are located at its braces.
  EXPECT_EQ((*m)->Rules[1]->Location->Text, "{ b }");
  EXPECT_EQ(h1.Location->Text, "{ b }");
}

TEST(ParsePackage, Paths) {
  // Printing normalises the path: `foo.bar["baz"]` comes out dotted. Path parts after the first
  // must be strings, so the index 1 is refused.
  static constexpr Case kCases[] = {
      {"package foo", kV1, "package foo\n"},
      {"package foo.bar[\"baz\"]", kV1, "package foo.bar.baz\n"},
      {"package data", kV1, "package data\n"},
      {"package foo[1]", kV1, "unexpected number token: expecting string"},
      {"package .x", kV1, "unexpected . token"},
      {"package[x]", kV1, "package expected"},
      {"package", kV1, "unexpected eof token"},
      {"package \"a\"", kV1, "unexpected string token"},
      {"package x-", kV1, "unexpected minus token"},
  };
  Check(kCases, std::size(kCases), /*prefix_package=*/false);
  auto m = ParseModule("", "package data");
  ASSERT_TRUE(m.has_value());
  // The stored path has data put in front even when the written name is data, giving data.data.
  // Printing drops that first part again, which is why the table expects `package data`.
  EXPECT_EQ((*m)->Package->Path->String(), "data.data");
}

TEST(ParseImport, PathsAliasesAndKeywords) {
  // The first part of a path must be data, future, input or lirra, and an alias must be one plain
  // variable that is not a reserved name. The future and lirra imports take no alias and allow
  // only fixed paths. A path part that is a keyword is printed in brackets, as in
  // data.foo["contains"].
  static constexpr Case kCases[] = {
      {"import input.x.y", kV1, "import input.x.y\n"},
      {"import data.x as y", kV1, "import data.x as y\n"},
      {"import input", kV1, "import input\n"},
      {"import data.x as data", kV1, "unexpected import alias, must not be a reserved name, got: data"},
      {"import data.x as input", kV1, "unexpected import alias, must not be a reserved name, got: input"},
      {"import data.x as 1", kV1, "unexpected number token: expected var"},
      {"import data.x as y.z", kV1, "unexpected eof token: expected var"},
      {"import foo.bar", kV1,
       "unexpected import path, must begin with one of: {data, future, input, lirra}, got: foo (hint: if this is "
       "unexpected, try updating PEXO)"},
      {"import data.x[1]", kV1, "unexpected number token: expecting string"},
      {"import data.x -", kV1, "unexpected minus token"},
      // The keyword check keeps the import but fails the parse; an alias or v0 avoids it.
      {"import data.foo.contains", kV1,
       "unexpected import path, must not end with a keyword, got: contains (hint: import a different path or use an "
       "alias)"},
      {"import data.foo.contains as c", kV1, "import data.foo[\"contains\"] as c\n"},
      {"import data.foo.contains", kV0, "import data.foo[\"contains\"]\n"},
      {"import future.keywords.foo", kV1, "unexpected keyword, must be one of [and contains every if in not or]"},
      {"import future.keywords as f", kV1, "`future` imports cannot be aliased"},
      {"import future", kV1, "invalid import, must be `future.keywords`"},
      {"import future.foo", kV1, "invalid import, must be `future.keywords`"},
      {"import lirra.v3", kV1, "invalid import `lirra.v3`, must be one of: `lirra.v1`, `lirra.v2`"},
      {"import lirra.v1 as l", kV1, "`lirra` imports cannot be aliased"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    std::string got = Module("package p\n" + std::string(c.in), c.v);
    // Only a successful parse starts with the 11-character package prefix. An error stays whole,
    // so one comparison serves both outcomes.
    if (got.rfind("package p\n\n", 0) == 0) got = got.substr(11);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ParseImport, KeywordsSwitchedOn) {
  // Each row uses a keyword that its import has to switch on. The printed form follows the
  // language version: in v0 a future import accepts `if` but the rule is printed without it, while
  // lirra.v1 makes it appear, also in the body `if { true }` added to `q contains 1`.
  static constexpr Case kCases[] = {
      {"import future.keywords\np if { every x in [1] { x } }", kV0, "p = true { every x in [1] { x } }"},
      // `every` brings `in`.
      {"import future.keywords.every\np { every x in [1] { x } }", kV0, "p = true { every x in [1] { x } }"},
      {"import future.keywords.if\np if { true }", kV0, "p = true { true }"},
      // The language import makes `if` and `contains` keywords for the rest of a v0 file and raises its span.
      {"import lirra.v1\np if { true }\nq contains 1", kV0, "p = true if { true }\nq contains 1 if { true }"},
      {"import lirra.v2\np if { a or b }", kV1, "p = true if { a or b }"},
      {"import future.keywords.or\np if { a or b }", kV1, "p = true if { a or b }"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    std::string got = Module("package p\n" + std::string(c.in), c.v);
    // This stops the test instead of going on, because the cuts below rely on the layout of a
    // successfully printed module.
    ASSERT_EQ(got.rfind("package p\n\n", 0), 0u) << got;
    got = got.substr(11);
    // A blank line separates imports from rules, and adding 2 steps over its two newlines. Each
    // row therefore needs at least one import and one rule, or there would be no such gap to find.
    got = got.substr(got.find("\n\n") + 2);  // past the imports
    EXPECT_EQ(got, c.want);
  }
  // Without them `or` is a name, and the missing keyword is hinted at.
  EXPECT_EQ(Module("package p\np if { a or b }"),
            "unexpected identifier token: expected \\n or ; or } (hint: `import future.keywords.or` for `x or y` "
            "expressions)");
  // Starts from the v0 capabilities and clears the feature list, so nothing is left that would
  // permit `import lirra.v1`. The same import passes in the table above, where the features are
  // not cleared.
  auto caps = std::make_shared<Capabilities>(CapabilitiesForThisVersion({.CapabilitiesLirraVersion = kV0}));
  caps->Features.clear();
  ParserOptions o = V(kV0);
  o.capabilities = caps;
  auto m = ParseModuleWithOpts("", "package p\nimport lirra.v1\n", o);
  ASSERT_FALSE(m.has_value());
  EXPECT_THAT(m.error().message(),
              testing::HasSubstr("invalid import, `lirra.v1` is not supported by current capabilities"));
}

TEST(ParseRules, KeywordsAsRuleNames) {
  // The keyword set depends on the version: `if`, `contains` and `every` are refused as names in
  // v1 but not in v0, and `and` in v2 but not in v1, while `some` and `package` are refused even
  // in v0. Only a lone keyword is refused: `contains.x := 1` is a valid head.
  static constexpr Case kCases[] = {
      {"if := 1", kV1, "if keyword cannot be used for rule name"},
      {"contains if x", kV1, "contains keyword cannot be used for rule name"},
      {"if x", kV1, "unexpected if keyword"},
      {"contains.x := 1", kV1, "contains.x := 1 if { true }"},
      {"every := 1", kV1, "every keyword cannot be used for rule name"},
      {"in(x)", kV1, "in keyword cannot be used for rule name"},
      {"some := 1", kV0, "some keyword cannot be used for rule name"},
      {"package := 1", kV0, "package keyword cannot be used for rule name"},
      {"import(x) := 1", kV1, "import keyword cannot be used for rule name"},
      {"as(x) := 1", kV1, "as keyword cannot be used for rule name"},
      {"not if x", kV1, "not keyword cannot be used for rule name"},
      {"and := 1", kV2, "and keyword cannot be used for rule name"},
      {"or contains 1", kV2, "or keyword cannot be used for rule name"},
      // Plain names where they are no keywords.
      {"if := 1", kV0, "if := 1 { true }"},
      {"every := 1", kV0, "every := 1 { true }"},
      {"and := 1", kV1, "and := 1 if { true }"},
  };
  Check(kCases, std::size(kCases));
}

TEST(ParseRules, FromExpressions) {
  // In v0 a bare expression becomes a rule with the body true. `eq(p, 1)` gives the same rule as
  // `p = 1`. A two-part reference such as p.x becomes a set element with the key "x", while a.b.c
  // gets the value true. A lone variable is not enough for a rule. Operators, also when written as
  // plus(1, 2), cannot be redefined, yet count(x) is accepted as a head.
  static constexpr Case kCases[] = {
      {"p = 1", kV0, "p = 1 { true }"},
      {"p := 1", kV0, "p := 1 { true }"},
      {"f(x) = y", kV0, "f(x) = y { true }"},
      {"f(x)", kV0, "f(x) = true { true }"},
      {"p[x] = y", kV0, "p[x] = y { true }"},
      {"p[x]", kV0, "p[x] { true }"},
      {"p.x", kV0, "p[\"x\"] { true }"},
      {"a.b.c", kV0, "a.b.c = true { true }"},
      {"a.b.c = 1", kV0, "a.b.c = 1 { true }"},
      {"a.b[c] = 1", kV0, "a.b[c] = 1 { true }"},
      {"eq(p, 1)", kV0, "p = 1 { true }"},
      {"count(x) = 1", kV0, "count(x) = 1 { true }"},
      {"p", kV0, "var cannot be used for rule name"},
      {"1 = x", kV0, "number cannot be used for rule name"},
      {"[1] = x", kV0, "array cannot be used for rule name"},
      {"x + 1", kV0, "rule name conflicts with built-in function"},
      {"plus(1, 2)", kV0, "rule name conflicts with built-in function"},
      {"x; y", kV0, "multiple expressions cannot be used for rule head"},
      {"input", kV0, "refs cannot be used for rule head"},
      {"f()", kV0, "rule argument list must take at least one argument"},
      {"not p", kV0, "negated expressions cannot be used for rule head"},
      {"some x", kV0, "'some' declarations cannot be used for rule head"},
      {"p with input as 1", kV0, "expressions using with keyword cannot be used for rule head"},
      {"f(x).y = 1", kV0, "invalid rule head: f(x).y"},
      {"every x in xs { x }", kV1, "expression cannot be used for rule head"},
      // Without future imports `if` and `contains` are names; a hint says what was meant.
      {"allow if { true }", kV0,
       "var cannot be used for rule name (hint: `import future.keywords.if` for `p if { ... }` rules)"},
      {"contains", kV0,
       "var cannot be used for rule name (hint: `import future.keywords.contains` for `p contains x` rules)"},
  };
  Check(kCases, std::size(kCases));
  // The rule and its head stand at the whole expression; the generated body at the value.
  RulePtr r = FirstRule("p = 1", kV0);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->generatedBody);
  EXPECT_EQ(r->Location->Text, "p = 1");
  EXPECT_EQ(r->Head->Location->Text, "p = 1");
  EXPECT_EQ(r->Body[0]->Location->Text, "1");
  RulePtr a = FirstRule("a.b.c", kV0);
  ASSERT_NE(a, nullptr);
  // No value was written for a.b.c, so its true must carry the generated flag, as it does for
  // rules with a written body.
  EXPECT_TRUE(a->Head->generatedValue);
}

TEST(VersionChecks, RulesOfV1AndV2) {
  // These checks run as part of parsing. One rule can break several: `p[x] { x := 1 }` lacks both
  // `if` and `contains` and gives two messages. Else bodies are checked like first bodies. A v0
  // file is left alone until it imports lirra.v1, which brings the v1 demands with it.
  static constexpr Case kCases[] = {
      {"p { true }", kV1, "`if` keyword is required before rule body"},
      {"f(x) { true }", kV1, "`if` keyword is required before function body"},
      {"p[x] { x := 1 }", kV1,
       "`if` keyword is required before rule body | `contains` keyword is required for partial set rules"},
      {"p.q.r", kV1, "rule must have value assignment and/or body declaration"},
      {"default p := 1", kV1, "default p := 1"},
      {"p contains x if { x := 1 }", kV1, "p contains x if { assign(x, 1) }"},
      {"p if { true }\nq := 1 if { true } else { false }", kV1, "`if` keyword is required before rule body"},
      // A v0v1 module is checked although `if` and `contains` are names there.
      {"contains := 1", kV0V1, "contains keyword cannot be used for rule name"},
      {"p { true }", kV0V1, "`if` keyword is required before rule body"},
      {"import lirra.v1\np { true }", kV0, "`if` keyword is required before rule body"},
      {"p { true }", kV0, "p = true { true }"},
  };
  Check(kCases, std::size(kCases));
  // Messages stand at the rule.
  EXPECT_EQ(Located("package p\n\np { true }"), "3:1: `if` keyword is required before rule body");
}

TEST(VersionChecks, ModuleChecks) {
  // Rows matter here: the imports are on 2 to 4, the rule named data on 5, the argument input on 6
  // and the local variable input on 7.
  auto m = ParseModuleWithOpts("",
                               "package p\nimport data.a.x\nimport data.b.x\nimport data.c.x as y\n"
                               "data if { true }\nf(input) := 1 if { true }\np if { input := 1 }\n",
                               V(kV1));
  ASSERT_TRUE(m.has_value()) << m.error().message();  // module checks are not part of parsing
  Errors errs = CheckLirraV1Module(**m, VersionCheckOptions::All());
  std::vector<std::string> got;
  for (const auto& e : errs) got.push_back(std::to_string(e->Location->Row) + " " + e->Code + ": " + e->Message);
  // ElementsAre fixes both the number and the order of errors. For the two imports ending in x,
  // the later one on row 3 is reported and the message names the earlier. Row 4 also ends in x,
  // but its alias y avoids the clash.
  EXPECT_THAT(got,
              ElementsAre("3 lirra_compile_error: import must not shadow import data.a.x",
                          "5 lirra_compile_error: rules must not shadow data (use a different rule name)",
                          "6 lirra_compile_error: args must not shadow input (use a different variable name)",
                          "7 lirra_compile_error: variables must not shadow input (use a different variable name)"));

  // The v2 check on a module parsed as v1: a rule named `and`, variables named `or`, not operators.
  auto v1 = ParseModuleWithOpts("", "package p\nand := 1\nf(or) := 1 if { or := 2; x := or(1, 2) }\n", V(kV1));
  ASSERT_TRUE(v1.has_value()) << v1.error().message();
  got.clear();
  for (const auto& e : CheckLirraV2Module(**v1, VersionCheckOptions::All())) {
    // Columns are included because row 3 gives two errors: the argument at column 3 and the
    // assigned variable at column 17. The call or(1, 2) at column 31 gives none, as a called name
    // does not count as a variable.
    got.push_back(std::to_string(e->Location->Row) + ":" + std::to_string(e->Location->Col) + " " + e->Message);
  }
  EXPECT_THAT(got, ElementsAre("2:1 and keyword cannot be used for rule name",
                               "3:3 or keyword cannot be used for variable name",
                               "3:17 or keyword cannot be used for variable name"));

  // The formatter's options (the last three off) never ask for `if` or `contains`.
  auto old = ParseModuleWithOpts("", "package p\np[x] { x := 1 }\n", V(kV0));
  ASSERT_TRUE(old.has_value());
  // The flags are set by position, so this line depends on the order of the fields in
  // VersionCheckOptions; moving a field there would change which checks are off without a compile
  // error.
  VersionCheckOptions fmt{true, true, true, true, true, false, false, false};
  // The same rule text gives two messages when parsed as v1, so an empty list shows that the
  // options were respected.
  EXPECT_TRUE(CheckLirraV1Module(**old, fmt).empty());
}

TEST(ParseModule, AssemblyAndSpans) {
  struct SpanCase {
    std::string_view in;
    LirraVersion v;
    LirraVersionSpan want;
  };
  // The two bounds are the lowest and highest version the module fits. An undefined version counts
  // as v1. A language import can raise the upper bound, as v0 with lirra.v1 gives v0 to v1, but it
  // does not lower one: v2 with lirra.v1 stays v2 to v2.
  const SpanCase kSpans[] = {
      {"package p", LirraVersion::kUndefined, LirraVersionSpan::Unchecked(kV1, kV1)},
      {"package p", kV0V1, LirraVersionSpan::Unchecked(kV0, kV1)},
      {"package p", kV0, LirraVersionSpan::Unchecked(kV0, kV0)},
      {"package p\nimport lirra.v1", kV0, LirraVersionSpan::Unchecked(kV0, kV1)},
      {"package p\nimport lirra.v2", kV1, LirraVersionSpan::Unchecked(kV1, kV2)},
      {"package p\nimport lirra.v1", kV2, LirraVersionSpan::Unchecked(kV2, kV2)},
  };
  for (const SpanCase& c : kSpans) {
    SCOPED_TRACE(c.in);
    auto m = ParseModuleWithOpts("", c.in, V(c.v));
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ((*m)->lirraVersion, c.want);
  }
  // Text without a single statement, comments included, has no position to report, so the location
  // is row 0 and column 0.
  EXPECT_EQ(Located(""), "0:0: empty module");
  EXPECT_EQ(Located("# only\n"), "0:0: empty module");
  // A missing package clause is reported once, at the first statement, although two rules follow.
  EXPECT_EQ(Located("p := 1\nq := 2"), "1:1: package expected");
  EXPECT_EQ(Located("package a\npackage b"), "2:1: unexpected package");
  // Statement errors and package errors are collected in one pass and come out in row order; the
  // first does not stop the rest.
  EXPECT_EQ(Located("package a\nx\npackage b\ny"),
            "2:1: var cannot be used for rule name | 3:1: unexpected package | 4:1: var cannot be used for rule name");
  EXPECT_EQ(Located("# METADATA\n# scope: rule\npackage p"),
            "1:1: annotation scope 'rule' must be applied to rule (have package)");
  // Every rule, down each else chain, points to the module.
  auto m = ParseModule("", "package p\np := 1 if { x } else := 2\n");
  ASSERT_TRUE(m.has_value());
  // The module must stay alive during this walk, as Module is compared with the address that m
  // holds.
  for (const Rule* e = (*m)->Rules[0].get(); e != nullptr; e = e->Else.get()) EXPECT_EQ(e->Module, m->get());
  // A file name on the empty module's location.
  auto empty = ParseModule("f.lirra", "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "f.lirra:0: lirra_parse_error: empty module");
}

TEST(ParseEntryPoints, KindsOfResults) {
  // Empty text is a valid, empty body here, whereas ParseModule treats the same text as an error.
  auto b = ParseBody("");
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE((*b)->empty());
  b = ParseBody("# only a comment");
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE((*b)->empty());
  // A newline and a semicolon both end an expression, so this text gives three of them. Index
  // counts from 0, which makes the third one 2.
  b = ParseBody("x\ny; z");
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ((*b)->size(), 3u);
  EXPECT_EQ((**b)[2]->Index, 2);
  EXPECT_EQ(ParseBody("package p").error().message(), "expected body but got Package");

  // Hides the file-level Case inside this test. It has no version, because ParseTerm is called
  // with the text alone.
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Exactly one expression made of one term is accepted. `x = 1` is one expression but holds three
  // terms: eq, x and 1. A syntax error is passed on in full, with the count, the position, the
  // source line and a caret under the column.
  static constexpr Case kTerms[] = {
      {"", "expected exactly one term but got: "},
      {"x; y", "expected exactly one term but got: x; y"},
      {"x = 1", "expected term but got [eq x 1]"},
      {"[", "failed to parse term: 1 error occurred: 1:1: lirra_parse_error: unexpected eof token\n\t[\n\t^"},
  };
  for (const Case& c : kTerms) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseTerm(c.in).error().message(), c.want);
  }
  EXPECT_EQ(ParseRef("1").error().message(), "expected ref but got 1");
  // A reference is first parsed as a term, so a failure at that stage is reported inside the outer
  // message. The text 1 gets further, being a term, and fails only because it is no reference.
  EXPECT_EQ(ParseRef("x = 1").error().message(), "failed to parse ref: expected term but got [eq x 1]");
  auto r = ParseRef("data.a.b");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->String(), "data.a.b");

  // Two statements and none at all give the same message.
  EXPECT_EQ(ParseStatement("package p\nimport data.x").error().message(), "expected exactly one statement");
  EXPECT_EQ(ParseStatement("").error().message(), "expected exactly one statement");
  auto s = ParseStatement("p := 1 if { true }");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(std::holds_alternative<RulePtr>(*s));
  EXPECT_EQ(ParsePackage("import data.x").error().message(), "expected package but got Import");
  auto p = ParsePackage("package a.b");
  ASSERT_TRUE(p.has_value());
  // Printed on its own, a package has no newline at the end, unlike a printed module.
  EXPECT_EQ(String(**p), "package a.b");
  auto imps = ParseImports("import data.x\nimport input.y as z");
  ASSERT_TRUE(imps.has_value());
  EXPECT_EQ(imps->size(), 2u);
  // One statement of another kind fails the whole call; the import before it is not returned.
  EXPECT_EQ(ParseImports("import data.x\npackage p").error().message(), "expected import but got Package");
}

}  // namespace
}  // namespace pexo::ast
