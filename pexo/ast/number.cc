// Numbers: the decimal text kept exactly, its hash, its checks and the exact numeric order.
//
// Hash and order work on a view of the text as a decimal (sign, significant digits, adjusted
// exponent), so no number is expanded and nothing allocates: the order of two texts is decided by
// sign, then by the decimal exponent of the first significant digit, then digit by digit. The check of
// the binary exponent uses exact integers (GMP) only for the few texts that lie next to its bounds.
#define XXH_STATIC_LINKING_ONLY
#include <gmp.h>
#include <xxhash.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <cmath>
#include <cstring>
#include <limits>

#include "pexo/ast/interning.h"
#include "pexo/ast/scalars.h"
#include "pexo/util/compare.h"
#include "pexo/util/helpers.h"
#include "pexo/util/numbers.h"

namespace pexo::ast {
namespace {

using ostrel::Error;
using ostrel::Result;
using ostrel::Status;
using ostrel::Unexpected;

constexpr int64_t kExpSaturate = int64_t{1} << 60;

// A number text read as a decimal, as views into the text.
struct Decimal {
  bool negative = false;
  bool zero = true;
  std::string_view mant;  // digits with at most one "."
  size_t int_len = 0;     // digits before the "."
  size_t first = 0;       // digit index (ignoring ".") of the first significant digit
  size_t last = 0;        // digit index of the last significant digit
  int64_t adj = 0;        // value = 0.d(first)...d(last) x 10^adj, when not zero

  char DigitAt(size_t i) const { return mant[i < int_len ? i : i + 1]; }
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads an optional sign, digits with at most one ".", and an optional exponent. At least one digit.
bool ParseDecimal(std::string_view s, Decimal& d) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    d.negative = s[i] == '-';
    ++i;
  }
  const size_t mstart = i;
  bool dot = false;
  size_t ndigits = 0;
  size_t int_len = 0;
  bool seen_sig = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (IsDigit(c)) {
      if (c != '0') {
        if (!seen_sig) d.first = ndigits;
        seen_sig = true;
        d.last = ndigits;
      }
      ++ndigits;
      if (!dot) ++int_len;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (ndigits == 0) return false;
  d.mant = s.substr(mstart, i - mstart);
  d.int_len = int_len;
  int64_t exp = 0;
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return false;
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      eneg = s[i] == '-';
      ++i;
    }
    if (i >= s.size()) return false;
    for (; i < s.size(); ++i) {
      if (!IsDigit(s[i])) return false;
      if (exp < kExpSaturate) exp = exp * 10 + (s[i] - '0');
    }
    if (exp > kExpSaturate) exp = kExpSaturate;
    if (eneg) exp = -exp;
  }
  d.zero = !seen_sig;
  if (d.zero) {
    d.negative = false;
    return true;
  }
  d.adj = static_cast<int64_t>(int_len) - static_cast<int64_t>(d.first) + exp;
  return true;
}

int CompareMagnitude(const Decimal& a, const Decimal& b) {
  if (a.adj != b.adj) return a.adj < b.adj ? -1 : 1;
  size_t i = a.first;
  size_t j = b.first;
  for (; i <= a.last && j <= b.last; ++i, ++j) {
    const char x = a.DigitAt(i);
    const char y = b.DigitAt(j);
    if (x != y) return x < y ? -1 : 1;
  }
  if (i <= a.last) return 1;
  if (j <= b.last) return -1;
  return 0;
}

int CompareDecimals(const Decimal& a, const Decimal& b) {
  if (a.zero) return b.zero ? 0 : (b.negative ? 1 : -1);
  if (b.zero || a.negative != b.negative) return a.negative ? -1 : 1;
  const int m = CompareMagnitude(a, b);
  return a.negative ? -m : m;
}

