// Time built-ins: the evaluation time, parsing and formatting in the reference-time layout notation
// (Monday, 2 January 2006, 15:04:05, seven hours west of UTC, "MST") and its named layouts, calendar
// fields, calendar arithmetic and the calendar difference. Instants are nanosecond counts since the
// Unix epoch, read in a zone of the host's zone database.
#include <cmath>

#include "internal/core/format.h"
#include "internal/core/text.h"
#include "pexo/topdown/builtins/timezone.h"
#include "pexo/topdown/builtins/values.h"
#include "pexo/topdown/support/builtins.h"

namespace pexo::topdown::builtins {
namespace {

using ast::TermPtr;
using ostrel::Status;
using tz::Zone;

// Wraps message text in the error type; Parse, SafeNanos, ReadTime and AddDate build their own
// failures with it.
ostrel::Error Err(std::string text) { return ostrel::Error(std::move(text)); }

// Nanoseconds per second: ReadTime divides by it to split a count, and SafeNanos multiplies by it
// to join the parts again.
constexpr int64_t kNs = 1000000000;

// An instant: seconds and nanoseconds since the epoch (0 <= nsec < 1e9), read in a zone.
struct Instant {
  // Seconds are floored, so instants before the epoch have a negative sec and a nsec that still
  // counts forward: one nanosecond before the epoch is sec -1, nsec 999999999.
  int64_t sec = 0;
  int32_t nsec = 0;
  // Must be set before FieldsOf or Format is called, since FieldsOf dereferences it
  // unconditionally. It affects only how the instant is displayed and calculated with, not which
  // instant it is.
  std::shared_ptr<const Zone> zone;
};

// Calendar fields of an instant in its zone.
struct Fields {
  int64_t year;
  // month and day start at 1, wday is 0 for Sunday, and yday runs from 1 to 366.
  int month, day, hour, min, sec, wday, yday;
  int32_t off;
  std::string abbr;
};

// Division rounding toward negative infinity, where C++ rounds toward zero. FloorDiv(-1, 86400) is
// -1, so the second before the epoch falls on day -1; plain division would give day 0 and a
// negative time of day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Shifts the instant by its zone's offset and then splits the shifted count as if it were UTC. For
// sec = -1 in UTC, days is -1 and rem is 86399, which gives 31 December 1969, 23:59:59. Every
// calendar built-in here that reads fields goes through this function.
Fields FieldsOf(const Instant& t) {
  tz::Offset o = t.zone->At(t.sec);
  int64_t local = t.sec + o.seconds;
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  Fields f;
  tz::CivilFromDays(days, &f.year, &f.month, &f.day);
  f.hour = int(rem / 3600);
  f.min = int(rem / 60 % 60);
  f.sec = int(rem % 60);
  f.wday = tz::WeekdayFromDays(days);
  // Days since 1 January of the same year, plus one, so 1 January is day 1.
  f.yday = int(days - tz::DaysFromCivil(f.year, 1, 1)) + 1;
  f.off = o.seconds;
  f.abbr = o.abbr;
  return f;
}

// Indexed by the wday of FieldsOf, so Sunday has to stay first. The short names are the first
// three letters of these entries, both in Format and in Lookup, so no second table exists.
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

const std::map<std::string, std::string, std::less<>>& NamedLayouts() {
  // Allocated once and not freed, so the views that ResolveLayout hands out into its strings
  // remain valid until the process ends.
  static const auto* m = new std::map<std::string, std::string, std::less<>>{
      {"ANSIC", "Mon Jan _2 15:04:05 2006"},          {"UnixDate", "Mon Jan _2 15:04:05 MST 2006"},
      {"RubyDate", "Mon Jan 02 15:04:05 -0700 2006"}, {"RFC822", "02 Jan 06 15:04 MST"},
      {"RFC822Z", "02 Jan 06 15:04 -0700"},           {"RFC850", "Monday, 02-Jan-06 15:04:05 MST"},
      {"RFC1123", "Mon, 02 Jan 2006 15:04:05 MST"},   {"RFC1123Z", "Mon, 02 Jan 2006 15:04:05 -0700"},
      {"RFC3339", "2006-01-02T15:04:05Z07:00"},       {"RFC3339Nano", "2006-01-02T15:04:05.999999999Z07:00"},
  };
  return *m;
}

// Names match exactly, including case; text that is not a name is taken to be a layout itself. In
// that case the result is the caller's own view, so the caller's string has to outlive it.
std::string_view ResolveLayout(std::string_view l) {
  auto it = NamedLayouts().find(l);
  return it == NamedLayouts().end() ? l : std::string_view(it->second);
}

// The elements of the layout notation.
enum class El {
  // No element was found: the chunk holds just the remaining literal text of the layout.
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  // The ISO8601 values from here to kISO8601ColonSecondsTZ must stay contiguous, because
  // ParseOffset recognises the forms that allow "Z" by comparing against these two ends.
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracZeros,
  kFracNines,
};

// One step through a layout: literal text, then at most one element. prefix and text are views
// into the layout and live no longer than it does. Format writes from a chunk and Parse matches
// against it, so both read the notation in the same way.
struct Chunk {
  std::string_view prefix;
  El el = El::kNone;
  std::string_view text;  // the element's own text in the layout
  int digits = 0;         // fractions
  // Which of '.' or ',' the layout used before the fraction; Format writes the same one back,
  // while Parse accepts either in the value.
  char sep = '.';
};

// A comparison that is false when fewer than p.size() characters are left, since substr cuts the
// piece short; i may equal s.size() but not exceed it.
bool StartsWith(std::string_view s, size_t i, std::string_view p) { return s.substr(i, p.size()) == p; }

// The next element of the layout after position *i: the literal text before it and the element.
Chunk Next(std::string_view l, size_t* pos) {
  Chunk c;
  size_t start = *pos;
  for (size_t i = start; i < l.size(); ++i) {
    // Records the element found at i with n characters of text and moves the caller's position
    // past it. Everything between start and i becomes the literal prefix.
    auto hit = [&](El el, size_t n) {
      c.prefix = l.substr(start, i - start);
      c.el = el;
      c.text = l.substr(i, n);
      *pos = i + n;
      return true;
    };
    char ch = l[i];
    bool found = false;
    switch (ch) {
      case 'J':
        // Longer forms are tested before their own beginnings throughout this switch; with "Jan"
        // first, "January" would be read as a short month followed by the literal "uary".
        if (StartsWith(l, i, "January"))
          found = hit(El::kLongMonth, 7);
        else if (StartsWith(l, i, "Jan"))
          found = hit(El::kMonth, 3);
        break;
      case 'M':
        if (StartsWith(l, i, "Monday"))
          found = hit(El::kLongWeekDay, 6);
        else if (StartsWith(l, i, "Mon"))
          found = hit(El::kWeekDay, 3);
        else if (StartsWith(l, i, "MST"))
          found = hit(El::kTZ, 3);
        break;
      case '0':
        // The digit after the zero picks the element: "04" takes els[3], the zero-padded minute,
        // and "06" takes the two-digit year. "002" has a second zero, so it does not enter this
        // branch and reaches the test for the day of the year.
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          static const El els[] = {El::kZeroMonth,  El::kZeroDay,    El::kZeroHour12,
                                   El::kZeroMinute, El::kZeroSecond, El::kYear};
          found = hit(els[l[i + 1] - '1'], 2);
        } else if (StartsWith(l, i, "002")) {
          found = hit(El::kZeroYearDay, 3);
        }
        break;
      case '1':
        // A 1 that does not begin "15" is the month number wherever it stands, so the layout "10"
        // means the month followed by a literal 0. The digits 2, 3, 4 and 5 are claimed in the
        // same manner below.
        if (StartsWith(l, i, "15"))
          found = hit(El::kHour, 2);
        else
          found = hit(El::kNumMonth, 1);
        break;
      case '2':
        if (StartsWith(l, i, "2006"))
          found = hit(El::kLongYear, 4);
        else
          found = hit(El::kDay, 1);
        break;
      case '_':
        if (StartsWith(l, i, "__2"))
          found = hit(El::kUnderYearDay, 3);
        else if (StartsWith(l, i, "_2") && !StartsWith(l, i, "_2006"))
          found = hit(El::kUnderDay, 2);
        break;
      case '3':
        found = hit(El::kHour12, 1);
        break;
      case '4':
        found = hit(El::kMinute, 1);
        break;
      case '5':
        found = hit(El::kSecond, 1);
        break;
      case 'P':
        if (StartsWith(l, i, "PM")) found = hit(El::kPM, 2);
        break;
      case 'p':
        if (StartsWith(l, i, "pm")) found = hit(El::kpm, 2);
        break;
      case '-':
        // Ordered from the longest form to the shortest, because "-07" begins all the others. A
        // hyphen that starts none of them is literal, as in "2006-01-02".
        if (StartsWith(l, i, "-07:00:00"))
          found = hit(El::kNumColonSecondsTZ, 9);
        else if (StartsWith(l, i, "-070000"))
          found = hit(El::kNumSecondsTz, 7);
        else if (StartsWith(l, i, "-07:00"))
          found = hit(El::kNumColonTZ, 6);
        else if (StartsWith(l, i, "-0700"))
          found = hit(El::kNumTZ, 5);
        else if (StartsWith(l, i, "-07"))
          found = hit(El::kNumShortTZ, 3);
        break;
      case 'Z':
        if (StartsWith(l, i, "Z07:00:00"))
          found = hit(El::kISO8601ColonSecondsTZ, 9);
        else if (StartsWith(l, i, "Z070000"))
          found = hit(El::kISO8601SecondsTZ, 7);
        else if (StartsWith(l, i, "Z07:00"))
          found = hit(El::kISO8601ColonTZ, 6);
        else if (StartsWith(l, i, "Z0700"))
          found = hit(El::kISO8601TZ, 5);
        else if (StartsWith(l, i, "Z07"))
          found = hit(El::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          char d = l[i + 1];
          size_t j = i + 1;
          while (j < l.size() && l[j] == d) ++j;
          // A run of zeros or nines counts as a fraction only if no other digit follows. In
          // "02.01.2006" the zero after the first dot is followed by 1, so the dot stays literal
          // and "01" is read as the month.
          if (j >= l.size() || !std::isdigit(static_cast<unsigned char>(l[j]))) {
            found = hit(d == '0' ? El::kFracZeros : El::kFracNines, j - i);
            c.digits = int(j - i - 1);
            c.sep = ch;
          }
        }
        break;
      default:
        break;
    }
    if (found) return c;
  }
  // No element is left: the rest of the layout is literal and *pos moves to its end, which
  // finishes the loops in Format and Parse.
  c.prefix = l.substr(start);
  *pos = l.size();
  return c;
}

// width counts digits alone, without the minus sign: -5 at width 4 becomes "-0005". Numbers longer
// than width are written whole.
void Pad(std::string& out, int64_t v, int width, char fill = '0') {
  std::string s = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  for (int i = int(s.size()); i < width; ++i) out += fill;
  out += s;
}

// Writes a UTC offset given in seconds, positive east of UTC. With iso set, a zero offset is the
// single letter Z. 19800 with colon and minutes gives "+05:30". Parts that are switched off are
// dropped without rounding, so the hour-only form of the same offset is "+05".
void Offset(std::string& out, int32_t off, bool iso, bool colon, bool withMin, bool withSec) {
  if (iso && off == 0) {
    out += 'Z';
    return;
  }
  out += off < 0 ? '-' : '+';
  int32_t a = off < 0 ? -off : off;
  Pad(out, a / 3600, 2);
  if (withMin) {
    if (colon) out += ':';
    Pad(out, a / 60 % 60, 2);
  }
  if (withSec) {
    if (colon) out += ':';
    Pad(out, a % 60, 2);
  }
}

// Computes the fields once, then walks the layout chunk by chunk, copying each literal prefix
// before the element that follows it. It has no failure path: text that is not an element is
// output unchanged.
std::string Format(const Instant& t, std::string_view layout) {
  Fields f = FieldsOf(t);
  std::string out;
  size_t pos = 0;
  while (pos < layout.size()) {
    Chunk c = Next(layout, &pos);
    out.append(c.prefix);
    switch (c.el) {
      case El::kNone:
        break;
      case El::kLongMonth:
        out += kLongMonths[f.month - 1];
        break;
      case El::kMonth:
        out += std::string_view(kLongMonths[f.month - 1]).substr(0, 3);
        break;
      case El::kNumMonth:
        Pad(out, f.month, 1);
        break;
      case El::kZeroMonth:
        Pad(out, f.month, 2);
        break;
      case El::kLongWeekDay:
        out += kLongDays[f.wday];
        break;
      case El::kWeekDay:
        out += std::string_view(kLongDays[f.wday]).substr(0, 3);
        break;
      case El::kDay:
        Pad(out, f.day, 1);
        break;
      case El::kUnderDay:
        Pad(out, f.day, 2, ' ');
        break;
      case El::kZeroDay:
        Pad(out, f.day, 2);
        break;
      case El::kUnderYearDay:
        Pad(out, f.yday, 3, ' ');
        break;
      case El::kZeroYearDay:
        Pad(out, f.yday, 3);
        break;
      case El::kHour:
        Pad(out, f.hour, 2);
        break;
      case El::kHour12:
        // On the 12-hour clock both hour 0 and hour 12 are written as 12, and 13 becomes 1.
        Pad(out, f.hour % 12 == 0 ? 12 : f.hour % 12, 1);
        break;
      case El::kZeroHour12:
        Pad(out, f.hour % 12 == 0 ? 12 : f.hour % 12, 2);
        break;
      case El::kMinute:
        Pad(out, f.min, 1);
        break;
      case El::kZeroMinute:
        Pad(out, f.min, 2);
        break;
      case El::kSecond:
        Pad(out, f.sec, 1);
        break;
      case El::kZeroSecond:
        Pad(out, f.sec, 2);
        break;
      case El::kLongYear:
        Pad(out, f.year, 4);
        break;
      case El::kYear:
        // The second remainder keeps the result within 0..99 for years below zero as well: -1
        // gives 99, where a single % would give -1.
        Pad(out, ((f.year % 100) + 100) % 100, 2);
        break;
      case El::kPM:
        out += f.hour >= 12 ? "PM" : "AM";
        break;
      case El::kpm:
        out += f.hour >= 12 ? "pm" : "am";
        break;
      case El::kTZ:
        // A zone type without an abbreviation is shown as a numeric offset such as "+0300", so the
        // element does not vanish from the output.
        if (!f.abbr.empty()) {
          out += f.abbr;
        } else {
          Offset(out, f.off, false, false, true, false);
        }
        break;
      case El::kISO8601TZ:
        Offset(out, f.off, true, false, true, false);
        break;
      case El::kISO8601SecondsTZ:
        Offset(out, f.off, true, false, true, true);
        break;
      case El::kISO8601ShortTZ:
        Offset(out, f.off, true, false, false, false);
        break;
      case El::kISO8601ColonTZ:
        Offset(out, f.off, true, true, true, false);
        break;
      case El::kISO8601ColonSecondsTZ:
        Offset(out, f.off, true, true, true, true);
        break;
      case El::kNumTZ:
        Offset(out, f.off, false, false, true, false);
        break;
      case El::kNumSecondsTz:
        Offset(out, f.off, false, false, true, true);
        break;
      case El::kNumShortTZ:
        Offset(out, f.off, false, false, false, false);
        break;
      case El::kNumColonTZ:
        Offset(out, f.off, false, true, true, false);
        break;
      case El::kNumColonSecondsTZ:
        Offset(out, f.off, false, true, true, true);
        break;
      case El::kFracZeros:
      case El::kFracNines: {
        std::string digits = std::to_string(t.nsec);
        // Leading zeros restore the place value that to_string loses. With nsec = 50000000 the
        // text becomes "050000000", and a three-digit layout then prints ".050". The insert count
        // relies on nsec staying below 1e9.
        digits.insert(0, 9 - digits.size(), '0');
        digits.resize(c.digits);
        if (c.el == El::kFracNines) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          // Leaves before the separator is written, so with nines a whole second has no fraction
          // at all. With ".999", 120 ms prints ".12", where ".000" would print ".120".
          if (digits.empty()) break;
        }
        out += c.sep;
        out += digits;
        break;
      }
    }
  }
  return out;
}

