// object.subset: whether the second operand is contained in the first (objects recursively, sets as
// subsets, arrays as contiguous runs, a set in an array by membership).
#include "pexo/topdown/builtins/values.h"

namespace pexo::topdown::builtins {
namespace {

// The callback reports a member that super lacks, so the answer is the negation of Until. An empty
// sub is contained in any set.
bool SetSubset(const ast::Set& super, const ast::Set& sub) {
  return !sub.Until([&](const TermPtr& m) { return !super.Contains(*m); });
}

bool ArraySubset(const ast::Array& super, const ast::Array& sub) {
  size_t n = super.Len();
  size_t m = sub.Len();
  if (n < m) return false;
  if (super.Equal(sub)) return true;
  size_t i = 0;
  size_t j = 0;
  // i is where the run is tried in super, j how many elements have matched. For [1,1,2] and [1,2]
  // the try at 0 fails at j = 1, then the one at 1 succeeds.
  while (true) {
    if (j == m) return true;
    // Elements of sub are left but super has ended, so no later start can fit either.
    if (i + j >= n) return false;
    if (super.Elem(i + j)->Equal(*sub.Elem(j))) {
      ++j;
    } else {
      ++i;
      j = 0;
    }
  }
}

// Order and repeats in the array don't matter: each member of the set just has to equal some
// element.
bool ArraySetSubset(const ast::Array& super, const ast::Set& sub) {
  return !sub.Until([&](const TermPtr& m) { return !super.Until([&](const TermPtr& e) { return e->Equal(*m); }); });
}

// The callback returns true for an entry that is not contained. A key must exist in super, with a
// value that is equal or, for two objects, sets or arrays, contains the other.
bool ObjectSubset(const ast::Object& super, const ast::Object& sub) {
  return !sub.Until([&](const TermPtr& k, const TermPtr& v) {
    TermPtr sv = super.Get(*k);
    if (!sv) return true;
    if (sv->Equal(*v)) return false;
    const ast::Value* a = sv->get();
    const ast::Value* b = v->get();
    if (a->As<ast::Object>() && b->As<ast::Object>())
      return !ObjectSubset(*a->As<ast::Object>(), *b->As<ast::Object>());
    if (a->As<ast::Set>() && b->As<ast::Set>()) return !SetSubset(*a->As<ast::Set>(), *b->As<ast::Set>());
    if (a->As<ast::Array>() && b->As<ast::Array>()) return !ArraySubset(*a->As<ast::Array>(), *b->As<ast::Array>());
    // Differing scalars and values of different kinds end here, including a set under an array,
    // which is accepted only at the top level.
    return true;
  });
}

Status ObjectSubsetBuiltin(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  const ast::Value* a = ops[0]->get();
  const ast::Value* b = ops[1]->get();
  bool r = false;
  if (a->As<ast::Object>() && b->As<ast::Object>()) {
    r = ObjectSubset(*a->As<ast::Object>(), *b->As<ast::Object>());
  } else if (a->As<ast::Set>() && b->As<ast::Set>()) {
    r = SetSubset(*a->As<ast::Set>(), *b->As<ast::Set>());
  } else if (a->As<ast::Array>() && b->As<ast::Array>()) {
    r = ArraySubset(*a->As<ast::Array>(), *b->As<ast::Array>());
  } else if (a->As<ast::Array>() && b->As<ast::Set>()) {
    // Works in this direction only; an array as the second operand with a set as the first fails
    // below.
    r = ArraySetSubset(*a->As<ast::Array>(), *b->As<ast::Set>());
  } else {
    return Fail(NewOperandErrText("both arguments object.subset must be of the same type or array and set"));
  }
  return iter(ast::InternedTerm(r));
}

}  // namespace

void RegisterSubset() { RegisterBuiltinFunc("object.subset", ObjectSubsetBuiltin); }

}  // namespace pexo::topdown::builtins
