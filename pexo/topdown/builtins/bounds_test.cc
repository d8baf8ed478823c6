// Every bound a built-in keeps, and the evaluation's own budgets, end the whole evaluation with an
// eval_budget_error, with strict built-in errors and without: a call stopped by a bound never turns
// undefined (which would make the comprehensions below answer an empty array) nor answers false.
#include <string>

#include "pexo/topdown/builtins/eval_harness_test.h"

namespace pexo::topdown::builtins::harness {
namespace {

std::string Nested(int n, const std::string& open, const std::string& inner, const std::string& close) {
  std::string out;
  for (int i = 0; i < n; ++i) out += open;
  out += inner;
  for (int i = 0; i < n; ++i) out += close;
  return out;
}

// A JSON text as a string literal of a query.
std::string Quoted(const std::string& s) { return ast::StringTerm(s)->String(); }

TEST_F(ValuesTest, BoundsEndTheEvaluationInEveryMode) {
  struct BoundCase {
    std::string query;
    EvalLimits limits;
    std::string want;  // the value of x, or "<code>|<message>"
  };
  const std::string text8k = "{\"s\": " + Quoted(std::string(8000, 'x')) + "}";
  const BoundCase cases[] = {
      // Ranges: bounded by the value budget, or by their own length without one.
      {"x = [r | r := numbers.range(1, 100000000)]",
       {},
       "eval_budget_error|numbers.range: range would exceed 1000000 numbers"},
      {"x = [r | r := numbers.range_step(0, 1e30, 1)]",
       {},
       "eval_budget_error|numbers.range_step: range would exceed 1000000 numbers"},
      {"x = count([i | some i in numbers.range(1, 100000000); i == 5]) == 0",
       {10'000'000, int64_t{1} << 30},
       "eval_budget_error|evaluation would build more than 10000000 values"},
      {"x = count(numbers.range(1, 1500000))", {2'000'000, 0}, "1500000"},
      {"x = [r | r := count([1 | some i in numbers.range(1, 2000)])]",
       {1000, 0},
       "eval_budget_error|evaluation would build more than 1000 values"},
      // A string a built-in assembles stops at the bytes the evaluation may still build.
      {"x = [r | r := concat(\"\", [input.s, input.s])]",
       {0, 10000},
       "eval_budget_error|evaluation would build more than 10000 bytes"},
      // The bounds of single built-ins.
      {"x = [r | r := bits.lsh(1, 1048576)]",
       {},
       "eval_budget_error|bits.lsh: shifted value would exceed 1048576 bits"},
      {"x = [r | r := net.cidr_expand(\"10.0.0.0/8\")]",
       {},
       "eval_budget_error|net.cidr_expand: CIDR 10.0.0.0/8 has more than 65536 addresses"},
      {"x = [r | r := glob.match(" + Quoted(Nested(101, "{", "a", "}")) + ", [], \"a\")]",
       {},
       "eval_budget_error|glob.match: glob: alternatives nested too deeply at 100"},
      {"x = [r | r := json.verify_schema(" + Quoted(Nested(201, "{\"items\": ", "{}", "}")) + ")]",
       {},
       "eval_budget_error|json.verify_schema: schema nested too deeply"},
      {"x = [r | r := json.match_schema({}, {\"$ref\": \"#\"})]",
       {},
       "eval_budget_error|json.match_schema: schema nesting is too deep to check"},
      {"x = [r | r := strings.render_template(" + Quoted(Nested(101, "{{if true}}", "a", "{{end}}")) + ", {})]",
       {},
       "eval_budget_error|strings.render_template: template: template:1: template nested too deeply"},
      {"x = [r | r := graphql.is_valid(" + Quoted(Nested(1001, "{ a ", "", "}")) + ", \"type Query { a: Query }\")]",
       {},
       "eval_budget_error|graphql.is_valid: Exceeded the maximum nesting depth of 1000 levels in GraphQL string at "
       "location 1:4001"},
  };
  for (const BoundCase& c : cases) {
    for (bool strict : {true, false}) {
      SCOPED_TRACE(c.query + (strict ? " (strict)" : ""));
      std::string got = Eval(
          c.query.c_str(), [&](Query& q) { q.WithStrictBuiltinErrors(strict); }, text8k.c_str(),
          WithEvalLimits(ostrel::Context(), c.limits));
      EXPECT_EQ(got, c.want);
    }
  }
}

}  // namespace
}  // namespace pexo::topdown::builtins::harness