// Parsing.

struct ParseError {
  std::string text;
};

std::string Q(std::string_view s) { return ostrel::Quote(s); }

// Reads 1..max digits (exactly `fixed` when set).
bool Digits(std::string_view& v, int min, int max, int64_t* out) {
  int n = 0;
  int64_t x = 0;
  while (n < max && n < int(v.size()) && std::isdigit(static_cast<unsigned char>(v[n]))) x = x * 10 + (v[n++] - '0');
  // On failure neither v nor *out has changed. On success v starts at the first unread character,
  // and further digits beyond max are left there for the next layout element.
  if (n < min) return false;
  *out = x;
  v.remove_prefix(n);
  return true;
}

// Case-insensitive match of the start of v against the table, using three letters per name when
// abbrev is set. It consumes what matched and stores the table index, so callers add 1 to get a
// month.
bool Lookup(std::string_view& v, const char* const* names, int count, bool abbrev, int* idx) {
  for (int i = 0; i < count; ++i) {
    std::string_view n = names[i];
    if (abbrev) n = n.substr(0, 3);
    if (v.size() >= n.size() && ostrel::EqualsIgnoreASCIICase(v.substr(0, n.size()), n)) {
      *idx = i;
      v.remove_prefix(n.size());
      return true;
    }
  }
  return false;
}

