#include "pexo/util/compare.h"

#include <gmp.h>

#include <algorithm>
#include <string>

#include "pexo/util/json.h"
#include "pexo/util/numbers.h"

namespace pexo::util {

namespace {

int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }
template <class T>
int Cmp3(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int Rank(const Native& v) {
  switch (v.kind()) {
    case Native::Kind::kNull:
      return 0;
    case Native::Kind::kBool:
      return 1;
    case Native::Kind::kNumber:
    case Native::Kind::kInt:
    case Native::Kind::kUint:
    case Native::Kind::kFloat64:
    case Native::Kind::kFloat32:
      return 2;
    case Native::Kind::kString:
      return 3;
    case Native::Kind::kList:
      return 4;
    case Native::Kind::kMap:
      return 5;
    case Native::Kind::kRecord:
      return 6;
  }
  return 7;
}

// A decimal number: (-1)^neg × digits × 10^exp, digits without leading or trailing zeros ("" for 0).
struct Decimal {
  bool neg = false;
  std::string digits;
  int64_t exp = 0;
  // The exponent of the leading digit: value = d.ddd × 10^adj.
  int64_t adj() const { return exp + static_cast<int64_t>(digits.size()) - 1; }
};

// Reads the decimal of a number text (JSON grammar, leniently: a leading "+", missing integer or
// fraction digits are accepted). False when the text is not a number.
bool ParseDecimal(std::string_view t, Decimal* d) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) d->neg = t[i++] == '-';
  int64_t frac_digits = 0;
  bool any = false;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    any = true;
    if (!(d->digits.empty() && t[i] == '0')) d->digits += t[i];
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      any = true;
      ++frac_digits;
      if (!(d->digits.empty() && t[i] == '0')) d->digits += t[i];
    }
  }
  if (!any) return false;
  int64_t e = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
    if (i == t.size()) return false;
    for (; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      if (e < 4000000000000000000LL / 10) e = e * 10 + (t[i] - '0');  // saturates far beyond any bound
    }
    if (eneg) e = -e;
  }
  if (i != t.size()) return false;
  // Strip trailing zeros into the exponent.
  size_t trailing = 0;
  while (trailing < d->digits.size() && d->digits[d->digits.size() - 1 - trailing] == '0') ++trailing;
  d->digits.resize(d->digits.size() - trailing);
  if (d->digits.empty()) {
    d->neg = false;
    d->exp = 0;
    return true;
  }
  d->exp = e - frac_digits + static_cast<int64_t>(trailing);
  return true;
}

// Exact order of the magnitudes of two non-zero decimals.
int CompareMagnitude(const Decimal& a, const Decimal& b) {
  if (a.adj() != b.adj()) return Cmp3(a.adj(), b.adj());
  const int c = a.digits.compare(b.digits);  // same leading position: lexicographic, shorter is smaller
  return Sign(c);
}

int CompareExact(const Decimal& a, const Decimal& b) {
  const bool az = a.digits.empty(), bz = b.digits.empty();
  if (az || bz) {
    const int sa = az ? 0 : (a.neg ? -1 : 1);
    const int sb = bz ? 0 : (b.neg ? -1 : 1);
    return Cmp3(sa, sb);
  }
  if (a.neg != b.neg) return a.neg ? -1 : 1;
  const int m = CompareMagnitude(a, b);
  return a.neg ? -m : m;
}

// The leading 22 significant digits of a decimal, scaled to the leading position `adj`.
unsigned __int128 Leading(const Decimal& d, int64_t adj) {
  unsigned __int128 v = 0;
  const int64_t skip = adj - d.adj();  // leading zeros before the first digit (0 or 1 here)
  for (int64_t k = 0; k < 22; ++k) {
    const int64_t i = k - skip;
    const int digit =
        (i >= 0 && i < static_cast<int64_t>(d.digits.size())) ? d.digits[static_cast<size_t>(i)] - '0' : 0;
    v = v * 10 + static_cast<unsigned>(digit);
  }
  return v;
}

