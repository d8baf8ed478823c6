// The run of one query: the evaluator's set-up, the step loop, expressions, negation and every,
// unification and terms, trace events and stack traces.
#include <algorithm>

#include "pexo/ast/query_compiler.h"
#include "pexo/topdown/eval_internal.h"

namespace pexo::topdown {
namespace {

using ast::TermPtr;
using detail::IsFalse;
using detail::IsStop;
using detail::IsVarNamed;
using detail::Stop;
using ostrel::Status;

// Evaluations running on this thread: the per-thread caches are trimmed when the outermost one starts.
thread_local int active_evaluations = 0;

}  // namespace

// Copies the query's settings into the built-in context. Several of them are raw pointers into the
// query (the cancel flag, the seed, the tracers, the metadata), so the query has to outlive the
// evaluator.
Evaluator::Evaluator(Query& q, const ostrel::Context& ctx)
    : q_(q), ctx_(ctx), compiler_(q.compiler_), root_(0), input_(q.input_) {
  bctx_.Context = ctx;
  bctx_.Metrics = q.metrics_;
  instr_ = q.instr_;
  bctx_.Cancel = q.cancel_.get();
  cancel_ = q.cancel_.get();
  if (const EvalLimits* limits = EvalLimitsFrom(ctx); limits != nullptr) {
    // Without any of these bounds values_ stays empty and bctx_.Values is not set here, so an
    // unlimited evaluation has no value budget.
    if (limits->MaxValues > 0 || limits->MaxBytes > 0 || limits->Memory != nullptr) {
      values_.emplace(*limits);
      bctx_.Values = &*values_;
    }
    // slow_ is set only while admission is still outstanding; CheckSlow clears it once there is
    // nothing left to ask for.
    if (limits->Slow && !limits->Slow->admitted()) slow_ = limits->Slow.get();
  }
  bctx_.Runtime = q.runtime_;
  bctx_.Cache = &bcache_;
  bctx_.NDBuiltinCache = q.ndBuiltinCache_;
  bctx_.InterQueryBuiltinCache = q.interQueryBuiltinCache_;
  bctx_.InterQueryBuiltinValueCache = q.interQueryBuiltinValueCache_;
  bctx_.PrintHook = q.printHook_;
  bctx_.Seed = q.seed_.get();
  if (q.roundTripper_) bctx_.RoundTripper = &q.roundTripper_;
  bctx_.RequestMetadata = &q.requestMetadata_;
  bctx_.ResponseMetadata = q.responseMetadata_;
  if (compiler_) bctx_.Capabilities = compiler_->GetCapabilities();
  bctx_.TimeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(q.time_.time_since_epoch()).count();
  trace_ = !q.tracers_.empty();
  plugLocals_ = trace_ && q.plugTraceVars_;
  stackTraces_ = q.stackTraces_;
  bctx_.TraceEnabled = trace_;
  bctx_.QueryTracers = &q.tracers_;
  // The count is raised in either case, but only the change from 0 to 1 trims. An evaluation
  // started inside another one on this thread finds 1 or more and leaves the caches alone; the
  // destructor lowers the count again.
  if (active_evaluations++ == 0) {
    detail::TrimCallTargets();
    detail::TrimDataTargets();
  }
}

Evaluator::~Evaluator() {
  if (values_) values_->HandOver();
  --active_evaluations;
}

// Calls k once for each solution of the query. With tracing on, two solutions give Enter, Exit,
// Redo, Exit, Redo; the Redo is traced even when k returns an error, because its status is held
// back until afterwards.
Status Evaluator::Run(Cont k) {
  if (!trace_) return EvalBody(*q_.query_, 0, &root_, k);
  const ast::Body* body = q_.query_.get();
  Trace(EnterOp, body, nullptr, {}, nullptr, &root_);
  return EvalBody(*body, 0, &root_, [&]() -> Status {
    Trace(ExitOp, body, nullptr, {}, nullptr, &root_);
    Status st = k();
    Trace(RedoOp, body, nullptr, {}, nullptr, &root_);
    return st;
  });
}

// Fills the event with the bindings in b, the names the variables had before the compilers rewrote
// them, and the values already cached for the rules its node mentions. It only reads caches
// through the callback and evaluates nothing.
void CaptureLocals(Event& e, Bindings& b, const ast::Compiler* compiler, const ast::QueryCompiler* qc,
                   ast::FnRef<TermPtr(const ast::Ref& prefix)> cached) {
  // The compiler's table is asked before the query compiler's, so its entry wins when both know
  // the name. An empty result means the variable was not rewritten.
  auto rewritten = [&](const std::string& name) -> std::string {
    if (compiler != nullptr) {
      if (auto it = compiler->RewrittenVars.find(name); it != compiler->RewrittenVars.end()) return it->second;
    }
    if (qc != nullptr) {
      const auto& m = qc->RewrittenVars();
      if (auto it = m.find(name); it != m.end()) return it->second;
    }
    return {};
  };
  e.Locals = ast::ValueMap::New();
  b.Iter([&](const TermPtr& var, const TermPtr& value) {
    std::string name(var->get()->As<ast::Var>()->name());
    std::string source = rewritten(name);
    // A variable that was not rewritten stands for itself, so each bound variable gets a metadata
    // entry.
    e.LocalMetadata[name] = VarMetadata{source.empty() ? var : ast::VarTerm(source), var->Loc()};
    e.Locals.Put(var->value(), value->value());
  });
  e.VirtualCacheSnapshot = ast::ValueMap::New();
  auto walkTerms = [&](ast::NodeRef n) {
    ast::WalkTerms(n, [&](const ast::Term& t) -> bool {
      if (const auto* r = t.get()->As<ast::Ref>()) {
        // The cached value of the rules the reference reads, by its ground prefix.
        ast::Rc<ast::Ref> prefix = r->GroundPrefix();
        if (TermPtr v = cached(*prefix)) e.VirtualCacheSnapshot.Put(prefix, v->value());
      }
      if (const auto* v = t.get()->As<ast::Var>()) {
        std::string name(v->name());
        // Variables of the node that are not bound yet get metadata too, but only when they were
        // rewritten; entries made from the bindings are not replaced.
        if (e.LocalMetadata.count(name) == 0) {
          std::string source = rewritten(name);
          if (!source.empty()) e.LocalMetadata[name] = VarMetadata{ast::VarTerm(source), t.Loc()};
        }
      }
      return false;
    });
  };
  if (const auto* r = std::get_if<const ast::Rule*>(&e.Node)) walkTerms(ast::NodeRef(**r));
  if (const auto* x = std::get_if<const ast::Body*>(&e.Node)) walkTerms(ast::NodeRef(**x));
  if (const auto* x = std::get_if<const ast::Expr*>(&e.Node)) walkTerms(ast::NodeRef(**x));
}

// Builds one event and hands it to the tracers in order. The ids come from curQid_, so this must
// be called while the query the event belongs to is the current one; a query with no recorded
// parent reports parent 0.
void Evaluator::Trace(std::string_view op, TraceNode node, const ast::LocationPtr& loc, std::string msg, TermPtr ref,
                      Bindings* b) {
  Event e;
  e.Op = std::string(op);
  e.Node = node;
  // An event without a location of its own takes the last one traced in the same context.
  if (loc) {
    lastLoc_[curQid_] = loc;
    e.Location = loc;
  } else if (auto it = lastLoc_.find(curQid_); it != lastLoc_.end()) {
    e.Location = it->second;
  }
  e.QueryID = curQid_;
  auto p = parents_.find(curQid_);
  e.ParentID = p == parents_.end() ? 0 : p->second;
  e.Message = std::move(msg);
  e.Ref = std::move(ref);
  if (plugLocals_ && b != nullptr) {
    CaptureLocals(e, *b, compiler_, q_.queryCompiler_, [&](const ast::Ref& prefix) -> TermPtr {
      // Rules' values are cached by their node in the rule tree.
      if (compiler_ == nullptr || compiler_->RuleTree == nullptr) return nullptr;
      // Walks down one child for each term of the prefix, so data.a.p takes three steps from the
      // root. A missing child means no rule lives there and nothing can be cached.
      const ast::TreeNode* node = compiler_->RuleTree.get();
      for (const TermPtr& t : prefix.terms()) {
        node = node->Child(*t->get());
        if (node == nullptr) return nullptr;
      }
      const TermPtr* hit = vcache_.Find(node);
      return hit != nullptr ? *hit : nullptr;
    });
  }
  TakeNodeTexts(e);
  for (QueryTracer* t : q_.tracers_) t->TraceEvent(e);
}

// Traced form of one body step: Eval first, then a Redo each time the search comes back from a
// solution, and Fail when there was none. An error traces no Fail, since the expression was not
// shown to be false.
Status Evaluator::EvalBodyTraced(const ast::Body& body, size_t i, Bindings* b, Cont k) {
  const ast::Expr* e = body[i].get();
  Trace(EvalOp, e, e->Location, {}, nullptr, b);
  bool any = false;
  Status st = EvalExpr(*e, b, [&]() -> Status {
    any = true;
    // The rest of the body runs here, inside the continuation, while the bindings made by this
    // expression are still in place.
    Status s = EvalBody(body, i + 1, b, k);
    Trace(RedoOp, e, e->Location, {}, nullptr, b);
    return s;
  });
  if (st && !any) Trace(FailOp, e, e->Location, {}, nullptr, b);
  return st;
}

// Restarts the countdown to the next check and asks for admission if the evaluation has become
// slow. Once admission is given or has failed, slow_ is cleared and not asked again.
Status Evaluator::CheckSlow() {
  slowCountdown_ = kSlowCheckSteps;
  if (auto st = slow_->AdmitIfSlow(ctx_); !st) {
    slow_ = nullptr;
    // Errors other than a refused admission are reported through CancelStatus, which tells the
    // caller's cancel flag from an ended context.
    if (!ostrel::Is(st.error(), ostrel::ErrSlowAdmission())) return CancelStatus();
    return ostrel::Unexpected(topdown::NewError(
        CancelErr, nullptr, "no processor could be had for this slow evaluation within its deadline; try again later",
        &st.error()));
  }
  if (slow_->admitted()) slow_ = nullptr;
  return CheckCancelOnly();
}

// The cancel flag is tested before the context, so its message wins when both have fired. The
// context's own error is kept as the cause and can still be found through Is.
Status Evaluator::CancelStatus() const {
  if (cancel_ != nullptr && cancel_->Cancelled()) {
    return ostrel::Unexpected(topdown::NewError(CancelErr, nullptr, "caller cancelled query execution"));
  }
  if (ctx_.Done()) {
    ostrel::Status err = ctx_.Err();
    // A context that is done but gives no error is reported as cancelled.
    ostrel::Error e = err ? ostrel::ErrCanceled() : err.error();
    return ostrel::Unexpected(topdown::NewError(CancelErr, nullptr, e.message(), &e));
  }
  return ostrel::OkStatus();
}

// The units are added even when the answer is true, so a caller must take them off again on its
// error path too, as EvalNot does. A depth equal to kMaxEvalDepth is still allowed.
bool Evaluator::EnterTooDeep(int units) {
  // The stack test backs the depth limit up: the evaluation stack is sized for the deepest nesting
  // allowed, and should a nesting of unforeseen frame sizes exhaust it anyway, the evaluation ends
  // with the same error instead of overflowing.
  depth_ += units;
  return depth_ > kMaxEvalDepth || EvalStackShort();
}

ostrel::Error Evaluator::DepthError(const ast::LocationPtr& loc) const {
  // The depth limit is a bound like the value budget: the query's fault, never the server's.
  return topdown::NewError(BudgetErr, loc,
                           ostrel::Format("evaluation depth limit exceeded (%d nested evaluations)", kMaxEvalDepth));
}

// The step loop.

Status Evaluator::EvalBody(const ast::Body& body, size_t i, Bindings* b, Cont k) {
  // Each step starts here, so a long search notices cancellation between any two expressions.
  OSTREL_RETURN_IF_ERROR(CheckCancel());
  // Past the last expression the body holds and k receives the solution. An empty body therefore
  // holds exactly once.
  if (i == body.size()) return k();
  // Each expression of a body runs inside the continuation of the one before it, so a long body nests
  // as deep as it is long: it ends with the depth error before the stack runs out.
  if ((i & 15) == 15 && EvalStackShort()) {
    // The stack is tested at indexes 15, 31, 47 and so on, which keeps the test off most steps.
    // The index is below the body's size here, so the location can be read.
    return ostrel::Unexpected(DepthError(body[i]->Location));
  }
  if (stackTraces_) {
    // Recorded before the step runs, because AttachStackTrace looks up the expression and bindings
    // of each query in these maps when an error comes back.
    curExpr_[curQid_] = body[i].get();
    curBindings_[curQid_] = b;
    Status st =
        trace_ ? EvalBodyTraced(body, i, b, k) : EvalExpr(*body[i], b, [&]() { return EvalBody(body, i + 1, b, k); });
    if (!st) {
      // The innermost step that sees the error attaches the trace. Outer steps find it filled in
      // and pass the error on, so frames are not added twice; an error that is not an evaluation
      // error also passes unchanged.
      const Error* e = AsError(st.error());
      if (e != nullptr && e->StackTrace.empty()) return ostrel::Unexpected(AttachStackTrace(st.error()));
    }
    return st;
  }
  if (trace_) {
    curExpr_[curQid_] = body[i].get();
    return EvalBodyTraced(body, i, b, k);
  }
  const ast::Expr& e = *body[i];
  auto rest = [&]() { return EvalBody(body, i + 1, b, k); };
  // The most frequent steps, unifications, calls and bare references, straight from here.
  if (e.With.empty() && !e.Negated) {
    // This repeats the choices of EvalExprTerms to save calls on the hot path. A change to how eq,
    // calls or references are handled there has to be made here as well.
    if (const auto* call = e.CallTerms()) {
      const auto* op = (*call)[0]->get()->As<ast::Ref>();
      if (op != nullptr && op->size() == 1 && call->size() == 3 && IsVarNamed(*(*op)[0], "eq")) {
        return Unify((*call)[1], b, (*call)[2], b, rest);
      }
      return EvalCall(*call, b, rest);
    }
    if (const TermPtr* t = e.SingleTerm(); t != nullptr && (*t)->get()->kind() == ast::ValueKind::kRef) {
      return EvalRef(*static_cast<const ast::Ref*>((*t)->get()), b, [&](const TermPtr& v) -> Status {
        // False is no solution, so the rest of the body is skipped; returning OK lets the
        // reference go on to its next value. Any other value, including 0 or an empty string, lets
        // the body continue.
        if (IsFalse(*v->get())) return ostrel::OkStatus();
        return rest();
      });
    }
  }
  return EvalExpr(e, b, rest);
}

// The with modifiers are dealt with before negation is looked at, so in a negated expression that
// has them they are in force around the negation.
Status Evaluator::EvalExpr(const ast::Expr& e, Bindings* b, Cont k) {
  if (!e.With.empty()) return EvalWith(e, b, k);
  return EvalExprNoWith(e, b, k);
}

Status Evaluator::EvalExprNoWith(const ast::Expr& e, Bindings* b, Cont k) {
  if (e.Negated) return EvalNot(e, b, k);
  return EvalExprTerms(e, b, k);
}

Status Evaluator::EvalExprTerms(const ast::Expr& e, Bindings* b, Cont k) {
  if (const auto* call = e.CallTerms()) {
    const auto* op = (*call)[0]->get()->As<ast::Ref>();
    // Size 3 is the operator and two operands. An eq with a further operand for its result does
    // not match and is evaluated as an ordinary call.
    if (op != nullptr && op->size() == 1 && call->size() == 3 && IsVarNamed(*(*op)[0], "eq")) {
      return Unify((*call)[1], b, (*call)[2], b, k);
    }
    return EvalCall(*call, b, k);
  }
  if (const TermPtr* t = e.SingleTerm()) {
    if (const auto* n = (*t)->get()->As<ast::Not>()) return EvalNotBlock(n->Body, e.Location, b, k);
    return EvalTerm(*t, b, [&](const TermPtr& v) -> Status {
      if (IsFalse(*v->get())) return ostrel::OkStatus();
      return k();
    });
  }
  if (const auto* n = std::get_if<ast::Rc<ast::Not>>(&e.Terms)) return EvalNotBlock((*n)->Body, e.Location, b, k);
  // A declaration binds nothing and holds once.
  if (std::holds_alternative<std::shared_ptr<ast::SomeDecl>>(e.Terms)) return k();
  if (const auto* ev = std::get_if<std::shared_ptr<ast::Every>>(&e.Terms)) return EvalEvery(**ev, b, k);
  if (const auto* land = std::get_if<std::shared_ptr<ast::LogicalAnd>>(&e.Terms)) {
    // Each side is searched only for whether it has a solution, so k runs at most once and sees no
    // bindings from either side. The right side is not evaluated when the left has none.
    OSTREL_ASSIGN_OR_RETURN(bool l, FindOne((*land)->Lhs, b));
    if (!l) return ostrel::OkStatus();
    OSTREL_ASSIGN_OR_RETURN(bool r, FindOne((*land)->Rhs, b));
    return r ? k() : ostrel::OkStatus();
  }
  if (const auto* lor = std::get_if<std::shared_ptr<ast::LogicalOr>>(&e.Terms)) {
    // The right side is evaluated only when the left has no solution, so an error it would raise
    // stays unseen when the left holds.
    OSTREL_ASSIGN_OR_RETURN(bool l, FindOne((*lor)->Lhs, b));
    if (!l) {
      OSTREL_ASSIGN_OR_RETURN(bool r, FindOne((*lor)->Rhs, b));
      if (!r) return ostrel::OkStatus();
    }
    return k();
  }
  return ostrel::OkStatus();
}

// Tells whether the body has a solution. Stop travels as an error to unwind the search after the
// first one and is turned back into a plain result here; real errors are passed on. Unify removes
// its bindings during that unwinding.
ostrel::Result<bool> Evaluator::FindOne(const ast::Body& body, Bindings* b) {
  bool found = false;
  Status st = EvalBody(body, 0, b, [&]() -> Status {
    found = true;
    return Stop();
  });
  if (!st && !IsStop(st.error())) return ostrel::Unexpected(st.error());
  return found;
}

// Holds once when the expression has no solution. Unlike EvalNotBlock it stops at the first one,
// so errors that later solutions would raise are not reached.
Status Evaluator::EvalNot(const ast::Expr& e, Bindings* b, Cont k) {
  if (EnterTooDeep()) {
    --depth_;
    return ostrel::Unexpected(DepthError(e.Location));
  }
  bool found = false;
  Status st = EvalExprTerms(e, b, [&]() -> Status {
    found = true;
    return Stop();
  });
  // The depth is given back before k runs, so the expressions after the negation do not count as
  // nested in it.
  --depth_;
  if (!st && !IsStop(st.error())) return st;
  return found ? ostrel::OkStatus() : k();
}

// A not-block holds, once, when its body has no solution. The body is searched to the end, so an error
// raised by any of its solutions is reported; bindings made inside it are undone as the search returns.
Status Evaluator::EvalNotBlock(const ast::Body& body, const ast::LocationPtr& loc, Bindings* b, Cont k) {
  if (EnterTooDeep()) {
    --depth_;
    return ostrel::Unexpected(DepthError(loc));
  }
  bool found = false;
  Status st = EvalBody(body, 0, b, [&]() -> Status {
    found = true;
    return ostrel::OkStatus();
  });
  --depth_;
  if (!st) return st;
  return found ? ostrel::OkStatus() : k();
}

// Holds once for each value of the domain whose members all satisfy the body. An empty collection
// holds at once, and a domain that is no collection gives no solution.
Status Evaluator::EvalEvery(const ast::Every& ev, Bindings* b, Cont k) {
  return EvalTerm(ev.Domain, b, [&](const TermPtr& domain) -> Status {
    const ast::Value* d = domain->get();
    // The members are gathered first: an array gives index and element, an object key and value,
    // and a set gives each member as both.
    std::vector<std::pair<TermPtr, TermPtr>> items;
    if (const auto* a = d->As<ast::Array>()) {
      for (size_t i = 0; i < a->Len(); ++i) items.emplace_back(ast::IntNumberTerm(static_cast<int64_t>(i)), a->Elem(i));
    } else if (const auto* o = d->As<ast::Object>()) {
      o->Foreach([&](const TermPtr& key, const TermPtr& v) { items.emplace_back(key, v); });
    } else if (const auto* s = d->As<ast::Set>()) {
      s->Foreach([&](const TermPtr& m) { items.emplace_back(m, m); });
    } else {
      return ostrel::OkStatus();
    }
    if (EnterTooDeep()) {
      --depth_;
      return ostrel::Unexpected(DepthError(ev.Location));
    }
    for (const auto& item : items) {
      const TermPtr& key = item.first;
      const TermPtr& val = item.second;
      // Starts false for each member, so a member that does not match the key or value pattern
      // fails the every just as a body without solutions does.
      bool ok = false;
      auto body = [&]() -> Status {
        // Runs while key and value are bound to this member. Unify removes both on return, so the
        // next member starts with them free.
        OSTREL_ASSIGN_OR_RETURN(ok, FindOne(ev.Body, b));
        return ostrel::OkStatus();
      };
      Status st = ev.Key ? Unify(ev.Key, b, key, nullptr, [&]() { return Unify(ev.Value, b, val, nullptr, body); })
                         : Unify(ev.Value, b, val, nullptr, body);
      if (!st) {
        --depth_;
        return st;
      }
      if (!ok) {
        --depth_;
        return ostrel::OkStatus();
      }
    }
    // All members passed. As in EvalNot, the level is given back before the continuation runs.
    --depth_;
    return k();
  });
}

// Unification.

bool Evaluator::NeedsEval(const ast::Value& v) const {
  switch (v.kind()) {
    case ast::ValueKind::kRef:
    case ast::ValueKind::kCall:
    case ast::ValueKind::kArrayComprehension:
    case ast::ValueKind::kSetComprehension:
    case ast::ValueKind::kObjectComprehension:
      return true;
    default:
      return false;
  }
}

// Calls k for each way to make the two terms equal, with the needed bindings in place during the
// call. No match is OK without a call to k; only failures are errors. Each term is read in its own
// bindings, and a null list means its variables cannot be bound.
Status Evaluator::Unify(const TermPtr& a0, Bindings* ab0, const TermPtr& c0, Bindings* cb0, Cont k) {
  const auto a_applied = Bindings::Apply(a0, ab0);
  const auto c_applied = Bindings::Apply(c0, cb0);
  const auto& ap = a_applied.first;
  Bindings* const ab = a_applied.second;
  const auto& cp = c_applied.first;
  Bindings* const cb = c_applied.second;
  const TermPtr& a = *ap;
  const TermPtr& c = *cp;
  const ast::Value* av = a->get();
  const ast::Value* cv = c->get();
  // References, the usual operand that needs evaluation, go to the reference walk at once.
  if (NeedsEval(*av)) {
    auto next = [&](const TermPtr& v) { return Unify(v, ab, c, cb, k); };
    if (av->kind() == ast::ValueKind::kRef) return EvalRef(*static_cast<const ast::Ref*>(av), ab, next);
    return EvalTerm(a, ab, next);
  }
  if (NeedsEval(*cv)) {
    auto next = [&](const TermPtr& v) { return Unify(a, ab, v, cb, k); };
    if (cv->kind() == ast::ValueKind::kRef) return EvalRef(*static_cast<const ast::Ref*>(cv), cb, next);
    return EvalTerm(c, cb, next);
  }
  const auto* avar = av->As<ast::Var>();
  const auto* cvar = cv->As<ast::Var>();
  if (avar != nullptr && ab != nullptr) {
    // A variable met with itself in the same bindings already matches. Binding it would make it
    // refer to itself.
    if (cvar != nullptr && ab == cb && avar->name() == cvar->name()) return k();
    TermPtr keep = a;  // the binding outlives the reference into the bindings
    ab->Bind(keep, c, cb);
    Status st = k();
    // The binding lasts only as long as k. It is removed on success and on error alike, so the
    // search can try another value for the variable.
    ab->Unbind(*avar);
    return st;
  }
  if (cvar != nullptr && cb != nullptr) {
    TermPtr keep = c;
    cb->Bind(keep, a, ab);
    Status st = k();
    cb->Unbind(*cvar);
    return st;
  }
  // A variable left here has no bindings to be put in, so it matches nothing.
  if (avar != nullptr || cvar != nullptr) return ostrel::OkStatus();
  // Two ground values need no bindings, so one comparison settles it without walking their parts.
  if (IsGroundValue(*av) && IsGroundValue(*cv)) {
    return ast::ValueEqual(*av, *cv) ? k() : ostrel::OkStatus();
  }
  if (const auto* aa = av->As<ast::Array>()) {
    const auto* ca = cv->As<ast::Array>();
    // Different lengths cannot match, and UnifyArrays relies on this test when it indexes both
    // arrays with the same i.
    if (ca == nullptr || ca->Len() != aa->Len()) return ostrel::OkStatus();
    return UnifyArrays(*aa, ab, *ca, cb, 0, k);
  }
  if (const auto* ao = av->As<ast::Object>()) {
    const auto* co = cv->As<ast::Object>();
    // With equal sizes it is enough for UnifyObjects to look up the keys of one side in the other.
    if (co == nullptr || co->Len() != ao->Len()) return ostrel::OkStatus();
    std::vector<TermPtr> keys = ao->Keys();
    return UnifyObjects(*ao, ab, *co, cb, keys, 0, k);
  }
  // Sets and anything else unify only when equal once plugged.
  TermPtr pa = Plug(a, ab);
  TermPtr pc = Plug(c, cb);
  // A set that still has an unbound variable gives no solution: {1, x} against {1, 2} matches once
  // x is bound to 2, but does not itself bind x.
  if (pa->IsGround() && pc->IsGround() && ast::ValueEqual(*pa->get(), *pc->get())) return k();
  return ostrel::OkStatus();
}

// Matches from element i on, each element inside the continuation of the one before. For [x, x]
// against [1, 2], x is bound to 1, the second pair then compares 1 with 2, and k is not called.
Status Evaluator::UnifyArrays(const ast::Array& a, Bindings* ab, const ast::Array& c, Bindings* cb, size_t i, Cont k) {
  if (i == a.Len()) return k();
  // The last element takes k directly, which saves one nested call; the test above is then needed
  // only for empty arrays.
  if (i + 1 == a.Len()) return Unify(a.Elem(i), ab, c.Elem(i), cb, k);
  return Unify(a.Elem(i), ab, c.Elem(i), cb, [&]() { return UnifyArrays(a, ab, c, cb, i + 1, k); });
}

Status Evaluator::UnifyObjects(const ast::Object& a, Bindings* ab, const ast::Object& c, Bindings* cb,
                               const std::vector<TermPtr>& keys, size_t i, Cont k) {
  if (i == keys.size()) return k();
  // The key may hold variables of a, so it is plugged before the lookup in c. The value is fetched
  // from a with the unplugged key, the form under which a stores it.
  TermPtr key = Plug(keys[i], ab);
  TermPtr cv = c.Get(*key);
  if (!cv) return ostrel::OkStatus();
  TermPtr av = a.Get(*keys[i]);
  return Unify(av, ab, cv, cb, [&]() { return UnifyObjects(a, ab, c, cb, keys, i + 1, k); });
}

// Terms.

Status Evaluator::EvalTerm(const TermPtr& t0, Bindings* b0, ValCont k) {
  const auto applied = Bindings::Apply(t0, b0);
  const auto& tp = applied.first;
  Bindings* const b = applied.second;
  const TermPtr& t = *tp;
  const ast::Value* v = t->get();
  // A ground value that needs no computing is passed on as the same term, without a copy.
  if (!NeedsEval(*v) && IsGroundValue(*v)) return k(t);
  switch (v->kind()) {
    // A variable that is still a variable after Apply is handed on as it is, so k has to cope with
    // a term that is not ground.
    case ast::ValueKind::kVar:
      return k(t);
    case ast::ValueKind::kRef:
      return EvalRef(*v->As<ast::Ref>(), b, k);
    case ast::ValueKind::kCall: {
      const auto* call = v->As<ast::Call>();
      // The counter gives each call its own output name, so nested calls do not share one. With
      // nextID_ at 7, count(xs) is evaluated as count(xs, __callout__7).
      TermPtr out = ast::VarTerm("__callout__" + std::to_string(nextID_++));
      Bindings tmp(0);
      std::vector<TermPtr> terms = call->terms().ToVector();
      terms.push_back(out);
      auto* op = terms[0]->get()->As<ast::Ref>();
      if (op == nullptr) return ostrel::OkStatus();
      // The output variable lives in a scratch binding list; the operands keep theirs.
      return EvalCallOp(
          *op, std::span<const TermPtr>(terms).subspan(1), t->Loc(), b,
          [&]() -> Status {
            (void)tmp;
            return k(Plug(out, b));
          },
          true);
    }
    case ast::ValueKind::kArrayComprehension:
    case ast::ValueKind::kSetComprehension:
    case ast::ValueKind::kObjectComprehension:
      return EvalComprehension(t, b, k);
    case ast::ValueKind::kArray: {
      const auto* a = v->As<ast::Array>();
      // The elements are gathered inline; each array made takes a copy.
      TermStack out;
      return EvalTermList(a->Elems().data(), a->Len(), 0, b, out, [&]() {
        return k(ast::NewTerm(ast::NewArray(std::vector<TermPtr>(out.begin(), out.end()))));
      });
    }
    case ast::ValueKind::kSet: {
      const auto* s = v->As<ast::Set>();
      std::vector<TermPtr> elems;
      s->Foreach([&](const TermPtr& e) { elems.push_back(e); });
      std::vector<TermPtr> out;
      return EvalTermList(elems.data(), elems.size(), 0, b, out, [&]() { return k(ast::SetTerm(out)); });
    }
    case ast::ValueKind::kObject:
    case ast::ValueKind::kLazyObject: {
      const auto* o = v->As<ast::Object>();
      // Keys and values are laid out in turn so that one list walk evaluates both: {"a": x, "b":
      // 2} becomes "a", x, "b", 2.
      std::vector<TermPtr> flat;
      o->Foreach([&](const TermPtr& key, const TermPtr& val) {
        flat.push_back(key);
        flat.push_back(val);
      });
      std::vector<TermPtr> out;
      return EvalTermList(flat.data(), flat.size(), 0, b, out, [&]() {
        std::vector<ast::TermPair> pairs;
        // Takes the pairs back from positions 0 and 1, 2 and 3, and so on, in the order they were
        // laid out.
        for (size_t i = 0; i + 1 < out.size(); i += 2) pairs.emplace_back(out[i], out[i + 1]);
        return k(ast::ObjectTerm(pairs));
      });
    }
    default:
      return k(Plug(t, b));
  }
}

namespace {

// The variable terms an expression reads: the operands of a call, a single term, the domain and body
// of an every, then the values of its with modifiers.
void AppendVarsInTerm(const TermPtr& t, std::vector<TermPtr>& out) {
  const ast::Value* v = t->get();
  // Ground terms have no variables, so their parts are not walked.
  if (v->IsGround()) return;
  if (v->As<ast::Var>() != nullptr) {
    out.push_back(t);
  } else if (const auto* a = v->As<ast::Array>()) {
    for (size_t i = 0; i < a->Len(); ++i) AppendVarsInTerm(a->Elems()[i], out);
  } else if (const auto* c = v->As<ast::Call>()) {
    auto terms = c->terms();
    // Starts at 1 to leave out the operator, which is a name and not a value read. A reference, by
    // contrast, is walked from its head.
    for (size_t i = 1; i < terms.size(); ++i) AppendVarsInTerm(terms[i], out);
  } else if (const auto* r = v->As<ast::Ref>()) {
    for (size_t i = 0; i < r->size(); ++i) AppendVarsInTerm((*r)[i], out);
  } else if (const auto* s = v->As<ast::Set>()) {
    s->Foreach([&](const TermPtr& e) { AppendVarsInTerm(e, out); });
  } else if (const auto* o = v->As<ast::Object>()) {
    o->Foreach([&](const TermPtr& k, const TermPtr& val) {
      AppendVarsInTerm(k, out);
      AppendVarsInTerm(val, out);
    });
  }
}

void AppendReadVars(const ast::Expr& e, std::vector<TermPtr>& out) {
  if (const auto* call = e.CallTerms()) {
    for (size_t i = 1; i < call->size(); ++i) AppendVarsInTerm((*call)[i], out);
  } else if (const TermPtr* t = e.SingleTerm()) {
    AppendVarsInTerm(*t, out);
  } else if (const auto* ev = std::get_if<std::shared_ptr<ast::Every>>(&e.Terms)) {
    if ((*ev)->Domain) AppendVarsInTerm((*ev)->Domain, out);
    // Reads inside the body are included, with modifiers and nested every expressions too, through
    // the recursion.
    for (const auto& be : (*ev)->Body) AppendReadVars(*be, out);
  }
  for (const auto& w : e.With) AppendVarsInTerm(w->Value, out);
}

}  // namespace

// Writes variable values into the expression's source: gt(x, y) with x bound to 3 and y to 5
// becomes gt(3, 5). An empty result means nothing was replaced, and StackFrame::String then falls
// back to the location's text.
std::string Evaluator::ResolvedText(const ast::Expr& e, Bindings* b) const {
  if (!e.Location) return "";
  std::string_view src = e.Location->Text;
  if (src.empty()) return "";
  std::vector<TermPtr> vars;
  AppendReadVars(e, vars);
  struct Sub {
    size_t start, end;
    std::string value;
  };
  std::vector<Sub> subs;
  for (const TermPtr& v : vars) {
    const ast::Location* vl = v->Loc().get();
    if (vl == nullptr) continue;
    std::string_view vt = vl->Text;
    if (vt.empty() || vl->File() != e.Location->File()) continue;
    // Offsets are made relative to the start of the expression. The subtraction is signed so that
    // a variable located before it gives a negative number and is skipped by the next test.
    int64_t off = static_cast<int64_t>(vl->Offset()) - static_cast<int64_t>(e.Location->Offset());
    if (off < 0 || static_cast<size_t>(off) + vt.size() > src.size()) continue;
    // The source must really show the variable's text at that place; otherwise the replacement
    // would overwrite something else.
    if (src.substr(static_cast<size_t>(off), vt.size()) != vt) continue;
    TermPtr p = Plug(v, b);
    // Getting the same term back means there was no value to write. Values that are not ground or
    // print longer than 80 are left out, so the variable's name stays in the text.
    if (p.get() == v.get() || !p->IsGround() || p->get()->StringLength() > 80) continue;
    subs.push_back(Sub{static_cast<size_t>(off), static_cast<size_t>(off) + vt.size(), p->String()});
  }
  if (subs.empty()) return "";
  // Variables are collected in the order of the terms, which need not be the order in the source,
  // and the copy below runs from left to right.
  std::stable_sort(subs.begin(), subs.end(), [](const Sub& x, const Sub& y) { return x.start < y.start; });
  std::string out;
  size_t cur = 0;
  for (const Sub& s : subs) {
    // A range that begins inside one already written is skipped. Of two with the same start the
    // one collected first wins, since the sort is stable.
    if (s.start < cur) continue;
    out.append(src.substr(cur, s.start - cur));
    out += s.value;
    cur = s.end;
  }
  out.append(src.substr(cur));
  return out;
}

// Makes a copy of the evaluation error with one frame for each query, from the current one out to
// query 0. The error must hold an evaluation error, which EvalBody checks before calling, as the
// record is read without a test.
ostrel::Error Evaluator::AttachStackTrace(const ostrel::Error& err) const {
  const Error* e = AsError(err);
  auto out = std::make_shared<Error>(e->Code, e->Msg, e->Location);
  uint64_t qid = curQid_;
  // The bound ends the walk even if the parent links never reach 0.
  for (int guard = 0; guard <= kMaxEvalDepth + 1; ++guard) {
    StackFrame f;
    f.QueryID = qid;
    if (auto it = curExpr_.find(qid); it != curExpr_.end()) {
      f.Location = it->second->Location;
      auto bi = curBindings_.find(qid);
      if (bi != curBindings_.end()) f.Text = ResolvedText(*it->second, bi->second);
    }
    // A query with no recorded expression still gets a frame, which prints as "<unknown>".
    out->StackTrace.push_back(std::move(f));
    if (qid == 0) break;
    auto p = parents_.find(qid);
    qid = p == parents_.end() ? 0 : p->second;
  }
  // The original stays reachable as the cause, so whatever it wraps can still be found through Is
  // and As.
  out->Wrap(err);
  return ostrel::Error(out);
}

}  // namespace pexo::topdown
