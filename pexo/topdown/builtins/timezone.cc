/*
 * Reads TZif zone files and answers which UTC offset and abbreviation apply at an instant,
 * together with the day arithmetic this needs. Zone::Load and Zone::Local locate a file, ReadFile
 * passes its bytes to ParseTZif, and that fills the transitions, the types and, through ParseRule,
 * the rule for later times. Zone::At picks between the transitions and the rule, and
 * Zone::FromLocal inverts it by trying offsets. Zones are handed out as shared const objects;
 * named ones remain in a mutex-guarded cache. Day numbers count from 1 January 1970 as day 0, and
 * weekdays from Sunday as 0.
 */
#include "pexo/topdown/builtins/timezone.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/core/civil.h"
#include "internal/core/mutex.h"

namespace pexo::topdown::builtins::tz {

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Normalise the month into 1..12 first.
  int64_t mz = m - 1;
  // The negative branch rounds down by hand because C++ division truncates. Month 0 gives mz = -1,
  // so the year drops by one and m becomes 12; month 13 becomes month 1 of the next year. AddDate
  // relies on this.
  y += mz >= 0 ? mz / 12 : -((11 - mz) / 12);
  m = mz - 12 * (mz >= 0 ? mz / 12 : -((11 - mz) / 12)) + 1;
  return ostrel::civil::DaysFrom(y, static_cast<int>(m), d);
}

void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  const ostrel::civil::Date date = ostrel::civil::FromDays(z);
  *y = date.year;
  *m = date.month;
  *d = date.day;
}

// Day 0 was a Thursday, hence the 4. Before day -4, a Sunday, the remainder is zero or negative
// and is shifted up instead: day -5 gives 0 + 6, a Saturday.
int WeekdayFromDays(int64_t z) { return static_cast<int>(z >= -4 ? (z + 4) % 7 : (z + 5) % 7 + 6); }

