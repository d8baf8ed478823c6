// Number ranges and random integers. Ranges over small operands yield shared integer terms; others
// take an arbitrary-precision path that watches cancellation. A range takes its length from the
// evaluation's value budget before it is built, and is bounded in length without one.
#include <random>

#include "pexo/topdown/builtins/bigint.h"
#include "pexo/topdown/builtins/values.h"
#include "pexo/topdown/errors.h"

namespace pexo::topdown::builtins {
namespace {

// The longest range one call may build in an evaluation without a value budget.
constexpr uint64_t kMaxRangeLength = 1'000'000;

bool Cheap(const ast::Value& v, int64_t* out) {
  auto i = IntOperand(v, 1);
  if (!i || *i < -1 || *i > 512) return false;
  *out = *i;
  return true;
}

ostrel::Result<TermPtr> CheapRange(const BuiltinContext& bctx, int64_t a, int64_t b, int64_t step) {
  // The elements are shared terms: the array holds a slot for each.
  const int64_t n = (b < a ? a - b : b - a) / step + 1;
  OSTREL_RETURN_IF_ERROR(bctx.TakeValues(n, n * kSlotBytes));
  std::vector<TermPtr> out;
  if (b < a) {
    for (int64_t c = a; c >= b; c -= step) out.push_back(ast::InternedTerm(c));
  } else {
    for (int64_t c = a; c <= b; c += step) out.push_back(ast::InternedTerm(c));
  }
  return ast::ArrayTerm(ast::TermList(std::move(out)));
}

ostrel::Result<TermPtr> Range(const BuiltinContext& bctx, std::string_view name, mpz_class a, const mpz_class& b,
                              const mpz_class& step) {
  bool up = a <= b;
  mpz_class span = up ? mpz_class(b - a) : mpz_class(a - b);
  mpz_class len = span / step + 1;
  if (bctx.Values == nullptr && len > kMaxRangeLength) {
    return ostrel::Unexpected(NewBoundErr("range would exceed " + std::to_string(kMaxRangeLength) + " numbers"));
  }
  // A length past any budget takes all of it.
  const int64_t n = len.fits_slong_p() ? len.get_si() : INT64_MAX;
  OSTREL_RETURN_IF_ERROR(
      bctx.TakeValues(n, n > INT64_MAX / (kValueBytes + kSlotBytes) ? INT64_MAX : n * (kValueBytes + kSlotBytes)));
  std::vector<TermPtr> out;
  out.reserve(static_cast<size_t>(n));
  while (up ? a <= b : a >= b) {
    if (bctx.Cancel != nullptr && bctx.Cancel->Cancelled()) {
      return ostrel::Unexpected(NewHalt(
          NewError(CancelErr, nullptr, std::string(name) + ": timed out before generating all numbers in range")));
    }
    out.push_back(BigIntToNumber(a));
    if (up) {
      a += step;
    } else {
      a -= step;
    }
  }
  return ast::ArrayTerm(ast::TermList(std::move(out)));
}

Status NumbersRange(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  int64_t a = 0;
  int64_t b = 0;
  if (Cheap(*ops[0]->get(), &a) && Cheap(*ops[1]->get(), &b)) {
    OSTREL_ASSIGN_OR_RETURN(TermPtr r, CheapRange(bctx, a, b, 1));
    return iter(r);
  }
  OSTREL_ASSIGN_OR_RETURN(mpz_class x, BigIntOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(mpz_class y, BigIntOperand(*ops[1]->get(), 2));
  OSTREL_ASSIGN_OR_RETURN(TermPtr r, Range(bctx, "numbers.range", std::move(x), y, mpz_class(1)));
  return iter(r);
}

ostrel::Error StepErr() { return ostrel::Error("numbers.range_step: step must be a positive integer"); }

Status NumbersRangeStep(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  int64_t a = 0;
  int64_t b = 0;
  int64_t s = 0;
  if (Cheap(*ops[0]->get(), &a) && Cheap(*ops[1]->get(), &b) && Cheap(*ops[2]->get(), &s)) {
    if (s <= 0) return Fail(StepErr());
    OSTREL_ASSIGN_OR_RETURN(TermPtr r, CheapRange(bctx, a, b, s));
    return iter(r);
  }
  OSTREL_ASSIGN_OR_RETURN(mpz_class x, BigIntOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(mpz_class y, BigIntOperand(*ops[1]->get(), 2));
  OSTREL_ASSIGN_OR_RETURN(mpz_class step, BigIntOperand(*ops[2]->get(), 3));
  if (step <= 0) return Fail(StepErr());
  OSTREL_ASSIGN_OR_RETURN(TermPtr r, Range(bctx, "numbers.range_step", std::move(x), y, step));
  return iter(r);
}

// Without a query's random source (a direct call): a generator kept in the per-query cache and seeded
// once from the platform's source.
std::mt19937_64* Generator(const BuiltinContext& bctx, std::shared_ptr<void>& keep) {
  static const std::string kKey = "rand.intn\x1fgenerator";
  if (bctx.Cache != nullptr) keep = bctx.Cache->Get(kKey);
  if (!keep) {
    std::random_device rd;
    uint64_t seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    keep = std::make_shared<std::mt19937_64>(seed);
    if (bctx.Cache != nullptr) bctx.Cache->Put(kKey, keep);
  }
  return static_cast<std::mt19937_64*>(keep.get());
}

Status RandIntn(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view str, StringOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(int64_t n, IntOperand(*ops[1]->get(), 2));
  if (n == 0) return iter(ast::InternedTerm(int64_t{0}));
  // The magnitude as unsigned, so that -2^63 has one.
  uint64_t bound = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // A key kind of its own: no other built-in's key begins with it.
  std::string key = "randIntCachingKey\x1f" + ast::StringTerm(str)->String() + "-" + std::to_string(bound);
  if (bctx.Cache != nullptr) {
    if (auto hit = bctx.Cache->Get(key)) return iter(*static_cast<TermPtr*>(hit.get()));
  }
  std::shared_ptr<void> keep;
  std::mt19937_64* gen = nullptr;
  if (bctx.Seed != nullptr) {
    OSTREL_ASSIGN_OR_RETURN(gen, bctx.Rand());
  } else {
    gen = Generator(bctx, keep);
  }
  uint64_t drawn = std::uniform_int_distribution<uint64_t>(0, bound - 1)(*gen);
  TermPtr t = drawn <= 512 ? ast::InternedTerm(static_cast<int64_t>(drawn)) : ast::NumberTerm(std::to_string(drawn));
  OSTREL_RETURN_IF_ERROR(bctx.CachePut(std::move(key), std::make_shared<TermPtr>(t), kValueBytes));
  return iter(t);
}

}  // namespace

void RegisterNumbers() {
  RegisterBuiltinFunc("numbers.range", NumbersRange);
  RegisterBuiltinFunc("numbers.range_step", NumbersRangeStep);
  RegisterBuiltinFunc("rand.intn", RandIntn);
}

}  // namespace pexo::topdown::builtins