// Reads an offset in exactly the shape the element prescribes: sign, two-digit hours, then
// minutes, seconds and colons only as that form has them. "-07:30" for kNumColonTZ gives -(7 *
// 3600 + 30 * 60) = -27000. v may be partly consumed on failure, which is why Parse keeps its own
// copy for the message.
bool ParseOffset(std::string_view& v, El el, int32_t* off) {
  bool iso = el >= El::kISO8601TZ && el <= El::kISO8601ColonSecondsTZ;
  // Only the ISO forms accept Z, and they accept a numeric offset too, zero included.
  if (iso && !v.empty() && v[0] == 'Z') {
    v.remove_prefix(1);
    *off = 0;
    return true;
  }
  if (v.empty() || (v[0] != '+' && v[0] != '-')) return false;
  int sign = v[0] == '-' ? -1 : 1;
  v.remove_prefix(1);
  bool colon = el == El::kISO8601ColonTZ || el == El::kISO8601ColonSecondsTZ || el == El::kNumColonTZ ||
               el == El::kNumColonSecondsTZ;
  bool withMin = !(el == El::kISO8601ShortTZ || el == El::kNumShortTZ);
  bool withSec = el == El::kISO8601SecondsTZ || el == El::kISO8601ColonSecondsTZ || el == El::kNumSecondsTz ||
                 el == El::kNumColonSecondsTZ;
  int64_t h = 0, m = 0, s = 0;
  if (v.size() < 2 || !Digits(v, 2, 2, &h)) return false;
  if (withMin) {
    if (colon) {
      if (v.empty() || v[0] != ':') return false;
      v.remove_prefix(1);
    }
    if (!Digits(v, 2, 2, &m)) return false;
  }
  if (withSec) {
    if (colon) {
      if (v.empty() || v[0] != ':') return false;
      v.remove_prefix(1);
    }
    if (!Digits(v, 2, 2, &s)) return false;
  }
  if (h > 24 || m > 59 || s > 59) return false;
  *off = int32_t(sign * (h * 3600 + m * 60 + s));
  return true;
}

