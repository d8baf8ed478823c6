// The compiler's tree walks and variable collection.
#include <algorithm>
#include <array>

#include "pexo/ast/compile_walk_internal.h"

namespace pexo::ast::detail {

std::vector<std::string> NameSet::Sorted() const {
  std::vector<std::string> out;
  out.reserve(m_.size());
  for (const auto& [n, l] : m_) out.push_back(n);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

void forEachValueChild(Value* v, FnRef<void(Node)> g) {
  switch (v->kind()) {
    case ValueKind::kRef: {
      // Hold the terms: a callback may replace the reference's value in its term.
      TermList terms = v->As<Ref>()->terms();
      for (const auto& t : terms) g(Node::Of(t.get()));
      break;
    }
    case ValueKind::kCall: {
      TermList terms = v->As<Call>()->terms();
      for (const auto& t : terms) g(Node::Of(t.get()));
      break;
    }
    case ValueKind::kArray: {
      TermList terms = v->As<Array>()->Elems();
      for (const auto& t : terms) g(Node::Of(t.get()));
      break;
    }
    case ValueKind::kObject: {
      std::vector<TermPtr> entries;
      for (const auto& e : v->As<StrictObject>()->sortedKeys()) {
        entries.push_back(e.key);
        entries.push_back(e.value);
      }
      for (auto& t : entries) g(Node::Of(t.get()));
      break;
    }
    case ValueKind::kLazyObject: {
      auto* o = v->As<Object>();
      std::vector<TermPtr> entries;
      for (const auto& k : o->Keys()) {
        entries.push_back(k);
        entries.push_back(o->Get(*k));
      }
      for (auto& t : entries) {
        if (t) g(Node::Of(t.get()));
      }
      break;
    }
    case ValueKind::kSet: {
      std::vector<TermPtr> members;
      for (const auto& m : v->As<Set>()->Slice()) members.push_back(m.term);
      for (auto& m : members) g(Node::Of(m.get()));
      break;
    }
    case ValueKind::kArrayComprehension: {
      auto* c = v->As<ArrayComprehension>();
      if (c->Term) g(Node::Of(c->Term.get()));
      g(Node::Of(&c->Body));
      break;
    }
    case ValueKind::kSetComprehension: {
      auto* c = v->As<SetComprehension>();
      if (c->Term) g(Node::Of(c->Term.get()));
      g(Node::Of(&c->Body));
      break;
    }
    case ValueKind::kObjectComprehension: {
      auto* c = v->As<ObjectComprehension>();
      if (c->Key) g(Node::Of(c->Key.get()));
      if (c->Value) g(Node::Of(c->Value.get()));
      g(Node::Of(&c->Body));
      break;
    }
    case ValueKind::kTemplateString: {
      auto* ts = v->As<TemplateString>();
      for (auto& part : ts->Parts) {
        if (auto* e = std::get_if<ExprPtr>(&part)) {
          if (*e) g(Node::Of(e->get()));
        } else if (auto* t = std::get_if<TermPtr>(&part)) {
          if (*t) g(Node::Of(t->get()));
        }
      }
      break;
    }
    case ValueKind::kNot:
      g(Node::Of(&v->As<Not>()->Body));
      break;
    default:
      break;
  }
}

}  // namespace

void ForEachChild(Node n, FnRef<void(Node)> g) {
  auto term = [&](const TermPtr& t) {
    if (t) g(Node::Of(t.get()));
  };
  switch (n.k) {
    case Node::K::kNone:
      return;
    case Node::K::kValue:
      forEachValueChild(n.value(), g);
      return;
    case Node::K::kBody: {
      // Hold the expressions: a callback may rebuild the body. Most bodies are short, so they are held
      // without an allocation.
      Body* b = n.body();
      constexpr size_t kInline = 8;
      if (b->size() <= kInline) {
        std::array<ExprPtr, kInline> held;
        const size_t count = b->size();
        std::copy(b->begin(), b->end(), held.begin());
        for (size_t i = 0; i < count; ++i) {
          if (held[i]) g(Node::Of(held[i].get()));
        }
        return;
      }
      std::vector<ExprPtr> exprs(b->begin(), b->end());
      for (auto& e : exprs) {
        if (e) g(Node::Of(e.get()));
      }
      return;
    }
    case Node::K::kModule: {
      Module* m = n.module();
      if (m->Package && m->Package->Path) term(m->Package->Path);
      for (auto& imp : m->Imports) {
        if (imp) g(Node::Of(imp.get()));
      }
      for (auto& r : m->Rules) {
        if (r) g(Node::Of(r.get()));
      }
      return;
    }
    case Node::K::kPackage:
      term(static_cast<Package*>(n.p)->Path);
      return;
    case Node::K::kImport:
      term(static_cast<Import*>(n.p)->Path);
      return;
    case Node::K::kRule: {
      Rule* r = n.rule();
      if (r->Head) g(Node::Of(r->Head.get()));
      g(Node::Of(&r->Body));
      if (r->Else) g(Node::Of(r->Else.get()));
      return;
    }
    case Node::K::kHead: {
      Head* h = n.head();
      if (h->HasArgs || !h->Args.empty()) g(Node::OfArgs(&h->Args));
      term(h->Key);
      term(h->Value);
      return;
    }
    case Node::K::kArgs: {
      std::vector<TermPtr> args = *n.args();
      for (auto& t : args) term(t);
      return;
    }
    case Node::K::kExpr: {
      Expr* e = n.expr();
      if (auto* call = std::get_if<std::vector<TermPtr>>(&e->Terms)) {
        std::vector<TermPtr> terms = *call;
        for (auto& t : terms) term(t);
      } else if (auto* t = std::get_if<TermPtr>(&e->Terms)) {
        TermPtr held = *t;
        term(held);
      } else if (auto* s = std::get_if<std::shared_ptr<SomeDecl>>(&e->Terms)) {
        if (*s) g(Node::Of(s->get()));
      } else if (auto* ev = std::get_if<std::shared_ptr<Every>>(&e->Terms)) {
        if (*ev) g(Node::Of(ev->get()));
      } else if (auto* no = std::get_if<Rc<Not>>(&e->Terms)) {
        if (*no) g(Node::Of(static_cast<Value*>(no->get())));
      } else if (auto* a = std::get_if<std::shared_ptr<LogicalAnd>>(&e->Terms)) {
        if (*a) g(Node::Of(a->get()));
      } else if (auto* o = std::get_if<std::shared_ptr<LogicalOr>>(&e->Terms)) {
        if (*o) g(Node::Of(o->get()));
      }
      std::vector<WithPtr> withs = e->With;
      for (auto& w : withs) {
        if (w) g(Node::Of(w.get()));
      }
      return;
    }
    case Node::K::kWith:
      term(n.with()->Target);
      term(n.with()->Value);
      return;
    case Node::K::kTerm:
      if (n.term()->get()) g(Node::Of(n.term()->get()));
      return;
    case Node::K::kSomeDecl: {
      std::vector<TermPtr> syms = n.some()->Symbols;
      for (auto& t : syms) term(t);
      return;
    }
    case Node::K::kEvery: {
      Every* ev = n.every();
      term(ev->Key);
      term(ev->Value);
      term(ev->Domain);
      g(Node::Of(&ev->Body));
      return;
    }
    case Node::K::kAnd:
      g(Node::Of(&n.land()->Lhs));
      g(Node::Of(&n.land()->Rhs));
      return;
    case Node::K::kOr:
      g(Node::Of(&n.lor()->Lhs));
      g(Node::Of(&n.lor()->Rhs));
      return;
  }
}

void Walk(Node n, FnRef<bool(Node)> f) {
  if (n.k == Node::K::kNone) return;
  if (f(n)) return;
  ForEachChild(n, [&](Node c) { Walk(c, f); });
}

ErrorPtr CheckNestingDepth(Node n, int limit) {
  struct Item {
    Node node;
    int depth;
    LocationPtr loc;
  };
  std::vector<Item> stack{{n, 0, nullptr}};
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    LocationPtr loc = item.loc;
    if (Term* t = item.node.term()) {
      if (t->Loc()) loc = t->Loc();
    } else if (Expr* e = item.node.expr()) {
      if (e->Location) loc = e->Location;
    } else if (Rule* r = item.node.rule()) {
      if (r->Location) loc = r->Location;
    }
    if (item.depth > limit) {
      auto err = std::make_shared<Error>();
      err->Code = std::string(kCompileErr);
      err->Location = loc;
      err->Message = ostrel::Format("max nesting depth of %d exceeded", limit);
      return err;
    }
    ForEachChild(item.node, [&](Node c) { stack.push_back({c, item.depth + 1, loc}); });
  }
  return nullptr;
}

