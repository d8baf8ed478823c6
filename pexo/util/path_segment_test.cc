/*
 * Checks both escaping forms against fixed strings, the way back from the segment form, and the
 * errors for malformed percent sequences.
 */
#include "pexo/util/path_segment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"

namespace pexo::util {
namespace {

using ostrel::HasMessage;
using ostrel::IsOkAndHolds;

TEST(PathSegment, EscapesAndUnescapes) {
  struct Case {
    std::string_view raw, segment, path;
  };
  const Case kCases[] = {
      {"aZ09-_.~$&+:=@", "aZ09-_.~$&+:=@", "aZ09-_.~$&+:=@"},
      {"a b/c,d;e", "a%20b%2Fc%2Cd%3Be", "a%20b/c,d;e"},
      {"%?#\x01\xff", "%25%3F%23%01%FF", "%25%3F%23%01%FF"},
  };
  for (const Case& c : kCases) {
    // Names the raw string of the failing case in the test output.
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(PathSegmentEscape(c.raw), c.segment);
    EXPECT_EQ(PathEscape(c.raw), c.path);
    EXPECT_THAT(PathSegmentUnescape(c.segment), IsOkAndHolds(std::string(c.raw)));
  }
  // Lower-case hexadecimal is accepted, and a plus stays a plus instead of becoming a space.
  EXPECT_THAT(PathSegmentUnescape("a%2fb+c"), IsOkAndHolds(std::string("a/b+c")));
  EXPECT_THAT(PathSegmentUnescape("a%zzb"), HasMessage(R"(invalid URL escape "%zz")"));
  // With fewer than two bytes after the percent sign, the message quotes just what is left.
  EXPECT_THAT(PathSegmentUnescape("ab%4"), HasMessage(R"(invalid URL escape "%4")"));
  EXPECT_THAT(PathSegmentUnescape("ab%"), HasMessage(R"(invalid URL escape "%")"));
}

}  // namespace
}  // namespace pexo::util
