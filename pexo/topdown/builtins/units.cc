// Unit built-ins: units.parse reads an amount with a decimal or binary unit suffix (10K, 1.5Gi,
// 250m) as an exact number; units.parse_bytes reads a byte amount (10MB, 2GiB) as a whole number
// of bytes, through a binary float of 64 significant bits.
#include <gmpxx.h>

#include <cfloat>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/text.h"
#include "pexo/topdown/builtins/values.h"
#include "pexo/topdown/support/builtins.h"

namespace pexo::topdown::builtins {
namespace {

using ast::TermPtr;
using ostrel::Status;

// Accepts ASCII digits only, whatever the locale, and is defined for negative char values too.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Both parts are views into the string that was cut, so that string must outlive the Split. Either
// part may be empty.
struct Split {
  std::string_view num;
  std::string_view unit;
};

// Cuts s into its number part and unit part. nullopt: an exponent of more than six digits.
std::optional<Split> ExtractNumAndUnit(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    // An e counts as an exponent only when a digit or sign follows; otherwise it begins the unit.
    // So 1e3K splits into 1e3 and K, while 1Ei splits into 1 and Ei.
    bool expStart =
        (c == 'e' || c == 'E') && i + 1 < s.size() && (IsDigit(s[i + 1]) || s[i + 1] == '+' || s[i + 1] == '-');
    if (expStart) {
      size_t j = i + 1;
      if (s[j] == '+' || s[j] == '-') ++j;
      size_t k = j;
      while (k < s.size() && IsDigit(s[k])) ++k;
      if (k - j > 6) return std::nullopt;
      // Resumes at the first exponent digit, and the main loop then takes the digits as part of
      // the number. With no digits, as in 1e+, the number part is still cut here and ReadDecimal
      // refuses it.
      i = j;
      continue;
    }
    // Signs and points are accepted at any position, so 1.2.3 or 1-2 stays whole as the number
    // part and fails later in ReadDecimal instead of being reported as a bad unit.
    if (!(IsDigit(c) || c == '.' || c == '+' || c == '-')) break;
    ++i;
  }
  return Split{s.substr(0, i), s.substr(i)};
}

// A decimal number (optional sign, digits with an optional point, optional exponent) as an exact
// rational; nullopt when the text is not one.
std::optional<mpq_class> ReadDecimal(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string digits;
  long frac = 0;
  bool point = false;
  for (; i < s.size() && (IsDigit(s[i]) || (s[i] == '.' && !point)); ++i) {
    if (s[i] == '.') {
      point = true;
      continue;
    }
    digits += s[i];
    if (point) ++frac;
  }
  // Refuses a lone sign or point, while .5 and 5. both pass.
  if (digits.empty()) return std::nullopt;
  long exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    size_t start = i;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before the multiplication, this keeps exp at or below 1000000009, which fits even
      // a 32-bit long.
      if (exp > 100000000) return std::nullopt;
      exp = exp * 10 + (s[i] - '0');
    }
    if (i == start) return std::nullopt;
    if (eneg) exp = -exp;
  }
  if (i != s.size()) return std::nullopt;
  // The digits were gathered without their point, so the exponent makes up for it: 1.5e3 gives
  // digits 15 and frac 1, hence exp 2 and 15 * 100 = 1500.
  exp -= frac;
  if (exp > 10000000 || exp < -10000000) return std::nullopt;
  // The explicit base matters: with the default base of 0, GMP would read a leading zero as octal.
  mpz_class n(digits, 10);
  mpz_class p;
  mpz_ui_pow_ui(p.get_mpz_t(), 10, static_cast<unsigned long>(exp < 0 ? -exp : exp));
  mpq_class q = exp < 0 ? mpq_class(n, p) : mpq_class(n * p);
  // Building a fraction from two integers does not reduce it. GMP arithmetic expects reduced
  // operands, and RationalText recognizes integers by a denominator of 1.
  q.canonicalize();
  if (neg) q = -q;
  return q;
}

// Matches the whole unit, case included, and relies on BuiltinUnits having lower-cased all but the
// first character: KI arrives as Ki and matches, KB arrives as Kb and does not.
std::optional<mpq_class> ParseMultiplier(std::string_view u) {
  if (u.empty()) return mpq_class(1);
  if (u == "m") {
    mpq_class milli;
    // Since this is not exactly 1/1000, 250m gives a product slightly off 1/4, which RationalText
    // rounds to 0.2500000000.
    milli = 0.001;  // the binary double nearest 0.001, exactly
    return milli;
  }
  static constexpr std::pair<std::string_view, int> kDecimal[] = {{"k", 3},  {"K", 3},  {"M", 6},  {"g", 9},
                                                                  {"G", 9},  {"t", 12}, {"T", 12}, {"p", 15},
                                                                  {"P", 15}, {"e", 18}, {"E", 18}};
  for (const auto& [name, e] : kDecimal) {
    if (u == name) {
      mpz_class p;
      mpz_ui_pow_ui(p.get_mpz_t(), 10, static_cast<unsigned long>(e));
      return mpq_class(p);
    }
  }
  static constexpr std::pair<std::string_view, int> kBinary[] = {{"ki", 10}, {"Ki", 10}, {"mi", 20}, {"Mi", 20},
                                                                 {"gi", 30}, {"Gi", 30}, {"ti", 40}, {"Ti", 40},
                                                                 {"pi", 50}, {"Pi", 50}, {"ei", 60}, {"Ei", 60}};
  for (const auto& [name, e] : kBinary) {
    if (u == name) return mpq_class(mpz_class(1) << e);
  }
  return std::nullopt;
}

