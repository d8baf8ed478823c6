/*
 * Checks FromDays and DaysFrom against each other: first on fixed pairs of day count and date,
 * then over an unbroken run of days, then with day numbers outside their month.
 */
#include "internal/core/civil.h"

#include <gtest/gtest.h>

namespace ostrel::civil {
namespace {

TEST(Civil, KnownDatesBothWays) {
  struct Case {
    int64_t days;
    Date date;
  };
  // The calendar has a year 0, which is a leap year, so day -719529 falls in year -1 right before
  // it. The last entry lies one full 400-year cycle, 146097 days, before day 0.
  const Case cases[] = {
      {0, {1970, 1, 1}},     {-1, {1969, 12, 31}},    {59, {1970, 3, 1}},        {11016, {2000, 2, 29}},
      {11017, {2000, 3, 1}}, {-25508, {1900, 3, 1}},  {-719468, {0, 3, 1}},      {-719469, {0, 2, 29}},
      {-719528, {0, 1, 1}},  {-719529, {-1, 12, 31}}, {2932896, {9999, 12, 31}}, {-146097, {1570, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    const Date d = FromDays(c.days);
    EXPECT_EQ(d.year, c.date.year);
    EXPECT_EQ(d.month, c.date.month);
    EXPECT_EQ(d.day, c.date.day);
    EXPECT_EQ(DaysFrom(c.date.year, c.date.month, c.date.day), c.days);
  }
}

// Every day of a wide span, and far out on both sides: each date is the day after the one before,
// and reads back to its day count.
TEST(Civil, ConsecutiveDaysRoundTrip) {
  // One day before the loop's first, so that the first pass has a predecessor to compare with.
  Date prev = FromDays(-800001);
  for (int64_t z = -800000; z <= 3000000; ++z) {
    const Date d = FromDays(z);
    ASSERT_EQ(DaysFrom(d.year, d.month, d.day), z);
    const bool next_day = d.year == prev.year && d.month == prev.month && d.day == prev.day + 1;
    const bool next_month = d.year == prev.year && d.month == prev.month + 1 && d.day == 1;
    const bool next_year = d.year == prev.year + 1 && d.month == 1 && d.day == 1 && prev.month == 12;
    ASSERT_TRUE(next_day || next_month || next_year) << z;
    prev = d;
  }
  // Too far out to reach by stepping, so only the round trip is checked.
  for (const int64_t z : {int64_t{106751991167300}, int64_t{-106751991167300}}) {
    const Date d = FromDays(z);
    EXPECT_EQ(DaysFrom(d.year, d.month, d.day), z);
  }
}

TEST(Civil, DaysPastTheMonthCountOn) {
  EXPECT_EQ(DaysFrom(1970, 1, 32), DaysFrom(1970, 2, 1));
  // Day 0 means the day before the 1st, here a leap day.
  EXPECT_EQ(DaysFrom(2000, 3, 0), DaysFrom(2000, 2, 29));
  EXPECT_EQ(DaysFrom(1970, 12, 32), DaysFrom(1971, 1, 1));
}

}  // namespace
}  // namespace ostrel::civil
