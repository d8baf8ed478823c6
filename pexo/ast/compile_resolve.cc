// Reference resolution against a module's package and imports, the import checks, the root-document
// shadowing checks, and the rewrites of rule-head references and head terms.
#include <algorithm>
#include <functional>
#include <optional>

#include "pexo/ast/compile_internal.h"
#include "pexo/ast/resolve_internal.h"
#include "pexo/ast/version_check.h"

namespace pexo::ast {

namespace detail {

namespace {

// Matches a reference of exactly one term, data or input; input.x has two terms and doesn't match.
// The output is written only on success and views the name, so a caller that keeps it must copy
// it.
bool IsRootDocRef(const Term* t, std::string_view* which) {
  if (t == nullptr || t->get() == nullptr) return false;
  const auto* r = t->get()->As<Ref>();
  if (r == nullptr || r->size() != 1) return false;
  const auto* v = (*r)[0]->get()->As<Var>();
  if (v == nullptr || (v->name() != "data" && v->name() != "input")) return false;
  *which = v->name();
  return true;
}

// The value of an import's path as a reference (a variable path is a one-term reference).
Rc<Ref> ImportPath(const Import& imp) {
  if (!imp.Path || !imp.Path->get()) return nullptr;
  if (auto* r = imp.Path->get()->As<Ref>()) return Rc<Ref>::Share(r);
  if (imp.Path->get()->kind() == ValueKind::kVar) return NewRef(TermList({imp.Path}));
  return nullptr;
}

// A copy of the global's reference for one use: fresh terms, located at the use, so that the uses of
// one global never share term records (and their locations).
Rc<Ref> RelocatedCopy(const Ref& ref, const LocationPtr& loc) {
  Rc<Ref> c = ref.CopyNonGround();
  std::vector<TermPtr> out;
  out.reserve(c->size());
  for (const auto& t : c->terms()) out.push_back(MakeRc<Term>(t->value(), loc));
  return NewRef(TermList(std::move(out)));
}

}  // namespace

// Compares just the first term of the path, and as a whole name.
bool ImportStartsWith(const Import& imp, std::string_view root) {
  Rc<Ref> p = ImportPath(imp);
  if (!p || p->empty()) return false;
  const auto* v = (*p)[0]->get()->As<Var>();
  return v != nullptr && v->name() == root;
}

// Maps each short name a module may use to its full reference. In package data.a a rule p gives p
// -> data.a.p, and a rule with head p.q.r also exports only p, as the head term alone is looked
// up. Imports are entered after the exports, so an import replaces an export of the same name.
Globals getGlobals(const Package* pkg, const std::vector<Rc<Ref>>& exports, const std::vector<ImportPtr>& imports) {
  Globals g;
  g.reserve(exports.size() + imports.size());
  // Without a package path no export can be completed, but the imports below still count.
  const Ref* path = pkg && pkg->Path && pkg->Path->get() ? pkg->Path->get()->As<Ref>() : nullptr;
  for (const auto& e : exports) {
    if (!e || e->empty() || path == nullptr) continue;
    const auto* v = (*e)[0]->get()->As<Var>();
    if (v == nullptr) continue;
    g[std::string(v->name())] = usedRef{path->Append(StringTerm(v->name())), false};
  }
  for (const auto& imp : imports) {
    // These imports switch language features and bind no name that a reference could use.
    if (!imp || ImportStartsWith(*imp, "future") || ImportStartsWith(*imp, "lirra")) continue;
    Rc<Ref> p = ImportPath(*imp);
    std::string name = ImportName(*imp);
    if (!p || name.empty()) continue;
    g[name] = usedRef{p, false};
  }
  return g;
}

// Collects the names that := and some introduce, at any depth outside comprehensions. The Resolver
// treats them as local, so they hide globals of the same name.
void declaredVars(Node n, NameSet& out) {
  Walk(n, [&](Node x) {
    if (Expr* e = x.expr()) {
      if (IsCallTo(*e, "assign")) {
        const auto& terms = *e->CallTerms();
        // The operator comes first, then the left and the right side; only the left side declares
        // names. A pattern such as [x, y] := z declares x and y.
        if (terms.size() == 3) {
          std::string_view name;
          if (TermVarName(terms[1].get(), &name)) {
            out.Add(name);
          } else {
            WalkVars(Node::Of(terms[1].get()), [&](Var& v) { out.Add(v.name()); });
          }
        }
      } else if (auto* some = std::get_if<std::shared_ptr<SomeDecl>>(&e->Terms)) {
        for (const auto& sym : (*some)->Symbols) {
          std::string_view name;
          if (TermVarName(sym.get(), &name)) {
            // The form with "in" is stored as a call. For some k, v in c it has four terms, with k
            // at 1 and v at 2; for some v in c it has three, with v at 1. The collection comes
            // last and declares nothing, so it isn't walked.
            out.Add(name);
          } else if (const auto* call = sym->get()->As<Call>()) {
            if (call->size() == 4) WalkVars(Node::Of(call->terms()[2].get()), [&](Var& v) { out.Add(v.name()); });
            if (call->size() >= 2) WalkVars(Node::Of(call->terms()[1].get()), [&](Var& v) { out.Add(v.name()); });
          }
        }
      }
      return false;
    }
    if (Value* v = x.value()) {
      switch (v->kind()) {
        // A comprehension has a scope of its own: Resolver::Term pushes a frame for its body, and
        // its names must not hide globals in the body around it.
        case ValueKind::kArrayComprehension:
        case ValueKind::kSetComprehension:
        case ValueKind::kObjectComprehension:
          return true;
        default:
          break;
      }
    }
    return false;
  });
}

// The whole body is scanned before any of it is resolved, so a name is local even in expressions
// that stand ahead of its declaration.
NameSet declaredBodyVars(Body& b) {
  NameSet out;
  for (auto& e : b) declaredVars(Node::Of(e.get()), out);
  return out;
}

bool Resolver::declared(std::string_view name) const {
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    if (it->Contains(name)) return true;
  }
  return false;
}

// The one lookup that Ref and Term share. A declared name in any open frame hides the global. The
// pointer leads into the table, so that callers can set the used flag there.
usedRef* Resolver::global(std::string_view name) {
  if (table == nullptr) return nullptr;
  auto it = table->find(std::string(name));
  if (it == table->end() || declared(name)) return nullptr;
  return &it->second;
}

// Returns the very same reference when nothing changed; callers detect a change by comparing
// pointers, not values.
Rc<Ref> Resolver::Ref(const ast::Ref& ref) {
  std::vector<TermPtr> out;
  bool changed = false;
  out.reserve(ref.size());
  for (size_t i = 0; i < ref.size(); ++i) {
    const TermPtr& t = ref[i];
    const Value* v = t->get();
    if (const auto* var = v->As<Var>()) {
      if (usedRef* g = global(var->name())) {
        g->used = true;
        changed = true;
        Rc<ast::Ref> copy = RelocatedCopy(*g->ref, t->Loc());
        // At the head the global's terms are spliced in: with p -> data.a.p, p.x becomes
        // data.a.p.x. At a later position the reference stays one nested term, so q[p] becomes
        // q[data.a.p] and keeps its length of two.
        if (i == 0) {
          for (const auto& x : copy->terms()) out.push_back(x);
        } else {
          out.push_back(MakeRc<ast::Term>(copy, t->Loc()));
        }
        continue;
      }
      out.push_back(t);
      continue;
    }
    switch (v->kind()) {
      case ValueKind::kRef:
      case ValueKind::kArray:
      case ValueKind::kObject:
      case ValueKind::kSet:
      case ValueKind::kArrayComprehension:
      case ValueKind::kSetComprehension:
      case ValueKind::kObjectComprehension:
      case ValueKind::kCall:
        out.push_back(Term(t));
        changed = changed || out.back() != t;
        break;
      default:
        out.push_back(t);
        break;
    }
  }
  // The cast only allows sharing the handle; the reference isn't modified.
  if (!changed) return Rc<ast::Ref>::Share(const_cast<ast::Ref*>(&ref));
  return NewRef(TermList(std::move(out)));
}

// Fills out with all terms, changed or not, and returns whether at least one differs by pointer;
// callers discard out when the answer is false.
bool Resolver::Terms(TermSpan in, std::vector<TermPtr>& out) {
  bool changed = false;
  out.reserve(in.size());
  for (const auto& t : in) {
    out.push_back(Term(t));
    changed = changed || out.back() != t;
  }
  return changed;
}

// Resolves a term and everything below it. An untouched term comes back as the same pointer, which
// lets each level skip rebuilding; the other cases here build a new term at the old location.
TermPtr Resolver::Term(const TermPtr& t) {
  if (!t || !t->get()) return t;
  Value* v = t->get();
  const LocationPtr& loc = t->Loc();
  switch (v->kind()) {
    case ValueKind::kTemplateString: {
      auto* ts = v->As<TemplateString>();
      std::vector<TemplatePart> parts;
      bool changed = false;
      parts.reserve(ts->Parts.size());
      for (auto& part : ts->Parts) {
        // Only the embedded expressions can hold names; the literal parts are carried over as they
        // are.
        if (auto* e = std::get_if<ExprPtr>(&part)) {
          parts.emplace_back(*e ? Expr(*e) : *e);
          changed = changed || std::get<ExprPtr>(parts.back()) != *e;
        } else {
          parts.push_back(part);
        }
      }
      if (!changed) return t;
      return MakeRc<ast::Term>(TemplateString::New(std::move(parts), ts->MultiLine), loc);
    }
    case ValueKind::kVar: {
      // A bare name becomes a complete reference term: p turns into data.a.p.
      if (usedRef* g = global(v->As<Var>()->name())) {
        g->used = true;
        return MakeRc<ast::Term>(RelocatedCopy(*g->ref, loc), loc);
      }
      return t;
    }
    case ValueKind::kArray: {
      std::vector<TermPtr> elems;
      if (!Terms(v->As<Array>()->Elems(), elems)) return t;
      return MakeRc<ast::Term>(NewArray(std::move(elems)), loc);
    }
    case ValueKind::kRef: {
      auto* ref = v->As<ast::Ref>();
      Rc<ast::Ref> r = Ref(*ref);
      if (r.get() == ref) return t;
      return MakeRc<ast::Term>(std::move(r), loc);
    }
    case ValueKind::kCall: {
      std::vector<TermPtr> terms;
      if (!Terms(v->As<Call>()->terms(), terms)) return t;
      return MakeRc<ast::Term>(Call::New(TermList(std::move(terms))), loc);
    }
    case ValueKind::kArrayComprehension: {
      auto* c = v->As<ArrayComprehension>();
      // The frame is pushed before the head is resolved, because the head sees names declared in
      // the body: in [x | x := y] the first x is local. It is popped before either return, so that
      // it can't leak into the surrounding scope.
      stack.push_back(declaredBodyVars(c->Body));
      TermPtr head = Term(c->Term);
      ast::Body body = Body(c->Body);
      stack.pop_back();
      if (head == c->Term && SameExprs(body, c->Body)) return t;
      return MakeRc<ast::Term>(ArrayComprehension::New(std::move(head), std::move(body)), loc);
    }
    case ValueKind::kSetComprehension: {
      auto* c = v->As<SetComprehension>();
      stack.push_back(declaredBodyVars(c->Body));
      TermPtr head = Term(c->Term);
      ast::Body body = Body(c->Body);
      stack.pop_back();
      if (head == c->Term && SameExprs(body, c->Body)) return t;
      return MakeRc<ast::Term>(SetComprehension::New(std::move(head), std::move(body)), loc);
    }
    case ValueKind::kObjectComprehension: {
      auto* c = v->As<ObjectComprehension>();
      // Key and value are both resolved under the frame of the body, like the head of the other
      // comprehensions.
      stack.push_back(declaredBodyVars(c->Body));
      TermPtr key = Term(c->Key);
      TermPtr val = Term(c->Value);
      ast::Body body = Body(c->Body);
      stack.pop_back();
      if (key == c->Key && val == c->Value && SameExprs(body, c->Body)) return t;
      return MakeRc<ast::Term>(ObjectComprehension::New(std::move(key), std::move(val), std::move(body)), loc);
    }
    case ValueKind::kObject:
    case ValueKind::kLazyObject: {
      std::vector<TermPair> pairs;
      bool changed = false;
      v->As<Object>()->Foreach([&](const TermPtr& k, const TermPtr& val) {
        pairs.emplace_back(Term(k), Term(val));
        changed = changed || pairs.back().first != k || pairs.back().second != val;
      });
      // A lazy object is rebuilt even when no pair changed, so for that kind the result is always
      // a new term.
      if (!changed && v->kind() == ValueKind::kObject) return t;
      return MakeRc<ast::Term>(NewObject(std::span<const TermPair>(pairs)), loc);
    }
    case ValueKind::kSet: {
      std::vector<TermPtr> elems;
      bool changed = false;
      for (const auto& m : v->As<Set>()->CurrentOrder()) {
        elems.push_back(Term(m.term));
        changed = changed || elems.back() != m.term;
      }
      if (!changed) return t;
      return MakeRc<ast::Term>(NewSet(TermSpan(elems)), loc);
    }
    default:
      return t;
  }
}

// Comparing pointers is enough, since Expr hands back the same pointer for an expression whose
// terms didn't change.
bool Resolver::SameExprs(const ast::Body& a, const ast::Body& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Leaves the terms of the original expression alone: changed terms go into a copy, and unchanged
// ones return ptr itself.
ExprPtr Resolver::Expr(const ExprPtr& ptr) {
  ast::Expr& e = *ptr;
  // The new terms, or nothing when no term changed.
  std::optional<decltype(e.Terms)> terms;
  if (auto* call = std::get_if<std::vector<TermPtr>>(&e.Terms)) {
    std::vector<TermPtr> out;
    if (Terms(*call, out)) terms.emplace(std::move(out));
  } else if (auto* t = std::get_if<TermPtr>(&e.Terms)) {
    TermPtr out = Term(*t);
    if (out != *t) terms.emplace(std::move(out));
  } else if (auto* some = std::get_if<std::shared_ptr<SomeDecl>>(&e.Terms)) {
    const auto& syms = (*some)->Symbols;
    // A plain some x only declares names, which must stay bare. In the form with "in" the
    // declaration holds a call, and its collection may name a global, so the call's terms are
    // resolved.
    if (!syms.empty() && syms[0] && syms[0]->get() && syms[0]->get()->kind() == ValueKind::kCall) {
      std::vector<TermPtr> out;
      if (Terms(syms[0]->get()->As<Call>()->terms(), out)) {
        auto d = std::make_shared<SomeDecl>();
        d->Location = (*some)->Location;
        d->Symbols.push_back(MakeRc<ast::Term>(Call::New(TermList(std::move(out))), syms[0]->Loc()));
        terms.emplace(std::move(d));
      }
    }
  } else if (auto* ev = std::get_if<std::shared_ptr<Every>>(&e.Terms)) {
    // The key and value names of every are local to it. The frame stays open for the domain as
    // well as for the body.
    NameSet frame;
    if ((*ev)->Key) CollectVars(Node::Of((*ev)->Key.get()), VarParams{}, frame);
    if ((*ev)->Value) CollectVars(Node::Of((*ev)->Value.get()), VarParams{}, frame);
    stack.push_back(std::move(frame));
    auto n = std::make_shared<Every>();
    // Key and value are copied without being resolved, as they are declarations.
    n->Key = (*ev)->Key ? (*ev)->Key->Copy() : nullptr;
    n->Value = (*ev)->Value ? (*ev)->Value->Copy() : nullptr;
    n->Domain = Term((*ev)->Domain);
    n->Body = Body((*ev)->Body);
    n->Location = (*ev)->Location;
    stack.pop_back();
    // An every expression is always rebuilt, so the enclosing expression is copied even if no name
    // was resolved.
    terms.emplace(std::move(n));
  } else if (auto* no = std::get_if<Rc<Not>>(&e.Terms)) {
    ast::Body body = Body((*no)->Body);
    if (!SameExprs(body, (*no)->Body)) terms.emplace(Not::New(std::move(body), (*no)->ExplicitBody, (*no)->Location));
  } else if (auto* a = std::get_if<std::shared_ptr<LogicalAnd>>(&e.Terms)) {
    ast::Body lhs = Body((*a)->Lhs);
    ast::Body rhs = Body((*a)->Rhs);
    if (!SameExprs(lhs, (*a)->Lhs) || !SameExprs(rhs, (*a)->Rhs)) {
      // Copying the node first carries over its other fields; only the two sides are replaced.
      auto n = std::make_shared<LogicalAnd>(**a);
      n->Lhs = std::move(lhs);
      n->Rhs = std::move(rhs);
      terms.emplace(std::move(n));
    }
  } else if (auto* o = std::get_if<std::shared_ptr<LogicalOr>>(&e.Terms)) {
    ast::Body lhs = Body((*o)->Lhs);
    ast::Body rhs = Body((*o)->Rhs);
    if (!SameExprs(lhs, (*o)->Lhs) || !SameExprs(rhs, (*o)->Rhs)) {
      auto n = std::make_shared<LogicalOr>(**o);
      n->Lhs = std::move(lhs);
      n->Rhs = std::move(rhs);
      terms.emplace(std::move(n));
    }
  }
  // With modifiers are resolved in place; they belong to this expression and its copies alike.
  for (auto& w : e.With) {
    w->Target = Term(w->Target);
    w->Value = Term(w->Value);
  }
  // A change in the modifiers alone still returns the same pointer, as the edit was made in the
  // shared expression itself.
  if (!terms) return ptr;
  auto c = std::make_shared<ast::Expr>(e);
  c->Terms = std::move(*terms);
  return c;
}

// The vector is new each time, while unchanged expressions in it are shared with the old body;
// SameExprs relies on that.
ast::Body Resolver::Body(ast::Body& b) {
  ast::Body out;
  out.reserve(b.size());
  for (auto& e : b) out.push_back(Expr(e));
  return out;
}

// Checks the arguments first, then resolves head and body with two frames open, one for the
// argument names and one for the names declared in the body. On an argument error the rule is left
// as it was.
ErrorPtr resolveRefsInRule(Globals& globals, Rule& rule) {
  NameSet args;
  ErrorPtr err;
  std::function<bool(Node)> visit = [&](Node x) -> bool {
    // Once an error is set, the rest of the walk is cut short, so the first error is the one
    // reported.
    if (err) return true;
    if (Term* t = x.term()) {
      std::string_view which;
      // An argument written as input or data would hide that document inside the rule, so f(input)
      // is refused.
      if (IsRootDocRef(t, &which)) {
        err = NewError(kCompileErr, rule.Location, "args must not shadow %v (use a different variable name)",
                       std::string(which));
        return true;
      }
      return false;
    }
    Value* v = x.value();
    if (v == nullptr) return false;
    switch (v->kind()) {
      case ValueKind::kVar:
        args.Add(v->As<Var>()->name());
        return true;
      case ValueKind::kObject:
        v->As<Object>()->Foreach([&](const TermPtr&, const TermPtr& val) { Walk(Node::Of(val.get()), visit); });
        return false;
      // Variables inside these are not taken as argument names, so they hide no global.
      case ValueKind::kSet:
      case ValueKind::kCall:
      case ValueKind::kArrayComprehension:
      case ValueKind::kSetComprehension:
      case ValueKind::kObjectComprehension:
        return true;
      default:
        return false;
    }
  };
  for (auto& a : rule.Head->Args) {
    if (err) break;
    Walk(Node::Of(a.get()), visit);
  }
  if (err) return err;
  Resolver res;
  res.table = &globals;
  res.stack.push_back(std::move(args));
  res.stack.push_back(declaredBodyVars(rule.Body));
  Head& h = *rule.Head;
  // The first term is the rule's own name. It is in the export table itself, so resolving it would
  // replace the name by the full path; the loop therefore starts at 1.
  for (size_t i = 1; i < h.Reference.size(); ++i) h.Reference[i] = res.Term(h.Reference[i]);
  if (h.Key) h.Key = res.Term(h.Key);
  if (h.Value) h.Value = res.Term(h.Value);
  rule.Body = res.Body(rule.Body);
  return nullptr;
}

}  // namespace detail

// Each round resolves all modules and then asks the loader, if there is one, for more. The rounds
// end when the loader returns nothing new or an error stops them.
void Compiler::resolveAllRefs() {
  for (;;) {
    // The export table: the ground prefixes of the head references of every package's rules.
    std::map<std::string, std::vector<Rc<Ref>>> exports;
    for (const auto& name : sorted_) {
      const Module& m = *Modules[name];
      if (!m.Package || !m.Package->Path) continue;
      // Modules with the same package path share one list, which lets a rule in one module be
      // named from another module of that package.
      auto& list = exports[m.Package->Path->String()];
      for (const auto& r : m.Rules) {
        std::vector<TermPtr> hr = HeadRef(*r->Head);
        // Terms from the first non-ground one on are dropped, as a name can only be exported
        // through fixed terms.
        list.push_back(NewRef(TermList(detail::GroundPrefix(TermSpan(hr)))));
      }
    }
    unusedImports_.clear();
    for (const auto& name : sorted_) {
      Module& m = *Modules[name];
      static const std::vector<Rc<Ref>> kNone;
      auto it = m.Package && m.Package->Path ? exports.find(m.Package->Path->String()) : exports.end();
      // The table is built anew for every module, because imports and their used flags belong to
      // one module.
      detail::Globals globals =
          detail::getGlobals(m.Package.get(), it == exports.end() ? kNone : it->second, m.Imports);
      detail::WalkRules(m, [&](Rule& r) {
        ErrorPtr err = detail::resolveRefsInRule(globals, r);
        if (!err) return false;
        return recordErr(false, detail::NewPlainError(kCompileErr, r.Location, err->Message));
      });
      if (strict_) {
        for (const auto& imp : m.Imports) {
          if (detail::ImportStartsWith(*imp, "future") || detail::ImportStartsWith(*imp, "lirra")) continue;
          std::string iname = ImportName(*imp);
          if (iname.empty()) continue;
          auto g = globals.find(iname);
          if (g != globals.end() && !g->second.used) unusedImports_.push_back(imp);
        }
      }
    }
    // Without a loader no module can be added, so one round is enough.
    if (!moduleLoader_) return;
    auto loaded = moduleLoader_(Modules);
    if (!loaded) {
      // A failed load belongs to no place in a policy, so the error carries no location.
      recordErr(false, detail::NewPlainError(kCompileErr, nullptr, loaded.error().message()));
      return;
    }
    if (loaded->empty()) return;
    for (const auto& [name, mod] : *loaded) {
      if (!mod) continue;
      // The depth is checked before the module is copied or walked, since both would descend
      // through its nesting.
      if (ErrorPtr err = detail::CheckNestingDepth(NodeRef(*mod))) {
        recordErr(false, std::move(err));
        return;
      }
      // This test must come before the assignment below, which creates the entry; afterwards each
      // name would look known and never reach sorted_. A module that replaces one of the same name
      // must not be listed twice.
      if (Modules.count(name) == 0) sorted_.push_back(name);
      // The compiler works on its own copy, because resolution and the later rewrites change
      // modules in place; parsedModules_ keeps the module as loaded.
      Modules[name] = CopyDetached(*mod);
      if (keepModules_) parsedModules_[name] = mod;
    }
    // New names were added at the end; sorting again keeps the order of processing, and so of the
    // errors, independent of the order of loading.
    std::sort(sorted_.begin(), sorted_.end());
  }
}

// Reports what resolveAllRefs gathered, so it has to run after it. The list is emptied even when
// recordErr ends the loop early.
void Compiler::checkUnusedImports() {
  for (const auto& imp : unusedImports_) {
    if (!recordErr(true, NewError(kCompileErr, imp->Location, "%s unused", String(*imp)))) break;
  }
  unusedImports_.clear();
}

void Compiler::checkKeywordOverrides() {
  for (const auto& name : sorted_) {
    Module& m = *Modules[name];
    // Outside strict mode the check applies only to modules that are compatible with lirra.v1.
    if (strict_ || moduleIsLirraV1Compatible(m)) recordErrs(true, ast::checkRootDocumentOverrides(m));
  }
}

// The check for unsupported imports covers all modules, while duplicates are looked for only in
// strict mode or in modules compatible with lirra.v1.
void Compiler::checkImports() {
  // Support for v2 as a language also admits the v1 import. The reverse doesn't hold: the v2
  // import needs one of the two v2 features.
  bool v1_ok = capabilities_->ContainsFeature(kFeatureLirraV1Import) ||
               capabilities_->ContainsFeature(kFeatureLirraV1) || capabilities_->ContainsFeature(kFeatureLirraV2);
  bool v2_ok = capabilities_->ContainsFeature(kFeatureLirraV2Import) || capabilities_->ContainsFeature(kFeatureLirraV2);
  std::vector<const Module*> checked;
  for (const auto& name : sorted_) {
    Module& m = *Modules[name];
    for (const auto& imp : m.Imports) {
      Rc<Ref> p = imp->Path && imp->Path->get() ? Rc<Ref>::Share(imp->Path->get()->As<Ref>()) : nullptr;
      if (!p) continue;
      if (!v1_ok && detail::RefIsName(*p, "lirra.v1")) {
        recordErr(true, detail::NewPlainError(kCompileErr, imp->Location, "lirra.v1 import is not supported"));
      } else if (!v2_ok && detail::RefIsName(*p, "lirra.v2")) {
        recordErr(true, detail::NewPlainError(kCompileErr, imp->Location, "lirra.v2 import is not supported"));
      }
    }
    if (strict_ || moduleIsLirraV1Compatible(m)) checked.push_back(&m);
  }
  // The modules are gathered first and handed over in a single call.
  recordErrs(true, ast::checkDuplicateImports(checked));
}

// After this step each head that passes the checks has a reference, and the terms behind its first
// one are variables or scalars; anything else is computed in the body instead.
void Compiler::rewriteRuleHeadRefs() {
  const bool string_prefixes = capabilities_->ContainsFeature(kFeatureRuleHeadRefStringPrefixes) ||
                               capabilities_->ContainsFeature(kFeatureLirraV1) ||
                               capabilities_->ContainsFeature(kFeatureLirraV2);
  const bool general = capabilities_->ContainsFeature(kFeatureRuleHeadRefs) ||
                       capabilities_->ContainsFeature(kFeatureLirraV1) ||
                       capabilities_->ContainsFeature(kFeatureLirraV2);
  // One factory serves all modules, so the generated variables come from the same generator
  // throughout.
  detail::equalityFactory f(localvargen_.get());
  for (const auto& name : sorted_) {
    for (auto& rule : Modules[name]->Rules) {
      Rule& r = *rule;
      Head& h = *r.Head;
      // A head with only a name gets a reference of one term, so later code can rely on it; the
      // loop below then finds nothing to do.
      if (h.Reference.empty()) {
        h.Reference.push_back(MakeRc<Term>(Var::New(h.Name)));
        h.HasReference = true;
      }
      if (!string_prefixes && !general && h.Name.empty()) {
        recordErr(false, NewError(kCompileErr, r.Location, "rule heads with refs are not supported: %v",
                                  detail::RefString(TermSpan(h.Reference))));
        continue;
      }
      // A head must have a key, a value or both. One with neither can't be handled, and it is
      // reported as an internal error.
      if (!h.Key && !h.Value) {
        recordErr(false, detail::InternalErr("unreachable"));
        continue;
      }
      // True for a head that has a key but no value; for such heads the last term of the reference
      // gets no exemption below.
      const bool multi = h.Key && !h.Value;
      for (size_t i = 1; i < h.Reference.size(); ++i) {
        const TermPtr& t = h.Reference[i];
        const bool last = i + 1 == h.Reference.size();
        // Without general references a non-string term is accepted only at the end of a head with
        // a value. p.q[x] := 1 passes, since x is last, but p[x].r := 1 is refused, since x stands
        // in the middle.
        if (!general && t->get()->kind() != ValueKind::kString && (multi || !last)) {
          if (!recordErr(false, NewError(kTypeErr, r.Location,
                                         "rule heads with general refs (containing variables) are not supported: %v",
                                         detail::RefString(TermSpan(h.Reference))))) {
            // Leaves only the loop over this head; the next rule is still examined.
            break;
          }
          continue;
        }
        if (t->get()->kind() == ValueKind::kVar || IsScalarValue(t->get())) continue;
        // For p[input.x] this makes an equality between a new variable and input.x. The head
        // becomes p[variable], and the equality is appended to the body, which then computes the
        // value.
        ExprPtr e = f.Generate(t);
        const TermPtr& v = (*e->CallTerms())[1];
        // When the key is the same term as the last one of the reference, both must name the same
        // variable. The comparison has to come before the assignment below: t refers to that very
        // slot and would already show the new variable.
        if (last && h.Key && (h.Key.get() == t.get() || ValueEqual(*h.Key->get(), *t->get()))) h.Key = v;
        h.Reference[i] = v;
        detail::appendToBody(r.Body, e);
      }
    }
  }
}

void Compiler::rewriteRefsInHead() {
  detail::equalityFactory f(localvargen_.get());
  for (const auto& name : sorted_) {
    detail::WalkRules(*Modules[name], [&](Rule& r) {
      Head& h = *r.Head;
      auto lift = [&](TermPtr& t) {
        // Terms that are plain data or variables need no evaluation step and stay in the head.
        if (!detail::requiresEval(t)) return;
        ExprPtr e = f.Generate(t);
        // t refers to the field of the head itself, so this assignment changes the rule. The
        // expression was generated from the old term just before, which is why the order matters.
        t = (*e->CallTerms())[1];
        detail::appendToBody(r.Body, e);
      };
      if (h.Key) lift(h.Key);
      if (h.Value) lift(h.Value);
      for (auto& a : h.Args) lift(a);
      return false;
    });
  }
}

}  // namespace pexo::ast
