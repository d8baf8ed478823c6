/*
 * Feeds short JSON and YAML texts to Unmarshal and checks what comes out, mostly as compact JSON.
 * Most cases go through Decode, which folds success and failure into one string, so that a single
 * comparison can pin either a value or an exact error message. Cases that look at the Native
 * itself or at the kind of error call Unmarshal directly. Expected objects list their keys in
 * sorted order, whatever the order in the text, so these strings say nothing about the order kept
 * in the value.
 */
#include "pexo/util/unmarshal.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/util/json.h"

namespace pexo::util {
namespace {

using ostrel::HasMessage;
using ostrel::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The decoded value's JSON text, or the error message.
std::string Decode(std::string_view text) {
  Native v;
  auto st = Unmarshal(text, &v);
  // No JSON text starts with "error: ", so a failure cannot pass for a decoded value.
  if (!st.has_value()) return "error: " + st.error().message();
  return MustMarshalJSON(v);
}

TEST(Unmarshal, JSONFirstThenYAML) {
  // The trailing zero of 1.50 shows that the JSON reader took the text: a YAML float loses it, as
  // 1.0 becomes 1 in ScalarResolution.
  EXPECT_EQ(Decode("\xEF\xBB\xBF{\"a\": 1.50}"), R"({"a":1.50})");
  EXPECT_EQ(Decode("a: 1"), R"({"a":1})");
  EXPECT_EQ(Decode(""), "null");
  EXPECT_EQ(Decode("   \n"), "null");
  EXPECT_EQ(Decode("# only a comment\n"), "null");
  EXPECT_EQ(Decode("{\"a\": 1, \"a\": 2}"), "error: json: duplicate key \"a\" in object")
      << "valid JSON is not reread as YAML";
  // The second {} makes this invalid JSON. YAML then reads the first {} as a whole document and
  // fails at the next one, which no "---" introduces.
  EXPECT_EQ(Decode("{}{}"), "error: yaml: did not find expected <document start>");
  // "..." ends the first document, so b belongs to a second one, which is parsed but not
  // converted.
  EXPECT_EQ(Decode("a: 1\n...\nb: 2\n"), R"({"a":1})");
}

TEST(Unmarshal, ScalarResolution) {
  struct Case {
    std::string yaml;
    std::string json;
  };
  // 18446744073709551615 is 2^64 - 1 and stays exact; the longer integer becomes a float and is
  // rounded. 1e400 is too large for a double and stays a string, while 1e-400 underflows to 0. An
  // unknown tag such as !custom leaves the scalar a string, so 12 is not resolved to a number.
  const std::vector<Case> cases = {
      {"v: 1.0", R"({"v":1})"},
      {"v: 1e3", R"({"v":1000})"},
      {"v: .5", R"({"v":0.5})"},
      {"v: -0.25", R"({"v":-0.25})"},
      {"v: 1_000", R"({"v":1000})"},
      {"v: 0x1F", R"({"v":31})"},
      {"v: 0o17", R"({"v":15})"},
      {"v: 017", R"({"v":15})"},
      {"v: 0b101", R"({"v":5})"},
      {"v: 18446744073709551615", R"({"v":18446744073709551615})"},
      {"v: 123456789012345678901234", R"({"v":1.2345678901234569e+23})"},
      {"v: 1e400", R"({"v":"1e400"})"},
      {"v: 1e-400", R"({"v":0})"},
      {"v: 2001-12-14", R"({"v":"2001-12-14"})"},
      {"v: 2001-12-14T21:59:43.10-05:00", R"({"v":"2001-12-14T21:59:43.10-05:00"})"},
      {"v: [true, False, TRUE, yes, no, on]", R"({"v":[true,false,true,"yes","no","on"]})"},
      {"v: [~, null, Null, NULL, '']", R"({"v":[null,null,null,null,""]})"},
      {"v: \"1\"", R"({"v":"1"})"},
      {"v: !!str 12", R"({"v":"12"})"},
      {"v: !!float 3", R"({"v":3})"},
      {"v: !custom 12", R"({"v":"12"})"},
      {"v: !!binary aGVsbG8=", R"({"v":"hello"})"},
      {"v: +.inf1", R"({"v":"+.inf1"})"},
      {"v: 1.5.6", R"({"v":"1.5.6"})"},
      {"v: <a>", R"({"v":"\u003ca\u003e"})"},
      {"v:", R"({"v":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.yaml), c.json) << c.yaml;
  // An explicit tag demands its type, so a text that does not fit is an error; without the tag,
  // abc would be a string.
  EXPECT_EQ(Decode("v: !!int abc"), "error: yaml: line 1: cannot decode \"abc\" as !!int");
}

TEST(Unmarshal, NonStringKeysBecomeText) {
  // Keys are resolved before they become text: 0x10 turns into "16", and 1000000.0 takes the float
  // form "1e+06".
  EXPECT_EQ(Decode("1: a\n1.5: b\ntrue: c\n0x10: d\n1000000.0: e\n.nan: f\n-.inf: g"),
            R"({"-.inf":"g",".nan":"f","1":"a","1.5":"b","16":"d","1e+06":"e","true":"c"})");
  // Float keys keep all 64 bits of their value, so distinct keys stay distinct.
  EXPECT_EQ(Decode("3.14159265358979: a\n0.1: b\n0.1000000001: c"),
            R"({"0.1":"b","0.1000000001":"c","3.14159265358979":"a"})");
  EXPECT_THAT(Decode("~: 1"), HasSubstr("unsupported map key of type: null, key: <nil>, value: 1"));
  // "?" opens an explicit key, which lets a list stand where a key is expected.
  EXPECT_THAT(Decode("? [a, b]\n: 1"),
              HasSubstr("unsupported map key of type: list, key: list{\"a\", \"b\"}, value: 1"));
}

TEST(Unmarshal, RepeatedKeysKeepTheLastValueAtTheFirstPlace) {
  Native v;
  ASSERT_THAT(Unmarshal("a: 1\nb: 2\na: 3", &v), IsOk());
  EXPECT_EQ(MustMarshalJSON(v), R"({"a":3,"b":2})");
  // Two entries, not three: the second a took over the first one's entry.
  EXPECT_EQ(v.map()->size(), 2u);
  // The integer 1, the string "1" and the float 1.0 all have the text "1", so the last value, z,
  // is the one kept.
  EXPECT_EQ(Decode("1: x\n\"1\": y\n1.0: z"), R"({"1":"z"})") << "keys with one text form are one key";
}

TEST(Unmarshal, MergeKeys) {
  const char* one = R"(
base: &base {a: 1, b: 2}
child:
  <<: *base
  b: 3
)";
  // The child's own b: 3 beats the merged b: 2 although the merge entry comes first; only a is
  // taken from base.
  EXPECT_EQ(Decode(one), R"({"base":{"a":1,"b":2},"child":{"a":1,"b":3}})");
  const char* seq = R"(
x: &x {a: 1}
y: &y {a: 2, b: 2}
m:
  <<: [*x, *y]
)";
  EXPECT_EQ(Decode(seq), R"({"m":{"a":1,"b":2},"x":{"a":1},"y":{"a":2,"b":2}})") << "earlier sources win";
  const char* several = R"(
x: &x {a: 1}
y: &y {a: 2, c: 3}
m:
  <<: *x
  k: 0
  <<: *y
)";
  // Works as <<: [*x, *y] would: a is 1 from x, and y adds only c, although k stands between the
  // two entries.
  EXPECT_EQ(Decode(several), R"({"m":{"a":1,"c":3,"k":0},"x":{"a":1},"y":{"a":2,"c":3}})")
      << "every merge entry counts, in order";
  EXPECT_THAT(Decode("m:\n  <<: 5\n"), HasSubstr("map merge requires map or sequence of maps as the value"));
}

TEST(Unmarshal, Documents) {
  EXPECT_EQ(Decode("a: 1\n---\nb: 2\n"), R"({"a":1})");
  // The fault lies in the second document, which would not be converted, yet the whole text fails.
  EXPECT_THAT(Decode("a: 1\n---\nb: [\n"), StartsWith("error: yaml: "));
  EXPECT_THAT(Decode("a: [1, 2\nb: 3"), StartsWith("error: yaml: line "));
}

TEST(Unmarshal, BadInputEndsWithClearErrors) {
  // JSON cannot express these floats, so the error carries the "json:" prefix even though the text
  // was read as YAML.
  EXPECT_EQ(Decode("v: .nan"), "error: json: unsupported value: NaN");
  EXPECT_EQ(Decode("v: [-.inf]"), "error: json: unsupported value: -Inf");
  EXPECT_EQ(Decode("v: a\xff"), "error: yaml: line 1: invalid UTF-8 in string");
  EXPECT_THAT(Decode("a: &a [*a]"), HasSubstr("anchor value contains itself"));
  EXPECT_THAT(Decode("a: *nope"), StartsWith("error: yaml: "));

  // The readers' bounds are limits of the engine, not faults of the text.
  for (const std::string& deep : {std::string(100000, '[') + std::string(100000, ']'), std::string(100000, '[')}) {
    // The first text is balanced and the second never closes its brackets; both must end with the
    // depth limit, not with a syntax error.
    Native v;
    ostrel::Status st = Unmarshal(deep, &v);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), HasSubstr("exceeded max depth"));
    EXPECT_NE(AsLimitError(st.error()), nullptr);
  }
  {
    // a holds 10 strings and each later letter 10 aliases of the letter before it, so e stands for
    // 10^5 strings.
    std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char c = 'b'; c <= 'e'; ++c) {
      laughs += std::string(1, c) + ": &" + c + " [";
      for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
      laughs += "]\n";
    }
    Native v;
    ostrel::Status st = Unmarshal(laughs, &v);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "yaml: document contains excessive aliasing");
    EXPECT_NE(AsLimitError(st.error()), nullptr);
  }
  EXPECT_THAT(Decode("a: " + std::string(100000, '[')), HasSubstr("exceeded max depth"));
  std::string block;
  // Each dash sits one column further in than the last and so opens a list inside the previous
  // one, giving 3000 levels without a bracket.
  for (int i = 0; i < 3000; ++i) block += std::string(static_cast<size_t>(i), ' ') + "- \n";
  EXPECT_THAT(Decode(block), HasSubstr("exceeded max depth"));
  // Aliases can nest deeper than the text does.
  std::string chain = "a0: &a0 [x]\n";
  // a1099 wraps a0 in 1099 further lists, while no line nests more than one. Only the prefix is
  // checked, which leaves open which error ends it.
  for (int i = 1; i < 1100; ++i)
    chain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + "]\n";
  EXPECT_THAT(Decode(chain), StartsWith("error: yaml: "));

  std::string laughs = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int k = 0; k < 9; ++k) laughs += std::string(k ? "," : "") + "*" + static_cast<char>(c - 1);
    laughs += "]\n";
  }
  // With nine entries per level, i would stand for 9^9, about 387 million strings.
  EXPECT_EQ(Decode(laughs), "error: yaml: document contains excessive aliasing");
}

}  // namespace
}  // namespace pexo::util
