/*
 * Converts between number terms and GMP integers by way of decimal text, so no digit is lost to
 * floating point. BigIntOperand checks the operand's type and then relies on NumberToBigInt, whose
 * failures all become the same operand error.
 */
#include "pexo/topdown/builtins/bigint.h"

#include <string>
#include <string_view>

#include "pexo/topdown/support/builtins.h"

namespace pexo::topdown::builtins {

ostrel::Result<mpz_class> NumberToBigInt(const ast::Number& n) {
  if (auto i = n.Int64()) return mpz_class(static_cast<long>(*i));
  std::string_view t = n.text();
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
  std::string digits;
  // The value read is digits times 10 to the power exp10; each fraction digit lowers the exponent
  // by one.
  int64_t exp10 = 0;
  bool any = false;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, any = true) digits += t[i];
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, any = true) {
      digits += t[i];
      --exp10;
    }
  }
  auto illegal = [] { return ostrel::Unexpected(ostrel::Error("illegal value")); };
  if (!any) return illegal();
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) eneg = t[i++] == '-';
    if (i == t.size()) return illegal();
    int64_t e = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      e = e * 10 + (t[i] - '0');
      // Stops before e can overflow on a long run of exponent digits.
      if (e > 10 * kMaxBigIntDigits) return illegal();
    }
    exp10 += eneg ? -e : e;
  }
  if (i != t.size()) return illegal();
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return mpz_class(0);
  digits.erase(0, first);
  // Trailing zeros cancel a negative exponent: 2.50e1 gives digits 250 and exponent -1, then 25
  // and 0. For 1.5 the exponent stays at -1, so it is rejected.
  while (exp10 < 0 && !digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exp10;
  }
  if (exp10 < 0) return illegal();
  // Checked before the zeros are appended, so a short text can't demand a huge string: 1e99999 has
  // 100000 digits and passes, 1e100000 does not.
  if (static_cast<int64_t>(digits.size()) + exp10 > kMaxBigIntDigits) return illegal();
  digits.append(static_cast<size_t>(exp10), '0');
  mpz_class z(digits, 10);
  if (neg) z = -z;
  return z;
}

ast::TermPtr BigIntToNumber(const mpz_class& z) { return ast::NumberTerm(z.get_str(10)); }

ostrel::Result<mpz_class> BigIntOperand(const ast::Value& v, int pos) {
  const auto* n = v.As<ast::Number>();
  if (n == nullptr) return ostrel::Unexpected(NewOperandTypeErr(pos, v, {"integer"}));
  auto z = NumberToBigInt(*n);
  if (!z) return ostrel::Unexpected(NewOperandErr(pos, "must be integer number but got floating-point number"));
  return z;
}

}  // namespace pexo::topdown::builtins
