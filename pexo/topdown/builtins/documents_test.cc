// Table tests through real queries of the document built-ins: objects, JSON editing, traversals,
// encodings, regular expressions and globs.
#include <thread>

#include "pexo/topdown/builtins/eval_harness_test.h"
#include "pexo/topdown/cache/cache.h"

namespace pexo::topdown::builtins {
namespace {

using harness::Case;
using harness::kBuiltin;
using harness::kType;
using harness::ValuesTest;

TEST_F(ValuesTest, ObjectUnion) {
  RunTable({
      {R"(x = object.union({"a": {"b": 1}}, {"a": {"c": 2}}))", R"({"a": {"b": 1, "c": 2}})"},
      {R"(x = object.union({"a": {"b": 1}}, {"a": 5}))", R"({"a": 5})"},
      {R"(x = object.union({"a": 5}, {"a": {"c": 2}}))", R"({"a": {"c": 2}})"},
      {R"(x = object.union({"a": 1}, {}))", R"({"a": 1})"},
      {R"(x = object.union({"a": 1}, input))", nullptr, kType, "object.union: operand 2 must be object but got number",
       "1"},
      {R"(x = object.union_n([]))", "{}"},
      {R"(x = object.union_n([{"a": {"b": 1}}, {"a": 5}, {"a": {"c": 2}}]))", R"({"a": {"c": 2}})"},
      {R"(x = object.union_n([{"a": {"b": {"x": 1}}}, {"a": {"b": 2}}, {"a": {"b": {"y": 3}}}]))",
       R"({"a": {"b": {"y": 3}}})"},
      {R"(x = object.union_n([{"a": {"b": 1}}, {"a": {"c": 2}}, {"d": 3}]))", R"({"a": {"b": 1, "c": 2}, "d": 3})"},
      {R"(x = object.union_n(input))", nullptr, kType,
       "object.union_n: operand 1 must be array of objects but got array containing number", R"([{"a": 1}, 2])"},
  });
}

// The operands of object.union_n stay as they were after nested objects merged.
TEST_F(ValuesTest, ObjectUnionNLeavesOperands) {
  EXPECT_EQ(Eval(R"(a := {"k": {"b": 1}}; b := {"k": {"c": 2}}; _ = object.union_n([a, b]); x = [a, b])"),
            R"([{"k": {"b": 1}}, {"k": {"c": 2}}])");
}

TEST_F(ValuesTest, ObjectRemoveFilterGetKeys) {
  RunTable({
      {R"(x = object.remove({"a": 1, "b": 2}, ["a"]))", R"({"b": 2})"},
      {R"(x = object.remove({"a": 1, "b": 2}, {"a"}))", R"({"b": 2})"},
      {R"(x = object.remove({"a": 1, "b": 2}, {"a": 0}))", R"({"b": 2})"},
      {R"(x = object.remove({"a": 1}, input))", nullptr, kType,
       "object.remove: operand 2 must be one of {object, set, array} but got string", R"("a")"},
      {R"(x = object.filter({"a": 1, "b": 2}, ["a", "c"]))", R"({"a": 1})"},
      {R"(x = object.filter({"a": 1, "b": 2}, []))", "{}"},
      {R"(x = object.get({"a": {"b": 1}}, ["a", "b"], 0))", "1"},
      {R"(x = object.get({"a": {"b": 1}}, ["a", "c"], 0))", "0"},
      {R"(x = object.get({"a": {"b": 1}}, [], 0))", R"({"a": {"b": 1}})"},
      {R"(x = object.get({"a": [10, 20]}, ["a", 1], 0))", "20"},
      {R"(x = object.get({"a": null}, "a", 0))", "null"},
      {R"(x = object.get({"a": 1}, "b", "d"))", R"("d")"},
      {R"(x = object.get(input, "a", 0))", nullptr, kType, "object.get: operand 1 must be object but got array", "[]"},
      {R"(x = object.keys({}))", "set()"},
      {R"(x = object.keys({"a": 1, "b": 2}))", R"({"a", "b"})"},
  });
}

TEST_F(ValuesTest, JSONRemoveFilter) {
  const char* doc = R"({"a": {"b": 1, "c": 2}, "d": 3})";
  auto q = [&](const char* fn, const char* paths) {
    return Eval(("x = " + std::string(fn) + "(" + doc + ", " + paths + ")").c_str());
  };
  EXPECT_EQ(q("json.remove", R"(["a/b"])"), R"({"a": {"c": 2}, "d": 3})");
  EXPECT_EQ(q("json.remove", R"(["a", "a/b"])"), R"({"d": 3})");
  EXPECT_EQ(q("json.remove", R"(["/a/b", "a"])"), R"({"d": 3})");
  EXPECT_EQ(q("json.remove", R"({"a/b", "a"})"), R"({"d": 3})");
  EXPECT_EQ(q("json.remove", R"(["x/y"])"), doc);
  EXPECT_EQ(q("json.remove", "[]"), doc);
  EXPECT_EQ(q("json.filter", R"(["a/b", "d"])"), R"({"a": {"b": 1}, "d": 3})");
  EXPECT_EQ(q("json.filter", R"(["a"])"), R"({"a": {"b": 1, "c": 2}})");
  EXPECT_EQ(q("json.filter", R"([["a", "c"]])"), R"({"a": {"c": 2}})");
  EXPECT_EQ(q("json.filter", "[]"), "{}");
  RunTable({
      {R"(x = json.remove({"l": [1, 2, 3]}, ["l/1"]))", R"({"l": [1, 3]})"},
      {R"(x = json.remove({"l": [1, 2, 3]}, [["l", 1]]))", R"({"l": [1, 2, 3]})"},
      {R"(x = json.remove({"a~b": 1, "c/d": 2}, ["a~0b", "c~1d"]))", "{}"},
      {R"(x = json.remove(input, ["a"]))", nullptr, kType, "json.remove: operand 1 must be object but got string",
       R"("s")"},
      {R"(x = json.remove({}, input))", nullptr, kType,
       "json.remove: operand 2 must be one of {set, array} but got number", "1"},
      {R"(x = json.filter({}, input))", nullptr, kType,
       "json.filter: operand 2 must be one of {set, array} containing string paths or array of path segments but "
       "got number",
       "[1]"},
  });
}

TEST_F(ValuesTest, JSONPatch) {
  RunTable({
      {R"(x = json.patch({"a": 1}, [{"op": "add", "path": "/b", "value": 2}]))", R"({"a": 1, "b": 2})"},
      {R"(x = json.patch({"a": 1}, [{"op": "replace", "path": "", "value": 5}]))", "5"},
      {R"(x = json.patch({"a": 1}, []))", R"({"a": 1})"},
      {R"(x = json.patch([1, 2], [{"op": "add", "path": "/-", "value": 3}]))", "[1, 2, 3]"},
      {R"(x = json.patch([1, 2], [{"op": "add", "path": "/0", "value": 0}]))", "[0, 1, 2]"},
      {R"(x = json.patch([1, 2], [{"op": "remove", "path": "/0"}, {"op": "test", "path": "/0", "value": 2}]))", "[2]"},
      {R"(x = json.patch([{"a": 1, "b": "x"}, {"a": 2, "b": "y"}],
             [{"op": "remove", "path": "/0"}, {"op": "add", "path": "/0/a", "value": 5}]))",
       R"([{"a": 5, "b": "y"}])"},
      {R"(x = json.patch({"a": {"b": [1]}}, [{"op": "copy", "from": "/a/b", "path": "/c"},
             {"op": "move", "from": "/a", "path": "/d"}, {"op": "add", "path": "/d/b/-", "value": 2}]))",
       R"({"c": [1], "d": {"b": [1, 2]}})"},
      {R"(x = json.patch({1, 2}, [{"op": "add", "path": [3], "value": 3}, {"op": "remove", "path": [1]}]))", "{2, 3}"},
      {R"(x = json.patch({"a": 1}, [{"op": "remove", "path": ""}]))", "undefined"},
      {R"(x = json.patch({"a": 1}, [{"op": "remove", "path": ""}, {"op": "add", "path": "", "value": 7}]))", "7"},
      {R"(x = json.patch({"a": 1}, [{"op": "test", "path": "/a", "value": 2}]))", nullptr, kBuiltin,
       "json.patch: value from EditTree != patch value.\n\nExpected: 2\n\nFound: 1"},
      {R"(x = json.patch({"a": 1}, [{"path": "/a"}]))", nullptr, kBuiltin,
       "json.patch: missing required attribute 'op'"},
      {R"(x = json.patch({"a": 1}, [{"op": "add"}]))", nullptr, kBuiltin,
       "json.patch: missing required attribute 'path'"},
      {R"(x = json.patch({"a": 1}, input))", nullptr, kBuiltin,
       "json.patch: attribute 'op' must be a string but found: number", R"([{"op": 5, "path": "/a"}])"},
      {R"(x = json.patch({"a": 1}, [{"op": "merge", "path": "/a"}]))", nullptr, kBuiltin,
       "json.patch: unrecognized op: 'merge'"},
      {R"(x = json.patch({"a": 1}, input))", nullptr, kBuiltin,
       "json.patch: must be an array of JSON-Patch objects, but at least one element is not an object", "[1]"},
      {R"(x = json.patch({"a": 1}, [{"op": "replace", "path": "/a"}]))", nullptr, kBuiltin,
       "json.patch: missing required attribute 'value'"},
      {R"(x = json.patch({"a": 1}, [{"op": "move", "from": "/a", "path": "/a/b"}]))", nullptr, kBuiltin,
       R"(json.patch: cannot unfold the already deleted scalar node for key "a")"},
      {R"(x = json.patch({"a": 1}, [{"op": "remove", "path": "/z"}]))", nullptr, kBuiltin,
       R"(json.patch: cannot delete child key "z" that does not exist)"},
      {R"(x = json.patch({"a": 1}, [{"op": "remove", "path": "/a"}, {"op": "remove", "path": "/a"}]))", nullptr,
       kBuiltin, R"(json.patch: cannot delete the already deleted scalar node for key "a")"},
      {R"(x = json.patch([1], [{"op": "add", "path": "/2", "value": 0}]))", nullptr, kBuiltin,
       "json.patch: index for array insertion out of bounds"},
      {R"(x = json.patch([1], [{"op": "remove", "path": "/-"}]))", nullptr, kBuiltin,
       "json.patch: index for array delete out of bounds"},
      {R"(x = json.patch([1, 2], [{"op": "remove", "path": "/01"}]))", nullptr, kBuiltin,
       "json.patch: leading zeros are not allowed in JSON paths"},
      {R"(x = json.patch([1, 2], [{"op": "remove", "path": ["1.0"]}]))", "[1]"},
      {R"(x = json.patch({2}, [{"op": "add", "path": [3], "value": 4}]))", nullptr, kBuiltin,
       "json.patch: set key 3 does not equal value to be inserted 4"},
      {R"(x = json.patch({"a": 1}, input))", nullptr, kType, "json.patch: operand 2 must be array but got object",
       "{}"},
  });
}