// The instant that `value` denotes in `layout`; text without zone information is read as UTC.
ostrel::Result<Instant> Parse(std::string_view layout, std::string_view value) {
  // Walks layout and value together: each chunk's prefix must match exactly, then its element
  // consumes its part of v. Fields are only collected in the loop; rules that involve several
  // fields wait until it ends, because a layout may list them in any order.
  const std::string full(value);
  const std::string lay(layout);
  std::string_view v = value;
  // Fields absent from the layout keep these defaults, so a bare time of day falls on 1 January of
  // year 1. That is outside the 64-bit nanosecond range, and SafeNanos therefore refuses it. yday
  // = -1 means that no day of the year was given.
  int64_t year = 1, month = 1, day = 1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool pmSet = false, pm = false;
  std::optional<int32_t> off;
  bool abbrUTC = false;
  size_t pos = 0;
  auto mismatch = [&](std::string_view rest, std::string_view el) {
    return ostrel::Unexpected(
        Err("parsing time " + Q(full) + " as " + Q(lay) + ": cannot parse " + Q(rest) + " as " + Q(el)));
  };
  auto range = [&](const char* what) {
    return ostrel::Unexpected(Err("parsing time " + Q(full) + ": " + what + " out of range"));
  };
  while (pos < layout.size()) {
    Chunk c = Next(layout, &pos);
    if (v.substr(0, c.prefix.size()) != c.prefix) return mismatch(v, c.prefix);
    v.remove_prefix(c.prefix.size());
    // Kept because an element may consume characters before it fails; the error then quotes the
    // value from where the element began.
    std::string_view before = v;
    bool ok = true;
    int idx = 0;
    switch (c.el) {
      case El::kNone:
        break;
      case El::kLongYear:
        ok = v.size() >= 4 && Digits(v, 4, 4, &year);
        break;
      case El::kYear:
        ok = Digits(v, 2, 2, &year);
        // Two-digit years pivot at 69: "69" becomes 1969 and "68" becomes 2068.
        if (ok) year += year >= 69 ? 1900 : 2000;
        break;
      case El::kLongMonth:
        ok = Lookup(v, kLongMonths, 12, false, &idx);
        month = idx + 1;
        break;
      case El::kMonth:
        ok = Lookup(v, kLongMonths, 12, true, &idx);
        month = idx + 1;
        break;
      case El::kNumMonth:
      case El::kZeroMonth:
        ok = Digits(v, c.el == El::kZeroMonth ? 2 : 1, 2, &month);
        if (ok && (month < 1 || month > 12)) return range("month");
        break;
      case El::kLongWeekDay:
        // The weekday has to be a valid name, but its index is not used: it is not compared with
        // the date.
        ok = Lookup(v, kLongDays, 7, false, &idx);
        break;
      case El::kWeekDay:
        ok = Lookup(v, kLongDays, 7, true, &idx);
        break;
      case El::kUnderDay:
        // Takes one padding space if present, so " 5", "5" and "15" all match "_2".
        if (!v.empty() && v[0] == ' ') v.remove_prefix(1);
        ok = Digits(v, 1, 2, &day);
        break;
      case El::kDay:
      case El::kZeroDay:
        ok = Digits(v, c.el == El::kZeroDay ? 2 : 1, 2, &day);
        break;
      case El::kUnderYearDay:
      case El::kZeroYearDay:
        while (c.el == El::kUnderYearDay && !v.empty() && v[0] == ' ') v.remove_prefix(1);
        ok = Digits(v, c.el == El::kZeroYearDay ? 3 : 1, 3, &yday);
        if (ok && (yday < 1 || yday > 366)) return range("day-of-year");
        break;
      case El::kHour:
        ok = Digits(v, 2, 2, &hour);
        if (ok && hour > 23) return range("hour");
        break;
      case El::kHour12:
      case El::kZeroHour12:
        ok = Digits(v, c.el == El::kZeroHour12 ? 2 : 1, 2, &hour);
        if (ok && (hour < 0 || hour > 12)) return range("hour");
        break;
      case El::kMinute:
      case El::kZeroMinute:
        ok = Digits(v, c.el == El::kZeroMinute ? 2 : 1, 2, &min);
        if (ok && min > 59) return range("minute");
        break;
      case El::kSecond:
      case El::kZeroSecond: {
        ok = Digits(v, c.el == El::kZeroSecond ? 2 : 1, 2, &sec);
        if (ok && sec > 59) return range("second");
        // A fraction after the seconds is accepted when the layout gives none.
        size_t peek = pos;
        // Looks ahead on a copy of the position, so the main loop still sees this chunk. If a
        // fraction element comes directly next, it must find the fraction unread.
        Chunk nx = Next(layout, &peek);
        bool layoutFrac = nx.prefix.empty() && (nx.el == El::kFracZeros || nx.el == El::kFracNines);
        if (ok && !layoutFrac && v.size() >= 2 && (v[0] == '.' || v[0] == ',') &&
            std::isdigit(static_cast<unsigned char>(v[1]))) {
          v.remove_prefix(1);
          std::string_view d = v;
          int64_t x;
          Digits(v, 1, 100, &x);
          std::string digits(d.substr(0, d.size() - v.size()));
          // Pads or cuts the digits to nine places, which makes them nanoseconds: "5" becomes
          // 500000000, and digits after the ninth are dropped without rounding.
          digits.resize(9, '0');
          nsec = std::stoll(digits.substr(0, 9));
        }
        break;
      }
      case El::kPM:
      case El::kpm:
        // Both spellings of the element accept either case in the value.
        if (v.size() >= 2 && ostrel::EqualsIgnoreASCIICase(v.substr(0, 2), "PM")) {
          pm = true;
        } else if (v.size() >= 2 && ostrel::EqualsIgnoreASCIICase(v.substr(0, 2), "AM")) {
          pm = false;
        } else {
          ok = false;
          break;
        }
        pmSet = true;
        v.remove_prefix(2);
        break;
      case El::kTZ: {
        // Abbreviations are consumed but leave off untouched. Three to five capital letters such
        // as "EST" are accepted and contribute no offset, so the time is read as UTC unless a
        // numeric offset is also given.
        if (v.size() >= 3 && v.substr(0, 3) == "UTC") {
          v.remove_prefix(3);
          abbrUTC = true;
          break;
        }
        size_t n = 0;
        while (n < v.size() && n < 5 && std::isupper(static_cast<unsigned char>(v[n]))) ++n;
        ok = n >= 3;
        if (ok) v.remove_prefix(n);
        break;
      }
      case El::kFracZeros:
      case El::kFracNines: {
        if (v.empty() || (v[0] != '.' && v[0] != ',')) {
          // A layout written with nines makes the fraction optional. Written with zeros it is
          // required, with exactly as many digits as the layout has zeros.
          if (c.el == El::kFracNines) break;
          ok = false;
          break;
        }
        v.remove_prefix(1);
        std::string_view d = v;
        int64_t x;
        ok = Digits(v, c.el == El::kFracZeros ? c.digits : 1, c.el == El::kFracZeros ? c.digits : 100, &x);
        if (ok) {
          std::string digits(d.substr(0, d.size() - v.size()));
          digits.resize(9, '0');
          nsec = std::stoll(digits.substr(0, 9));
        }
        break;
      }
      // All that remains here are the numeric offset elements. A new El value without a case of
      // its own would also arrive here and be read as an offset.
      default: {
        int32_t o = 0;
        ok = ParseOffset(v, c.el, &o);
        if (ok) off = o;
        break;
      }
    }
    if (!ok) return mismatch(before, c.text);
  }
  if (!v.empty()) return ostrel::Unexpected(Err("parsing time " + Q(full) + ": extra text: " + Q(v)));
  // Done after the loop because the marker may stand before the hour. 12 AM becomes hour 0, 12 PM
  // stays 12 and 3 PM becomes 15.
  if (pmSet) {
    if (pm && hour < 12) hour += 12;
    if (!pm && hour == 12) hour = 0;
  }
  // A day of the year replaces any month and day that were read. Day 60 of 2024 is 29 February;
  // day 366 of 2023 lands on 1 January 2024, and the changed year reveals it as out of range.
  if (yday >= 0) {
    int64_t days = tz::DaysFromCivil(year, 1, 1) + yday - 1;
    int64_t y;
    int m, d;
    tz::CivilFromDays(days, &y, &m, &d);
    if (y != year) return range("day-of-year");
    month = m;
    day = d;
  }
  // Checked only now because the limit depends on both year and month. 31 April is an error and is
  // not carried over into May.
  if (day < 1 || day > tz::DaysInMonth(year, int(month))) return range("day");
  int64_t local = tz::DaysFromCivil(year, month, day) * 86400 + hour * 3600 + min * 60 + sec;
  (void)abbrUTC;
  Instant t;
  t.zone = Zone::UTC();
  // The offset is east-positive, so it is subtracted: 12:00 at +02:00 is 10:00 UTC. The offset
  // itself is not kept, and the result's zone is UTC.
  t.sec = local - off.value_or(0);
  t.nsec = int32_t(nsec);
  return t;
}

