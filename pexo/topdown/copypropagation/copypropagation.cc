#include "pexo/topdown/copypropagation/copypropagation.h"

#include <algorithm>
#include <map>
#include <optional>

#include "pexo/ast/expressions.h"
#include "pexo/ast/safety_internal.h"
#include "pexo/ast/template_string.h"
#include "pexo/ast/visitor.h"

namespace pexo::topdown::copypropagation {

using ast::TermPtr;

namespace {

const ast::Var* AsVar(const TermPtr& t) { return t ? t->get()->As<ast::Var>() : nullptr; }

bool IsEq(const ast::Expr& e) {
  const auto* call = e.CallTerms();
  if (call == nullptr || call->size() != 3) return false;
  const auto* op = (*call)[0]->get()->As<ast::Ref>();
  return op != nullptr && op->size() == 1 && AsVar((*op)[0]) != nullptr && AsVar((*op)[0])->name() == "eq";
}

bool SameValue(const TermPtr& a, const TermPtr& b) { return a.get() == b.get() || a->Equal(*b); }

TermPtr EqTerm() { return ast::RefTerm({ast::VarTerm("eq")}); }

// Whether the expression holds anything this propagator does not rewrite: with modifiers, closures
// (comprehensions, negated bodies, template strings, every, and/or) or declarations.
bool Unsupported(const ast::Expr& e) {
  if (!e.With.empty()) return true;
  if (e.CallTerms() == nullptr && e.SingleTerm() == nullptr) return true;
  bool found = false;
  ast::GenericVisitor([&](ast::NodeRef n) -> bool {
    if (found) return true;
    switch (n.kind()) {
      case ast::NodeRef::Kind::kBody:
      case ast::NodeRef::Kind::kEvery:
      case ast::NodeRef::Kind::kLogicalAnd:
      case ast::NodeRef::Kind::kLogicalOr:
      case ast::NodeRef::Kind::kWith:
      case ast::NodeRef::Kind::kSomeDecl:
        found = true;
        break;
      default:
        break;
    }
    if (const ast::Term* t = n.term()) {
      const ast::Value* v = t->get();
      if (v->As<ast::Not>() || v->As<ast::TemplateString>() || v->As<ast::ArrayComprehension>() ||
          v->As<ast::SetComprehension>() || v->As<ast::ObjectComprehension>()) {
        found = true;
      }
    }
    return found;
  }).Walk(ast::NodeRef(e));
  return found;
}

// The disjoint sets of variables, keyed by name; no ranks and no path compression.
class UnionFind {
 public:
  struct Root {
    TermPtr key;       // a variable
    TermPtr constant;  // absent when none is known
    TermPtr Value() const { return constant ? constant : key; }
  };
  explicit UnionFind(const ast::VarSet& live) : live_(live) {}

  Root* Find(std::string_view v) {
    for (int guard = 0; guard < 1 << 20; ++guard) {
      auto p = parents_.find(std::string(v));
      if (p == parents_.end()) return nullptr;
      if (p->second == v) {
        auto r = roots_.find(p->second);
        return r == roots_.end() ? nullptr : &r->second;
      }
      v = p->second;
    }
    return nullptr;
  }
  Root* MakeSet(const TermPtr& v) {
    std::string name(AsVar(v)->name());
    if (Root* r = Find(name)) return r;
    parents_[name] = name;
    return &(roots_[name] = Root{v, nullptr});
  }
  // False on a conflict of two different constants.
  bool Merge(const TermPtr& a, const TermPtr& b) {
    Root* r1 = MakeSet(a);
    Root* r2 = MakeSet(b);
    if (r1 == r2) return true;
    // A live variable that comes first stays the representative; otherwise the second root wins.
    Root* keep = live_.Contains(*AsVar(r1->key)) ? r1 : r2;
    Root* gone = keep == r1 ? r2 : r1;
    if (keep->constant && gone->constant && !SameValue(keep->constant, gone->constant)) return false;
    if (!keep->constant) keep->constant = gone->constant;
    std::string goneName(AsVar(gone->key)->name());
    parents_[goneName] = std::string(AsVar(keep->key)->name());
    roots_.erase(goneName);
    return true;
  }

