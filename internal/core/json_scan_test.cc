/*
 * These tests pin the scanner's results down to the message and byte offset, so rewording an error
 * or moving where it is reported fails here. A table runs whole documents through
 * CheckJSONDocument, a second test probes the depth limit at and just past its edge, and a third
 * chains ScanJSONValue calls, each starting at the offset the last one returned.
 */
#include "internal/core/json_scan.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/core/testing.h"

namespace ostrel {
namespace {

TEST(CheckJSONDocument, AcceptsOneValueAndNamesTheFirstFault) {
  struct Case {
    std::string in;
    std::string err;  // empty: accepted
  };
  // Offsets count bytes from 0: {"a":1} fills bytes 0 to 6, so the x after it is at 7. A bad
  // escape is reported at its backslash, and a misspelt literal such as nul! at its first letter.
  // Raw bytes need ordinary literals, since a raw string would keep \xff as four characters.
  const Case cases[] = {
      {R"( {"a": [1, -2.5e+3, true, false, null, "x\u00e9\n", {}], "b": {"c": []}} )", ""},
      {R"("\ud83d\ude00")", ""},
      {"\"caf\xc3\xa9\"", ""},
      {"0", ""},
      {R"({"a":1}xyz)", "invalid character 'x' after top-level value at offset 7"},
      {R"({"a":1} {"b":2})", "invalid character '{' after top-level value at offset 8"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {R"({"a" 1})", "invalid character '1' after object key at offset 5"},
      {R"([1,])", "invalid character ']' looking for beginning of value at offset 3"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string at offset 7"},
      {"tru", "unexpected end of JSON input"},
      {"nul!", "invalid character 'n' looking for beginning of value at offset 0"},
      {"01", "invalid character '1' after top-level value at offset 1"},
      {"1.", "unexpected end of JSON input"},
      {R"("\ud800")", "lone surrogate \\ud800 in string at offset 1"},
      {R"("\udc00x")", "lone surrogate \\udc00 in string at offset 1"},
      {R"("\ud800\u0041")", "lone surrogate \\ud800 in string at offset 1"},
      {"\"\xff\xfe\"", "invalid UTF-8 in string at offset 1"},
      {"\"a\nb\"", "invalid character '\\x0a' in string at offset 2"},
      {R"("\x")", "invalid escape 'x' in string at offset 1"},
      {R"("\u12")", "invalid \\u escape in string at offset 1"},
  };
  for (const Case& c : cases) {
    // All cases share the expectations below, so the trace tells which input failed.
    SCOPED_TRACE(c.in);
    if (c.err.empty()) {
      // The deepest case nests three levels, so a limit of 8 never causes the fault.
      EXPECT_THAT(CheckJSONDocument(c.in, 8), IsOk());
    } else {
      EXPECT_THAT(CheckJSONDocument(c.in, 8), HasMessage(c.err));
    }
  }
}

// Depth is refused as soon as the limit is passed, for arrays as for objects, and a document of any
// depth is scanned without recursion.
TEST(CheckJSONDocument, NestingLimit) {
  EXPECT_THAT(CheckJSONDocument("[[[[]]]]", 4), IsOk());
  EXPECT_THAT(CheckJSONDocument("[[[[[]]]]]", 4), HasMessage("JSON nested deeper than 4 levels at offset 4"));
  // Each level adds the five bytes {"a": so the braces open at 0, 5, 10, 15 and 20, and the fifth
  // is refused.
  EXPECT_THAT(CheckJSONDocument(R"({"a":{"b":{"c":{"d":{}}}}})", 4),
              HasMessage("JSON nested deeper than 4 levels at offset 20"));
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  EXPECT_THAT(CheckJSONDocument(deep, 32), HasMessage("JSON nested deeper than 32 levels at offset 32"));
  // The limit exceeds the real depth, so all two million brackets are scanned.
  EXPECT_THAT(CheckJSONDocument(deep, 2'000'000), IsOk());
}

TEST(ScanJSONValue, ValuesOneAfterAnother) {
  const std::string s = R"({"a":1} [2] "x")";
  auto a = ScanJSONValue(s, 0, 8);
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(*a, 7u);
  auto b = ScanJSONValue(s, *a, 8);
  ASSERT_THAT(b, IsOk());
  // The space at 7 is skipped and [2] fills bytes 8 to 10.
  EXPECT_EQ(*b, 11u);
  auto c = ScanJSONValue(s, *b, 8);
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(*c, s.size());
  // Starting at the end is an error, not an empty result, so a caller looping over values must
  // test for the end itself.
  EXPECT_THAT(ScanJSONValue(s, *c, 8), HasMessage("unexpected end of JSON input"));
}

}  // namespace
}  // namespace ostrel