// m must be within 1..12, as it indexes the table directly.
int DaysInMonth(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// The POSIX TZ rule of a TZif footer ("EST5EDT,M3.2.0,M11.1.0"): standard and daylight offsets and
// the month/week/day dates of the changes. Only the M form of dates is read; other footers leave
// the last transition's type in force.
struct Zone::Rule {
  Type std_, dst_;
  bool hasDst = false;
  struct Date {
    int month = 0, week = 0, day = 0;
    // Seconds after local midnight; 02:00 applies when the footer gives no time.
    int32_t time = 7200;
  } start, end;

  // Local time of a change, in seconds and without any offset applied. For M3.2.0 in 2024, 1 March
  // is a Friday (5), so the first Sunday is (0 - 5 + 7) % 7 = 2 days later, and the second week
  // makes it 10 March.
  static int64_t When(int64_t year, const Date& d) {
    int64_t first = DaysFromCivil(year, d.month, 1);
    int wd = WeekdayFromDays(first);
    int64_t day = first + (d.day - wd + 7) % 7 + 7 * (d.week - 1);
    // Week 5 means the last such weekday of the month. For M10.5.0 in 2024 the sum points 33 days
    // past 1 October, beyond the month, and one step back gives 27 October.
    if (d.week == 5) {
      while (day - first >= DaysInMonth(year, d.month)) day -= 7;
    }
    return day * 86400 + d.time;
  }

  const Type& At(int64_t utc) const {
    if (!hasDst) return std_;
    // The year is taken from local standard time, rounding down for instants before the epoch.
    int64_t days = (utc + std_.off) >= 0 ? (utc + std_.off) / 86400 : ((utc + std_.off) - 86399) / 86400;
    int64_t y;
    int m, d;
    CivilFromDays(days, &y, &m, &d);
    int64_t s = When(y, start) - std_.off;  // start in local standard time
    int64_t e = When(y, end) - dst_.off;    // end in local daylight time
    // If the start comes after the end, daylight time spans the new year, as in the southern
    // hemisphere, and it applies everywhere except between the end and the start.
    bool in = s < e ? (utc >= s && utc < e) : !(utc >= e && utc < s);
    return in ? dst_ : std_;
  }
};

Zone::~Zone() = default;

namespace {

// Big-endian cursor over the file's bytes. A read past the end clears ok for good and returns 0,
// so a series of reads can be checked once afterwards. It holds a reference, so the string must
// outlive it.
struct Reader {
  const std::string& s;
  size_t p = 0;
  bool ok = true;
  uint64_t Be(int n) {
    if (p + n > s.size()) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(s[p + i]);
    p += n;
    return v;
  }
};

// "EST", "<+03>", then an offset "[+-]hh[:mm[:ss]]" (POSIX sign: west positive).
bool ParseName(std::string_view& r, std::string* name) {
  if (!r.empty() && r[0] == '<') {
    size_t e = r.find('>');
    if (e == std::string_view::npos) return false;
    *name = std::string(r.substr(1, e - 1));
    r.remove_prefix(e + 1);
    return true;
  }
  size_t i = 0;
  while (i < r.size() && std::isalpha(static_cast<unsigned char>(r[i]))) ++i;
  if (i < 3) return false;
  *name = std::string(r.substr(0, i));
  r.remove_prefix(i);
  return true;
}

bool ParseClock(std::string_view& r, int32_t* secs) {
  int sign = 1;
  if (!r.empty() && (r[0] == '+' || r[0] == '-')) {
    // The sign covers hours, minutes and seconds together: "-3:30" is -12600. ParseRule negates
    // the result for offsets, while ParseDate uses it unchanged as a time of day.
    sign = r[0] == '-' ? -1 : 1;
    r.remove_prefix(1);
  }
  int32_t parts[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (r.empty() || r[0] != ':') break;
      r.remove_prefix(1);
    }
    size_t i = 0;
    int32_t v = 0;
    while (i < r.size() && std::isdigit(static_cast<unsigned char>(r[i])) && i < 3) v = v * 10 + (r[i++] - '0');
    if (i == 0) return false;
    parts[k] = v;
    r.remove_prefix(i);
  }
  *secs = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
  return true;
}

bool ParseDate(std::string_view& r, Zone::Rule::Date* d) {
  if (r.empty() || r[0] != 'M') return false;
  r.remove_prefix(1);
  int vals[3];
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (r.empty() || r[0] != '.') return false;
      r.remove_prefix(1);
    }
    size_t i = 0;
    int v = 0;
    while (i < r.size() && std::isdigit(static_cast<unsigned char>(r[i]))) v = v * 10 + (r[i++] - '0');
    if (i == 0) return false;
    vals[k] = v;
    r.remove_prefix(i);
  }
  d->month = vals[0];
  d->week = vals[1];
  d->day = vals[2];
  // Zone::Rule::When depends on these ranges: month indexes the table in DaysInMonth, and its
  // weekday formula needs day in 0..6.
  if (d->month < 1 || d->month > 12 || d->week < 1 || d->week > 5 || d->day > 6) return false;
  if (!r.empty() && r[0] == '/') {
    r.remove_prefix(1);
    if (!ParseClock(r, &d->time)) return false;
  }
  return true;
}

std::shared_ptr<Zone::Rule> ParseRule(std::string_view r) {
  auto rule = std::make_shared<Zone::Rule>();
  int32_t off;
  if (!ParseName(r, &rule->std_.abbr) || !ParseClock(r, &off)) return nullptr;
  // POSIX counts west as positive while this code counts east, so "EST5" becomes -18000.
  rule->std_.off = -off;
  if (r.empty()) return rule;
  if (!ParseName(r, &rule->dst_.abbr)) return nullptr;
  // Daylight time is one hour ahead of standard time unless the footer states an offset: "EST5EDT"
  // gives -14400.
  rule->dst_.off = rule->std_.off + 3600;
  rule->dst_.dst = true;
  if (!r.empty() && r[0] != ',') {
    if (!ParseClock(r, &off)) return nullptr;
    rule->dst_.off = -off;
  }
  // A daylight name must be followed by both dates. Any failure returns null, and the zone then
  // has no rule.
  if (r.empty() || r[0] != ',') return nullptr;
  r.remove_prefix(1);
  if (!ParseDate(r, &rule->start)) return nullptr;
  if (r.empty() || r[0] != ',') return nullptr;
  r.remove_prefix(1);
  if (!ParseDate(r, &rule->end) || !r.empty()) return nullptr;
  rule->hasDst = true;
  return rule;
}

}  // namespace