// The nanosecond count of an instant within the signed 64-bit range.
ostrel::Result<TermPtr> SafeNanos(const Instant& t) {
  // Calculated in 128 bits because a parsed four-digit year can exceed 64 bits of nanoseconds,
  // which cover roughly the years 1677 to 2262. The comparison has to come before the narrowing
  // cast.
  __int128 ns = static_cast<__int128>(t.sec) * kNs + t.nsec;
  if (ns < INT64_MIN || ns > INT64_MAX) return ostrel::Unexpected(Err("time outside of valid range"));
  return ast::NumberTerm(std::to_string(static_cast<int64_t>(ns)));
}

// The empty name and "UTC" are answered without touching the zone files, and "Local" stands for
// the host's own zone; other names go to the zone database.
ostrel::Result<std::shared_ptr<const Zone>> ZoneNamed(const std::string& name) {
  if (name.empty() || name == "UTC") return Zone::UTC();
  if (name == "Local") return Zone::Local();
  return Zone::Load(name);
}

// A time argument after reading. layout stays empty when the argument carries none, and only
// FormatTime uses it.
struct TimeOperand {
  Instant t;
  std::string layout;
};

// Accepts a bare number, or an array of number, optional zone name and optional layout; elements
// after the third are ignored. Without a zone the instant is read in UTC. pos is the argument's
// position and is used only in error messages.
ostrel::Result<TimeOperand> ReadTime(const ast::Value& v, int pos) {
  const ast::Number* n = nullptr;
  TimeOperand out;
  out.t.zone = Zone::UTC();
  if ((n = v.As<ast::Number>()) == nullptr) {
    const auto* a = v.As<ast::Array>();
    if (a == nullptr || a->Len() == 0) {
      return ostrel::Unexpected(NewOperandTypeErr(pos, v, {"either number (ns) or [number (ns), string (tz)]"}));
    }
    n = a->Elem(0)->get()->As<ast::Number>();
    if (n == nullptr) return ostrel::Unexpected(NewOperandTypeErr(pos, *a->Elem(0)->get(), {"number"}));
    if (a->Len() > 1) {
      const auto* z = a->Elem(1)->get()->As<ast::StringValue>();
      if (z == nullptr) return ostrel::Unexpected(NewOperandTypeErr(pos, *a->Elem(1)->get(), {"string"}));
      OSTREL_ASSIGN_OR_RETURN(out.t.zone, ZoneNamed(std::string(z->text())));
    }
    if (a->Len() > 2) {
      const auto* l = a->Elem(2)->get()->As<ast::StringValue>();
      if (l == nullptr) return ostrel::Unexpected(NewOperandTypeErr(pos, *a->Elem(2)->get(), {"string"}));
      out.layout = std::string(l->text());
    }
  }
  auto f = NumberToFloat(*n);
  if (!f) return ostrel::Unexpected(Err("timestamp too big"));
  Float64m x = *f;
  // The range is tested before the cast, since converting an out-of-range floating-point value to
  // an integer is undefined. The upper bound is exclusive because 2^63 itself does not fit.
  // Numbers with a fractional part get the same error.
  if (!(x >= -9223372036854775808.0L && x < 9223372036854775808.0L) || x != std::floor(x)) {
    return ostrel::Unexpected(Err("timestamp too big"));
  }
  int64_t ns = static_cast<int64_t>(x);
  // Flooring keeps nsec non-negative: a count of -1 becomes sec = -1 and nsec = 999999999.
  out.t.sec = FloorDiv(ns, kNs);
  out.t.nsec = int32_t(ns - out.t.sec * kNs);
  return out;
}

