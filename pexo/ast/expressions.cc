/*
 * Answers questions about the form of a body expression, reads or replaces the operator of a call,
 * and makes shallow variants of expressions. A call is a vector of terms with the operator at
 * index 0 and the operands after it, and the accessors here rest on that layout. The variants
 * start as a copy of the whole Expr, and the variable collectors hand their walk to VarVisitor.
 */
#include "pexo/ast/expressions.h"

#include <utility>

namespace pexo::ast {
namespace {

bool IsCallToVar(const Expr& e, std::string_view name) {
  const Ref* op = Operator(e);
  // The reference must be a single variable, so a longer one that merely starts with eq or assign
  // does not match.
  if (op == nullptr || op->size() != 1) return false;
  const Var* v = (*op)[0]->get()->As<Var>();
  return v != nullptr && v->name() == name;
}

template <class T>
bool Holds(const Expr& e) {
  const T* p = std::get_if<T>(&e.Terms);
  // A form whose pointer is null counts as not held, so callers can rely on a true answer to
  // follow the pointer.
  return p != nullptr && *p;
}

}  // namespace

bool IsCall(const Expr& e) { return e.IsCall(); }
bool IsEvery(const Expr& e) { return Holds<std::shared_ptr<Every>>(e); }
bool IsNot(const Expr& e) { return Holds<Rc<Not>>(e); }
bool IsSome(const Expr& e) { return Holds<std::shared_ptr<SomeDecl>>(e); }
bool IsAnd(const Expr& e) { return Holds<std::shared_ptr<LogicalAnd>>(e); }
bool IsOr(const Expr& e) { return Holds<std::shared_ptr<LogicalOr>>(e); }
bool IsNegated(const Expr& e) { return e.Negated || IsNot(e); }
bool IsEquality(const Expr& e) { return IsCallToVar(e, "eq"); }
bool IsAssignment(const Expr& e) { return IsCallToVar(e, "assign"); }

const Ref* Operator(const Expr& e) {
  const auto* call = e.CallTerms();
  // A missing operator term or value gives null, like a call without terms.
  if (call == nullptr || call->empty() || !(*call)[0] || !(*call)[0]->get()) return nullptr;
  return (*call)[0]->get()->As<Ref>();
}

TermPtr OperatorTerm(const Expr& e) {
  const auto* call = e.CallTerms();
  return call == nullptr || call->empty() ? nullptr : (*call)[0];
}

TermPtr Operand(const Expr& e, size_t i) {
  const auto* call = e.CallTerms();
  // The operator takes index 0, so operand i sits at i + 1. With three terms, operand 1 is the
  // last one and operand 2 gives null.
  return call == nullptr || call->size() <= i + 1 ? nullptr : (*call)[i + 1];
}

std::vector<TermPtr> Operands(const Expr& e) {
  const auto* call = e.CallTerms();
  if (call == nullptr || call->empty()) return {};
  return std::vector<TermPtr>(call->begin() + 1, call->end());
}

ostrel::Status SetOperator(Expr& e, TermPtr op) {
  auto* call = std::get_if<std::vector<TermPtr>>(&e.Terms);
  if (call == nullptr) return ostrel::Unexpected(ostrel::Error("illegal operator: the expression is not a call"));
  // An empty call has no slot 0 to assign to, so it must be refused before the write below.
  if (call->empty()) return ostrel::Unexpected(ostrel::Error("illegal operator: the call has no terms"));
  (*call)[0] = std::move(op);
  return ostrel::OkStatus();
}

ExprPtr CopyWithoutTerms(const Expr& e) {
  // Copies the term pointers along with the other fields; only the modifiers are then replaced by
  // copies of their own.
  auto out = std::make_shared<Expr>(e);
  for (auto& w : out->With) {
    if (w) w = w->Copy();
  }
  return out;
}

ExprPtr ComplementNoWith(const Expr& e) {
  auto out = NoWith(e);
  // NoWith has copied the flag, so it is set from e. The terms stay as they are.
  out->Negated = !e.Negated;
  return out;
}

ExprPtr IncludeWith(const Expr& e, TermPtr target, TermPtr value) {
  auto out = std::make_shared<Expr>(e);
  auto w = std::make_shared<With>();
  w->Target = std::move(target);
  w->Value = std::move(value);
  // The vector belongs to the copy, so the list of e does not grow, though the earlier modifiers
  // are shared by both.
  out->With.push_back(std::move(w));
  return out;
}

ExprPtr NoWith(const Expr& e) {
  auto out = std::make_shared<Expr>(e);
  out->With.clear();
  return out;
}

VarSet Vars(const Expr& e, VarVisitorParams params) {
  VarVisitor vis(std::move(params));
  vis.Walk(e);
  return vis.Vars();
}

VarSet Vars(const Body& b, VarVisitorParams params) {
  VarVisitor vis(std::move(params));
  vis.Walk(b);
  return vis.Vars();
}

VarSet KeyValueVars(const Every& e) {
  VarVisitor vis;
  // Either part may be absent and then adds nothing; one visitor gathers both into a single set.
  if (e.Key) vis.Walk(*e.Key);
  if (e.Value) vis.Walk(*e.Value);
  return vis.Vars();
}

}  // namespace pexo::ast
