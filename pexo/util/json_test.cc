/*
 * Pins down the JSON reader, the depth-independent checker, the number check, the stream decoder
 * and the writer through their public calls. Most failure cases compare the error text, so the
 * wording of messages is part of the contract held here. Reader results are examined as Native
 * values, while writer results are compared as complete output strings. The string helpers get
 * direct checks at the end.
 */
#include "pexo/util/json.h"

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/util/json_string.h"

namespace pexo::util {
namespace {

using ostrel::ErrorIs;
using ostrel::HasMessage;
using ostrel::IsOk;
using ostrel::Status;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// EXPECT_TRUE does not stop the test, so after a failed parse the caller goes on with whatever v
// holds. The error is read in the failure message alone, which is evaluated when the expectation
// fails.
Native Parse(std::string_view text) {
  Native v;
  auto st = UnmarshalJSON(text, &v);
  EXPECT_TRUE(st.has_value()) << text << ": " << st.error().message();
  return v;
}

// The first number has 24 digits, more than a double can hold, so it survives only if the reader
// keeps the source text. For the same reason -0 keeps its sign and 1.50E+3 keeps its capital E and
// its trailing zero.
TEST(UnmarshalJSON, KeepsNumberTextsExactly) {
  const Native v = Parse(R"({"n": 123456789012345678901.123, "i": -0, "e": 1.50E+3, "z": 0.0})");
  ASSERT_TRUE(v.is_map());
  EXPECT_EQ(v.map()->Find("n")->text(), "123456789012345678901.123");
  EXPECT_TRUE(v.map()->Find("n")->is_number());
  EXPECT_EQ(v.map()->Find("i")->text(), "-0");
  EXPECT_EQ(v.map()->Find("e")->text(), "1.50E+3");
  EXPECT_EQ(v.map()->Find("z")->text(), "0.0");
}

// The raw literal hands the backslashes to the reader untouched. The surrogate pair d83d de00
// combines to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which is F0 9F 98 80 in UTF-8. The size is
// asserted first because the later lines index the list.
TEST(UnmarshalJSON, KindsAndStrings) {
  const Native v =
      Parse(R"([null, true, false, "a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00", [], {}, "\ud800x", "h\u00e9llo"])");
  const NativeList& l = *v.list();
  ASSERT_EQ(l.size(), 8u);
  EXPECT_TRUE(l[0].is_null());
  EXPECT_TRUE(l[1].bool_value());
  EXPECT_FALSE(l[2].bool_value());
  EXPECT_EQ(l[3].text(), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  ASSERT_NE(l[4].list(), nullptr);
  EXPECT_TRUE(l[4].list()->empty()) << "an empty list has storage";
  ASSERT_NE(l[5].map(), nullptr);
  EXPECT_EQ(l[6].text(), "\xef\xbf\xbdx") << "a lone surrogate escape reads as U+FFFD";
  EXPECT_EQ(l[7].text(), "h\xc3\xa9llo");
  EXPECT_EQ(Parse("\"caf\xc3\xa9\"").text(), "caf\xc3\xa9");
}

// Two kinds of error can follow a complete value. If the next token is well formed, the message
// quotes all of it, as with 2.5 or ab without its quotes. If the token itself is faulty, its own
// syntax error comes back, so "{} tru" reports an unexpected end of input.
TEST(UnmarshalJSON, TrailingData) {
  Native v;
  EXPECT_THAT(UnmarshalJSON("{}{}", &v), HasMessage("error: invalid character '{' after top-level value"));
  EXPECT_TRUE(v.is_map()) << "the first value is kept";
  EXPECT_THAT(UnmarshalJSON("1 [", &v), HasMessage("error: invalid character '[' after top-level value"));
  EXPECT_THAT(UnmarshalJSON("1 \"ab\"", &v), HasMessage("error: invalid character 'ab' after top-level value"));
  EXPECT_THAT(UnmarshalJSON("1 2.5", &v), HasMessage("error: invalid character '2.5' after top-level value"));
  EXPECT_THAT(UnmarshalJSON("{} x", &v), HasMessage("invalid character 'x' looking for beginning of value"));
  EXPECT_THAT(UnmarshalJSON("{} }", &v), HasMessage("invalid character '}' looking for beginning of value"));
  EXPECT_THAT(UnmarshalJSON("{} tru", &v), ErrorIs(ErrUnexpectedEOF()));
  EXPECT_THAT(UnmarshalJSON(" {\"a\": 1} \n\t ", &v), IsOk());
  EXPECT_TRUE(ostrel::As<JSONSyntaxError>(UnmarshalJSON("{}{}", &v).error()) != nullptr);
}

// Input with no value at all gives "EOF", while input that stops inside a value gives "unexpected
// EOF". In "[01]" the 0 is already a complete number, so the fault is the 1 standing after an
// array element, not a bad numeric literal.
TEST(UnmarshalJSON, SyntaxErrors) {
  struct Case {
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {"{", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {"\"abc", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[01]", "invalid character '1' after array element"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected EOF"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"trxe", "invalid character 'x' in literal true (expecting 'u')"},
      {"nul", "unexpected EOF"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    Native v;
    EXPECT_THAT(UnmarshalJSON(c.input, &v), HasMessage(c.message)) << c.input;
  }
}

TEST(UnmarshalJSON, RejectsUnsafeInput) {
  Native v;
  EXPECT_THAT(UnmarshalJSON(R"({"a": 1, "b": 2, "a": 3})", &v), HasMessage("json: duplicate key \"a\" in object"));
  // Writes k0 to k39 and then k17 again, so the repeat comes long after its first use in a map too
  // large for the short case above to represent.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k17\":0}";
  EXPECT_THAT(UnmarshalJSON(big, &v), HasMessage("json: duplicate key \"k17\" in object")) << "indexed maps too";
  // FF can never start a UTF-8 sequence, and C3 needs a continuation byte but meets the closing
  // quote. The next case, ED A0 80, would decode to U+D800.
  EXPECT_THAT(UnmarshalJSON("\"a\xff\"", &v), HasMessage(StartsWith("json: invalid UTF-8 in string")));
  EXPECT_THAT(UnmarshalJSON("\"\xc3\"", &v), HasMessage(StartsWith("json: invalid UTF-8 in string")));
  EXPECT_THAT(UnmarshalJSON("\"\xed\xa0\x80\"", &v), HasMessage(StartsWith("json: invalid UTF-8 in string")))
      << "encoded surrogates are not UTF-8";
  // The bound is on magnitude in both directions and not on the range of a double: 1e30000 passes
  // below although no double can hold it.
  EXPECT_THAT(UnmarshalJSON("1e999999999", &v), HasMessage("json: number out of range: 1e999999999"));
  EXPECT_THAT(UnmarshalJSON("[1e-99999999999999999999999]", &v), HasMessage(StartsWith("json: number out of range")));
  EXPECT_THAT(UnmarshalJSON("1e30000", &v), IsOk()) << "large but bounded";
  EXPECT_THAT(UnmarshalJSON("0e99999999999", &v), IsOk()) << "zero has no magnitude";

  // Past the depth bound a fault of the text is still its fault; only a valid text meets the bound,
  // whose error is a LimitError.
  const std::string deep(100000, '[');
  EXPECT_THAT(UnmarshalJSON(deep, &v), ErrorIs(ErrUnexpectedEOF()));
  std::string deep_maps;
  for (int i = 0; i < 100000; ++i) deep_maps += "{\"a\":";
  EXPECT_THAT(UnmarshalJSON(deep_maps, &v), ErrorIs(ErrUnexpectedEOF()));
  for (const std::string& valid : {deep + std::string(100000, ']'), deep_maps + "1" + std::string(100000, '}')}) {
    Status st = UnmarshalJSON(valid, &v);
    EXPECT_THAT(st, HasMessage("json: exceeded max depth of 1000"));
    // AsLimitError is how a caller tells a refused but valid text from a malformed one, so it must
    // be non-null here and null for "[1,]" below.
    EXPECT_NE(AsLimitError(st.error()), nullptr);
  }
  // Exactly 1000 levels still pass, so the bound named in the message is inclusive.
  const std::string ok_depth = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_THAT(UnmarshalJSON(ok_depth, &v), IsOk());
  EXPECT_EQ(AsLimitError(UnmarshalJSON("[1,]", &v).error()), nullptr) << "a fault of the text is no limit";
}

// CheckJSON accepts what the reader accepts and gives the reader's error for what it refuses, at any
// depth: past the reader's bound a valid text is valid and a bad one fails as it would without it.
TEST(CheckJSON, AgreesWithTheReaderAtAnyDepth) {
  // Wraps inner in n levels, arrays at even levels and objects at odd ones. The closers run from n
  // - 1 down to 0 so that each matches its opener: nest(3, "1") gives [{"k": [1]}].
  auto nest = [](int n, const std::string& inner) {
    std::string s;
    for (int i = 0; i < n; ++i) s += i % 2 ? "{\"k\": " : "[";
    s += inner;
    for (int i = n - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
    return s;
  };
  // Left open after a trailing comma, so a case can finish it with a new key, "x", or with the
  // repeated "k39".
  std::string keys = "{";
  for (int i = 0; i < 40; ++i) keys += "\"k" + std::to_string(i) + "\": 1, ";
  struct Case {
    std::string inner;
    std::string want;  // a part of the error's text; empty for a valid text
  };
  const std::vector<Case> cases = {
      {"1", ""},
      {"\"a\\u00e9\"", ""},
      {"[1, 2, {\"a\": null, \"b\": [true, false]}]", ""},
      {keys + "\"x\": 2}", ""},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\": 1, \"\\u0061\": 2}", "json: duplicate key \"a\" in object"},
      {keys + "\"k39\": 2}", "json: duplicate key \"k39\" in object"},
      {"1e999999999", "json: number out of range"},
      {"\"\xff\"", "invalid UTF-8 in string"},
      {"tru", "in literal true"},
      {"[1 2]", "after array element"},
      {"{\"a\" 1}", "after object key"},
      {"{1: 2}", "looking for beginning of object key string"},
  };
  for (const Case& c : cases) {
    // Depth 1500 lies past the reader's bound of 1000. A valid text then gets a LimitError from
    // the reader and success from CheckJSON, while a faulty one must get the same message from
    // both.
    for (int depth : {0, 1500}) {
      SCOPED_TRACE(std::to_string(depth) + ": " + c.inner.substr(0, 30));
      const std::string text = nest(depth, c.inner) + " ";
      Native v;
      Status read = UnmarshalJSON(text, &v);
      Status checked = CheckJSON(text);
      if (c.want.empty()) {
        EXPECT_TRUE(checked.has_value()) << checked.error().message();
        EXPECT_TRUE(depth == 0 ? read.has_value() : AsLimitError(read.error()) != nullptr);
        continue;
      }
      ASSERT_FALSE(checked.has_value());
      EXPECT_THAT(checked.error().message(), HasSubstr(c.want));
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), checked.error().message());
      EXPECT_EQ(AsLimitError(read.error()), nullptr);
    }
  }
  // The loop above puts faults inside the value. These texts have a second value after it, once at
  // the top and once after 1500 closed levels.
  for (const std::string& two : {std::string("[] []"), nest(1500, "1") + " 2"}) {
    EXPECT_THAT(CheckJSON(two), HasMessage(HasSubstr("after top-level value")));
  }
  EXPECT_THAT(CheckJSON(" "), ErrorIs(ErrEOF()));
  EXPECT_THAT(CheckJSON(std::string(100000, '[')), ErrorIs(ErrUnexpectedEOF()));
}

// The whole text must be the number, so the trailing space in "1 " is refused.
TEST(ValidateJSONNumber, GrammarAndMagnitude) {
  for (const char* ok : {"0", "-0", "1.5", "1e400", "-2.5E-7", "123456789012345678901234567890", "1e-30000"}) {
    EXPECT_THAT(ValidateJSONNumber(ok), IsOk()) << ok;
  }
  for (const char* bad : {"", "01", "+1", "1.", ".5", "1e", "NaN", "Inf", "1 ", "0x10"}) {
    EXPECT_THAT(ValidateJSONNumber(bad), HasMessage(StartsWith("json: invalid number literal"))) << bad;
  }
  EXPECT_THAT(ValidateJSONNumber("1e40000"), HasMessage("json: number out of range: 1e40000"));
  // There is no exponent here, so the digits before the decimal point must count towards the
  // magnitude as well.
  EXPECT_THAT(ValidateJSONNumber(std::string(40000, '9')), HasMessage(StartsWith("json: number out of range")));
}

// The closing number has no newline after it, so only the end of the stream shows that it is
// complete. It brings the count to 3001. After that Decode must report a plain EOF, not an
// unexpected one, and the offset must cover every byte of the input.
TEST(JSONDecoder, ReadsConsecutiveValuesFromStreams) {
  std::string text;
  for (int i = 0; i < 3000; ++i)
    text += "{\"n\": " + std::to_string(i) + ", \"s\": \"" + std::string(50, 'x') + "\"}\n";
  text += "12345678901234567890";  // a number at the very end
  std::istringstream in(text);
  JSONDecoder dec(in);
  int count = 0;
  Native v;
  while (dec.More()) {
    ASSERT_THAT(dec.Decode(&v), IsOk()) << count;
    if (count < 3000) {
      EXPECT_EQ(v.map()->Find("n")->text(), std::to_string(count));
    }
    ++count;
  }
  EXPECT_EQ(count, 3001);
  EXPECT_EQ(v.text(), "12345678901234567890");
  EXPECT_THAT(dec.Decode(&v), ErrorIs(ErrEOF()));
  EXPECT_EQ(dec.InputOffset(), text.size());

  // The same decoder reads from a string here. Two good values come out before the bad third one
  // is reported, so a later fault does not spoil earlier results.
  JSONDecoder mem("1 {\"a\": [true]} x");
  ASSERT_THAT(mem.Decode(&v), IsOk());
  EXPECT_EQ(v.text(), "1");
  ASSERT_THAT(mem.Decode(&v), IsOk());
  EXPECT_THAT(mem.Decode(&v), HasMessage("invalid character 'x' looking for beginning of value"));

  std::istringstream truncated("[1, 2");
  JSONDecoder t(truncated);
  EXPECT_THAT(t.Decode(&v), ErrorIs(ErrUnexpectedEOF()));
}

// Members are set with b before a, and the output must reverse them. The largest uint64 checks
// that unsigned values do not pass through a signed type. Null containers give null, unlike the
// empty ones below, which give {} and [].
TEST(MarshalJSON, SortedCompactAndEscaped) {
  NativeMap m;
  m.Set("b", Native::List({Native::Number("1.0"), Native::Int(-3), Native::Uint(18446744073709551615ULL)}));
  m.Set("a", Native::String("<a&b>\u2028\x01\xff"));
  m.Set("c", Native::NullList());
  m.Set("d", Native::NullMap());
  m.Set("e", Native::Number(""));
  EXPECT_THAT(
      MarshalJSON(Native::Map(m)),
      ostrel::IsOkAndHolds(
          R"({"a":"\u003ca\u0026b\u003e\u2028\u0001\ufffd","b":[1.0,-3,18446744073709551615],"c":null,"d":null,"e":0})"));
  EXPECT_EQ(MustMarshalJSON(Native::EmptyMap()), "{}");
  EXPECT_EQ(MustMarshalJSON(Native::List()), "[]");
}

// Plain notation covers 1e-6 up to 1e20, and exponents begin at 1e-7 and 1e21. The 32-bit cases go
// back through float because 0.1f widened to a double would print as 0.10000000149011612.
TEST(MarshalJSON, Floats) {
  struct Case {
    double value;
    int bits;
    std::string json;
  };
  const std::vector<Case> cases = {
      {1.0, 64, "1"},           {0.1, 64, "0.1"},         {1e21, 64, "1e+21"}, {1e20, 64, "100000000000000000000"},
      {1e-7, 64, "1e-7"},       {1e-6, 64, "0.000001"},   {-2.5, 64, "-2.5"},  {0.1f, 32, "0.1"},
      {3.4e38f, 32, "3.4e+38"}, {1.5e-10, 64, "1.5e-10"}, {0, 64, "0"},
  };
  for (const Case& c : cases) {
    const Native v = c.bits == 32 ? Native::Float32(static_cast<float>(c.value)) : Native::Float64(c.value);
    EXPECT_THAT(MarshalJSON(v), ostrel::IsOkAndHolds(c.json)) << c.json;
  }
  EXPECT_THAT(MarshalJSON(Native::Float64(std::nan(""))), HasMessage("json: unsupported value: NaN"));
  // The infinity sits inside a list, yet the message is the same as for a bare value: errors pass
  // up through containers unwrapped.
  EXPECT_THAT(MarshalJSON(Native::List({Native::Float64(-INFINITY)})), HasMessage("json: unsupported value: -Inf"));
  EXPECT_THAT(MarshalJSON(Native::Number("1e")), HasMessage("json: invalid number literal \"1e\""));
}

TEST(MarshalJSON, CyclesEndWithAnError) {
  auto storage = std::make_shared<NativeList>();
  // ListOf is given the shared storage, so the push on the next line makes the list its own
  // element.
  Native self = Native::ListOf(storage);
  storage->push_back(self);
  EXPECT_THAT(MarshalJSON(self), HasMessage("json: unsupported value: encountered a cycle via list"));
  storage->clear();  // break the cycle so the storage is freed
}

// A record supplies its own JSON text, which the writer places in the list as it stands.
struct Point final : Marshaler {
  ostrel::Result<std::string> MarshalJSON() const override { return std::string(R"({"x":1})"); }
  std::string_view TypeName() const override { return "Point"; }
};

TEST(MarshalJSON, RecordsWriteThemselves) {
  EXPECT_THAT(MarshalJSON(Native::List({Native::Record(std::make_shared<Point>())})),
              ostrel::IsOkAndHolds(R"([{"x":1}])"));
}

TEST(JSONString, Escapes) {
  std::string out;
  AppendJSONString(out, "a<b", /*escape_html=*/false);
  EXPECT_EQ(out, "\"a<b\"");
  size_t bad = 0;
  // E2 opens a three-byte sequence but two bytes remain. The reported offset is 2, where that
  // sequence starts, not the end of the text.
  EXPECT_FALSE(IsValidUTF8("ab\xe2\x82", &bad));
  EXPECT_EQ(bad, 2u);
  EXPECT_TRUE(IsValidUTF8("\xf0\x9f\x98\x80"));
  EXPECT_FALSE(IsValidUTF8("\xf4\x90\x80\x80")) << "beyond U+10FFFF";
  EXPECT_FALSE(IsValidUTF8("\xc0\xaf")) << "overlong";
}

}  // namespace
}  // namespace pexo::util