 private:
  const ast::VarSet& live_;
  std::map<std::string, std::string, std::less<>> parents_;
  std::map<std::string, Root, std::less<>> roots_;
};

struct PlugContext {
  std::map<std::string, TermPtr, std::greater<>>& removed;
  UnionFind& uf;
  const ast::VarSet& headvars;
  bool negated;
};

const TermPtr* Removed(PlugContext& c, const TermPtr& v) {
  const ast::Var* var = AsVar(v);
  if (var == nullptr) return nullptr;
  auto it = c.removed.find(std::string(var->name()));
  return it == c.removed.end() ? nullptr : &it->second;
}

TermPtr Plug(PlugContext& c, const TermPtr& t) {
  const ast::Value* v = t->get();
  if (const auto* var = v->As<ast::Var>()) {
    TermPtr val = t;
    if (auto* r = c.uf.Find(var->name())) val = r->Value();
    if (const TermPtr* z = Removed(c, val)) {
      if ((!c.negated || (*z)->IsGround()) && !(*z)->Vars().Contains(*AsVar(val))) return *z;
    }
    return val;
  }
  if (const auto* ref = v->As<ast::Ref>()) {
    TermPtr head = (*ref)[0];
    if (const auto* hv = AsVar(head)) {
      if (auto* r = c.uf.Find(hv->name())) head = r->Value();
    }
    ast::TermList terms;
    const TermPtr* z = Removed(c, head);
    if (z != nullptr && (!c.negated || (*z)->IsGround())) {
      if (const auto* zr = (*z)->get()->As<ast::Ref>()) {
        for (const TermPtr& x : zr->terms()) terms.push_back(x);
      } else {
        terms.push_back(*z);
      }
    } else {
      terms.push_back(head);
    }
    for (size_t i = 1; i < ref->size(); ++i) terms.push_back(Plug(c, (*ref)[i]));
    TermPtr out = ast::RefTerm(std::move(terms));
    out->SetLoc(t->Loc());
    return out;
  }
  if (const auto* arr = v->As<ast::Array>()) {
    ast::TermList elems;
    for (const TermPtr& x : arr->Elems()) elems.push_back(Plug(c, x));
    return ast::ArrayTerm(std::move(elems));
  }
  if (const auto* call = v->As<ast::Call>()) {
    ast::TermList elems;
    for (const TermPtr& x : call->terms()) elems.push_back(Plug(c, x));
    return ast::CallTerm(std::move(elems));
  }
  if (const auto* obj = v->As<ast::Object>()) {
    std::vector<ast::TermPair> pairs;
    obj->Foreach([&](const TermPtr& k, const TermPtr& x) { pairs.emplace_back(Plug(c, k), Plug(c, x)); });
    return ast::ObjectTerm(std::span<const ast::TermPair>(pairs));
  }
  if (const auto* set = v->As<ast::Set>()) {
    ast::TermList elems;
    set->Foreach([&](const TermPtr& x) { elems.push_back(Plug(c, x)); });
    return ast::SetTerm(elems.span());
  }
  return t;
}

ast::ExprPtr PlugExpr(PlugContext& c, const ast::Expr& e) {
  ast::ExprPtr x = e.Copy();
  if (const auto* call = x->CallTerms()) {
    std::vector<TermPtr> terms;
    for (size_t i = 0; i < call->size(); ++i) terms.push_back(i == 0 ? (*call)[0] : Plug(c, (*call)[i]));
    x->Terms = std::move(terms);
  } else if (const TermPtr* t = x->SingleTerm()) {
    x->Terms = Plug(c, *t);
  }
  return x;
}

bool IsNoop(const ast::Expr& e) {
  if (const auto* call = e.CallTerms()) {
    const auto* op = (*call)[0]->get()->As<ast::Ref>();
    if (op != nullptr && op->size() == 1 && AsVar((*op)[0]) && AsVar((*op)[0])->name() == "equal" &&
        call->size() >= 3) {
      return SameValue((*call)[1], (*call)[2]);
    }
    return false;
  }
  if (const TermPtr* t = e.SingleTerm()) {
    if (!ast::IsConstant(*(*t)->get())) return false;
    const auto* b = (*t)->get()->As<ast::Boolean>();
    return b == nullptr || b->value();
  }
  return false;
}

// Whether the value occurs in the body: as a term equal to it, or as the prefix of a reference.
bool ContainedIn(const TermPtr& v, const ast::Body& body) {
  const auto* vr = v->get()->As<ast::Ref>();
  bool found = false;
  for (const ast::ExprPtr& e : body) {
    ast::GenericVisitor([&](ast::NodeRef n) -> bool {
      if (found) return true;
      if (const ast::Term* t = n.term()) {
        const auto* r = t->get()->As<ast::Ref>();
        if ((vr != nullptr && r != nullptr && r->HasPrefix(*vr)) || t->get()->Compare(*v->get()) == 0) found = true;
      }
      return found;
    }).Walk(ast::NodeRef(*e));
  }
  return found;
}

}  // namespace

CopyPropagator CopyPropagator::New(const ast::VarSet& livevars) {
  CopyPropagator p;
  p.livevars_ = livevars.Copy();
  for (const auto& v : p.livevars_.Sorted()) p.sorted_.emplace_back(v->name());
  return p;
}

ast::Body CopyPropagator::Apply(const ast::Body& body) {
  for (const ast::ExprPtr& e : body) {
    if (Unsupported(*e)) return body;
  }
  UnionFind uf(livevars_);
  for (const ast::ExprPtr& e : body) {
    if (!IsEq(*e) || e->Negated) continue;
    const TermPtr& a = (*e->CallTerms())[1];
    const TermPtr& b = (*e->CallTerms())[2];
    if (AsVar(a) && AsVar(b)) {
      if (!uf.Merge(a, b)) return body;
    } else if (AsVar(a) && ast::IsConstant(*b->get())) {
      auto* r = uf.MakeSet(a);
      if (r->constant && !SameValue(r->constant, b)) return body;
      r->constant = b;
    } else if (AsVar(b) && ast::IsConstant(*a->get())) {
      auto* r = uf.MakeSet(b);
      if (r->constant && !SameValue(r->constant, a)) return body;
      r->constant = a;
    }
  }
  // A variable that heads a reference is never replaced by a constant.
  ast::VarSet headvars;
  for (const ast::ExprPtr& e : body) {
    ast::GenericVisitor([&](ast::NodeRef n) -> bool {
      if (const auto* r = n.valueAs<ast::Ref>()) {
        if (const auto* hv = AsVar((*r)[0])) {
          auto hvp = ast::Rc<ast::Var>::Share(const_cast<ast::Var*>(hv));
          if (auto* root = uf.Find(hv->name())) {
            root->constant = nullptr;
            headvars.Add(ast::Rc<ast::Var>::Share(const_cast<ast::Var*>(AsVar(root->key))));
          } else {
            headvars.Add(hvp);
          }
        }
      }
      return false;
    }).Walk(ast::NodeRef(*e));
  }

  std::map<std::string, TermPtr, std::greater<>> removed;
  auto arity = [&](const ast::Ref& r) -> int { return compiler_ ? compiler_->GetArity(r) : -1; };
  ast::Body out;
  for (const ast::ExprPtr& e : body) {
    PlugContext c{removed, uf, headvars, e->Negated};
    ast::ExprPtr x = PlugExpr(c, *e);
    bool keep = true;
    if (!c.negated) {
      if (IsEq(*x)) {
        const TermPtr& a = (*x->CallTerms())[1];
        const TermPtr& b = (*x->CallTerms())[2];
        if (SameValue(a, b)) {
          const auto* ar = a->get()->As<ast::Ref>();
          if (ar != nullptr && AsVar((*ar)[0]) && livevars_.Contains(*AsVar((*ar)[0]))) {
            std::string p = "__localcp" + std::to_string(next_++) + "__";
            placeholders_.push_back(p);
            removed[p] = a;
          }
          keep = false;
        } else {
          auto asym = [&](const TermPtr& v, const TermPtr& val) {
            const auto* var = AsVar(v);
            if (var == nullptr || livevars_.Contains(*var)) return false;
            if (!val->get()->As<ast::Ref>() && !val->get()->As<ast::Call>()) return false;
            removed[std::string(var->name())] = val;
            return true;
          };
          if (asym(a, b) || asym(b, a)) keep = false;
        }
      } else if (const auto* call = x->CallTerms()) {
        const auto* op = (*call)[0]->get()->As<ast::Ref>();
        int n = op ? arity(*op) : -1;
        const ast::Var* last = AsVar(call->back());
        if (n >= 0 && call->size() == static_cast<size_t>(n) + 2 && last != nullptr && !livevars_.Contains(*last) &&
            !headvars.Contains(*last)) {
          ast::TermList ct;
          for (size_t i = 0; i + 1 < call->size(); ++i) ct.push_back((*call)[i]);
          removed[std::string(last->name())] = ast::CallTerm(std::move(ct));
          keep = false;
        }
      }
      if (keep && IsNoop(*x)) keep = false;
    }
    if (keep) {
      x->Index = static_cast<int64_t>(out.size());
      out.push_back(std::move(x));
    }
  }
  auto append = [&](ast::ExprPtr x) {
    x->Index = static_cast<int64_t>(out.size());
    out.push_back(std::move(x));
  };
  for (const std::string& v : sorted_) {
    UnionFind::Root* r = uf.Find(v);
    if (r == nullptr) continue;
    TermPtr vt = ast::VarTerm(v);
    if (r->constant) {
      append(ast::NewExpr(std::vector<TermPtr>{EqTerm(), vt, r->constant}));
    } else if (auto it = removed.find(std::string(AsVar(r->key)->name())); it != removed.end()) {
      append(ast::NewExpr(std::vector<TermPtr>{EqTerm(), vt, it->second}));
    } else if (AsVar(r->key)->name() != v) {
      append(ast::NewExpr(std::vector<TermPtr>{EqTerm(), vt, r->key}));
    }
  }
  // Add back the removed equalities that safety or the result still needs.
  ast::detail::NameSet safe{"data", "input"};
  for (const std::string& v : sorted_) safe.Add(v);
  safe.Update(ast::detail::outputVarsForBody(out, arity, safe));
  ast::detail::NameSet unsafe = ast::detail::SafetyVars(ast::detail::Node::Of(&out), arity).Diff(safe);
  for (const auto& [k, v] : removed) {
    ast::ExprPtr e = ast::NewExpr(std::vector<TermPtr>{EqTerm(), ast::VarTerm(k), v});
    ast::detail::NameSet o = ast::detail::outputVarsForExpr(*e, arity, safe);
    bool needed = false;
    for (const std::string& name : o.Sorted()) {
      if (unsafe.Remove(name)) needed = true;
    }
    if (!needed) {
      const auto* vr = v->get()->As<ast::Ref>();
      bool safeVarRef = vr != nullptr && vr->size() == 1 && AsVar((*vr)[0]) && safe.Contains(AsVar((*vr)[0])->name());
      needed = !safeVarRef && !ContainedIn(v, out);
    }
    if (!needed) continue;
    bool placeholder = std::find(placeholders_.begin(), placeholders_.end(), k) != placeholders_.end();
    if (placeholder && v->get()->As<ast::Ref>() != nullptr) {
      append(ast::NewExpr(v));
    } else {
      append(e);
    }
    safe.Update(o);
  }
  if (!unsafe.empty()) return body;
  if (out.empty() && ensureNonEmptyBody_) {
    ast::ExprPtr t = ast::NewExpr(ast::BooleanTerm(true));
    t->Generated = true;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace pexo::topdown::copypropagation
