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
