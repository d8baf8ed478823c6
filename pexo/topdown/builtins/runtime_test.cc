// pexo.runtime, lirra.parse_module, the metadata built-ins outside rules and internal.test_case
// through real queries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pexo/ast/parser.h"
#include "pexo/topdown/builtins/net_test_util.h"
#include "pexo/topdown/trace.h"

namespace pexo::topdown::builtins {
namespace {

using testing::Canon;
using testing::EvalQuery;

// Runs real queries and compares the text EvalQuery gives back: the value of x on success, or a
// string that starts with eval_ and holds an error code, a bar and the message. WithRuntime parses
// a runtime term and attaches it to the query before evaluation, and it answers "bad runtime" for
// text that does not parse, so a broken case fails its comparison. The other built-ins need no
// runtime and are queried directly, partly with an input document or with tracers attached.
std::string WithRuntime(const std::string& query, const std::string& runtime) {
  auto rt = ast::ParseTerm(runtime);
  if (!rt) return "bad runtime";
  return EvalQuery(query, nullptr, [&](Query& q) { q.WithRuntime(*rt); });
}

TEST(RuntimeBuiltin, SecretsAreRemoved) {
  struct Case {
    std::string runtime;
    std::string want;
  };
  // Services appear both as an object and as a list, since each shape has its own branch. Null
  // sections and a config that is not an object must come back unchanged, while a wrongly typed
  // section or entry must raise an error.
  std::vector<Case> cases = {
      {R"({"config": {"services": {"a": {"url": "u", "credentials": {"bearer": {"token": "t"}}, "headers": {"Authorization": "Bearer t"}}}, "keys": {"k": {"key": "s", "private_key": "p", "algorithm": "RS256"}}}, "env": {}})",
       R"({"config": {"services": {"a": {"url": "u"}}, "keys": {"k": {"algorithm": "RS256"}}}, "env": {}})"},
      {R"({"config": {"services": [{"url": "u", "credentials": 1}]}})", R"({"config": {"services": [{"url": "u"}]}})"},
      {R"({"config": {"services": null, "keys": null}})", R"({"config": {"services": null, "keys": null}})"},
      {R"({"config": "x", "y": {1, 2}})", R"({"config": "x", "y": {1, 2}})"},
      {R"({"config": {"services": "s"}})", "eval_builtin_error|pexo.runtime: illegal service config type: string"},
      {R"({"config": {"keys": {"k": "s"}}})", "eval_builtin_error|pexo.runtime: type assertion error"},
  };
  for (const Case& c : cases) {
    std::string got = WithRuntime("x = pexo.runtime()", c.runtime);
    // Error texts are compared as they stand; values go through Canon first, so the literals above
    // need not match the output's layout.
    EXPECT_EQ(got, c.want.find("eval_") == 0 ? c.want : Canon(c.want)) << c.runtime;
  }
  EXPECT_EQ(EvalQuery("x = pexo.runtime()"), "{}");
}

TEST(ToolingBuiltins, ParseModuleMetadataAndTestCase) {
  util::NativeMap m;
  m.Set("n", util::Native::Number("1"));
  util::Native in = util::Native::Map(std::move(m));
  // Element 1 of the path for package a.b is "a", so the written names start after a leading
  // element.
  EXPECT_EQ(
      EvalQuery(R"(x = lirra.parse_module("p.lirra", "package a.b\n\nallow if { true }").package.path[1].value)", &in),
      "\"a\"");
  EXPECT_EQ(EvalQuery(R"(x = lirra.parse_module("p.lirra", input.n))", &in),
            "eval_type_error|lirra.parse_module: operand 2 must be string but got number");
  // Only the prefix is checked because the rest is the parser's own message; rfind from position 0
  // can match nowhere but at the start.
  EXPECT_EQ(EvalQuery(R"(x = lirra.parse_module("p.lirra", "allow := true"))", &in)
                .rfind("eval_builtin_error|lirra.parse_module: ", 0),
            0u);
  EXPECT_EQ(EvalQuery("x = lirra.metadata.rule()"),
            "eval_builtin_error|lirra.metadata.rule: the lirra.metadata.rule function must only be called within the "
            "scope of a rule");
  // With two tracers attached, each must receive exactly one TestCase event for the single call.
  BufferTracer a, b;
  std::string got = EvalQuery(R"(internal.test_case(["t"]); x = true)", nullptr,
                              [&](Query& q) { q.WithQueryTracer(&a).WithQueryTracer(&b); });
  EXPECT_EQ(got, "true");
  for (BufferTracer* t : {&a, &b}) {
    int n = 0;
    for (const Event& e : t->Events()) n += e.Op == "TestCase" ? 1 : 0;
    EXPECT_EQ(n, 1);
  }
}

}  // namespace
}  // namespace pexo::topdown::builtins
