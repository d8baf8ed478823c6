#pragma once
// Visitors over values and the syntax-tree records values hold. VarVisitor collects variables into a
// VarSet; its parameters skip parts of what it walks.
#include <functional>

#include "pexo/ast/policy.h"
#include "pexo/ast/varset.h"

namespace pexo::ast {

class Ref;

struct VarVisitorParams {
  bool SkipRefHead = false;       // the head of every reference
  bool SkipRefCallHead = false;   // the operator of calls and of calls heading references
  bool SkipObjectKeys = false;
  bool SkipClosures = false;      // comprehension bodies and heads; every bodies (its domain is kept)
  bool SkipWithTarget = false;
  bool SkipSets = false;
  bool SkipTemplateStrings = false;
  bool SkipWildcardVars = false;
  // Called on every value before it is walked; true skips the value.
  std::function<bool(const Value&)> Visit;
};

class VarVisitor {
 public:
  VarVisitor() = default;
  explicit VarVisitor(VarVisitorParams params) : params_(std::move(params)) {}

  void Walk(const Term& t);
  void Walk(const Value& v);
  void Walk(const Expr& e);
  void Walk(const Body& b);
  void Walk(const With& w);
  // The terms of a reference; with SkipRefHead, all but the head.
  void WalkRef(const Ref& r);

  const VarSet& Vars() const { return vars_; }
  VarVisitorParams& params() { return params_; }
  // Zero parameters and an emptied set (the same set).
  void Reset();

 private:
  VarVisitorParams params_;
  VarSet vars_;
};

}  // namespace pexo::ast
