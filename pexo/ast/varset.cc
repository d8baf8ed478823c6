// Variable sets and the variable visitor.
#include "pexo/ast/varset.h"

#include <algorithm>

#include "pexo/ast/term.h"
#include "pexo/ast/visit.h"

namespace pexo::ast {

VarSet::VarSet() : impl_(std::make_shared<Impl>()) {}

VarSet VarSet::Of(std::initializer_list<Rc<Var>> vars) {
  VarSet s = WithCapacity(vars.size());
  for (const auto& v : vars) s.Add(v);
  return s;
}

VarSet VarSet::WithCapacity(size_t n) {
  auto impl = std::make_shared<Impl>();
  impl->map.reserve(n);
  return VarSet(std::move(impl));
}

void VarSet::Add(const Rc<Var>& v) { impl_->map.try_emplace(v->name(), Entry{v, nullptr}); }

void VarSet::AddLocation(const Rc<Var>& v, LocationPtr loc) {
  auto it = impl_->map.find(v->name());
  if (it != impl_->map.end()) it->second.loc = std::move(loc);
}

bool VarSet::Contains(const Var& v) const { return Contains(v.name()); }
bool VarSet::Contains(std::string_view name) const { return impl_->map.count(name) != 0; }

LocationPtr VarSet::LocationOf(std::string_view name) const {
  auto it = impl_->map.find(name);
  return it == impl_->map.end() ? nullptr : it->second.loc;
}

size_t VarSet::size() const { return impl_->map.size(); }

VarSet VarSet::Copy() const {
  VarSet s = WithCapacity(size());
  for (const auto& [k, e] : impl_->map) s.Add(e.var);
  return s;
}

size_t VarSet::DiffCount(const VarSet& other) const {
  size_t n = 0;
  for (const auto& [k, e] : impl_->map) n += other.Contains(k) ? 0 : 1;
  return n;
}

VarSet VarSet::Diff(const VarSet& other) const {
  VarSet s = WithCapacity(DiffCount(other));
  for (const auto& [k, e] : impl_->map) {
    if (!other.Contains(k)) s.impl_->map.emplace(k, e);
  }
  return s;
}

bool VarSet::Equal(const VarSet& other) const {
  if (size() != other.size()) return false;
  for (const auto& [k, e] : impl_->map) {
    if (!other.Contains(k)) return false;
  }
  return true;
}

VarSet VarSet::Intersect(const VarSet& other) const {
  size_t n = 0;
  for (const auto& [k, e] : impl_->map) n += other.Contains(k) ? 1 : 0;
  VarSet s = WithCapacity(n);
  for (const auto& [k, e] : impl_->map) {
    if (other.Contains(k)) s.Add(e.var);
  }
  return s;
}

std::vector<Rc<Var>> VarSet::Sorted() const {
  std::vector<Rc<Var>> v;
  v.reserve(size());
  for (const auto& [k, e] : impl_->map) v.push_back(e.var);
  std::sort(v.begin(), v.end(), [](const Rc<Var>& a, const Rc<Var>& b) { return VarCompare(a->name(), b->name()) < 0; });
  return v;
}

std::string VarSet::String() const {
  std::string out = "[";
  bool first = true;
  for (const Rc<Var>& v : Sorted()) {
    if (!first) out += ' ';
    first = false;
    std::ignore = v->AppendText(out);
  }
  out += ']';
  return out;
}

void VarSet::Update(const VarSet& other) {
  for (const auto& [k, e] : other.impl_->map) Add(e.var);
}

void VarSet::Clear() { impl_->map.clear(); }

// VarVisitor.

void VarVisitor::Reset() {
  params_ = VarVisitorParams();
  vars_.Clear();
}

void VarVisitor::Walk(const Term& t) {
  if (t.get() != nullptr) Walk(*t.get());
}

void VarVisitor::WalkRef(const Ref& r) {
  for (size_t i = params_.SkipRefHead ? 1 : 0; i < r.size(); ++i) Walk(*r[i]);
}

void VarVisitor::Walk(const Value& v) {
  if (params_.Visit && params_.Visit(v)) return;
  switch (v.kind()) {
    case ValueKind::kVar: {
      const auto& var = static_cast<const Var&>(v);
      if (params_.SkipWildcardVars && var.IsWildcard()) return;
      vars_.Add(Rc<Var>::Share(const_cast<Var*>(&var)));
      return;
    }
    case ValueKind::kRef: {
      const auto& r = static_cast<const Ref&>(v);
      if (r.empty()) return;
      size_t from = params_.SkipRefHead ? 1 : 0;
      if (from == 0 && params_.SkipRefCallHead) {
        if (const Call* c = r[0]->get()->As<Call>()) {
          for (const TermPtr& t : c->Operands()) Walk(*t);
          from = 1;
        }
      }
      for (size_t i = from; i < r.size(); ++i) Walk(*r[i]);
      return;
    }
    case ValueKind::kArray:
      for (const TermPtr& t : static_cast<const Array&>(v).Elems()) Walk(*t);
      return;
    case ValueKind::kObject:
    case ValueKind::kLazyObject:
      static_cast<const Object&>(v).Foreach([&](const TermPtr& k, const TermPtr& val) {
        if (!params_.SkipObjectKeys) Walk(*k);
        Walk(*val);
      });
      return;
    case ValueKind::kSet:
      if (params_.SkipSets) return;
      static_cast<const Set&>(v).Foreach([&](const TermPtr& t) { Walk(*t); });
      return;
    case ValueKind::kArrayComprehension: {
      if (params_.SkipClosures) return;
      const auto& c = static_cast<const ArrayComprehension&>(v);
      if (c.Term) Walk(*c.Term);
      Walk(c.Body);
      return;
    }
    case ValueKind::kSetComprehension: {
      if (params_.SkipClosures) return;
      const auto& c = static_cast<const SetComprehension&>(v);
      if (c.Term) Walk(*c.Term);
      Walk(c.Body);
      return;
    }
    case ValueKind::kObjectComprehension: {
      if (params_.SkipClosures) return;
      const auto& c = static_cast<const ObjectComprehension&>(v);
      if (c.Key) Walk(*c.Key);
      if (c.Value) Walk(*c.Value);
      Walk(c.Body);
      return;
    }
    case ValueKind::kCall: {
      const auto& c = static_cast<const Call&>(v);
      for (size_t i = params_.SkipRefCallHead ? 1 : 0; i < c.size(); ++i) Walk(*c.terms()[i]);
      return;
    }
    case ValueKind::kTemplateString:
      if (params_.SkipTemplateStrings) return;
      for (const TemplatePart& p : static_cast<const TemplateString&>(v).Parts) {
        if (const ExprPtr* e = std::get_if<ExprPtr>(&p)) {
          if (*e) Walk(**e);
        } else if (const TermPtr* t = std::get_if<TermPtr>(&p)) {
          if (*t) Walk(**t);
        }
      }
      return;
    case ValueKind::kNot:
      Walk(static_cast<const Not&>(v).Body);
      return;
    default:
      return;
  }
}

void VarVisitor::Walk(const Body& b) {
  for (const ExprPtr& e : b) {
    if (e) Walk(*e);
  }
}

void VarVisitor::Walk(const With& w) {
  if (!params_.SkipWithTarget && w.Target) Walk(*w.Target);
  if (w.Value) Walk(*w.Value);
}

void VarVisitor::Walk(const Expr& e) {
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, std::vector<TermPtr>>) {
          for (size_t i = params_.SkipRefCallHead ? 1 : 0; i < t.size(); ++i) {
            if (t[i]) Walk(*t[i]);
          }
        } else if constexpr (std::is_same_v<T, TermPtr>) {
          if (t) Walk(*t);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<SomeDecl>>) {
          if (t) {
            for (const TermPtr& s : t->Symbols) Walk(*s);
          }
        } else if constexpr (std::is_same_v<T, std::shared_ptr<Every>>) {
          if (t) {
            if (t->Domain) Walk(*t->Domain);
            if (!params_.SkipClosures) {
              if (t->Key) Walk(*t->Key);
              if (t->Value) Walk(*t->Value);
              Walk(t->Body);
            }
          }
        } else if constexpr (std::is_same_v<T, Rc<Not>>) {
          if (t) Walk(t->Body);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<LogicalAnd>> ||
                             std::is_same_v<T, std::shared_ptr<LogicalOr>>) {
          if (t) {
            Walk(t->Lhs);
            Walk(t->Rhs);
          }
        }
      },
      e.Terms);
  for (const WithPtr& w : e.With) {
    if (w) Walk(*w);
  }
}

}  // namespace pexo::ast
