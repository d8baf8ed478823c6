// json.verify_schema and json.match_schema through real queries: one table of cases per keyword
// family (document, schema, whether it is valid), the violation records, the operand forms, the
// compiled-schema cache and the reference rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pexo/ast/capabilities.h"
#include "pexo/topdown/builtins/net_test_util.h"
#include "pexo/topdown/cache/cache.h"

namespace pexo::topdown::builtins {
namespace {

using testing::Canon;
using testing::EvalQuery;

// Runs JSON Schema cases as policy queries and compares the printed results. The keyword tests
// hand tables of documents, schemas and expected verdicts to RunKeywordTable, which builds a
// json.match_schema query per row and passes it to EvalQuery. The format test builds its queries
// itself because its values need quoting first. The last test looks at whole results, error texts,
// network limits and the value cache, where the order of the queries matters.
struct KeywordCase {
  const char* doc;
  const char* schema;
  bool valid;
};

// The schema is pasted into the query as written, so a row may give an object literal or JSON text
// in backticks. A document must not be empty, as its first character decides the quoting.
void RunKeywordTable(const char* name, const std::vector<KeywordCase>& cases) {
  for (const KeywordCase& c : cases) {
    // The catalogue types the document as a string or an object: arrays go in as JSON text.
    std::string doc = c.doc[0] == '[' ? std::string("`") + c.doc + "`" : c.doc;
    // Keeps just the verdict; the list of violations goes to the wildcard, so these tables say
    // nothing about messages.
    std::string q = "[x, _] = json.match_schema(" + doc + ", " + c.schema + ")";
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the message names
    // the table and the row.
    EXPECT_EQ(EvalQuery(q), c.valid ? "true" : "false") << name << ": " << c.doc << " against " << c.schema;
  }
}

TEST(JSONSchemaKeywords, TypesEnumsAndConst) {
  // Scalars are written in backticks, so they reach the built-in as JSON text. An integer is
  // judged by value, not spelling: 1.0 counts as one and 1.5 does not.
  RunKeywordTable("type", {
                              {R"(`1`)", R"({"type": "integer"})", true},
                              {R"(`1.0`)", R"({"type": "integer"})", true},
                              {R"(`1.5`)", R"({"type": "integer"})", false},
                              {R"(`1.5`)", R"({"type": "number"})", true},
                              {R"(`"a"`)", R"({"type": ["number", "string"]})", true},
                              {R"(`null`)", R"({"type": "object"})", false},
                              {R"([1])", R"({"type": "array"})", true},
                              {R"({})", R"({"type": "object"})", true},
                              {R"(`true`)", R"({"type": "boolean"})", true},
                          });
  // Equality is by value too, so 2 matches 2.0 in an enum, and objects and arrays are compared in
  // depth. The last row expects an unequal const to pass because draft 04 does not know the
  // keyword.
  RunKeywordTable("enum/const",
                  {
                      {R"(`2`)", R"({"enum": [1, 2.0]})", true},
                      {R"(`3`)", R"({"enum": [1, 2]})", false},
                      {R"({"a": [1]})", R"({"enum": [{"a": [1]}]})", true},
                      {R"(`"x"`)", R"({"const": "x"})", true},
                      {R"(`"y"`)", R"({"const": "x"})", false},
                      {R"(`"y"`)", R"({"$schema": "http://json-schema.org/draft-04/schema#", "const": "x"})",
                       true},  // no const in 04
                  });
}

// Covers number limits in both their boolean and numeric forms, exact arithmetic, and string
// lengths and patterns.
TEST(JSONSchemaKeywords, NumbersAndStrings) {
  // No row names a draft, so exclusiveMaximum has to work both as a boolean beside maximum and as
  // a number of its own. The last rows need exact arithmetic: in doubles 0.3 / 0.1 falls just
  // short of 3, and the two twenty-digit numbers, which differ by one, would round to the same
  // value.
  RunKeywordTable("numbers", {
                                 {R"(`10`)", R"({"maximum": 10})", true},
                                 {R"(`10`)", R"({"maximum": 10, "exclusiveMaximum": true})", false},
                                 {R"(`10`)", R"({"exclusiveMaximum": 10})", false},
                                 {R"(`9.99`)", R"({"exclusiveMaximum": 10})", true},
                                 {R"(`0`)", R"({"minimum": 0})", true},
                                 {R"(`0`)", R"({"minimum": 0, "exclusiveMinimum": true})", false},
                                 {R"(`0`)", R"({"exclusiveMinimum": 0})", false},
                                 {R"(`0.3`)", R"({"multipleOf": 0.1})", true},
                                 {R"(`0.35`)", R"({"multipleOf": 0.1})", false},
                                 {R"(`12345678901234567890`)", R"({"maximum": 12345678901234567889})", false},
                             });
  // Length counts characters, not bytes: "héé" is 3 characters but 5 bytes in UTF-8, and passes
  // maxLength 3. A pattern may match anywhere in the string unless it is anchored, which is why
  // "[0-9]+$" accepts "abc-123".
  RunKeywordTable("strings",
                  {
                      {R"(`"héé"`)", R"({"maxLength": 3})", true},
                      {R"(`"abcd"`)", R"({"maxLength": 3})", false},
                      {R"(`"ab"`)", R"({"minLength": 3})", false},
                      {R"(`"abc-123"`)", R"({"pattern": "[0-9]+$"})", true},
                      {R"(`"abc"`)", R"({"pattern": "^[0-9]+$"})", false},
                      {R"(`5`)", R"({"pattern": "^[a-z]$", "maxLength": 0})", true},  // string keywords ignore numbers
                  });
}

TEST(JSONSchemaKeywords, ArraysAndObjects) {
  // When items is a list it applies by position. In the third row the extra element true is
  // unconstrained, while in the fourth additionalItems false rejects what lies past the first
  // position. As with enum, 1 and 1.0 are equal, so they are not unique.
  RunKeywordTable(
      "arrays", {
                    {R"([1, 2])", R"({"items": {"type": "integer"}})", true},
                    {R"([1, "a"])", R"({"items": {"type": "integer"}})", false},
                    {R"([1, "a", true])", R"({"items": [{"type": "integer"}, {"type": "string"}]})", true},
                    {R"([1, "a", true])", R"({"items": [{"type": "integer"}], "additionalItems": false})", false},
                    {R"([1, 2])", R"({"items": [{"type": "integer"}], "additionalItems": {"type": "integer"}})", true},
                    {R"([1, 2, 3])", R"({"maxItems": 2})", false},
                    {R"([1])", R"({"minItems": 2})", false},
                    {R"([1, 1.0])", R"({"uniqueItems": true})", false},
                    {R"([{"a": 1}, {"a": 2}])", R"({"uniqueItems": true})", true},
                    {R"([1, "a"])", R"({"contains": {"type": "string"}})", true},
                    {R"([1, 2])", R"({"contains": {"type": "string"}})", false},
                });
  // additionalProperties applies to names that neither properties nor patternProperties covers:
  // "a" and "x1" are both covered, so false has nothing to reject there. The dependencies rows try
  // both forms, a list of names that must be present and a schema the whole object must meet.
  RunKeywordTable(
      "objects",
      {
          {R"({"a": 1})", R"({"required": ["a"]})", true},
          {R"({})", R"({"required": ["a"]})", false},
          {R"({"a": 1, "b": 2})", R"({"properties": {"a": {}}, "additionalProperties": false})", false},
          {R"({"a": 1, "x1": 2})",
           R"({"properties": {"a": {}}, "patternProperties": {"^x[0-9]$": {"type": "integer"}}, "additionalProperties": false})",
           true},
          {R"({"a": 1, "b": "s"})", R"({"additionalProperties": {"type": "integer"}})", false},
          {R"({"a": 1, "b": 2})", R"({"maxProperties": 1})", false},
          {R"({})", R"({"minProperties": 1})", false},
          {R"({"Ab": 1})", R"({"propertyNames": {"pattern": "^[a-z]+$"}})", false},
          {R"({"a": 1})", R"({"dependencies": {"a": ["b"]}})", false},
          {R"({"a": 1, "b": 2})", R"({"dependencies": {"a": ["b"]}})", true},
          {R"({"a": 1})", R"({"dependencies": {"a": {"required": ["c"]}}})", false},
      });
}

TEST(JSONSchemaKeywords, CombinatorsConditionsAndReferences) {
  // oneOf wants exactly one match: 5 meets both branches and fails, while 50 meets only the
  // minimum and passes. The boolean schemas are written as JSON text; false rejects the document
  // and true accepts it.
  RunKeywordTable("combinators", {
                                     {R"(`5`)", R"({"allOf": [{"minimum": 1}, {"maximum": 10}]})", true},
                                     {R"(`50`)", R"({"allOf": [{"minimum": 1}, {"maximum": 10}]})", false},
                                     {R"(`"a"`)", R"({"anyOf": [{"type": "integer"}, {"type": "string"}]})", true},
                                     {R"(`true`)", R"({"anyOf": [{"type": "integer"}, {"type": "string"}]})", false},
                                     {R"(`5`)", R"({"oneOf": [{"minimum": 1}, {"maximum": 10}]})", false},
                                     {R"(`50`)", R"({"oneOf": [{"minimum": 1}, {"maximum": 10}]})", true},
                                     {R"(`1`)", R"({"not": {"type": "integer"}})", false},
                                     {R"({"a": 1})", R"(`false`)", false},
                                     {R"({"a": 1})", R"(`true`)", true},
                                 });
  // The last two rows have the same document. Kind "b" fails the condition, so else demands "y"
  // and the first of them is invalid; under draft 06 these keywords are not known and the document
  // passes.
  RunKeywordTable(
      "if/then/else",
      {
          {R"({"kind": "a", "x": 1})",
           R"({"if": {"properties": {"kind": {"const": "a"}}}, "then": {"required": ["x"]}, "else": {"required": ["y"]}})",
           true},
          {R"({"kind": "a"})", R"({"if": {"properties": {"kind": {"const": "a"}}}, "then": {"required": ["x"]}})",
           false},
          {R"({"kind": "b"})",
           R"({"if": {"properties": {"kind": {"const": "a"}}}, "then": {"required": ["x"]}, "else": {"required": ["y"]}})",
           false},
          {R"({"kind": "b"})",
           R"({"$schema": "http://json-schema.org/draft-06/schema#", "if": {"properties": {"kind": {"const": "a"}}}, "else": {"required": ["y"]}})",
           true},
      });
  // The recursive rows follow "#" back to the root at each level until the innermost value: 1 fits
  // the integer branch, while "s" is neither an object nor an integer. "#pos" is a plain name set
  // by an $id, not a pointer. The last row reaches a built-in meta-schema through an address with
  // an empty fragment.
  RunKeywordTable(
      "$ref",
      {
          {R"({"a": 1})",
           R"({"definitions": {"int": {"type": "integer"}}, "properties": {"a": {"$ref": "#/definitions/int"}}})",
           true},
          {R"({"a": "x"})",
           R"({"definitions": {"int": {"type": "integer"}}, "properties": {"a": {"$ref": "#/definitions/int"}}})",
           false},
          {R"({"n": {"n": {"n": 1}}})",
           R"({"type": "object", "properties": {"n": {"anyOf": [{"$ref": "#"}, {"type": "integer"}]}}})", true},
          {R"({"n": {"n": {"n": "s"}}})",
           R"({"type": "object", "properties": {"n": {"anyOf": [{"$ref": "#"}, {"type": "integer"}]}}})", false},
          {R"(`1`)", R"({"definitions": {"x": {"$id": "#pos", "minimum": 0}}, "$ref": "#pos"})", true},
          {R"({})", R"({"$ref": "http://json-schema.org/draft-07/schema#"})", true},
      });
}

// References resolve against the base URI that identifiers set, embedded resources and plain-name
// fragments included; the drafts' meta-schemas validate schemas without a fetch.
TEST(JSONSchemaKeywords, BaseURIsAndMetaSchemas) {
  const char* nested_anchor =
      R"({"$id": "http://localhost:1234/root", "allOf": [{"$ref": "http://localhost:1234/nested.json#foo"}],
          "definitions": {"A": {"$id": "nested.json", "definitions": {"B": {"$id": "#foo", "type": "integer"}}}}})";
  // Two resources that refer to each other: "node" resolves next to /tree, and "tree" inside the
  // node resolves next to /node, back to the root. The rows nest two levels deep, so the wrong
  // value "x" is found only if both references are followed.
  const char* tree =
      R"({"$id": "http://localhost:1234/tree", "type": "object",
          "properties": {"nodes": {"type": "array", "items": {"$ref": "node"}}}, "required": ["nodes"],
          "definitions": {"node": {"$id": "http://localhost:1234/node", "type": "object",
                                   "properties": {"value": {"type": "number"}, "subtree": {"$ref": "tree"}},
                                   "required": ["value"]}}})";
  // Tells two foo.json schemas apart. The $id beside $ref must not move the base, so the reference
  // means base/foo.json, the number schema, and 1 passes. Had that $id counted, the string schema
  // would apply and both verdicts would flip.
  const char* sibling_id =
      R"({"$id": "http://localhost:1234/sibling_id/base/",
          "definitions": {"foo": {"$id": "http://localhost:1234/sibling_id/foo.json", "type": "string"},
                          "base_foo": {"$id": "foo.json", "type": "number"}},
          "allOf": [{"$id": "http://localhost:1234/sibling_id/", "$ref": "foo.json"}]})";
  // A chain from c to b to a, so a reference has to be followed through others until a real
  // constraint is reached.
  const char* nested_refs =
      R"({"definitions": {"a": {"type": "integer"}, "b": {"$ref": "#/definitions/a"}, "c": {"$ref": "#/definitions/b"}},
          "$ref": "#/definitions/c"})";
  // The last row points at a definition that is the boolean false, showing that a reference target
  // need not be an object.
  RunKeywordTable("base URIs",
                  {
                      {R"(`1`)", nested_anchor, true},
                      {R"(`"a"`)", nested_anchor, false},
                      {R"({"nodes": [{"value": 1, "subtree": {"nodes": [{"value": 2}]}}]})", tree, true},
                      {R"({"nodes": [{"value": 1, "subtree": {"nodes": [{"value": "x"}]}}]})", tree, false},
                      {R"(`1`)", sibling_id, true},
                      {R"(`"a"`)", sibling_id, false},
                      {R"(`5`)", nested_refs, true},
                      {R"(`"a"`)", nested_refs, false},
                      {R"(`"a"`)", R"({"allOf": [{"$ref": "#/definitions/no"}], "definitions": {"no": false}})", false},
                  });
  // Here the documents are themselves schemas. minLength -1 breaks the minimum of 0, and "type": 1
  // is caught one level down because definitions refers back to the meta-schema root.
  // exclusiveMinimum true is fine in draft 04, where minimum accompanies it, but draft 06 wants a
  // number. The last row uses the https spelling, and its repeated "string" breaks uniqueItems.
  RunKeywordTable(
      "meta-schemas",
      {
          {R"({"minLength": 1})", R"({"$ref": "http://json-schema.org/draft-07/schema#"})", true},
          {R"({"minLength": -1})", R"({"$ref": "http://json-schema.org/draft-07/schema#"})", false},
          {R"({"definitions": {"foo": {"type": 1}}})", R"({"$ref": "http://json-schema.org/draft-04/schema#"})", false},
          {R"({"exclusiveMinimum": true, "minimum": 1})", R"({"$ref": "http://json-schema.org/draft-04/schema"})",
           true},
          {R"({"exclusiveMinimum": true})", R"({"$ref": "http://json-schema.org/draft-06/schema#"})", false},
          {R"({"type": ["string", "string"]})", R"({"$ref": "https://json-schema.org/draft-07/schema#"})", false},
      });
}

TEST(JSONSchemaKeywords, Formats) {
  struct FormatCase {
    const char* format;
    const char* value;
    bool valid;
  };
  // Some rows fail for less obvious reasons. 23:59:60+01:00 is 22:59:60 in UTC, so it is no leap
  // second. "2013-350T01:01:01" has its T in the wrong position. The long host name is a single
  // label of more than 63 characters. "//foo.bar/..." is a valid reference but lacks the scheme
  // that "uri" demands.
  const std::vector<FormatCase> cases = {
      {"date-time", "1963-06-19T08:30:06.283185Z", true},
      {"date-time", "1990-12-31T15:59:60-08:00", true},  // the leap second, at 23:59:60 UTC
      {"date-time", "1990-12-31T23:59:60+01:00", false},
      {"date-time", "1990-02-31T15:59:59Z", false},
      {"date-time", "2013-350T01:01:01", false},
      {"date-time", "1963-06-19 08:30:06Z", false},
      {"date", "2020-02-29", true},
      {"date", "2021-02-29", false},
      {"time", "08:30:06.283185Z", true},
      {"time", "08:30:06 PST", false},
      {"email", "joe.bloggs@example.com", true},
      {"email", "te~st@example.com", true},
      {"email", ".test@example.com", false},
      {"email", "te..st@example.com", false},
      {"email", "2962", false},
      {"hostname", "www.example.com", true},
      {"hostname", "-a-host-name-that-starts-with--a-dash", false},
      {"hostname", "not_a_valid_host_name", false},
      {"hostname", "a-vvvvvvvvvvvvvvvveeeeeeeeeeeeeeeerrrrrrrrrrrrrrrryyyyyyyyyyyyyyyy-long-host-name-component",
       false},
      {"ipv4", "192.168.0.1", true},
      {"ipv4", "127.0.0.0.1", false},
      {"ipv4", "256.256.256.256", false},
      {"ipv4", "087.10.0.1", false},
      {"ipv4", "0x7f000001", false},
      {"ipv6", "::1", true},
      {"ipv6", "::ffff:192.168.0.1", true},
      {"ipv6", "12345::", false},
      {"ipv6", "::laptop", false},
      {"uri", "http://foo.bar/?baz=qux#quux", true},
      {"uri", "ldap://[2001:db8::7]/c=GB?objectClass?one", true},
      {"uri", "urn:isbn:0451450523", true},
      {"uri", "//foo.bar/?baz=qux#quux", false},
      {"uri", "http:// shouldfail.com", false},
      {"uri", ":// should fail", false},
      {"uri", "\\\\WINDOWS\\fileshare", false},
      {"uri", "abc", false},
      {"uri-reference", "/abc", true},
      {"uri-reference", "#fragment", true},
      {"uri-reference", "#frag\\ment", false},
      {"iri", "http://ƒøø.ßår/?∂éœ=πîx#πîüx", true},
      {"uri", "http://ƒøø.ßår/", false},
      {"json-pointer", "/foo/bar~0/baz~1/%a", true},
      {"json-pointer", "/foo/baz~", false},
      {"json-pointer", "#/foo", false},
      {"relative-json-pointer", "1#", true},
      {"relative-json-pointer", "0/foo/bar", true},
      {"relative-json-pointer", "/foo/bar", false},
      {"uri-template", "http://example.com/dictionary/{term:1}/{term}", true},
      {"uri-template", "http://example.com/dictionary/{term:1}/{term", false},
      {"regex", "([abc])+\\s+$", true},
      {"regex", "(unclosed", false},
      {"unknown-format", "anything", true},
  };
  for (const FormatCase& c : cases) {
    // The document is JSON text holding the string.
    std::string text = "\"";
    for (const char* p = c.value; *p != '\0'; ++p) {
      // Quotes and backslashes are escaped for JSON, so the regex value \s becomes \\s in the
      // text. Control characters are not handled, so a new value containing one would not be valid
      // JSON.
      if (*p == '"' || *p == '\\') text += '\\';
      text += *p;
    }
    text += '"';
    // The JSON text is quoted a second time, now as a string literal of the query language. The
    // format name is pasted in unescaped and must therefore contain no quotes or backslashes.
    std::string q =
        "[x, _] = json.match_schema(" + ast::StringTerm(text)->String() + ", {\"format\": \"" + c.format + "\"})";
    EXPECT_EQ(EvalQuery(q), c.valid ? "true" : "false") << c.format << ": " << c.value;
  }
  // A format only constrains strings, and a violation names it.
  EXPECT_EQ(EvalQuery(R"([x, _] = json.match_schema(`12`, {"format": "email"}))"), "true");
  // The pattern [e] binds only when the list holds exactly one violation, so a second one would
  // also make this fail.
  EXPECT_EQ(EvalQuery(R"([_, [e]] = json.match_schema(`"nope"`, {"format": "email"}); x = [e.type, e.desc])"),
            Canon(R"(["format", "Does not match format 'email'"])"));
}

// Checks complete results where the tables looked at verdicts, then the network limit, then the
// cache. The three cache steps share one store and depend on their order.
TEST(JSONSchemaBuiltins, ResultsOperandsCacheAndReferences) {
  struct Case {
    std::string query;
    std::string want;
  };
  // A violation's error text is its field, a colon and its desc. A nested field is written "a.b"
  // without the root, and a type mismatch is reported as "invalid_type". The two built-ins differ
  // on an operand of the wrong type: verify_schema returns false with a message, while
  // match_schema raises an evaluation error.
  std::vector<Case> cases = {
      {R"(x = json.match_schema({}, {"required": ["a"]}))",
       R"j([false, [{"error": "(Root): a is required", "type": "required", "field": "(Root)", "desc": "a is required"}]])j"},
      {R"([_, e] = json.match_schema({"a": {"b": "s"}}, {"properties": {"a": {"properties": {"b": {"type": "integer"}}}}}); x = [e[0].field, e[0].type])",
       R"(["a.b", "invalid_type"])"},
      {R"(x = json.match_schema(`{"a": 1}`, `{"required": ["a"]}`))", "[true, []]"},
      {R"(x = json.match_schema(`[1, 2]`, {"items": {"type": "integer"}}))", "[true, []]"},
      {R"(x = json.verify_schema({"type": "string"}))", "[true, null]"},
      {R"(x = json.verify_schema(input.n))", R"([false, "jsonschema: wrong type, expected string or object"])"},
      {R"(x = json.verify_schema("{"))", R"([false, "jsonschema: invalid JSON string"])"},
      {R"([x, _] = json.verify_schema({"pattern": "("}))", "false"},
      {R"([x, _] = json.verify_schema({"$ref": "file:///etc/passwd"}))", "false"},
      {R"(x = json.match_schema(input.n, {}))",
       "eval_builtin_error|json.match_schema: wrong type, expected string or object"},
  };
  // The input holds the number 1 under "n". Queries use input.n to pass an operand whose type is
  // known only at evaluation.
  util::NativeMap m;
  m.Set("n", util::Native::Number("1"));
  util::Native in = util::Native::Map(std::move(m));
  for (const Case& c : cases) {
    std::string got = EvalQuery(c.query, &in);
    // Expected errors begin with "eval_" and are compared as plain text, since they are not JSON;
    // other expectations go through Canon, so their spacing need not match the printed form.
    EXPECT_EQ(got, c.want.find("eval_") == 0 ? c.want : Canon(c.want)) << c.query;
  }
  // A remote reference on a host the allow list does not name fails to compile, before any fetch.
  auto caps = std::make_shared<ast::Capabilities>(ast::CapabilitiesForThisVersion());
  // The list is set but empty, so it names no host and the reference in the next query is refused.
  caps->AllowNet = std::vector<std::string>{};
  // The refusal arrives as an ordinary [false, message] result and not as an evaluation error.
  EXPECT_EQ(
      EvalQuery(R"(x = json.verify_schema({"$ref": "https://schemas.example.com/s.json"}))", nullptr, nullptr, caps),
      Canon(R"([false, "jsonschema: remote reference loading disabled: https://schemas.example.com/s.json"])"));
  // The compiled schema is kept in the value store under the schema operand.
  cache::InterQueryValueCache vc(std::make_shared<cache::Config>());
  // Captures the cache by reference, so vc has to outlive the queries that use it. Both queries
  // below get the same store.
  auto with = [&](Query& q) { q.WithInterQueryBuiltinValueCache(&vc); };
  EXPECT_EQ(EvalQuery(R"([x, _] = json.match_schema({"a": 1}, {"required": ["a"]}))", nullptr, with), "true");
  // The lookup key is the schema parsed afresh, so the entry must be found by the value of the
  // term and not by the identity of the operand used in the query.
  EXPECT_TRUE(vc.Get(*ast::ParseTerm(R"({"required": ["a"]})").value()->get()).has_value());
  // Same schema, different document: the verdict must change to false, which shows that a cached
  // entry does not carry over the earlier result.
  EXPECT_EQ(EvalQuery(R"([x, _] = json.match_schema({}, {"required": ["a"]}))", nullptr, with), "false");
}

}  // namespace
}  // namespace pexo::topdown::builtins
