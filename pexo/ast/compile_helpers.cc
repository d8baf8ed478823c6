// Helpers shared by the compiler's stages: fresh variables, generated equalities, body edits, built-in
// references and reference utilities.
#include <algorithm>

#include "pexo/ast/compile_internal.h"
#include "pexo/ast/expressions.h"

namespace pexo::ast::detail {

// With the prefix "__local" the first name is "__local0__". If the excluded set has it, the next
// try is "__local1__"; the counter moves on for skipped names too.
Rc<Var> localVarGenerator::Generate() {
  for (;;) {
    std::string name = suffix_;
    name += std::to_string(next_);
    name += "__";
    ++next_;
    if (!exclude_.Contains(name)) return Var::New(name);
  }
}

// The names of all listed modules go into one set, so a generated variable clashes with none of
// them, whichever module it is put in. Names without a module are passed over.
std::shared_ptr<localVarGenerator> newLocalVarGeneratorForModuleSet(const std::vector<std::string>& sorted,
                                                                    const std::map<std::string, ModulePtr>& mods) {
  NameSet exclude;
  for (const auto& name : sorted) {
    auto it = mods.find(name);
    if (it == mods.end() || !it->second) continue;
    CollectVars(Node::Of(it->second.get()), VarParams{}, exclude);
  }
  return std::make_shared<localVarGenerator>("__local", std::move(exclude));
}

// Only the names in the given node are excluded. With the suffix "q" the names run "__localq0__",
// "__localq1__" and so on, which cannot equal a "__local0__" from the generator for the module
// set.
std::shared_ptr<localVarGenerator> newLocalVarGenerator(std::string_view suffix, Node node) {
  NameSet exclude;
  CollectVars(node, VarParams{}, exclude);
  std::string prefix = "__local";
  prefix += suffix;
  return std::make_shared<localVarGenerator>(std::move(prefix), std::move(exclude));
}

// The fresh variable is the second of the three terms, where a caller can pick it up to use in
// place of t. The term t itself goes into the equality, not a copy, so a later change to it shows
// there too.
ExprPtr equalityFactory::Generate(const TermPtr& t) const {
  LocationPtr loc = t ? t->Loc() : nullptr;
  auto v = MakeRc<Term>(gen_->Generate(), loc);
  auto e = std::make_shared<Expr>();
  e->Terms = std::vector<TermPtr>{BuiltinRefTerm("eq"), v, t};
  e->Generated = true;
  e->Location = loc;
  return e;
}

bool isTruePlaceholder(const Body& body) {
  if (body.size() != 1 || !body[0]) return false;
  const Expr& e = *body[0];
  if (e.Negated || !e.With.empty()) return false;
  const TermPtr* t = e.SingleTerm();
  if (t == nullptr || !*t || !(*t)->get()) return false;
  const auto* b = (*t)->get()->As<Boolean>();
  return b != nullptr && b->value();
}

void appendToBody(Body& body, const std::vector<ExprPtr>& exprs) {
  // Needed before the placeholder test: with nothing to append, `true` must stay, and exprs[0]
  // would not exist.
  if (exprs.empty()) return;
  size_t start = 0;
  // A body of only `true` plus the expressions a and b becomes a, b with the indexes 0 and 1. The
  // expressions are shared with the caller, so setting the index changes the caller's objects.
  if (isTruePlaceholder(body)) {
    body[0] = exprs[0];
    body[0]->Index = 0;
    start = 1;
  }
  for (size_t i = start; i < exprs.size(); ++i) {
    exprs[i]->Index = static_cast<int32_t>(body.size());
    body.push_back(exprs[i]);
  }
}

void appendToBody(Body& body, ExprPtr expr) { appendToBody(body, std::vector<ExprPtr>{std::move(expr)}); }

bool requiresEval(const TermPtr& t) { return t && (ContainsRefs(*t) || ContainsComprehensions(*t)); }

void renumber(Body& body) {
  for (size_t i = 0; i < body.size(); ++i) body[i]->Index = static_cast<int32_t>(i);
}

// "io.jwt.decode" becomes the variable io followed by the strings "jwt" and "decode". A name
// without a dot gives a reference of one variable.
Rc<Ref> BuiltinRef(std::string_view name) {
  std::vector<TermPtr> terms;
  size_t start = 0;
  bool first = true;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    std::string_view part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    terms.push_back(first ? VarTerm(part) : StringTerm(part));
    first = false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return NewRef(TermList(std::move(terms)));
}

TermPtr BuiltinRefTerm(std::string_view name) { return NewTerm(BuiltinRef(name)); }

TermPtr EqOperatorTerm() {
  // Built once and never changed: the reference and its one term are immortal, so no walk writes
  // them (a rewrite that meets an immortal term puts a fresh one in its slot).
  static const Ref* const kEq = [] {
    Rc<Ref> r = NewRef(TermList({MakeRc<Term>(Var::New("eq"))}));
    r->terms()[0]->MakeImmortal();
    r->MakeImmortal();
    // The static pointer takes over the reference without the count being dropped, so the object
    // outlives this handle.
    return r.release();
  }();
  return NewTerm(Rc<Ref>::Share(const_cast<Ref*>(kEq)));
}

// Compares part by part without building a reference for the name. Both must end together: the
// reference a.b matches neither "a" nor "a.b.c", and an empty reference matches nothing.
bool RefIsName(const Ref& ref, std::string_view name) {
  size_t start = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    if (start > name.size()) return false;
    size_t dot = name.find('.', start);
    bool last = dot == std::string_view::npos;
    std::string_view part = name.substr(start, last ? std::string_view::npos : dot - start);
    const Value* v = ref[i]->get();
    if (v == nullptr) return false;
    if (i == 0) {
      const auto* var = v->As<Var>();
      if (var == nullptr || var->name() != part) return false;
    } else {
      const auto* s = v->As<StringValue>();
      if (s == nullptr || s->text() != part) return false;
    }
    if (last) return i + 1 == ref.size();
    start = dot + 1;
  }
  return false;
}