TEST_F(ValuesTest, Walk) {
  EXPECT_EQ(Eval(R"(x = [p | walk({"a": ["x", "y"]}, p)])"),
            R"([[[], {"a": ["x", "y"]}], [["a"], ["x", "y"]], [["a", 0], "x"], [["a", 1], "y"]])");
  EXPECT_EQ(Eval(R"(x = [p | walk(7, p)])"), "[[[], 7]]");
  EXPECT_EQ(Eval(R"(x = [p | walk({1, 2}, p)])"), "[[[], {1, 2}], [[1], 1], [[2], 2]]");
  EXPECT_EQ(Eval(R"(x = [v | walk({"a": {"b": 1}, "c": 2}, [["a", _], v])])"), "[1]");
  EXPECT_EQ(Eval(R"(x = [v | walk({"a": 1}, [["z"], v])])"), "[]");
  EXPECT_EQ(Eval(R"(x = count([v | walk([[1, 2], {"k": [3]}], [_, v])]))"), "7");
}

TEST_F(ValuesTest, GraphReachable) {
  RunTable({
      {R"(x = graph.reachable({"a": ["b"], "b": ["c"], "c": []}, ["a"]))", R"({"a", "b", "c"})"},
      {R"(x = graph.reachable({"a": ["b"], "b": ["c"], "c": []}, ["z"]))", "set()"},
      {R"(x = graph.reachable({"a": ["b"]}, ["a"]))", R"({"a"})"},
      {R"(x = graph.reachable({"a": ["b"], "b": ["a"]}, {"a"}))", R"({"a", "b"})"},
      {R"(x = graph.reachable({"a": ["b"]}, input))", nullptr, kType,
       "graph.reachable: operand 2 must be {array, set} but got string", R"("x")"},
      {R"(x = graph.reachable(input, ["a"]))", nullptr, kType,
       "graph.reachable: operand 1 must be object but got array", "[]"},
      {R"(x = graph.reachable_paths({"a": ["b", "c"], "b": [], "c": ["d"]}, ["a"]))", R"({["a", "b"], ["a", "c"]})"},
      {R"(x = graph.reachable_paths({"a": ["b"], "b": ["a"]}, ["a"]))", R"({["a", "b"]})"},
      {R"(x = graph.reachable_paths({"a": []}, ["a"]))", R"({["a"]})"},
      {R"(x = graph.reachable_paths(input, ["a"]))", R"({["a"]})", nullptr, nullptr, R"({"a": "x"})"},
      {R"(x = graph.reachable_paths({"a": ["a"]}, ["a"]))", R"({["a", "a"]})"},
      {R"(x = graph.reachable_paths({"a": ["b"], "b": ["b"]}, ["a"]))", R"({["a", "b"]})"},
  });
}

