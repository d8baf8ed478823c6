// The GraphQL parser, schema assembly and query validation: tables of documents with the exact
// error each gives (or none), and hostile documents (deep nesting, large and exponential
// documents, bad UTF-8) that must end with a clear error.
#include "pexo/topdown/builtins/graphql/graphql.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pexo::graphql {
namespace {

// Drives documents through three stages and compares the resulting text with a literal. Syntax
// rows stop after ParseQuery or ParseSchema, build rows go on to BuildSchema over the prelude, and
// validation rows pass through QueryErrors, which checks them against the one schema that
// TestSchema builds from this text. The hostile documents are generated in loops instead and are
// mostly matched on part of a message. Expected texts quote the types, fields and directive
// locations declared here, so a change such as allowing @auth on QUERY alters the result of rows
// further down.
constexpr const char* kSchema = R"(
schema { query: Query mutation: Mutation subscription: Subscription }
interface Node { id: ID! }
type User implements Node {
  id: ID!
  name: String
  friends(first: Int = 10): [User!]!
  role: Role
  pet: Pet
}
type Dog implements Node { id: ID! barks: Boolean }
type Cat implements Node { id: ID! meows: Boolean }
union Pet = Dog | Cat
enum Role { ADMIN MEMBER }
input UserFilter { role: Role! nameLike: String }
type Query {
  user(id: ID!): User
  users(filter: UserFilter, limit: Int): [User]
  node(id: ID!): Node
  tags(names: [String!]): [String]
}
type Mutation { rename(id: ID!, name: String!): User }
type Subscription { userChanged: User tick: Int }
directive @auth(role: Role!) on FIELD | FIELD_DEFINITION
directive @cached(ttl: Int) on QUERY
)";

// Built on the first call and then shared by the later ones. The parsed document is a local of the
// lambda and is gone once it returns, so the tests also rely on the Schema holding its own
// definitions rather than pointing into that document.
std::shared_ptr<const Schema> TestSchema() {
  static std::shared_ptr<const Schema> s = [] {
    SchemaParse p = ParseSchema(kSchema);
    // The streamed part is evaluated only when the check fails, which is exactly when err holds a
    // value to dereference. EXPECT is used because the bare return in ASSERT would not compile in
    // a lambda that returns a value.
    EXPECT_FALSE(p.err.has_value()) << p.err->Text();
    SchemaBuild b = BuildSchema({&Prelude(), p.doc.get()});
    EXPECT_FALSE(b.err.has_value()) << b.err->Text();
    return b.schema;
  }();
  return s;
}

// The text of the first error of parsing and validating a query ("" when valid).
std::string QueryErrors(const std::string& query) {
  // The two stages give differently shaped texts. A syntax error is one line with the prefix
  // "parse: " and no line feed at the end, and validation is then skipped. Otherwise the whole
  // list of violations comes back, each followed by a line feed, so a row can expect two errors in
  // a fixed order.
  QueryParse p = ParseQuery(query);
  if (p.err) return "parse: " + p.err->Text();
  return ListText(Validate(*TestSchema(), *p.doc));
}

// doc is query or schema text depending on the table. want is compared for full equality, position
// included, and its form follows the table: rows that go through QueryErrors end each violation
// with "\n", while rows that read err->Text() directly have no line feed.
struct Case {
  std::string doc;
  std::string want;  // the error text; "" for a valid document
};

