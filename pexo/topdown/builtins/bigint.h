#pragma once
// Integers of any size (GMP) for the built-in families: operands, and conversions from and to
// number terms.
#include <cstdint>

#include <gmpxx.h>

#include "internal/core/result.h"
#include "pexo/ast/term.h"

namespace pexo::topdown::builtins {

// An integer operand of any size: a number whose text denotes an integer (1e2, 2.0); "must be integer
// number but got floating-point number" for other numbers, a type error expecting "integer" otherwise.
[[nodiscard]] ostrel::Result<mpz_class> BigIntOperand(const ast::Value& v, int pos);

// The exact integer of a number text that denotes one (any size; 1e3 and 2.50e1 included);
// "illegal value" otherwise, and for integers of more than kMaxBigIntDigits digits.
inline constexpr int64_t kMaxBigIntDigits = 100000;
[[nodiscard]] ostrel::Result<mpz_class> NumberToBigInt(const ast::Number& n);
// A new number term with the base-10 text of an integer.
ast::TermPtr BigIntToNumber(const mpz_class& z);

}  // namespace pexo::topdown::builtins