ostrel::Result<std::shared_ptr<Zone>> ParseTZif(const std::string& data) {
  auto bad = [] { return ostrel::Unexpected(ostrel::Error("malformed time zone information")); };
  Reader rd{data};
  auto header = [&](int* ver, uint64_t c[6]) {
    if (data.compare(rd.p, 4, "TZif") != 0) return false;
    rd.p += 4;
    *ver = rd.p < data.size() ? data[rd.p] : 0;
    // Steps over the version byte and the 15 reserved bytes that follow it.
    rd.p += 16;
    for (int i = 0; i < 6; ++i) c[i] = rd.Be(4);
    return rd.ok;
  };
  int ver;
  uint64_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  if (!header(&ver, c)) return bad();
  int tsize = 4;
  if (ver >= '2') {
    // Skip the 32-bit block and read the 64-bit one.
    rd.p += c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0];
    if (rd.p > data.size() || !header(&ver, c)) return bad();
    tsize = 8;
  }
  // These limits bound the loops below; 256 types is the most that a one-byte index can address.
  if (c[4] == 0 || c[4] > 256 || c[3] > 100000 || c[5] > 100000) return bad();
  auto z = std::make_shared<Zone>();
  for (uint64_t i = 0; i < c[3]; ++i) {
    uint64_t v = rd.Be(tsize);
    z->trans_.push_back(tsize == 8 ? static_cast<int64_t>(v) : static_cast<int32_t>(v));
  }
  for (uint64_t i = 0; i < c[3]; ++i) z->idx_.push_back(static_cast<uint8_t>(rd.Be(1)));
  std::vector<std::pair<int32_t, std::pair<bool, uint8_t>>> raw;
  for (uint64_t i = 0; i < c[4]; ++i) {
    int32_t off = static_cast<int32_t>(rd.Be(4));
    bool dst = rd.Be(1) != 0;
    uint8_t ai = static_cast<uint8_t>(rd.Be(1));
    raw.push_back({off, {dst, ai}});
  }
  if (!rd.ok || rd.p + c[5] > data.size()) return bad();
  std::string chars = data.substr(rd.p, c[5]);
  rd.p += c[5] + c[2] * (tsize + 4) + c[1] + c[0];
  for (auto& [off, da] : raw) {
    std::string abbr;
    // Abbreviations are NUL-terminated and addressed by their byte offset, so the copy runs from
    // there to the next NUL.
    if (da.second < chars.size()) abbr = std::string(chars.c_str() + da.second);
    z->types_.push_back({off, da.first, abbr});
  }
  // Checked here so that Zone::At can index types_ without a test of its own.
  for (uint8_t i : z->idx_) {
    if (i >= z->types_.size()) return bad();
  }
  // Only 64-bit data is followed by a footer, which stands between two newlines.
  if (tsize == 8 && rd.p < data.size() && data[rd.p] == '\n') {
    size_t e = data.find('\n', rd.p + 1);
    if (e != std::string::npos) z->rule_ = ParseRule(std::string_view(data).substr(rd.p + 1, e - rd.p - 1));
  }
  return z;
}

