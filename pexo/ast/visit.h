#pragma once
// The variable collector: VarVisitor walks any syntax node or value in one fixed order and gathers the
// variables it meets into a VarSet, each with the location of the last term that held it; the flags
// of VarVisitorParams leave parts of the tree out. A visitor and its set belong to one thread at a
// time; visitors are meant to be reused through Clear, which keeps the set's storage.
//
//   VarVisitorParams p;
//   p.SkipRefHead = true;
//   VarVisitor vis(p);
//   vis.Walk(*term);  // a[b].c[d] gives b and d
#include <functional>
#include <memory>
#include <vector>

#include "pexo/ast/policy.h"
#include "pexo/ast/varset.h"
#include "pexo/ast/visitor.h"

namespace pexo::ast {

class Ref;
class VarVisitor;

// All flags false: every variable of the node is collected.
struct VarVisitorParams {
  bool SkipRefHead = false;      // the first term (head) of every reference
  bool SkipRefCallHead = false;  // the head of a call's operator reference; the heads of references that
                                 // are with targets or with values
  bool SkipObjectKeys = false;   // object keys (values are still walked)
  bool SkipClosures = false;     // comprehensions, template strings, and/or nodes and negated bodies;
                                 // of an every-expression everything but its domain
  bool SkipWithTarget = false;   // with targets (values are still walked)
  bool SkipSets = false;
  bool SkipTemplateStrings = false;
  bool SkipWildcardVars = false;  // variables whose name starts with "$"
  // Called first on every node and value Walk reaches (also an absent one), with the visitor; true
  // means the callback has handled it and the walk does not go into it. Empty by default.
  std::function<bool(VarVisitor&, NodeRef)> customVisit;
};

class VarVisitor {
 public:
  VarVisitor() = default;
  explicit VarVisitor(VarVisitorParams params) : params_(std::move(params)) {}

  // Collects the variables of x into the set. A variable met as a term gets that term's location,
  // the last such term winning; one met only as a value (a call operand, a with target, the elements
  // of a reference walked whole) is collected without one.
  void Walk(NodeRef x);
  // The terms of a reference (with SkipRefHead, all but the head), each variable with its term's
  // location. The reference itself is not offered to customVisit.
  void WalkRef(const Ref& r);
  // Each expression of the body through Walk.
  void WalkBody(const Body& b);
  // The value of each argument through Walk.
  void WalkArgs(const std::vector<TermPtr>& args);
  // Adds the variable without location; an existing entry is kept.
  void Add(const Rc<Var>& v);
  // Replaces every flag and the callback; returns this visitor.
  VarVisitor& WithParams(VarVisitorParams params);
  // Resets every flag and the callback and empties the set, keeping its storage; returns this visitor.
  VarVisitor& Clear();
  // Clear of `v`, or a new visitor when `v` is absent.
  static std::unique_ptr<VarVisitor> ClearOrNew(std::unique_ptr<VarVisitor> v);

  // The collected set. It is a handle: a copy sees later walks and Clear.
  const VarSet& Vars() const { return vars_; }
  VarVisitorParams& params() { return params_; }
  // As Clear.
  void Reset();

 private:
  // Runs f with a walk over this visitor's flags, custom visit and set.
  template <class F>
  void withWalk(F&& f);

  VarVisitorParams params_;
  VarSet vars_;
};

}  // namespace pexo::ast