// A decimal of at most 15 significant digits packed into 64 bits: the coefficient without leading
// or trailing zeros in the low 50 bits, the power of ten (biased) in the next 12, the sign above
// them. Equal values have equal packings. The adjusted exponent (power plus digit count) stays within
// -300 ... 300, so aligning two coefficients of equal adjusted exponent never overflows.
constexpr int kPackCoefBits = 50;
constexpr int kPackExpBias = 2048;
constexpr uint64_t kPackCoefMask = (uint64_t{1} << kPackCoefBits) - 1;
constexpr uint64_t kPackNegative = uint64_t{1} << 62;

uint64_t Pack(bool negative, uint64_t coef, int64_t exp) {
  if (coef == 0) return 0;
  return (negative ? kPackNegative : 0) | (static_cast<uint64_t>(exp + kPackExpBias) << kPackCoefBits) | coef;
}

// The packing of a decimal read from a text; false when it has more than 15 significant digits or
// its adjusted exponent lies outside -300 ... 300.
bool PackDecimal(const Decimal& d, uint64_t* out) {
  if (d.zero) {
    *out = 0;
    return true;
  }
  if (d.last - d.first >= 15 || d.adj < -300 || d.adj > 300) return false;
  uint64_t coef = 0;
  for (size_t i = d.first; i <= d.last; ++i) coef = coef * 10 + static_cast<uint64_t>(d.DigitAt(i) - '0');
  *out = Pack(d.negative, coef, d.adj - static_cast<int64_t>(d.last - d.first + 1));
  return true;
}

// The packing of an integer; false when it has more than 15 significant digits.
bool PackInt(int64_t i, uint64_t* out) {
  if (i == 0) {
    *out = 0;
    return true;
  }
  uint64_t coef = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  int64_t exp = 0;
  while (coef % 10 == 0) {
    coef /= 10;
    ++exp;
  }
  if (coef >= util::kPow10[15]) return false;
  *out = Pack(i < 0, coef, exp);
  return true;
}

uint64_t PackedCoef(uint64_t p) { return p & kPackCoefMask; }
int64_t PackedExp(uint64_t p) { return static_cast<int64_t>((p >> kPackCoefBits) & 0xFFF) - kPackExpBias; }
bool PackedNegative(uint64_t p) { return (p & kPackNegative) != 0; }

int ComparePacked(uint64_t a, uint64_t b) {
  if (a == b) return 0;
  if (a == 0) return PackedNegative(b) ? 1 : -1;
  if (b == 0 || PackedNegative(a) != PackedNegative(b)) return PackedNegative(a) ? -1 : 1;
  const uint64_t ca = PackedCoef(a);
  const uint64_t cb = PackedCoef(b);
  const int64_t ea = PackedExp(a);
  const int64_t eb = PackedExp(b);
  const int64_t adj_a = ea + util::NumDigitsUint(ca);
  const int64_t adj_b = eb + util::NumDigitsUint(cb);
  int m;
  if (adj_a != adj_b) {
    m = adj_a < adj_b ? -1 : 1;
  } else {
    // Equal adjusted exponents: the exponents differ by at most 14, and the scaled coefficient keeps
    // at most 15 digits.
    const uint64_t xa = ea > eb ? ca * util::kPow10[ea - eb] : ca;
    const uint64_t xb = eb > ea ? cb * util::kPow10[eb - ea] : cb;
    m = xa < xb ? -1 : (xa > xb ? 1 : 0);
  }
  return PackedNegative(a) ? -m : m;
}

// A hash of the decimal value that ignores how the text writes it.
int64_t CanonicalHash(const Decimal& d) {
  if (d.zero) return 0;
  XXH64_state_t st;
  XXH64_reset(&st, 0);
  // The significant digits may straddle the ".": hash the two runs.
  const size_t a = d.first;
  const size_t b = d.last + 1;
  if (a < d.int_len) XXH64_update(&st, d.mant.data() + a, std::min(b, d.int_len) - a);
  if (b > d.int_len) {
    const size_t from = std::max(a, d.int_len);
    XXH64_update(&st, d.mant.data() + from + 1, b - from);
  }
  const int64_t tail[2] = {d.adj, d.negative ? 1 : 0};
  XXH64_update(&st, tail, sizeof(tail));
  return static_cast<int64_t>(XXH64_digest(&st));
}

