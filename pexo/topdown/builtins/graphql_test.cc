// The graphql built-ins through real queries: the value form of parsed documents, the error
// texts, the non-failing variants, object operands read back, the schema caches in the "graphql"
// named value cache, and hostile operands.
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/text.h"
#include "pexo/topdown/builtins/net_test_util.h"
#include "pexo/topdown/cache/cache.h"

namespace pexo::topdown::builtins {
namespace {

using testing::Canon;
using testing::EvalQuery;

constexpr const char* kSchema =
    "type Query { user(id: ID!): User users: [User] }\\n"
    "type User { id: ID! name: String friends(first: Int): [User] }";

std::string WithSchema(std::string q) {
  // Appended piece by piece: g++ 12 at -O1 warns falsely (-Warray-bounds) on a chain of operator+.
  std::string quoted;
  quoted.append("\"").append(kSchema).append("\"");
  for (size_t i = q.find("SCHEMA"); i != std::string::npos; i = q.find("SCHEMA")) q.replace(i, 6, quoted);
  return q;
}

std::string Sha256Hex(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  std::string hex;
  for (unsigned char b : md) ostrel::AppendHexByte(hex, b);
  return hex;
}

util::Native NumberInput() {
  util::NativeMap m;
  m.Set("n", util::Native::Number("1"));
  return util::Native::Map(std::move(m));
}

struct Case {
  std::string query;  // binds x; SCHEMA stands for the schema text above
  std::string want;   // a term, or "<code>|<message>"
};

void RunTable(const std::vector<Case>& cases) {
  util::Native in = NumberInput();
  for (const Case& c : cases) {
    std::string got = EvalQuery(WithSchema(c.query), &in);
    EXPECT_EQ(got, c.want.find("eval_") == 0 || c.want == "undefined" ? c.want : Canon(c.want)) << c.query;
  }
}

TEST(GraphQLBuiltins, QueryValueForm) {
  RunTable({
      {R"(x = graphql.parse_query("{ a }"))",
       R"({"Operations": [{"Description": "", "Operation": "query", "Name": "", "SelectionSet": [{"Alias": "a", "Name": "a"}]}]})"},
      {R"(x = graphql.parse_query(`query Q($v: Int = 1) { a: f(x: $v, y: [1, "s"]) @d(k: true) { b } ...F ... on T { c } } fragment F on T { d }`))",
       R"({"Operations": [{"Description": "", "Operation": "query", "Name": "Q",
            "VariableDefinitions": [{"Description": "", "Variable": "v", "Type": {"NamedType": "Int", "NonNull": false},
              "DefaultValue": {"Raw": "1", "Kind": 1, "ExpectedTypeHasDefault": false}, "Used": false}],
            "SelectionSet": [
              {"Alias": "a", "Name": "f",
               "Arguments": [{"Name": "x", "Value": {"Raw": "v", "Kind": 0, "ExpectedTypeHasDefault": false}},
                             {"Name": "y", "Value": {"Raw": "", "Kind": 8, "ExpectedTypeHasDefault": false, "Children": [
                               {"Name": "", "Value": {"Raw": "1", "Kind": 1, "ExpectedTypeHasDefault": false}},
                               {"Name": "", "Value": {"Raw": "s", "Kind": 3, "ExpectedTypeHasDefault": false}}]}}],
               "Directives": [{"Name": "d", "Location": "",
                               "Arguments": [{"Name": "k", "Value": {"Raw": "true", "Kind": 5, "ExpectedTypeHasDefault": false}}]}],
               "SelectionSet": [{"Alias": "b", "Name": "b"}]},
              {"Name": "F"},
              {"TypeCondition": "T", "SelectionSet": [{"Alias": "c", "Name": "c"}]}]}],
          "Fragments": [{"Description": "", "Name": "F", "TypeCondition": "T", "SelectionSet": [{"Alias": "d", "Name": "d"}]}]})"},
      {R"(x = graphql.parse_query(`mutation { m(o: {k: [null], e: RED, s: """ b """, f: -1.5e3}) }`).Operations[0].SelectionSet[0].Arguments[0].Value)",
       R"({"Raw": "", "Kind": 9, "ExpectedTypeHasDefault": false, "Children": [
            {"Name": "k", "Value": {"Raw": "", "Kind": 8, "ExpectedTypeHasDefault": false, "Children": [
              {"Name": "", "Value": {"Raw": "null", "Kind": 6, "ExpectedTypeHasDefault": false}}]}},
            {"Name": "e", "Value": {"Raw": "RED", "Kind": 7, "ExpectedTypeHasDefault": false}},
            {"Name": "s", "Value": {"Raw": " b ", "Kind": 4, "ExpectedTypeHasDefault": false}},
            {"Name": "f", "Value": {"Raw": "-1.5e3", "Kind": 2, "ExpectedTypeHasDefault": false}}]})"},
      {R"(x = graphql.parse_query("query ($v: [ID!]!) { a }").Operations[0].VariableDefinitions[0].Type)",
       R"({"NamedType": "", "NonNull": true, "Elem": {"NamedType": "ID", "NonNull": true}})"},
  });
}

TEST(GraphQLBuiltins, SchemaValueForm) {
  RunTable({
      {R"(x = graphql.parse_schema(`"d" type T implements I @k { "f" f(a: Int = 2): [T!] } union U = T enum E { A } extend input In { i: Int } schema { query: T } directive @k repeatable on OBJECT`))",
       R"({"Definitions": [
            {"Kind": "OBJECT", "Description": "d", "Name": "T", "Interfaces": ["I"], "BuiltIn": false,
             "Directives": [{"Name": "k", "Location": ""}],
             "Fields": [{"Description": "f", "Name": "f",
               "Arguments": [{"Description": "", "Name": "a", "Type": {"NamedType": "Int", "NonNull": false},
                              "DefaultValue": {"Raw": "2", "Kind": 1, "ExpectedTypeHasDefault": false}}],
               "Type": {"NamedType": "", "NonNull": false, "Elem": {"NamedType": "T", "NonNull": true}}}]},
            {"Kind": "UNION", "Description": "", "Name": "U", "Types": ["T"], "BuiltIn": false},
            {"Kind": "ENUM", "Description": "", "Name": "E", "EnumValues": [{"Description": "", "Name": "A"}], "BuiltIn": false}],
          "Extensions": [{"Kind": "INPUT_OBJECT", "Description": "", "Name": "In", "BuiltIn": false,
            "Fields": [{"Description": "", "Name": "i", "Type": {"NamedType": "Int", "NonNull": false}}]}],
          "Schema": [{"Description": "", "OperationTypes": [{"Operation": "query", "Type": "T"}]}],
          "Directives": [{"Description": "", "Name": "k", "Locations": ["OBJECT"], "IsRepeatable": true}]})"},
      // Only parsed: an undefined type is not an error here, while the schema is not valid.
      {R"(x = graphql.parse_schema("type Query { a: Missing }").Definitions[0].Fields[0].Type.NamedType)",
       R"("Missing")"},
      {R"(x = graphql.schema_is_valid("type Query { a: Missing }"))", "false"},
      {R"(x = graphql.schema_is_valid(SCHEMA))", "true"},
      {R"(x = graphql.schema_is_valid("type {"))", "false"},
      {R"(x = graphql.schema_is_valid(input.n))", "false"},
      {R"(x = graphql.schema_is_valid(graphql.parse_schema(SCHEMA)))", "true"},
  });
}

TEST(GraphQLBuiltins, ParseVerifyAndErrors) {
  const std::string bad_field = "\"{ user(id: 1) { age } }\"";
  RunTable({
      {R"([q, s] = graphql.parse("{ user(id: 1) { name } }", SCHEMA); x = [q.Operations[0].SelectionSet[0].Name, s.Definitions[1].Name])",
       R"(["user", "User"])"},
      {R"(x = graphql.parse_and_verify("{ user(id: 1) { age } }", SCHEMA))", "[false, {}, {}]"},
      {R"(x = graphql.parse_and_verify("{ users { id } }", SCHEMA)[0])", "true"},
      {R"(x = graphql.parse_and_verify(input.n, SCHEMA))", "[false, {}, {}]"},
      {R"(x = graphql.parse_and_verify("{ users { id } }", "type Query { a: Nope }"))", "[false, {}, {}]"},
      {R"(x = graphql.is_valid("{ user(id: 1) { age } }", SCHEMA))", "false"},
      {R"(x = graphql.is_valid("{ user(id: 1) { name friends(first: 2) { id } } }", SCHEMA))", "true"},
      {R"(x = graphql.is_valid("{", SCHEMA))", "false"},
      {R"(x = graphql.is_valid("{ users { id } }", input.n))", "false"},
      {R"(x = graphql.is_valid(input.n, SCHEMA))", "false"},
      // Syntax errors, a single violation (its closing full stop removed) and several violations
      // (the first one's message, then the others' whole texts).
      {R"(x = graphql.parse_query("{ a(b:)}"))",
       "eval_builtin_error|graphql.parse_query: Unexpected ) in GraphQL string at location 1:7"},
      {R"(x = graphql.parse_schema("type T {"))",
       "eval_builtin_error|graphql.parse_schema: Expected Name, found <EOF> in GraphQL string at location 1:9"},
      {R"(x = graphql.parse("{ user(id: 1) { age } }", SCHEMA))",
       "eval_builtin_error|graphql.parse: Cannot query field \"age\" on type \"User\" in GraphQL string at location "
       "1:17"},
      {R"(x = graphql.parse("{ user(id: 1) { age } nope }", SCHEMA))",
       "eval_builtin_error|graphql.parse: Cannot query field \"age\" on type \"User\".\ninput:1:23: Cannot query "
       "field \"nope\" on type \"Query\" in GraphQL string at location 1:17"},
      // Only a closing full stop and line feed are removed.
      {R"(x = graphql.parse("{ users }", SCHEMA))",
       "eval_builtin_error|graphql.parse: Field \"users\" of type \"[User]\" must have a selection of subfields. Did "
       "you mean \"users { ... }\"?\n in GraphQL string at location 1:3"},
      {R"(x = graphql.parse("{ users { id } }", "type Query { a: Nope }"))",
       "eval_builtin_error|graphql.parse: schema document could not be converted to a schema: input:1:17: Undefined "
       "type Nope."},
      // Operand kinds.
      {R"(x = graphql.parse(input.n, SCHEMA))",
       "eval_type_error|graphql.parse: operand 1 must be one of {string, object} but got number"},
      {R"(x = graphql.parse("{ users { id } }", input.n))",
       "eval_type_error|graphql.parse: operand 2 must be one of {string, object} but got number"},
      {R"(x = graphql.parse_query(input.n))",
       "eval_type_error|graphql.parse_query: operand 1 must be string but got number"},
      {R"(x = graphql.parse_schema(input.n))",
       "eval_type_error|graphql.parse_schema: operand 1 must be string but got number"},
  });
  (void)bad_field;
}

TEST(GraphQLBuiltins, ValueFormsReadBack) {
  RunTable({
      // A parsed query and schema given back as objects validate as their texts do.
      {R"(x = graphql.is_valid(graphql.parse_query("{ user(id: 1) { name } }"), graphql.parse_schema(SCHEMA)))",
       "true"},
      {R"(x = graphql.is_valid(graphql.parse_query("{ user(id: 1) { age } }"), graphql.parse_schema(SCHEMA)))",
       "false"},
      {R"([q, _] = graphql.parse(graphql.parse_query("query Q($i: ID!) { user(id: $i) { name } }"), SCHEMA);
          x = q == graphql.parse_query("query Q($i: ID!) { user(id: $i) { name } }"))",
       "true"},
      // A fragment spread reads back as a field (a selection is a field whenever it can be), so
      // the fragment seems unused; errors without positions keep their own text.
      {R"(x = graphql.parse(graphql.parse_query("{ ...F } fragment F on Query { users { id } }"), SCHEMA))",
       "eval_builtin_error|graphql.parse: GraphQL parse error: Cannot query field \"F\" on type \"Query\".\nFragment "
       "\"F\" is never used.\n"},
      // Unknown keys are ignored; a known key of the wrong kind fails the reading.
      {R"(x = graphql.is_valid({"Operations": [{"Operation": "query", "SelectionSet": [{"Name": "users", "Extra": 1, "SelectionSet": [{"Name": "id"}]}]}]}, SCHEMA))",
       "true"},
      {R"(x = graphql.is_valid({"Operations": [{"Operation": "query", "SelectionSet": {{"Name": "users", "SelectionSet": [{"Name": "id"}]}}}]}, SCHEMA))",
       "true"},  // a set reads as the array it is written as
      {R"(x = graphql.parse({"Operations": [{"Operation": 7}]}, SCHEMA))",
       "eval_builtin_error|graphql.parse: cannot read GraphQL document: key \"Operation\" must be a string"},
      {R"(x = graphql.parse("{ users { id } }", {"Definitions": [{"Kind": "THING", "Name": "Query"}]}))",
       "eval_builtin_error|graphql.parse: cannot read GraphQL document: key \"Kind\" must be one of SCALAR, OBJECT, "
       "INTERFACE, UNION, ENUM, INPUT_OBJECT"},
      {R"(x = graphql.is_valid({"Operations": [{"Operation": "query", "SelectionSet": [{"Name": "users", "SelectionSet": [{"Name": "id", "Arguments": [{"Name": "a", "Value": {"Kind": 12}}]}]}]}]}, SCHEMA))",
       "false"},
  });
}

TEST(GraphQLBuiltins, SchemaCache) {
  auto cfg = std::make_shared<cache::Config>();
  cache::InterQueryValueCache vc(cfg);
  auto with = [&](Query& q) { q.WithInterQueryBuiltinValueCache(&vc); };
  const std::string schema_text = "type Query { users: [User] } type User { id: ID! }";
  const std::string q_valid = "x = graphql.is_valid(\"{ users { id } }\", \"" + schema_text + "\")";
  auto bucket = vc.GetCache("graphql");
  ASSERT_NE(bucket, nullptr);
  auto key = [](const char* prefix, const std::string& text) { return ast::StringTerm(prefix + Sha256Hex(text)); };

  EXPECT_EQ(EvalQuery(q_valid, nullptr, with), "true");
  auto stored = bucket->Get(*key("gql_schema-", schema_text)->get());
  ASSERT_TRUE(stored.has_value());
  // is_valid builds no value forms.
  EXPECT_FALSE(bucket->Get(*key("gql_schema_ast-", schema_text)->get()).has_value());

  // A cached schema is used without reading the operand: the validated schema stored under the
  // key of a text that does not parse answers for it.
  const std::string garbage = "this is not a schema {";
  bucket->Insert(key("gql_schema-", garbage), *stored);
  EXPECT_EQ(EvalQuery("x = graphql.is_valid(\"{ users { id } }\", \"" + garbage + "\")", nullptr, with), "true");
  EXPECT_EQ(EvalQuery("x = graphql.is_valid(\"{ users { id } }\", \"" + garbage + "\")"), "false");  // no cache
  EXPECT_EQ(EvalQuery("x = graphql.schema_is_valid(\"" + garbage + "\")", nullptr, with), "true");

  // An entry of another kind is a miss and is replaced.
  const std::string other = "type Query { a: Int }";
  bucket->Insert(key("gql_schema-", other), ast::StringTerm("not a schema"));
  EXPECT_EQ(EvalQuery("x = graphql.is_valid(\"{ a }\", \"" + other + "\")", nullptr, with), "true");
  EXPECT_NE((*bucket->Get(*key("gql_schema-", other)->get()))->get()->kind(), ast::ValueKind::kString);

  // graphql.parse stores the schema's value form too; parse_schema also the parsed document.
  EXPECT_EQ(EvalQuery("[_, x] = graphql.parse(\"{ a }\", \"" + other + "\"); x = x", nullptr, with) != "undefined",
            true);
  EXPECT_TRUE(bucket->Get(*key("gql_schema_ast-", other)->get()).has_value());
  EXPECT_EQ(EvalQuery("x = graphql.parse_schema(\"" + other + "\").Definitions[0].Name", nullptr, with), "\"Query\"");
  EXPECT_TRUE(bucket->Get(*key("gql_schema_doc-", other)->get()).has_value());

  // A schema given as an object is keyed by the object's text form, not by the schema text.
  const std::string obj =
      R"({"Definitions": [{"Kind": "OBJECT", "Name": "Query", "Fields": [{"Name": "b", "Type": {"NamedType": "Int"}}]}]})";
  EXPECT_EQ(EvalQuery("x = graphql.is_valid(\"{ b }\", " + obj + ")", nullptr, with), "true");
  EXPECT_TRUE(bucket->Get(*key("gql_schema-", ast::ParseTerm(obj).value()->String())->get()).has_value());
  EXPECT_FALSE(bucket->Get(*key("gql_schema-", "type Query { b: Int }")->get()).has_value());

  // A disabled named cache keeps nothing.
  auto off = std::make_shared<cache::Config>();
  off->InterQueryBuiltinValueCache.NamedCacheConfigs =
      std::map<std::string, std::optional<cache::NamedValueCacheConfig>>{
          {"graphql", cache::NamedValueCacheConfig{std::nullopt, true}}};
  cache::InterQueryValueCache vc_off(off);
  EXPECT_EQ(EvalQuery(q_valid, nullptr, [&](Query& q) { q.WithInterQueryBuiltinValueCache(&vc_off); }), "true");
  EXPECT_EQ(vc_off.GetCache("graphql"), nullptr);
}

TEST(GraphQLBuiltins, HostileOperands) {
  // Deep query text ends with an error, not a crash.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "{ a ";
  for (int i = 0; i < 5000; ++i) deep += "}";
  // A query object as deep as policy values may be is read back and validated.
  std::string deep_json =
      R"({"Operations": [{"Operation": "query", "SelectionSet": [{"Name": "users", "SelectionSet": )";
  for (int i = 0; i < 490; ++i) deep_json += R"([{"Name": "friends", "SelectionSet": )";
  deep_json += R"([{"Name": "id"}])";
  for (int i = 0; i < 490; ++i) deep_json += "}]";
  deep_json += "}]}]}";
  // A query nested as deep as allowed is parsed, validated and turned into a value.
  std::string at_limit = "{ users ";
  for (int i = 0; i < 998; ++i) at_limit += "{ friends ";
  at_limit += "{ id }";
  for (int i = 0; i < 999; ++i) at_limit += " }";
  util::NativeMap m;
  m.Set("q", util::Native::String(deep));
  m.Set("limit", util::Native::String(at_limit));
  m.Set("json", util::Native::String(deep_json));
  m.Set("utf8", util::Native::String("{ a(s: \"\xed\xa0\x80\") }"));
  util::Native in = util::Native::Map(std::move(m));

  std::string got = EvalQuery("x = graphql.parse_query(input.q)", &in);
  // The parser's nesting bound is a bound of the evaluation, never a verdict on the document.
  EXPECT_EQ(got.substr(0, got.find(" in GraphQL")),
            "eval_budget_error|graphql.parse_query: Exceeded the maximum nesting depth of 1000 levels");
  got = EvalQuery(WithSchema("x = graphql.is_valid(input.q, SCHEMA)"), &in);
  EXPECT_EQ(got.substr(0, got.find(" in GraphQL")),
            "eval_budget_error|graphql.is_valid: Exceeded the maximum nesting depth of 1000 levels");
  EXPECT_EQ(
      EvalQuery(WithSchema("[q, _] = graphql.parse(input.limit, SCHEMA); x = q.Operations[0].SelectionSet[0].Name"),
                &in),
      "\"users\"");
  EXPECT_EQ(EvalQuery(WithSchema("x = graphql.is_valid(json.unmarshal(input.json), SCHEMA)"), &in), "true");
  EXPECT_EQ(
      EvalQuery(WithSchema("[q, _] = graphql.parse(json.unmarshal(input.json), SCHEMA); x = count(q.Operations)"), &in),
      "1");
  EXPECT_EQ(
      EvalQuery("x = graphql.parse_query(input.utf8)", &in),
      "eval_builtin_error|graphql.parse_query: Invalid UTF-8 byte \\xed in string in GraphQL string at location 1:9");
}

}  // namespace
}  // namespace pexo::topdown::builtins