ExprPtr NewCallExpr(std::string_view name, std::vector<TermPtr> operands) {
  std::vector<TermPtr> terms;
  terms.reserve(operands.size() + 1);
  terms.push_back(BuiltinRefTerm(name));
  for (auto& o : operands) terms.push_back(std::move(o));
  auto e = std::make_shared<Expr>();
  e->Terms = std::move(terms);
  return e;
}

// Takes the const off for callers that edit operators in place. The result can be the process-wide
// eq reference of EqOperatorTerm, which must not be written to.
Ref* OperatorRef(const Expr& e) { return const_cast<Ref*>(Operator(e)); }

std::vector<TermPtr>* CallTerms(Expr& e) { return std::get_if<std::vector<TermPtr>>(&e.Terms); }

bool IsCallTo(const Expr& e, std::string_view name) {
  const Ref* op = OperatorRef(e);
  return op != nullptr && RefIsName(*op, name);
}

std::string ValueText(const Value* v) {
  if (v == nullptr) return "";
  return v->String();
}

std::string TermText(const Term* t) { return t ? t->String() : ""; }

std::string RefString(TermSpan terms) { return NewRef(TermList(terms))->String(); }

// The name is set only when the answer is true; otherwise the caller's view is left as it was.
bool TermVarName(const Term* t, std::string_view* name) {
  if (!IsVarTerm(t)) return false;
  *name = t->get()->As<Var>()->name();
  return true;
}

TermPtr FreshTerm(const TermPtr& t) { return MakeRc<Term>(t->value(), t->Loc()); }

// With the package path data.a and the head p[x], the result is data, "a", "p", x. Without a
// package path the head name stays a variable. The remaining terms are shared with the rule, so
// they must not be edited through the result.
std::vector<TermPtr> FullRefTerms(const Rule& r) {
  std::vector<TermPtr> out;
  if (r.Module != nullptr && r.Module->Package && r.Module->Package->Path) {
    if (const auto* p = r.Module->Package->Path->get()->As<Ref>()) {
      for (const auto& t : p->terms()) out.push_back(t);
    }
  }
  if (r.Head) {
    std::vector<TermPtr> hr = HeadRef(*r.Head);
    // The head name becomes a string key of the package path.
    for (size_t i = 0; i < hr.size(); ++i) {
      if (i == 0 && !out.empty() && IsVarTerm(hr[0].get())) {
        out.push_back(MakeRc<Term>(StringValue::New(hr[0]->get()->As<Var>()->name()), hr[0]->Loc()));
      } else {
        out.push_back(hr[i]);
      }
    }
  }
  return out;
}

Rc<Ref> FullRef(const Rule& r) { return NewRef(TermList(FullRefTerms(r))); }

std::vector<TermPtr> GroundPrefix(TermSpan ref) {
  std::vector<TermPtr> out;
  for (size_t i = 0; i < ref.size(); ++i) {
    // The head is a variable and so never ground itself, which is why position 0 is exempt. For
    // p.q[x].r the result is p and "q"; the "r" after the variable is left out.
    if (i > 0 && !ref[i]->IsGround()) break;
    out.push_back(ref[i]);
  }
  return out;
}

// The head is not tested, so an empty or one-term reference counts as ground.
bool IsGroundRef(TermSpan ref) {
  for (size_t i = 1; i < ref.size(); ++i) {
    if (!ref[i]->IsGround()) return false;
  }
  return true;
}

Rc<Ref> CopyNonGround(const Ref& r) { return r.CopyNonGround(); }

std::string UserName(std::string_view name, const std::unordered_map<std::string, std::string>& rewritten) {
  auto it = rewritten.find(std::string(name));
  return it == rewritten.end() ? std::string(name) : it->second;
}