int64_t TruncToInt64(double f) {
  // [-2^63, 2^63) converts; anything else is the smallest integer.
  if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

// The text as a double, or nullopt when it does not read or overflows. Underflow reads as zero.
std::optional<double> ParseFloat64(std::string_view s) {
  Decimal d;
  if (!ParseDecimal(s, d)) return std::nullopt;
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  double f = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), f, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    if (d.adj < 0) return d.negative ? -0.0 : 0.0;
    return std::nullopt;
  }
  if (ec != std::errc() || p != t.data() + t.size() || !std::isfinite(f)) return std::nullopt;
  return f;
}

const Error& ErrInvalidFloat() {
  static const Error* e = new Error("invalid float");
  return *e;
}
const Error& ErrNumberTooBig() {
  static const Error* e = new Error("number too big");
  return *e;
}

// The binary exponent e of the decimal rounded to a 64-bit mantissa (x = m * 2^e, 0.5 <= |m| < 1),
// computed exactly.
int64_t ExactBinaryExponent(const Decimal& d) {
  // D: the significant digits as an integer; x = D * 10^E.
  std::string digits;
  for (size_t i = d.first; i <= d.last; ++i) digits += d.DigitAt(i);
  const int64_t e10 = d.adj - static_cast<int64_t>(digits.size());
  mpz_t n, den, t;
  mpz_inits(n, den, t, nullptr);
  mpz_set_str(n, digits.c_str(), 10);
  mpz_set_ui(den, 1);
  if (e10 >= 0) {
    mpz_ui_pow_ui(t, 10, static_cast<unsigned long>(e10));
    mpz_mul(n, n, t);
  } else {
    mpz_ui_pow_ui(den, 10, static_cast<unsigned long>(-e10));
  }
  // e with 2^(e-1) <= n/den < 2^e.
  int64_t e = static_cast<int64_t>(mpz_sizeinbase(n, 2)) - static_cast<int64_t>(mpz_sizeinbase(den, 2));
  auto at_least = [&](int64_t k) {  // n/den >= 2^k
    if (k >= 0) {
      mpz_mul_2exp(t, den, static_cast<mp_bitcnt_t>(k));
      return mpz_cmp(n, t) >= 0;
    }
    mpz_mul_2exp(t, n, static_cast<mp_bitcnt_t>(-k));
    return mpz_cmp(t, den) >= 0;
  };
  while (at_least(e)) ++e;
  while (!at_least(e - 1)) --e;
  // Rounding to 64 bits carries into the next power of two when n/den >= 2^e * (1 - 2^-65); a tie
  // rounds to even, and the all-ones mantissa is odd, so it carries too.
  mpz_t lhs, rhs;
  mpz_inits(lhs, rhs, nullptr);
  mpz_mul_2exp(lhs, n, 65);
  mpz_set_ui(rhs, 1);
  mpz_mul_2exp(rhs, rhs, 65);
  mpz_sub_ui(rhs, rhs, 1);
  mpz_mul(rhs, rhs, den);
  if (e >= 0) {
    mpz_mul_2exp(rhs, rhs, static_cast<mp_bitcnt_t>(e));
  } else {
    mpz_mul_2exp(lhs, lhs, static_cast<mp_bitcnt_t>(-e));
  }
  if (mpz_cmp(lhs, rhs) >= 0) ++e;
  mpz_clears(n, den, t, lhs, rhs, nullptr);
  return e;
}

bool IsInfinityText(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s == "Inf" || s == "inf" || s == "Infinity" || s == "infinity";
}

}  // namespace

Number::Number(std::string_view text) : Number(text, util::Atoi64(text)) {}

