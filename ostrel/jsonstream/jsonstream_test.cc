/*
 * Checks the array files from both ends: the exact bytes a Writer produces, what a Reader returns
 * for them, and the errors for input that is cut off, badly framed or of the wrong type. The
 * health-check request serves as the message because its single string field, service, is enough
 * to tell elements apart. Files go through a sandbox folder, while malformed input is fed from
 * string streams.
 */
#include "ostrel/jsonstream/jsonstream.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "grpc/health/v1/health.pb.h"
#include "ostrel/testutil/testutil.h"

namespace ostrel::jsonstream {
namespace {

using grpc::health::v1::HealthCheckRequest;

TEST(ArrayFile, WrittenAndReadBack) {
  testutil::Sandbox sb;
  std::string path = sb.root() + "/objects.json";
  auto w = NewWriter(path, "objects");
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Close().has_value());
  // With no elements the closing bracket stands on a line of its own, since Close adds no line
  // break before it; after an element it follows directly, as the second half of the test shows.
  EXPECT_EQ(testutil::ReadAll(path), "{\n\"objects\":\n[\n]\n}\n");
  std::ifstream empty(path);
  auto r = NewReader(empty);
  ASSERT_TRUE(r.has_value());
  HealthCheckRequest m;
  // An empty array is a valid file: opening it succeeds and the first Read reports the end.
  EXPECT_TRUE(Is((*r)->Read(&m).error(), ErrEOF()));

  // Opening the same path again truncates it, so nothing of the empty file is left in the
  // comparison below.
  w = NewWriter(path, "objects");
  HealthCheckRequest a, b;
  a.set_service("a");
  b.set_service("b");
  ASSERT_TRUE((*w)->Write(a).has_value());
  ASSERT_TRUE((*w)->Write(b).has_value());
  ASSERT_TRUE((*w)->Close().has_value());
  EXPECT_EQ(testutil::ReadAll(path), "{\n\"objects\":\n[\n{\"service\":\"a\"},{\"service\":\"b\"}]\n}\n");
  std::ifstream in(path);
  r = NewReader(in);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->GetObjectType(), "objects");
  ASSERT_TRUE((*r)->Read(&m).has_value());
  EXPECT_EQ(m.service(), "a");
  ASSERT_TRUE((*r)->Read(&m).has_value());
  EXPECT_EQ(m.service(), "b");
  EXPECT_FALSE((*r)->Read(&m).has_value());
}

TEST(ArrayFile, MalformedFiles) {
  std::istringstream not_object("[1]");
  EXPECT_EQ(NewReader(not_object).error().message(), "unsupported file format");
  std::istringstream not_array(R"({"objects":{"a":1}})");
  EXPECT_EQ(NewReader(not_array).error().message(), "file does not contain a JSON array");
  // The three elements are a good one, one with an undeclared member and one whose declared member
  // has the wrong type. All are well-formed JSON, so each failure comes from decoding and the Read
  // after it starts at the next element.
  std::istringstream unknown(R"({"objects":[{"service":"a"},{"nope":1},{"service":5}]})");
  auto r = NewReader(unknown);
  ASSERT_TRUE(r.has_value());
  HealthCheckRequest m;
  EXPECT_TRUE((*r)->Read(&m).has_value());
  auto bad = (*r)->Read(&m);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("unknown field"), std::string::npos) << bad.error().message();
  EXPECT_TRUE(Is(bad.error(), ErrUnknownField()));
  auto broken = (*r)->Read(&m);
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(Is(broken.error(), ErrUnknownField())) << "a member of the wrong type is no unknown member";
  // Both failed elements were consumed in full, so the array still ends normally.
  EXPECT_TRUE(Is((*r)->Read(&m).error(), ErrEOF()));
  std::istringstream extra(R"({"objects":[{"service":"a"}],"relations":[]})");
  r = NewReader(extra);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)->Read(&m).has_value());
  testing::internal::CaptureStderr();
  EXPECT_TRUE(Is((*r)->Read(&m).error(), ErrEOF()));
  // The name of the further member is shown without quotes, and its value is not read.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "detected addition data [relations] in file, ignoring.");
}

// Broken input ends reading with an error that says what is wrong; the elements before it are delivered.
TEST(ArrayFile, BrokenInputFailsAtTheBrokenElement) {
  struct Case {
    std::string name, text, want;
    int good = 0;  // elements read before the failure
  };
  // Each want is a part of the message, and good says how many reads must succeed first. In the
  // mismatched case the scanner expects a curly closer when it meets the square one, so even the
  // first element fails. The nesting case opens 200 brackets and is refused at the 101st, as
  // kMaxDepth is 100.
  const std::vector<Case> cases = {
      {"truncated in an element", R"({"objects":[{"service":"a"},{"serv)", "unexpected EOF", 1},
      {"truncated after an element", R"({"objects":[{"service":"a"})", "unexpected EOF", 1},
      {"truncated after a comma", R"({"objects":[{"service":"a"},)", "unexpected EOF", 1},
      {"no comma between elements", R"({"objects":[{"service":"a"} {"service":"b"}]})", "after array element", 1},
      {"trailing comma", R"({"objects":[{"service":"a"},]})", "looking for beginning of value", 1},
      {"mismatched brackets", R"({"objects":[{"service":"a"]}]})", "after element value", 0},
      {"element of the wrong type", R"({"objects":[{"service":"a"},{"service":7}]})", "element 2", 1},
      {"bad JSON inside an element", R"({"objects":[{"service":"a"},{"service":"b",}]})", "element 2", 1},
      {"nesting too deep", "{\"objects\":[" + std::string(200, '[') + std::string(200, ']') + "]}", "deeper than", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.text);
    auto r = NewReader(in);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    HealthCheckRequest m;
    for (int i = 0; i < c.good; ++i) ASSERT_TRUE((*r)->Read(&m).has_value());
    auto st = (*r)->Read(&m);
    ASSERT_FALSE(st.has_value());
    // Truncated input must not look like a normal end, or a caller looping until ErrEOF would take
    // a partial file for a whole one.
    EXPECT_FALSE(Is(st.error(), ErrEOF()));
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
  }
  // Openings that are not a JSON array stream file.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "EOF"},
           {"{}", "EOF"},
           {"{\"objects\"", "unexpected EOF"},
           {"{\"a\" [", "after object key"},
           {"{7:[]}", "object key"},
           {"{\"objects\":\"x\"}", "file does not contain a JSON array"}}) {
    std::istringstream in(text);
    auto r = NewReader(in);
    // These fail while the opening is read, before there is a reader to call. Empty input and a
    // bare {} give the plain end error, whereas input cut off after the member name is an
    // unexpected end.
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message().find(want) == std::string::npos, false) << text << ": " << r.error().message();
  }
  // White space anywhere and escaped member names are read.
  std::istringstream spaced(" {\n \"ob\\u006aects\" :\n [ {\"service\" : \"a]\\\"\"} ,\n {} ] \n}\n");
  auto r = NewReader(spaced);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)->GetObjectType(), "objects");
  HealthCheckRequest m;
  ASSERT_TRUE((*r)->Read(&m).has_value());
  // The value holds a square bracket and an escaped quote, either of which would end the element
  // early if the scanner did not treat strings apart.
  EXPECT_EQ(m.service(), "a]\"");
  ASSERT_TRUE((*r)->Read(&m).has_value());
  EXPECT_TRUE(Is((*r)->Read(&m).error(), ErrEOF()));
}

}  // namespace
}  // namespace ostrel::jsonstream
