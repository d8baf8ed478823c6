/*
 * Checks that text bound for the log loses its string literals and is cut to a bounded size. Two
 * tests compare the results of single helpers with exact texts. The last one sends errors and
 * documents through a real logger into a CaptureWriter and inspects the finished line.
 */
#include "logger/redact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/testutil.h"

namespace ostrel::logger {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(RedactStrings, HidesEveryStringButKeys) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // A string right before a ':' counts as a key and stays, with or without braces around it. In
  // the last case "a" and "b" stay, "c" is hidden, and 1 and true pass through.
  static constexpr Case kCases[] = {
      {"x := 1 + y", "x := 1 + y"},
      {R"(x := http.send({"headers": {"Authorization": "Bearer abc"}, "url": "https://h"}))",
       R"(x := http.send({"headers": {"Authorization": "[REDACTED]"}, "url": "[REDACTED]"}))"},
      {R"(input.token == "a \" b" ; y)", R"(input.token == "[REDACTED]" ; y)"},
      {"x := `raw \\ text` ; y", "x := `[REDACTED]` ; y"},
      // A template string keeps its expressions' strings inside it.
      {R"(x := $"Bearer {concat("", ["s3cr", "et"])}" ; y)", R"(x := $"[REDACTED]" ; y)"},
      // An assignment is no key; an unterminated string hides what follows.
      {R"(x := "tok" := 1)", R"(x := "[REDACTED]" := 1)"},
      {R"(unexpected string: "Bearer abc)", R"(unexpected string: "[REDACTED])"},
      {R"(E20101 : "object_type": must start with a letter)", R"(E20101 : "object_type": must start with a letter)"},
      {R"({"a":{"b":["c",1,true]}})", R"({"a":{"b":["[REDACTED]",1,true]}})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactStrings(c.in), c.want);
  }
}

TEST(RedactStrings, CutsKeepWholeCharactersAndSayTheSize) {
  EXPECT_EQ(Prefix("abcdef", 6), "abcdef");
  EXPECT_EQ(Prefix("abcdef", 4), "abcd... [6 bytes]");
  // "é" is two bytes: a cut inside it goes before it.
  EXPECT_EQ(Prefix("ab\xC3\xA9z", 3), "ab... [5 bytes]");
  EXPECT_EQ(Excerpt("abcdef", 6), "abcdef");
  // Excerpt shares its limit between both ends: 4 gives two bytes of head and two of tail.
  EXPECT_EQ(Excerpt("0123456789", 4), "01 ... [10 bytes] ... 89");
  // Each end gets one byte of the limit of 3, which would split an "é", so both ends come out
  // empty.
  EXPECT_EQ(Excerpt("\xC3\xA9xy\xC3\xA9", 3), " ... [6 bytes] ... ");
  const std::string big(400 * 1024, 'q');
  // The 32 extra bytes leave room for the size note; "... [409600 bytes]" takes 18. The text has
  // no quotes, so redaction does not shorten it before the cut.
  EXPECT_LE(RedactedPrefix(big).size(), kMaxRequestTextBytes + 32);
  EXPECT_LE(RedactedExcerpt(big).size(), kMaxRequestTextBytes + 32);
}

// A record written through the helpers: a coded error keeps its nested shape, its texts redacted; a
// document is JSON while small and a prefix beyond.
TEST(RedactStrings, RecordFieldsAreRedactedAndBounded) {
  // Both texts hold the word that must vanish, while n shows that a number passes unchanged.
  class Coded final : public ErrorRep, public LogObjectMarshaler {
   public:
    Coded() : ErrorRep(R"(E1 bad: query: [x := {"t": "Bearer abc"}])") {}
    void MarshalLogObject(ObjectEncoder& enc) const override {
      enc.Str("error", Message()).Str("msg", R"(t = "Bearer abc")").Int("n", 3);
    }
  };
  // NewLogger changes process-wide state, such as where the plain log goes, so it is reset before
  // and after.
  ResetProcessStateForTesting();
  auto w = std::make_shared<CaptureWriter>();
  Config cfg;
  cfg.Prod = true;
  Logger log = NewLogger(w, w, cfg);
  {
    Event ev = log.Warn();
    RedactedErr(ev, "error", Error(std::make_shared<Coded>()));
    RedactedErr(ev, "plain", Error(R"(no key "Bearer abc")"));
    BoundedJSON(ev, "small", R"({"a":1})", 16);
    // The document has 18 bytes; its first 8 are {"a":"01, written as an escaped string because a
    // cut document is no longer JSON.
    BoundedJSON(ev, "big", R"({"a":"0123456789"})", 8);
    ev.Msg("m");
  }
  ASSERT_FALSE(w->lines().empty());
  const std::string line = w->lines().back();
  EXPECT_THAT(line, Not(HasSubstr("Bearer")));
  EXPECT_THAT(line, HasSubstr(R"("error":{"error":"E1 bad: query: [x := {\"t\": \"[REDACTED]\"}]",)"
                              R"("msg":"t = \"[REDACTED]\"","n":3})"));
  EXPECT_THAT(line, HasSubstr(R"("plain":"no key \"[REDACTED]\"")"));
  EXPECT_THAT(line, HasSubstr(R"("small":{"a":1},"small-size":7)"));
  EXPECT_THAT(line, HasSubstr(R"("big":"{\"a\":\"01... [18 bytes]","big-size":18)"));
  ResetProcessStateForTesting();
}

}  // namespace
}  // namespace ostrel::logger