// The magnitude rounded to a 64-bit mantissa: value ≈ mant × 2^exp2 with 2^63 ≤ mant < 2^64.
struct Rounded {
  mpz_t mant;
  int64_t exp2 = 0;
  Rounded() { mpz_init(mant); }
  ~Rounded() { mpz_clear(mant); }
  Rounded(const Rounded&) = delete;
  Rounded& operator=(const Rounded&) = delete;
};

void Round64(const Decimal& d, Rounded* r) {
  mpz_t num, den, q, rem, pow;
  mpz_inits(num, den, q, rem, pow, nullptr);
  mpz_set_str(num, d.digits.c_str(), 10);
  mpz_set_ui(den, 1);
  mpz_ui_pow_ui(pow, 10, static_cast<unsigned long>(d.exp < 0 ? -d.exp : d.exp));
  if (d.exp >= 0) {
    mpz_mul(num, num, pow);
  } else {
    mpz_set(den, pow);
  }
  // Choose s so that num × 2^s / den lies in [2^63, 2^64).
  int64_t s = 64 - static_cast<int64_t>(mpz_sizeinbase(num, 2)) + static_cast<int64_t>(mpz_sizeinbase(den, 2));
  for (;;) {
    mpz_t n2, d2;
    mpz_inits(n2, d2, nullptr);
    if (s >= 0) {
      mpz_mul_2exp(n2, num, static_cast<mp_bitcnt_t>(s));
      mpz_set(d2, den);
    } else {
      mpz_set(n2, num);
      mpz_mul_2exp(d2, den, static_cast<mp_bitcnt_t>(-s));
    }
    mpz_fdiv_qr(q, rem, n2, d2);
    const size_t bits = mpz_sizeinbase(q, 2);
    if (bits > 64) {
      --s;
    } else if (bits < 64) {
      ++s;
    } else {
      // Round to nearest, ties to even.
      mpz_mul_2exp(rem, rem, 1);
      const int c = mpz_cmp(rem, d2);
      if (c > 0 || (c == 0 && mpz_odd_p(q))) mpz_add_ui(q, q, 1);
      if (mpz_sizeinbase(q, 2) > 64) {
        mpz_fdiv_q_2exp(q, q, 1);
        --s;
      }
      mpz_clears(n2, d2, nullptr);
      break;
    }
    mpz_clears(n2, d2, nullptr);
  }
  mpz_set(r->mant, q);
  r->exp2 = -s;
  mpz_clears(num, den, q, rem, pow, nullptr);
}

// Beyond this leading exponent the rounding is not computed: the exact order stands.
constexpr int64_t kMaxRoundedAdj = 400000;

int CompareDecimals(const Decimal& a, const Decimal& b) {
  const int exact = CompareExact(a, b);
  if (exact == 0 || a.digits.empty() || b.digits.empty() || a.neg != b.neg) return exact;
  // Two values round to one 64-bit-mantissa float only when they differ by less than 2^-63 of their
  // size; their leading 22 digits then differ by at most about a thousand.
  const int64_t hi = std::max(a.adj(), b.adj());
  if (hi - std::min(a.adj(), b.adj()) > 1) return exact;
  const unsigned __int128 la = Leading(a, hi), lb = Leading(b, hi);
  const unsigned __int128 diff = la > lb ? la - lb : lb - la;
  if (diff > 4096) return exact;
  if (hi > kMaxRoundedAdj || hi < -kMaxRoundedAdj) return exact;
  Rounded ra, rb;
  Round64(a, &ra);
  Round64(b, &rb);
  int m = ra.exp2 != rb.exp2 ? Cmp3(ra.exp2, rb.exp2) : Sign(mpz_cmp(ra.mant, rb.mant));
  return a.neg ? -m : m;
}