void WalkTerms(Node n, FnRef<bool(Term&)> f) {
  Walk(n, [&](Node x) { return x.k == Node::K::kTerm ? f(*x.term()) : false; });
}

void WalkExprs(Node n, FnRef<bool(Expr&)> f) {
  Walk(n, [&](Node x) { return x.k == Node::K::kExpr ? f(*x.expr()) : false; });
}

void WalkBodies(Node n, FnRef<bool(Body&)> f) {
  Walk(n, [&](Node x) { return x.k == Node::K::kBody ? f(*x.body()) : false; });
}

void WalkWiths(Node n, FnRef<bool(With&)> f) {
  Walk(n, [&](Node x) { return x.k == Node::K::kWith ? f(*x.with()) : false; });
}

void WalkVars(Node n, FnRef<void(Var&)> f) {
  Walk(n, [&](Node x) {
    if (x.k == Node::K::kValue && x.value()->kind() == ValueKind::kVar) {
      f(*x.value()->As<Var>());
      return true;
    }
    return false;
  });
}

void WalkClosures(Node n, FnRef<bool(Node)> f) {
  Walk(n, [&](Node x) {
    if (x.k == Node::K::kEvery || x.k == Node::K::kAnd || x.k == Node::K::kOr) return f(x);
    if (x.k == Node::K::kValue) {
      switch (x.value()->kind()) {
        case ValueKind::kArrayComprehension:
        case ValueKind::kSetComprehension:
        case ValueKind::kObjectComprehension:
        case ValueKind::kNot:
          return f(x);
        default:
          break;
      }
    }
    return false;
  });
}

