/*
 * Pins the exact results of the text routines in text.h and of the UTF-8 routines it includes,
 * mostly by tables of input and expected output that one loop walks. The table loops name their
 * row through SCOPED_TRACE, so a failure tells which input broke. Encoders are compared with
 * literal text and not just with their decoders, so that the same mistake on both sides would
 * still show. Base64 and JSON rows run under several options, since one input has a different
 * right answer under each. The tests share nothing but constants and can run in any order.
 */
#include "internal/core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ostrel {
namespace {

constexpr JSONStringOptions kPlain{};
// Also used to print the rows of the UTF-8 test, where replacing the broken bytes would make
// different rows look alike.
constexpr JSONStringOptions kKeepInvalid{.keep_invalid_utf8 = true};
// Differs from kEngineJSONString in html_safe alone, so the row that uses it shows that this
// option by itself decides about < and >.
constexpr JSONStringOptions kEngineNoHTML{
    .html_safe = false, .escape_line_separators = true, .short_escapes = true, .keep_invalid_utf8 = false};

TEST(JSONString, EscapesByOptions) {
  struct Case {
    std::string_view in;
    JSONStringOptions opts;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain", kPlain, R"("plain")"},
      {"", kPlain, R"("")"},
      {"a\"b\\c", kPlain, R"("a\"b\\c")"},
      {"l\nr\rt\t", kPlain, R"("l\nr\rt\t")"},
      {std::string_view("\x00\x01\x1f", 3), kPlain, R"("\u0000\u0001\u001f")"},
      {"\b\f", kPlain, R"("\u0008\u000c")"},
      {"\b\f", kEngineJSONString, R"("\b\f")"},
      {"a<b>&c", kPlain, R"("a<b>&c")"},
      {"a<b>&c", kEngineJSONString, R"("a\u003cb\u003e\u0026c")"},
      {"a<b", kEngineNoHTML, R"("a<b")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", kPlain, "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", kEngineJSONString, "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      // Line and paragraph separators: kept by the minimal form, escaped for JavaScript.
      {"\xe2\x80\xa8|\xe2\x80\xa9", kPlain, "\"\xe2\x80\xa8|\xe2\x80\xa9\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", kEngineJSONString, R"("\u2028|\u2029")"},
      // Bytes that are not UTF-8: each replaced, or kept.
      {"a\xff\xfe"
       "b",
       kPlain, R"("a\ufffd\ufffdb")"},
      {"a\xff\xfe"
       "b",
       kEngineJSONString, R"("a\ufffd\ufffdb")"},
      {"a\xff"
       "b",
       kKeepInvalid,
       "\"a\xff"
       "b\""},
      {"\xc3\xa9\xe2\x82", kKeepInvalid, "\"\xc3\xa9\xe2\x82\""},
      {"\xc0\xaf", kPlain, R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", kPlain, R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", kPlain, R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xe2\x82", kPlain, R"("\ufffd\ufffd")"},                      // truncated
      {"\"\x01\xff", kKeepInvalid, "\"\\\"\\u0001\xff\""},
      // DEL: copied, or escaped like a control character.
      {"a\x7f", kPlain, "\"a\x7f\""},
      {"a\x7f<\b", {.escape_del = true}, R"("a\u007f<\u0008")"},
      {"\x7f<\b\xff", {.html_safe = true, .short_escapes = true, .escape_del = true}, R"("\u007f\u003c\b\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(JSONString(c.in));
    EXPECT_EQ(JSONString(c.in, c.opts), c.want);
    // The string starts with text in it, to show that the call appends and leaves what was there.
    std::string out = "x";
    AppendJSONString(out, c.in, c.opts);
    EXPECT_EQ(out, "x" + std::string(c.want));
  }
}

TEST(JSONString, ReadsEscapes) {
  const std::pair<char, char> escapes[] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
                                           {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'}};
  for (const auto& [c, byte] : escapes) EXPECT_EQ(UnescapeJSONChar(c), byte) << c;
  // a, x, 0 and the single quote follow a backslash in C++ but not in JSON; the capital U shows
  // that the letters are matched by case.
  for (char c : std::string_view("uax0 'U")) EXPECT_EQ(UnescapeJSONChar(c), -1) << c;

  struct Case {
    std::string_view in;  // after the "\\u"
    int32_t rune;
    size_t len;
    bool lone;
  };
  const Case cases[] = {
      {"00e9", 0xE9, 4, false},
      {"00E9rest", 0xE9, 4, false},
      {"d83d\\ude00", 0x1F600, 10, false},
      {"D83D\\uDE00x", 0x1F600, 10, false},
      {"d83d", 0xD83D, 4, true},                // high half at the end
      {"d83dx\\ude00", 0xD83D, 4, true},        // not followed at once
      {"d83d\\u0041", 0xD83D, 4, true},         // followed by no low half
      {"d83d\\ud83d\\ude00", 0xD83D, 4, true},  // followed by another high half
      {"d83d\\ude0", 0xD83D, 4, true},          // the second escape cut short
      {"de00", 0xDE00, 4, true},                // low half alone
      {"12g4", -1, 0, false},
      {"123", -1, 0, false},
      {"", -1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const UEscape e = ReadUEscape(c.in);
    EXPECT_EQ(e.rune, c.rune);
    EXPECT_EQ(e.len, c.len);
    EXPECT_EQ(e.lone_surrogate, c.lone);
  }
}

TEST(UTF8, DecodesAndChecks) {
  struct Case {
    std::string_view in;
    int32_t rune;  // of the first sequence, -1 when invalid
    size_t len;
  };
  // An invalid sequence has length 1 however many bytes it seems to span, so a caller that steps
  // by the length moves on and tries again at the next byte.
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc0\xaf", -1, 1},          // overlong
      {"\xe0\x80\xaf", -1, 1},      // overlong
      {"\xed\xa0\x80", -1, 1},      // surrogate
      {"\xf4\x90\x80\x80", -1, 1},  // beyond U+10FFFF
      {"\xe2\x82", -1, 1},          // truncated
      {"\x80", -1, 1},              // continuation byte
      {"\xff", -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(JSONString(c.in, kKeepInvalid));
    const auto [r, n] = DecodeRune(c.in, 0);
    EXPECT_EQ(r, c.rune);
    EXPECT_EQ(n, c.len);
    // The two report a bad sequence differently: DecodeRune with length 1, ValidUTF8Length with 0.
    EXPECT_EQ(ValidUTF8Length(c.in, 0), c.rune < 0 ? 0 : c.len);
    // Holds because each row is a single sequence with nothing after it, so the first sequence
    // decides for the whole text.
    EXPECT_EQ(IsValidUTF8(c.in), c.rune >= 0);
    if (c.rune >= 0) {
      std::string enc;
      // A character has just one valid encoding, so encoding the decoded value must give back the
      // same bytes.
      AppendRune(enc, static_cast<uint32_t>(c.rune));
      EXPECT_EQ(enc, c.in);
    }
  }
  // Counting characters: every byte outside a valid sequence is one.
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("a\xc3\xa9\xf0\x9f\x98\x80"), 3u);
  EXPECT_EQ(RuneCount("\xed\xa0\x80"), 3u) << "an encoded surrogate";
  EXPECT_EQ(RuneCount("\xc0\x80\xf5\x80\x80\x80"), 6u) << "overlong, and a lead byte past U+10FFFF";
  EXPECT_EQ(RuneCount("\xe2\x82x"), 3u) << "truncated";
  size_t bad = 0;
  EXPECT_FALSE(IsValidUTF8("ab\xe2\x82", &bad));
  // The offset is where the broken sequence starts, not the end of the text where its missing byte
  // was noticed.
  EXPECT_EQ(bad, 2u);
  std::string out;
  AppendRune(out, 0xD800);
  AppendRune(out, 0x110000);
  EXPECT_EQ(out, "\xef\xbf\xbd\xef\xbf\xbd") << "surrogates and values past U+10FFFF encode as U+FFFD";
}

TEST(JSONNumber, FollowsTheGrammar) {
  struct Case {
    std::string_view in;
    bool ok;
  };
  // The whole text has to match: "1 " and "1.5.2" begin with a number and still fail. "1e+" fails
  // because a sign in the exponent needs a digit after it.
  const Case cases[] = {
      {"0", true},   {"-0", true},     {"12", true},   {"1.5", true},    {"-1.25e+10", true},
      {"1E5", true}, {"0.0e-0", true}, {"", false},    {"-", false},     {"01", false},
      {"1.", false}, {".5", false},    {"1e", false},  {"1e+", false},   {"+1", false},
      {"1 ", false}, {"0x10", false},  {"NaN", false}, {"1.5.2", false}, {"--1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IsJSONNumber(c.in), c.ok);
  }
}

TEST(Hex, DigitsBothWays) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('g'), -1);
  // The slash is the character just before "0", as "g" is the one just after "f"; both catch a
  // range that is off by one.
  EXPECT_EQ(HexDigitValue('/'), -1);
  EXPECT_TRUE(IsHexDigit('c'));
  EXPECT_FALSE(IsHexDigit(' '));
  EXPECT_EQ(HexDigit(11), 'b');
  EXPECT_EQ(HexDigit(11, /*upper=*/true), 'B');
  std::string out;
  AppendHexByte(out, 0xA5);
  // A value below 16 keeps its leading zero, so that every byte takes two digits.
  AppendHexByte(out, 0x0F, /*upper=*/true);
  EXPECT_EQ(out, "a50F");
  EXPECT_EQ(ParseHex4("00e9"), 0xE9);
  EXPECT_EQ(ParseHex4("D83Dx"), 0xD83D);
  EXPECT_EQ(ParseHex4("12g4"), -1);
  EXPECT_EQ(ParseHex4("123"), -1);
  // The bound must stay below 127: where char is signed, no value is greater than that, and a loop
  // up to and including it would never end. The expected value comes from plain range tests, not
  // from the case-folding bit that HexDigitValue uses.
  for (char c = 0; c < 127; ++c) {
    const int want = c >= '0' && c <= '9'   ? c - '0'
                     : c >= 'a' && c <= 'f' ? c - 'a' + 10
                     : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                            : -1;
    EXPECT_EQ(HexDigitValue(c), want) << static_cast<int>(c);
  }
  EXPECT_EQ(HexDigitValue('\xc6'), -1) << "F with the high bit set";
  EXPECT_EQ(HexString(std::string_view("\x00\x9f\xff", 3)), "009fff");
  EXPECT_EQ(HexString("\xab", /*upper=*/true), "AB");
  out = "0x";
  AppendHexString(out, "");
  EXPECT_EQ(out, "0x");
}

TEST(Paths, CleanLexically) {
  struct Case {
    std::string_view in, want;
  };
  // In "a/../../b" the first ".." removes "a"; the second finds nothing to remove and stays, since
  // the path is not rooted. In "/a/b/../../../c" the third one is at the root and is dropped.
  // "..." and names that merely begin or end with two dots are ordinary elements.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a/..", "."},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"..", ".."},
      {"../..", "../.."},
      {"../a/../..", "../.."},
      {"a/../../b", "../b"},
      {"a//b/./c/", "a/b/c"},
      {"/a/b/../../../c", "/c"},
      {"abc/def/..", "abc"},
      {"a/.../b", "a/.../b"},
      {"..a/b..", "..a/b.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
    EXPECT_EQ(CleanPath(CleanPath(c.in)), c.want) << "cleaning is idempotent";
  }
}

TEST(ASCII, CaseAndSpace) {
  EXPECT_EQ(ASCIILower("MiXeD-09_\xc3\x89"), "mixed-09_\xc3\x89");
  EXPECT_EQ(ASCIIUpper("MiXeD-09_\xc3\xa9"), "MIXED-09_\xc3\xa9");
  EXPECT_TRUE(EqualsIgnoreASCIICase("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualsIgnoreASCIICase("Content-Type", "Content-Typ"));
  // The last bytes differ by 0x20, just as the two cases of an ASCII letter do, so a comparison
  // that ignored that bit without checking for a letter would call them equal.
  EXPECT_FALSE(EqualsIgnoreASCIICase("\xc3\x89", "\xc3\xa9")) << "only ASCII letters fold";
  struct Case {
    std::string_view in, want;
  };
  // The last row starts with a no-break space in UTF-8, which is not ASCII white space and stays.
  const Case cases[] = {
      {"", ""}, {"  ", ""}, {" a b ", "a b"}, {"\t\n\v\f\r x \r\n", "x"}, {"x", "x"}, {"\xc2\xa0x", "\xc2\xa0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(Base64, EncodesAndDecodes) {
  struct Case {
    std::string_view bytes;
    std::string_view std, url_raw;
  };
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the only two whose characters
  // differ between the alphabets.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(EncodeBase64(c.bytes), c.std);
    EXPECT_EQ(EncodeBase64(c.bytes, Base64Alphabet::kURL, /*pad=*/false), c.url_raw);
    std::string out;
    ASSERT_TRUE(DecodeBase64(c.std, &out));
    EXPECT_EQ(out, c.bytes);
    out.clear();
    ASSERT_TRUE(DecodeBase64(c.url_raw, &out, Base64Alphabet::kURL, /*pad=*/false));
    EXPECT_EQ(out, c.bytes);
  }
  std::string out = "kept:";
  ASSERT_TRUE(DecodeBase64("aGk=", &out));
  EXPECT_EQ(out, "kept:hi") << "decoding appends";
  // Each row breaks one rule or more: the length, too much padding, padding before the last group,
  // a character after padding, or a byte outside the standard alphabet.
  for (std::string_view bad : {"Zg=", "Zg", "Z===", "====", "Zg==Zg==", "Zm=v", "Zm9v!A==", "-_-_", "Zm9 v"}) {
    SCOPED_TRACE(bad);
    std::string ignored;
    EXPECT_FALSE(DecodeBase64(bad, &ignored));
  }
  // The unpadded form refuses "=", a single left-over character, whose six bits cannot fill a
  // byte, and the characters of the other alphabet.
  for (std::string_view bad : {"Zg==", "Z", "+/+/"}) {
    SCOPED_TRACE(bad);
    std::string ignored;
    EXPECT_FALSE(DecodeBase64(bad, &ignored, Base64Alphabet::kURL, /*pad=*/false));
  }
}

TEST(Base64, NamesWhereTheTextStopsBeingBase64) {
  struct Case {
    std::string_view in;
    bool lines;  // DecodeBase64Lines, else DecodeBase64 (padded, or unpadded URL form when !pad)
    // Read for DecodeBase64 rows only, where it picks the alphabet too; the line form takes no
    // such argument.
    bool pad;
    std::string_view want;  // the bytes, or "@N" for a fault at offset N
  };
  // The same text can fail at different offsets. For "Zg==Zg==" the fixed-length form names the
  // first "=" outside the last group, at 2; the line form accepts the first group and stops at
  // what follows it, at 4. "Zg=" followed by a line feed gives 4, as the line break counts in the
  // offset. In "Zh==" the h is 33, binary 100001: its top two bits complete the byte of "f" and
  // the other four are dropped, although they are not zero.
  const Case cases[] = {
      // The fixed-length form checks the length first, then the characters, padding aside.
      {"Zg=", false, true, "@3"},
      {"Zm9v!A==", false, true, "@4"},
      {"Zm=v", false, true, "@2"},
      {"Zg==Zg==", false, true, "@2"},
      {"!!!!!", false, true, "@5"},
      {"Z", false, false, "@0"},
      {"!!!!!", false, false, "@4"},
      {"Zg=", false, false, "@2"},
      // The line form reads group by group and passes over line breaks.
      {"Zm9v\r\nYg==\n", true, true, "foob"},
      {"\n", true, true, ""},
      {"YWJj=", true, true, "@4"},
      {"YW!j", true, true, "@2"},
      {"Zm=v", true, true, "@3"},
      {"Zg==Zg==", true, true, "@4"},
      {"Zg=", true, true, "@3"},
      {"Zg=\n", true, true, "@4"},
      {"Zm9vY", true, true, "@5"},
      {"Z\n===", true, true, "@2"},
      {"Zh==", true, true, "f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    // Larger than any row is long, so a failing call that leaves it unset shows up as "@99".
    size_t bad = 99;
    const bool ok =
        c.lines ? DecodeBase64Lines(c.in, &out, Base64Alphabet::kStandard, &bad)
                : DecodeBase64(c.in, &out, c.pad ? Base64Alphabet::kStandard : Base64Alphabet::kURL, c.pad, &bad);
    // Success and failure are folded into one string; the partial bytes of a failed call are not
    // looked at.
    EXPECT_EQ(ok ? out : "@" + std::to_string(bad), c.want);
  }
  EXPECT_TRUE(IsBase64Char('+'));
  EXPECT_FALSE(IsBase64Char('-'));
  EXPECT_TRUE(IsBase64Char('_', Base64Alphabet::kURL));
  EXPECT_FALSE(IsBase64Char('=', Base64Alphabet::kURL));
}

}  // namespace
}  // namespace ostrel
