// The arithmetic operators and the rounding family. A number is its decimal text; an operation
// tries small machine integers, then exact integers, then binary floating point with a 64-bit
// mantissa, so that integer arithmetic is exact at any size and decimals print their shortest
// round-trip text (0.1 + 0.2 is 0.3).
#include <cmath>
#include <optional>

#include "pexo/topdown/builtins/bigint.h"
#include "pexo/topdown/builtins/values.h"

namespace pexo::topdown::builtins {
namespace {

// A small integer: a plain integer text within the 32-bit range, so that sums, differences and
// products never overflow 64-bit arithmetic.
std::optional<int64_t> SmallInt(const ast::Number& n) {
  auto i = n.Int64();
  if (i && *i >= INT32_MIN && *i <= INT32_MAX) return i;
  return std::nullopt;
}

// One binary operator. `small` answers nullopt when its result does not apply (the operation then
// continues on the exact or floating path); an absent `exact` or `flt` skips that path.
struct ArithOp {
  ostrel::Result<std::optional<int64_t>> (*small)(int64_t, int64_t);
  ostrel::Status (*exact)(mpz_class& out, const mpz_class&, const mpz_class&);
  ostrel::Result<Float64m> (*flt)(Float64m, Float64m);
  const char* noFloat;
};

ostrel::Result<TermPtr> EvalArith(const ArithOp& op, const ast::Number& x, const ast::Number& y) {
  auto sx = SmallInt(x);
  auto sy = SmallInt(y);
  if (sx && sy) {
    OSTREL_ASSIGN_OR_RETURN(std::optional<int64_t> r, op.small(*sx, *sy));
    if (r) return ast::InternedTerm(*r);
  }
  if (op.exact != nullptr) {
    auto ex = NumberToBigInt(x);
    auto ey = ex ? NumberToBigInt(y) : ex;
    if (ex && ey) {
      mpz_class out;
      OSTREL_RETURN_IF_ERROR(op.exact(out, *ex, *ey));
      return BigIntToNumber(out);
    }
  }
  if (op.flt == nullptr) return ostrel::Unexpected(ostrel::Error(op.noFloat));
  OSTREL_ASSIGN_OR_RETURN(Float64m fx, NumberToFloat(x));
  OSTREL_ASSIGN_OR_RETURN(Float64m fy, NumberToFloat(y));
  OSTREL_ASSIGN_OR_RETURN(Float64m r, op.flt(fx, fy));
  return FloatToNumber(r);
}

using SmallRes = ostrel::Result<std::optional<int64_t>>;

const ArithOp kPlus{[](int64_t a, int64_t b) -> SmallRes { return a + b; },
                    [](mpz_class& o, const mpz_class& a, const mpz_class& b) -> Status {
                      o = a + b;
                      return ostrel::OkStatus();
                    },
                    [](Float64m a, Float64m b) -> ostrel::Result<Float64m> { return a + b; }, nullptr};
const ArithOp kMinus{[](int64_t a, int64_t b) -> SmallRes { return a - b; },
                     [](mpz_class& o, const mpz_class& a, const mpz_class& b) -> Status {
                       o = a - b;
                       return ostrel::OkStatus();
                     },
                     [](Float64m a, Float64m b) -> ostrel::Result<Float64m> { return a - b; }, nullptr};
const ArithOp kMul{[](int64_t a, int64_t b) -> SmallRes { return a * b; },
                   [](mpz_class& o, const mpz_class& a, const mpz_class& b) -> Status {
                     if (mpz_sizeinbase(a.get_mpz_t(), 10) + mpz_sizeinbase(b.get_mpz_t(), 10) > 2 * kMaxBigIntDigits) {
                       return Fail(ostrel::Error("number too big"));
                     }
                     o = a * b;
                     return ostrel::OkStatus();
                   },
                   [](Float64m a, Float64m b) -> ostrel::Result<Float64m> { return a * b; }, nullptr};
const ArithOp kDiv{[](int64_t a, int64_t b) -> SmallRes {
                     if (b == 0) return ostrel::Unexpected(ostrel::Error("divide by zero"));
                     if (a != 0 && a % b == 0) return a / b;
                     return std::nullopt;
                   },
                   nullptr,
                   [](Float64m a, Float64m b) -> ostrel::Result<Float64m> {
                     if (b == 0) return ostrel::Unexpected(ostrel::Error("divide by zero"));
                     return a / b;
                   },
                   nullptr};
const ArithOp kRem{[](int64_t a, int64_t b) -> SmallRes {
                     if (b == 0) return ostrel::Unexpected(ostrel::Error("modulo by zero"));
                     return a % b;
                   },
                   [](mpz_class& o, const mpz_class& a, const mpz_class& b) -> Status {
                     if (b == 0) return Fail(ostrel::Error("modulo by zero"));
                     mpz_tdiv_r(o.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
                     return ostrel::OkStatus();
                   },
                   nullptr, "modulo on floating-point number"};

BuiltinFunc Binary(const ArithOp& op) {
  return [&op](const BuiltinContext&, Operands ops, BuiltinIter iter) -> Status {
    OSTREL_ASSIGN_OR_RETURN(const ast::Number* a, NumberOperand(*ops[0]->get(), 1));
    OSTREL_ASSIGN_OR_RETURN(const ast::Number* b, NumberOperand(*ops[1]->get(), 2));
    OSTREL_ASSIGN_OR_RETURN(TermPtr r, EvalArith(op, *a, *b));
    return iter(r);
  };
}

// minus: numbers, or the difference of two sets.
Status Minus(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  const ast::Value* a = ops[0]->get();
  const ast::Value* b = ops[1]->get();
  const auto* na = a->As<ast::Number>();
  const auto* nb = b->As<ast::Number>();
  if (na && nb) {
    OSTREL_ASSIGN_OR_RETURN(TermPtr r, EvalArith(kMinus, *na, *nb));
    return iter(r);
  }
  const auto* sa = a->As<ast::Set>();
  const auto* sb = b->As<ast::Set>();
  if (sa && sb) {
    ast::Rc<ast::Set> d = sa->Diff(*sb);
    if (d->Len() == 0) return iter(ast::NewTerm(ast::EmptySet()));
    return iter(ast::NewTerm(d));
  }
  if (!na && !sa) return Fail(NewOperandTypeErr(1, *a, {"number", "set"}));
  if (nb) return Fail(NewOperandTypeErr(2, *b, {"set"}));
  return Fail(NewOperandTypeErr(2, *b, {"number"}));
}

// The rounding family: small integers stay as they are (abs takes the magnitude); other numbers go
// through the floating path.
struct UnaryOp {
  int64_t (*small)(int64_t);
  Float64m (*flt)(Float64m);
  bool integral;  // the floating result is an integer printed with every digit
};

BuiltinFunc Unary(const UnaryOp& op) {
  return [&op](const BuiltinContext&, Operands ops, BuiltinIter iter) -> Status {
    OSTREL_ASSIGN_OR_RETURN(const ast::Number* n, NumberOperand(*ops[0]->get(), 1));
    if (auto s = SmallInt(*n)) return iter(ast::InternedTerm(op.small(*s)));
    OSTREL_ASSIGN_OR_RETURN(Float64m f, NumberToFloat(*n));
    Float64m r = op.flt(f);
    if (op.integral) return iter(ast::NumberTerm(IntegralFloatText(r)));
    OSTREL_ASSIGN_OR_RETURN(TermPtr t, FloatToNumber(r));
    return iter(t);
  };
}

int64_t Same(int64_t i) { return i; }

const UnaryOp kAbs{[](int64_t i) { return i < 0 ? -i : i; }, [](Float64m f) { return std::fabs(f); }, false};
const UnaryOp kRound{Same,
                     [](Float64m f) {
                       // Ties away from zero; the sum is rounded to 64 bits before truncation.
                       volatile Float64m s = f >= 0 ? f + 0.5L : f - 0.5L;
                       return std::trunc(static_cast<Float64m>(s));
                     },
                     true};
const UnaryOp kCeil{Same,
                    [](Float64m f) {
                      Float64m t = std::trunc(f);
                      return t == f || f < 0 ? t : t + 1;
                    },
                    true};
const UnaryOp kFloor{Same,
                     [](Float64m f) {
                       Float64m t = std::trunc(f);
                       return t == f || f > 0 ? t : t - 1;
                     },
                     true};

}  // namespace

void RegisterArithmetic() {
  RegisterBuiltinFunc("plus", Binary(kPlus));
  RegisterBuiltinFunc("minus", Minus);
  RegisterBuiltinFunc("mul", Binary(kMul));
  RegisterBuiltinFunc("div", Binary(kDiv));
  RegisterBuiltinFunc("rem", Binary(kRem));
  RegisterBuiltinFunc("abs", Unary(kAbs));
  RegisterBuiltinFunc("round", Unary(kRound));
  RegisterBuiltinFunc("ceil", Unary(kCeil));
  RegisterBuiltinFunc("floor", Unary(kFloor));
}

}  // namespace pexo::topdown::builtins
