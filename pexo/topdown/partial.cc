// Partial evaluation: expressions that depend on unknown references or variables are saved into
// residual queries instead of being evaluated; negations of unknown expressions become either the
// complement of the negated query's residuals or a call of a generated support rule.
#include <algorithm>
#include <unordered_set>

#include "pexo/ast/expressions.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/template_string.h"
#include "pexo/topdown/copypropagation/copypropagation.h"
#include "pexo/topdown/eval_internal.h"

namespace pexo::topdown {

using ast::TermPtr;
using ostrel::Status;

namespace {

bool IsEqOperator(const std::vector<TermPtr>& call) {
  const auto* op = call[0]->get()->As<ast::Ref>();
  if (op == nullptr || op->size() != 1) return false;
  const auto* v = (*op)[0]->get()->As<ast::Var>();
  return v != nullptr && v->name() == "eq";
}

// Visits t and every term inside it, parents first; f returning true ends the walk with true.
bool AnyTerm(const ast::Term& t, ast::FnRef<bool(const ast::Term&)> f) {
  bool found = false;
  ast::GenericVisitor([&](ast::NodeRef n) -> bool {
    if (found) return true;
    if (const ast::Term* x = n.term()) {
      if (f(*x)) found = true;
    }
    return found;
  }).Walk(ast::NodeRef(t));
  return found;
}

// Whether two references may name overlapping documents: unequal ground keys at one position keep
// them apart; keys that are not ground may match anything.
bool RefsMayOverlap(const ast::Ref& a, const ast::Ref& c) {
  if (a.empty() || c.empty()) return true;
  if (!a[0]->Equal(*c[0])) return false;
  size_t n = std::min(a.size(), c.size());
  for (size_t i = 1; i < n; ++i) {
    if (!a[i]->Equal(*c[i]) && a[i]->IsGround() && c[i]->IsGround()) return false;
  }
  return true;
}

bool ContainsVar(const PartialState::SaveSetElem& e, const TermPtr& t, Bindings* b) {
  if (e.b != b) return false;
  for (const TermPtr& v : e.vars) {
    if (v.get() == t.get() || v->Equal(*t)) return true;
  }
  return false;
}

bool ElemContains(const PartialState::SaveSetElem& e, const TermPtr& t, Bindings* b) {
  if (const auto* r = t->get()->As<ast::Ref>()) {
    for (const auto& s : e.refs) {
      if (s->HasPrefix(*r) || r->HasPrefix(*s)) return true;
    }
    return !r->empty() && ContainsVar(e, (*r)[0], b);
  }
  if (t->get()->As<ast::Var>() != nullptr) return ContainsVar(e, t, b);
  return false;
}

// Whether the term is, or holds, a reference or a call anywhere.
bool HasRefOrCall(const ast::Term& t) {
  return AnyTerm(
      t, [](const ast::Term& x) { return x.get()->As<ast::Ref>() != nullptr || x.get()->As<ast::Call>() != nullptr; });
}

bool ContainsNestedRefOrCallInTerm(const TermPtr& t) {
  if (const auto* r = t->get()->As<ast::Ref>()) {
    for (size_t i = 1; i < r->size(); ++i) {
      if (HasRefOrCall(*(*r)[i])) return true;
    }
    return false;
  }
  return HasRefOrCall(*t);
}

bool CannotBeTriviallyNegated(const ast::Expr& e) {
  if (const auto* call = e.CallTerms()) {
    if (IsEqOperator(*call) && call->size() == 3) {
      return ContainsNestedRefOrCallInTerm((*call)[1]) || ContainsNestedRefOrCallInTerm((*call)[2]);
    }
    for (size_t i = 1; i < call->size(); ++i) {
      if (HasRefOrCall(*(*call)[i])) return true;
    }
    return false;
  }
  if (const TermPtr* t = e.SingleTerm()) {
    if (const auto* n = (*t)->get()->As<ast::Not>()) {
      return std::any_of(n->Body.begin(), n->Body.end(),
                         [](const ast::ExprPtr& x) { return CannotBeTriviallyNegated(*x); });
    }
    return ContainsNestedRefOrCallInTerm(*t);
  }
  auto anyOf = [](const ast::Body& body) {
    return std::any_of(body.begin(), body.end(), [](const ast::ExprPtr& x) { return CannotBeTriviallyNegated(*x); });
  };
  if (const auto* land = std::get_if<std::shared_ptr<ast::LogicalAnd>>(&e.Terms)) {
    return anyOf((*land)->Lhs) || anyOf((*land)->Rhs);
  }
  if (const auto* lor = std::get_if<std::shared_ptr<ast::LogicalOr>>(&e.Terms)) {
    return anyOf((*lor)->Lhs) || anyOf((*lor)->Rhs);
  }
  return true;  // every, and anything else
}

// Whether the negation of the residual bodies can be written inline as a disjunction of conjunctions:
// at most 16 combinations, every expression trivially negatable and free of variables other than the
// unknown ones, data and input.
bool CanInlineNegation(const ast::VarSet& saved, const std::vector<ast::Body>& bodies) {
  size_t product = 1;
  for (const ast::Body& body : bodies) {
    product *= body.size();
    if (product > 16) return false;
    for (const ast::ExprPtr& e : body) {
      if (CannotBeTriviallyNegated(*e)) return false;
      bool notBlock = e->SingleTerm() != nullptr && (*e->SingleTerm())->get()->As<ast::Not>() != nullptr;
      if (e->Negated || notBlock) continue;
      ast::VarVisitorParams params;
      params.SkipRefCallHead = true;
      params.SkipClosures = true;
      ast::VarVisitor vis(params);
      vis.Walk(ast::NodeRef(*e));
      for (const auto& v : vis.Vars().Diff(saved).Sorted()) {
        if (v->name() != "data" && v->name() != "input") return false;
      }
    }
  }
  return true;
}

// For residual bodies B1 ... Bn, calls f once for every choice of one expression from each body
// (lexicographic order) with the complements of the chosen expressions in body order.
Status ComplementedCartesianProduct(const std::vector<ast::Body>& bodies, size_t i, std::vector<ast::ExprPtr>& trail,
                                    ast::FnRef<Status(const std::vector<ast::ExprPtr>&)> f) {
  if (i == bodies.size()) return f(trail);
  for (const ast::ExprPtr& y : bodies[i]) {
    size_t mark = trail.size();
    const TermPtr* t = y->SingleTerm();
    if (t != nullptr && (*t)->get()->As<ast::Not>() != nullptr) {
      for (auto& c : ast::Complement(y->Copy())) trail.push_back(c);
    } else {
      trail.push_back(y->Complement());
    }
    Status st = ComplementedCartesianProduct(bodies, i + 1, trail, f);
    trail.resize(mark);
    if (!st) return st;
  }
  return ostrel::OkStatus();
}

// Built-ins whose calls are saved, never evaluated, unless non-deterministic built-ins are allowed.
bool IgnoreExprDuringPartial(const ast::Expr& e) {
  const auto* call = e.CallTerms();
  if (call == nullptr) return false;
  const auto* op = (*call)[0]->get()->As<ast::Ref>();
  if (op == nullptr) return false;
  std::string name = op->String();
  static const std::unordered_set<std::string> kIgnored = {
      "rand.intn",   "uuid.rfc4122", "io.jwt.decode_verify", "io.jwt.encode_sign_raw", "io.jwt.encode_sign",
      "time.now_ns", "http.send",    "pexo.runtime",         "net.lookup_ip_addr"};
  const ast::Builtin* b = ast::LookupBuiltin(name);
  if (b == nullptr) return false;
  return kIgnored.count(name) != 0 || b->Nondeterministic;
}

// The variables a saved term leaves unbound, each with the bindings it lives in; bound variables are
// followed into their values.
void SavePairsFromTerm(const TermPtr& t, Bindings* b, std::vector<std::pair<TermPtr, Bindings*>>& out, int depth = 0) {
  if (t->get()->As<ast::Var>() != nullptr) {
    out.emplace_back(t, b);
    return;
  }
  if (depth > 64) return;
  ast::VarVisitorParams params;
  params.SkipRefHead = true;
  params.SkipClosures = true;
  ast::VarVisitor vis(params);
  vis.Walk(ast::NodeRef(*t));
  for (const auto& v : vis.Vars().Sorted()) {
    TermPtr vt = ast::NewTerm(v);
    auto [rt, rb] = Bindings::Apply(vt, b);
    if (rt == &vt) {
      out.emplace_back(vt, b);
    } else {
      SavePairsFromTerm(*rt, rb, out, depth + 1);
    }
  }
}

}  // namespace

void PartialState::Push(const std::vector<TermPtr>& terms, Bindings* b) {
  SaveSetElem e;
  e.b = b;
  for (const TermPtr& t : terms) {
    if (const auto* r = t->get()->As<ast::Ref>()) {
      e.refs.push_back(ast::Rc<ast::Ref>::Share(const_cast<ast::Ref*>(r)));
    } else if (t->get()->As<ast::Var>() != nullptr) {
      e.vars.push_back(t);
    }
  }
  saveSet.push_back(std::move(e));
}

bool PartialState::Contains(const TermPtr& t, Bindings* b) const {
  for (size_t i = saveSet.size(); i-- > 0;) {
    if (ElemContains(saveSet[i], t, b)) return true;
  }
  return false;
}

bool PartialState::ContainsRecursive(const TermPtr& t, Bindings* b) const {
  return AnyTerm(*t, [&](const ast::Term& x) -> bool {
    if (x.get()->As<ast::Var>() == nullptr) return false;
    TermPtr xt = TermPtr::Share(const_cast<ast::Term*>(&x));
    auto [rt, rb] = Bindings::Apply(xt, b);
    if (rt != &xt) return ContainsRecursive(*rt, rb);
    return Contains(xt, b);
  });
}

bool PartialState::ContainsOverlapping(const TermPtr& t, Bindings* b) const {
  const auto* r = t->get()->As<ast::Ref>();
  if (r == nullptr) return Contains(t, b);
  for (size_t i = saveSet.size(); i-- > 0;) {
    for (const auto& s : saveSet[i].refs) {
      if (RefsMayOverlap(*s, *r)) return true;
    }
    if (!r->empty() && ContainsVar(saveSet[i], (*r)[0], b)) return true;
  }
  return false;
}

ast::VarSet PartialState::Vars(Bindings* caller) const {
  ast::VarSet out;
  for (const SaveSetElem& e : saveSet) {
    for (const TermPtr& v : e.vars) {
      TermPtr p = e.b == caller ? Bindings::Plug(v, e.b) : nullptr;
      if (p == nullptr) continue;
      if (const auto* pv = p->get()->As<ast::Var>()) out.Add(ast::Rc<ast::Var>::Share(const_cast<ast::Var*>(pv)));
    }
  }
  return out;
}

bool PartialState::DisabledRef(const ast::Ref& r, bool ignoreInternal) const {
  for (const DisableFrame& f : disable) {
    if (f.internal && ignoreInternal) continue;
    for (const auto& d : f.refs) {
      if (d->HasPrefix(r) || r.HasPrefix(*d)) return true;
    }
  }
  return false;
}

void PartialState::InsertSupport(const ast::Ref& path, ast::RulePtr rule) {
  // The package is the path up to the rule name (the last element here).
  ast::TermList pkgTerms;
  for (size_t i = 0; i + 1 < path.size(); ++i) pkgTerms.push_back(path[i]);
  TermPtr pkg = ast::RefTerm(std::move(pkgTerms));
  std::string key = pkg->String();
  ast::ModulePtr& m = support[key];
  if (!m) {
    m = std::make_shared<ast::Module>();
    m->Package = std::make_shared<ast::Package>();
    m->Package->Path = pkg;
  }
  rule->Module = m.get();
  m->Rules.push_back(std::move(rule));
}

// The unknown test.

bool Evaluator::Unknown(const ast::Expr& e, Bindings* b) { return UnknownNode(ast::NodeRef(e), b, false, 0); }

bool Evaluator::UnknownNode(ast::NodeRef node, Bindings* b, bool rec, int depth) {
  PartialState& ps = *partial_;
  bool found = false;
  ast::GenericVisitor([&](ast::NodeRef n) -> bool {
    if (found) return true;
    if (const ast::Expr* x = n.expr()) {
      found = !x->With.empty() || (!ps.nondeterministicBuiltins && IgnoreExprDuringPartial(*x));
      return found;
    }
    const ast::Term* t = n.term();
    if (t == nullptr) return false;
    TermPtr tp = TermPtr::Share(const_cast<ast::Term*>(t));
    if (t->get()->As<ast::Var>() != nullptr) {
      if (!rec) found = ps.ContainsRecursive(tp, b);
      return found;
    }
    const auto* r = t->get()->As<ast::Ref>();
    if (r == nullptr || r->empty()) return false;
    if (ps.ContainsOverlapping(tp, b) || ps.DisabledRef(*r->ConstantPrefix(), true)) {
      found = true;
      return true;
    }
    // A reference into data is unknown when a rule it may reach needs saving, transitively.
    if (compiler_ != nullptr && depth < kMaxEvalDepth) {
      const auto* head = (*r)[0]->get()->As<ast::Var>();
      if (head != nullptr && head->name() == "data") {
        for (const ast::RulePtr& rule : compiler_->GetRulesDynamic(*r)) {
          for (const ast::Rule* cur = rule.get(); cur != nullptr && !found; cur = cur->Else.get()) {
            if (UnknownNode(ast::NodeRef(*cur), b, true, depth + 1)) found = true;
          }
          if (found) return true;
        }
      }
    }
    return false;
  }).Walk(node);
  return found;
}

// Saving.

Status Evaluator::SaveExpr(const ast::Expr& e, Bindings* b, Cont k) {
  PartialState& ps = *partial_;
  ast::ExprPtr saved = std::make_shared<ast::Expr>(e);
  std::vector<std::pair<TermPtr, Bindings*>> pairs;
  if (const auto* call = e.CallTerms()) {
    if (IsEqOperator(*call) && call->size() == 3) {
      SavePairsFromTerm((*call)[1], b, pairs);
      SavePairsFromTerm((*call)[2], b, pairs);
    } else if (compiler_ != nullptr) {
      const auto* op = (*call)[0]->get()->As<ast::Ref>();
      int n = op ? compiler_->GetArity(*op) : -1;
      if (n >= 0 && call->size() == static_cast<size_t>(n) + 2) SavePairsFromTerm(call->back(), b, pairs);
    }
  } else if (const TermPtr* t = e.SingleTerm()) {
    if ((*t)->get()->As<ast::Not>() == nullptr) SavePairsFromTerm(*t, b, pairs);
  }
  for (const auto& [t, tb] : pairs) ps.Push({t}, tb);
  ps.saveStack.back().push_back({saved, b, b});
  if (trace_) Trace(SaveOp, saved.get(), e.Location);
  Status st = k();
  ps.saveStack.back().pop_back();
  for (size_t i = 0; i < pairs.size(); ++i) ps.Pop();
  return st;
}

Status Evaluator::SaveInlinedNegatedExprs(const ast::Expr& q, const std::vector<ast::ExprPtr>& exprs, Bindings* b,
                                          Cont k) {
  PartialState& ps = *partial_;
  std::vector<ast::WithPtr> withs;
  for (const ast::WithPtr& w : q.With) {
    ast::WithPtr c = w->Copy();
    c->Value = Bindings::Plug(c->Value, b);
    withs.push_back(std::move(c));
  }
  for (const ast::ExprPtr& x : exprs) {
    ast::ExprPtr saved = std::make_shared<ast::Expr>(*x);
    saved->With = withs;
    ps.saveStack.back().push_back({saved, nullptr, nullptr});
    if (trace_) Trace(SaveOp, saved.get(), saved->Location);
  }
  Status st = k();
  for (size_t i = 0; i < exprs.size(); ++i) ps.saveStack.back().pop_back();
  return st;
}

ast::Body Evaluator::PlugGroup(const std::vector<PartialState::SaveElem>& group) const {
  ast::Body out;
  if (group.empty()) {
    out.push_back(ast::NewExpr(ast::BooleanTerm(true)));
    return out;
  }
  for (const PartialState::SaveElem& el : group) {
    if (el.b1 == nullptr && el.b2 == nullptr) {
      out.push_back(el.expr);
      continue;
    }
    ast::ExprPtr x = std::make_shared<ast::Expr>(*el.expr);
    if (const auto* call = x->CallTerms()) {
      std::vector<TermPtr> terms = *call;
      bool eq = IsEqOperator(terms) && terms.size() == 3;
      for (size_t i = 1; i < terms.size(); ++i) terms[i] = Bindings::Plug(terms[i], eq && i == 2 ? el.b2 : el.b1);
      x->Terms = std::move(terms);
    } else if (const TermPtr* t = x->SingleTerm()) {
      x->Terms = Bindings::Plug(*t, el.b1);
    }
    std::vector<ast::WithPtr> withs;
    for (const ast::WithPtr& w : x->With) {
      auto c = std::make_shared<ast::With>(*w);
      c->Value = Bindings::Plug(c->Value, el.b1);
      withs.push_back(std::move(c));
    }
    x->With = std::move(withs);
    out.push_back(std::move(x));
  }
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i]->Index != static_cast<int64_t>(i)) {
      out[i] = std::make_shared<ast::Expr>(*out[i]);
      out[i]->Index = static_cast<int64_t>(i);
    }
  }
  return out;
}

