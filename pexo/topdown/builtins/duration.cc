// time.parse_duration_ns: a duration text (1h30m, 250ms) as signed nanoseconds, extended with days,
// weeks and years (1d, 2w, 1y = 365 days). Extended texts are checked by a small grammar, their
// day, week and year segments rewritten to hours, and the result read by the common reader.
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/format.h"
#include "internal/core/text.h"
#include "pexo/topdown/builtins/values.h"
#include "pexo/topdown/support/builtins.h"

namespace pexo::topdown::builtins {
namespace {

using ast::TermPtr;
using ostrel::Error;
using ostrel::Result;
using ostrel::Status;

// One more than the largest int64_t. Magnitudes are gathered unsigned and may reach this value,
// because a negative duration can go down to -2^63; the positive case is narrowed at the end of
// the reader.
constexpr uint64_t kLimit = uint64_t{1} << 63;

// The reader's quoting: backslash before quotes and backslashes, every byte below 0x20 or of a
// non-ASCII character as \xNN.
std::string QuoteBytes(std::string_view s) {
  // The two bytes of a micro sign come out as \xc2\xb5, so the quoted text is plain ASCII.
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      ostrel::AppendHexByte(out, c);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  return out + "\"";
}

// Units match exactly, case included. The micro prefix has two UTF-8 spellings, U+00B5 (micro
// sign) and U+03BC (Greek mu), and both mean 1000 ns.
std::optional<uint64_t> UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return uint64_t{60} * 1000000000;
  if (u == "h") return uint64_t{3600} * 1000000000;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The common duration reader.
Result<int64_t> ReadDuration(std::string_view orig) {
  // Errors quote orig, since s is shortened as the reader goes.
  auto invalid = [&] { return ostrel::Unexpected(Error("time: invalid duration " + QuoteBytes(orig))); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return 0;
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    size_t i = 0;
    uint64_t v = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tested before the multiplication so that v * 10 + 9 still fits in 64 bits.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Fraction digits that no longer fit are consumed but dropped. They are below the
        // precision kept, so they are not an error, unlike an overflow in the whole part.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Either side of the point may be empty, as in "1.h" or ".5h", but not both.
    if (!pre && !post) return invalid();
    // A unit runs up to the next digit or point, so "1hm" asks for a unit named hm and fails,
    // while "1h1m" gives two terms.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    if (k == 0) return ostrel::Unexpected(Error("time: missing unit in duration " + QuoteBytes(orig)));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    auto unit = UnitNanos(u);
    if (!unit) {
      return ostrel::Unexpected(Error("time: unknown unit " + QuoteBytes(u) + " in duration " + QuoteBytes(orig)));
    }
    // For hours the quotient is 2562047, so 2562048h is refused before the product could wrap.
    if (v > kLimit / *unit) return invalid();
    v *= *unit;
    if (f > 0) {
      // For 1.5h, v is already 3.6e12, f is 5 and scale is 10, which adds 1.8e12 for a total of
      // 5.4e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return invalid();
    }
    // The total must stay within 2^63 (two terms of 2^63 would wrap a 64-bit sum).
    if (__builtin_add_overflow(d, v, &d) || d > kLimit) return invalid();
  }
  // Unsigned negation lets d = 2^63 become the smallest int64_t, which has no positive
  // counterpart.
  if (neg) return static_cast<int64_t>(uint64_t{0} - d);
  if (d > kLimit - 1) return invalid();
  return static_cast<int64_t>(d);
}

// Both views point into the parsed text, which must outlive the segment.
struct Segment {
  std::string_view Digits;
  std::string_view Unit;
};

// The extended grammar: optional sign, one or more (digits-and-points, unit) segments, end of
// input. Units in order: "ms", "us", "µs", "ns", or one lower-case letter.
bool ParseExtended(std::string_view s, std::string_view& sign, std::vector<Segment>& segs) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) sign = s.substr(i++, 1);
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '.')) ++i;
    if (i == start) return false;
    std::string_view digits = s.substr(start, i - start);
    std::string_view rest = s.substr(i);
    size_t n = 0;
    // Two-letter units are tried first; otherwise the m of "5ms" would be taken as minutes and the
    // s left without a number.
    for (std::string_view u :
         {std::string_view("ms"), std::string_view("us"), std::string_view("\xc2\xb5s"), std::string_view("ns")}) {
      if (rest.substr(0, u.size()) == u) {
        n = u.size();
        break;
      }
    }
    // Letters that name no unit pass here, so that the reader can report them as an unknown unit.
    if (n == 0 && !rest.empty() && rest[0] >= 'a' && rest[0] <= 'z') n = 1;
    if (n == 0) return false;
    segs.push_back({digits, rest.substr(0, n)});
    i += n;
  }
  return !segs.empty();
}