// Passes on the time held by the evaluation context and does not read a clock itself; a context
// without a time is an error.
Status NowNanos(const BuiltinContext& bctx, std::span<const TermPtr>, BuiltinIter iter) {
  if (!bctx.Time()) return ostrel::Unexpected(ostrel::Error("evaluation time not set"));
  return iter(bctx.Time());
}

Status ParseRFC3339Nanos(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, StringOperand(*ops[0]->get(), 1));
  // This layout has no fraction, yet "2024-01-01T00:00:00.5Z" keeps its half second, because Parse
  // accepts a fraction after the seconds.
  OSTREL_ASSIGN_OR_RETURN(Instant t, Parse(ResolveLayout("RFC3339"), s));
  OSTREL_ASSIGN_OR_RETURN(TermPtr r, SafeNanos(t));
  return iter(r);
}

Status ParseNanos(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view layout, StringOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, StringOperand(*ops[1]->get(), 2));
  OSTREL_ASSIGN_OR_RETURN(Instant t, Parse(ResolveLayout(layout), s));
  OSTREL_ASSIGN_OR_RETURN(TermPtr r, SafeNanos(t));
  return iter(r);
}

Status FormatTime(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(TimeOperand t, ReadTime(*ops[0]->get(), 1));
  // An explicitly empty layout is treated like a missing one. Named and literal layouts both pass
  // through ResolveLayout.
  std::string_view layout = t.layout.empty() ? ResolveLayout("RFC3339Nano") : ResolveLayout(t.layout);
  return iter(ast::StringTerm(Format(t.t, layout)));
}