// The step loop's partial variant.

Status Evaluator::EvalExprPartial(const ast::Expr& e, Bindings* b, Cont k) {
  if (!Unknown(e, b)) {
    if (!e.With.empty()) return EvalWith(e, b, k);
    return EvalExprNoWith(e, b, k);
  }
  // Only expressions of the query itself (and of its negations, which share its bindings) are saved:
  // rules whose evaluation depends on unknowns are saved as references before they are entered, so
  // reaching one here means a residual would mix in a rule's local variables.
  if (b != &root_) {
    return ostrel::Unexpected(
        topdown::NewError(InternalErr, e.Location, "partial evaluation cannot save an expression of a rule body"));
  }
  if (e.Negated && e.With.empty()) return EvalNotPartial(e, b, k);
  return SaveExpr(e, b, k);
}

Status Evaluator::EvalNotPartial(const ast::Expr& e, Bindings* b, Cont k) {
  PartialState& ps = *partial_;
  if (++depth_ > kMaxEvalDepth) {
    --depth_;
    return ostrel::Unexpected(DepthError(e.Location));
  }
  uint64_t childID = nextID_++;
  ast::Body child{ast::ComplementNoWith(e)};
  child[0]->Index = 0;
  ast::VarSet saved = ps.Vars(b);
  std::vector<ast::Body> bodies;
  ps.saveStack.emplace_back();
  Status st = EvalBody(child, 0, b, [&]() -> Status {
    ast::Body body = PlugGroup(ps.saveStack.back());
    if (compiler_ != nullptr && !compiler_->PassesTypeCheck(body)) return ostrel::OkStatus();
    if (!ps.shallow) {
      auto cp = copypropagation::CopyPropagator::New(saved);
      cp.WithEnsureNonEmptyBody(true).WithCompiler(compiler_);
      body = cp.Apply(body);
    }
    bodies.push_back(std::move(body));
    return ostrel::OkStatus();
  });
  ps.saveStack.pop_back();
  --depth_;
  // An error inside the negated query is the negation's error: treating it as "no residual" would
  // make the negation hold unconditionally.
  if (!st) return st;
  if (bodies.empty()) return k();
  if (CanInlineNegation(saved, bodies)) {
    std::vector<ast::ExprPtr> trail;
    return ComplementedCartesianProduct(bodies, 0, trail, [&](const std::vector<ast::ExprPtr>& list) -> Status {
      return SaveInlinedNegatedExprs(e, list, b, k);
    });
  }
  // A support rule per residual body; the residual query negates a call of it.
  std::string name = ostrel::Format("__not%d_%d_%d__", static_cast<int>(curQid_), static_cast<int>(e.Index),
                                    static_cast<int>(childID));
  ast::Rc<ast::Ref> path = ast::NewRef({ast::VarTerm("data"), ps.saveNamespace, ast::StringTerm(name)});
  ast::VarSet used;
  for (const ast::Body& body : bodies) {
    ast::VarVisitor vis;
    vis.WalkBody(body);
    used.Update(vis.Vars());
  }
  std::vector<TermPtr> args;
  for (const auto& v : used.Intersect(saved).Sorted()) args.push_back(ast::NewTerm(v));
  ast::HeadPtr head = ast::NewHead(name, nullptr, ast::BooleanTerm(true));
  head->Args = args;
  for (const ast::Body& body : bodies) {
    auto rule = std::make_shared<ast::Rule>();
    rule->Head = head;
    rule->Body = body;
    ps.InsertSupport(*path, std::move(rule));
  }
  auto residual = std::make_shared<ast::Expr>();
  residual->Negated = e.Negated;
  residual->Index = e.Index;
  residual->Location = e.Location;
  TermPtr pathTerm = ast::NewTerm(path);
  if (args.empty()) {
    residual->Terms = pathTerm;
  } else {
    std::vector<TermPtr> terms{pathTerm};
    terms.insert(terms.end(), args.begin(), args.end());
    residual->Terms = std::move(terms);
  }
  // The rest of the query continues through the given continuation, as for the inlined outcome.
  return SaveInlinedNegatedExprs(e, {residual}, b, k);
}