Number::Number(std::string_view text, std::optional<int64_t> int_value) : Value(ValueKind::kNumber) {
  if (int_value) {
    flags_ |= kIsInt;
    int_ = *int_value;
    if (InHeader(text.size(), true)) {
      flags_ |= kShortText | static_cast<uint8_t>(text.size() << kShortLenShift);
      std::memcpy(const_cast<char*>(ShortText()), text.data(), text.size());
      return;
    }
  }
  aux32_ = static_cast<uint32_t>(text.size());
  std::memcpy(reinterpret_cast<char*>(this + 1), text.data(), text.size());
  if (int_value) return;
  Decimal d;
  uint64_t packed = 0;
  if (ParseDecimal(text, d) && PackDecimal(d, &packed)) {
    flags_ |= kIsDecimal;
    int_ = static_cast<int64_t>(packed);
  }
}

Rc<Number> Number::New(std::string_view text) {
  const std::optional<int64_t> int_value = util::Atoi64(text);
  void* mem = ::operator new(RecordSize(text.size(), int_value.has_value()));
  return Rc<Number>::Adopt(new (mem) Number(text, int_value));
}

Rc<Number> Number::NewInt(int64_t i) {
  char buf[24];
  const auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), i);
  const std::string_view text(buf, static_cast<size_t>(p - buf));
  void* mem = ::operator new(RecordSize(text.size(), true));
  return Rc<Number>::Adopt(new (mem) Number(text, i));
}

std::optional<double> Number::Float64() const {
  if (flags_ & kIsInt) return static_cast<double>(int_);
  return ParseFloat64(text());
}

namespace {

// The hash of a number that is not an integer: `packed` its packed decimal when it has one.
[[gnu::noinline]] int64_t FractionHash(std::optional<uint64_t> packed, std::string_view t) {
  if (packed) {
    // The integer part of a short decimal below 10^15 is what truncating its nearest double gives.
    const uint64_t p = *packed;
    const uint64_t coef = PackedCoef(p);
    if (coef == 0) return 0;
    const int64_t exp = PackedExp(p);
    const int64_t adj = exp + util::NumDigitsUint(coef);
    if (adj <= 0) return 0;
    if (adj <= 15) {
      const uint64_t whole = exp >= 0 ? coef * util::kPow10[exp] : coef / util::kPow10[-exp];
      return PackedNegative(p) ? -static_cast<int64_t>(whole) : static_cast<int64_t>(whole);
    }
  }
  Decimal d;
  if (!ParseDecimal(t, d)) return static_cast<int64_t>(XXH64(t.data(), t.size(), 0));
  if (d.zero) return 0;
  // With at most 15 significant digits below 10^15 the double nearest the value never crosses an
  // integer, so its truncation is the value's integer part, read from the digits without parsing.
  if (d.last - d.first < 15 && d.adj <= 15) {
    if (d.adj <= 0) return 0;
    int64_t v = 0;
    for (int64_t i = 0; i < d.adj; ++i) {
      const size_t idx = d.first + static_cast<size_t>(i);
      v = v * 10 + (idx <= d.last ? d.DigitAt(idx) - '0' : 0);
    }
    return d.negative ? -v : v;
  }
  if (auto f = ParseFloat64(t)) return TruncToInt64(*f);
  // Beyond the double range: equal values must still hash alike whatever their texts.
  return CanonicalHash(d);
}

}  // namespace

// The integers, the most common, without the frame of the rest.
int64_t Number::Hash() const {
  if (flags_ & kIsInt) {
    constexpr int64_t kExact = int64_t{1} << 53;
    if (int_ >= -kExact && int_ <= kExact) return int_;
    return TruncToInt64(static_cast<double>(int_));
  }
  return FractionHash((flags_ & kIsDecimal) ? std::optional<uint64_t>(static_cast<uint64_t>(int_)) : std::nullopt,
                      text());
}

