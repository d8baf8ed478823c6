// The variable collector. Walk offers a node to the custom callback, then to the flag tests of visit,
// and only then walks its children; children marked "term" below are walked as terms (so a variable
// among them takes the term's location), the others by their value alone. The walk allocates nothing
// beyond what the set needs for new members (and the variables made for head names and aliases).
#include "pexo/ast/visit.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "pexo/ast/policy_module.h"
#include "pexo/ast/term.h"

namespace pexo::ast {

namespace {

// The operator reference of a call's terms, or nullptr for a call without one.
const Ref* OperatorRef(TermSpan call) {
  if (call.empty() || call[0] == nullptr || call[0]->get() == nullptr) return nullptr;
  return call[0]->get()->As<Ref>();
}

const Var* VarOf(const TermPtr& t) {
  return t == nullptr || t->get() == nullptr ? nullptr : t->get()->As<Var>();
}

Rc<Var> ShareVar(const Var& v) { return Rc<Var>::Share(const_cast<Var*>(&v)); }

}  // namespace

void VarVisitor::Walk(NodeRef x) {
  if (params_.customVisit && params_.customVisit(*this, x)) return;
  if (visit(x) || x.absent()) return;
  walkChildren(x);
}

void VarVisitor::walkRefTerms(TermSpan terms, size_t from) {
  for (size_t i = from; i < terms.size(); ++i) {
    walkValueOf(terms[i]);
    if (const Var* v = VarOf(terms[i])) vars_.AddLocation(ShareVar(*v), terms[i]->Loc());
  }
}

void VarVisitor::walkRefTail(const TermPtr& t) {
  if (t == nullptr || t->get() == nullptr) return;
  const Ref* r = t->get()->As<Ref>();
  if (r == nullptr) return;
  for (size_t i = 1; i < r->size(); ++i) walkTerm((*r)[i]);
}

void VarVisitor::walkExprs(const Body& b) {
  for (const ExprPtr& e : b) Walk(NodeRef::Of(e.get()));
}

bool VarVisitor::visit(NodeRef x) {
  const Value* v = x.value();
  const ValueKind kind = v != nullptr ? v->kind() : ValueKind::kNull;
  if (params_.SkipObjectKeys && v != nullptr && Object::IsKind(kind)) {
    // StrictObject::Foreach runs in key order; another implementation's runs in its own.
    static_cast<const Object*>(v)->Foreach([&](const TermPtr&, const TermPtr& val) { walkTerm(val); });
    return true;
  }
  if (params_.SkipRefHead && v != nullptr && kind == ValueKind::kRef) {
    const auto& r = static_cast<const Ref&>(*v);
    for (size_t i = 1; i < r.size(); ++i) walkTerm(r[i]);
    return true;
  }
  if (params_.SkipClosures) {
    if (x.kind() == NodeRef::Kind::kLogicalAnd || x.kind() == NodeRef::Kind::kLogicalOr) return true;
    if (v != nullptr) {
      switch (kind) {
        case ValueKind::kArrayComprehension:
        case ValueKind::kSetComprehension:
        case ValueKind::kObjectComprehension:
        case ValueKind::kTemplateString:
        case ValueKind::kNot:
          return true;
        default:
          break;
      }
    }
    if (const Expr* e = x.expr()) {
      if (const auto* ev = std::get_if<std::shared_ptr<Every>>(&e->Terms)) {
        if (*ev != nullptr) walkTerm((*ev)->Domain);
        return true;
      }
    }
  }
  if (params_.SkipWithTarget) {
    if (const With* w = x.with()) {
      walkTerm(w->Value);
      return true;
    }
  }
  if (params_.SkipSets && v != nullptr && kind == ValueKind::kSet) return true;
  if (params_.SkipRefCallHead) {
    if (const With* w = x.with()) {
      walkRefTail(w->Target);
      if (w->Value != nullptr && w->Value->get() != nullptr && w->Value->get()->kind() == ValueKind::kRef) {
        walkRefTail(w->Value);
      } else {
        walkTerm(w->Value);
      }
      return true;
    }
    if (const Expr* e = x.expr()) {
      if (const auto* call = e->CallTerms()) {
        if (const Ref* op = OperatorRef(*call)) {
          for (size_t i = 1; i < op->size(); ++i) walkTerm((*op)[i]);
        }
        for (size_t i = 1; i < call->size(); ++i) walkTerm((*call)[i]);
        for (const WithPtr& w : e->With) Walk(NodeRef::Of(w.get()));
        return true;
      }
    }
    if (v != nullptr && kind == ValueKind::kCall) {
      TermSpan call = static_cast<const Call&>(*v).terms().span();
      if (const Ref* op = OperatorRef(call)) {
        for (size_t i = 1; i < op->size(); ++i) walkTerm((*op)[i]);
      }
      for (size_t i = 1; i < call.size(); ++i) walkTerm(call[i]);
      return true;
    }
  }
  if (params_.SkipTemplateStrings && v != nullptr && kind == ValueKind::kTemplateString) return true;
  if (v != nullptr && kind == ValueKind::kVar) {
    const auto& var = static_cast<const Var&>(*v);
    if (!(params_.SkipWildcardVars && var.IsWildcard())) vars_.Add(ShareVar(var));
    return true;
  }
  return false;
}

void VarVisitor::walkChildren(NodeRef x) {
  switch (x.kind()) {
    case NodeRef::Kind::kAbsent:
    case NodeRef::Kind::kComment:
    case NodeRef::Kind::kAnnotations:
      return;
    case NodeRef::Kind::kModule:
      // Package, imports, annotations and comments hold no variables of the module's rules.
      for (const RulePtr& r : x.module()->Rules) Walk(NodeRef::Of(r.get()));
      return;
    case NodeRef::Kind::kPackage: {
      const TermPtr& path = x.package()->Path;
      if (path != nullptr && path->get() != nullptr) {
        if (const Ref* r = path->get()->As<Ref>()) WalkRef(*r);
      }
      return;
    }
    case NodeRef::Kind::kImport: {
      const Import& i = *x.import();
      walkTerm(i.Path);
      if (!i.Alias.empty()) vars_.Add(Var::New(i.Alias));
      return;
    }
    case NodeRef::Kind::kRule: {
      // The else chain is followed in a loop, each link offered as Walk would offer it.
      for (const Rule* r = x.rule();;) {
        if (r->Head != nullptr) Walk(NodeRef(*r->Head));
        walkExprs(r->Body);
        if (r->Else == nullptr) return;
        const NodeRef next(*r->Else);
        if (params_.customVisit && params_.customVisit(*this, next)) return;
        if (visit(next)) return;
        r = r->Else.get();
      }
    }
    case NodeRef::Kind::kHead: {
      const Head& h = *x.head();
      if (!h.Reference.empty()) {
        walkRefTerms(h.Reference, params_.SkipRefHead ? 1 : 0);
      } else {
        vars_.Add(Var::New(h.Name));
        if (h.Key != nullptr) walkTerm(h.Key);
      }
      WalkArgs(h.Args);
      if (h.Value != nullptr) walkTerm(h.Value);
      return;
    }
    case NodeRef::Kind::kArgs:
      WalkArgs(*x.args());
      return;
    case NodeRef::Kind::kBody:
      walkExprs(*x.body());
      return;
    case NodeRef::Kind::kExpr: {
      const Expr& e = *x.expr();
      std::visit(
          [&](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, std::vector<TermPtr>>) {
              for (const TermPtr& c : t) walkValueOf(c);
            } else if constexpr (std::is_same_v<T, TermPtr>) {
              walkTerm(t);
            } else if constexpr (std::is_same_v<T, Rc<Not>>) {
              Walk(t == nullptr ? NodeRef() : NodeRef(static_cast<const Value&>(*t)));
            } else if constexpr (!std::is_same_v<T, std::monostate>) {
              Walk(NodeRef::Of(t.get()));  // some, every, and, or
            }
          },
          e.Terms);
      for (const WithPtr& w : e.With) Walk(NodeRef::Of(w.get()));
      return;
    }
    case NodeRef::Kind::kWith:
      walkValueOf(x.with()->Target);
      walkValueOf(x.with()->Value);
      return;
    case NodeRef::Kind::kTerm: {
      const Term& t = *x.term();
      Walk(NodeRef::Of(t.get()));
      if (t.get() != nullptr && t.get()->kind() == ValueKind::kVar) {
        vars_.AddLocation(ShareVar(static_cast<const Var&>(*t.get())), t.Loc());
      }
      return;
    }
    case NodeRef::Kind::kSomeDecl:
      for (const TermPtr& s : x.some()->Symbols) walkTerm(s);
      return;
    case NodeRef::Kind::kEvery: {
      const Every& ev = *x.every();
      if (ev.Key != nullptr) walkValueOf(ev.Key);
      walkTerm(ev.Value);
      walkTerm(ev.Domain);
      walkExprs(ev.Body);
      return;
    }
    case NodeRef::Kind::kLogicalAnd:
      walkExprs(x.logicalAnd()->Lhs);
      walkExprs(x.logicalAnd()->Rhs);
      return;
    case NodeRef::Kind::kLogicalOr:
      walkExprs(x.logicalOr()->Lhs);
      walkExprs(x.logicalOr()->Rhs);
      return;
    case NodeRef::Kind::kValue:
      break;
  }

