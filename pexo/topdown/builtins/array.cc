// The array functions. Where the result equals an operand, the operand's own term is yielded.
#include <algorithm>

#include "pexo/topdown/builtins/values.h"

namespace pexo::topdown::builtins {
namespace {

// Each function checks its operands, returns early where no new array is needed, and otherwise
// copies element terms into a fresh vector that becomes the result. The operands are never
// modified; result and operand share the element terms. The functions keep no state and don't
// depend on each other.
Status Concat(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(const ast::Array* a, ArrayOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(const ast::Array* b, ArrayOperand(*ops[1]->get(), 2));
  if (a->Len() == 0) return iter(ops[1]);
  if (b->Len() == 0) return iter(ops[0]);
  std::vector<TermPtr> out;
  for (const TermPtr& e : a->Elems()) out.push_back(e);
  for (const TermPtr& e : b->Elems()) out.push_back(e);
  return iter(ast::ArrayTerm(ast::TermList(std::move(out))));
}

// Removes one level only: [1, [2, [3]]] becomes [1, 2, [3]]. Empty inner arrays vanish.
Status Flatten(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(const ast::Array* a, ArrayOperand(*ops[0]->get(), 1));
  bool nested = a->Until([](const TermPtr& e) { return e->get()->As<ast::Array>() != nullptr; });
  if (!nested) return iter(ops[0]);
  std::vector<TermPtr> out;
  for (const TermPtr& e : a->Elems()) {
    if (const auto* inner = e->get()->As<ast::Array>()) {
      for (const TermPtr& x : inner->Elems()) out.push_back(x);
    } else {
      out.push_back(e);
    }
  }
  return iter(ast::ArrayTerm(ast::TermList(std::move(out))));
}

Status Slice(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(const ast::Array* a, ArrayOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(int64_t start, IntOperand(*ops[1]->get(), 2));
  OSTREL_ASSIGN_OR_RETURN(int64_t stop, IntOperand(*ops[2]->get(), 3));
  int64_t n = static_cast<int64_t>(a->Len());
  // stop has to be clamped first, since it is the upper bound for start. Out-of-range or crossed
  // bounds thus give a shorter or empty array instead of an error: with 4 elements, start 3 and
  // stop 1 become 1 and 1, which selects nothing.
  stop = std::clamp<int64_t>(stop, 0, n);
  start = std::clamp<int64_t>(start, 0, stop);
  if (start == 0 && stop == n) return iter(ops[0]);
  std::vector<TermPtr> out;
  for (int64_t i = start; i < stop; ++i) out.push_back(a->Elem(static_cast<size_t>(i)));
  return iter(ast::ArrayTerm(ast::TermList(std::move(out))));
}

Status Reverse(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(const ast::Array* a, ArrayOperand(*ops[0]->get(), 1));
  if (a->Len() == 0) return iter(ast::NewTerm(ast::InternedEmptyArray()));
  if (a->Len() == 1) return iter(ops[0]);
  std::vector<TermPtr> out;
  // Counts from Len() down to 1 and reads i - 1, because an unsigned index can't go below zero to
  // end the loop.
  for (size_t i = a->Len(); i > 0; --i) out.push_back(a->Elem(i - 1));
  return iter(ast::ArrayTerm(ast::TermList(std::move(out))));
}

}  // namespace

void RegisterArrays() {
  RegisterBuiltinFunc("array.concat", Concat);
  RegisterBuiltinFunc("array.flatten", Flatten);
  RegisterBuiltinFunc("array.slice", Slice);
  RegisterBuiltinFunc("array.reverse", Reverse);
}

}  // namespace pexo::topdown::builtins
