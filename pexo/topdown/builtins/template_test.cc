// strings.render_template through real queries: fields, missing keys, control actions, functions,
// trimming, and the errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pexo/topdown/builtins/net_test_util.h"

namespace pexo::topdown::builtins {
namespace {

using testing::EvalQuery;

// Each query binds x, and EvalQuery returns either the JSON text of x or "code|message", so one
// string comparison covers both outcomes. The wanted strings for successes therefore carry their
// own quotes.
TEST(RenderTemplate, ActionsFunctionsAndErrors) {
  util::NativeMap m;
  // The last table row passes input.n as the second operand; being a number, it must be rejected
  // by type before the template "x" matters.
  m.Set("n", util::Native::Number("1"));
  util::Native in = util::Native::Map(std::move(m));
  struct Case {
    std::string query;
    std::string want;
  };
  // Some rows pin details that are easy to lose. 1.50 must print as written, not as 1.5. Ranging
  // over {"b": 2, "a": 1} must go in key order, giving "a1 b2 ". The dashes in "-}}   {{-" must
  // remove the three spaces, giving "xy". A missing key prints "<undefined>" and is no error.
  std::vector<Case> cases = {
      {R"(x = strings.render_template("{{.missing}}", {}))", R"("<undefined>")"},
      {R"(x = strings.render_template("Hi {{.user.name}}, n={{.n}}", {"user": {"name": "ann"}, "n": 1.50}))",
       R"("Hi ann, n=1.50")"},
      {R"(x = strings.render_template("{{if .a}}yes{{else if .b}}b{{else}}no{{end}}", {"a": false, "b": 1}))",
       R"("b")"},
      {R"(x = strings.render_template("{{range $i, $v := .xs}}{{$i}}={{$v}};{{else}}none{{end}}", {"xs": ["a", "b"]}))",
       R"("0=a;1=b;")"},
      {R"(x = strings.render_template("{{range .xs}}{{.}}{{else}}none{{end}}", {"xs": []}))", R"("none")"},
      {R"(x = strings.render_template("{{range $k, $v := .m}}{{$k}}{{$v}} {{end}}", {"m": {"b": 2, "a": 1}}))",
       R"("a1 b2 ")"},
      {R"(x = strings.render_template("{{with .u}}{{.id}}{{end}}", {"u": {"id": 7}}))", R"("7")"},
      {R"(x = strings.render_template("{{ .a -}}   {{- .b }}", {"a": "x", "b": "y"}))", R"("xy")"},
      {R"(x = strings.render_template("{{/* note */}}{{len .xs}} {{index .xs 1}} {{.s | printf \"%q\"}}", {"xs": [1, 2], "s": "q"}))",
       R"("2 2 \"q\"")"},
      {R"(x = strings.render_template("{{if and (eq .a 1) (lt .b 3) (not .c)}}ok{{end}}", {"a": 1, "b": 2, "c": false}))",
       R"("ok")"},
      {R"(x = strings.render_template("{{$x := .a}}{{$x}}{{$.a}}", {"a": "v"}))", R"("vv")"},
      {R"(x = strings.render_template("{{.a", {}))",
       "eval_builtin_error|strings.render_template: template: template:1: unclosed action"},
      {R"(x = strings.render_template("{{if .a}}x", {}))",
       "eval_builtin_error|strings.render_template: template: template:1: unexpected EOF"},
      {R"(x = strings.render_template("{{.a.Method 1}}", {"a": {}}))",
       "eval_builtin_error|strings.render_template: template: template: can't give argument to non-function"},
      {R"(x = strings.render_template("{{call .f}}", {}))",
       "eval_builtin_error|strings.render_template: template: template:1: function \"call\" not defined"},
      {R"(x = strings.render_template("x", input.n))",
       "eval_type_error|strings.render_template: operand 2 must be object but got number"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed query tells which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(EvalQuery(c.query, &in), c.want) << c.query;
  // A set has no JSON text: the reader's error.
  std::string set = EvalQuery(R"(x = strings.render_template("x", {"s": {1, 2}}))", &in);
  // rfind with position 0 can match only at the start, so this is a prefix check that leaves the
  // rest of the message open.
  EXPECT_EQ(set.rfind("eval_builtin_error|strings.render_template: ", 0), 0u) << set;
}

}  // namespace
}  // namespace pexo::topdown::builtins