// Drops every double quote wherever it stands, not just an enclosing pair, so 1"0"K becomes 10K.
std::string StripQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '"') out += c;
  }
  return out;
}

ostrel::Error UnitsErr(std::string_view name, std::string_view msg) {
  return ostrel::Error(std::string(name) + ": " + std::string(msg));
}

// An integer product as its integer; otherwise ten decimals, halves rounded away from zero (the
// sign kept on a value that rounds to zero).
std::string RationalText(const mpq_class& q) {
  if (q.get_den() == 1) return q.get_num().get_str();
  mpz_class num = abs(q.get_num());
  mpz_class den = q.get_den();
  mpz_class scale;
  mpz_ui_pow_ui(scale.get_mpz_t(), 10, 10);
  // Adds one half before the truncating division, on the magnitude only. For 1/3 this is
  // 20000000003 / 6 = 3333333333, printed as 0.3333333333.
  mpz_class r = (2 * num * scale + den) / (2 * den);
  mpz_class ip = r / scale;
  std::string frac = mpz_class(r % scale).get_str();
  // Restores leading zeros lost in the integer: for 1.05 the remainder 500000000 has nine digits
  // and becomes 0500000000. The remainder is below 10^10, so the pad count cannot go negative.
  frac.insert(0, 10 - frac.size(), '0');
  return std::string(q < 0 ? "-" : "") + ip.get_str() + "." + frac;
}

Status BuiltinUnits(const BuiltinContext&, std::span<const TermPtr> ops, BuiltinIter iter) {
  constexpr std::string_view kName = "units.parse";
  OSTREL_ASSIGN_OR_RETURN(std::string_view raw, StringOperand(*ops[0]->get(), 1));
  std::string s = StripQuotes(raw);
  if (s.find(' ') != std::string::npos) {
    return ostrel::Unexpected(UnitsErr(kName, "spaces not allowed in resource strings"));
  }
  auto split = ExtractNumAndUnit(s);
  if (!split) return ostrel::Unexpected(UnitsErr(kName, "exponent too large"));
  if (split->num.empty()) return ostrel::Unexpected(UnitsErr(kName, "no amount provided"));
  // The first character keeps its case (m and M differ); the rest is lower-cased.
  std::string unit(split->unit);
  // Steps over the whole first character when it is multi-byte UTF-8, whose continuation bytes
  // have 10 as their top bits.
  size_t first = unit.empty() ? 0 : 1;
  while (first < unit.size() && (static_cast<unsigned char>(unit[first]) & 0xC0) == 0x80) ++first;
  for (size_t i = first; i < unit.size(); ++i) unit[i] = ostrel::ASCIIToLower(unit[i]);
  auto mult = ParseMultiplier(unit);
  // The unit is checked before the amount is read, so input wrong in both, such as 1.2.3Q, reports
  // the unit.
  if (!mult) return ostrel::Unexpected(UnitsErr(kName, "unit " + unit + " not recognized"));
  auto amount = ReadDecimal(split->num);
  if (!amount) return ostrel::Unexpected(UnitsErr(kName, "could not parse amount to a number"));
  mpq_class product = *amount * *mult;
  return iter(ast::NumberTerm(RationalText(product)));
}

// Returns a power of ten, or of two when binary is set: mb gives 6, mib gives 20. The unit must
// already be lower-case. A bare b is not recognized, and binary is left untouched on nullopt.
std::optional<int> ByteUnitShift(std::string_view u, bool& binary) {
  static constexpr std::string_view kUnits[] = {"k", "m", "g", "t", "p", "e"};
  if (u.empty()) {
    binary = false;
    return 0;
  }
  for (int i = 0; i < 6; ++i) {
    std::string_view p = kUnits[i];
    if (u.substr(0, 1) != p) continue;
    std::string_view rest = u.substr(1);
    if (rest.empty() || rest == "b") {
      binary = false;
      return 3 * (i + 1);
    }
    if (rest == "i" || rest == "ib") {
      binary = true;
      return 10 * (i + 1);
    }
  }
  return std::nullopt;
}

