// Expression-term expansion, comprehension terms, equality, dynamic-term and test-rule rewriting, and the
// with modifiers.
#include "pexo/ast/rewrite_internal.h"

namespace pexo::ast::detail {

namespace {

// Expands the calls inside a term into generated expressions, appended to `support` in evaluation
// order, and returns the term that replaces it. Appending to one list keeps long call chains linear.
TermPtr expandExprTerm(localVarGenerator* gen, const TermPtr& term, std::vector<ExprPtr>& support);

void appendAll(std::vector<ExprPtr>& out, const std::vector<ExprPtr>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// Edits `term` in place and returns the expressions that must run before it: data.a[f(x)] becomes
// data.a[v] with f(x, v) returned.
std::vector<ExprPtr> expandExprRef(localVarGenerator* gen, Term& term) {
  std::vector<ExprPtr> support;
  std::vector<TermPtr> elems = term.get()->As<Ref>()->terms().ToVector();
  for (auto& el : elems) {
    std::vector<TermPtr> kept;
    const bool is_call = el->get()->kind() == ValueKind::kCall;
    // Expansion edits arguments in place, so the call is copied beforehand; `subjects` then maps
    // the generated variable to the call as it stood before expansion.
    if (is_call) kept = termSliceCopy(el->get()->As<Call>()->terms().span());
    el = expandExprTerm(gen, el, support);
    // The cast to a variable holds because expandExprTerm replaces a call by its generated output
    // variable.
    if (is_call) gen->subjects[std::string(el->get()->As<Var>()->name())] = Call::New(TermList(std::move(kept)));
  }
  if (!elems.empty()) {
    // A literal or comprehension cannot stay as the head, so it is bound to a variable first: [1,
    // 2][i] becomes v = [1, 2] and v[i].
    switch (elems[0]->get()->kind()) {
      case ValueKind::kArray:
      case ValueKind::kArrayComprehension:
      case ValueKind::kSetComprehension:
      case ValueKind::kObjectComprehension:
      case ValueKind::kCall:
      case ValueKind::kObject:
      case ValueKind::kLazyObject:
      case ValueKind::kSet: {
        equalityFactory f(gen);
        ExprPtr e = f.Generate(elems[0]);
        const TermPtr& v = (*e->CallTerms())[1];
        // A copy is stored because the original value now sits in the generated equality, where
        // later stages may rewrite it.
        gen->subjects[std::string(v->get()->As<Var>()->name())] = CopyValue(*elems[0]->get());
        elems[0] = v;
        // Pushed after the support of the operands, since the literal may itself use variables
        // that those expressions bind.
        support.push_back(std::move(e));
        break;
      }
      default:
        break;
    }
  }
  // A reference none of whose terms was replaced stays as it is (most are paths of constants).
  const TermList& was = term.get()->As<Ref>()->terms();
  // Terms are compared by pointer. An operand edited in place counts as unchanged, which is right:
  // the reference already shares that term and sees the edit.
  bool changed = false;
  for (size_t i = 0; i < elems.size() && !changed; ++i) changed = elems[i].get() != was[i].get();
  if (changed) term.SetValue(NewRef(TermList(std::move(elems))));
  return support;
}

// The result may be the same term edited in place or a new one, so callers must store what is
// returned. Null terms and terms without a value pass through.
TermPtr expandExprTerm(localVarGenerator* gen, const TermPtr& term, std::vector<ExprPtr>& support) {
  if (!term || !term->get()) return term;
  Value* v = term->get();
  switch (v->kind()) {
    case ValueKind::kCall: {
      std::vector<TermPtr> terms = v->As<Call>()->terms().ToVector();
      // Arguments are expanded before the call itself is pushed, which gives evaluation order:
      // plus(mul(a, b), c) adds mul(a, b, v1), then plus(v1, c, v2), and returns v2. The operator
      // at index 0 is left alone.
      for (size_t i = 1; i < terms.size(); ++i) terms[i] = expandExprTerm(gen, terms[i], support);
      auto var = MakeRc<Term>(gen->Generate(), term->Loc());
      // The output variable becomes the last argument of the call, and the same term is returned
      // to stand where the call was.
      terms.push_back(var);
      auto e = std::make_shared<Expr>();
      e->Terms = std::move(terms);
      e->Generated = true;
      e->Location = term->Loc();
      support.push_back(std::move(e));
      return var;
    }
    // Calls in the key or value go to the comprehension's own body, not to `support`, because they
    // may use variables that only this body binds. The other comprehensions work the same way.
    case ValueKind::kObjectComprehension: {
      auto* c = v->As<ObjectComprehension>();
      std::vector<ExprPtr> k;
      c->Key = expandExprTerm(gen, c->Key, k);
      appendToBody(c->Body, k);
      std::vector<ExprPtr> val;
      c->Value = expandExprTerm(gen, c->Value, val);
      appendToBody(c->Body, val);
      // Done last, so the pass covers the expressions just appended as well and numbers the whole
      // body.
      c->Body = rewriteExprTermsInBody(gen, c->Body);
      return term;
    }
    case ValueKind::kArrayComprehension: {
      auto* c = v->As<ArrayComprehension>();
      std::vector<ExprPtr> h;
      c->Term = expandExprTerm(gen, c->Term, h);
      appendToBody(c->Body, h);
      c->Body = rewriteExprTermsInBody(gen, c->Body);
      return term;
    }
    case ValueKind::kSetComprehension: {
      auto* c = v->As<SetComprehension>();
      std::vector<ExprPtr> h;
      c->Term = expandExprTerm(gen, c->Term, h);
      appendToBody(c->Body, h);
      c->Body = rewriteExprTermsInBody(gen, c->Body);
      return term;
    }
    // The negated body keeps its generated expressions to itself; nothing moves out into the
    // surrounding body.
    case ValueKind::kNot: {
      auto* no = v->As<Not>();
      no->Body = rewriteExprTermsInBody(gen, no->Body);
      return term;
    }
    case ValueKind::kObject:
    case ValueKind::kLazyObject: {
      std::vector<TermPair> pairs;
      // Entries are gathered first and expanded afterwards. For a strict object they come in key
      // order, which fixes the order of the generated expressions and variables.
      std::vector<std::pair<TermPtr, TermPtr>> entries;
      if (const auto* so = v->As<StrictObject>()) {
        for (const auto& e : so->sortedKeys()) entries.emplace_back(e.key, e.value);
      } else {
        v->As<Object>()->Foreach([&](const TermPtr& k, const TermPtr& val) { entries.emplace_back(k, val); });
      }
      for (auto& [k, val] : entries) {
        TermPtr xk = expandExprTerm(gen, k, support);
        TermPtr xv = expandExprTerm(gen, val, support);
        pairs.emplace_back(std::move(xk), std::move(xv));
      }
      // Always built anew, since replacing a key by a variable changes which entry it is.
      return MakeRc<Term>(NewObject(std::span<const TermPair>(pairs)), term->Loc());
    }
    case ValueKind::kArray: {
      std::vector<TermPtr> elems = v->As<Array>()->Elems().ToVector();
      bool changed = false;
      const size_t before = support.size();
      for (auto& el : elems) {
        TermPtr x = expandExprTerm(gen, el, support);
        changed |= x != el;
        el = std::move(x);
      }
      // The pointer test misses elements edited in place: in [[f(x)]] the inner array keeps its
      // term, and only the growth of `support` shows that something changed.
      if (changed || support.size() != before) term->SetValue(NewArray(std::move(elems)));
      return term;
    }
    case ValueKind::kRef:
      appendAll(support, expandExprRef(gen, *term));
      return term;
    case ValueKind::kSet: {
      std::vector<TermPtr> elems;
      // Members are expanded into a list and a new set is built from it, because a member replaced
      // by a variable is a different member.
      for (const auto& m : v->As<Set>()->Slice()) elems.push_back(expandExprTerm(gen, m.term, support));
      return MakeRc<Term>(NewSet(TermSpan(elems)), term->Loc());
    }
    default:
      return term;
  }
}

// Returns the generated expressions followed by `e` itself, so everything `e` reads is bound
// before it. `e` is edited in place.
std::vector<ExprPtr> expandExpr(localVarGenerator* gen, const ExprPtr& e) {
  std::vector<ExprPtr> out;
  // With values come first and their support gets no modifiers, since they are computed outside
  // the replacement. For f(g(x)) with input as h(y) the result is h(y, v1), then g(x, v2) and
  // f(v2), both with input as v1.
  for (auto& w : e->With) w->Value = expandExprTerm(gen, w->Value, out);
  if (auto* call = std::get_if<std::vector<TermPtr>>(&e->Terms)) {
    for (size_t i = 1; i < call->size(); ++i) {
      const size_t before = out.size();
      (*call)[i] = expandExprTerm(gen, (*call)[i], out);
      if (!e->With.empty()) {
        // Expressions taken out of an operand must see the same replaced documents as `e`. Only
        // those added since `before` are touched, which leaves out the support of the With values.
        for (size_t j = before; j < out.size(); ++j) out[j]->With = e->With;
      }
    }
  } else if (auto* t = std::get_if<TermPtr>(&e->Terms)) {
    const size_t before = out.size();
    TermPtr x = expandExprTerm(gen, *t, out);
    if (!e->With.empty()) {
      // The same rule as for call operands: what was taken out of the term runs under the
      // modifiers of `e`.
      for (size_t j = before; j < out.size(); ++j) out[j]->With = e->With;
    }
    *t = std::move(x);
  } else if (auto* ev = std::get_if<std::shared_ptr<Every>>(&e->Terms)) {
    Every& every = **ev;
    // The domain moves into an equality ahead of the expression: every x in f(y) becomes f(y, v2),
    // v1 = v2 and every x in v1.
    auto v = MakeRc<Term>(gen->Generate(), every.Domain ? every.Domain->Loc() : nullptr);
    auto eq = std::make_shared<Expr>();
    eq->Terms = std::vector<TermPtr>{BuiltinRefTerm("eq"), v, every.Domain};
    eq->Generated = true;
    eq->Location = every.Domain ? every.Domain->Loc() : nullptr;
    // The domain is evaluated outside the expression from now on, so it has to take the modifiers
    // along.
    eq->With = e->With;
    // Recursion expands calls inside the domain. The With values were expanded above, so they add
    // nothing a second time.
    std::vector<ExprPtr> exp = expandExpr(gen, eq);
    every.Domain = v;
    // The body is expanded within itself, because its calls may depend on the variables that each
    // iteration binds.
    every.Body = rewriteExprTermsInBody(gen, every.Body);
    appendAll(out, exp);
  } else if (auto* no = std::get_if<Rc<Not>>(&e->Terms)) {
    (*no)->Body = rewriteExprTermsInBody(gen, (*no)->Body);
  } else if (auto* a = std::get_if<std::shared_ptr<LogicalAnd>>(&e->Terms)) {
    (*a)->Lhs = rewriteExprTermsInBody(gen, (*a)->Lhs);
    (*a)->Rhs = rewriteExprTermsInBody(gen, (*a)->Rhs);
  } else if (auto* o = std::get_if<std::shared_ptr<LogicalOr>>(&e->Terms)) {
    (*o)->Lhs = rewriteExprTermsInBody(gen, (*o)->Lhs);
    (*o)->Rhs = rewriteExprTermsInBody(gen, (*o)->Rhs);
  }
  out.push_back(e);
  return out;
}

// Dynamic terms.

class Dynamics {
 public:
  explicit Dynamics(const equalityFactory& f) : f_(f) {}

  Body body(Body& b) {
    Body out;
    out.reserve(b.size());
    // Each expression first appends what is lifted out of it and then itself, so a generated
    // variable is bound before its use.
    for (auto& e : b) expr(e, out);
    return out;
  }

 private:
  void append(const ExprPtr& e, Body& out) {
    // Lifted expressions push later ones back, so an index is set from the actual position as each
    // expression is added.
    e->Index = static_cast<int32_t>(out.size());
    out.push_back(e);
  }

  void expr(const ExprPtr& e, Body& out) {
    if (auto* call = std::get_if<std::vector<TermPtr>>(&e->Terms)) {
      // Operands of an equality may stay references, since v = data.a is the very form that
      // lifting produces. Other calls get variables: data.a = y stays, while f(data.a, y) becomes
      // v = data.a and f(v, y).
      if (IsEqCall(*e)) {
        if (call->size() == 3) {
          (*call)[1] = inTerm(*e, (*call)[1], out);
          (*call)[2] = inTerm(*e, (*call)[2], out);
          append(e, out);
        } else {
          appendToBody(out, e);
        }
        return;
      }
      // Starts at 1, because index 0 is the operator, itself a reference that must keep naming the
      // function.
      for (size_t i = 1; i < call->size(); ++i) (*call)[i] = one(*e, (*call)[i], out);
      append(e, out);
      return;
    }
    // Only the domain is lifted into the surrounding body. Nested bodies are rewritten within
    // themselves, since their terms may use variables bound only there.
    if (auto* ev = std::get_if<std::shared_ptr<Every>>(&e->Terms)) {
      (*ev)->Domain = one(*e, (*ev)->Domain, out);
      (*ev)->Body = body((*ev)->Body);
    } else if (auto* no = std::get_if<Rc<Not>>(&e->Terms)) {
      (*no)->Body = body((*no)->Body);
    } else if (auto* a = std::get_if<std::shared_ptr<LogicalAnd>>(&e->Terms)) {
      (*a)->Lhs = body((*a)->Lhs);
      (*a)->Rhs = body((*a)->Rhs);
    } else if (auto* o = std::get_if<std::shared_ptr<LogicalOr>>(&e->Terms)) {
      (*o)->Lhs = body((*o)->Lhs);
      (*o)->Rhs = body((*o)->Rhs);
    } else if (auto* t = std::get_if<TermPtr>(&e->Terms)) {
      *t = inTerm(*e, *t, out);
    }
    append(e, out);
  }

  // A term that may stay in place.
  TermPtr inTerm(Expr& e, const TermPtr& t, Body& out) {
    // References and comprehensions are rewritten inside but kept where they are. Other kinds go
    // through `one`, so a reference within an array is still lifted: x = [data.a] becomes v =
    // data.a and x = [v].
    if (!t || !t->get()) return t;
    Value* v = t->get();
    switch (v->kind()) {
      case ValueKind::kRef:
        refOperands(e, t, out);
        return t;
      case ValueKind::kArrayComprehension:
        v->As<ArrayComprehension>()->Body = body(v->As<ArrayComprehension>()->Body);
        return t;
      case ValueKind::kSetComprehension:
        v->As<SetComprehension>()->Body = body(v->As<SetComprehension>()->Body);
        return t;
      case ValueKind::kObjectComprehension:
        v->As<ObjectComprehension>()->Body = body(v->As<ObjectComprehension>()->Body);
        return t;
      case ValueKind::kNot:
        v->As<Not>()->Body = body(v->As<Not>()->Body);
        return t;
      default:
        return one(e, t, out);
    }
  }

  // Lifts what the operands of the reference `t` hold. The reference is rebuilt only when an operand
  // was replaced: most references (a path of constants) stay as they are, and so does their memory.
  void refOperands(Expr& e, const TermPtr& t, Body& out) {
    const TermList& terms = t->get()->As<Ref>()->terms();
    std::vector<TermPtr> elems;  // the operands once one has changed
    // The head is skipped; only keys are lifted: data.a[data.b] becomes v = data.b and data.a[v].
    for (size_t i = 1; i < terms.size(); ++i) {
      TermPtr n = one(e, terms[i], out);
      // An empty `elems` means that nothing has changed so far. The marker is sound because a
      // reference with a key to replace has at least two terms.
      if (elems.empty() && n.get() == terms[i].get()) continue;
      if (elems.empty()) elems = terms.ToVector();
      elems[i] = std::move(n);
    }
    // Replacing the value comes last, as `terms` refers to the list held by the old one.
    if (!elems.empty()) t->SetValue(NewRef(TermList(std::move(elems))));
  }

  TermPtr lift(Expr& e, const TermPtr& t, Body& out) {
    ExprPtr g = f_.Generate(t);
    // The lifted term leaves its expression but must be evaluated under the same modifiers.
    g->With = e.With;
    // Appended now, ahead of the expression being processed, which its caller appends only after
    // all operands are done.
    append(g, out);
    const TermPtr& v = (*g->CallTerms())[1];
    // Records what the variable stands for; the value is shared with the generated equality, not
    // copied.
    f_.gen()->subjects[std::string(v->get()->As<Var>()->name())] = t->value();
    return v;
  }

  // A term to lift.
  TermPtr one(Expr& e, const TermPtr& t, Body& out) {
    if (!t || !t->get()) return t;
    Value* v = t->get();
    switch (v->kind()) {
      case ValueKind::kRef:
        // Inner references are lifted before the outer one: data.a[data.b[x]] gives v1 =
        // data.b[x], then v2 = data.a[v1], and returns v2.
        refOperands(e, t, out);
        return lift(e, t, out);
      case ValueKind::kArrayComprehension:
        v->As<ArrayComprehension>()->Body = body(v->As<ArrayComprehension>()->Body);
        return lift(e, t, out);
      case ValueKind::kSetComprehension:
        v->As<SetComprehension>()->Body = body(v->As<SetComprehension>()->Body);
        return lift(e, t, out);
      case ValueKind::kObjectComprehension:
        v->As<ObjectComprehension>()->Body = body(v->As<ObjectComprehension>()->Body);
        return lift(e, t, out);
      case ValueKind::kObject:
      case ValueKind::kLazyObject: {
        std::vector<std::pair<TermPtr, TermPtr>> entries;
        v->As<Object>()->Foreach([&](const TermPtr& k, const TermPtr& val) { entries.emplace_back(k, val); });
        std::vector<TermPair> pairs;
        for (auto& [k, val] : entries) {
          // Key before value, so the expressions lifted from a key precede those from its value.
          TermPtr nk = one(e, k, out);
          TermPtr nv = one(e, val, out);
          pairs.emplace_back(std::move(nk), std::move(nv));
        }
        return MakeRc<Term>(NewObject(std::span<const TermPair>(pairs)), t->Loc());
      }
      case ValueKind::kArray: {
        std::vector<TermPtr> elems = v->As<Array>()->Elems().ToVector();
        for (auto& el : elems) el = one(e, el, out);
        // The term stays the same and only its value is replaced. A caller comparing pointers sees
        // no change, yet the new elements are reached through the shared term.
        t->SetValue(NewArray(std::move(elems)));
        return t;
      }
      case ValueKind::kSet: {
        std::vector<TermPtr> elems;
        for (const auto& m : v->As<Set>()->Slice()) elems.push_back(one(e, m.term, out));
        // A set or object comes back as a new term, unlike an array, so the caller must store the
        // result.
        return MakeRc<Term>(NewSet(TermSpan(elems)), t->Loc());
      }
      default:
        return t;
    }
  }

  // Held by reference, so the factory must outlive this object.
  const equalityFactory& f_;
};

// Lifts just the operand itself: references nested inside it, and the bodies of comprehensions,
// are left alone. Unlike Dynamics::lift it makes no entry in `subjects`.
TermPtr rewriteDynamicsShallow(const ExprPtr& e, const equalityFactory& f, const TermPtr& t, Body& out) {
  if (!t || !t->get()) return t;
  switch (t->get()->kind()) {
    case ValueKind::kRef:
    case ValueKind::kArrayComprehension:
    case ValueKind::kSetComprehension:
    case ValueKind::kObjectComprehension: {
      ExprPtr g = f.Generate(t);
      // The new equality runs under the same modifiers as the expression it was taken from.
      g->With = e->With;
      g->Index = static_cast<int32_t>(out.size());
      out.push_back(g);
      return (*g->CallTerms())[1];
    }
    default:
      return t;
  }
}

}  // namespace

// The returned body holds the same expression records as `body`, edited in place, so callers
// assign it back over the old one.
Body rewriteExprTermsInBody(localVarGenerator* gen, Body& body) {
  Body out;
  out.reserve(body.size());
  for (auto& e : body) {
    for (auto& x : expandExpr(gen, e)) {
      // One expression can turn into several, so positions are counted in the new body.
      x->Index = static_cast<int32_t>(out.size());
      out.push_back(std::move(x));
    }
  }
  return out;
}

void rewriteComprehensionTerms(const equalityFactory& f, Node node) {
  auto lift = [&](TermPtr& head, Body& body) {
    // Heads that need no evaluation stay in place, and the body then gains nothing.
    if (!requiresEval(head)) return;
    ExprPtr e = f.Generate(head);
    head = (*e->CallTerms())[1];
    // The equality goes to the end of the body, after the expressions that bind what the head
    // uses: [data.a[x] | x = 1] becomes [v | x = 1; v = data.a[x]].
    appendToBody(body, e);
  };
  Walk(node, [&](Node n) {
    Term* t = n.term();
    if (t == nullptr || t->get() == nullptr) return false;
    Value* v = t->get();
    if (auto* c = v->As<ArrayComprehension>()) {
      lift(c->Term, c->Body);
    } else if (auto* s = v->As<SetComprehension>()) {
      lift(s->Term, s->Body);
    } else if (auto* o = v->As<ObjectComprehension>()) {
      // The key is lifted before the value, so its equality comes first in the body.
      lift(o->Key, o->Body);
      lift(o->Value, o->Body);
    }
    // Returning false lets the walk go on, so nested comprehensions are reached too.
    return false;
  });
}

// The result tells whether any call was replaced. With `retired` given, the old operators are
// moved there and live as long as that list; with null they are dropped at once.
bool rewriteEquals(Node node, std::vector<TermPtr>* retired) {
  bool changed = false;
  WalkExprs(node, [&](Expr& e) {
    auto* call = CallTerms(e);
    // Three terms are the operator and two operands. A call that also captures its result in a
    // fourth term keeps `equal`.
    if (call != nullptr && call->size() == 3 && IsCallTo(e, "equal")) {
      if (retired != nullptr) retired->push_back(std::move((*call)[0]));
      (*call)[0] = EqOperatorTerm();
      changed = true;
    }
    return false;
  });
  return changed;
}

// The temporary lives for this one call, so the factory reference it holds stays valid throughout.
Body rewriteDynamics(const equalityFactory& f, Body& body) { return Dynamics(f).body(body); }

Body rewriteTestEqualities(const equalityFactory& f, Body& body) {
  Body out;
  out.reserve(body.size());
  for (auto& e : body) {
    // Negated and generated expressions pass through untouched, so no operand is moved out from
    // under a negation.
    if (!e->Negated && !e->Generated) {
      if (IsEqCall(*e)) {
        auto& call = *CallTerms(*e);
        if (call.size() >= 3) {
          // Both operands are lifted, unlike in rewriteDynamics, which leaves them in an equality:
          // data.a = data.b becomes v1 = data.a, v2 = data.b and v1 = v2.
          call[1] = rewriteDynamicsShallow(e, f, call[1], out);
          call[2] = rewriteDynamicsShallow(e, f, call[2], out);
        }
      } else if (auto* ev = std::get_if<std::shared_ptr<Every>>(&e->Terms)) {
        (*ev)->Body = rewriteTestEqualities(f, (*ev)->Body);
      }
    }
    // Appended after its lifted operands, which are already in `out`.
    appendToBody(out, e);
  }
  return out;
}

bool containsWith(Node node) {
  bool found = false;
  Walk(node, [&](Node n) {
    // Once a modifier has been seen, true is returned for every further node, which cuts the rest
    // of the walk short.
    if (found) return true;
    if (n.k == Node::K::kWith) {
      found = true;
      return true;
    }
    return false;
  });
  return found;
}

// With modifiers.

namespace {

bool IsRefTo(const Term* t, std::string_view root) {
  const auto* r = t && t->get() ? t->get()->As<Ref>() : nullptr;
  // The empty check protects the access to the head below. A head that is a string or a call never
  // matches, whatever its text.
  if (r == nullptr || r->empty()) return false;
  const auto* v = (*r)[0]->get()->As<Var>();
  return v != nullptr && v->name() == root;
}

std::string PrintedName(const Value& v) {
  // Wildcards are reduced to "_" so that their internal name never serves as a lookup key for
  // built-ins.
  if (const auto* var = v.As<Var>()) return var->IsWildcard() ? "_" : std::string(var->name());
  return v.String();
}

// Whether the term names a built-in; the unsafe-built-in error for a name in the unsafe set.
ErrorPtr isBuiltinRefOrVar(const std::unordered_map<std::string, BuiltinPtr>& builtins,
                           const std::set<std::string>& unsafe, const TermPtr& t, bool* out) {
  *out = false;
  // A missing term or one of another kind is simply not a built-in: no error, and the flag stays
  // false.
  if (!t || !t->get()) return nullptr;
  ValueKind k = t->get()->kind();
  if (k != ValueKind::kVar && k != ValueKind::kRef) return nullptr;
  std::string name = PrintedName(*t->get());
  // The unsafe set is consulted before the table, so a name in it is refused even if the table
  // does not hold it.
  if (unsafe.count(name) != 0) {
    return NewError(kCompileErr, t->Loc(), "with keyword replacing built-in function: target must not be unsafe: %q",
                    name);
  }
  *out = builtins.count(name) != 0;
  return nullptr;
}

ErrorPtr validateWithFunctionValue(const std::unordered_map<std::string, BuiltinPtr>& builtins,
                                   const std::set<std::string>& unsafe, const TreeNode* root, const TermPtr& v,
                                   bool* out) {
  // The rule tree is searched first, so a path found there counts as a function name without the
  // built-in and unsafe checks.
  if (const auto* r = v && v->get() ? v->get()->As<Ref>() : nullptr; r != nullptr && root != nullptr) {
    if (root->Find(*r) != nullptr) {
      *out = true;
      return nullptr;
    }
  }
  return isBuiltinRefOrVar(builtins, unsafe, v, out);
}

// The first check that applies decides the error; null means that the built-in may be replaced.
ErrorPtr validateWithBuiltinTarget(const Builtin& b, const Ref& target, const LocationPtr& loc) {
  if (b.Name == "eq" || b.Name == "lirra.metadata.chain" || b.Name == "lirra.metadata.rule") {
    return NewError(kCompileErr, loc, "with keyword replacing built-in function: replacement of %q invalid", b.Name);
  }
  // Internal functions are recognized by the head of the target as written, not by the name in the
  // declaration.
  if (const auto* head = target[0]->get()->As<Var>(); head != nullptr && head->name() == "internal") {
    return NewError(kCompileErr, loc,
                    "with keyword replacing built-in function: replacement of internal function %q invalid",
                    target.String());
  }
  if (b.Relation) {
    return NewPlainError(kCompileErr, loc, "with keyword replacing built-in function: target must not be a relation");
  }
  if (!BuiltinHasResult(b)) {
    return NewPlainError(kCompileErr, loc,
                         "with keyword replacing built-in function: target must not be a void function");
  }
  return nullptr;
}

bool HasFunctionRule(const TreeNode* n) {
  // A null node is accepted, so callers can pass a failed lookup straight in.
  if (n == nullptr) return false;
  for (const auto& r : n->Values) {
    if (!r->Head->Args.empty()) return true;
  }
  return false;
}

// Null means the modifier is valid; `lift` then says whether its value must move into an
// expression of its own. A value naming a function stays in place, as it is a name and not
// something to evaluate. Target and value may be rewritten on the way.
ErrorPtr validateWith(const Compiler& c, const std::set<std::string>& unsafe, With& w, bool* lift) {
  *lift = false;
  const auto& builtins = CompilerAccess::builtins(c);
  TermPtr& t = w.Target;
  TermPtr& v = w.Value;
  if (v && v->get() && v->get()->kind() == ValueKind::kVar && builtins.count(PrintedName(*v->get())) != 0) {
    // A bare variable that names a built-in becomes a reference of one term, so the checks below
    // handle it like any other function reference.
    v = MakeRc<Term>(NewRef(TermList({MakeRc<Term>(v->value(), v->Loc())})), v->Loc());
  }
  bool target_builtin = false;
  if (ErrorPtr err = isBuiltinRefOrVar(builtins, unsafe, t, &target_builtin)) return err;
  // Consulted only after data, input and the built-ins have been tried, so it never hides a target
  // that is known.
  const bool maybe_undefined = CompilerAccess::allowUndefinedFuncCalls(c) && t && t->get() &&
                               (t->get()->kind() == ValueKind::kVar || t->get()->kind() == ValueKind::kRef);
  const TreeNode* root = c.RuleTree.get();
  if (IsRefTo(t.get(), "data")) {
    const Ref& ref = *t->get()->As<Ref>();
    const TreeNode* node = root;
    // Stops before the last key: for data.a.b.c it looks for rules at a and b, not at c. Replacing
    // something below a rule would change part of that rule's result, while replacing the whole of
    // c is allowed.
    for (size_t i = 0; node != nullptr && i + 1 < ref.size(); ++i) {
      const TreeNode* next = node->Child(*ref[i]->get());
      if (next == nullptr) break;
      if (!next->Values.empty()) {
        return NewPlainError(kCompileErr, t->Loc(), "with keyword cannot partially replace virtual document(s)");
      }
      node = next;
    }
    const TreeNode* last = node ? node->Child(*ref[ref.size() - 1]->get()) : nullptr;
    if (HasFunctionRule(last)) {
      bool names = false;
      ErrorPtr err = validateWithFunctionValue(builtins, unsafe, root, v, &names);
      // When `names` is set without an error this returns null with `lift` still false, so the
      // function name remains in the modifier.
      if (err || names) return err;
    }
    if (const auto* vr = v && v->get() ? v->get()->As<Ref>() : nullptr; vr != nullptr && root != nullptr) {
      // A value that refers to a function rule is not lifted either, even when the target has no
      // function rule.
      if (HasFunctionRule(root->Find(*vr))) return nullptr;
    }
  } else if (IsRefTo(t.get(), "input")) {
    // Any part of the input may be replaced.
  } else if (target_builtin) {
    if (t->get()->kind() == ValueKind::kVar) {
      // From here on the target is a reference in every case, which the access to its terms just
      // below depends on.
      t = MakeRc<Term>(NewRef(TermList({MakeRc<Term>(t->value(), t->Loc())})), t->Loc());
    }
    const Ref& ref = *t->get()->As<Ref>();
    auto it = builtins.find(ref.String());
    if (it != builtins.end()) {
      if (ErrorPtr err = validateWithBuiltinTarget(*it->second, ref, t->Loc())) return err;
    }
    bool names = false;
    ErrorPtr err = validateWithFunctionValue(builtins, unsafe, root, v, &names);
    // If the value names no function it is an ordinary replacement value, and the last step
    // decides whether to lift it.
    if (err || names) return err;
  } else if (maybe_undefined) {
    // The target may be a function that is not known yet, so it is accepted and its value stays
    // where it is.
    return nullptr;
  } else {
    return NewError(kTypeErr, t ? t->Loc() : w.Location,
                    "with keyword target must reference existing %v, %v, or a function", std::string("input"),
                    std::string("data"));
  }
  *lift = requiresEval(v);
  return nullptr;
}

}  // namespace

// Moves values that need evaluation in front of their expression: p with input as data.x becomes v
// = data.x and p with input as v. On an error `body` keeps its list of expressions, though
// modifiers handled earlier may already have been edited.
ErrorPtr rewriteWithModifiersInBody(const Compiler& c, const std::set<std::string>& unsafe, const equalityFactory& f,
                                    Body& body) {
  Body out;
  out.reserve(body.size());
  for (auto& e : body) {
    for (auto& w : e->With) {
      bool lift = false;
      if (ErrorPtr err = validateWith(c, unsafe, *w, &lift)) return err;
      if (!lift) continue;
      // The generated equality is given no modifiers, so the value is computed from the documents
      // as they are outside the replacement.
      ExprPtr g = f.Generate(w->Value);
      w->Value = (*g->CallTerms())[1];
      g->Index = static_cast<int32_t>(out.size());
      out.push_back(std::move(g));
    }
    // Set even when nothing was lifted here, as an earlier expression may have moved this one
    // back.
    e->Index = static_cast<int32_t>(out.size());
    out.push_back(e);
  }
  // Assigned only after every modifier has passed.
  body = std::move(out);
  return nullptr;
}

}  // namespace pexo::ast::detail

namespace pexo::ast {

void Compiler::rewriteExprTerms() {
  detail::localVarGenerator* gen = localvargen_.get();
  for (const auto& name : sorted_) {
    detail::WalkRules(*Modules[name], [&](Rule& r) {
      Head& h = *r.Head;
      auto head_term = [&](TermPtr& t) {
        if (!t) return;
        std::vector<ExprPtr> support;
        TermPtr x = detail::expandExprTerm(gen, t, support);
        // Calls in the head are computed at the end of the rule's body: a value f(x) becomes v,
        // and the body gains f(x, v).
        detail::appendToBody(r.Body, support);
        t = std::move(x);
      };
      for (auto& a : h.Args) head_term(a);
      head_term(h.Key);
      head_term(h.Value);
      // Runs after the head, so the expressions it added pass through as well and are numbered
      // with the rest.
      r.Body = detail::rewriteExprTermsInBody(gen, r.Body);
      return false;
    });
  }
}

void Compiler::rewriteComprehensionTerms() {
  detail::equalityFactory f(localvargen_.get());
  for (const auto& name : sorted_) {
    Module& m = *Modules[name];
    bool has = false;
    // A first scan that ends at the first comprehension found; modules without one skip the
    // rewriting walk.
    detail::Walk(detail::Node::Of(&m), [&](detail::Node n) {
      if (has) return true;
      if (Value* v = n.value()) {
        ValueKind k = v->kind();
        has = k == ValueKind::kArrayComprehension || k == ValueKind::kSetComprehension ||
              k == ValueKind::kObjectComprehension;
      }
      return has;
    });
    if (has) detail::rewriteComprehensionTerms(f, detail::Node::Of(&m));
  }
}

void Compiler::rewriteEquals() {
  bool changed = false;
  // The operators replaced are freed when the compile ends: freed here, one by one among records that
  // stay, they would leave the allocator many small holes to sort through in every later stage.
  for (const auto& name : sorted_) {
    changed |= detail::rewriteEquals(detail::Node::Of(Modules[name].get()), &retiredTerms_);
  }
  // The rewritten calls no longer name `equal`, so its use has to be recorded separately.
  if (changed) requireBuiltin("equal");
}

void Compiler::rewriteDynamicTerms() {
  // One factory over the compiler's single generator serves all modules, so they draw their
  // variables from the same source.
  detail::equalityFactory f(localvargen_.get());
  for (const auto& name : sorted_) {
    detail::WalkRules(*Modules[name], [&](Rule& r) {
      // Only bodies are rewritten; a rule's head is not looked at in this stage.
      r.Body = detail::rewriteDynamics(f, r.Body);
      return false;
    });
  }
}

void Compiler::rewriteTestRuleEqualities() {
  // Without this setting test rules keep their equalities as written.
  if (!rewriteTestRulesForTracing_) return;
  detail::equalityFactory f(localvargen_.get());
  for (const auto& name : sorted_) {
    detail::WalkRules(*Modules[name], [&](Rule& r) {
      // A prefix test: "test_" alone passes, while "test" is too short.
      if (r.Head->Name.size() >= 5 && r.Head->Name.rfind("test_", 0) == 0) {
        r.Body = detail::rewriteTestEqualities(f, r.Body);
      }
      return false;
    });
  }
}

void Compiler::rewriteWithModifiers() {
  detail::equalityFactory f(localvargen_.get());
  for (const auto& name : sorted_) {
    Module& m = *Modules[name];
    // Modules without modifiers are left as they are, so their bodies are not rebuilt.
    if (!detail::containsWith(detail::Node::Of(&m))) continue;
    detail::WalkBodies(detail::Node::Of(&m), [&](Body& b) {
      // A body stops at its first error, but the walk goes on, so one pass can record errors from
      // several bodies.
      if (ErrorPtr err = detail::rewriteWithModifiersInBody(*this, unsafeBuiltinsMap_, f, b)) recordErr(false, err);
      return false;
    });
  }
}

}  // namespace pexo::ast
