// The set operators (& and |) and the set functions over one set of sets.
#include "pexo/topdown/builtins/values.h"

namespace pexo::topdown::builtins {
namespace {

// Implements the set operators and the two functions that fold a set of sets into one. Operands
// are type-checked before any shortcut for empty sets, so a wrong type is reported even when the
// other side is empty. Where a result equals an existing set, that set or its term is handed on
// instead of being rebuilt.
TermPtr EmptySetTerm() { return ast::NewTerm(ast::EmptySet()); }

Status And(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(const ast::Set* a, SetOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(const ast::Set* b, SetOperand(*ops[1]->get(), 2));
  if (a->Len() == 0 || b->Len() == 0) return iter(EmptySetTerm());
  ast::Rc<ast::Set> r = a->Intersect(*b);
  if (r->Len() == 0) return iter(EmptySetTerm());
  return iter(ast::NewTerm(r));
}

Status Or(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(const ast::Set* a, SetOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(const ast::Set* b, SetOperand(*ops[1]->get(), 2));
  // Union with an empty set is the other operand, so its term is passed on as it is.
  if (a->Len() == 0) return iter(ops[1]);
  if (b->Len() == 0) return iter(ops[0]);
  return iter(ast::NewTerm(a->Union(*b)));
}

Status SetDiff(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(const ast::Set* a, SetOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(const ast::Set* b, SetOperand(*ops[1]->get(), 2));
  return iter(ast::NewTerm(a->Diff(*b)));
}

Status Intersection(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(const ast::Set* s, SetOperand(*ops[0]->get(), 1));
  // Without this exit the loop would never run and acc would still be null when the term is made.
  if (s->Len() == 0) return iter(EmptySetTerm());
  ast::Rc<ast::Set> acc;
  for (const ast::SetMember& m : s->Slice()) {
    const auto* ms = m.term->get()->As<ast::Set>();
    if (ms == nullptr) return Fail(NewOperandTypeErr(1, *m.term->get(), {"set"}));
    // The first member is shared as the starting value, and later ones narrow it: {{1, 2}, {2, 3}}
    // gives {2}. Intersect works on a const set and returns its result separately, so the shared
    // member is not changed despite the cast. The loop goes on after acc becomes empty, so a later
    // member that is not a set still raises an error.
    acc = acc ? acc->Intersect(*ms) : ast::Rc<ast::Set>::Share(const_cast<ast::Set*>(ms));
  }
  return iter(ast::NewTerm(acc));
}

Status Union(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(const ast::Set* s, SetOperand(*ops[0]->get(), 1));
  // The first pass checks every member's type, which lets the second use the cast result without a
  // null test. The total counts duplicates: {{1, 2}, {2, 3}} reserves 4 places for a result of 3
  // members.
  size_t total = 0;
  for (const ast::SetMember& m : s->Slice()) {
    const auto* ms = m.term->get()->As<ast::Set>();
    if (ms == nullptr) return Fail(NewOperandTypeErr(1, *m.term->get(), {"set"}));
    total += ms->Len();
  }
  std::vector<TermPtr> members;
  members.reserve(total);
  for (const ast::SetMember& m : s->Slice()) {
    for (const ast::SetMember& e : m.term->get()->As<ast::Set>()->Slice()) members.push_back(e.term);
  }
  return iter(ast::NewTerm(ast::Set::New(ast::TermSpan(members.data(), members.size()))));
}

}  // namespace

void RegisterSets() {
  RegisterBuiltinFunc("and", And);
  RegisterBuiltinFunc("or", Or);
  RegisterBuiltinFunc("set_diff", SetDiff);
  RegisterBuiltinFunc("intersection", Intersection);
  RegisterBuiltinFunc("union", Union);
}

}  // namespace pexo::topdown::builtins