void WalkRules(Rule& r, FnRef<bool(Rule&)> f) {
  Rule* cur = &r;
  while (cur != nullptr) {
    if (f(*cur)) return;
    cur = cur->Else.get();
  }
}

void WalkRules(Module& m, FnRef<bool(Rule&)> f) {
  for (auto& r : m.Rules) {
    if (r) WalkRules(*r, f);
  }
}

// Variable collection.

void VarCollector::walkTermAsTerm(Term& t) { Walk(Node::Of(&t)); }

void VarCollector::walkValueOf(Term& t) {
  if (t.get()) Walk(Node::Of(t.get()));
}

void VarCollector::WalkRef(Ref& r) {
  size_t i = params_.SkipRefHead ? 1 : 0;
  for (; i < r.size(); ++i) walkTermAsTerm(*r[i]);
}

namespace {

Ref* OperatorRefOf(const std::vector<TermPtr>& call) {
  if (call.empty() || !call[0] || !call[0]->get()) return nullptr;
  return call[0]->get()->As<Ref>();
}

}  // namespace

bool VarCollector::visit(Node n) {
  Value* v = n.value();
  if (params_.SkipObjectKeys && v != nullptr && Object::IsKind(v->kind())) {
    if (auto* so = v->As<StrictObject>()) {
      std::vector<TermPtr> vals;
      for (const auto& e : so->sortedKeys()) vals.push_back(e.value);
      for (auto& x : vals) walkTermAsTerm(*x);
    } else {
      v->As<Object>()->Foreach([&](const TermPtr&, const TermPtr& val) { walkTermAsTerm(*val); });
    }
    return true;
  }
  if (params_.SkipRefHead && v != nullptr && v->kind() == ValueKind::kRef) {
    auto* r = v->As<Ref>();
    for (size_t i = 1; i < r->size(); ++i) walkTermAsTerm(*(*r)[i]);
    return true;
  }
  if (params_.SkipClosures) {
    if (n.k == Node::K::kAnd || n.k == Node::K::kOr) return true;
    if (v != nullptr) {
      switch (v->kind()) {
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
    if (Expr* e = n.expr()) {
      if (auto* ev = std::get_if<std::shared_ptr<Every>>(&e->Terms)) {
        if (*ev && (*ev)->Domain) walkTermAsTerm(*(*ev)->Domain);
        return true;
      }
    }
  }
  if (params_.SkipWithTarget && n.k == Node::K::kWith) {
    if (n.with()->Value) walkTermAsTerm(*n.with()->Value);
    return true;
  }
  if (params_.SkipSets && v != nullptr && v->kind() == ValueKind::kSet) return true;
  if (params_.SkipRefCallHead) {
    if (With* w = n.with()) {
      if (w->Target && w->Target->get() && w->Target->get()->kind() == ValueKind::kRef) {
        auto* r = w->Target->get()->As<Ref>();
        for (size_t i = 1; i < r->size(); ++i) walkTermAsTerm(*(*r)[i]);
      }
      if (w->Value) {
        if (w->Value->get() && w->Value->get()->kind() == ValueKind::kRef) {
          auto* r = w->Value->get()->As<Ref>();
          for (size_t i = 1; i < r->size(); ++i) walkTermAsTerm(*(*r)[i]);
        } else {
          walkTermAsTerm(*w->Value);
        }
      }
      return true;
    }
    if (Expr* e = n.expr()) {
      if (auto* call = std::get_if<std::vector<TermPtr>>(&e->Terms)) {
        if (Ref* op = OperatorRefOf(*call)) {
          for (size_t i = 1; i < op->size(); ++i) walkTermAsTerm(*(*op)[i]);
        }
        for (size_t i = 1; i < call->size(); ++i) {
          if ((*call)[i]) walkTermAsTerm(*(*call)[i]);
        }
        for (auto& w : e->With) {
          if (w) Walk(Node::Of(w.get()));
        }
        return true;
      }
    }
    if (v != nullptr && v->kind() == ValueKind::kCall) {
      const auto& terms = v->As<Call>()->terms();
      if (!terms.empty() && terms[0]->get() && terms[0]->get()->kind() == ValueKind::kRef) {
        auto* op = terms[0]->get()->As<Ref>();
        for (size_t i = 1; i < op->size(); ++i) walkTermAsTerm(*(*op)[i]);
      }
      for (size_t i = 1; i < terms.size(); ++i) walkTermAsTerm(*terms[i]);
      return true;
    }
  }
  if (params_.SkipTemplateStrings && v != nullptr && v->kind() == ValueKind::kTemplateString) return true;
  if (v != nullptr && v->kind() == ValueKind::kVar) {
    auto* var = v->As<Var>();
    if (params_.SkipWildcardVars && var->IsWildcard()) return true;
    out_->Add(var->name());
    return true;
  }
  return false;
}

void VarCollector::Walk(Node n) {
  if (n.k == Node::K::kNone) return;
  if (custom_ != nullptr && (*custom_)(n)) return;
  if (visit(n)) return;
  switch (n.k) {
    case Node::K::kModule:
      for (auto& r : n.module()->Rules) {
        if (r) Walk(Node::Of(r.get()));
      }
      return;
    case Node::K::kRule: {
      Rule* r = n.rule();
      if (r->Head) Walk(Node::Of(r->Head.get()));
      for (auto& e : r->Body) {
        if (e) Walk(Node::Of(e.get()));
      }
      if (r->Else) Walk(Node::Of(r->Else.get()));
      return;
    }
    case Node::K::kHead: {
      Head* h = n.head();
      if (!h->Reference.empty()) {
        size_t i = params_.SkipRefHead ? 1 : 0;
        for (; i < h->Reference.size(); ++i) walkTermAsTerm(*h->Reference[i]);
      } else {
        out_->Add(h->Name);
        if (h->Key) walkTermAsTerm(*h->Key);
      }
      for (auto& a : h->Args) {
        if (a) walkValueOf(*a);
      }
      if (h->Value) walkTermAsTerm(*h->Value);
      return;
    }
    case Node::K::kArgs:
      for (auto& a : *n.args()) {
        if (a) walkValueOf(*a);
      }
      return;
    case Node::K::kBody:
      for (auto& e : *n.body()) {
        if (e) Walk(Node::Of(e.get()));
      }
      return;
    case Node::K::kExpr: {
      Expr* e = n.expr();
      if (auto* call = std::get_if<std::vector<TermPtr>>(&e->Terms)) {
        for (auto& t : *call) {
          if (t) walkValueOf(*t);
        }
      } else if (auto* t = std::get_if<TermPtr>(&e->Terms)) {
        if (*t) walkTermAsTerm(**t);
      } else if (auto* s = std::get_if<std::shared_ptr<SomeDecl>>(&e->Terms)) {
        if (*s) Walk(Node::Of(s->get()));
      } else if (auto* ev = std::get_if<std::shared_ptr<Every>>(&e->Terms)) {
        if (*ev) Walk(Node::Of(ev->get()));
      } else if (auto* no = std::get_if<Rc<Not>>(&e->Terms)) {
        if (*no) Walk(Node::Of(static_cast<Value*>(no->get())));
      } else if (auto* a = std::get_if<std::shared_ptr<LogicalAnd>>(&e->Terms)) {
        if (*a) Walk(Node::Of(a->get()));
      } else if (auto* o = std::get_if<std::shared_ptr<LogicalOr>>(&e->Terms)) {
        if (*o) Walk(Node::Of(o->get()));
      }
      for (auto& w : e->With) {
        if (w) Walk(Node::Of(w.get()));
      }
      return;
    }
    case Node::K::kWith: {
      With* w = n.with();
      if (w->Target) walkValueOf(*w->Target);
      if (w->Value) walkValueOf(*w->Value);
      return;
    }
    case Node::K::kTerm: {
      Term* t = n.term();
      if (t->get()) {
        Walk(Node::Of(t->get()));
        if (t->get()->kind() == ValueKind::kVar) out_->SetLoc(t->get()->As<Var>()->name(), t->Loc());
      }
      return;
    }
    case Node::K::kSomeDecl:
      for (auto& s : n.some()->Symbols) {
        if (s) walkTermAsTerm(*s);
      }
      return;
    case Node::K::kEvery: {
      Every* ev = n.every();
      if (ev->Key) walkValueOf(*ev->Key);
      if (ev->Value) walkTermAsTerm(*ev->Value);
      if (ev->Domain) walkTermAsTerm(*ev->Domain);
      for (auto& e : ev->Body) {
        if (e) Walk(Node::Of(e.get()));
      }
      return;
    }
    case Node::K::kAnd:
    case Node::K::kOr: {
      Body& lhs = n.k == Node::K::kAnd ? n.land()->Lhs : n.lor()->Lhs;
      Body& rhs = n.k == Node::K::kAnd ? n.land()->Rhs : n.lor()->Rhs;
      for (auto& e : lhs) {
        if (e) Walk(Node::Of(e.get()));
      }
      for (auto& e : rhs) {
        if (e) Walk(Node::Of(e.get()));
      }
      return;
    }
    case Node::K::kValue:
      break;
    default:
      return;
  }
  Value* v = n.value();
  switch (v->kind()) {
    case ValueKind::kRef:
      for (const auto& t : v->As<Ref>()->terms()) walkValueOf(*t);
      return;
    case ValueKind::kCall:
      for (const auto& t : v->As<Call>()->terms()) walkValueOf(*t);
      return;
    case ValueKind::kArray:
      for (const auto& t : v->As<Array>()->Elems()) walkTermAsTerm(*t);
      return;
    case ValueKind::kObject: {
      std::vector<std::pair<TermPtr, TermPtr>> entries;
      for (const auto& e : v->As<StrictObject>()->sortedKeys()) entries.emplace_back(e.key, e.value);
      for (auto& [k, val] : entries) {
        walkTermAsTerm(*k);
        walkTermAsTerm(*val);
      }
      return;
    }
    case ValueKind::kSet: {
      std::vector<TermPtr> members;
      for (const auto& m : v->As<Set>()->Slice()) members.push_back(m.term);
      for (auto& m : members) walkTermAsTerm(*m);
      return;
    }
    case ValueKind::kArrayComprehension: {
      auto* c = v->As<ArrayComprehension>();
      if (c->Term) walkValueOf(*c->Term);
      for (auto& e : c->Body) {
        if (e) Walk(Node::Of(e.get()));
      }
      return;
    }
    case ValueKind::kSetComprehension: {
      auto* c = v->As<SetComprehension>();
      if (c->Term) walkValueOf(*c->Term);
      for (auto& e : c->Body) {
        if (e) Walk(Node::Of(e.get()));
      }
      return;
    }
    case ValueKind::kObjectComprehension: {
      auto* c = v->As<ObjectComprehension>();
      if (c->Key) walkValueOf(*c->Key);
      if (c->Value) walkValueOf(*c->Value);
      for (auto& e : c->Body) {
        if (e) Walk(Node::Of(e.get()));
      }
      return;
    }
    case ValueKind::kTemplateString:
      for (auto& part : v->As<TemplateString>()->Parts) {
        if (auto* e = std::get_if<ExprPtr>(&part)) {
          if (*e) Walk(Node::Of(e->get()));
        } else if (auto* t = std::get_if<TermPtr>(&part)) {
          if (*t) walkTermAsTerm(**t);
        }
      }
      return;
    case ValueKind::kNot:
      for (auto& e : v->As<Not>()->Body) {
        if (e) Walk(Node::Of(e.get()));
      }
      return;
    default:
      return;
  }
}

void CollectVars(Node n, const VarParams& params, NameSet& out) {
  VarCollector vc(&out, params);
  vc.Walk(n);
}

NameSet VarsOf(Node n, const VarParams& params) {
  NameSet out;
  CollectVars(n, params, out);
  return out;
}

NameSet HeadVars(Head& h) {
  NameSet out;
  VarCollector vc(&out, VarParams{});
  for (auto& a : h.Args) {
    if (a && a->get()) vc.Walk(Node::Of(a->get()));
  }
  if (h.Key) vc.Walk(*h.Key);
  if (h.Value) vc.Walk(*h.Value);
  if (h.Reference.size() > 1) {
    for (size_t i = 1; i < h.Reference.size(); ++i) {
      Term& t = *h.Reference[i];
      if (t.get()) vc.Walk(Node::Of(t.get()));
      if (t.get() && t.get()->kind() == ValueKind::kVar) out.SetLoc(t.get()->As<Var>()->name(), t.Loc());
    }
  }
  return out;
}

}  // namespace pexo::ast::detail
