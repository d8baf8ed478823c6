#pragma once
// The reference checker of the type checker and the walk over the closures of an expression.
#include <functional>
#include <memory>

#include "pexo/ast/check.h"
#include "pexo/ast/errors.h"
#include "pexo/ast/policy.h"
#include "pexo/ast/ref.h"

namespace pexo::ast {
class TypeEnv;
class TypeTreeNode;
}  // namespace pexo::ast

namespace pexo::ast::detail {

// Checks every reference one body expression reads against the known types: each step selects
// something the types allow, a variable used as a key fits the keys there (and takes their type when
// it has none), and a function is called rather than read. One per body check, and one per expression
// checked in a with scope of its own. Records variable types in its environment.
class RefChecker {
 public:
  RefChecker(std::shared_ptr<const TypeEnv> env, const VarRewriter& rewriter);

  // Walks one expression and appends the errors found, in walk order, at most one per reference. The
  // operator of a call, the with modifiers of calls and single-term expressions, and the bodies of
  // comprehensions, every, not, and and or are not walked (they are checked on their own).
  void VisitExpr(const Expr& x);

  Errors errors;

 private:
  void VisitTerm(const Term& t, int depth = 0);
  void VisitValue(const Value& v, const TermPtr& holder, int depth);
  void VisitBody(const Body& b);
  ErrorPtr checkApply(const Rc<Ref>& ref);
  ErrorPtr checkRef(const TypeEnv& curr, const TypeTreeNode& node, const Rc<Ref>& ref, size_t i);
  ErrorPtr checkRefLeaf(const types::TypePtr& t, const Rc<Ref>& ref, size_t i);
  Rc<Ref> Rewrite(const Rc<Ref>& ref) const;

  std::shared_ptr<const TypeEnv> env_;
  const VarRewriter& rewriter_;
};

// What a walk over closures does after visiting a comprehension.
enum class ClosureWalk {
  kSkip,      // nothing inside it
  kHeadOnly,  // its term (key and value), not its body
  kAll,       // its term and its body
};

// Calls f on every array, set and object comprehension among the terms and with modifiers of an
// expression, outer before inner; f's answer says how far the walk enters that comprehension. The
// bodies of every, not, and and or statements are not entered (the body check reaches them on its
// own).
void WalkClosures(const Expr& x, const std::function<ClosureWalk(const Value&)>& f);

}  // namespace pexo::ast::detail