// The query object's partial run.

ostrel::Result<Query::PartialResult> Query::PartialRun(const ostrel::Context& ctx) {
  if (partialNamespace_.empty()) partialNamespace_ = "partial";
  for (const TermPtr& u : unknowns_) {
    if (u == nullptr || (u->get()->As<ast::Var>() == nullptr && u->get()->As<ast::Ref>() == nullptr)) {
      return ostrel::Unexpected(topdown::NewError(
          InternalErr, nullptr,
          ostrel::Format("unknown must be a variable or a reference: %s", u ? u->String().c_str() : "<none>")));
    }
  }
  SetUpDefaults();
  PartialResult out;
  std::vector<ostrel::Error> recorded;
  Status st = RunOnEvalStack([&]() -> Status {
    Evaluator ev(*this, ctx);
    PartialState ps;
    ps.Push(unknowns_, &ev.root());
    ps.saveNamespace = ast::StringTerm(partialNamespace_);
    ps.skipSaveNamespace = skipSaveNamespace_;
    ps.shallow = shallowInlining_;
    ps.nondeterministicBuiltins = nondeterministicBuiltins_;
    if (!disableInlining_.empty()) {
      PartialState::DisableFrame f;
      for (const TermPtr& r : disableInlining_) {
        if (const auto* ref = r->get()->As<ast::Ref>())
          f.refs.push_back(ast::Rc<ast::Ref>::Share(const_cast<ast::Ref*>(ref)));
      }
      ps.disable.push_back(std::move(f));
    }
    ev.SetPartial(&ps);
    // The variables of interest keep their values through copy propagation: the unknown variables,
    // the heads of unknown references and the query's own variables.
    ast::VarSet live;
    for (const TermPtr& u : unknowns_) {
      if (const auto* v = u->get()->As<ast::Var>()) live.Add(ast::Rc<ast::Var>::Share(const_cast<ast::Var*>(v)));
      if (const auto* r = u->get()->As<ast::Ref>(); r != nullptr && !r->empty()) {
        if (const auto* v = (*r)[0]->get()->As<ast::Var>())
          live.Add(ast::Rc<ast::Var>::Share(const_cast<ast::Var*>(v)));
      }
    }
    for (const auto& v : ast::Vars(*query_).Sorted()) {
      if (v->name().rfind("__local", 0) != 0) live.Add(v);
    }
    Status s = ev.Run([&]() -> Status {
      ast::Body body = ps.saveStack.back().empty() ? ast::Body{} : ev.PlugGroup(ps.saveStack.back());
      std::vector<ast::ExprPtr> eqs;
      ev.root().Iter([&](const TermPtr& var, TermPtr value) {
        eqs.push_back(ast::NewExpr(std::vector<TermPtr>{ast::RefTerm({ast::VarTerm("eq")}), var, std::move(value)}));
      });
      std::sort(eqs.begin(), eqs.end(),
                [](const ast::ExprPtr& a, const ast::ExprPtr& c) { return ast::Compare(a.get(), c.get()) < 0; });
      for (auto& x : eqs) body.push_back(std::move(x));
      for (size_t i = 0; i < body.size(); ++i) {
        if (body[i]->Index != static_cast<int64_t>(i)) {
          body[i] = std::make_shared<ast::Expr>(*body[i]);
          body[i]->Index = static_cast<int64_t>(i);
        }
      }
      if (compiler_ != nullptr && !compiler_->PassesTypeCheck(body)) return ostrel::OkStatus();
      if (!shallowInlining_) {
        auto cp = copypropagation::CopyPropagator::New(live);
        cp.WithCompiler(compiler_);
        body = cp.Apply(body);
      }
      out.Queries.push_back(std::move(body));
      return ostrel::OkStatus();
    });
    recorded = std::move(ev.builtinErrors());
    for (auto& [_, m] : ps.support) {
      std::sort(m->Rules.begin(), m->Rules.end(),
                [](const ast::RulePtr& a, const ast::RulePtr& c) { return ast::Compare(a.get(), c.get()) < 0; });
      if (compiler_ != nullptr && compiler_->DefaultLirraVersion() != ast::LirraVersion::kUndefined) {
        m->lirraVersion = ast::LirraVersionSpan::FromVersion(compiler_->DefaultLirraVersion());
      }
      out.Support.push_back(m);
    }
    return s;
  });
  if (!recorded.empty()) {
    if (strictBuiltinErrors_) return ostrel::Unexpected(recorded.front());
    if (builtinErrorList_ != nullptr) {
      for (auto& e : recorded) builtinErrorList_->push_back(e);
    }
  }
  if (!st) return ostrel::Unexpected(st.error());
  return out;
}

}  // namespace pexo::topdown
