#include "pexo/ast/module_json.h"

#include <gtest/gtest.h>

#include "pexo/ast/parser.h"

namespace pexo::ast {
namespace {

std::string JSON(std::string_view text) {
  ParserOptions o;
  o.ProcessAnnotation = true;
  auto m = ParseModuleWithOpts("", text, o);
  if (!m) return "error: " + m.error().message();
  auto j = MarshalJSON(**m);
  return j ? *j : "error: " + j.error().message();
}

TEST(ModuleJSON, KeyOrderAndOmissions) {
  EXPECT_EQ(JSON("package p"), R"({"package":{"path":[{"type":"var","value":"data"},{"type":"string","value":"p"}]}})");
  EXPECT_EQ(JSON("package p\nimport input.x as y\ndefault allow := false"),
            R"({"package":{"path":[{"type":"var","value":"data"},{"type":"string","value":"p"}]},)"
            R"("imports":[{"path":{"type":"ref","value":[{"type":"var","value":"input"},{"type":"string","value":"x"}]},"alias":"y"}],)"
            R"("rules":[{"default":true,"head":{"name":"allow","ref":[{"type":"var","value":"allow"}],)"
            R"("value":{"type":"boolean","value":false},"assign":true},)"
            R"("body":[{"index":0,"generated":true,"terms":{"type":"boolean","value":true}}]}]})");
  EXPECT_EQ(JSON("package p\n# hi <b>"),
            R"({"package":{"path":[{"type":"var","value":"data"},{"type":"string","value":"p"}]},)"
            R"("comments":[{"Text":"IGhpIDxiPg==","Location":{"file":"","row":2,"col":1}}]})");
}

TEST(ModuleJSON, AnnotationsAndElse) {
  std::string j = JSON("package p\n# METADATA\n# title: t\n# custom:\n#   b: 1\n#   a: \"<x>\"\nf(x) := 1 if { x } else := 2");
  EXPECT_NE(j.find(R"("annotations":[{"custom":{"a":"\u003cx\u003e","b":1},"scope":"rule","title":"t"}])"),
            std::string::npos)
      << j;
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
  const Case kCases[] = {
      {R"({"rules":[{"head":{"name":"p"},"body":[{"terms":{"type":"boolean","value":true}}]}]})",
       "ast: unable to unmarshal body"},
      {R"({"package":{"path":[{"type":"var","value":"data"}]}} {})",
       "error: invalid character '{' after top-level value"},
      {R"({"imports":[{"path":{"type":"var","value":"x"},"alias":1}]})",
       "json: cannot unmarshal number into field Import.alias of type string"},
      {R"({"rules":[{"head":{"name":"p","value":{"type":"nope"}}}]})", "ast: unable to unmarshal term"},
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
  const Case kCases[] = {
      {R"({"terms":{"type":"var","value":"x"}})", "ast: unable to unmarshal index field with type: <nil> (expected integer)"},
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
  EXPECT_EQ(links, 4);
  ASSERT_EQ(m.Comments.size(), 1u);
  EXPECT_EQ(m.Comments[0]->Text, " note");
  EXPECT_EQ(m.Comments[0]->Location->Row, 2);
  EXPECT_EQ(m.lirraVersion.Version(), LirraVersion::kUndefined);
}

}  // namespace
}  // namespace pexo::ast
