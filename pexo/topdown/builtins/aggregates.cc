// Aggregates over arrays and sets (count, sum, product, max, min, sort, all, any) and the
// membership tests behind the `in` operator.
#include <cmath>

#include "internal/core/utf8.h"
#include "pexo/topdown/builtins/bigint.h"
#include "pexo/topdown/builtins/values.h"

namespace pexo::topdown::builtins {
namespace {

// The elements of an array (in order) or a set (ascending); false for other kinds.
bool Elements(const ast::Value& v, std::vector<TermPtr>& out) {
  // `out` is overwritten for both kinds and left untouched when the result is false.
  if (const auto* a = v.As<ast::Array>()) {
    out.assign(a->Elems().begin(), a->Elems().end());
    return true;
  }
  if (const auto* s = v.As<ast::Set>()) {
    out.clear();
    out.reserve(s->Len());
    for (const ast::SetMember& m : s->Slice()) out.push_back(m.term);
    return true;
  }
  return false;
}

// Strings count code points, not bytes, so "é" counts 1 although UTF-8 stores it in two bytes.
// Objects count their keys.
Status Count(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  const ast::Value* v = ops[0]->get();
  size_t n = 0;
  if (const auto* a = v->As<ast::Array>()) {
    n = a->Len();
  } else if (const auto* o = v->As<ast::Object>()) {
    n = o->Len();
  } else if (const auto* s = v->As<ast::Set>()) {
    n = s->Len();
  } else if (const auto* str = v->As<ast::StringValue>()) {
    n = ostrel::RuneCount(str->text());
  } else {
    return Fail(NewOperandTypeErr(1, *v, {"array", "object", "set", "string"}));
  }
  return iter(ast::InternedTerm(static_cast<int64_t>(n)));
}

ostrel::Error NotNumber(const ast::Value& coll, const ast::Value& elem) {
  return NewOperandElementErr(1, coll, elem, {"number"});
}

// Up to three passes over the elements, each starting from the first: int64, then big integers,
// then floating point. A pass gives up at the first element it can't represent. Non-numbers are
// reported only by the last pass, so [1, "a"] fails the first two at "a" and gets its error from
// the third. An empty collection sums to 0 in the first.
Status Sum(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  const ast::Value& coll = *ops[0]->get();
  std::vector<TermPtr> elems;
  if (!Elements(coll, elems)) return Fail(NewOperandTypeErr(1, coll, {"set", "array"}));
  // Machine integers with an overflow test before each addition.
  int64_t total = 0;
  bool machine = true;
  for (const TermPtr& e : elems) {
    const auto* n = e->get()->As<ast::Number>();
    auto i = n ? n->Int64() : std::nullopt;
    // On overflow the builtin stores the wrapped sum in total, so the value is useless after the
    // break and the next pass must start from zero.
    if (!i || __builtin_add_overflow(total, *i, &total)) {
      machine = false;
      break;
    }
  }
  if (machine) return iter(ast::InternedTerm(total));
  // Exact integers of any size.
  mpz_class exact = 0;
  bool isExact = true;
  for (const TermPtr& e : elems) {
    const auto* n = e->get()->As<ast::Number>();
    // A non-number is turned into an error here only to leave the exact pass; the message is never
    // shown.
    auto z = n ? NumberToBigInt(*n) : ostrel::Result<mpz_class>(ostrel::Unexpected(ostrel::Error("")));
    if (!z) {
      isExact = false;
      break;
    }
    exact += *z;
  }
  if (isExact) return iter(BigIntToNumber(exact));
  // The running sum keeps the wide type throughout and is turned into a number once at the end,
  // unlike Product, which rounds at each step.
  Float64m f = 0;
  for (const TermPtr& e : elems) {
    const auto* n = e->get()->As<ast::Number>();
    if (n == nullptr) return Fail(NotNumber(coll, *e->get()));
    OSTREL_ASSIGN_OR_RETURN(Float64m x, NumberToFloat(*n));
    f += x;
  }
  OSTREL_ASSIGN_OR_RETURN(TermPtr r, FloatToNumber(f));
  return iter(r);
}

// a * b rounded once to 53 bits: the exact product is hi + lo at 64 bits, and a 64-bit result that
// lies exactly between two 53-bit values is settled by the sign of lo.
double MulRound53(double a, Float64m b) {
  Float64m hi = static_cast<Float64m>(a) * b;
  // The fused multiply-add computes a * b - hi with a single rounding, which yields the part of
  // the product that hi lost.
  Float64m lo = std::fma(static_cast<Float64m>(a), b, -hi);
  double d = static_cast<double>(hi);
  Float64m err = hi - static_cast<Float64m>(d);
  // With lo zero, hi is the exact product and the conversion to d was the only rounding. With err
  // zero, d equals hi and there is no tie to settle. An infinite d has no useful neighbour.
  if (lo != 0 && err != 0 && std::isfinite(d)) {
    // `other` is the neighbour of d on the side where hi lies, the second candidate in a tie.
    double other = std::nextafter(d, err > 0 ? INFINITY : -INFINITY);
    Float64m half = (static_cast<Float64m>(other) - static_cast<Float64m>(d)) / 2;
    // Take hi = 2^53 + 1, where doubles are 2 apart: d becomes 2^53, other is 2^53 + 2, and err
    // and half are both 1. A positive lo puts the true product above the midpoint, so other is
    // nearer; a negative lo leaves d right.
    if (err == half && ((lo > 0) == (err > 0))) d = other;
  }
  return d;
}

// Like Sum but with two passes, exact integers and then floating point. An empty collection gives
// 1.
Status Product(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  const ast::Value& coll = *ops[0]->get();
  std::vector<TermPtr> elems;
  if (!Elements(coll, elems)) return Fail(NewOperandTypeErr(1, coll, {"set", "array"}));
  mpz_class exact = 1;
  bool isExact = true;
  size_t digits = 0;
  for (const TermPtr& e : elems) {
    const auto* n = e->get()->As<ast::Number>();
    auto z = n ? NumberToBigInt(*n) : ostrel::Result<mpz_class>(ostrel::Unexpected(ostrel::Error("")));
    if (!z) {
      isExact = false;
      break;
    }
    // Digit counts are added up and tested before each multiplication, which bounds the size of
    // the product before any work is spent on it. The test looks at lengths only, so a zero among
    // the factors doesn't exempt an oversized list.
    digits += mpz_sizeinbase(z->get_mpz_t(), 10);
    if (digits > 2 * kMaxBigIntDigits) return Fail(ostrel::Error("number too big"));
    exact *= *z;
  }
  if (isExact) return iter(BigIntToNumber(exact));
  double acc = 1;
  for (const TermPtr& e : elems) {
    const auto* n = e->get()->As<ast::Number>();
    if (n == nullptr) return Fail(NotNumber(coll, *e->get()));
    OSTREL_ASSIGN_OR_RETURN(Float64m x, NumberToFloat(*n));
    // The accumulator is a double, so each step rounds to 53 bits, and the order of the elements
    // can influence the last digits.
    acc = MulRound53(acc, x);
  }
  OSTREL_ASSIGN_OR_RETURN(TermPtr r, FloatToNumber(static_cast<Float64m>(acc), true));
  return iter(r);
}

Status MaxMin(bool max, Operands ops, BuiltinIter iter) {
  const ast::Value& coll = *ops[0]->get();
  if (const auto* a = coll.As<ast::Array>()) {
    // Returning without calling iter yields no result at all, which differs from yielding null or
    // an error. Empty sets do the same below.
    if (a->Len() == 0) return ostrel::OkStatus();
    // Among elements that compare equal the last one wins.
    ast::ValuePtr cur = max ? ast::ValuePtr(ast::InternedNullValue()) : a->Elem(0)->value();
    for (const TermPtr& e : a->Elems()) {
      int c = ast::Compare(cur.get(), e->get());
      if (max ? c <= 0 : c >= 0) cur = e->value();
    }
    return iter(ast::NewTerm(cur));
  }
  if (const auto* s = coll.As<ast::Set>()) {
    if (s->Len() == 0) return ostrel::OkStatus();
    auto view = s->Slice();
    // A set's slice is ascending, so the extremes sit at its ends and no scan is needed.
    return iter(max ? view[view.size() - 1].term : view[0].term);
  }
  return Fail(NewOperandTypeErr(1, coll, {"set", "array"}));
}

Status Sort(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  const ast::Value& coll = *ops[0]->get();
  if (const auto* a = coll.As<ast::Array>()) return iter(ast::NewTerm(a->Sorted()));
  if (const auto* s = coll.As<ast::Set>()) return iter(ast::NewTerm(s->Sorted()));
  return Fail(NewOperandTypeErr(1, coll, {"set", "array"}));
}

// The pointer test is a shortcut for the shared interned term; a true held in another term is
// caught by the value comparison.
bool IsTrue(const TermPtr& t) {
  return t.get() == ast::internedBooleanTerm(true).get() ||
         ast::ValueEqual(*t->get(), *ast::internedBooleanValue(true));
}

Status All(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  const ast::Value& coll = *ops[0]->get();
  bool all = true;
  if (const auto* a = coll.As<ast::Array>()) {
    // Looks for a counterexample and stops at the first one, so an empty collection gives true.
    // Non-boolean elements count as not true rather than as errors.
    all = !a->Until([](const TermPtr& e) { return !IsTrue(e); });
  } else if (const auto* s = coll.As<ast::Set>()) {
    all = !s->Until([](const TermPtr& e) { return !IsTrue(e); });
  } else {
    return Fail(NewOperandTypeErr(1, coll, {"array", "set"}));
  }
  return iter(ast::InternedTerm(all));
}

Status Any(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  const ast::Value& coll = *ops[0]->get();
  bool any = false;
  if (const auto* a = coll.As<ast::Array>()) {
    any = a->Until([](const TermPtr& e) { return IsTrue(e); });
  } else if (const auto* s = coll.As<ast::Set>()) {
    // A set is asked directly for true instead of being walked; an empty one gives false.
    any = s->Len() > 0 && s->Contains(*ast::internedBooleanTerm(true));
  } else {
    return Fail(NewOperandTypeErr(1, coll, {"array", "set"}));
  }
  return iter(ast::InternedTerm(any));
}

// x in coll
Status Member(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  // Objects are searched by value, not by key: 1 in {"a": 1} is true, "a" in it is false. A
  // collection of another kind gives false, not an error.
  const ast::Value* c = ops[1]->get();
  const TermPtr& x = ops[0];
  bool found = false;
  if (const auto* a = c->As<ast::Array>()) {
    found = a->Until([&](const TermPtr& e) { return e->Equal(*x); });
  } else if (const auto* s = c->As<ast::Set>()) {
    found = s->Contains(*x);
  } else if (const auto* o = c->As<ast::Object>()) {
    found = o->Until([&](const TermPtr&, const TermPtr& v) { return v->Equal(*x); });
  }
  return iter(ast::InternedTerm(found));
}

// k, v in coll
Status MemberWithKey(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  const ast::Value* c = ops[2]->get();
  bool found = false;
  if (const auto* s = c->As<ast::Set>()) {
    // A set member serves as its own key, so 3, 3 in {3} holds and 3, 4 in {3} doesn't.
    found = s->Contains(*ops[0]) && ops[0]->Equal(*ops[1]);
  } else if (c->As<ast::Array>() || c->As<ast::Object>()) {
    // Arrays are looked up by index and objects by key; a null result means there is no such entry
    // and becomes false.
    TermPtr v = ops[2]->Get(ops[0]);
    found = v && v->Equal(*ops[1]);
  }
  return iter(ast::InternedTerm(found));
}

}  // namespace

void RegisterAggregates() {
  RegisterBuiltinFunc("count", Count);
  RegisterBuiltinFunc("sum", Sum);
  RegisterBuiltinFunc("product", Product);
  RegisterBuiltinFunc("max",
                      [](const BuiltinContext&, Operands ops, BuiltinIter iter) { return MaxMin(true, ops, iter); });
  RegisterBuiltinFunc("min",
                      [](const BuiltinContext&, Operands ops, BuiltinIter iter) { return MaxMin(false, ops, iter); });
  RegisterBuiltinFunc("sort", Sort);
  RegisterBuiltinFunc("all", All);
  RegisterBuiltinFunc("any", Any);
  // Operand order differs from the aggregates: the collection comes last, after x for member_2 and
  // after the key and value for member_3.
  RegisterBuiltinFunc("internal.member_2", Member);
  RegisterBuiltinFunc("internal.member_3", MemberWithKey);
}

}  // namespace pexo::topdown::builtins