Offset Zone::At(int64_t utc) const {
  if (types_.empty()) return {0, "UTC"};
  if (trans_.empty() || utc < trans_.front()) {
    // With no transitions at all, the footer rule covers the whole of time.
    if (trans_.empty() && rule_) {
      const Type& t = rule_->At(utc);
      return {t.off, t.abbr};
    }
    // Before the first transition: the first standard-time type.
    for (const Type& t : types_) {
      if (!t.dst) return {t.off, t.abbr};
    }
    return {types_[0].off, types_[0].abbr};
  }
  // Times from the last transition onward follow the rule if there is one; otherwise the search
  // below stays on the last type.
  if (utc >= trans_.back() && rule_) {
    const Type& t = rule_->At(utc);
    return {t.off, t.abbr};
  }
  // Finds the last transition at or before utc. The earlier test against trans_.front() ensures
  // there is one, so the index cannot go below zero.
  size_t i = std::upper_bound(trans_.begin(), trans_.end(), utc) - trans_.begin() - 1;
  const Type& t = types_[idx_[i]];
  return {t.off, t.abbr};
}

int64_t Zone::FromLocal(int64_t local) const {
  // Guesses the offset by treating the local time as UTC, then checks it at the resulting instant.
  // For 05:00 in New York on 10 March 2024 the guess is -5 h, giving 10:00 UTC, where -4 h
  // applies; 09:00 UTC confirms -4 h and is returned. For the skipped 02:30 neither offset
  // confirms itself, so the first guess stands: 07:30 UTC, shown as 03:30.
  int32_t o1 = At(local).seconds;
  int64_t t = local - o1;
  int32_t o2 = At(t).seconds;
  if (o2 != o1) {
    int64_t t2 = local - o2;
    if (At(t2).seconds == o2) t = t2;
  }
  return t;
}

std::shared_ptr<const Zone> Zone::UTC() {
  static const std::shared_ptr<const Zone> z = [] {
    auto u = std::make_shared<Zone>();
    u->types_.push_back({0, false, "UTC"});
    return u;
  }();
  return z;
}

namespace {

std::string ZoneDir() {
  const char* d = std::getenv("ZONEINFO");
  // An empty ZONEINFO counts as unset. If it is set, it replaces the default directory, with no
  // second lookup there.
  return d != nullptr && *d != '\0' ? d : "/usr/share/zoneinfo";
}

ostrel::Result<std::shared_ptr<Zone>> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ostrel::Unexpected(ostrel::Error("cannot open"));
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  if (data.size() > (1 << 20)) return ostrel::Unexpected(ostrel::Error("too large"));
  return ParseTZif(data);
}

}  // namespace

std::shared_ptr<const Zone> Zone::Local() {
  static const std::shared_ptr<const Zone> z = []() -> std::shared_ptr<const Zone> {
    // Evaluated once, on the first call, so later changes to TZ have no effect. A TZ that cannot
    // be loaded yields UTC and does not fall back to /etc/localtime.
    const char* tzv = std::getenv("TZ");
    if (tzv != nullptr && *tzv != '\0') {
      std::string name = tzv[0] == ':' ? tzv + 1 : tzv;
      if (name == "UTC") return UTC();
      if (auto l = Load(name)) return *l;
      return UTC();
    }
    if (auto f = ReadFile("/etc/localtime")) return *f;
    return UTC();
  }();
  return z;
}

ostrel::Result<std::shared_ptr<const Zone>> Zone::Load(const std::string& name) {
  // The name is appended to the zone directory, so names that could point outside it are refused
  // before any file is opened.
  if (name.find("..") != std::string::npos || (!name.empty() && (name[0] == '/' || name[0] == '\\')) ||
      name.find('\0') != std::string::npos) {
    return ostrel::Unexpected(ostrel::Error("time: invalid location name"));
  }
  static ostrel::Mutex mu;
  static auto* cache = new std::map<std::string, std::shared_ptr<const Zone>>;
  // Held while the file is read too, so concurrent requests for one name parse it once.
  ostrel::MutexLock lock(mu);
  if (auto it = cache->find(name); it != cache->end()) return it->second;
  auto z = ReadFile(ZoneDir() + "/" + name);
  // Failures are not cached: an unknown name is looked up on disk again each time, while a loaded
  // zone is kept for the life of the process.
  if (!z) return ostrel::Unexpected(ostrel::Error("unknown time zone " + name));
  (*cache)[name] = *z;
  return std::shared_ptr<const Zone>(*z);
}

}  // namespace pexo::topdown::builtins::tz