int NumberCompare(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  Decimal x;
  Decimal y;
  const bool okx = ParseDecimal(a, x);
  const bool oky = ParseDecimal(b, y);
  if (okx && oky) return CompareDecimals(x, y);
  if (okx != oky) return okx ? -1 : 1;
  return a < b ? -1 : 1;
}

int Number::Compare(const Value& other) const {
  if (other.kind() != ValueKind::kNumber) return SortOrder(*this) < SortOrder(other) ? -1 : 1;
  const auto& o = static_cast<const Number&>(other);
  if ((flags_ & kIsInt) && (o.flags_ & kIsInt)) return int_ < o.int_ ? -1 : (int_ > o.int_ ? 1 : 0);
  uint64_t a = 0;
  uint64_t b = 0;
  if (Packed(&a) && o.Packed(&b)) return ComparePacked(a, b);
  return CompareTexts(o);
}

// Apart from Compare, so that the integer comparison above stays short.
[[gnu::noinline]] int Number::CompareTexts(const Number& o) const { return NumberCompare(text(), o.text()); }

bool Number::Packed(uint64_t* out) const {
  if (flags_ & kIsDecimal) {
    *out = static_cast<uint64_t>(int_);
    return true;
  }
  return (flags_ & kIsInt) && PackInt(int_, out);
}

ostrel::Result<ValuePtr> Number::Find(TermSpan path) const {
  if (path.empty()) return Share();
  return Unexpected(ErrFindNotFound());
}

// Flattened so that the append stays inline whichever form the text has.
[[gnu::flatten]] ostrel::Status Number::AppendText(std::string& buf) const {
  buf.append(text());
  return ostrel::OkStatus();
}

Status ValidateNumber(std::string_view text) {
  Decimal d;
  if (!ParseDecimal(text, d)) {
    if (IsInfinityText(text)) return Unexpected(ErrNumberTooBig());
    return Unexpected(ErrInvalidFloat());
  }
  if (d.zero) return ostrel::OkStatus();
  // The binary exponent lies within about 3.32 times the decimal one; only texts next to the bounds
  // need the exact computation.
  if (d.adj > 30105 || d.adj < -30105) return Unexpected(ErrNumberTooBig());
  if (d.adj < 30095 && d.adj > -30095) return ostrel::OkStatus();
  const int64_t e = ExactBinaryExponent(d);
  if (e < -100000 || e > 100000) return Unexpected(ErrNumberTooBig());
  return ostrel::OkStatus();
}

Status CheckExponent(std::string_view text, size_t k) {
  if (k < text.size()) {
    std::string_view rest = text.substr(k + 1);
    size_t i = 0;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    bool small = i < rest.size();
    int64_t x = 0;
    for (; i < rest.size(); ++i) {
      if (!IsDigit(rest[i])) {
        small = false;
        break;
      }
      if (x <= 25000) x = x * 10 + (rest[i] - '0');
    }
    if (small && static_cast<int64_t>(k) + x <= 25000) return ostrel::OkStatus();
  }
  if (auto st = ValidateNumber(text); !st) return Unexpected(ostrel::Errorf("invalid number: %w", st.error()));
  return ostrel::OkStatus();
}

Rc<Number> NewIntNumberValue(int64_t i) { return NewInt64NumberValue(i); }

Rc<Number> NewInt64NumberValue(int64_t i) { return Number::NewInt(i); }

Rc<Number> NewUint64NumberValue(uint64_t u) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), u);
  return Number::New(std::string_view(buf, static_cast<size_t>(p - buf)));
}

Result<Rc<Number>> NewFloat64NumberValue(double f) {
  if (!std::isfinite(f)) {
    return Unexpected(ostrel::Errorf("invalid number: %s is not a number", ostrel::FormatFloat(f)));
  }
  return Number::New(util::FormatFloatGeneral(f, 64));
}

}  // namespace pexo::ast
