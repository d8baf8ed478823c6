// Bit operations on integers of any size with two's-complement semantics (a negative number acts as
// an infinite run of leading one bits). Shifts to the left are bounded so that one call cannot
// exhaust memory.
#include "pexo/topdown/builtins/bigint.h"
#include "pexo/topdown/builtins/values.h"

namespace pexo::topdown::builtins {
namespace {

// The largest result of bits.lsh, in bits.
constexpr uint64_t kMaxShiftResultBits = uint64_t{1} << 20;

using BigBinary = void (*)(mpz_class& out, const mpz_class& a, const mpz_class& b);

// Turns a two-operand GMP operation into a built-in. Both operands are converted first, so a bad
// one returns its error before iter is called.
BuiltinFunc Bitwise(BigBinary f) {
  return [f](const BuiltinContext&, Operands ops, BuiltinIter iter) -> Status {
    OSTREL_ASSIGN_OR_RETURN(mpz_class a, BigIntOperand(*ops[0]->get(), 1));
    OSTREL_ASSIGN_OR_RETURN(mpz_class b, BigIntOperand(*ops[1]->get(), 2));
    mpz_class out;
    f(out, a, b);
    return iter(BigIntToNumber(out));
  };
}

// The count is still a big integer here, so callers must test fits_ulong_p before get_ui, which
// would otherwise keep just the low bits.
ostrel::Result<mpz_class> ShiftCount(const ast::Value& v) {
  OSTREL_ASSIGN_OR_RETURN(mpz_class s, BigIntOperand(v, 2));
  if (s < 0)
    return ostrel::Unexpected(NewOperandErr(2, "must be an unsigned integer number but got a negative integer"));
  return s;
}

Status ShiftLeft(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(mpz_class x, BigIntOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(mpz_class s, ShiftCount(*ops[1]->get()));
  // Zero stays zero for any count, so it returns ahead of the size bound.
  if (x == 0) return iter(BigIntToNumber(x));
  // Bits of x plus the count give the result's size before anything is allocated. For x = 1 the
  // largest accepted shift is 1048575; 1048576 would need 1048577 bits.
  if (!s.fits_ulong_p() || mpz_sizeinbase(x.get_mpz_t(), 2) + s.get_ui() > kMaxShiftResultBits) {
    return Fail(NewBoundErr("shifted value would exceed " + std::to_string(kMaxShiftResultBits) + " bits"));
  }
  mpz_class out;
  mpz_mul_2exp(out.get_mpz_t(), x.get_mpz_t(), s.get_ui());
  return iter(BigIntToNumber(out));
}

Status ShiftRight(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(mpz_class x, BigIntOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(mpz_class s, ShiftCount(*ops[1]->get()));
  mpz_class out;
  // Also covers counts too large for unsigned long. With x = 5, three bits long, a shift by 4
  // gives 0; with x = -5 it gives -1.
  if (!s.fits_ulong_p() || s.get_ui() > mpz_sizeinbase(x.get_mpz_t(), 2)) {
    out = x < 0 ? -1 : 0;  // every bit shifted out; rounding toward minus infinity
  } else {
    // Floor division matches an arithmetic shift: -5 shifted by 1 is -3, where truncation would
    // give -2.
    mpz_fdiv_q_2exp(out.get_mpz_t(), x.get_mpz_t(), s.get_ui());
  }
  return iter(BigIntToNumber(out));
}

}  // namespace

void RegisterBits() {
  // These lambdas capture nothing, which is what lets them convert to the plain function pointer
  // BigBinary.
  RegisterBuiltinFunc("bits.or", Bitwise([](mpz_class& o, const mpz_class& a, const mpz_class& b) { o = a | b; }));
  RegisterBuiltinFunc("bits.and", Bitwise([](mpz_class& o, const mpz_class& a, const mpz_class& b) { o = a & b; }));
  RegisterBuiltinFunc("bits.xor", Bitwise([](mpz_class& o, const mpz_class& a, const mpz_class& b) { o = a ^ b; }));
  RegisterBuiltinFunc("bits.negate", [](const BuiltinContext&, Operands ops, BuiltinIter iter) -> Status {
    OSTREL_ASSIGN_OR_RETURN(mpz_class x, BigIntOperand(*ops[0]->get(), 1));
    mpz_class out;
    // The complement equals -x - 1, so 5 becomes -6; there is no fixed width to mask to.
    mpz_com(out.get_mpz_t(), x.get_mpz_t());
    return iter(BigIntToNumber(out));
  });
  RegisterBuiltinFunc("bits.lsh", ShiftLeft);
  RegisterBuiltinFunc("bits.rsh", ShiftRight);
}

}  // namespace pexo::topdown::builtins