namespace {

// Rebuilds a term with every variable replaced by f's answer (nullptr keeps the variable).
template <class F>
TermPtr mapVars(const TermPtr& t, F& f, int depth) {
  // Terms nested more than 10000 levels deep come back unchanged, which puts a bound on the
  // recursion.
  if (!t || !t->get() || depth > 10000) return t;
  Value* v = t->get();
  switch (v->kind()) {
    case ValueKind::kVar: {
      TermPtr r = f(*v->As<Var>(), t);
      return r ? r : t;
    }
    case ValueKind::kRef: {
      std::vector<TermPtr> out;
      bool changed = false;
      for (const auto& x : v->As<Ref>()->terms()) {
        out.push_back(mapVars(x, f, depth + 1));
        // A term without replaced variables comes back as the same pointer, so comparing pointers
        // is enough to see a change. Parts that did not change stay shared with the original tree,
        // and the original is never written to.
        changed |= out.back() != x;
      }
      if (!changed) return t;
      return MakeRc<Term>(NewRef(TermList(std::move(out))), t->Loc());
    }
    case ValueKind::kCall: {
      std::vector<TermPtr> out;
      bool changed = false;
      for (const auto& x : v->As<Call>()->terms()) {
        out.push_back(mapVars(x, f, depth + 1));
        changed |= out.back() != x;
      }
      if (!changed) return t;
      return MakeRc<Term>(Call::New(TermList(std::move(out))), t->Loc());
    }
    case ValueKind::kArray: {
      std::vector<TermPtr> out;
      bool changed = false;
      for (const auto& x : v->As<Array>()->Elems()) {
        out.push_back(mapVars(x, f, depth + 1));
        changed |= out.back() != x;
      }
      if (!changed) return t;
      return MakeRc<Term>(NewArray(std::move(out)), t->Loc());
    }
    case ValueKind::kSet: {
      std::vector<TermPtr> out;
      bool changed = false;
      for (const auto& m : v->As<Set>()->Slice()) {
        out.push_back(mapVars(m.term, f, depth + 1));
        changed |= out.back() != m.term;
      }
      if (!changed) return t;
      return MakeRc<Term>(NewSet(TermSpan(out)), t->Loc());
    }
    case ValueKind::kObject: {
      std::vector<TermPair> out;
      bool changed = false;
      for (const auto& e : v->As<StrictObject>()->CurrentOrder()) {
        // Keys can hold variables as well, so both sides of each pair are rewritten.
        out.emplace_back(mapVars(e.key, f, depth + 1), mapVars(e.value, f, depth + 1));
        changed |= out.back().first != e.key || out.back().second != e.value;
      }
      if (!changed) return t;
      return MakeRc<Term>(NewObject(std::span<const TermPair>(out)), t->Loc());
    }
    // Scalars and comprehensions end up here, so variables inside a comprehension keep their
    // generated names.
    default:
      return t;
  }
}

}  // namespace

// Each variable is looked up once and the new name is not looked up again: with a to b and b to c
// in the map, a becomes b. The new term keeps the location of the old one.
TermPtr RewriteVarsInTerm(const TermPtr& t, const std::unordered_map<std::string, std::string>& rewritten) {
  if (rewritten.empty()) return t;
  auto f = [&](const Var& v, const TermPtr& orig) -> TermPtr {
    auto it = rewritten.find(std::string(v.name()));
    if (it == rewritten.end()) return nullptr;
    return MakeRc<Term>(Var::New(it->second), orig->Loc());
  };
  return mapVars(t, f, 0);
}

// The reference is always a new one, but its unchanged terms are those of r, so the result is for
// reading and printing, not for editing terms.
Rc<Ref> RewriteVarsInRef(const Ref& r, const std::unordered_map<std::string, std::string>& rewritten) {
  std::vector<TermPtr> out;
  out.reserve(r.size());
  for (const auto& t : r.terms()) out.push_back(RewriteVarsInTerm(t, rewritten));
  return NewRef(TermList(std::move(out)));
}

bool IsFutureKeyword(std::string_view name) {
  // These are the same seven words as the longest list in ImportableKeywords; a new keyword has to
  // be added in both places.
  static constexpr std::string_view kKeywords[] = {"in", "every", "contains", "if", "not", "and", "or"};
  for (auto k : kKeywords) {
    if (k == name) return true;
  }
  return false;
}

ErrorPtr NewPlainError(std::string_view code, LocationPtr loc, std::string message) {
  auto e = std::make_shared<Error>();
  e->Code = std::string(code);
  e->Location = std::move(loc);
  e->Message = std::move(message);
  return e;
}

// Carries no location, as the fault is not tied to a place in the policy.
ErrorPtr InternalErr(std::string_view what) {
  return NewPlainError(kCompileErr, nullptr, "internal compiler error: " + std::string(what));
}

}  // namespace pexo::ast::detail
