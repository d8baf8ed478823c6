// Calendar dates from day counts and back, on the proleptic Gregorian calendar, valid over the whole
// range of days that 64-bit seconds can name.
#pragma once

#include <cstdint>

namespace ostrel::civil {

struct Date {
  int64_t year;
  int month;  // 1 to 12
  int day;    // 1 to 31
};

// The date `days` days after 1970-01-01 (before it when negative).
constexpr Date FromDays(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Date{yoe + era * 400 + (month <= 2 ? 1 : 0), month, static_cast<int>(doy - (153 * mp + 2) / 5 + 1)};
}

// The days since 1970-01-01 of day `day` of `month` (1 to 12) of `year`; a day past the month's end
// (or before its first) counts on into the next months (or back).
constexpr int64_t DaysFrom(int64_t year, int month, int64_t day) {
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + (day - 1);
}

}  // namespace ostrel::civil