Status Date(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(TimeOperand t, ReadTime(*ops[0]->get(), 1));
  Fields f = FieldsOf(t.t);
  return iter(
      ast::ArrayTerm({ast::NumberTerm(std::to_string(f.year)), ast::InternedTerm(f.month), ast::InternedTerm(f.day)}));
}

Status Clock(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(TimeOperand t, ReadTime(*ops[0]->get(), 1));
  Fields f = FieldsOf(t.t);
  return iter(ast::ArrayTerm({ast::InternedTerm(f.hour), ast::InternedTerm(f.min), ast::InternedTerm(f.sec)}));
}

Status Weekday(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(TimeOperand t, ReadTime(*ops[0]->get(), 1));
  return iter(ast::InternedTerm(kLongDays[FieldsOf(t.t).wday]));
}

// Calendar offsets beyond this many years lie far outside the representable range; they are
// rejected before the arithmetic could overflow.
constexpr int64_t kMaxYearShift = int64_t(1) << 40;

Status AddDate(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(TimeOperand t, ReadTime(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(int64_t years, IntOperand(*ops[1]->get(), 2));
  OSTREL_ASSIGN_OR_RETURN(int64_t months, IntOperand(*ops[2]->get(), 3));
  OSTREL_ASSIGN_OR_RETURN(int64_t days, IntOperand(*ops[3]->get(), 4));
  if (std::llabs(years) > kMaxYearShift || std::llabs(months) > kMaxYearShift * 12 ||
      std::llabs(days) > kMaxYearShift * 366) {
    return Fail(Err("time outside of valid range"));
  }
  Fields f = FieldsOf(t.t);
  // Months are added to the first of the month and the day is added afterwards, so a day that is
  // too large rolls forward. 31 January 2023 plus one month is 1 February plus 30 days, which is 3
  // March. DaysFromCivil brings month numbers outside 1..12 back into range.
  int64_t d = tz::DaysFromCivil(f.year + years, f.month + months, 1) + (f.day - 1) + days;
  int64_t local = d * 86400 + f.hour * 3600 + f.min * 60 + f.sec;
  // The wall-clock time is kept and converted back with the offset valid on the new date, so
  // adding one day across a daylight-saving change can move the instant by 23 or 25 hours.
  Instant r{t.t.zone->FromLocal(local), t.t.nsec, t.t.zone};
  OSTREL_ASSIGN_OR_RETURN(TermPtr out, SafeNanos(r));
  return iter(out);
}

Status Diff(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(TimeOperand a, ReadTime(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(TimeOperand b, ReadTime(*ops[1]->get(), 2));
  Instant t1 = a.t, t2 = b.t;
  // Both instants are split in the first operand's zone; the second operand's zone is still read
  // and validated but then dropped. This precedes the swap, so the choice does not depend on which
  // time is earlier.
  t2.zone = t1.zone;
  // Puts the earlier instant first, so the order of the arguments does not affect the sign of the
  // result. Nanoseconds decide the order here but are not part of the difference.
  if (t1.sec > t2.sec || (t1.sec == t2.sec && t1.nsec > t2.nsec)) std::swap(t1, t2);
  Fields f1 = FieldsOf(t1), f2 = FieldsOf(t2);
  int64_t year = f2.year - f1.year, month = f2.month - f1.month, day = f2.day - f1.day, hour = f2.hour - f1.hour,
          min = f2.min - f1.min, sec = f2.sec - f1.sec;
  // Borrows run from the smallest unit to the largest, since each one may push the next unit below
  // zero.
  if (sec < 0) {
    sec += 60;
    --min;
  }
  if (min < 0) {
    min += 60;
    --hour;
  }
  if (hour < 0) {
    hour += 24;
    --day;
  }
  if (day < 0) {
    // A borrowed month has the length of the earlier date's month. From 31 January to 1 March 2023
    // the raw difference is 2 months and -30 days; adding 31 gives 1 month and 1 day.
    day += tz::DaysInMonth(f1.year, f1.month);
    --month;
  }
  if (month < 0) {
    month += 12;
    --year;
  }
  return iter(ast::ArrayTerm({ast::NumberTerm(std::to_string(year)), ast::InternedTerm(month), ast::InternedTerm(day),
                              ast::InternedTerm(hour), ast::InternedTerm(min), ast::InternedTerm(sec)}));
}

}  // namespace

// The functions above have internal linkage, so these registrations are what makes them reachable
// from outside. The name strings are the ones callers use.
void RegisterTimeBuiltins() {
  RegisterBuiltinFunc("time.now_ns", NowNanos);
  RegisterBuiltinFunc("time.parse_rfc3339_ns", ParseRFC3339Nanos);
  RegisterBuiltinFunc("time.parse_ns", ParseNanos);
  RegisterBuiltinFunc("time.format", FormatTime);
  RegisterBuiltinFunc("time.date", Date);
  RegisterBuiltinFunc("time.clock", Clock);
  RegisterBuiltinFunc("time.weekday", Weekday);
  RegisterBuiltinFunc("time.add_date", AddDate);
  RegisterBuiltinFunc("time.diff", Diff);
}

}  // namespace pexo::topdown::builtins
