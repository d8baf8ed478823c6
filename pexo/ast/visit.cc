// The variable collector over read-only nodes: the shared variable walk with an adaptor for NodeRef
// and a sink that keeps each variable in the set with the location of its last term. The walk
// allocates nothing beyond what the set needs for new members (and the variables made for head names
// and aliases).
#include "pexo/ast/visit.h"

#include <utility>

#include "pexo/ast/policy_module.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/term.h"
#include "pexo/ast/var_walk_internal.h"

namespace pexo::ast {

namespace {

// The node adaptor of the variable walk for NodeRef.
struct RefNodes {
  using Node = NodeRef;
  static const LogicalAnd* logicalAnd(NodeRef x) { return x.logicalAnd(); }
  static const LogicalOr* logicalOr(NodeRef x) { return x.logicalOr(); }
  template <class T>
  static NodeRef Of(const T* p) {
    return NodeRef::Of(p);
  }
};

// Keeps every variable met in the set, sharing the tree's own variable; a term's location replaces
// the one recorded before.
struct VarSetSink {
  VarSet& vars;

  static Rc<Var> Share(const Var& v) { return Rc<Var>::Share(const_cast<Var*>(&v)); }
  void Add(const Var& v) { vars.Add(Share(v)); }
  void AddName(std::string_view name) { vars.Add(Var::New(name)); }
  void SetLoc(const Var& v, const LocationPtr& loc) { vars.AddLocation(Share(v), loc); }
};

using RefVarWalk = detail::VarWalk<RefNodes, VarVisitorParams, VarSetSink>;

}  // namespace

template <class F>
void VarVisitor::withWalk(F&& f) {
  VarSetSink sink{vars_};
  if (!params_.customVisit) {
    RefVarWalk w(params_, sink, nullptr);
    f(w);
    return;
  }
  // The callback may change the visitor's parameters while the walk runs, the callback included.
  auto custom = [this](NodeRef x) { return params_.customVisit && params_.customVisit(*this, x); };
  const FnRef<bool(NodeRef)> ref(custom);
  RefVarWalk w(params_, sink, &ref);
  f(w);
}

void VarVisitor::Walk(NodeRef x) {
  withWalk([&](auto& w) { w.Walk(x); });
}

void VarVisitor::WalkRef(const Ref& r) {
  withWalk([&](auto& w) { w.WalkRefTerms(r.span(), params_.SkipRefHead ? 1 : 0); });
}

void VarVisitor::WalkBody(const Body& b) {
  withWalk([&](auto& w) { w.WalkExprs(b); });
}

void VarVisitor::WalkArgs(const std::vector<TermPtr>& args) {
  withWalk([&](auto& w) { w.WalkArgs(args); });
}

void VarVisitor::Add(const Rc<Var>& v) { vars_.Add(v); }

VarVisitor& VarVisitor::WithParams(VarVisitorParams params) {
  params_ = std::move(params);
  return *this;
}

void VarVisitor::Reset() {
  params_ = VarVisitorParams();
  vars_.Clear();
}

VarVisitor& VarVisitor::Clear() {
  Reset();
  return *this;
}

std::unique_ptr<VarVisitor> VarVisitor::ClearOrNew(std::unique_ptr<VarVisitor> v) {
  if (v == nullptr) return std::make_unique<VarVisitor>();
  v->Clear();
  return v;
}

// The variables of terms and references, declared with Term and Ref: defined here, with the visitor
// that collects them, so that the values depend on no walk of the syntax tree.

VarSet Term::Vars() const {
  VarVisitor vis;
  vis.Walk(*this);
  return vis.Vars();
}

VarSet Ref::OutputVars() const {
  VarVisitorParams params;
  params.SkipRefHead = true;
  VarVisitor vis(std::move(params));
  vis.WalkRef(*this);
  return vis.Vars();
}

}  // namespace pexo::ast