// A complete graph has factorially many simple paths: the enumeration stops at its bound with a
// built-in error instead of exhausting memory.
TEST_F(ValuesTest, GraphReachablePathsBounded) {
  std::string graph = "{";
  for (int i = 0; i < 12; ++i) {
    if (i > 0) graph += ", ";
    graph += "\"" + std::to_string(i) + "\": [";
    for (int j = 0; j < 12; ++j) graph += (j > 0 ? ", \"" : "\"") + std::to_string(j) + "\"";
    graph += "]";
  }
  graph += "}";
  std::string got = Eval(R"(x = graph.reachable_paths(input, ["0"]))", nullptr, graph.c_str());
  EXPECT_EQ(got, "eval_budget_error|graph.reachable_paths: more than 100000 paths; the graph is too large");
}

TEST_F(ValuesTest, JSONEncoding) {
  RunTable({
      {R"(x = json.marshal({"b": 1, "a": "<x>"}))", R"("{\"a\":\"\\u003cx\\u003e\",\"b\":1}")"},
      {R"(x = json.marshal({1, 2}))", R"("[1,2]")"},
      {R"(x = json.marshal_with_options([1], {"indent": "  ", "prefix": "#"}))", R"("#[\n#  1\n#]")"},
      {R"(x = json.marshal_with_options({"a": [1, {}]}, {}))", R"("{\"a\":[1,{}]}")"},
      {R"(x = json.marshal_with_options({"a": [1]}, {"pretty": true}))", R"("{\n\t\"a\": [\n\t\t1\n\t]\n}")"},
      {R"(x = json.marshal_with_options([1], {"pretty": false, "indent": "  "}))", R"("[1]")"},
      {R"(x = json.marshal_with_options([1], {"x": 1}))", nullptr, kType,
       "json.marshal_with_options: operand 2 object contained unknown key x"},
      {R"(x = json.marshal_with_options([1], input))", nullptr, kType,
       "json.marshal_with_options: operand 2 key pretty failed cast to bool", R"({"pretty": 1})"},
      {R"(x = json.marshal_with_options([1], input))", nullptr, kType,
       "json.marshal_with_options: operand 2 key indent failed cast to string: operand 0 must be string but got number",
       R"({"indent": 1})"},
      {R"(x = json.unmarshal("12345678901234567890.5"))", "12345678901234567890.5"},
      {R"(x = json.unmarshal(" {\"a\": [1, null]} "))", R"({"a": [1, null]})"},
      {R"(x = json.unmarshal("1 2"))", nullptr, kBuiltin,
       "json.unmarshal: error: invalid character '2' after top-level value"},
      {R"(x = json.unmarshal(""))", nullptr, kBuiltin, "json.unmarshal: EOF"},
      {R"(x = json.is_valid("[1]"))", "true"},
      {R"(x = json.is_valid(""))", "false"},
      {R"(x = json.is_valid(input))", "false", nullptr, nullptr, "1"},
  });
}

TEST_F(ValuesTest, Base64HexURLQuery) {
  RunTable({
      {R"(x = base64.encode("abc?"))", R"("YWJjPw==")"},
      {R"(x = base64.decode("YWJj\n"))", R"("abc")"},
      {R"(x = base64.decode("YWJjPw=="))", R"("abc?")"},
      {R"(x = base64.decode("YWJj="))", nullptr, kBuiltin, "base64.decode: illegal base64 data at input byte 4"},
      {R"(x = base64.decode("YW!j"))", nullptr, kBuiltin, "base64.decode: illegal base64 data at input byte 2"},
      {R"(x = base64.is_valid(""))", "true"},
      {R"(x = base64.is_valid("YQ"))", "false"},
      {R"(x = base64.is_valid(input))", "false", nullptr, nullptr, "1"},
      {R"(x = base64url.decode("YQ"))", R"("a")"},
      {R"(x = base64url.decode("Pz8-"))", R"("??>")"},
      {R"(x = base64url.decode("Y"))", nullptr, kBuiltin, "base64url.decode: illegal base64url string: Y"},
      {R"(x = base64url.encode_no_pad("a"))", R"("YQ")"},
      {R"(x = base64url.encode("??>"))", R"("Pz8-")"},
      {R"(x = base64url.encode("a"))", R"("YQ==")"},
      {R"(x = hex.encode("ÿ"))", R"("c3bf")"},
      {R"(x = hex.decode("C3bf"))", R"("ÿ")"},
      {R"(x = hex.decode("ABC"))", nullptr, kBuiltin, "hex.decode: encoding/hex: odd length hex string"},
      {R"(x = hex.decode("zz"))", nullptr, kBuiltin, R"(hex.decode: encoding/hex: invalid byte: "z")"},
      {R"(x = urlquery.encode("a b&c/é"))", R"("a+b%26c%2F%C3%A9")"},
      {R"(x = urlquery.decode("a+b%26c%2f"))", R"("a b&c/")"},
      {R"(x = urlquery.decode("%zz"))", nullptr, kBuiltin, R"(urlquery.decode: invalid URL escape "%zz")"},
      {R"(x = urlquery.decode("a%4"))", nullptr, kBuiltin, R"(urlquery.decode: invalid URL escape "%4")"},
      {R"(x = urlquery.encode_object(input))", nullptr, kType,
       "urlquery.encode_object: operand 1 values must be string, array[string], or set[string]",
       R"({"b": [2, 1], "a": "x y", "c": []})"},
      {R"(x = urlquery.encode_object({"b": ["2", "1"], "a": "x y", "c": []}))", R"("a=x+y&b=2&b=1")"},
      {R"(x = urlquery.encode_object({"s": {"q", "p"}}))", R"("s=p&s=q")"},
      {R"(x = urlquery.encode_object({}))", R"("")"},
      {R"(x = urlquery.decode_object("a=1&a=2&b"))", R"({"a": ["1", "2"], "b": [""]})"},
      {R"(x = urlquery.decode_object("a=1;b=2"))", nullptr, kBuiltin,
       "urlquery.decode_object: invalid semicolon separator in query"},
  });
}

TEST_F(ValuesTest, URLQueryParameterLimit) {
  auto pieces = [](int n) {
    std::string s = "\"";
    for (int i = 0; i < n; ++i) s += i == 0 ? "a=1" : "&a=1";
    return s + "\"";
  };
  std::string ok = Eval("x = count(urlquery.decode_object(input).a)", nullptr, pieces(10000).c_str());
  EXPECT_EQ(ok, "10000");
  EXPECT_EQ(Eval("x = urlquery.decode_object(input)", nullptr, pieces(10001).c_str()),
            "eval_builtin_error|urlquery.decode_object: number of URL query parameters exceeded limit");
}

TEST_F(ValuesTest, YAML) {
  RunTable({
      {R"(x = yaml.unmarshal("a: 1\n---\nb: 2\n"))", R"({"a": 1})"},
      {R"(x = yaml.unmarshal("a: 1\na: 2\n"))", R"({"a": 2})"},
      {R"(x = yaml.unmarshal("1: x\n"))", R"({"1": "x"})"},
      {R"(x = yaml.unmarshal("d: 2001-12-14\n"))", R"({"d": "2001-12-14"})"},
      {R"(x = yaml.unmarshal(""))", "null"},
      {R"(x = yaml.is_valid(""))", "true"},
      {R"(x = yaml.is_valid("a: [1"))", "false"},
      {R"(x = yaml.is_valid(input))", "false", nullptr, nullptr, "1"},
      {R"(x = yaml.marshal({"b": [1, 2.5], "a": "x", "n": null, "t": true}))",
       R"("a: x\nb:\n  - 1\n  - 2.5\nn: ~\nt: true\n")"},
      {R"(x = yaml.unmarshal(yaml.marshal({"k": ["a: b", "1", "é", "", "true", "null", "2001-12-14", "- x"]})))",
       R"({"k": ["a: b", "1", "é", "", "true", "null", "2001-12-14", "- x"]})"},
  });
  EXPECT_EQ(Eval(R"(x = yaml.unmarshal("a: .nan"))").rfind("eval_builtin_error|yaml.unmarshal: ", 0), 0u);
}

TEST_F(ValuesTest, Regex) {
  RunTable({
      {R"(x = regex.is_valid("a("))", "false"},
      {R"(x = regex.is_valid(input))", "false", nullptr, nullptr, "1"},
      {R"(x = regex.is_valid("^a+$"))", "true"},
      {R"(x = regex.match("^a.c$", "abc"))", "true"},
      {R"(x = re_match("b", "abc"))", "true"},
      {R"(x = regex.match("(?i)B", "abc"))", "true"},
      {R"(x = regex.match("a(", "x"))", nullptr, kBuiltin, "regex.match: error parsing regexp: missing ): a("},
      {R"(x = regex.match("a{1001}", "x"))", nullptr, kBuiltin,
       "regex.match: error parsing regexp: invalid repetition size: {1001}"},
      {R"(x = regex.find_n("a.", "a1a2a3", -1))", R"(["a1", "a2", "a3"])"},
      {R"(x = regex.find_n("a.", "a1a2a3", 2))", R"(["a1", "a2"])"},
      {R"(x = regex.find_n("a.", "a1a2a3", 0))", "[]"},
      {R"(x = regex.find_n("a*", "baaac", -1))", R"(["", "aaa", ""])"},
      {R"(x = regex.find_n("a.", "a1", input))", nullptr, kType,
       "regex.find_n: operand 3 must be integer number but got floating-point number", "1.5"},
      {R"q(x = regex.find_all_string_submatch_n("a(x)?b", "ab", -1))q", R"([["ab", ""]])"},
      {R"q(x = regex.find_all_string_submatch_n("(\\w)=(\\d)", "a=1 b=2", -1))q",
       R"([["a=1", "a", "1"], ["b=2", "b", "2"]])"},
      {R"(x = regex.split(",", ""))", R"([""])"},
      {R"(x = regex.split(",", "a,b,"))", R"(["a", "b", ""])"},
      {R"(x = regex.split("x", "abc"))", R"(["abc"])"},
      {R"(x = regex.split("", "abc"))", R"(["a", "b", "c"])"},
      {R"(x = regex.replace("abc", "b", "[$0]"))", R"("a[b]c")"},
      {R"q(x = regex.replace("abc", "(b)", "$1x"))q", R"("ac")"},
      {R"q(x = regex.replace("abc", "(?P<m>b)", "<${m}$$>"))q", R"("a<b$>c")"},
      {R"(x = regex.replace("aaa", "", "-"))", R"("-a-a-a-")"},
      {R"(x = regex.replace("abc", "z", "y"))", R"("abc")"},
      {R"(x = regex.template_match("urn:foo:{.*}", "urn:foo:bar", "{", "}"))", "true"},
      {R"(x = regex.template_match("urn:foo.{[a-z]+}", "urn:fooxbar", "{", "}"))", "false"},
      {R"(x = regex.template_match("{a{2}}", "aa", "{", "}"))", "true"},
      {R"(x = regex.template_match("urn:{.*", "urn:x", "{", "}"))", nullptr, kBuiltin,
       R"(regex.template_match: unbalanced braces in "urn:{.*")"},
      {R"(x = regex.template_match("x", "x", "{{", "}"))", nullptr, kBuiltin,
       "regex.template_match: start delimiter has to be exactly one character long but is 2 long"},
      {R"(x = regex.template_match("x", "x", "{", "}}}"))", nullptr, kBuiltin,
       "regex.template_match: end delimiter has to be exactly one character long but is 3 long"},
      {R"(x = regex.template_match("x", "x", "é", "}"))", nullptr, kBuiltin,
       "regex.template_match: start delimiter has to be exactly one character long but is 2 long"},
      {R"(x = regex.globs_match("a.*", ".*b"))", "true"},
      {R"(x = regex.globs_match("a+", "b+"))", "false"},
      {R"(x = regex.globs_match("[a-c]x+", "bx*y*"))", "true"},
      {R"(x = regex.globs_match("\\.", "[.]"))", "true"},
      {R"(x = regex.globs_match("a]", "a"))", nullptr, kBuiltin,
       R"(regex.globs_match: input "a]": ']' without '[' at position 1)"},
      {R"(x = regex.globs_match("*a", "a"))", nullptr, kBuiltin,
       R"(regex.globs_match: input "*a": repetition without an item at position 0)"},
  });
}

// The process cache keeps at most 100 compiled patterns; matches stay right through evictions.
TEST_F(ValuesTest, RegexCacheEviction) {
  for (int i = 0; i < 150; ++i) {
    std::string q = "x = regex.match(\"^p" + std::to_string(i) + "$\", \"p" + std::to_string(i) + "\")";
    ASSERT_EQ(Eval(q.c_str()), "true") << i;
  }
  EXPECT_EQ(Eval(R"(x = regex.match("^p3$", "p3"))"), "true");
}

// With an inter-query value cache the compiled pattern is stored in it and found by later queries;
// a foreign entry under the same key is not taken for a compiled pattern.
TEST_F(ValuesTest, RegexInterQueryValueCache) {
  cache::InterQueryValueCache vc(nullptr);
  auto with = [&](Query& q) { q.WithInterQueryBuiltinValueCache(&vc); };
  EXPECT_EQ(Eval(R"(x = regex.match("^k+$", "kk"))", with), "true");
  EXPECT_TRUE(vc.Get(*ast::StringTerm("^k+$")->get()).has_value());
  EXPECT_EQ(Eval(R"(x = regex.match("^k+$", "kx"))", with), "false");
  vc.Insert(ast::StringTerm("^z$"), ast::StringTerm("not a pattern"));
  EXPECT_EQ(Eval(R"(x = regex.match("^z$", "z"))", with), "true");
  EXPECT_EQ((*vc.Get(*ast::StringTerm("^z$")->get()))->String(), R"("not a pattern")");
  EXPECT_EQ(Eval(R"(x = glob.match("*.a", ["."], "b.a"))", with), "true");
  EXPECT_TRUE(vc.Get(*ast::StringTerm("*.a-.")->get()).has_value());
}

// Many evaluations share the process caches at once.
TEST_F(ValuesTest, RegexCacheConcurrent) {
  std::vector<std::thread> ts;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        std::string n = std::to_string((i * 7 + t) % 130);
        std::string q =
            "x = [regex.match(\"^c" + n + "$\", \"c" + n + "\"), glob.match(\"g" + n + "*\", [], \"g" + n + "x\")]";
        if (Eval(q.c_str()) != "[true, true]") ++wrong;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ValuesTest, Glob) {
  RunTable({
      {R"(x = glob.match("*.example", ["."], "a.b.example"))", "false"},
      {R"(x = glob.match("**.example", ["."], "a.b.example"))", "true"},
      {R"(x = glob.match("*.example", null, "a.b.example"))", "true"},
      {R"(x = glob.match("*.example", [], "a.b.example"))", "false"},
      {R"(x = glob.match("a?c", [], "abc"))", "true"},
      {R"(x = glob.match("a?c", [], "a.c"))", "false"},
      {R"(x = glob.match("[a-c]x", [], "bx"))", "true"},
      {R"(x = glob.match("[!a-c]x", [], "dx"))", "true"},
      {R"(x = glob.match("[!a-c]x", [], "bx"))", "false"},
      {R"(x = glob.match("{api,web{1,2}}.host", [], "web2.host"))", "true"},
      {R"(x = glob.match("{api,web{1,2}}.host", [], "web3.host"))", "false"},
      {R"(x = glob.match("a\\*", [], "a*"))", "true"},
      {R"(x = glob.match("a\\*", [], "ab"))", "false"},
      {R"(x = glob.match("x,y}", [], "x,y}"))", "true"},
      {R"(x = glob.match("*:b", [":"], "a:b"))", "true"},
      {R"(x = glob.match("*", [":"], "a:b"))", "false"},
      {R"(x = glob.match("a\\", [], "a"))", nullptr, kBuiltin,
       "glob.match: glob: syntax error at 1: unexpected end of input after '\\'"},
      {R"(x = glob.match("{a,b", [], "a"))", nullptr, kBuiltin, "glob.match: glob: syntax error at 0: unclosed '{'"},
      {R"(x = glob.match("[ab", [], "a"))", nullptr, kBuiltin,
       "glob.match: glob: syntax error at 0: unclosed character class"},
      {R"(x = glob.match("a", ["ab"], "a"))", nullptr, kType,
       "glob.match: operand 2 must be array of runes but got array containing string"},
      {R"(x = glob.match("a", input, "a"))", nullptr, kType,
       "glob.match: operand 2 must be one of {array, null} but got string", R"("x")"},
      {R"(x = glob.quote_meta("*.{a,b}"))", R"("\\*.\\{a,b\\}")"},
      {R"(x = glob.quote_meta("plain"))", R"("plain")"},
  });
}

// Every built-in of these families answers operands of every kind with a value, an undefined call or
// an operand or built-in error: never a crash, an internal error or a hang.
TEST_F(ValuesTest, WrongKindsNeverCrash) {
  const std::vector<std::pair<const char*, int>> fns = {
      {"object.union", 2},
      {"object.union_n", 1},
      {"object.remove", 2},
      {"object.filter", 2},
      {"object.get", 3},
      {"object.keys", 1},
      {"json.filter", 2},
      {"json.remove", 2},
      {"json.patch", 2},
      {"graph.reachable", 2},
      {"graph.reachable_paths", 2},
      {"json.marshal", 1},
      {"json.marshal_with_options", 2},
      {"json.unmarshal", 1},
      {"json.is_valid", 1},
      {"base64.encode", 1},
      {"base64.decode", 1},
      {"base64.is_valid", 1},
      {"base64url.encode", 1},
      {"base64url.encode_no_pad", 1},
      {"base64url.decode", 1},
      {"urlquery.decode", 1},
      {"urlquery.encode", 1},
      {"urlquery.encode_object", 1},
      {"urlquery.decode_object", 1},
      {"yaml.marshal", 1},
      {"yaml.unmarshal", 1},
      {"yaml.is_valid", 1},
      {"hex.encode", 1},
      {"hex.decode", 1},
      {"regex.is_valid", 1},
      {"regex.match", 2},
      {"re_match", 2},
      {"regex.split", 2},
      {"regex.find_n", 3},
      {"regex.find_all_string_submatch_n", 3},
      {"regex.replace", 3},
      {"regex.template_match", 4},
      {"regex.globs_match", 2},
      {"glob.match", 3},
      {"glob.quote_meta", 1},
  };
  const std::vector<const char*> kinds = {
      "null", "true", "1.5", R"("a")", R"([1, "x"])", R"({"a": [1]})", R"(["/a", ["b"]])"};
  for (const auto& [name, arity] : fns) {
    for (const char* k : kinds) {
      for (int pos = 0; pos < arity; ++pos) {
        std::string args, input = "{";
        for (int i = 0; i < arity; ++i) {
          if (i > 0) {
            args += ", ";
            input += ", ";
          }
          args += "input.a" + std::to_string(i);
          input += "\"a" + std::to_string(i) + "\": " + (i == pos ? std::string(k) : std::string(R"("s")"));
        }
        input += "}";
        std::string q = std::string("x = ") + name + "(" + args + ")";
        std::string got = Eval(q.c_str(), nullptr, input.c_str());
        bool ok = got.rfind("eval_type_error|", 0) == 0 || got.rfind("eval_builtin_error|", 0) == 0 ||
                  got.find('|') == std::string::npos;
        EXPECT_TRUE(ok) << q << " with " << input << ": " << got;
      }
    }
  }
}

// Deep and large operands end with a value or an error.
TEST_F(ValuesTest, DeepOperands) {
  std::string deep;
  for (int i = 0; i < 900; ++i) deep += "[";
  for (int i = 0; i < 900; ++i) deep += "]";
  for (const char* q : {"x = count(json.marshal(input))", "x = count(yaml.marshal(input))",
                        "x = count([p | walk(input, p)])", "x = count(json.remove({\"a\": input}, [\"a/0/0\"]))",
                        "x = count(json.patch(input, [{\"op\": \"add\", \"path\": \"/0/0/0\", \"value\": 1}]))"}) {
    std::string got = Eval(q, nullptr, deep.c_str());
    EXPECT_EQ(got.find("eval_internal_error"), std::string::npos) << q << ": " << got.substr(0, 200);
  }
  std::string nested = "\"";
  for (int i = 0; i < 5000; ++i) nested += "[";
  nested += "\"";
  EXPECT_EQ(Eval("x = json.unmarshal(input)", nullptr, nested.c_str()).rfind("eval_builtin_error|", 0), 0u);
  std::string longPath = "\"";
  for (int i = 0; i < 200000; ++i) longPath += "a/";
  longPath += "\"";
  for (const char* fn : {"json.remove", "json.filter"}) {
    std::string q = std::string("x = ") + fn + "({\"a\": 1}, [input])";
    EXPECT_EQ(Eval(q.c_str(), nullptr, longPath.c_str()),
              std::string("eval_budget_error|") + fn + ": path of 200001 segments exceeds the limit of 1000");
  }
  // YAML past the reader's depth is not told apart from a bad text: the bound ends the evaluation.
  EXPECT_EQ(Eval("x = yaml.unmarshal(input)", nullptr, nested.c_str()).rfind("eval_budget_error|", 0), 0u);
}

}  // namespace
}  // namespace pexo::topdown::builtins

namespace pexo::topdown::builtins {
namespace {

// The lines a query's print statements hand to the hook.
class RecordingHook final : public PrintHook {
 public:
  explicit RecordingHook(int failAt = -1) : failAt_(failAt) {}
  ostrel::Status Print(const PrintContext&, std::string_view line) override {
    if (static_cast<int>(lines.size()) == failAt_) return ostrel::Unexpected(ostrel::Error("hook failed"));
    lines.emplace_back(line);
    return ostrel::OkStatus();
  }
  std::vector<std::string> lines;

 private:
  int failAt_;
};

// Evaluates a query with print statements enabled; the result text as the harness gives it.
std::string EvalPrint(const char* query, PrintHook* hook) {
  auto compiler = ast::NewCompiler();
  compiler->WithEnablePrintStatements(true);
  compiler->Compile({});
  auto body = ast::ParseBody(query);
  if (!body) return "parse: " + body.error().message();
  auto qc = compiler->QueryCompiler();
  qc->WithEnablePrintStatements(true);
  auto compiled = qc->Compile(**body);
  if (!compiled) return "compile: " + compiled.error().message();
  auto store = storage::inmem::NewFromObject(util::Native::EmptyMap());
  ostrel::Context ctx;
  auto txn = store->NewTransaction(ctx);
  Query q(*compiled);
  q.WithCompiler(compiler.get()).WithQueryCompiler(qc.get()).WithStore(store.get()).WithTransaction(txn->get());
  q.WithStrictBuiltinErrors(true).WithPrintHook(hook);
  auto rs = q.Run(ctx);
  store->Abort(ctx, **txn);
  if (!rs) {
    const Error* e = AsError(rs.error());
    return e == nullptr ? "plain|" + rs.error().message() : e->Code + "|" + e->Msg;
  }
  return rs->empty() ? "undefined" : "defined";
}

TEST_F(ValuesTest, PrintLinesAreTheCrossProduct) {
  RecordingHook hook;
  auto with = [&](Query& q) { q.WithPrintHook(&hook); };
  EXPECT_EQ(Eval(R"(internal.print([{1, 2}, {"a", "b"}]); x = 1)", with), "1");
  EXPECT_EQ(hook.lines, (std::vector<std::string>{"1 a", "1 b", "2 a", "2 b"}));
  RecordingHook six;
  EXPECT_EQ(Eval(R"(internal.print([{1, 2, 3}, {true, false}]); x = 1)", [&](Query& q) { q.WithPrintHook(&six); }),
            "1");
  EXPECT_EQ(six.lines.size(), 6u);
  EXPECT_EQ(six.lines.front(), "1 false");
  EXPECT_EQ(six.lines.back(), "3 true");
  EXPECT_EQ(Eval(R"(internal.print(input); x = 1)", with, R"(["a", [1]])"),
            "eval_internal_error|illegal argument type: array");
  EXPECT_EQ(Eval(R"(internal.print(input); x = 1)", with, "5"),
            "eval_type_error|internal.print: operand 1 must be array but got number");
  EXPECT_EQ(Eval(R"(internal.print(input); x = 1)", nullptr, "5"), "1");
}

TEST(PrintTest, PrintStatements) {
  RecordingHook more;
  EXPECT_EQ(EvalPrint(R"(print(); print(input.missing); print("s", ["s"], {"k": 1}))", &more), "defined");
  EXPECT_EQ(more.lines, (std::vector<std::string>{"", "<undefined>", R"(s ["s"] {"k": 1})"}));
}

TEST(PrintTest, HookFailureStopsPrinting) {
  RecordingHook hook(1);
  EXPECT_EQ(EvalPrint(R"(internal.print([{1, 2, 3}]))", &hook), "eval_builtin_error|internal.print: hook failed");
  EXPECT_EQ(hook.lines, (std::vector<std::string>{"1"}));
  EXPECT_EQ(EvalPrint(R"(print(1))", nullptr), "defined");
}

TEST_F(ValuesTest, TemplateString) {
  RunTable({
      {R"(x = internal.template_string([]))", R"("")"},
      {R"(x = internal.template_string(["hello", {"world"}]))", R"("helloworld")"},
      {R"(x = internal.template_string(["n=", {42}, " u=", set()]))", R"("n=42 u=<undefined>")"},
      {R"(x = internal.template_string(["a", {["q", 1]}]))", R"("a[\"q\", 1]")"},
      {R"(x = internal.template_string(["a", {1, 2}]))", nullptr, "eval_conflict_error",
       "template-strings must not produce multiple outputs"},
      {R"(x = internal.template_string(input))", nullptr, "eval_internal_error", "illegal argument type: array",
       R"(["a", [1]])"},
      {R"(x = internal.template_string(input))", nullptr, kType,
       "internal.template_string: operand 1 must be array but got string", R"("a")"},
  });
}

TEST_F(ValuesTest, AffixMatch) {
  RunTable({
      {R"(x = strings.any_prefix_match("foobar", "foo"))", "true"},
      {R"(x = strings.any_prefix_match(["x", "foobar"], "foo"))", "true"},
      {R"(x = strings.any_prefix_match("foobar", []))", "false"},
      {R"(x = strings.any_prefix_match([], ["f"]))", "false"},
      {R"(x = strings.any_prefix_match("abc", ["zz", ""]))", "true"},
      {R"(x = strings.any_prefix_match(["abc", "xyz"], ["xy", "q"]))", "true"},
      {R"(x = strings.any_prefix_match(["abc", "xyz"], ["xz", "b"]))", "false"},
      {R"(x = strings.any_suffix_match("foobar", {"bar", "baz"}))", "true"},
      {R"(x = strings.any_suffix_match("foobar", {"ba"}))", "false"},
      {R"(x = strings.any_suffix_match({"été", "x"}, ["té"]))", "true"},
      {R"(x = strings.any_prefix_match(input, "a"))", nullptr, kType,
       "strings.any_prefix_match: operand 1 must be one of {string, set, array} but got number", "1"},
      {R"(x = strings.any_prefix_match("a", input))", nullptr, kType,
       "strings.any_prefix_match: operand 2 must be array of strings but got array containing number", R"(["a", 1])"},
  });
}

// With the inter-query value cache the first call leaves a marker, the second builds the trie, and
// every later call answers from it exactly as without it.
TEST_F(ValuesTest, AffixMatchTrieCache) {
  cache::InterQueryValueCache vc(nullptr);
  auto with = [&](Query& q) { q.WithInterQueryBuiltinValueCache(&vc); };
  const char* list = R"(["b", "ab", "é", "abc", "zz", "x"])";
  auto query = [&](const char* fn, const char* a) { return std::string("x = ") + fn + "(" + a + ", " + list + ")"; };
  for (const char* fn : {"strings.any_prefix_match", "strings.any_suffix_match"}) {
    for (const char* a : {R"("abq")", R"("qé")", R"(["q", "zzz"])", R"(["q", "a"])", R"("")", R"(["éa"])"}) {
      std::string plain = Eval(query(fn, a).c_str());
      for (int i = 0; i < 3; ++i) EXPECT_EQ(Eval(query(fn, a).c_str(), with), plain) << fn << " " << a << " " << i;
    }
  }
  auto trieBucket = vc.GetCache("any_prefix_match");
  ASSERT_TRUE(trieBucket);
  EXPECT_EQ(trieBucket->Len(), 1u);
}

}  // namespace
}  // namespace pexo::topdown::builtins

namespace pexo::topdown::builtins {
namespace {

// Results the earlier families must keep, taken through the same evaluation path as the rest.
TEST_F(ValuesTest, EarlierFamiliesThroughQueries) {
  RunTable({
      {R"(x = 1 / 3)", "0.33333333333333333334"},
      {R"(x = 0.1 + 0.2)", "0.3"},
      {R"(x = 9223372036854775807 + 1)", "9223372036854775808"},
      {R"(x = product([0.1, 3]))", "0.30000000000000004"},
      {R"q(x = sprintf("%d", [3.5]))q", R"q("%!d(float64=3.5)")q"},
      {R"(x = indexof("aé€b", "b"))", "3"},
      {R"(x = replace("é", "", "-"))", R"("-é-")"},
      {R"(x = to_number("007"))", "7"},
      {R"(x = net.cidr_contains("::/0", "10.0.0.1"))", "false"},
      {R"(x = net.cidr_merge(["::2/128", "::3/128"]))", R"({"::2/127"})"},
      {R"(x = net.cidr_merge(["10.1.2.3"]))", R"({"10.1.2.3/32"})"},
      {R"(x = semver.compare("1.0.0-alpha.1", "1.0.0-alpha.beta"))", "-1"},
      {R"(x = time.parse_duration_ns("0.1d"))", "8640000000000"},
      {R"(x = units.parse_bytes("1.5Ki"))", "1536"},
      {R"(x = object.subset({"a": [1, 2, 3]}, {"a": [2, 3]}))", "true"},
      {R"(x = div(1, 0))", nullptr, kBuiltin, "div: divide by zero"},
  });
}

}  // namespace
}  // namespace pexo::topdown::builtins
