/*
 * Pins the time text functions to literal strings and epoch seconds. Tables drive the RFC 3339
 * writer and reader, and the reader's test feeds plain UTC results back through the writer to
 * check that the two agree. The local-time test switches the process's time zone for its own
 * duration and takes most of its expected values from the C library. The remaining tests cover the
 * compact UTC stamps and the conversion between seconds and calendar fields, including times
 * before 1970.
 */
#include "internal/core/timetext.h"

#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace ostrel::timetext {
namespace {

// Nanoseconds count forward from the second even before 1970: second -1 with 500000000 is
// 23:59:59.5, half a second before the epoch. A value out of range carries first, so second 0 with
// -1 becomes second -1 with 999999999.
TEST(FormatRFC3339, KnownInstants) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    int32_t offset;
    Fraction fraction;
    std::string_view want;
  };
  static constexpr Fraction kT = Fraction::kTrimmed, kG = Fraction::kGrouped, kN = Fraction::kNone;
  static constexpr Case kCases[] = {
      {0, 0, 0, kT, "1970-01-01T00:00:00Z"},
      {1136214245, 0, 0, kT, "2006-01-02T15:04:05Z"},
      {1136214245, 0, -7 * 3600, kT, "2006-01-02T08:04:05-07:00"},
      {1136214245, 0, 19800, kT, "2006-01-02T20:34:05+05:30"},
      {1136214245, 0, 3600 + 59, kT, "2006-01-02T16:05:04+01:00"},  // an offset's seconds are not written
      {0, 0, -3600, kT, "1969-12-31T23:00:00-01:00"},               // the date is the zone's
      // Fractions: trimmed, grouped by three, or none.
      {1136214245, 500000000, 0, kT, "2006-01-02T15:04:05.5Z"},
      {1136214245, 123456789, 0, kT, "2006-01-02T15:04:05.123456789Z"},
      {1136214245, 1000, 0, kT, "2006-01-02T15:04:05.000001Z"},
      {1136214245, 120000000, 0, kG, "2006-01-02T15:04:05.120Z"},
      {1136214245, 123400, 0, kG, "2006-01-02T15:04:05.000123400Z"},
      {1136214245, 1000, 0, kG, "2006-01-02T15:04:05.000001Z"},
      {1136214245, 0, 0, kG, "2006-01-02T15:04:05Z"},
      {1136214245, 999999999, 3600, kN, "2006-01-02T16:04:05+01:00"},
      // Before 1970, and nanoseconds that carry into the seconds.
      {-1, 0, 0, kT, "1969-12-31T23:59:59Z"},
      {-1, 500000000, 0, kT, "1969-12-31T23:59:59.5Z"},
      {0, -1, 0, kT, "1969-12-31T23:59:59.999999999Z"},
      {0, 1500000000, 0, kT, "1970-01-01T00:00:01.5Z"},
      {-14182940, 0, 0, kT, "1969-07-20T20:17:40Z"},
      {-2208988800, 0, 0, kT, "1900-01-01T00:00:00Z"},
      {-62135596800, 0, 0, kT, "0001-01-01T00:00:00Z"},
      {-62167219200, 0, 0, kT, "0000-01-01T00:00:00Z"},
      {-62167219201, 0, 0, kT, "-0001-12-31T23:59:59Z"},
      {253402300800, 0, 0, kT, "10000-01-01T00:00:00Z"},
      // Leap days.
      {1709208000, 0, 0, kT, "2024-02-29T12:00:00Z"},
      {951825600, 0, 0, kT, "2000-02-29T12:00:00Z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRFC3339(c.seconds, c.nanos, c.offset, c.fraction), c.want);
  }
  // Building the time point from nanoseconds compiles only where the system clock's tick is that
  // fine, as in libstdc++.
  EXPECT_EQ(FormatRFC3339(std::chrono::system_clock::time_point(std::chrono::nanoseconds(-1))),
            "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(FormatRFC3339(std::chrono::system_clock::from_time_t(1136214245) + std::chrono::milliseconds(250)),
            "2006-01-02T15:04:05.25Z");
  // The ends of the range are held there, not wrapped around.
  EXPECT_EQ(FormatRFC3339(INT64_MAX, 999999999, 3600).substr(0, 1), "2");
  // Carry and offset both push below the smallest second here. Wrapping would land in a far
  // positive year and lose the minus sign.
  EXPECT_EQ(FormatRFC3339(INT64_MIN, -1, -3600).substr(0, 1), "-");
}

