// Template strings become calls of internal.template_string; print calls become calls of
// internal.print, or disappear when print statements are disabled.
#include "pexo/ast/print_internal.h"

namespace pexo::ast {

namespace detail {

namespace {

bool IsTemplateStringTerm(const Term& t) { return t.get() != nullptr && t.get()->kind() == ValueKind::kTemplateString; }

// The names an every expression declares for its body. The key may be absent.
NameSet KeyValueVars(Every& ev) {
  NameSet out;
  if (ev.Key) CollectVars(Node::Of(ev.Key.get()), VarParams{}, out);
  if (ev.Value) CollectVars(Node::Of(ev.Value.get()), VarParams{}, out);
  return out;
}

// Names the expression's form for the error message; a form not listed gives "<nil>".
std::string PartKindName(const Expr& e) {
  if (std::holds_alternative<std::shared_ptr<SomeDecl>>(e.Terms)) return "SomeDecl";
  if (std::holds_alternative<std::shared_ptr<Every>>(e.Terms)) return "Every";
  if (std::holds_alternative<Rc<Not>>(e.Terms)) return "Not";
  if (std::holds_alternative<std::shared_ptr<LogicalAnd>>(e.Terms)) return "LogicalAnd";
  if (std::holds_alternative<std::shared_ptr<LogicalOr>>(e.Terms)) return "LogicalOr";
  return "<nil>";
}

// The set comprehension {v | v = x} over a fresh variable, carrying the modifiers given.
TermPtr ValueSet(localVarGenerator* gen, const TermPtr& x, const std::vector<WithPtr>& with) {
  // The comprehension is defined even when x is not: the set is then empty, so an undefined value
  // does not make the surrounding call undefined.
  const LocationPtr& loc = x->Loc();
  auto v = MakeRc<Term>(gen->Generate(), loc);
  auto eq = std::make_shared<Expr>();
  eq->Terms = std::vector<TermPtr>{BuiltinRefTerm("eq"), v, x};
  eq->Location = loc;
  // The modifiers go on the inner equality, since that is where x is evaluated.
  eq->With = with;
  Body body;
  body.push_back(std::move(eq));
  return MakeRc<Term>(SetComprehension::New(MakeRc<Term>(v->value(), loc), std::move(body)), loc);
}

}  // namespace

bool containsTemplateString(Node n) {
  bool found = false;
  WalkTerms(n, [&](Term& t) {
    if (found) return true;
    found = IsTemplateStringTerm(t);
    return found;
  });
  return found;
}

TemplateStringResult rewriteTemplateString(const templateStringRewriter& rw, const NameSet& safe,
                                           const LocationPtr& loc, TemplateString& ts) {
  TemplateStringResult out;
  // Reported once for the whole template, before its parts are looked at.
  if (!rw.capsSupport) {
    out.errs.push_back(NewPlainError(kCompileErr, loc, "template-strings are not supported"));
    return out;
  }
  std::vector<TermPtr> elems;
  // Term parts enter the array as they are, while expression parts are wrapped in a set. Most
  // errors skip just the part concerned, so one pass can report several of them.
  for (auto& part : ts.Parts) {
    if (auto* t = std::get_if<TermPtr>(&part); t != nullptr && *t) {
      elems.push_back(*t);
      continue;
    }
    auto* ep = std::get_if<ExprPtr>(&part);
    if (ep == nullptr || !*ep) {
      out.errs.push_back(NewError(kCompileErr, loc, "expected only term or expression parts in template-string, got %s",
                                  std::string("<nil>")));
      return out;
    }
    Expr& e = **ep;
    TermPtr x;
    if (const auto* call = e.CallTerms()) {
      const Ref* op = OperatorRef(e);
      const Builtin* b = op != nullptr ? rw.builtins(*op) : nullptr;
      // A relation can produce more than one value for the same arguments, while a template part
      // must stand for one.
      if (b != nullptr && b->Relation) {
        out.errs.push_back(NewError(kCompileErr, nullptr,
                                    "illegal call to relation built-in '%s' that may cause multiple outputs", b->Name));
        continue;
      }
      // Located at its expression, so that errors about the part point at it.
      x = MakeRc<Term>(Call::New(TermList(TermSpan(*call))), e.Location);
    } else if (const TermPtr* single = e.SingleTerm()) {
      x = *single;
    } else {
      out.errs.push_back(
          NewError(kCompileErr, e.Location, "unexpected template-string expression type: %s", PartKindName(e)));
      continue;
    }
    const Value* xv = x->get();
    const bool plain = e.With.empty();
    // A ref that surely has a value needs no comprehension, and {x} is enough. Any other ref could
    // be undefined and would take the whole call with it. A part with modifiers cannot take this
    // way, because a bare set has nowhere to hold them.
    if (plain && xv->kind() == ValueKind::kRef && rw.safeRuleRef(*xv->As<Ref>())) {
      elems.push_back(SetTerm({x}));
      continue;
    }
    if (plain && xv->kind() == ValueKind::kVar) {
      elems.push_back(SetTerm({x}));
      continue;
    }
    // Operator names are not variables to be bound, and names inside a nested closure belong to
    // that closure's own scope, so neither is checked here.
    VarParams p;
    p.SkipRefCallHead = true;
    p.SkipClosures = true;
    for (const auto& v : VarsOf(Node::Of(x.get()), p).Sorted()) {
      if (safe.Contains(v)) continue;
      // UserName turns a renamed local back into the name written in the policy.
      out.errs.push_back(NewError(kCompileErr, x->Loc(), "var %v is undeclared", UserName(v, *rw.rewritten)));
    }
    elems.push_back(ValueSet(rw.gen, x, e.With));
  }
  if (ts.Parts.empty()) elems.push_back(MakeRc<Term>(StringValue::New(""), loc));
  auto array = MakeRc<Term>(NewArray(std::move(elems)), loc);
  out.call = Call::New(TermList({BuiltinRefTerm("internal.template_string"), array}));
  return out;
}

// Changes the term in place. On an error the term keeps its template string, the errors are
// appended and false is returned, so false alone does not mean that nothing was wrong.
bool rewriteTemplateStringTerm(const templateStringRewriter& rw, const NameSet& safe, Term& t, Errors& errs) {
  if (!IsTemplateStringTerm(t)) return false;
  TemplateStringResult r = rewriteTemplateString(rw, safe, t.Loc(), *t.get()->As<TemplateString>());
  if (!r.errs.empty()) {
    for (auto& e : r.errs) errs.push_back(std::move(e));
    return false;
  }
  t.SetValue(std::move(r.call));
  return true;
}

// `safe` holds the names usable around the node. For a body, the variables it binds are added
// whatever their position, so a template may use a name bound further down; rewritePrintCalls is
// stricter about order. The resulting set goes to inner_out when the caller asks for it.
bool rewriteTemplateStrings(const templateStringRewriter& rw, const NameSet& safe, Node node, NameSet* inner_out,
                            Errors& errs) {
  NameSet inner = safe;
  if (Body* b = node.body()) inner.Update(outputVarsForBody(*b, rw.arity, safe, rw.assignments));
  bool modified = false;
  // A comprehension or every body is rewritten by the nested call with its own safe names, and the
  // walk then passes over it: walking it again here would visit every nested body twice per level.
  Walk(node, [&](Node n) {
    if (Term* t = n.term()) {
      Value* v = t->get();
      if (v == nullptr) return false;
      if (auto* c = v->As<ObjectComprehension>()) {
        // The body comes first because it fills `cs` with the names that the key and value may
        // use.
        NameSet cs;
        modified |= rewriteTemplateStrings(rw, inner, Node::Of(&c->Body), &cs, errs);
        if (c->Key) modified |= rewriteTemplateStringTerm(rw, cs, *c->Key, errs);
        if (c->Value) modified |= rewriteTemplateStringTerm(rw, cs, *c->Value, errs);
        return true;
      }
      if (auto* a = v->As<ArrayComprehension>()) {
        NameSet cs;
        modified |= rewriteTemplateStrings(rw, inner, Node::Of(&a->Body), &cs, errs);
        if (a->Term) modified |= rewriteTemplateStringTerm(rw, cs, *a->Term, errs);
        return true;
      }
      if (auto* s = v->As<SetComprehension>()) {
        NameSet cs;
        modified |= rewriteTemplateStrings(rw, inner, Node::Of(&s->Body), &cs, errs);
        if (s->Term) modified |= rewriteTemplateStringTerm(rw, cs, *s->Term, errs);
        return true;
      }
      if (IsTemplateStringTerm(*t)) modified |= rewriteTemplateStringTerm(rw, inner, *t, errs);
      return false;
    }
    if (Every* ev = n.every()) {
      // The domain is evaluated outside the iteration, so it sees the surrounding names but not
      // the key and value, which are added for the body alone.
      if (ev->Domain) modified |= rewriteTemplateStrings(rw, inner, Node::Of(&*ev->Domain), nullptr, errs);
      NameSet es = inner;
      es.Update(KeyValueVars(*ev));
      NameSet unused;
      modified |= rewriteTemplateStrings(rw, es, Node::Of(&ev->Body), &unused, errs);
      return true;
    }
    return false;
  });
  if (inner_out != nullptr) *inner_out = std::move(inner);
  return modified;
}

// Print calls.

bool isPrintCall(const Expr& e) { return IsCallTo(e, "print"); }

bool containsPrintCall(Node n) {
  bool found = false;
  WalkExprs(n, [&](Expr& e) {
    if (found) return true;
    found = isPrintCall(e);
    return found;
  });
  return found;
}

namespace {

bool containsNestedBody(Node n) {
  bool found = false;
  WalkClosures(n, [&](Node) {
    found = true;
    return true;
  });
  return found;
}

// A copy of the first i expressions, without expression i. The pointers are shared, so the
// expressions themselves are not copied.
Body prefix(const Body& b, size_t i) { return Body(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(i)); }

}  // namespace

// Nested bodies are handled in a first pass and this body's own print calls in a second. The other
// way round, the first pass would also walk the set comprehensions that the second one creates. On
// errors the result is false even if something was changed already, so callers must look at
// `errs`.
bool rewritePrintCalls(const PrintEnv& env, const NameSet& globals, Body& body, Errors& errs) {
  bool changed = false;
  for (size_t i = 0; i < body.size(); ++i) {
    Expr& e = *body[i];
    if (!containsNestedBody(Node::Of(&e))) continue;
    // Only what is bound before expression i is visible to its nested bodies. In `x := 1; y := [z
    // | z := x; print(x)]; w := 2` the inner print may use x but not w.
    NameSet safe = outputVarsForBody(prefix(body, i), env.arity, globals, env.assignments);
    safe.Update(globals);
    Errors nested;
    WalkClosures(Node::Of(&e), [&](Node n) {
      if (LogicalAnd* a = n.land()) {
        changed |= rewritePrintCalls(env, safe, a->Lhs, nested);
        changed |= rewritePrintCalls(env, safe, a->Rhs, nested);
      } else if (LogicalOr* o = n.lor()) {
        changed |= rewritePrintCalls(env, safe, o->Lhs, nested);
        changed |= rewritePrintCalls(env, safe, o->Rhs, nested);
      } else if (Every* ev = n.every()) {
        // The key and value exist only within the every expression, so they are added before its
        // body is rewritten.
        safe.Update(KeyValueVars(*ev));
        changed |= rewritePrintCalls(env, safe, ev->Body, nested);
      } else if (Value* v = n.value()) {
        if (auto* c = v->As<ArrayComprehension>()) {
          changed |= rewritePrintCalls(env, safe, c->Body, nested);
        } else if (auto* s = v->As<SetComprehension>()) {
          changed |= rewritePrintCalls(env, safe, s->Body, nested);
        } else if (auto* o = v->As<ObjectComprehension>()) {
          changed |= rewritePrintCalls(env, safe, o->Body, nested);
        } else if (auto* no = v->As<Not>()) {
          changed |= rewritePrintCalls(env, safe, no->Body, nested);
        }
      }
      // The recursion has covered the bodies below, so the walk stays out of them.
      return true;
    });
    if (!nested.empty()) {
      for (auto& x : nested) errs.push_back(std::move(x));
      return false;
    }
  }
  for (size_t i = 0; i < body.size(); ++i) {
    if (!isPrintCall(*body[i])) continue;
    changed = true;
    Body before = prefix(body, i);
    NameSet safe = outputVarsForBody(before, env.arity, globals, env.assignments);
    safe.Update(globals);
    // Generated variables in earlier expressions count as bound even where outputVarsForBody does
    // not list them; otherwise a print using one would be reported as undeclared.
    for (auto& x : before) {
      WalkVars(Node::Of(x.get()), [&](Var& v) {
        if (v.IsGenerated()) safe.Add(v.name());
      });
    }
    const auto& call = *body[i]->CallTerms();
    Errors local;
    VarParams p;
    p.SkipRefCallHead = true;
    p.SkipClosures = true;
    // Term 0 is the operator, so the arguments start at 1. All undeclared variables of this call
    // are gathered before giving up.
    for (size_t k = 1; k < call.size(); ++k) {
      for (const auto& v : VarsOf(Node::Of(call[k].get()), p).Sorted()) {
        if (safe.Contains(v)) continue;
        local.push_back(NewError(kCompileErr, call[k]->Loc(), "var %v is undeclared", UserName(v, *env.rewritten)));
      }
    }
    if (!local.empty()) {
      for (auto& x : local) errs.push_back(std::move(x));
      return false;
    }
    std::vector<TermPtr> sets;
    // print(x, y) becomes internal.print([{v1 | v1 = x}, {v2 | v2 = y}]) with fresh v1 and v2. An
    // undefined argument is passed as an empty set, and the call still runs.
    for (size_t k = 1; k < call.size(); ++k) sets.push_back(ValueSet(env.gen, call[k], {}));
    const Expr& old = *body[i];
    auto ne = std::make_shared<Expr>();
    auto op = BuiltinRefTerm("internal.print");
    op->SetLoc(old.Location);
    ne->Terms = std::vector<TermPtr>{op, MakeRc<Term>(NewArray(std::move(sets)), old.Location)};
    ne->Location = old.Location;
    ne->Index = static_cast<int32_t>(i);
    // Must come last, since `call` and `old` refer into the expression being replaced.
    body[i] = std::move(ne);
  }
  return changed;
}

bool erasePrintCallsInBody(Body& body) {
  // Looks into nested bodies as well. A body without any print call is left untouched and the
  // result is false.
  if (!containsPrintCall(Node::Of(&body))) return false;
  Body out;
  for (auto& e : body) {
    // Nested bodies are cleaned first, because an expression that stays may hold print calls
    // deeper down.
    erasePrintCalls(Node::Of(e.get()));
    if (isPrintCall(*e)) continue;
    // Numbered by position in the new body: in `print(a); x = 1; print(b)` the equality moves from
    // index 1 to 0.
    e->Index = static_cast<int32_t>(out.size());
    out.push_back(e);
  }
  // A body made up of print calls alone would end up empty. The constant true takes their place,
  // at the location of the first one, so the body still succeeds.
  if (out.empty()) {
    LocationPtr loc = body.empty() ? nullptr : body[0]->Location;
    auto t = std::make_shared<Expr>();
    t->Terms = MakeRc<Term>(internedBooleanValue(true), loc);
    t->Location = loc;
    out.push_back(std::move(t));
  }
  body = std::move(out);
  return true;
}

// Works together with erasePrintCallsInBody: this function finds the bodies under a node, and that
// one filters a body and calls back for its expressions.
bool erasePrintCalls(Node node) {
  bool changed = false;
  Walk(node, [&](Node n) {
    if (Rule* r = n.rule()) {
      changed |= erasePrintCallsInBody(r->Body);
    } else if (Every* ev = n.every()) {
      changed |= erasePrintCallsInBody(ev->Body);
    } else if (LogicalAnd* a = n.land()) {
      changed |= erasePrintCallsInBody(a->Lhs);
      changed |= erasePrintCallsInBody(a->Rhs);
    } else if (LogicalOr* o = n.lor()) {
      changed |= erasePrintCallsInBody(o->Lhs);
      changed |= erasePrintCallsInBody(o->Rhs);
    } else if (Value* v = n.value()) {
      if (auto* c = v->As<ArrayComprehension>()) {
        changed |= erasePrintCallsInBody(c->Body);
      } else if (auto* s = v->As<SetComprehension>()) {
        changed |= erasePrintCallsInBody(s->Body);
      } else if (auto* o = v->As<ObjectComprehension>()) {
        changed |= erasePrintCallsInBody(o->Body);
      } else if (auto* no = v->As<Not>()) {
        changed |= erasePrintCallsInBody(no->Body);
      }
    }
    return false;
  });
  return changed;
}

}  // namespace detail

// The result borrows from the compiler through raw pointers and callbacks that capture it, so it
// must not outlive the compiler. Support is judged by the default language version here;
// rewriteTemplateStrings sets it anew for each module.
detail::templateStringRewriter Compiler::rewriterFromCompiler() const {
  detail::templateStringRewriter rw;
  rw.gen = localvargen_.get();
  rw.rewritten = &RewrittenVars;
  rw.arity = [this](const Ref& r) { return GetArity(r); };
  rw.safeRuleRef = [this](const Ref& r) { return isRefToKnownDefinedRule(r); };
  rw.builtins = [this](const Ref& r) { return builtinLoc(r); };
  rw.capsSupport = supportsTemplateStrings(defaultLirraVersion_);
  rw.assignments = fromAssignment_.get();
  return rw;
}

void Compiler::rewriteTemplateStrings() {
  detail::templateStringRewriter rw = rewriterFromCompiler();
  bool modified = false;
  for (const auto& name : sorted_) {
    Module& m = *Modules[name];
    // Uses the lower bound, so a module that may run as kV0 or kV1 needs support at kV0.
    rw.capsSupport = supportsTemplateStrings(moduleLirraVersion(m).first);
    detail::WalkRules(m, [&](Rule& r) {
      // The rule's own head and body: its else branches are visited on their own by the rule walk.
      if (!detail::containsTemplateString(detail::Node::Of(r.Head.get())) &&
          !detail::containsTemplateString(detail::Node::Of(&r.Body))) {
        return false;
      }
      // Names usable anywhere in the rule: the two root documents and the variables in the
      // function's arguments.
      detail::NameSet safe{"data", "input"};
      for (auto& a : r.Head->Args) {
        if (a && a->get()) detail::CollectVars(detail::Node::Of(a->get()), detail::VarParams{}, safe);
      }
      ast::Errors errs;
      detail::NameSet body_safe;
      // The body goes before the head, because the head may use what the body binds, handed over
      // in body_safe. The |= also evaluates its right side when `modified` is already true, which
      // || in its place would not.
      modified |= detail::rewriteTemplateStrings(rw, safe, detail::Node::Of(&r.Body), &body_safe, errs);
      recordErrs(false, errs);
      ast::Errors head_errs;
      // The head's own walk: its arguments, key and value, not the rule's body again.
      modified |= detail::rewriteTemplateStrings(rw, body_safe, detail::Node::Of(r.Head.get()), nullptr, head_errs);
      recordErrs(false, head_errs);
      return false;
    });
  }
  // Required only when a template string was really replaced by a call.
  if (modified) requireBuiltin("internal.template_string");
}

void Compiler::rewritePrintCalls() {
  bool modified = false;
  if (!enablePrintStatements_) {
    // |= rather than a short-circuiting ||, so that modules after the first change are still
    // cleaned.
    for (const auto& name : sorted_) modified |= detail::erasePrintCalls(detail::Node::Of(Modules[name].get()));
  } else {
    detail::PrintEnv env{localvargen_.get(), [this](const Ref& r) { return GetArity(r); }, &RewrittenVars,
                         fromAssignment_.get()};
    for (const auto& name : sorted_) {
      detail::WalkRules(*Modules[name], [&](Rule& r) {
        detail::NameSet globals{"data", "input"};
        for (auto& a : r.Head->Args) {
          if (a && a->get()) detail::CollectVars(detail::Node::Of(a->get()), detail::VarParams{}, globals);
        }
        // Returning true ends the walk over this part of the rule after an error; other rules are
        // still visited.
        auto visit = [&](Body& b) {
          ast::Errors errs;
          modified |= detail::rewritePrintCalls(env, globals, b, errs);
          if (errs.empty()) return false;
          recordErrs(false, errs);
          return true;
        };
        detail::WalkBodies(detail::Node::Of(r.Head.get()), visit);
        detail::WalkBodies(detail::Node::Of(&r.Body), visit);
        return false;
      });
    }
  }
  // Erasing calls counts as a modification too, so print is required even where its calls have
  // been removed.
  if (modified) requireBuiltin("print");
}

}  // namespace pexo::ast
