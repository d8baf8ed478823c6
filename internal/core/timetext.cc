/*
 * Converts between Unix seconds, wall-clock fields and text: RFC 3339 both ways, a local-time log
 * stamp and a compact UTC form. To format, the seconds are shifted by the zone's offset, split
 * into fields by CivilFromSeconds and written by the Append helpers. Parsing goes the other way:
 * the fields are read and checked, SecondsFromCivil joins them and the offset is taken off. The
 * calendar itself is left to civil.h, which maps days to dates and back. Only LocalOffset, and
 * FormatLogStamp through it, depend on the system's time zone.
 */
#include "internal/core/timetext.h"

#include <ctime>

#include "internal/core/civil.h"

namespace ostrel::timetext {
namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;

// Floor division and its remainder, so that instants before 1970 fall on the day they belong to.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }
// For b > 0; taken from the remainder, as a - FloorDiv(a, b) * b overflows near the ends of the range.
int64_t FloorMod(int64_t a, int64_t b) {
  // The remainder in C++ takes the sign of the dividend: -1 % 86400 is -1, which becomes 86399,
  // the last second of the day before.
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// a + b, held at the ends of the range instead of overflowing.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  // A sum overflows only when both operands have the same sign, so the sign of b alone tells which
  // end was passed.
  if (__builtin_add_overflow(a, b, &sum)) return b < 0 ? INT64_MIN : INT64_MAX;
  return sum;
}

// `v` (not negative) in decimal, zero-padded to `width` digits.
void AppendDigits(std::string& out, uint64_t v, int width) {
  // A 64-bit value has at most 20 digits, and the zeros of the padding never go through this
  // buffer.
  char buf[32];
  char* const end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  // The width is a minimum: a five-digit year is written whole.
  if (end - p < width) out.append(static_cast<size_t>(width - (end - p)), '0');
  out.append(p, end);
}

// Rule (2) of the header: at least four digits, "-" and the magnitude before year 1.
void AppendYear(std::string& out, int64_t year) {
  if (year < 0) {
    out += '-';
    // Negated as unsigned, because the lowest int64_t has no positive counterpart. Year -5 becomes
    // "-0005".
    AppendDigits(out, static_cast<uint64_t>(0) - static_cast<uint64_t>(year), 4);
  } else {
    AppendDigits(out, static_cast<uint64_t>(year), 4);
  }
}

// "2006" + sep + "01" + sep + "02", of a wall-clock reading.
void AppendDate(std::string& out, const CivilTime& c, const char* sep) {
  AppendYear(out, c.year);
  out += sep;
  AppendDigits(out, static_cast<uint64_t>(c.month), 2);
  out += sep;
  AppendDigits(out, static_cast<uint64_t>(c.day), 2);
}

// "15" + sep + "04" + sep + "05", of a wall-clock reading.
void AppendClock(std::string& out, const CivilTime& c, const char* sep) {
  AppendDigits(out, static_cast<uint64_t>(c.hour), 2);
  out += sep;
  AppendDigits(out, static_cast<uint64_t>(c.minute), 2);
  out += sep;
  AppendDigits(out, static_cast<uint64_t>(c.second), 2);
}

// Expects nanos from 0 to 999999999. Grouped, the shortest of 3, 6 or 9 digits that loses nothing
// is taken: 120000000 gives ".120" and 120000 gives ".000120". Otherwise nine digits are written
// and the trailing zeros cut, so 120000000 gives ".12". Zero has returned by then, so a digit
// always stays after the point.
void AppendFraction(std::string& out, int64_t nanos, Fraction fraction) {
  if (fraction == Fraction::kNone || nanos == 0) return;
  out += '.';
  if (fraction == Fraction::kGrouped) {
    const int width = nanos % 1000000 == 0 ? 3 : nanos % 1000 == 0 ? 6 : 9;
    AppendDigits(out, static_cast<uint64_t>(nanos / (width == 3 ? 1000000 : width == 6 ? 1000 : 1)), width);
    return;
  }
  const size_t at = out.size();
  AppendDigits(out, static_cast<uint64_t>(nanos), 9);
  while (out.size() > at && out.back() == '0') out.pop_back();
}

void AppendZone(std::string& out, int32_t offset_seconds) {
  if (offset_seconds == 0) {
    out += 'Z';
    return;
  }
  // Widened before negating, as the lowest int32_t cannot be negated in its own type. For -19800
  // the result is "-05:30".
  const int64_t a = offset_seconds < 0 ? -int64_t{offset_seconds} : int64_t{offset_seconds};
  out += offset_seconds < 0 ? '-' : '+';
  AppendDigits(out, static_cast<uint64_t>(a / 3600), 2);
  out += ':';
  AppendDigits(out, static_cast<uint64_t>(a / 60 % 60), 2);
}

// The `n` decimal digits of `s` at `at`, or false.
bool ReadDigits(std::string_view s, size_t at, size_t n, int64_t* out) {
  // The first test keeps the subtraction in the second from wrapping; written as at + n, the sum
  // itself could wrap.
  if (at > s.size() || n > s.size() - at) return false;
  int64_t v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

CivilTime CivilFromSeconds(int64_t seconds) {
  // Second -1 falls on day -1 with 86399 seconds gone, which is 23:59:59.
  const int64_t days = FloorDiv(seconds, kDay);
  const int64_t sod = FloorMod(seconds, kDay);
  const civil::Date d = civil::FromDays(days);
  return CivilTime{d.year,
                   d.month,
                   d.day,
                   static_cast<int>(sod / 3600),
                   static_cast<int>(sod / 60 % 60),
                   static_cast<int>(sod % 60)};
}

int64_t SecondsFromCivil(const CivilTime& t) {
  // Fields are summed without range checks, so second 60 gives the first second of the next
  // minute.
  return civil::DaysFrom(t.year, t.month, t.day) * kDay + int64_t{t.hour} * 3600 + int64_t{t.minute} * 60 + t.second;
}

std::string FormatRFC3339(int64_t seconds, int32_t nanos, int32_t offset_seconds, Fraction fraction) {
  // Rule (3): the fraction carries into the seconds first.
  int64_t ns = nanos;
  seconds = SaturatingAdd(seconds, FloorDiv(ns, kNanosPerSecond));
  ns = FloorMod(ns, kNanosPerSecond);
  const CivilTime c = CivilFromSeconds(SaturatingAdd(seconds, offset_seconds));
  std::string out;
  out.reserve(36);
  AppendDate(out, c, "-");
  out += 'T';
  AppendClock(out, c, ":");
  AppendFraction(out, ns, fraction);
  AppendZone(out, offset_seconds);
  return out;
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t, Fraction fraction) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const int64_t secs = FloorDiv(ns, kNanosPerSecond);
  return FormatRFC3339(secs, static_cast<int32_t>(FloorMod(ns, kNanosPerSecond)), 0, fraction);
}

std::optional<RFC3339Time> ParseRFC3339(std::string_view s) {
  int64_t y, mo, d, h, mi, se;
  // The shortest form is 19 characters and a "Z". The length is tested first because the fixed
  // positions after it are indexed directly.
  if (s.size() < 20 || !ReadDigits(s, 0, 4, &y) || s[4] != '-' || !ReadDigits(s, 5, 2, &mo) || s[7] != '-' ||
      !ReadDigits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !ReadDigits(s, 11, 2, &h) || s[13] != ':' ||
      !ReadDigits(s, 14, 2, &mi) || s[16] != ':' || !ReadDigits(s, 17, 2, &se)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds. The day has only its lower bound checked here, as
  // its upper one depends on the month.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  // The day exists when it survives the round trip through the day count.
  const civil::Date date = civil::FromDays(civil::DaysFrom(y, static_cast<int>(mo), d));
  if (date.year != y || date.month != mo || date.day != d) return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are read but dropped, which cuts the fraction without rounding and
      // keeps the value in range.
      if (n < 9) nanos = nanos * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" is multiplied by ten eight times, to
    // 500000000.
    for (size_t k = n; k < 9; ++k) nanos *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int64_t oh, om;
    if (!ReadDigits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !ReadDigits(s, i + 4, 2, &om)) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole text invalid.
  if (i != s.size()) return std::nullopt;
  RFC3339Time t;
  // The offset is subtracted because the fields are local: 12:00 at +02:00 is 10:00 UTC.
  t.seconds = SecondsFromCivil(CivilTime{y, static_cast<int>(mo), static_cast<int>(d), static_cast<int>(h),
                                         static_cast<int>(mi), static_cast<int>(se)}) -
              offset;
  t.nanos = static_cast<int32_t>(nanos);
  t.offset_seconds = static_cast<int32_t>(offset);
  return t;
}

int32_t LocalOffset(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // The _r form fills the caller's struct, so threads do not share a buffer. When the conversion
  // fails, the time is treated as UTC.
  if (::localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

std::string FormatLogStamp(int64_t seconds) {
  // The offset is asked for the instant being written, not for now, so an earlier time gets the
  // daylight-saving rule of its own day.
  const CivilTime c = CivilFromSeconds(SaturatingAdd(seconds, LocalOffset(seconds)));
  std::string out;
  out.reserve(20);
  AppendDate(out, c, "/");
  out += ' ';
  AppendClock(out, c, ":");
  return out;
}

CompactUTC FormatCompactUTC(int64_t seconds) {
  const CivilTime c = CivilFromSeconds(seconds);
  CompactUTC out;
  AppendDate(out.date, c, "");
  // Built on the finished date, so the two always agree: second 0 gives "19700101" and
  // "19700101T000000Z".
  out.stamp = out.date + 'T';
  AppendClock(out.stamp, c, "");
  out.stamp += 'Z';
  return out;
}

}  // namespace ostrel::timetext