// The decimal text of a number of any kind ("NaN" and the infinities do not read as decimals).
std::string NumberText(const Native& v) {
  switch (v.kind()) {
    case Native::Kind::kNumber:
      return v.text();
    case Native::Kind::kInt:
      return std::to_string(v.int_value());
    case Native::Kind::kUint:
      return std::to_string(v.uint_value());
    case Native::Kind::kFloat64:
      return FormatFloatPositional(v.float64_value(), 64);
    case Native::Kind::kFloat32:
      return FormatFloatPositional(v.float32_value(), 32);
    default:
      return std::string();
  }
}

int CompareNumberTexts(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  if (auto x = Atoi(a)) {
    if (auto y = Atoi(b)) return Cmp3(*x, *y);
  }
  Decimal da, db;
  const bool oka = ParseDecimal(a, &da);
  const bool okb = ParseDecimal(b, &db);
  if (oka && okb) return CompareDecimals(da, db);
  if (oka != okb) return oka ? -1 : 1;
  return Sign(a.compare(b));
}

int CompareNumbers(const Native& a, const Native& b) {
  using K = Native::Kind;
  if (a.kind() == K::kInt && b.kind() == K::kInt) return Cmp3(a.int_value(), b.int_value());
  if (a.kind() == K::kUint && b.kind() == K::kUint) return Cmp3(a.uint_value(), b.uint_value());
  if (a.kind() == K::kFloat64 && b.kind() == K::kFloat64) {
    const double x = a.float64_value(), y = b.float64_value();
    if (x == y) return 0;
    return x < y ? -1 : 1;  // not-a-number compares as greater
  }
  return CompareNumberTexts(NumberText(a), NumberText(b));
}

}  // namespace

int Compare(const Native& a, const Native& b) {
  const int ra = Rank(a), rb = Rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0:
      return 0;
    case 1:
      return a.bool_value() == b.bool_value() ? 0 : (a.bool_value() ? 1 : -1);
    case 2:
      return CompareNumbers(a, b);
    case 3:
      return Sign(a.text().compare(b.text()));
    case 4: {
      static const NativeList kEmpty;
      const NativeList& x = a.list() != nullptr ? *a.list() : kEmpty;
      const NativeList& y = b.list() != nullptr ? *b.list() : kEmpty;
      const size_t n = std::min(x.size(), y.size());
      for (size_t i = 0; i < n; ++i) {
        if (const int c = Compare(x[i], y[i]); c != 0) return c;
      }
      return Cmp3(x.size(), y.size());
    }
    case 5: {
      static const NativeMap kEmpty;
      const NativeMap& x = a.map() != nullptr ? *a.map() : kEmpty;
      const NativeMap& y = b.map() != nullptr ? *b.map() : kEmpty;
      const std::vector<std::string_view> kx = x.SortedKeys(), ky = y.SortedKeys();
      const size_t n = std::min(kx.size(), ky.size());
      for (size_t i = 0; i < n; ++i) {
        if (kx[i] < ky[i]) return -1;
        if (ky[i] < kx[i]) return 1;
        if (const int c = Compare(*x.Find(kx[i]), *y.Find(ky[i])); c != 0) return c;
      }
      return Cmp3(kx.size(), ky.size());
    }
    default: {
      auto ta = a.record()->MarshalJSON();
      auto tb = b.record()->MarshalJSON();
      return Sign((ta.has_value() ? *ta : "").compare(tb.has_value() ? *tb : ""));
    }
  }
}

std::optional<int64_t> Atoi64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;  // wraps as the signed accumulation would
  bool dot = false;
  for (char c : s) {
    if (c == '.') {
      if (dot) return std::nullopt;
      dot = true;
      continue;
    }
    if (dot) {
      if (c != '0') return std::nullopt;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  auto value = static_cast<int64_t>(v);
  if (neg) {
    value = static_cast<int64_t>(0 - v);
    if (value > 0) return std::nullopt;
  } else if (value < 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace pexo::util