TEST(GraphQLParser, QuerySyntax) {
  // Only the parser runs here, so names need not exist and @auth may stand on a query although the
  // schema above does not allow it there. Columns tell where an error is pinned: "{ user(id: 1) {"
  // has 15 characters, so the end of input is at column 16. An unterminated string is reported at
  // its opening quote, column 8, but a bad escape at its backslash, column 9.
  std::vector<Case> cases = {
      {"{ user(id: 1) { name } }", ""},
      {"query Q($id: ID! = \"x\", $f: UserFilter) @auth(role: ADMIN) { a: user(id: $id) { n: name } }", ""},
      {"{ ...on User { id } ... @include(if: true) { id } ...F } fragment F on Query { __typename }", ""},
      {"{ tags(names: [\"a\", \"\"\"block\"\"\" ,\"\\u00e9\\uD83D\\uDE00\"]) }", ""},
      {"", "input:1:1: Unexpected <EOF>"},
      {"{ user(id: 1) {", "input:1:16: Expected Name, found <EOF>"},
      {"query Q { a(x: $) }", "input:1:17: Expected Name, found )"},
      {"{ a }}", "input:1:6: Unexpected }"},
      {"type T { a: Int }", "input:1:1: Unexpected Name \"type\""},
      {"{ a(x: 01) }", "input:1:9: Invalid number, expected digit but got: \"1\""},
      {"{ a(x: 1.) }", "input:1:10: Invalid number, expected digit but got: \")\""},
      {"{ a(x: \"abc) }", "input:1:8: Unterminated string"},
      {"{ a(x: \"\\q\") }", "input:1:9: Invalid character escape sequence: \\q"},
      {"{ a(x: \"\\uD800\") }", "input:1:13: Invalid Unicode escape sequence"},
      {"{ a(x: \"\xff\") }", "input:1:9: Invalid UTF-8 byte \\xff in string"},
      {"{ a } # \xc3", "input:1:9: Invalid UTF-8 byte \\xc3 in comment"},
      {"{ a \x01 }", "input:1:5: Invalid character \\x01"},
      {"{ a ? }", "input:1:5: Unexpected character \"?\""},
      {"fragment on on User { id }", "input:1:10: Unexpected Name \"on\""},
      {"query Q($v: Int = $w) { a }", "input:1:19: Unexpected $"},
      {"query Q(\"d\" $v: Int) { a }", "input:1:9: Expected $, found String \"d\""},
      {"\"d\" query Q { a }", "input:1:1: Unexpected String \"d\""},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed document tells which row
  // failed.
  for (const Case& c : cases) {
    QueryParse p = ParseQuery(c.doc);
    // A missing error is mapped to "", which lets valid and invalid documents share one table.
    EXPECT_EQ(p.err ? p.err->Text() : "", c.want) << c.doc;
  }
}

TEST(GraphQLParser, RecordsAndPositions) {
  QueryParse p =
      ParseQuery("query Q($a: [Int!]! = [1, 2]) {\n  x: user(id: \"\"\"\n    hi\n      there\n  \"\"\") { name }\n}");
  // ASSERT, because the lines below dereference p.doc, which is the result only when there is no
  // error.
  ASSERT_FALSE(p.err.has_value()) << p.err->Text();
  // at() throws on a missing element, so a parser that drops a node gives a reported test failure
  // instead of an out-of-range read.
  const OperationDefinition& op = p.doc->operations.at(0);
  EXPECT_EQ(op.name, "Q");
  // The inner "!" belongs to the element type and the outer one to the list, so both non_null
  // flags must survive for this text to come back.
  EXPECT_EQ(op.variable_definitions.at(0).type.String(), "[Int!]!");
  // The source has a space after the comma and the expected text has none: String() writes the
  // value anew from its children instead of quoting the source.
  EXPECT_EQ(op.variable_definitions.at(0).default_value->String(), "[1,2]");
  const Selection& f = op.selection_set.at(0);
  EXPECT_EQ(f.alias, "x");
  EXPECT_EQ(f.name, "user");
  // The position is that of the alias "x", the first token of the field. The name "user" starts at
  // column 6 of the same line.
  EXPECT_EQ(f.pos.line, 2);
  EXPECT_EQ(f.pos.column, 3);
  EXPECT_EQ(f.arguments.at(0).value->kind, ValueKind::kBlockString);
  // Block string indentation is removed by the smallest indent of the non-blank lines after the
  // first. Here "hi" has 4 spaces and "there" has 6, so 4 go from both and "there" keeps 2. The
  // blank first and last lines are dropped.
  EXPECT_EQ(f.arguments.at(0).value->raw, "hi\n  there");
  EXPECT_EQ(f.selection_set.at(0).alias, "name");  // no alias: the field name
}

TEST(GraphQLSchema, BuildErrors) {
  // Each row is valid syntax that fails, if at all, while the schema is assembled, and only the
  // first violation is returned. Positions of extensions point at the keyword after "extend": in
  // "extend type Nope" that is column 8, not 1. "scalar String" collides because the prelude has
  // already declared that name.
  std::vector<Case> cases = {
      {kSchema, ""},
      {"type Query { a: Int } extend type Query { b: String } scalar Date", ""},
      {"type Query { a: Foo }", "input:1:17: Undefined type Foo."},
      {"type Query { a: Int } type Query { b: Int }", "input:1:23: Cannot redeclare type Query."},
      {"scalar String", "input:1:1: Cannot redeclare type String."},
      {"type __Secret { a: Int }",
       "input:1:1: Name \"__Secret\" must not begin with \"__\", which is reserved by GraphQL introspection."},
      {"extend type Nope { a: Int }", "input:1:8: Cannot extend type Nope because it does not exist."},
      {"type Query { a: Int } extend interface Query { b: Int }",
       "input:1:30: Cannot extend type Query because the base type is a OBJECT, not INTERFACE."},
      {"type Query { a: Int a: String }", "input:1:21: Field Query.a can only be defined once."},
      {"input I { a: Int } type Query { a: I }",
       "input:1:36: Field Query.a must be an output type but I is an INPUT_OBJECT type."},
      {"type Query { a(x: Query): Int }",
       "input:1:19: Argument Query.a.x must be an input type but Query is an OBJECT type."},
      {"interface N { id: ID } type Query implements N { a: Int }",
       "input:1:24: For Query to implement N it must have a field called id."},
      {"interface N { id: ID! } type Query implements N { id: ID }",
       "input:1:51: For Query to implement N the field id must have type ID!."},
      {"type Query { a: Int } union U = Query | Int",
       "input:1:23: UNION type \"U\" must only contain OBJECT types, it cannot contain \"Int\"."},
      {"type Query { a: Int @nope }", "input:1:21: Undefined directive nope."},
      {"type Query { a: Int @specifiedBy(url: \"x\") }",
       "input:1:21: Directive specifiedBy is not applicable on FIELD_DEFINITION."},
      {"schema { query: Missing }", "input:1:10: Schema root query refers to a type Missing that does not exist."},
      {"schema { query: Q } schema { query: Q } type Q { a: Int }",
       "input:1:21: Cannot have multiple schema entry points, consider schema extensions instead."},
      {"enum E { A A } type Query { a: E }", "input:1:12: Enum value E.A can only be defined once."},
      {"type Query", "input:1:1: OBJECT Query: must define one or more fields."},
      {"directive @d(x: Query) on FIELD type Query { a: Int }",
       "input:1:17: Argument @d.x must be an input type but Query is an OBJECT type."},
  };
  for (const Case& c : cases) {
    SchemaParse p = ParseSchema(c.doc);
    // A row with a syntax error has no document to build, so the test stops here instead of
    // passing it on.
    ASSERT_FALSE(p.err.has_value()) << c.doc << ": " << p.err->Text();
    // The prelude must come first: it supplies Int, String, ID and the built-in directives that
    // the rows refer to.
    SchemaBuild b = BuildSchema({&Prelude(), p.doc.get()});
    EXPECT_EQ(b.err ? b.err->Text() : "", c.want) << c.doc;
  }
  // Syntax that only the schema language has, and what it rejects.
  std::vector<Case> syntax = {
      {"\"desc\" type T implements & A & B @d { \"f\" f(a: Int = 1 @x): [T!]! } extend schema @d", ""},
      {"directive @d repeatable on | FIELD | QUERY", ""},
      {"directive @d on NOWHERE", "input:1:17: Unexpected Name \"NOWHERE\""},
      {"schema { other: T }", "input:1:10: Unexpected Name \"other\""},
      {"enum E { true }", "input:1:10: Unexpected Name \"true\""},
      {"{ a }", "input:1:1: Unexpected {"},
  };
  // These rows are not built. The first one uses A, B, @d and @x without defining them, which the
  // parser accepts.
  for (const Case& c : syntax) {
    SchemaParse p = ParseSchema(c.doc);
    EXPECT_EQ(p.err ? p.err->Text() : "", c.want) << c.doc;
  }
}

TEST(GraphQLValidate, Rules) {
  // The full list is compared, so a rule that adds a second report to a row breaks it. Where two
  // errors are expected, their order is not by column: the unknown or non-input type at column 13
  // comes before the unused variable at column 9. Some rows mark limits: 3000000000 is above the
  // 32-bit maximum of 2147483647, a lone "a" is accepted where a list of strings is expected, and
  // a nullable $id with a default may fill an ID! argument.
  std::vector<Case> cases = {
      {"{ user(id: 1) { id name friends { name } role pet { ... on Dog { barks } ... on Cat { meows } } } }", ""},
      {"query { node(id: \"1\") { id ... on User { name } __typename } __schema { types { name } } }", ""},
      {"query Q($id: ID!, $f: UserFilter = {role: ADMIN}) { user(id: $id) { name } users(filter: $f) { id } }", ""},
      {"mutation { rename(id: 1, name: \"x\") { id } }", ""},
      {"subscription { tick }", ""},
      // Fields and arguments.
      {"{ user(id: 1) { age } }", "input:1:17: Cannot query field \"age\" on type \"User\".\n"},
      {"{ user(id: 1) { pet { id } } }", "input:1:23: Cannot query field \"id\" on type \"Pet\".\n"},
      {"{ user(id: 1, x: 2) { id } }", "input:1:15: Unknown argument \"x\" on field \"Query.user\".\n"},
      {"{ user { id } }",
       "input:1:3: Field \"user\" argument \"id\" of type \"ID!\" is required, but it was not provided.\n"},
      {"{ user(id: 1, id: 2) { id } }", "input:1:15: There can be only one argument named \"id\".\n"},
      {"{ user(id: 1) }",
       "input:1:3: Field \"user\" of type \"User\" must have a selection of subfields. Did you mean \"user { ... "
       "}\"?\n"},
      {"{ user(id: 1) { name { x } } }",
       "input:1:17: Field \"name\" must not have a selection since type \"String\" has no subfields.\n"},
      {"{ user(id: 1) { a: name a: role } }",
       "input:1:25: Fields \"a\" conflict because \"name\" and \"role\" are different fields. Use different aliases on "
       "the fields to fetch both if this was intentional.\n"},
      {"{ user(id: 1) { friends(first: 1) { id } friends(first: 2) { id } } }",
       "input:1:42: Fields \"friends\" conflict because they have differing arguments. Use different aliases on the "
       "fields to fetch both if this was intentional.\n"},
      {"{ user(id: 1) { name } user(id: 1) { name: role } }",
       "input:1:24: Fields \"user\" conflict because subfields \"name\" conflict because \"name\" and \"role\" are "
       "different fields. Use different aliases on the fields to fetch both if this was intentional.\n"},
      {"{ user(id: 1) { pet { ... on Dog { x: barks } ... on Cat { x: meows } } } }", ""},
      {"{ user(id: 1) { pet { ... on Dog { x: barks } ... on Cat { x: id } } } }",
       "input:1:60: Fields \"x\" conflict because they return conflicting types \"Boolean\" and \"ID!\". Use different "
       "aliases on the fields to fetch both if this was intentional.\n"},
      // Values.
      {"{ user(id: 1.5) { id } }", "input:1:12: Expected value of type \"ID!\", found 1.5.\n"},
      {"{ user(id: null) { id } }", "input:1:12: Expected value of type \"ID!\", found null.\n"},
      {"{ users(limit: 3000000000) { id } }", "input:1:16: Expected value of type \"Int\", found 3000000000.\n"},
      {"{ users(filter: {role: BOSS}) { id } }", "input:1:24: Value \"BOSS\" does not exist in \"Role\" enum.\n"},
      {"{ users(filter: {}) { id } }",
       "input:1:17: Field \"UserFilter.role\" of required type \"Role!\" was not provided.\n"},
      {"{ users(filter: {role: ADMIN, x: 1}) { id } }",
       "input:1:31: Field \"x\" is not defined by type \"UserFilter\".\n"},
      {"{ tags(names: [\"a\", 1]) }", "input:1:21: Expected value of type \"String!\", found 1.\n"},
      {"{ tags(names: \"a\") }", ""},
      // Operations.
      {"query A { __typename } query A { __typename }", "input:1:24: There can be only one operation named \"A\".\n"},
      {"{ __typename } query B { __typename }",
       "input:1:1: This anonymous operation must be the only defined operation.\n"},
      {"subscription S { tick userChanged { id } }",
       "input:1:1: Subscription \"S\" must select only one top level field.\n"},
      // Fragments.
      {"{ ...F }", "input:1:3: Unknown fragment \"F\".\n"},
      {"{ __typename } fragment F on Query { __typename }", "input:1:16: Fragment \"F\" is never used.\n"},
      {"{ ...F } fragment F on Nope { id }", "input:1:10: Unknown type \"Nope\".\n"},
      {"{ ...F } fragment F on Role { id }",
       "input:1:10: Fragment \"F\" cannot condition on non composite type \"Role\".\n"},
      {"{ user(id: 1) { ... on Dog { id } } }",
       "input:1:17: Fragment cannot be spread here as objects of type \"User\" can never be of type \"Dog\".\n"},
      {"{ ...A } fragment A on Query { ...B } fragment B on Query { ...A }",
       "input:1:61: Cannot spread fragment \"A\" within itself via \"B\".\n"},
      // Directives.
      {"{ user(id: 1) @nope { id } }", "input:1:15: Unknown directive \"@nope\".\n"},
      {"query @include(if: true) { __typename }", "input:1:7: Directive \"@include\" may not be used on QUERY.\n"},
      {"{ __typename @skip(if: true) @skip(if: false) }",
       "input:1:30: The directive \"@skip\" can only be used once at this location.\n"},
      {"{ __typename @skip }",
       "input:1:14: Directive \"@skip\" argument \"if\" of type \"Boolean!\" is required, but it was not provided.\n"},
      // Variables.
      {"query Q($id: ID!, $id: ID!) { user(id: $id) { id } }",
       "input:1:19: There can be only one variable named \"$id\".\n"},
      {"query Q($u: User) { __typename }",
       "input:1:13: Variable \"$u\" cannot be non-input type \"User\".\n"
       "input:1:9: Variable \"$u\" is never used in operation \"Q\".\n"},
      {"query Q($x: Nope) { __typename }",
       "input:1:13: Unknown type \"Nope\".\n"
       "input:1:9: Variable \"$x\" is never used in operation \"Q\".\n"},
      {"query Q { user(id: $id) { id } }", "input:1:20: Variable \"$id\" is not defined by operation \"Q\".\n"},
      {"query Q($id: ID) { user(id: $id) { id } }",
       "input:1:29: Variable \"$id\" of type \"ID\" used in position expecting type \"ID!\".\n"},
      {"query Q($id: ID = 1) { user(id: $id) { id } }", ""},
      {"query Q($s: Boolean!) @auth(role: ADMIN) { __typename @skip(if: $s) }",
       "input:1:23: Directive \"@auth\" may not be used on QUERY.\n"},
      {"query Q($t: Int) @cached(ttl: $t) { __typename }", ""},
      {"mutation { __typename } ", ""},
      {"type Query { a: Int }", "parse: input:1:1: Unexpected Name \"type\""},
      {"query Q($n: Int) { user(id: 1) { friends(first: $n) { id } } }", ""},
      {"query Q($id: ID!) { ...F } fragment F on Query { user(id: $id) { id } }", ""},
      {"query Q { ...F } fragment F on Query { user(id: $id) { id } }",
       "input:1:49: Variable \"$id\" is not defined by operation \"Q\".\n"},
      {"query Q($id: String!) { user(id: $id) { id } }",
       "input:1:34: Variable \"$id\" of type \"String!\" used in position expecting type \"ID!\".\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryErrors(c.doc), c.want) << c.doc;
}

TEST(GraphQLHostile, DeepLargeAndExponentialDocuments) {
  // Repeats open and close around inner, so nested(2, "{ a ", "}", "b ") gives "{ a { a b }}". The
  // depth equals the number of opening brackets, which lets the limit be hit exactly.
  auto nested = [](int depth, const std::string& open, const std::string& close, const std::string& inner) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // Nesting at the limit parses; one level more is an error, as is far deeper input.
  EXPECT_FALSE(ParseQuery(nested(kMaxDepth, "{ a ", "}", "b ")).err.has_value());
  // The five inputs cover selection sets just past the limit and far past it, then list values,
  // object values and list types, so that each kind of nesting is shown to be counted.
  for (const std::string& q :
       {nested(kMaxDepth + 1, "{ a ", "}", "b "), nested(200000, "{ a ", "}", "b "),
        "{ a(x: " + nested(100000, "[", "]", "1") + ") }", "{ a(x: " + nested(100000, "{a: ", "}", "1") + ") }",
        "query($v: " + nested(100000, "[", "]", "Int") + ") { a }"}) {
    QueryParse p = ParseQuery(q);
    ASSERT_TRUE(p.err.has_value());
    // Only part of the message is matched because the position differs between the inputs. The
    // text spells out 1000, so it has to change together with kMaxDepth.
    EXPECT_NE(p.err->message.find("Exceeded the maximum nesting depth of 1000 levels"), std::string::npos);
  }
  EXPECT_TRUE(ParseSchema("type T { a: " + nested(5000, "[", "]", "Int") + " }").err.has_value());

  // A wide document parses and validates in one pass.
  std::string wide = "{ user(id: 1) {";
  // The 50000 aliases are all different, so no two fields share a response name and none have to
  // be merged. Comparing every pair would take about 1.25 billion steps. The document must also
  // stay within the validator's work bound, since the expected result is no error at all.
  for (int i = 0; i < 50000; ++i) wide += " f" + std::to_string(i) + ": name";
  wide += " } }";
  EXPECT_EQ(QueryErrors(wide), "");

  // Fragments that each spread the next twice under one response name double the merging work per
  // level: the validator stops at its budget and reports the document instead of running for ever.
  std::string frags = "{ user(id: 1) { ...F0 } }";
  // F0 to F39 each reach the next fragment through two "friends" fields, so following every path
  // would visit F40 2^40 times, about 1.1 trillion, from a text of only 41 short fragments.
  for (int i = 0; i < 40; ++i) {
    frags += " fragment F" + std::to_string(i) + " on User { name friends { ...F" + std::to_string(i + 1) +
             " } pet { __typename } friends { ...F" + std::to_string(i + 1) + " } }";
  }
  // Ends the chain with a plain field. The spreads in F39 then name a defined fragment and no
  // cycle exists, so neither of those rules accounts for the error expected below.
  frags += " fragment F40 on User { name }";
  std::string got = QueryErrors(frags);
  // The search allows a position or other violations before the message. On failure only the first
  // 200 characters are printed, which keeps a long error list out of the log.
  EXPECT_NE(got.find("The query is too complex to validate.\n"), std::string::npos) << got.substr(0, 200);
}

}  // namespace
}  // namespace pexo::graphql
