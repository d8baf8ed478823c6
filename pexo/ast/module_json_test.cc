/*
 * Checks the JSON form of modules in both directions. The writing tests parse source text, or
 * build nodes by hand, and compare strings, so a change in key order, omission or escaping shows
 * up. The reading tests feed JSON to UnmarshalJSON and UnmarshalExprJSON and compare error
 * messages, printed expressions or the bytes after writing back. The location switches are
 * process-wide state, so the test that turns them on also restores the defaults.
 */
#include "pexo/ast/module_json.h"

#include <gtest/gtest.h>

#include "pexo/ast/json/options.h"
#include "pexo/ast/parser.h"

namespace pexo::ast {
namespace {

// Parses text as a module with annotations processed and an empty file name, then writes it.
// Errors come back as text starting with "error: ", so a comparison shows the message instead of
// dereferencing a failed result.
std::string JSON(std::string_view text) {
  ParserOptions o;
  o.ProcessAnnotation = true;
  auto m = ParseModuleWithOpts("", text, o);
  if (!m) return "error: " + m.error().message();
  auto j = MarshalJSON(**m);
  return j ? *j : "error: " + j.error().message();
}

TEST(ModuleJSON, KeyOrderAndOmissions) {
  // The path starts with the variable data, which the parser puts before the name p.
  EXPECT_EQ(JSON("package p"), R"({"package":{"path":[{"type":"var","value":"data"},{"type":"string","value":"p"}]}})");
  // The source gives the default rule no body, so the parser adds one that holds true and is
  // marked "generated". "annotations" and "comments" do not appear because their lists are empty.
  EXPECT_EQ(
      JSON("package p\nimport input.x as y\ndefault allow := false"),
      R"({"package":{"path":[{"type":"var","value":"data"},{"type":"string","value":"p"}]},)"
      R"("imports":[{"path":{"type":"ref","value":[{"type":"var","value":"input"},{"type":"string","value":"x"}]},"alias":"y"}],)"
      R"("rules":[{"default":true,"head":{"name":"allow","ref":[{"type":"var","value":"allow"}],)"
      R"("value":{"type":"boolean","value":false},"assign":true},)"
      R"("body":[{"index":0,"generated":true,"terms":{"type":"boolean","value":true}}]}]})");
  // The text is what follows the #, leading space included. As base64 its <b> needs no escape.
  // "file" is empty because the helper parses under an empty name.
  EXPECT_EQ(JSON("package p\n# hi <b>"),
            R"({"package":{"path":[{"type":"var","value":"data"},{"type":"string","value":"p"}]},)"
            R"("comments":[{"Text":"IGhpIDxiPg==","Location":{"file":"","row":2,"col":1}}]})");
}

TEST(ModuleJSON, AnnotationsAndElse) {
  std::string j =
      JSON("package p\n# METADATA\n# title: t\n# custom:\n#   b: 1\n#   a: \"<x>\"\nf(x) := 1 if { x } else := 2");
  // The source lists b before a and the output has a first, so the custom keys come out sorted.
  // The angle brackets appear escaped because MarshalJSON asks its writer for that, and
  // "scope":"rule" is filled in though the metadata does not name it.
  EXPECT_NE(j.find(R"("annotations":[{"custom":{"a":"\u003cx\u003e","b":1},"scope":"rule","title":"t"}])"),
            std::string::npos)
      << j;
  // The else branch has a head of its own that repeats the name f, though the source writes just
  // else := 2.
  EXPECT_NE(j.find(R"("else":{"head":{"name":"f")"), std::string::npos) << j;
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

TEST(ModuleJSON, ReadErrors) {
  struct Case {
    std::string_view json;
    std::string_view want;
  };
  // In the first case the expression lacks "index"; inside a rule that is reported as the general
  // body error, while the next test gets the precise message by reading an expression alone. The
  // last two show that a head is required at each link of an else chain, and that null counts as
  // missing.
  const Case kCases[] = {
      {R"({"rules":[{"head":{"name":"p"},"body":[{"terms":{"type":"boolean","value":true}}]}]})",
       "ast: unable to unmarshal body"},
      {R"({"package":{"path":[{"type":"var","value":"data"}]}} {})",
       "error: invalid character '{' after top-level value"},
      {R"({"imports":[{"path":{"type":"var","value":"x"},"alias":1}]})",
       "json: cannot unmarshal number into field Import.alias of type string"},
      {R"({"rules":[{"head":{"name":"p","value":{"type":"nope"}}}]})", "ast: unable to unmarshal term"},
      {R"({"rules":[{"body":[{"index":0,"terms":{"type":"boolean","value":true}}]}]})",
       "ast: unable to unmarshal rule: missing head"},
      {R"({"rules":[{"head":{"name":"p"},"else":{"head":null}}]})", "ast: unable to unmarshal rule: missing head"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    Module m;
    auto st = UnmarshalJSON(c.json, m);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST(ModuleJSON, ExprReadErrorsAndQuantifiers) {
  struct Case {
    std::string_view json;
    std::string_view want;  // empty: reads
  };
  // An empty want means the case must read and then be written back byte for byte. Such input
  // therefore has to use the writer's own key order and spacing, with "key":null spelled out for
  // an every without a key.
  const Case kCases[] = {
      {R"({"terms":{"type":"var","value":"x"}})",
       "ast: unable to unmarshal index field with type: <nil> (expected integer)"},
      {R"({"index":0,"negated":"yes","terms":{"type":"var","value":"x"}})",
       "ast: unable to unmarshal negated field with type: string (expected true or false)"},
      {R"({"index":0,"terms":{"symbols":[{"type":"var","value":"x"}]}})", ""},
      {R"({"index":1,"terms":{"key":null,"value":{"type":"var","value":"x"},"domain":{"type":"var","value":"xs"},)"
       R"("body":[{"index":0,"terms":{"symbols":[{"type":"var","value":"y"}]}}]}})",
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    Expr e;
    auto st = UnmarshalExprJSON(c.json, e);
    if (c.want.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      // It writes back to the same bytes.
      std::string out;
      JsonWriter w(&out);
      ASSERT_TRUE(e.MarshalJSONTo(w).has_value());
      EXPECT_EQ(out, c.json);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

// The expression reader of modules and the one of expressions on their own share their code; only the
// module's reads quantifiers and template strings and matches "location" in any case.
// Sound on purpose: the module reader reads back the some and every expressions the writer writes.
TEST(ModuleJSON, ExprReadersDifferOnlyWhereMeant) {
  struct Case {
    std::string_view json;
    std::string_view expr_reader;    // UnmarshalJSON of Expr: the expression's text, or the error
    std::string_view module_reader;  // UnmarshalExprJSON
  };
  // The expected pairs differ where the input holds a quantifier or a template string. With
  // "symbols":7 both readers give the term error. An every whose body is an object instead of a
  // list gives the term error in the first reader and the body error in the second.
  const Case kCases[] = {
      {R"({"index":0,"terms":{"type":"var","value":"x"}})", "x", "x"},
      {R"({"index":0,"terms":{"symbols":[{"type":"var","value":"x"}]}})", "ast: unable to unmarshal term", "some x"},
      {R"({"index":0,"terms":{"key":null,"value":{"type":"var","value":"x"},"domain":{"type":"var","value":"xs"},)"
       R"("body":[{"index":0,"terms":{"type":"var","value":"x"}}]}})",
       "ast: unable to unmarshal term", "every x in xs { x }"},
      {R"({"index":0,"terms":{"type":"templatestring","value":{"parts":[{"type":"string","value":"a"},)"
       R"({"index":0,"terms":{"type":"var","value":"x"}}],"multi_line":false}}})",
       "ast: unable to unmarshal term", "$\"a{x}\""},
      // A quantifier deep inside a value: the term reader's failure collapses into the term error.
      {R"({"index":0,"terms":{"type":"arraycomprehension","value":{"term":{"type":"var","value":"x"},)"
       R"("body":[{"index":0,"terms":{"symbols":[{"type":"var","value":"x"}]}}]}}})",
       "ast: unable to unmarshal term", "[x | some x]"},
      {R"({"index":0,"terms":{"symbols":7}})", "ast: unable to unmarshal term", "ast: unable to unmarshal term"},
      {R"({"index":0,"terms":{"key":null,"value":{"type":"var","value":"x"},"domain":{"type":"var","value":"xs"},)"
       R"("body":{}}})",
       "ast: unable to unmarshal term", "ast: unable to unmarshal body"},
  };
  // The expression is taken by reference, so its text is read inside the lambda, after both
  // arguments have been evaluated. The read done in the first argument has therefore finished,
  // whichever argument is evaluated first.
  auto outcome = [](const ostrel::Status& st, const Expr& e) { return st ? e.String() : st.error().message(); };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    Expr alone;
    EXPECT_EQ(outcome(alone.UnmarshalJSON(c.json), alone), c.expr_reader);
    Expr in_module;
    EXPECT_EQ(outcome(UnmarshalExprJSON(c.json, in_module), in_module), c.module_reader);
  }

  // Both keys differ in case from "location", and their rows, 2 on the expression and 3 on the
  // term, tell the two places apart. The first reader must accept the document and set neither
  // location.
  constexpr std::string_view kLocated = R"({"index":0,"Location":{"row":2},"terms":{"type":"var","value":"x",)"
                                        R"("LOCATION":{"row":3}}})";
  Expr alone;
  ASSERT_TRUE(alone.UnmarshalJSON(kLocated).has_value());
  EXPECT_EQ(alone.Location, nullptr);
  EXPECT_EQ(std::get<TermPtr>(alone.Terms)->Loc(), nullptr);
  Expr in_module;
  ASSERT_TRUE(UnmarshalExprJSON(kLocated, in_module).has_value());
  ASSERT_NE(in_module.Location, nullptr);
  EXPECT_EQ(in_module.Location->Row, 2);
  ASSERT_NE(std::get<TermPtr>(in_module.Terms)->Loc(), nullptr);
  EXPECT_EQ(std::get<TermPtr>(in_module.Terms)->Loc()->Row, 3);
}

TEST(ModuleJSON, ReadLinksEveryRuleAndComments) {
  auto parsed = ParseModule("", "package p\n# note\nf(x) := 1 if { x } else = 2 if { true } else = 3\ng := 4\n");
  ASSERT_TRUE(parsed.has_value());
  auto js = MarshalJSON(**parsed);
  ASSERT_TRUE(js.has_value());
  Module m;
  ASSERT_TRUE(UnmarshalJSON(*js, m).has_value());
  ASSERT_EQ(m.Rules.size(), 2u);
  int links = 0;
  for (const auto& r : m.Rules) {
    for (const Rule* e = r.get(); e != nullptr; e = e->Else.get(), ++links) EXPECT_EQ(e->Module, &m);
  }
  // The chain of f has three rules and g has one: 3 + 1 = 4. m.Rules holds two, as else rules hang
  // off the first of their chain.
  EXPECT_EQ(links, 4);
  ASSERT_EQ(m.Comments.size(), 1u);
  EXPECT_EQ(m.Comments[0]->Text, " note");
  EXPECT_EQ(m.Comments[0]->Location->Row, 2);
  EXPECT_EQ(m.lirraVersion.Version(), LirraVersion::kUndefined);
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

std::string RuleJSON(const Rule& r) {
  auto j = MarshalJSON(r);
  return j ? *j : "error: " + j.error().message();
}

TEST(ModuleJSON, NodeEdgeCases) {
  // A head without reference writes "ref" as one variable named by the head's name, even an empty one.
  Head h;
  h.Name = "p";
  EXPECT_EQ(*MarshalJSON(h), R"({"name":"p","ref":[{"type":"var","value":"p"}]})");
  EXPECT_EQ(*MarshalJSON(Head()), R"({"ref":[{"type":"var","value":""}]})");

  // No "default" without the flag; an empty body is [].
  Rule r;
  r.Head = NewHead("p");
  EXPECT_EQ(RuleJSON(r), R"({"head":{"name":"p","ref":[{"type":"var","value":"p"}]},"body":[]})");

  // An every without key writes "key":null first; an expression at index 0 writes its index and no "with".
  auto b = ParseBody("every x in xs { x }");
  ASSERT_TRUE(b.has_value());
  std::string out;
  JsonWriter w(&out);
  ASSERT_TRUE((**b)[0]->MarshalJSONTo(w).has_value());
  EXPECT_EQ(out, R"({"index":0,"terms":{"key":null,"value":{"type":"var","value":"x"},)"
                 R"("domain":{"type":"var","value":"xs"},"body":[{"index":0,"terms":{"type":"var","value":"x"}}]}})");

  // A comment writes its location whatever the switches say, and null without one.
  Comment c;
  c.Text = "x";
  std::string cj;
  JsonWriter cw(&cj);
  ASSERT_TRUE(MarshalJSONTo(cw, c).has_value());
  EXPECT_EQ(cj, R"({"Text":"eA==","Location":null})");

  // Logical nodes with their explicit flags; a negated body.
  ParserOptions v2;
  v2.lirraVersion = LirraVersion::kV2;
  auto l = ParseBodyWithOpts("(a) or { b }; not { c }", v2);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  std::string lj;
  JsonWriter lw(&lj);
  ASSERT_TRUE((*l)->MarshalJSONTo(lw).has_value());
  // The flag is written where the source has braces: { b } gives "explicit_rhs", while (a) in
  // parentheses gives no flag. The semicolon separates two expressions, hence index 0 and index 1.
  EXPECT_EQ(lj, R"([{"index":0,"terms":{"type":"or","lhs":[{"index":0,"terms":{"type":"var","value":"a"}}],)"
                R"("rhs":[{"index":0,"terms":{"type":"var","value":"b"}}],"explicit_rhs":true}},)"
                R"({"index":1,"terms":{"type":"not","body":[{"index":0,"terms":{"type":"var","value":"c"}}],)"
                R"("explicit_body":true}}])");
  // ... and they read back equal.
  for (const auto& e : **l) {
    std::string one;
    JsonWriter ow(&one);
    ASSERT_TRUE(e->MarshalJSONTo(ow).has_value());
    Expr back;
    ASSERT_TRUE(UnmarshalExprJSON(one, back).has_value()) << one;
    EXPECT_EQ(Compare(&back, e.get()), 0);
    std::string again;
    JsonWriter aw(&again);
    ASSERT_TRUE(back.MarshalJSONTo(aw).has_value());
    EXPECT_EQ(again, one);
  }
}

TEST(ModuleJSON, LocationsWhenSwitchedOn) {
  json::JsonNodeOptions on;
  on.PackageLocation = true;
  on.ExprLocation = true;
  json::SetOptionsForTesting(on);
  auto m = ParseModule("f.lirra", "package p\nx if { y }");
  // Restored before the assertion, because a failing ASSERT_TRUE returns from the test and would
  // leave the switches on for later ones. They are turned on for the parse as well as for the
  // writing.
  json::SetOptionsForTesting({});
  ASSERT_TRUE(m.has_value());
  json::SetOptionsForTesting(on);
  auto j = MarshalJSON(**m);
  json::SetOptionsForTesting({});
  ASSERT_TRUE(j.has_value());
  // The package's location comes before its path; an expression's right after its index.
  EXPECT_NE(j->find(R"("package":{"location":{"file":"f.lirra","row":1,"col":1},"path":)"), std::string::npos) << *j;
  // In "x if { y }" the y is the eighth character, so the body's expression sits at column 8 of
  // row 2.
  EXPECT_NE(j->find(R"("body":[{"index":0,"location":{"file":"f.lirra","row":2,"col":8},"terms":)"), std::string::npos)
      << *j;
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

// Records with members missing read back either with an error or as a module that writes again in
// both forms.
TEST(ModuleJSON, IncompleteRecordsNeverBreakTheWriters) {
  // Some of these are refused: a rule without a head fails, and so does "else":{}, since an else
  // is a rule too. Others read, such as an import without a path, and go on to the writers.
  const std::string_view kCases[] = {
      R"({"rules":[{"body":[{"index":0,"terms":{"type":"boolean","value":true}}]}]})",
      R"({"rules":[{"head":{}}]})",
      R"({"rules":[{"head":{"name":"p"},"else":{}}]})",
      R"({"imports":[{}]})",
      R"({"imports":[{"alias":"x"}]})",
      R"({"package":{}})",
      R"({"rules":[{"head":{"name":"p","args":[]}}]})",
      R"({"rules":[{"head":{"name":"p"},"body":[{}]}]})",
      R"({"rules":[{"head":{"name":"p"},"body":[{"index":0}]}]})",
      R"({"rules":[{"head":{"name":"p"},"body":[{"index":0,"terms":[]}]}]})",
      R"({"rules":[{"head":{"name":"p"},"body":[{"index":0,"terms":{"type":"boolean","value":true},"with":[{}]}]}]})",
      R"({"comments":[{}]})",
      R"({"rules":[{"head":{"name":"p"},"annotations":[{}]}]})",
  };
  for (std::string_view json : kCases) {
    SCOPED_TRACE(json);
    Module m;
    // Being refused is a valid outcome. For the rest nothing is compared: the test is that writing
    // as JSON and as text completes, and the casts drop the results on purpose.
    if (!UnmarshalJSON(json, m)) continue;
    auto j = MarshalJSON(m);
    static_cast<void>(j);
    static_cast<void>(String(m));
  }
}

}  // namespace
}  // namespace pexo::ast
