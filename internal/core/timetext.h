#pragma once
// Time as text: the one writer and reader of RFC 3339 time stamps, and the other fixed forms this
// system writes (the plain log's stamp, the compact date and time of signed requests). Everything is
// a pure function of its arguments except LocalOffset and FormatLogStamp, which read the process's
// time zone; all are safe to call from any thread.
//
// Format rules (the calendar is the proleptic Gregorian one of civil.h, over all 64-bit seconds):
//   RFC 3339         "2006-01-02T15:04:05.999999999Z", "2006-01-02T15:04:05+01:00"
//     (1) Date and clock are those of the instant in the zone of the offset: seconds + offset.
//     (2) The year has at least four digits, zero-padded; a year before 1 is written as "-" and four
//         or more digits of its magnitude (year 0 is 1 BC: "0000", the year before it "-0001").
//     (3) Nanoseconds outside 0..999999999 first carry into the seconds, so every input is one instant.
//     (4) The fraction follows `Fraction`: kNone writes none; kTrimmed writes up to nine digits with
//         the trailing zeros dropped, and no point when it is zero; kGrouped writes 3, 6 or 9 digits,
//         the fewest that hold it (the form of protocol-buffer JSON), and no point when it is zero.
//     (5) The zone is "Z" for offset 0, else "+hh:mm" or "-hh:mm"; seconds of an offset count in (1)
//         but are not written.
//   Reading RFC 3339 (ParseRFC3339) takes exactly "YYYY-MM-DDThh:mm:ss", an optional fraction of one
//     or more digits (the first nine count), then "Z" or "+hh:mm"/"-hh:mm"; "t" and "z" may be lower
//     case. The date must exist, hh <= 23, mm <= 59 and ss <= 60 (a leap second reads as the next
//     minute's first); nothing may follow.
//   Log stamp        "2006/01/02 15:04:05" in the local zone, year as in (2).
//   Compact UTC      "20060102" and "20060102T150405Z" (request signing), year as in (2).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::timetext {

enum class Fraction { kNone, kTrimmed, kGrouped };

// An instant with the offset from UTC it was written in.
struct RFC3339Time {
  int64_t seconds = 0;         // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;           // 0 to 999999999
  int32_t offset_seconds = 0;  // east of UTC
  friend bool operator==(const RFC3339Time&, const RFC3339Time&) = default;
};

// A wall-clock reading: date and time of day, without a zone.
struct CivilTime {
  int64_t year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The wall clock `seconds` after 1970-01-01T00:00:00 (before it when negative).
CivilTime CivilFromSeconds(int64_t seconds);
// The seconds since 1970-01-01T00:00:00 of a wall-clock reading (month 1 to 12); a day, hour, minute
// or second past its range counts on into the next (as civil::DaysFrom does for days).
int64_t SecondsFromCivil(const CivilTime& t);

// RFC 3339 text of the instant `seconds` + `nanos`, written in the zone `offset_seconds` east of UTC.
std::string FormatRFC3339(int64_t seconds, int32_t nanos = 0, int32_t offset_seconds = 0,
                          Fraction fraction = Fraction::kTrimmed);
// The same in UTC, of a point of the system clock.
std::string FormatRFC3339(std::chrono::system_clock::time_point t, Fraction fraction = Fraction::kTrimmed);

// The instant and offset of RFC 3339 text, or nullopt when the text is not RFC 3339 (the caller
// names the value in its own error).
std::optional<RFC3339Time> ParseRFC3339(std::string_view text);

// The local zone's offset from UTC, in seconds east, at the instant `seconds`.
int32_t LocalOffset(int64_t seconds);

// The plain log's stamp of the instant `seconds` in the local zone: "2006/01/02 15:04:05".
std::string FormatLogStamp(int64_t seconds);

// The date and the time stamp of a signed request, of the instant `seconds` in UTC.
struct CompactUTC {
  std::string date;   // "20060102"
  std::string stamp;  // "20060102T150405Z"
};
CompactUTC FormatCompactUTC(int64_t seconds);

}  // namespace ostrel::timetext
