// The defaults of an unstamped build: this test links version.cc with empty stamps of its own.
#include "ostreld/version/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::version {
namespace detail {
const char* const kStampedVersion = "";
const char* const kStampedDate = "";
const char* const kStampedCommit = "";
}  // namespace detail
namespace {

TEST(GetInfo, EmptyStampsGetDefaultsAndOneBuildDate) {
  const Info first = GetInfo();
  EXPECT_EQ(first.Version, "0.0.0-dev");
  EXPECT_EQ(first.Commit, "undefined");
  // RFC 3339 with seconds and zone: "2026-11-14T14:20:29Z" or "...T14:20:29+01:00".
  ASSERT_GE(first.Date.size(), 20u) << first.Date;
  EXPECT_EQ(first.Date.substr(4, 1) + first.Date.substr(7, 1) + first.Date.substr(10, 1) + first.Date.substr(13, 1) +
                first.Date.substr(16, 1),
            "--T::")
      << first.Date;
  const std::string zone = first.Date.substr(19);
  EXPECT_TRUE(zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':')) << first.Date;
  EXPECT_EQ(GetInfo().Date, first.Date);
  EXPECT_THAT(first.String(), ::testing::StartsWith("0.0.0-dev gundefined linux-"));
  EXPECT_THAT(first.String(), ::testing::EndsWith(" [" + first.Date + "]"));
}

}  // namespace
}  // namespace ostrel::version