// Turns a day, week or year segment into hours, so 1.5d becomes 36h. Other units are copied
// unchecked, since the reader checks their digits itself.
std::optional<std::string> RewriteSegment(const Segment& seg) {
  double hours = seg.Unit == "d" ? 24 : seg.Unit == "w" ? 168 : seg.Unit == "y" ? 8760 : 0;
  if (hours == 0) return std::string(seg.Digits) + std::string(seg.Unit);
  size_t points = 0;
  size_t digits = 0;
  for (char c : seg.Digits) {
    if (c == '.')
      ++points;
    else
      ++digits;
  }
  if (points > 1 || digits == 0) return std::nullopt;
  std::string text(seg.Digits);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // Only overflow to infinity is refused; a value too small for a double is kept as strtod returns
  // it.
  if (end != text.c_str() + text.size() || (errno == ERANGE && std::isinf(v))) return std::nullopt;
  double product = v * hours;
  char buf[400];
  // Fixed notation is needed because the reader knows no exponents. The largest double has 309
  // digits before the point, so the buffer has room for it.
  auto r = std::to_chars(buf, buf + sizeof buf, product, std::chars_format::fixed);
  if (r.ec != std::errc()) return std::nullopt;
  return std::string(buf, r.ptr) + "h";
}

Result<int64_t> ParseExtendedDuration(std::string_view s) {
  auto invalid = [&] { return ostrel::Unexpected(Error("time: invalid duration " + ostrel::Quote(s))); };
  if (s.empty()) return invalid();
  // Without one of these letters no segment needs rewriting, and the reader's own errors already
  // quote the caller's text.
  if (s.find_first_of("dwy") == std::string_view::npos) return ReadDuration(s);
  std::string_view sign;
  std::vector<Segment> segs;
  if (!ParseExtended(s, sign, segs)) return invalid();
  // The sign is written once in front and covers the whole sum: -1d12h becomes -24h12h, which is
  // minus 36 hours.
  std::string rewritten(sign);
  for (const Segment& seg : segs) {
    auto part = RewriteSegment(seg);
    if (!part) return invalid();
    rewritten += *part;
  }
  auto ns = ReadDuration(rewritten);
  if (ns) return ns;
  // The reader's message names the rewritten text last; name the caller's text instead.
  std::string msg = ns.error().message();
  // The rewritten text holds no spaces, so the last space in the message stands just before it.
  size_t cut = msg.rfind(' ');
  if (cut != std::string::npos) msg.resize(cut);
  return ostrel::Unexpected(Error(msg + " " + ostrel::Quote(s)));
}

Status BuiltinParseDurationNanos(const BuiltinContext&, std::span<const TermPtr> ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, StringOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(int64_t ns, ParseExtendedDuration(s));
  return iter(ast::IntNumberTerm(ns));
}

}  // namespace

void RegisterDurationBuiltins() { RegisterBuiltinFunc("time.parse_duration_ns", BuiltinParseDurationNanos); }

}  // namespace pexo::topdown::builtins
