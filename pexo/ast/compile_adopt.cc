// Taking a caller's module for rewriting in place. The stages rewrite the compiled modules in place
// (terms get new values, bodies new expressions), so they must own every node they touch. A module its
// caller gave up is usually owned that way already, straight from the parser: then it is compiled
// itself instead of a deep copy of it, which halves the memory a large policy needs while it compiles
// and keeps no second tree afterwards. Any node that something outside the module may still reach (a
// record held twice, an interned term, storage shared between lists) is replaced by a copy first,
// exactly as the full copy would have made it.
#include "pexo/ast/compile_internal.h"
#include "pexo/ast/engine_stack.h"
#include "pexo/ast/term.h"

namespace pexo::ast::detail {
namespace {

bool ExclusiveBody(const Body& b);
bool ExclusiveExpr(const Expr& e);

// True when the term and everything below it are reachable only through the holder's reference.
// Scalar values are never changed in place (a stage replaces the term's value instead), so they may
// be shared.
bool ExclusiveTerm(const TermPtr& t);

bool ExclusiveTerms(const TermList& l) {
  if (!l.empty() && !l.UniqueStorage()) return false;
  for (const TermPtr& t : l) {
    if (!ExclusiveTerm(t)) return false;
  }
  return true;
}

bool ExclusiveTerms(const std::vector<TermPtr>& l) {
  for (const TermPtr& t : l) {
    if (!ExclusiveTerm(t)) return false;
  }
  return true;
}

bool ExclusiveValue(const Value& v) {
  if (IsScalarValue(v) || v.kind() == ValueKind::kVar) return true;
  if (!v.IsUnique()) return false;
  switch (v.kind()) {
    case ValueKind::kRef:
      return ExclusiveTerms(static_cast<const Ref&>(v).terms());
    case ValueKind::kCall:
      return ExclusiveTerms(static_cast<const Call&>(v).terms());
    case ValueKind::kArray:
      return ExclusiveTerms(static_cast<const Array&>(v).Elems());
    case ValueKind::kSet:
      return !static_cast<const Set&>(v).Until([](const TermPtr& t) { return !ExclusiveTerm(t); });
    case ValueKind::kObject:
      return !static_cast<const StrictObject&>(v).Until(
          [](const TermPtr& k, const TermPtr& x) { return !ExclusiveTerm(k) || !ExclusiveTerm(x); });
    case ValueKind::kArrayComprehension: {
      const auto& c = static_cast<const ArrayComprehension&>(v);
      return ExclusiveTerm(c.Term) && ExclusiveBody(c.Body);
    }
    case ValueKind::kSetComprehension: {
      const auto& c = static_cast<const SetComprehension&>(v);
      return ExclusiveTerm(c.Term) && ExclusiveBody(c.Body);
    }
    case ValueKind::kObjectComprehension: {
      const auto& c = static_cast<const ObjectComprehension&>(v);
      return ExclusiveTerm(c.Key) && ExclusiveTerm(c.Value) && ExclusiveBody(c.Body);
    }
    case ValueKind::kTemplateString:
      for (const TemplatePart& p : static_cast<const TemplateString&>(v).Parts) {
        if (const auto* e = std::get_if<ExprPtr>(&p)) {
          if (*e != nullptr && (e->use_count() != 1 || !ExclusiveExpr(**e))) return false;
        } else if (const auto* t = std::get_if<TermPtr>(&p)) {
          if (!ExclusiveTerm(*t)) return false;
        }
      }
      return true;
    case ValueKind::kNot:
      return ExclusiveBody(static_cast<const Not&>(v).Body);
    default:
      return false;
  }
}

bool ExclusiveTerm(const TermPtr& t) { return t == nullptr || (t->IsUnique() && ExclusiveValue(*t->value())); }

bool ExclusiveExpr(const Expr& e) {
  for (const WithPtr& w : e.With) {
    if (w.use_count() != 1 || !ExclusiveTerm(w->Target) || !ExclusiveTerm(w->Value)) return false;
  }
  struct Visit {
    bool operator()(const std::monostate&) const { return true; }
    bool operator()(const std::vector<TermPtr>& terms) const { return ExclusiveTerms(terms); }
    bool operator()(const TermPtr& t) const { return ExclusiveTerm(t); }
    bool operator()(const std::shared_ptr<SomeDecl>& s) const {
      return s.use_count() == 1 && ExclusiveTerms(s->Symbols);
    }
    bool operator()(const std::shared_ptr<Every>& ev) const {
      return ev.use_count() == 1 && ExclusiveTerm(ev->Key) && ExclusiveTerm(ev->Value) && ExclusiveTerm(ev->Domain) &&
             ExclusiveBody(ev->Body);
    }
    bool operator()(const Rc<Not>& n) const { return n == nullptr || ExclusiveValue(*n); }
    bool operator()(const std::shared_ptr<LogicalAnd>& l) const {
      return l.use_count() == 1 && ExclusiveBody(l->Lhs) && ExclusiveBody(l->Rhs);
    }
    bool operator()(const std::shared_ptr<LogicalOr>& l) const {
      return l.use_count() == 1 && ExclusiveBody(l->Lhs) && ExclusiveBody(l->Rhs);
    }
  };
  return std::visit(Visit{}, e.Terms);
}

bool ExclusiveBody(const Body& b) {
  for (const ExprPtr& e : b) {
    if (e == nullptr) continue;
    if (e.use_count() != 1 || !ExclusiveExpr(*e)) return false;
  }
  return true;
}

bool ExclusiveHead(const Head& h) {
  return ExclusiveTerms(h.Reference) && ExclusiveTerms(h.Args) && ExclusiveTerm(h.Key) && ExclusiveTerm(h.Value);
}

// Whether the statements (the nodes annotations point to) belong to this module alone; a module whose
// statements do not is copied whole, so that its annotations follow the copies.
bool ExclusiveStatements(const Module& m) {
  if (m.Package && m.Package.use_count() != 1) return false;
  for (const ImportPtr& i : m.Imports) {
    if (i.use_count() != 1) return false;
  }
  for (const AnnotationsPtr& a : m.Annotations) {
    if (a.use_count() != 1) return false;
  }
  for (const RulePtr& r : m.Rules) {
    // The first rule of a chain is held by the module's list; the rules after it by their previous one.
    for (const Rule* x = r.get(); x != nullptr; x = x->Else.get()) {
      if (x->Head == nullptr) return false;
      for (const AnnotationsPtr& a : x->Annotations) {
        if (a.use_count() != 1) return false;
      }
    }
    if (r.use_count() != 1) return false;
    for (const Rule* x = r.get(); x->Else != nullptr; x = x->Else.get()) {
      if (x->Else.use_count() != 1) return false;
    }
  }
  return true;
}

void TakeTerm(TermPtr& t) {
  if (t == nullptr || ExclusiveTerm(t)) return;
  t = t->Copy();
}

ModulePtr TakeModule(ModulePtr m) {
  if (!ExclusiveStatements(*m)) return Copy(*m);
  if (m->Package) TakeTerm(m->Package->Path);
  for (const ImportPtr& i : m->Imports) TakeTerm(i->Path);
  for (const RulePtr& r : m->Rules) {
    for (Rule* x = r.get(); x != nullptr; x = x->Else.get()) {
      x->Module = m.get();
      if (x->Head.use_count() != 1 || !ExclusiveHead(*x->Head)) {
        x->Head = Copy(*x->Head);
      } else if (x->Head->keywords.use_count() == 1) {
        // The compiled heads carry no keywords, as copies do not.
        x->Head->keywords->clear();
      } else {
        x->Head->keywords = std::make_shared<std::vector<internal::Token>>();
      }
      for (ExprPtr& e : x->Body) {
        if (e != nullptr && (e.use_count() != 1 || !ExclusiveExpr(*e))) e = e->Copy();
      }
    }
  }
  return m;
}

}  // namespace

ModulePtr TakeForCompile(ModulePtr m) {
  if (m.use_count() != 1) return Copy(*m);
  return WithEngineRoom([&] { return TakeModule(std::move(m)); });
}

}  // namespace pexo::ast::detail