TEST(ParseRFC3339, ReadsWhatIsWrittenAndRejectsTheRest) {
  struct Case {
    std::string_view in;
    std::optional<RFC3339Time> want;
  };
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", RFC3339Time{1136214245, 0, 0}},
      {"2006-01-02t15:04:05z", RFC3339Time{1136214245, 0, 0}},
      {"2006-01-02T08:04:05-07:00", RFC3339Time{1136214245, 0, -25200}},
      {"2006-01-02T20:34:05+05:30", RFC3339Time{1136214245, 0, 19800}},
      {"2006-01-02T15:04:05.5Z", RFC3339Time{1136214245, 500000000, 0}},
      {"2006-01-02T15:04:05.1234567891234Z", RFC3339Time{1136214245, 123456789, 0}},
      {"1969-12-31T23:59:59.999999999Z", RFC3339Time{-1, 999999999, 0}},
      {"0000-01-01T00:00:00Z", RFC3339Time{-62167219200, 0, 0}},
      {"2024-02-29T12:00:00Z", RFC3339Time{1709208000, 0, 0}},
      {"2016-12-31T23:59:60Z", RFC3339Time{1483228800, 0, 0}},  // a leap second: the next minute's first
      {"2023-02-29T00:00:00Z", std::nullopt},                   // no leap day that year
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-01-00T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:60:00Z", std::nullopt},
      {"2024-01-01T00:00:61Z", std::nullopt},
      {"2024-01-01 00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00Zjunk", std::nullopt},
      {"2024-01-01T00:00:00+0100", std::nullopt},
      {"2024-01-01T00:00:00+01:0", std::nullopt},
      {"24-01-01T00:00:00Z", std::nullopt},
      {"+2024-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = ParseRFC3339(c.in);
    // ASSERT rather than EXPECT: it leaves the test on a mismatch, so the dereferences below never
    // touch an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(*got, *c.want);
    // Only text in the writer's own form can come back unchanged: 20 characters, capital T and Z,
    // no fraction or numeric offset. Index 17 is the tens digit of the seconds, so '6' there is
    // the leap second; 23:59:60 reads as 1483228800, which would be written as
    // 2017-01-01T00:00:00Z.
    if (c.in.size() == 20 && c.in[10] == 'T' && c.in[19] == 'Z' && c.in[17] != '6') {
      EXPECT_EQ(FormatRFC3339(got->seconds, got->nanos, got->offset_seconds), c.in);
    }
  }
}

// Sets the process's time zone for the test's duration.
class ZoneScope {
 public:
  // The environment belongs to the whole process, so no other thread may be using it while a scope
  // is set up or torn down. tzset makes the C library take up the new value at once; localtime_r
  // alone need not look at TZ again.
  explicit ZoneScope(const char* tz) {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty string; the destructor
  // restores either state.
  std::optional<std::string> old_;
};

// The local forms agree with the C library's conversion, summer and winter, in a zone with
// daylight saving time (a POSIX rule, so no zone files are needed).
TEST(LocalTime, OffsetAndLogStampFollowTheZone) {
  // POSIX counts offsets west of UTC, so "CET-1" is one hour east. Summer time, two hours east,
  // runs from the last Sunday of March to the last Sunday of October.
  ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
  for (int64_t t : {int64_t{1136214245}, int64_t{1719835200}, int64_t{-14182940}, int64_t{0}}) {
    SCOPED_TRACE(t);
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ASSERT_NE(::localtime_r(&tt, &tm), nullptr);
    char want[32];
    std::strftime(want, sizeof want, "%Y/%m/%d %H:%M:%S", &tm);
    EXPECT_EQ(FormatLogStamp(t), want);
    // tm_gmtoff is an extension of the GNU and BSD libraries: seconds east of UTC, the same sign
    // as LocalOffset.
    EXPECT_EQ(LocalOffset(t), tm.tm_gmtoff);
  }
  // Fixed numbers as well, since the loop above would also pass if both sides ignored the zone and
  // answered in UTC.
  EXPECT_EQ(LocalOffset(1136214245), 3600);
  EXPECT_EQ(LocalOffset(1719835200), 7200);
  EXPECT_EQ(FormatRFC3339(1719835200, 0, LocalOffset(1719835200), Fraction::kNone), "2024-07-01T14:00:00+02:00");
}

TEST(FormatCompactUTC, DateAndStamp) {
  const CompactUTC c = FormatCompactUTC(1136214245);
  EXPECT_EQ(c.date, "20060102");
  EXPECT_EQ(c.stamp, "20060102T150405Z");
  // One second before the epoch must step back a day, a month and a year; division that rounds
  // toward zero would stay on 1970-01-01.
  EXPECT_EQ(FormatCompactUTC(-1).stamp, "19691231T235959Z");
}

TEST(CivilTime, BothWays) {
  // Rounding down gives day -165, which is 1969-07-20, and leaves 73060 seconds of that day: 20
  // hours, 17 minutes and 40 seconds.
  const CivilTime c = CivilFromSeconds(-14182940);
  EXPECT_EQ(c.year, 1969);
  EXPECT_EQ(c.month, 7);
  EXPECT_EQ(c.day, 20);
  EXPECT_EQ(c.hour, 20);
  EXPECT_EQ(c.minute, 17);
  EXPECT_EQ(c.second, 40);
  EXPECT_EQ(SecondsFromCivil(c), -14182940);
  // 2024 is a leap year, so hour 24 of 28 February is midnight of the 29th, not of 1 March.
  EXPECT_EQ(SecondsFromCivil(CivilTime{2024, 2, 28, 24, 0, 0}), 1709164800);  // the hour past the day's end
}

}  // namespace
}  // namespace ostrel::timetext