  const Value& v = *x.value();
  switch (v.kind()) {
    case ValueKind::kRef:
      for (const TermPtr& t : static_cast<const Ref&>(v).span()) walkValueOf(t);
      return;
    case ValueKind::kCall:
      for (const TermPtr& t : static_cast<const Call&>(v).terms().span()) walkValueOf(t);
      return;
    case ValueKind::kArray:
      for (const TermPtr& t : static_cast<const Array&>(v).Elems().span()) walkTerm(t);
      return;
    case ValueKind::kObject:
      static_cast<const StrictObject&>(v).Foreach([&](const TermPtr& k, const TermPtr& val) {
        walkTerm(k);
        walkTerm(val);
      });
      return;
    case ValueKind::kSet:
      static_cast<const Set&>(v).Foreach([&](const TermPtr& t) { walkTerm(t); });
      return;
    case ValueKind::kArrayComprehension: {
      const auto& c = static_cast<const ArrayComprehension&>(v);
      walkValueOf(c.Term);
      walkExprs(c.Body);
      return;
    }
    case ValueKind::kSetComprehension: {
      const auto& c = static_cast<const SetComprehension&>(v);
      walkValueOf(c.Term);
      walkExprs(c.Body);
      return;
    }
    case ValueKind::kObjectComprehension: {
      const auto& c = static_cast<const ObjectComprehension&>(v);
      walkValueOf(c.Key);
      walkValueOf(c.Value);
      walkExprs(c.Body);
      return;
    }
    case ValueKind::kTemplateString:
      for (const TemplatePart& p : static_cast<const TemplateString&>(v).Parts) {
        if (const ExprPtr* e = std::get_if<ExprPtr>(&p)) {
          Walk(NodeRef::Of(e->get()));
        } else if (const TermPtr* t = std::get_if<TermPtr>(&p)) {
          walkTerm(*t);
        } else {
          Walk(NodeRef());
        }
      }
      return;
    case ValueKind::kNot:
      walkExprs(static_cast<const Not&>(v).Body);
      return;
    default:
      // Scalars and variables have no children; a lazy object is data read from the store and is
      // not walked.
      return;
  }
}

void VarVisitor::WalkRef(const Ref& r) { walkRefTerms(r.span(), params_.SkipRefHead ? 1 : 0); }

void VarVisitor::WalkBody(const Body& b) { walkExprs(b); }

void VarVisitor::WalkArgs(const std::vector<TermPtr>& args) {
  for (const TermPtr& t : args) walkValueOf(t);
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

}  // namespace pexo::ast
