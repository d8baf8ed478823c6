#pragma once
// What body expressions are and the shallow variants of them that the compiler and the evaluator make:
// the tests of an expression's form, its operator and operands, and copies that differ only in their
// negation or their `with` modifiers. The variants share the terms and the modifiers of the expression
// they are made from, so neither may be changed through them.
#include <vector>

#include "internal/core/result.h"
#include "pexo/ast/policy.h"
#include "pexo/ast/term.h"
#include "pexo/ast/varset.h"
#include "pexo/ast/visit.h"

namespace pexo::ast {

// The form of the terms: a call, an every, a negated body, a some declaration, a logical and or or.
bool IsCall(const Expr& e);
bool IsEvery(const Expr& e);
bool IsNot(const Expr& e);
bool IsSome(const Expr& e);
bool IsAnd(const Expr& e);
bool IsOr(const Expr& e);
// Negated, or its terms are a negated body.
bool IsNegated(const Expr& e);
// A call whose operator is the one-variable reference `eq` (written `=`), or `assign` (`:=`).
bool IsEquality(const Expr& e);
bool IsAssignment(const Expr& e);

// The operator reference of a call, or nothing for other forms and non-reference operators.
const Ref* Operator(const Expr& e);
// The first term of a call, or nothing.
TermPtr OperatorTerm(const Expr& e);
// The operand at position `i` (0 is the first after the operator), or nothing.
TermPtr Operand(const Expr& e, size_t i);
// The operands of a call; empty for other forms.
std::vector<TermPtr> Operands(const Expr& e);
// Replaces the operator of a call. Fails for an expression whose terms are not a non-empty call.
[[nodiscard]] ostrel::Status SetOperator(Expr& e, TermPtr op);

// A new expression with the fields of `e` (the same terms) and copies of its modifiers.
ExprPtr CopyWithoutTerms(const Expr& e);
// The same expression with the negation flipped and no modifiers.
ExprPtr ComplementNoWith(const Expr& e);
// The same expression with one more modifier, `with target as value`; `e` keeps its own list.
ExprPtr IncludeWith(const Expr& e, TermPtr target, TermPtr value);
// The same expression without modifiers.
ExprPtr NoWith(const Expr& e);

// The variables of the expression, collected with the given parameters.
VarSet Vars(const Expr& e, VarVisitorParams params = {});
VarSet Vars(const Body& b, VarVisitorParams params = {});
// The variables an every declares: its key and value.
VarSet KeyValueVars(const Every& e);

}  // namespace pexo::ast
