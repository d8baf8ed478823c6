#pragma once
// Visitors over values and the syntax-tree records values hold. VarVisitor collects variables into a
// VarSet; its parameters skip parts of what it walks.
#include <functional>
#include <memory>
#include <vector>

#include "pexo/ast/policy.h"
#include "pexo/ast/varset.h"

namespace pexo::ast {

class Ref;
struct Module;
struct Package;
struct Import;
struct Rule;
struct Head;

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
  // Syntax nodes above expressions (visit.cc): a module's rules only; a package's path reference; an
  // import's path and its alias; a rule's head, body and else chain; a head's reference, or its name
  // and key, then its arguments and value.
  void Walk(const Module& m);
  void Walk(const Package& p);
  void Walk(const Import& i);
  void Walk(const Rule& r);
  void Walk(const Head& h);
  void WalkBody(const Body& b) { Walk(b); }
  // The value of each argument.
  void WalkArgs(const std::vector<TermPtr>& args);
  void Add(const Rc<Var>& v);
  // Replaces every flag and the callback.
  VarVisitor& WithParams(VarVisitorParams params);
  // Zero parameters and an emptied set that keeps its storage; returns this visitor.
  VarVisitor& Clear();
  // Clear of `v`, or a new visitor when `v` is absent.
  static std::unique_ptr<VarVisitor> ClearOrNew(std::unique_ptr<VarVisitor> v);

  const VarSet& Vars() const { return vars_; }
  VarVisitorParams& params() { return params_; }
  // Zero parameters and an emptied set (the same set).
  void Reset();

 private:
  VarVisitorParams params_;
  VarSet vars_;
};

}  // namespace pexo::ast