// Rounds |v| (an integer numerator over a denominator) to 64 significant bits, ties to even:
// v is m * 2^e afterwards.
void RoundTo64Bits(const mpz_class& num, const mpz_class& den, mpz_class& m, long& e) {
  long nb = static_cast<long>(mpz_sizeinbase(num.get_mpz_t(), 2));
  long db = static_cast<long>(mpz_sizeinbase(den.get_mpz_t(), 2));
  // With this first guess the quotient has 64 or 65 bits, so one correction is enough. For 3/1, e
  // starts at -63 and gives 65 bits, then -62 gives 64. num must be above zero, since a zero
  // quotient would never reach 64 bits and the loop would not end.
  e = nb - db - 64;
  for (;;) {
    mpz_class a = num, b = den;
    if (e < 0)
      a <<= static_cast<mp_bitcnt_t>(-e);
    else
      b <<= static_cast<mp_bitcnt_t>(e);
    mpz_class q, r;
    mpz_fdiv_qr(q.get_mpz_t(), r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
    size_t qb = mpz_sizeinbase(q.get_mpz_t(), 2);
    if (qb > 64) {
      ++e;
      continue;
    }
    if (qb < 64) {
      --e;
      continue;
    }
    // Compares twice the remainder with the divisor to tell whether the dropped part is below, at
    // or above one half, without leaving integers.
    int c = cmp(mpz_class(2 * r), b);
    if (c > 0 || (c == 0 && mpz_odd_p(q.get_mpz_t()))) ++q;
    // Rounding up 2^64 - 1 carries into a 65th bit. The result is then exactly 2^64, so the shift
    // loses nothing.
    if (mpz_sizeinbase(q.get_mpz_t(), 2) > 64) {
      q >>= 1;
      ++e;
    }
    m = q;
    return;
  }
}

Status BuiltinNumBytes(const BuiltinContext&, std::span<const TermPtr> ops, BuiltinIter iter) {
  constexpr std::string_view kName = "units.parse_bytes";
  OSTREL_ASSIGN_OR_RETURN(std::string_view raw, StringOperand(*ops[0]->get(), 1));
  std::string s = StripQuotes(raw);
  // Lower-cases everything, so unlike in units.parse, 10m and 10M both mean ten million here.
  s = ostrel::ASCIILower(s);
  if (s.find(' ') != std::string::npos) {
    return ostrel::Unexpected(UnitsErr(kName, "spaces not allowed in resource strings"));
  }
  auto split = ExtractNumAndUnit(s);
  if (!split) return ostrel::Unexpected(UnitsErr(kName, "exponent too large"));
  if (split->num.empty()) return ostrel::Unexpected(UnitsErr(kName, "no byte amount provided"));
  bool binary = false;
  auto shift = ByteUnitShift(split->unit, binary);
  if (!shift) {
    return ostrel::Unexpected(UnitsErr(kName, "byte unit " + std::string(split->unit) + " not recognized"));
  }
  auto amount = ReadDecimal(split->num);
  if (!amount) return ostrel::Unexpected(UnitsErr(kName, "could not parse byte amount to a number"));
  // Zero has to leave here, because RoundTo64Bits needs a numerator above zero.
  if (*amount == 0) return iter(ast::IntNumberTerm(0));
  bool neg = *amount < 0;
  mpz_class m;
  long e = 0;
  RoundTo64Bits(abs(amount->get_num()), amount->get_den(), m, e);
  // The product with the multiplier, again rounded to 64 significant bits.
  mpz_class mult;
  if (binary) {
    mult = mpz_class(1) << *shift;
  } else {
    mpz_ui_pow_ui(mult.get_mpz_t(), 10, static_cast<unsigned long>(*shift));
  }
  mpz_class p;
  long pe = 0;
  RoundTo64Bits(m * mult, mpz_class(1), p, pe);
  // The second rounding saw only m * mult, so the exponent belonging to m is added back. For
  // 1.5KiB, m is 3 * 2^62 with e = -63; the product gives p = 3 * 2^62 with pe = 10, now -53, and
  // the shift leaves 1536.
  pe += e;
  mpz_class whole =
      pe >= 0 ? mpz_class(p << static_cast<mp_bitcnt_t>(pe)) : mpz_class(p >> static_cast<mp_bitcnt_t>(-pe));
  // The sign returns only after the shift has dropped any fraction of the magnitude, so results
  // truncate toward zero: -1.5 gives -1.
  if (neg) whole = -whole;
  return iter(ast::NumberTerm(whole.get_str()));
}

}  // namespace

void RegisterUnitsBuiltins() {
  // Both names are repeated as kName in the functions, where they prefix the error messages, so a
  // rename has to change both places.
  RegisterBuiltinFunc("units.parse", BuiltinUnits);
  RegisterBuiltinFunc("units.parse_bytes", BuiltinNumBytes);
}

}  // namespace pexo::topdown::builtins
