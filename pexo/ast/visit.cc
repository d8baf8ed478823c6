// The variable collector over the syntax nodes above expressions: modules, packages, imports, rules,
// heads and argument lists. Expressions, bodies, with modifiers and values are walked by the
// collector's value walk.
#include <utility>

#include "pexo/ast/policy_module.h"
#include "pexo/ast/term.h"
#include "pexo/ast/visit.h"

namespace pexo::ast {

void VarVisitor::Walk(const Module& m) {
  for (const auto& r : m.Rules) {
    if (r) Walk(*r);
  }
}

void VarVisitor::Walk(const Package& p) {
  if (p.Path == nullptr) return;
  if (const Ref* r = p.Path->get()->As<Ref>()) WalkRef(*r);
}

void VarVisitor::Walk(const Import& i) {
  if (i.Path) Walk(*i.Path);
  if (!i.Alias.empty()) vars_.Add(Var::New(i.Alias));
}

void VarVisitor::Walk(const Rule& r) {
  for (const Rule* cur = &r; cur != nullptr; cur = cur->Else.get()) {
    if (cur->Head) Walk(*cur->Head);
    Walk(cur->Body);
  }
}

void VarVisitor::Walk(const Head& h) {
  if (!h.Reference.empty()) {
    // As WalkRef does for a reference value.
    for (size_t i = params_.SkipRefHead ? 1 : 0; i < h.Reference.size(); ++i) {
      if (h.Reference[i]) Walk(*h.Reference[i]);
    }
  } else {
    vars_.Add(Var::New(h.Name));
    if (h.Key) Walk(*h.Key);
  }
  WalkArgs(h.Args);
  if (h.Value) Walk(*h.Value);
}

void VarVisitor::WalkArgs(const std::vector<TermPtr>& args) {
  for (const TermPtr& t : args) {
    if (t && t->get() != nullptr) Walk(*t->get());
  }
}

void VarVisitor::Add(const Rc<Var>& v) { vars_.Add(v); }

VarVisitor& VarVisitor::WithParams(VarVisitorParams params) {
  params_ = std::move(params);
  return *this;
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

}  // namespace pexo::ast
