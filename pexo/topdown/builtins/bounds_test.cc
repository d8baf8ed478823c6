// Every bound a built-in keeps, and the evaluation's own budgets, end the whole evaluation with an
// eval_budget_error, with strict built-in errors and without: a call stopped by a bound never turns
// undefined (which would make the comprehensions below answer an empty array) nor answers false.
#include <string>

#include "internal/core/text.h"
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

// The readers' and converters' own bounds inside built-ins (nesting past the JSON and YAML readers'
// depth, YAML alias expansion, values deeper than the conversions follow, the policy parser's
// nesting) are bounds too: the texts and values below are valid, only past the engine's limits, so
// every call ends the evaluation, under a negation and in a comprehension alike.
TEST_F(ValuesTest, ReaderLimitsEndTheEvaluationInEveryMode) {
  const std::string deep = Nested(1001, "[", "", "]");
  const std::string deepMap = Nested(1001, "{\"a\": ", "1", "}");
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'e'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    laughs += "]\n";
  }
  auto seg = [](const std::string& s) { return ostrel::EncodeBase64(s, ostrel::Base64Alphabet::kURL, false); };
  const std::string deepPayload = seg("{\"alg\":\"HS256\"}") + "." + seg(deepMap) + "." + seg("sig");
  const std::string deepHeader = seg(deepMap) + "." + seg("{}") + "." + seg("sig");
  const std::string input = "{\"deep\": " + Quoted(deep) + ", \"deep_map\": " + Quoted(deepMap) +
                            ", \"d1000\": " + Quoted(Nested(1000, "[", "", "]")) + ", \"laughs\": " + Quoted(laughs) +
                            ", \"payload\": " + Quoted(deepPayload) + ", \"header\": " + Quoted(deepHeader) +
                            ", \"module\": " + Quoted("package p\nx := " + Nested(1001, "[", "1", "]")) +
                            ", \"wide_module\": " + Quoted("package p\nx := " + Nested(600, "[", "1", "]")) + "}";
  // A value one level deeper than the conversions follow.
  const std::string deeper = "[json.unmarshal(input.d1000)]";
  const std::string deeperObject = R"({"a": json.unmarshal(input.d1000)})";
  const std::string key = R"({"kty": "oct", "k": "c2VjcmV0"})";
  struct LimitCase {
    std::string call;
    std::string want;  // the budget error's message
  };
  const std::string json = "json: exceeded max depth of 1000";
  const std::string value = "ast: value nested deeper than 1000 levels";
  const LimitCase cases[] = {
      {"json.unmarshal(input.deep)", "json.unmarshal: " + json},
      {"yaml.unmarshal(input.deep_map)", "yaml.unmarshal: " + json},
      {"yaml.is_valid(input.deep)", "yaml.is_valid: " + json},
      {"yaml.unmarshal(input.laughs)", "yaml.unmarshal: yaml: document contains excessive aliasing"},
      {"json.marshal(" + deeper + ")", "json.marshal: " + value},
      {"json.marshal_with_options(" + deeper + R"(, {"pretty": true}))", "json.marshal_with_options: " + value},
      {"yaml.marshal(" + deeper + ")", "yaml.marshal: " + value},
      {R"(urlquery.encode_object({"a": )" + deeper + "})", "urlquery.encode_object: " + value},
      {"json.verify_schema(input.deep)", "json.verify_schema: " + json},
      {"json.match_schema(input.deep, {})", "json.match_schema: " + json},
      {"json.match_schema(" + deeperObject + ", {})", "json.match_schema: " + value},
      {"io.jwt.decode(input.payload)", "io.jwt.decode: invalid JSON: " + json},
      {"io.jwt.decode(input.header)", "io.jwt.decode: bad JWT header: invalid JSON: " + json},
      {R"(io.jwt.decode_verify(input.header, {"secret": "secret"}))",
       "io.jwt.decode_verify: bad JWT header: invalid JSON: " + json},
      {R"(io.jwt.encode_sign_raw("{\"alg\":\"HS256\"}", input.deep_map, )" + Quoted(key) + ")",
       "io.jwt.encode_sign_raw: " + json},
      {R"(io.jwt.encode_sign({"alg": "HS256"}, )" + deeperObject + ", " + key + ")",
       "io.jwt.encode_sign: failed to prepare JWT payload for marshalling: " + value},
      {R"(strings.render_template("{{.a}}", {"a": )" + deeper + "})", "strings.render_template: " + json},
      {R"(lirra.parse_module("p.lirra", input.module))",
       "lirra.parse_module: 2 errors occurred:\np.lirra:2: lirra_parse_error: max parsing recursion depth exceeded"},
      // The module parses; its JSON form nests past what the term parser reads back.
      {R"(lirra.parse_module("p.lirra", input.wide_module))",
       "lirra.parse_module: failed to parse term: 1 error occurred: 1:12605: lirra_parse_error: max parsing recursion "
       "depth exceeded"},
  };
  for (const LimitCase& c : cases) {
    for (const std::string& query : {"x = [r | r := " + c.call + "]", "not " + c.call + "; x = true"}) {
      for (bool strict : {true, false}) {
        SCOPED_TRACE(query.substr(0, 120) + (strict ? " (strict)" : ""));
        std::string got = Eval(
            query.c_str(), [&](Query& q) { q.WithStrictBuiltinErrors(strict); }, input.c_str());
        EXPECT_EQ(got.substr(0, std::string(kBudget).size() + 1 + c.want.size()), std::string(kBudget) + "|" + c.want);
      }
    }
  }
}

// What the built-ins' own definitions decide stays an answer: json.is_valid tells a valid text from a
// bad one at any depth, a bad text past the reader's depth fails with its own error (undefined
// without strict errors), and the URL query reader's parameter limit is its ordinary error.
TEST_F(ValuesTest, FaultsPastTheReadersDepthStayTheirOwn) {
  std::string pieces = "a=1";
  for (int i = 0; i < 10000; ++i) pieces += "&a=1";
  const std::string input = "{\"deep\": " + Quoted(Nested(5000, "[", "", "]")) +
                            ", \"bad\": " + Quoted(Nested(5000, "[", "", "]") + "]") +
                            ", \"query\": " + Quoted(pieces) + "}";
  struct AnswerCase {
    std::string query;
    bool strict;
    std::string want;
  };
  const AnswerCase cases[] = {
      {"x = json.is_valid(input.deep)", true, "true"},
      {"x = json.is_valid(input.bad)", true, "false"},
      {"x = json.unmarshal(input.bad)", true,
       "eval_builtin_error|json.unmarshal: invalid character ']' looking for beginning of value"},
      {"x = [r | r := json.unmarshal(input.bad)]", false, "[]"},
      {"x = urlquery.decode_object(input.query)", true,
       "eval_builtin_error|urlquery.decode_object: number of URL query parameters exceeded limit"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Eval(
                  c.query.c_str(), [&](Query& q) { q.WithStrictBuiltinErrors(c.strict); }, input.c_str()),
              c.want);
  }
}

}  // namespace
}  // namespace pexo::topdown::builtins::harness
