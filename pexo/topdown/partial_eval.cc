// Partial evaluation, the evaluation half: contexts and the step loop, tracing, unification, references
// into data and over terms, calls of built-ins, `with` modifiers, comprehensions and `every`.
#include <algorithm>
#include <functional>
#include <unordered_set>

#include "internal/core/stack_runner.h"
#include "pexo/ast/expressions.h"
#include "pexo/ast/index_unknown.h"
#include "pexo/ast/query_compiler.h"
#include "pexo/ast/text.h"
#include "pexo/ast/transform.h"
#include "pexo/ast/type_env.h"
#include "pexo/metrics/metrics.h"
#include "pexo/topdown/partial_internal.h"
#include "pexo/topdown/support/builtins.h"
#include "pexo/types/types.h"

namespace pexo::topdown {

using ast::TermPtr;
using partial_detail::EqExpr;
using partial_detail::IsFalse;
using partial_detail::IsVarNamed;
using partial_detail::PathTerm;
using partial_detail::ShareTerm;

namespace {

// Returns a reference, so the cases without a location need the static empty pointer to refer to.
// A body has no location of its own and takes that of its first expression; an empty body gives
// the empty pointer, which Trace replaces with the last location seen in the context.
const ast::LocationPtr& NodeLocation(
    const std::variant<std::monostate, const ast::Rule*, const ast::Body*, const ast::Expr*>& node) {
  static const ast::LocationPtr none;
  if (const auto* r = std::get_if<const ast::Rule*>(&node)) return (*r)->Location;
  if (const auto* b = std::get_if<const ast::Body*>(&node)) return (*b)->empty() ? none : (**b)[0]->Location;
  if (const auto* e = std::get_if<const ast::Expr*>(&node)) return (*e)->Location;
  return none;
}

// The document `a` merged with `b`: where both are objects, key by key (a's values win unless both
// values are objects); otherwise `a`.
TermPtr MergeDocs(const TermPtr& a, const TermPtr& b) {
  // The first argument has precedence, so the callers' argument order matters. For a = {"x": {"p":
  // 1}, "y": 2} and b = {"x": {"q": 3}, "y": 9, "z": 4} the result is {"x": {"p": 1, "q": 3}, "y":
  // 2, "z": 4}: x is merged recursively, y keeps the value of a, and z is taken from b.
  const auto* ao = a->get()->As<ast::Object>();
  const auto* bo = b->get()->As<ast::Object>();
  if (ao == nullptr || bo == nullptr) return a;
  ast::Rc<ast::StrictObject> out = ast::NewObjectWithCapacity(ao->Len() + bo->Len());
  ao->Foreach([&](const TermPtr& k, const TermPtr& v) {
    TermPtr other = bo->Get(*k);
    if (other && v->get()->As<ast::Object>() != nullptr && other->get()->As<ast::Object>() != nullptr) {
      out->Insert(k, MergeDocs(v, other));
    } else {
      out->Insert(k, v);
    }
  });
  // The second pass adds just the keys that `a` lacks. Keys present in both were settled in the
  // first pass and must not be inserted again, or b's value would replace the merged one.
  bo->Foreach([&](const TermPtr& k, const TermPtr& v) {
    if (!ao->Get(*k)) out->Insert(k, v);
  });
  return ast::NewTerm(out);
}

// Answers membership the way DocKeys enumerates: an index for an array, a key for an object, the
// element itself for a set. TreeEnumerate relies on this agreement to avoid visiting a key twice.
// A null document has no keys.
bool DocHasKey(const TermPtr& doc, const TermPtr& k) {
  if (!doc) return false;
  const ast::Value* v = doc->get();
  if (const auto* a = v->As<ast::Array>()) return a->Get(*k) != nullptr;
  if (const auto* o = v->As<ast::Object>()) return o->Get(*k) != nullptr;
  if (const auto* s = v->As<ast::Set>()) return s->Contains(*k);
  return false;
}

// The candidate keys of a base document for enumeration: array indices ascending, object keys and set
// elements in sorted order.
std::vector<TermPtr> DocKeys(const TermPtr& doc) {
  std::vector<TermPtr> out;
  if (!doc) return out;
  const ast::Value* v = doc->get();
  if (const auto* a = v->As<ast::Array>()) {
    for (size_t i = 0; i < a->Len(); ++i) out.push_back(ast::IntNumberTerm(static_cast<int64_t>(i)));
  } else if (const auto* o = v->As<ast::Object>()) {
    out = o->Keys();
  } else if (const auto* s = v->As<ast::Set>()) {
    for (const auto& m : s->Slice()) out.push_back(m.term);
  }
  return out;
}

// The key term of an `every`; the compiler always gives one, a missing key stands for a fresh variable.
TermPtr EveryKey(const ast::Every& ev) {
  static const TermPtr* none = new TermPtr(ast::VarTerm("$_every_key"));
  return ev.Key ? ev.Key : *none;
}

bool IsCollection(const ast::Value& v) {
  return v.As<ast::Array>() != nullptr || v.As<ast::Object>() != nullptr || v.As<ast::Set>() != nullptr;
}

size_t CollectionLen(const ast::Value& v) {
  if (const auto* a = v.As<ast::Array>()) return a->Len();
  if (const auto* o = v.As<ast::Object>()) return o->Len();
  if (const auto* s = v.As<ast::Set>()) return s->Len();
  return 0;
}

// The pointer borrows from the comprehension value. Child contexts keep it as their query, so the
// term that owns the value has to outlive the evaluation of the body.
const ast::Body* ComprehensionBody(const ast::Value& v) {
  if (const auto* ac = v.As<ast::ArrayComprehension>()) return &ac->Body;
  if (const auto* sc = v.As<ast::SetComprehension>()) return &sc->Body;
  if (const auto* oc = v.As<ast::ObjectComprehension>()) return &oc->Body;
  return nullptr;
}

// Gives the same answer for a bare variable and for a reference headed by it: `input` and
// `input.user` both give "input". The view borrows the characters from the value. Anything without
// a variable at its head gives an empty view, which matches neither "data" nor "input" in
// EvalWith.
std::string_view RefHead(const ast::Value& v) {
  if (const auto* var = v.As<ast::Var>()) return var->name();
  if (const auto* r = v.As<ast::Ref>(); r != nullptr && !r->empty()) {
    if (const auto* hv = (*r)[0]->get()->As<ast::Var>()) return hv->name();
  }
  return {};
}

}  // namespace

// The root context points at the member `root_` and at the query's own body. The evaluator
// therefore has to stay at one address once built, and the query must outlive it; a copied context
// would still refer to the first object's bindings.
PartialEvaluator::PartialEvaluator(Query& q, Evaluator& ev, const ostrel::Context& ctx)
    : q_(q), ev_(ev), ctx_(ctx), compiler_(q.compiler_) {
  trace_ = !q.tracers_.empty();
  // Capturing local variables is costly and has no consumer without a tracer, so both conditions
  // are needed.
  plugLocals_ = trace_ && q.plugTraceVars_;
  rootCtx_.query = q.query_.get();
  rootCtx_.id = 0;
  rootCtx_.b = &root_;
  rootCtx_.input = q.input_;
}

// Plugging and namespacing.

TermPtr PartialEvaluator::NamespaceVar(const TermPtr& t, Bindings* b, Bindings* caller) {
  // Without a caller, or when caller and source bindings are the same, names are kept. Otherwise
  // the id of the source bindings is appended, so `x` from bindings with id 3 becomes `x3` and
  // can't clash with the caller's own `x`. The roots `data` and `input` keep their names because
  // they denote documents, not local variables. The term passed in must be a variable.
  if (caller == nullptr || caller == b || b == nullptr) return t;
  const auto* v = t->get()->As<ast::Var>();
  if (v->name() == "data" || v->name() == "input") return t;
  return ast::VarTerm(std::string(v->name()) + std::to_string(b->id()));
}

// Replaces bound variables by their values, recursively, and namespaces the variables that stay
// unbound. Each bound value is plugged in the bindings it came from, not in those of the variable.
// Arrays, objects, sets and references are rebuilt with their location kept; other kinds,
// comprehensions among them, are returned as they are, so callers that need those renamed use
// NamespaceTerm.
TermPtr PartialEvaluator::PlugNS(const TermPtr& t, Bindings* b, Bindings* caller) {
  const ast::Value* v = t->get();
  switch (v->kind()) {
    case ast::ValueKind::kVar: {
      auto [rt, rb] = Bindings::Apply(t, b);
      // Apply handing back the very same pointer and bindings is the sign that the variable is
      // unbound. The comparison uses the address of `t`, so it works only on the reference that
      // was passed in.
      if (rt == &t && rb == b) return NamespaceVar(t, b, caller);
      TermPtr next = *rt;
      return PlugNS(next, rb, caller);
    }
    case ast::ValueKind::kArray: {
      const auto* a = v->As<ast::Array>();
      if (a->IsGround()) return t;
      std::vector<TermPtr> elems;
      elems.reserve(a->Len());
      for (const TermPtr& x : a->span()) elems.push_back(PlugNS(x, b, caller));
      return ast::NewTerm(ast::NewArray(std::move(elems)))->SetLocation(t->Loc());
    }
    case ast::ValueKind::kObject:
    case ast::ValueKind::kLazyObject: {
      const auto* o = v->As<ast::Object>();
      if (o->IsGround()) return t;
      ast::Rc<ast::StrictObject> out = ast::NewObjectWithCapacity(o->Len());
      o->Foreach([&](const TermPtr& k, const TermPtr& x) { out->Insert(PlugNS(k, b, caller), PlugNS(x, b, caller)); });
      return ast::NewTerm(out)->SetLocation(t->Loc());
    }
    case ast::ValueKind::kSet: {
      const auto* s = v->As<ast::Set>();
      if (s->IsGround()) return t;
      ast::Rc<ast::Set> out = ast::NewSetWithCapacity(s->Len());
      // Members that were written differently can become equal once plugged, and then collapse
      // into one: {x, 1} with x bound to 1 ends as a set with one element.
      s->Foreach([&](const TermPtr& x) { out->Add(PlugNS(x, b, caller)); });
      return ast::NewTerm(out)->SetLocation(t->Loc());
    }
    case ast::ValueKind::kRef: {
      const auto* r = v->As<ast::Ref>();
      ast::TermList terms = ast::TermList::WithCapacity(r->size());
      for (const TermPtr& x : r->span()) terms.push_back(PlugNS(x, b, caller));
      return ast::NewTerm(ast::NewRef(std::move(terms)))->SetLocation(t->Loc());
    }
    default:
      return t;
  }
}

// Contexts.

PCtx PartialEvaluator::Closure(PCtx& parent, const ast::Body* body) {
  // The child starts as a copy of the parent: it shares the bindings and the current input and
  // data, but has its own position and id. Changes to plain fields of the child, such as genvarid,
  // don't flow back. `parent` is a raw pointer, so the parent context must stay alive as long as
  // the child is used.
  PCtx c = parent;
  c.query = body;
  c.index = 0;
  c.id = nextID_++;
  c.parent = &parent;
  c.findOne = false;
  c.defined = false;
  return c;
}

// Unlike Closure, the body runs in bindings of its own, so values bound in the parent are not
// visible to it. CachedComprehension needs this to compute results for every value of the outer
// variables at once.
PCtx PartialEvaluator::Full(PCtx& parent, const ast::Body* body, Bindings* b) {
  PCtx c = Closure(parent, body);
  c.b = b;
  return c;
}

// Counts nested evaluations. On failure the counter is left untouched, so the caller returns at
// once without LeaveDepth. After success exactly one LeaveDepth must follow, also when the nested
// evaluation fails; the callers here therefore call it before they look at the status.
Status PartialEvaluator::EnterDepth(const ast::LocationPtr& loc) {
  if (depth_ >= kMaxEvalDepth || EvalStackShort()) {
    return ostrel::Unexpected(ev_.DepthError(loc));
  }
  ++depth_;
  return ostrel::OkStatus();
}

// The name is just `$_` plus the suffix, so `term_4_0` gives `$_term_4_0`. The context is not
// consulted: a caller that needs a variable distinct from others has to put an id or counter into
// the suffix, as EvalStep and TermSave do.
ast::TermPtr PartialEvaluator::GenVar(PCtx&, std::string_view suffix) const {
  std::string name = "$_";
  name += suffix;
  return ast::VarTerm(name);
}

// Tracing.

void PartialEvaluator::Trace(PCtx& c, std::string_view op, Node node, std::string msg, TermPtr ref,
                             std::shared_ptr<const void> owned) {
  if (!trace_) return;
  Event e;
  e.Op = std::string(op);
  e.Node = node;
  const ast::LocationPtr& loc = NodeLocation(node);
  // A node without a location is reported at the last location this context traced, so traceLast
  // has to be updated before it is read as the fallback.
  if (loc) c.traceLast = loc;
  e.Location = loc ? loc : c.traceLast;
  e.QueryID = c.id;
  e.ParentID = c.parent != nullptr ? c.parent->id : 0;
  e.Message = std::move(msg);
  e.Ref = std::move(ref);
  // The event holds the node as a raw pointer. For nodes built on the fly, such as the equality in
  // TraceUnify or the body in EvalNot, this shared pointer lets a tracer keep the event after the
  // evaluation has moved on.
  e.Owned = std::move(owned);
  if (plugLocals_) {
    CaptureLocals(e, *c.b, compiler_, q_.queryCompiler_, [&](const ast::Ref& prefix) -> TermPtr {
      VirtualCache::Path key;
      for (const TermPtr& x : prefix.terms()) key.push_back({x, {}});
      VirtualCache::Hit hit = vcache_.get(key);
      return hit.value;
    });
  }
  TakeNodeTexts(e);
  for (QueryTracer* t : q_.tracers_) t->TraceEvent(e);
}

void PartialEvaluator::TraceUnify(PCtx& c, const TermPtr& a, const TermPtr& b) {
  if (!trace_) return;
  ast::ExprPtr x = EqExpr(a, b);
  Trace(c, UnifyOp, x.get(), {}, nullptr, x);
}

void PartialEvaluator::StartTimer(std::string_view name) const {
  if (q_.instr_ != nullptr) q_.instr_->StartTimer(name);
}
void PartialEvaluator::StopTimer(std::string_view name) const {
  if (q_.instr_ != nullptr) q_.instr_->StopTimer(name);
}
void PartialEvaluator::CounterIncr(std::string_view name) const {
  if (q_.instr_ != nullptr) q_.instr_->CounterIncr(name);
}

// The step loop.

Status PartialEvaluator::Run(PIter k) {
  // With tracing on, the caller's continuation is wrapped: Enter is reported once, then Exit and
  // Redo around each solution. The status of `k` is held back until Redo is reported, so the
  // events stay paired when `k` fails.
  PCtx& c = rootCtx_;
  if (!trace_) return EvalExpr(c, k);
  Trace(c, EnterOp, c.query);
  return EvalExpr(c, [&](PCtx& x) -> Status {
    Trace(x, ExitOp, x.query, x.findOne ? "early" : "");
    Status st = k(x);
    Trace(x, RedoOp, x.query);
    return st;
  });
}

// Evaluation is written in continuation style: `k` runs once for each way the remaining
// expressions hold, and a status without error says nothing about whether there was a solution.
// When index reaches the size of the body, everything before it has held. An empty body therefore
// holds once, immediately.
Status PartialEvaluator::EvalExpr(PCtx& c, PIter k) {
  OSTREL_RETURN_IF_ERROR(ev_.CheckCancel());
  if (c.index < c.query->size()) {
    const ast::Expr& e = *(*c.query)[c.index];
    // The expressions of a body nest (each runs inside the continuation of the one before it): a
    // long body ends with the depth error before the stack runs out.
    if ((c.index & 15) == 15 && EvalStackShort()) {
      // Reached only at positions 15, 31, 47 and so on, which keeps the cost of probing the stack
      // low for short bodies.
      return ostrel::Unexpected(ev_.DepthError(e.Location));
    }
    if (trace_) Trace(c, EvalOp, &e);
    // Modifiers have to be in force before the expression itself is looked at. EvalWith installs
    // them and then calls EvalStep itself.
    if (!e.With.empty()) return EvalWith(c, k);
    return EvalStep(c, k, true);
  }
  // Partial evaluation explores every branch: no early exit.
  return k(c);
}

Status PartialEvaluator::Cont(PCtx& c, PIter k, bool advance) {
  // With `advance` false, control goes to `k` while the context still stands on the current
  // expression, which is what EvalWith needs to remove its modifiers first. Otherwise the index
  // moves forward for the duration of the rest of the body and is put back afterwards, so the next
  // solution of the same expression starts from the right position.
  if (!advance) return k(c);
  ++c.index;
  Status st = EvalExpr(c, k);
  --c.index;
  return st;
}

Status PartialEvaluator::EvalStep(PCtx& c, PIter k, bool advance) {
  const ast::Expr& e = *c.cur();
  if (e.Negated) return EvalNot(c, [&](PCtx& x) { return Cont(x, k, advance); });
  // Records whether `step` ran, that is, whether the expression produced a solution that went on
  // to the rest of the body. Redo is reported per solution; Fail is reported only when there was
  // none and no error.
  bool any = false;
  auto step = [&]() -> Status {
    any = true;
    Status st = Cont(c, k, advance);
    if (trace_) Trace(c, RedoOp, &e);
    return st;
  };
  Status st;
  if (const auto* lor = std::get_if<std::shared_ptr<ast::LogicalOr>>(&e.Terms)) {
    st = EvalLogical(c, e, (*lor)->Lhs, (*lor)->Rhs, false, step);
  } else if (const auto* land = std::get_if<std::shared_ptr<ast::LogicalAnd>>(&e.Terms)) {
    st = EvalLogical(c, e, (*land)->Lhs, (*land)->Rhs, true, step);
  } else if (const auto* call = e.CallTerms()) {
    // Equality isn't treated as a built-in: it is unified directly, so it can bind variables on
    // either side. Both sides are read in the same bindings.
    if (partial_detail::IsEqCall(*call)) {
      st = Unify(c, (*call)[1], (*call)[2], c.b, c.b, step);
    } else {
      st = EvalCall(c, *call, step);
    }
  } else if (const auto* every = std::get_if<std::shared_ptr<ast::Every>>(&e.Terms)) {
    st = EvalEvery(c, e, **every, step);
  } else if (const TermPtr* t = e.SingleTerm()) {
    // The bare term is unified with a variable named after the context and position. No inlining
    // frame is pushed for it, traced or not: observing the evaluation never changes its output.
    TermPtr gv = GenVar(c, "term_" + std::to_string(c.id) + "_" + std::to_string(c.index));
    st = Unify(c, *t, gv, c.b, c.b, [&]() -> Status {
      // If the value can't be known yet, the variable is written to the result as an expression
      // and the rest of the body goes on under the assumption that it holds. Testing it for false
      // here would decide a question that only later evaluation can answer.
      if (Contains(gv, c.b)) {
        ast::ExprPtr x = ast::NewExpr(gv);
        x->Index = 0;
        return SaveExpr(c, x, c.b, [&]() { return Cont(c, k, advance); });
      }
      TermPtr p = PlugNS(gv, c.b, nullptr);
      // A false value makes the expression undefined, so the branch ends without an error and
      // without calling the continuation. Values such as 0, null or an empty string let the body
      // continue.
      if (IsFalse(*p->get())) return ostrel::OkStatus();
      return step();
    });
  } else if (const auto* n = std::get_if<ast::Rc<ast::Not>>(&e.Terms)) {
    st = EvalNotBlock(c, e, **n, step);
  } else {
    return ostrel::Unexpected(ostrel::Error("got unexpected terms: " + e.String()));
  }
  if (!st) return st;
  if (trace_ && !any) Trace(c, FailOp, &e);
  return ostrel::OkStatus();
}

// A known expression is negated by evaluating its positive form in a child context and continuing
// only if that had no solution. `not p` with p true sets `child.defined` and returns without
// calling `k`; with p undefined or false `k` runs once. An expression that depends on unknowns
// can't be settled like this and goes to the partial variant.
Status PartialEvaluator::EvalNot(PCtx& c, PIter k) {
  const ast::Expr& e = *c.cur();
  if (Unknown(ast::NodeRef(e), c.b)) return SetupAndEvalNotPartial(c, k);
  auto body = std::make_shared<ast::Body>();
  ast::ExprPtr x = ast::CopyWithoutTerms(e);
  x->Terms = e.Terms;
  x->Negated = !e.Negated;
  // EvalWith has already put the modifiers in force when this is reached. If they stayed on the
  // copy, EvalExpr would send it through EvalWith again and apply them a second time.
  x->With.clear();
  x->Index = 0;
  body->push_back(std::move(x));
  OSTREL_RETURN_IF_ERROR(EnterDepth(e.Location));
  PCtx child = Closure(c, body.get());
  if (trace_) Trace(child, EnterOp, body.get(), {}, nullptr, body);
  Status st = EvalExpr(child, [&](PCtx& ch) -> Status {
    if (trace_) {
      Trace(ch, ExitOp, body.get(), ch.findOne ? "early" : "", nullptr, body);
      Trace(ch, RedoOp, body.get(), {}, nullptr, body);
    }
    ch.defined = true;
    return ostrel::OkStatus();
  });
  // The depth is released before `k` runs, so the rest of the query isn't counted as nested inside
  // the negation.
  LeaveDepth();
  if (!st) return st;
  if (child.defined) {
    if (trace_) Trace(c, FailOp, &e);
    return ostrel::OkStatus();
  }
  return k(c);
}

// Unification.

Status PartialEvaluator::Unify(PCtx& c, const TermPtr& a0, const TermPtr& b0, Bindings* b10, Bindings* b20, UIter k) {
  // Resolves both sides through their bindings and then dispatches on the kind of `a`. Kinds that
  // can't match, such as a number against a string, end without error and without calling `k`;
  // this is how failure to unify is expressed throughout. Arrays and objects are taken apart here,
  // everything that may need binding, lookup or saving goes to UnifyValues.
  auto [pa, b1] = Bindings::Apply(a0, b10);
  auto [pb, b2] = Bindings::Apply(b0, b20);
  // Copies: a binding made further down may move the entry a pointer refers to.
  TermPtr a = *pa;
  TermPtr b = *pb;
  if (trace_) TraceUnify(c, a, b);
  const ast::Value* av = a->get();
  const ast::Value* bv = b->get();
  // Tells whether `b` could still equal a value of the given kinds. Variables and references pass
  // as well, since their value isn't visible at this point.
  auto bIs = [&](ast::ValueKind k1, ast::ValueKind k2 = ast::ValueKind::kVar) {
    ast::ValueKind k = bv->kind();
    return k == k1 || k == k2 || k == ast::ValueKind::kVar || k == ast::ValueKind::kRef;
  };
  switch (av->kind()) {
    case ast::ValueKind::kArray:
      if (const auto* ba = bv->As<ast::Array>()) {
        const auto* aa = av->As<ast::Array>();
        if (aa->Len() != ba->Len()) return ostrel::OkStatus();
        return UnifyArrays(c, *aa, *ba, b1, b2, 0, k);
      }
      if (bIs(ast::ValueKind::kArrayComprehension)) return UnifyValues(c, a, b, b1, b2, k);
      return ostrel::OkStatus();
    case ast::ValueKind::kObject:
    case ast::ValueKind::kLazyObject:
      if (const auto* bo = bv->As<ast::Object>()) return UnifyObjects(c, *av->As<ast::Object>(), *bo, b1, b2, k);
      if (bIs(ast::ValueKind::kObjectComprehension)) return UnifyValues(c, a, b, b1, b2, k);
      return ostrel::OkStatus();
    case ast::ValueKind::kSet:
      return UnifyValues(c, a, b, b1, b2, k);
    case ast::ValueKind::kNumber:
    case ast::ValueKind::kString:
    case ast::ValueKind::kBoolean:
    case ast::ValueKind::kNull:
      if (bIs(av->kind())) return UnifyValues(c, a, b, b1, b2, k);
      return ostrel::OkStatus();
    case ast::ValueKind::kVar:
    case ast::ValueKind::kRef:
    case ast::ValueKind::kArrayComprehension:
    case ast::ValueKind::kSetComprehension:
    case ast::ValueKind::kObjectComprehension:
      return UnifyValues(c, a, b, b1, b2, k);
    default:
      return ostrel::OkStatus();
  }
}

Status PartialEvaluator::UnifyArrays(PCtx& c, const ast::Array& a, const ast::Array& b, Bindings* b1, Bindings* b2,
                                     size_t p, UIter k) {
  // Elements are unified left to right, each inside the continuation of the one before, so later
  // elements see earlier bindings. [x, x] against [1, 2] binds x to 1, then compares 1 with 2 and
  // stops; the binding is undone on the way back. The caller has checked that the lengths agree.
  // The last element gets `k` directly, which saves a frame.
  size_t n = a.Len();
  if (p == n) return k();
  if (p + 1 == n) return Unify(c, a.Elem(p), b.Elem(p), b1, b2, k);
  return Unify(c, a.Elem(p), b.Elem(p), b1, b2, [&]() { return UnifyArrays(c, a, b, b1, b2, p + 1, k); });
}

namespace {

bool HasNonGroundKey(const ast::Object& o) {
  bool any = false;
  o.Until([&](const TermPtr& key, const TermPtr&) {
    any = !key->IsGround();
    return any;
  });
  return any;
}

// Only keys are plugged. The values keep their variables, because Unify still has to resolve or
// bind them in the original bindings.
ast::Rc<ast::Object> PlugKeys(const ast::Object& o, Bindings* b) {
  ast::Rc<ast::StrictObject> out = ast::NewObjectWithCapacity(o.Len());
  o.Foreach([&](const TermPtr& key, const TermPtr& v) { out->Insert(PartialEvaluator::PlugNS(key, b, nullptr), v); });
  return out;
}

}  // namespace

Status PartialEvaluator::UnifyObjects(PCtx& c, const ast::Object& a0, const ast::Object& b0, Bindings* b1, Bindings* b2,
                                      UIter k) {
  // Equal lengths plus every key of `a` found in `b` means the key sets are equal. {"a": 1, "b":
  // 2} and {"a": 1, "c": 2} pass the length check but fail at "b". Keys that contain variables are
  // plugged first, because the lookup in `b` compares keys as they stand and binds nothing.
  if (a0.Len() != b0.Len()) return ostrel::OkStatus();
  ast::Rc<ast::Object> ap, bp;
  const ast::Object* a = &a0;
  const ast::Object* b = &b0;
  if (HasNonGroundKey(a0)) {
    ap = PlugKeys(a0, b1);
    a = ap.get();
  }
  if (HasNonGroundKey(b0)) {
    bp = PlugKeys(b0, b2);
    b = bp.get();
  }
  std::vector<TermPtr> keys = a->Keys();
  // A std::function so that the lambda can call itself. The key list and the lambda live in this
  // frame, which remains on the stack while the nested continuations run.
  std::function<Status(size_t)> step = [&](size_t i) -> Status {
    if (i == keys.size()) return k();
    TermPtr bvalue = b->Get(*keys[i]);
    if (!bvalue) return ostrel::OkStatus();
    return Unify(c, a->Get(*keys[i]), bvalue, b1, b2, [&]() { return step(i + 1); });
  };
  return step(0);
}

// The order of the tests matters. Saved terms come first for each side, then references, which are
// resolved through UnifyRef, then comprehensions, and only then are variables bound. Binding a
// variable to an unresolved reference or comprehension would store something that still has to be
// evaluated.
Status PartialEvaluator::UnifyValues(PCtx& c, const TermPtr& a, const TermPtr& b, Bindings* b1, Bindings* b2, UIter k) {
  bool aSaved;
  if (a->get()->As<ast::Set>() != nullptr) {
    // Sets are searched in depth because they are later compared as a whole. The members of arrays
    // and objects get their own turn through Unify, so a shallow test is enough for them.
    aSaved = ContainsRecursive(a, b1);
  } else {
    aSaved = Contains(a, b1);
    if (!aSaved && a->get()->As<ast::Ref>() != nullptr) return UnifyRef(c, a, b, b1, b2, k);
  }
  bool bSaved;
  if (b->get()->As<ast::Set>() != nullptr) {
    bSaved = ContainsRecursive(b, b2);
  } else {
    bSaved = Contains(b, b2);
    // The sides are swapped together with their bindings. A term read in the other side's bindings
    // would resolve its variables to the wrong values.
    if (!bSaved && b->get()->As<ast::Ref>() != nullptr) return UnifyRef(c, b, a, b2, b1, k);
  }
  if (aSaved || bSaved) return SaveUnify(c, a, b, b1, b2, k);
  if (ast::IsComprehension(*a->get())) return UnifyComprehension(c, a, b, b1, b2, false, k);
  if (ast::IsComprehension(*b->get())) return UnifyComprehension(c, b, a, b2, b1, true, k);
  const auto* av = a->get()->As<ast::Var>();
  const auto* bv = b->get()->As<ast::Var>();
  // The same variable in the same bindings already equals itself. Without this check it would be
  // bound to itself, and following the binding would lead back to the same variable.
  if (av != nullptr && bv != nullptr && b1 == b2 && (a.get() == b.get() || ast::ValueEqual(*av, *bv))) return k();
  if (av != nullptr) {
    // The binding exists only while `k` runs. It is removed before the status is returned, also on
    // error, so the next alternative starts with the variable free again.
    b1->Bind(a, b, b2);
    Status st = k();
    b1->Unbind(*av);
    return st;
  }
  if (bv != nullptr) {
    b2->Bind(b, a, b1);
    Status st = k();
    b2->Unbind(*bv);
    return st;
  }
  // Sets are unordered, so members aren't matched one against another and nothing is bound: {x}
  // equals {1} if x is already bound to 1, but an unbound x doesn't take the value 1 here.
  if (a->get()->As<ast::Set>() != nullptr) {
    TermPtr pa = PlugNS(a, b1, nullptr);
    TermPtr pb = PlugNS(b, b2, nullptr);
    if (pa.get() == pb.get() || ast::ValueEqual(*pa->get(), *pb->get())) return k();
    return ostrel::OkStatus();
  }
  if (a.get() == b.get() || ast::ValueEqual(*a->get(), *b->get())) return k();
  return ostrel::OkStatus();
}

// Resolves reference `a` and unifies each value it reaches with `b`. The head selects the source:
// `data` walks the rule tree together with the base documents, `input` walks the current input,
// and any other head must be a variable bound to a term. A missing input or an unbound head gives
// no solution rather than an error.
Status PartialEvaluator::UnifyRef(PCtx& c, const TermPtr& a, const TermPtr& b, Bindings* b1, Bindings* b2, UIter k) {
  const ast::Ref& r = *a->get()->As<ast::Ref>();
  const TermPtr& head = r[0];
  if (IsVarNamed(*head, "data")) {
    // `plugged` starts as the reference as written and is filled in part by part as the walk
    // descends. All steps of this walk share it by pointer, so it has to live in this frame and
    // each step must restore what it overwrites.
    ast::Rc<ast::Ref> copy = r.CopyNonGround();
    std::vector<TermPtr> plugged(copy->span().begin(), copy->span().end());
    TreeWalk w;
    w.b = b1;
    w.rterm = b;
    w.rb = b2;
    // Without a compiler or a rule tree the node is null and the walk covers base documents only.
    w.node = compiler_ != nullptr && compiler_->RuleTree ? compiler_->RuleTree->Child(*head->get()) : nullptr;
    w.ref = &r;
    w.plugged = &plugged;
    w.pos = 1;
    return TreeEval(c, w, k);
  }
  TermWalk w;
  w.b = b1;
  w.rterm = b;
  w.rb = b2;
  w.ref = &r;
  w.pos = 1;
  if (IsVarNamed(*head, "input")) {
    if (!c.input) return ostrel::OkStatus();
    w.term = c.input;
    w.tb = b1;
  } else {
    auto [t, tb] = Bindings::Apply(head, b1);
    if (t == &head && tb == b1) return ostrel::OkStatus();
    w.term = *t;
    w.tb = tb;
  }
  return TermEval(c, w, k);
}

// References into data.

Status PartialEvaluator::TreeEval(PCtx& c, TreeWalk w, UIter k) {
  // Position by position: a part that is ground after plugging is followed directly, any other is
  // enumerated, and at the end of the reference the document found is unified. Plugging happens at
  // each step because an earlier enumeration may have bound a variable that appears again later in
  // the reference.
  if (w.pos == w.ref->size()) return TreeFinish(c, w, k);
  TermPtr t = PlugNS((*w.ref)[w.pos], w.b, nullptr);
  if (t->IsGround()) return TreeNext(c, w, t, k);
  return TreeEnumerate(c, w, k);
}

Status PartialEvaluator::TreeFinish(PCtx& c, const TreeWalk& w, UIter k) {
  // All parts are known here, but the document may not be. An unknown reference is saved as an
  // equality with the other side; otherwise its full value is computed, and a null value means it
  // is undefined.
  TermPtr ref = PathTerm(*w.plugged);
  if (UnknownTerm(ref, c.b)) return SaveUnify(c, ref, w.rterm, w.b, w.rb, k);
  OSTREL_ASSIGN_OR_RETURN(TermPtr v, Extent(c, w));
  if (!v) return ostrel::OkStatus();
  return Unify(c, w.rterm, v, w.rb, w.b, k);
}

Status PartialEvaluator::TreeNext(PCtx& c, const TreeWalk& w, const TermPtr& t, UIter k) {
  // Writes the key into the shared path for the duration of the descent and then restores it. If
  // the rule tree has rules at this key, EvalVirtual takes over with the rest of the reference;
  // otherwise the walk goes on one level deeper.
  std::vector<TermPtr>& plugged = *w.plugged;
  TermPtr old = plugged[w.pos];
  plugged[w.pos] = t;
  TreeWalk x = w;
  x.pos = w.pos + 1;
  const ast::TreeNode* child = nullptr;
  // A path at or below a `with` target doesn't enter the rule tree, so the replacement document
  // takes the place of the rules. With data.a as target, data.a.b loses its node at `a`, and every
  // deeper step sees a null node too.
  if (!Prefixed(*ast::NewRef(ast::TermList(std::span<const TermPtr>(plugged).first(w.pos + 1))))) {
    if (w.node != nullptr) child = w.node->Child(*t->get());
  }
  Status st;
  if (child != nullptr && !child->Values.empty()) {
    Virtual v;
    v.ref = w.ref;
    v.b = w.b;
    v.rterm = w.rterm;
    v.rb = w.rb;
    v.plugged = w.plugged;
    v.pos = w.pos;
    v.node = child;
    st = EvalVirtual(c, std::move(v), k);
  } else {
    x.node = child;
    st = TreeEval(c, x, k);
  }
  // TreeEnumerate tries the next candidate on the same vector and may also print the whole path
  // when saving, so the old part has to be back by then, whatever the status.
  plugged[w.pos] = old;
  return st;
}

// Tries the keys of the base document first, then the keys known only to the rule tree. Each
// candidate is unified with the part as written, so a variable is bound to it while a partly known
// pattern filters out what doesn't match. If the document itself is unknown there is nothing to
// enumerate and the whole reference is saved.
Status PartialEvaluator::TreeEnumerate(PCtx& c, const TreeWalk& w, UIter k) {
  std::span<const TermPtr> prefix = std::span<const TermPtr>(*w.plugged).first(w.pos);
  auto save = [&]() { return SaveUnify(c, PathTerm(*w.plugged), w.rterm, w.b, w.rb, k); };
  if (DisabledRef(*ast::NewRef(ast::TermList(prefix)), true)) return save();
  ostrel::Result<TermPtr> doc = ResolveData(c, prefix);
  if (!doc) {
    // An unknown value isn't a failure here; it selects saving. Other errors, such as a failed
    // read, end the evaluation.
    if (ast::IsUnknownValueErr(doc.error())) return save();
    return ostrel::Unexpected(doc.error());
  }
  const TermPtr& term = (*w.ref)[w.pos];
  // `next` captures `key` by reference, so the key has to be assigned before each Unify. TreeNext
  // gets the concrete candidate rather than the part as written.
  TermPtr key;
  auto next = [&]() { return TreeNext(c, w, key, k); };
  for (const TermPtr& cand : DocKeys(*doc)) {
    key = cand;
    OSTREL_RETURN_IF_ERROR(Unify(c, cand, term, w.b, w.b, next));
  }
  if (w.node == nullptr) return ostrel::OkStatus();
  for (const ast::ValuePtr& kv : w.node->Sorted) {
    TermPtr kt = ast::NewTerm(kv);
    // A key present in both sources was already followed in the first loop, with the same tree
    // node available. Following it again would yield each of its solutions twice.
    if (DocHasKey(*doc, kt)) continue;
    key = kt;
    OSTREL_RETURN_IF_ERROR(Unify(c, kt, term, w.b, w.b, next));
  }
  return ostrel::OkStatus();
}

// Combines stored data with the values of the rules below the path; on a clash the stored data
// wins. With {"x": 1} stored under data.a and a rule giving y = 2 there, the result is {"x": 1,
// "y": 2}. The path is copied because Leaves pushes and pops on it.
ostrel::Result<TermPtr> PartialEvaluator::Extent(PCtx& c, const TreeWalk& w) {
  OSTREL_ASSIGN_OR_RETURN(TermPtr base, ResolveData(c, *w.plugged));
  std::vector<TermPtr> path = *w.plugged;
  OSTREL_ASSIGN_OR_RETURN(TermPtr virt, Leaves(c, path, w.node));
  if (!base) return virt;
  if (!virt) return base;
  return MergeDocs(base, virt);
}

// Builds an object from the rule tree, one key per visible child. Rules are evaluated by unifying
// their full path with a variable, and inner nodes recurse. A child that comes out undefined is
// left out, so a subtree without defined rules gives an empty object; only a null node gives a
// null result.
ostrel::Result<TermPtr> PartialEvaluator::Leaves(PCtx& c, std::vector<TermPtr>& path, const ast::TreeNode* node) {
  if (node == nullptr) return TermPtr();
  ast::Rc<ast::StrictObject> result = ast::NewObject();
  for (const ast::ValuePtr& key : node->Sorted) {
    const ast::TreeNode* child = node->Child(*key);
    if (child == nullptr || child->Hide) continue;
    path.push_back(ast::NewTerm(child->Key));
    TermPtr kept;
    Status st;
    if (!child->Values.empty()) {
      TermPtr leaf = GenVar(c, "leaf");
      st = Unify(c, PathTerm(path), leaf, c.b, c.b, [&]() -> Status {
        // The value has to be plugged and stored inside the continuation, because the binding of
        // `leaf` is gone once Unify returns.
        kept = PlugNS(leaf, c.b, nullptr);
        return ostrel::OkStatus();
      });
    } else {
      ostrel::Result<TermPtr> v = Leaves(c, path, child);
      if (!v) st = ostrel::Unexpected(v.error());
      if (v) kept = *v;
    }
    // The path is restored before the status is examined, so it is balanced on errors as well.
    path.pop_back();
    if (!st) return ostrel::Unexpected(st.error());
    if (kept) result->Insert(ast::NewTerm(child->Key), kept);
  }
  return ast::NewTerm(result);
}

bool PartialEvaluator::Prefixed(const ast::Ref& r) const {
  // True if the reference is at or below a target of any active `with`. For the target data.a this
  // holds for data.a.b but not for data itself, which contains the target and so still needs
  // merging.
  for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) {
    for (const auto& t : *it) {
      if (r.HasPrefix(*t)) return true;
    }
  }
  return false;
}

// Reads a document from the `with` replacement and the store. An unknown reference is reported as
// the unknown value error, which the callers distinguish from null, meaning undefined. At or below
// a target the replacement alone counts, even if null. Otherwise the two are merged with the
// replacement first: `with data.a.b as 1` over a stored {"b": 0, "c": 2} reads data.a as {"b": 1,
// "c": 2}.
ostrel::Result<TermPtr> PartialEvaluator::ResolveData(PCtx& c, std::span<const TermPtr> ref) {
  ast::Rc<ast::Ref> r = ast::NewRef(ast::TermList(ref));
  if (DisabledRef(*r, true) || Contains(ast::NewTerm(r), nullptr)) return ostrel::Unexpected(ast::UnknownValueErr());
  TermPtr replacement;
  if (c.data) {
    ostrel::Result<ast::ValuePtr> f = c.data->get()->Find(ref.subspan(1));
    if (f) replacement = ast::NewTerm(*f);
  }
  if (Prefixed(*r)) return replacement;
  for (size_t i = 1; i < ref.size(); ++i) {
    // A path with a composite or non-ground part isn't looked up in the store; what the
    // replacement has at that path is the whole answer.
    if (!ast::IsScalarValue(*ref[i]->get())) return replacement;
  }
  std::vector<TermPtr> prefix(ref.begin(), ref.end());
  OSTREL_ASSIGN_OR_RETURN(TermPtr base, ev_.ReadBase(prefix));
  if (!replacement) return base;
  if (!base) return replacement;
  return MergeDocs(replacement, base);
}

// The rule index's questions about input and data, answered for one context.
class PartialEvaluator::Resolver final : public ast::ValueResolver, public ast::EveryCandidateEvaluated {
 public:
  // Holds references to the evaluator and the context, so it may be used only during the lookup
  // for which GetRules creates it.
  Resolver(PartialEvaluator& pe, PCtx& c) : pe_(pe), c_(c) {}
  ostrel::Result<ast::ValuePtr> Resolve(const ast::Ref& ref) override {
    pe_.StartTimer("eval_op_resolve");
    ostrel::Result<ast::ValuePtr> out = ResolveInner(ref);
    pe_.StopTimer("eval_op_resolve");
    return out;
  }
  bool IndexEveryCandidateEvaluated() const override { return true; }

 private:
  ostrel::Result<ast::ValuePtr> ResolveInner(const ast::Ref& ref) {
    if (pe_.DisabledRef(ref, true) || pe_.Contains(ast::NewTerm(ref.Share()), nullptr)) {
      return ostrel::Unexpected(ast::UnknownValueErr());
    }
    const TermPtr& head = ref[0];
    // Partial evaluation looks rules up without call arguments.
    if (IsVarNamed(*head, "args")) return ostrel::Unexpected(ast::UnknownValueErr());
    if (IsVarNamed(*head, "input")) {
      // A missing input, or a path that input lacks, is reported as a null value and not as an
      // error. That keeps undefined apart from unknown: the index may conclude something from the
      // first but not from the second.
      if (!c_.input) return ast::ValuePtr();
      ostrel::Result<ast::ValuePtr> f = c_.input->get()->Find(ref.span().subspan(1));
      if (!f) return ast::ValuePtr();
      return *f;
    }
    if (IsVarNamed(*head, "data")) {
      OSTREL_ASSIGN_OR_RETURN(TermPtr v, pe_.ResolveData(c_, ref.span()));
      if (!v) return ast::ValuePtr();
      return v->value();
    }
    return ostrel::Unexpected(ostrel::Error("illegal ref"));
  }
  PartialEvaluator& pe_;
  PCtx& c_;
};

// An empty optional means there is no node, so a call is undefined; a result with no rules means
// the index ruled them out. Each way out after the timer has started has to stop it, the error
// path included.
ostrel::Result<std::optional<ast::IndexResult>> PartialEvaluator::GetRules(PCtx& c, const ast::TreeNode* node,
                                                                           const ast::Ref& ref, bool trace) {
  if (node == nullptr) return std::optional<ast::IndexResult>();
  StartTimer("eval_op_rule_index");
  ast::IndexResult ir;
  if (node->Index) {
    Resolver r(*this, c);
    ostrel::Result<ast::IndexResult> res = q_.indexing_ ? node->Index->Lookup(r) : node->Index->AllRules(r);
    if (!res) {
      StopTimer("eval_op_rule_index");
      return ostrel::Unexpected(res.error());
    }
    ir = std::move(*res);
  } else {
    // Rules without an index (a compiler that built none): every rule, in order.
    AddRulesInOrder(*node, ir);
    const ast::Rule* first = !node->Values.empty() ? node->Values[0].get() : nullptr;
    if (first != nullptr) {
      // Without an index the rule kind is read off the first rule: a head with a value means
      // single-value rules. One rule with a variable in its reference is enough to clear
      // OnlyGroundRefs for the whole node.
      ir.Kind = first->Head->Value ? ast::RuleKind::SingleValueRules : ast::RuleKind::MultiValueRules;
      ir.OnlyGroundRefs = true;
      for (const ast::RulePtr& r : node->Values) {
        ostrel::Result<TermPtr> rr = ast::RuleRef(*r);
        if (rr && !(*rr)->IsGround()) ir.OnlyGroundRefs = false;
      }
    }
  }
  // The index may allow early exit, but it takes effect only if the query permits it too. The
  // trace message below reads this final value, for example "(matched 2 rules, early exit)".
  ir.EarlyExit = ir.EarlyExit && q_.earlyExit_;
  StopTimer("eval_op_rule_index");
  if (trace && trace_) {
    size_t n = ir.Rules.size();
    std::string msg = n == 1 ? "(matched 1 rule" : "(matched " + std::to_string(n) + " rules";
    if (ir.EarlyExit) msg += ", early exit";
    msg += ")";
    Trace(c, IndexOp, c.cur(), std::move(msg), ast::NewTerm(ref.CopyNonGround()));
  }
  return std::optional<ast::IndexResult>(std::move(ir));
}

// References over terms.

Status PartialEvaluator::VirtualTerm(PCtx& c, const Virtual& v, size_t pos, const TermPtr& term, Bindings* tb,
                                     UIter k) {
  // Continues a reference at `pos` over a value produced by a rule. The value is read in `tb`,
  // while the rest of the reference keeps the bindings of the caller, so variables of the two
  // sides don't mix.
  TermWalk w;
  w.b = v.b;
  w.term = term;
  w.tb = tb;
  w.rterm = v.rterm;
  w.rb = v.rb;
  w.ref = v.ref;
  w.pos = pos;
  return TermEval(c, w, k);
}

Status PartialEvaluator::TermEval(PCtx& c, const TermWalk& w, UIter k) {
  // The counterpart of TreeEval for a value already at hand. The end of the reference is tested
  // first; then a term that stands for something unknown is set aside by TermSave, since its parts
  // can't be looked up.
  if (w.pos == w.ref->size()) return Unify(c, w.term, w.rterm, w.tb, w.rb, k);
  if (Contains(w.term, w.tb)) return TermSave(c, w, k);
  TermPtr t = PlugNS((*w.ref)[w.pos], w.b, nullptr);
  if (t->IsGround()) return TermNext(c, w, t, k);
  return TermEnumerate(c, w, k);
}

Status PartialEvaluator::TermNext(PCtx& c, const TermWalk& w, const TermPtr& t, UIter k) {
  // The whole path is plugged up front because it is needed twice: its beginning up to the current
  // key is tested against what is saved, and if that is covered, the full path is saved in place
  // of the value found. A key that the term lacks ends the branch as undefined.
  std::vector<TermPtr> path;
  path.reserve(w.ref->size());
  for (size_t i = 0; i < w.ref->size(); ++i) path.push_back(i == w.pos ? t : PlugNS((*w.ref)[i], w.b, nullptr));
  if (Covers(*ast::NewRef(ast::TermList(std::span<const TermPtr>(path).first(w.pos + 1))))) {
    return SaveUnify(c, PathTerm(path), w.rterm, w.b, w.rb, k);
  }
  auto got = TermGet(w, t);
  if (!got) return ostrel::OkStatus();
  TermWalk x = w;
  x.term = got->first;
  x.tb = got->second;
  x.pos = w.pos + 1;
  return TermEval(c, x, k);
}

// Looks up one key. Ground collections are searched directly; others are scanned, plugging each
// member or key first, because a lookup would compare the unresolved variable with the key. For a
// set the result is the key itself. The value is passed through Apply, so the caller receives it
// with the bindings in which it has to be read.
std::optional<std::pair<TermPtr, Bindings*>> PartialEvaluator::TermGet(const TermWalk& w, const TermPtr& t) const {
  const ast::Value* v = w.term->get();
  TermPtr found;
  if (const auto* a = v->As<ast::Array>()) {
    found = a->Get(*t);
  } else if (const auto* s = v->As<ast::Set>()) {
    if (s->IsGround()) {
      if (s->Contains(*t)) found = t;
    } else {
      s->Until([&](const TermPtr& e) {
        if (ast::ValueEqual(*PlugNS(e, w.tb, nullptr)->get(), *t->get())) found = t;
        return found != nullptr;
      });
    }
  } else if (const auto* o = v->As<ast::Object>()) {
    if (o->IsGround()) {
      found = o->Get(*t);
    } else {
      o->Until([&](const TermPtr& key, const TermPtr& value) {
        if (ast::ValueEqual(*PlugNS(key, w.tb, nullptr)->get(), *t->get())) found = value;
        return found != nullptr;
      });
    }
  }
  if (!found) return std::nullopt;
  auto [rt, rb] = Bindings::Apply(found, w.tb);
  return std::make_pair(*rt, rb);
}

Status PartialEvaluator::TermEnumerate(PCtx& c, const TermWalk& w, UIter k) {
  const ast::Value* v = w.term->get();
  const TermPtr& written = (*w.ref)[w.pos];
  if (const auto* a = v->As<ast::Array>()) {
    if (written->get()->As<ast::Var>() != nullptr) {
      for (size_t i = 0; i < a->Len(); ++i) {
        TermPtr idx = ast::IntNumberTerm(static_cast<int64_t>(i));
        if (trace_) TraceUnify(c, idx, written);
        // The variable may already be tied to another one, so Apply follows the chain and the
        // index is bound at its end. The walk then continues in the bindings where that variable
        // lives.
        auto [bp, l] = Bindings::Apply(written, w.b);
        TermPtr bt = *bp;
        TermWalk x = w;
        x.b = l;
        l->Bind(bt, idx, l);
        Status st = TermNext(c, x, idx, k);
        // Unbinding comes before the status check, so an error leaves no index bound.
        l->Unbind(*bt->get()->As<ast::Var>());
        OSTREL_RETURN_IF_ERROR(st);
      }
    }
  } else if (v->As<ast::Object>() != nullptr || v->As<ast::Set>() != nullptr) {
    std::vector<TermPtr> keys;
    if (const auto* o = v->As<ast::Object>()) {
      keys = o->Keys();
    } else {
      for (const auto& m : v->As<ast::Set>()->Slice()) keys.push_back(m.term);
    }
    TermPtr key;
    // The key may contain variables from the term's own bindings, so it is plugged there before it
    // serves as a path part. It is plugged after the unification, when any variables in it may
    // have been bound.
    auto next = [&]() { return TermNext(c, w, PlugNS(key, w.tb, nullptr), k); };
    for (const TermPtr& cand : keys) {
      key = cand;
      OSTREL_RETURN_IF_ERROR(Unify(c, cand, written, w.tb, w.b, next));
    }
  }
  return TermUnknownKeys(c, w, k);
}

// Runs after the known keys: the collection may have further keys that are unknown so far. Keys
// that the term already has were handled by the enumeration and are skipped. For each of the
// others the key is bound to the part as written and the whole path is saved, so the result keeps
// a condition for it.
Status PartialEvaluator::TermUnknownKeys(PCtx& c, const TermWalk& w, UIter k) {
  std::vector<TermPtr> prefix;
  for (size_t i = 0; i < w.pos; ++i) prefix.push_back(PlugNS((*w.ref)[i], w.b, nullptr));
  for (const TermPtr& key : Keys(*ast::NewRef(ast::TermList(prefix)))) {
    if (TermGet(w, key)) continue;
    std::vector<TermPtr> path = prefix;
    path.push_back(key);
    for (size_t i = w.pos + 1; i < w.ref->size(); ++i) path.push_back(PlugNS((*w.ref)[i], w.b, nullptr));
    TermPtr pathTerm = PathTerm(path);
    if (!ContainsOverlapping(pathTerm, w.b)) continue;
    OSTREL_RETURN_IF_ERROR(
        Unify(c, key, (*w.ref)[w.pos], w.b, w.b, [&]() { return SaveUnify(c, pathTerm, w.rterm, w.b, w.rb, k); }));
  }
  return ostrel::OkStatus();
}

Status PartialEvaluator::TermSave(PCtx& c, const TermWalk& w, UIter k) {
  // The counter moves on before the continuation runs, so a save nested further down gets a
  // different variable. With genvarid 0 the name is `$_ref_0`, and the next is `$_ref_1`.
  TermPtr v = GenVar(c, "ref_" + std::to_string(c.genvarid));
  ++c.genvarid;
  // Binds the unknown term to the new variable and restarts the reference from it: if the walk
  // over x.a.b stopped before `b`, what remains is `$_ref_0.b`. Unify then meets a reference with
  // an unknown head and can save it in short form.
  return Unify(c, w.term, v, w.tb, w.b, [&]() -> Status {
    ast::TermList terms;
    terms.push_back(v);
    for (size_t i = w.pos; i < w.ref->size(); ++i) terms.push_back((*w.ref)[i]);
    return Unify(c, ast::RefTerm(std::move(terms)), w.rterm, w.b, w.rb, k);
  });
}

// Calls.

PartialEvaluator::BuiltinImpl PartialEvaluator::LookupBuiltin(const std::string& name) const {
  // Succeeds only if both a declaration and an implementation exist; otherwise `decl` stays null,
  // which callers read as unsupported. For a declared name, the query's own function is used only
  // when there is no registered one. The pointers borrow from their tables, so they mustn't be
  // kept beyond the call.
  BuiltinImpl out;
  const ast::Builtin* decl = ast::LookupBuiltin(name);
  const BuiltinFunc* fn = GetBuiltinFunc(name);
  if (decl != nullptr) {
    if (fn == nullptr) {
      if (const Builtin* custom = q_.FindBuiltin(name)) fn = &custom->Func;
    }
    if (fn == nullptr || !*fn) return out;
    out.decl = decl;
    out.fn = fn;
    return out;
  }
  const Builtin* custom = q_.FindBuiltin(name);
  if (custom != nullptr && custom->Decl && custom->Func) {
    out.decl = custom->Decl.get();
    out.fn = &custom->Func;
  }
  return out;
}

int PartialEvaluator::BuiltinArity(const ast::Builtin& decl) {
  if (!decl.Decl) return 0;
  return static_cast<int>(decl.Decl->FuncArgs().Args.size());
}

bool PartialEvaluator::IsFunction(const ast::Value& v) const {
  const auto* r = v.As<ast::Ref>();
  // Without type information nothing counts as a function, so EvalWith and EvalCall then treat the
  // value as plain data.
  if (r == nullptr || compiler_ == nullptr || !compiler_->TypeEnv) return false;
  auto t = compiler_->TypeEnv->GetByRef(*r);
  return t && dynamic_cast<const types::Function*>(t.get()) != nullptr;
}

const TermPtr* PartialEvaluator::MockGet(const ast::Ref& ref) const {
  // Only the innermost group is searched, and within it the most recent `with` first. EvalCall
  // pushes an empty group to hide the replacements, so a miss here must not fall back to outer
  // groups. There must be at least one group.
  const auto& group = mocks_.back();
  if (group.empty()) return nullptr;
  std::string name = ref.String();
  for (auto it = group.rbegin(); it != group.rend(); ++it) {
    auto f = it->find(name);
    if (f != it->end()) return &f->second;
  }
  return nullptr;
}

// Order of decisions: a replacement function, then rule functions under `data`, then built-ins. A
// replacement by a plain value is applied before operands are tested for unknowns, since the
// result no longer depends on them.
Status PartialEvaluator::EvalCall(PCtx& c, const std::vector<TermPtr>& terms, UIter k) {
  const auto* op = terms[0]->get()->As<ast::Ref>();
  if (op == nullptr) return ostrel::OkStatus();
  const TermPtr* mockp = MockGet(*op);
  TermPtr mock = mockp != nullptr ? *mockp : nullptr;
  if (mock && IsFunction(*mock->get())) {
    std::vector<TermPtr> reissued = terms;
    reissued[0] = mock;
    // The call is issued again with the replacement as operator under an empty group. Without it,
    // a replacement that calls the function it replaces would be replaced again, without end.
    mocks_.emplace_back();
    Status st = EvalCall(c, reissued, [&]() -> Status {
      // The rest of the query belongs to the caller, so the empty group is taken off while `k`
      // runs and the caller's replacements apply again. It is put back afterwards because more
      // solutions may follow and the outer pop expects it.
      auto group = std::move(mocks_.back());
      mocks_.pop_back();
      Status s = k();
      mocks_.push_back(std::move(group));
      return s;
    });
    mocks_.pop_back();
    return st;
  }
  if (IsVarNamed(*(*op)[0], "data")) {
    if (mock) {
      // If no function type is found, every operand is taken as an argument. EvalCallValue then
      // treats the call as one without an output.
      int arity = static_cast<int>(terms.size()) - 1;
      if (compiler_ != nullptr && compiler_->TypeEnv) {
        if (auto t = compiler_->TypeEnv->GetByRef(*op)) {
          if (const auto* f = dynamic_cast<const types::Function*>(t.get())) arity = static_cast<int>(f->Args().size());
        }
      }
      return EvalCallValue(c, arity, terms, mock, k);
    }
    const ast::TreeNode* node = compiler_ != nullptr && compiler_->RuleTree ? compiler_->RuleTree->Find(*op) : nullptr;
    OSTREL_ASSIGN_OR_RETURN(std::optional<ast::IndexResult> ir, GetRules(c, node, *op, true));
    if (!ir) return ostrel::OkStatus();
    Call f;
    f.terms = terms;
    f.ir = std::move(*ir);
    return EvalFunc(c, f, k);
  }
  std::string name = op->String();
  BuiltinImpl bi = LookupBuiltin(name);
  if (bi.decl == nullptr) {
    return ostrel::Unexpected(
        topdown::NewError(InternalErr, c.cur() ? c.cur()->Location : nullptr, "unsupported built-in: " + name));
  }
  int arity = BuiltinArity(*bi.decl);
  if (mock) return EvalCallValue(c, arity, terms, mock, k);
  if (Unknown(ast::NodeRef(*c.cur()), c.b)) return SaveCall(c, arity, terms, k);
  return EvalBuiltin(c, name, bi.decl, bi.fn, terms, k);
}

Status PartialEvaluator::EvalCallValue(PCtx& c, int arity, const std::vector<TermPtr>& terms, const TermPtr& v,
                                       UIter k) {
  // The number of terms tells whether the call has an output operand. With arity 2, f(1, 2, x) has
  // four terms and x is unified with the value; f(1, 2) has three and holds unless the value is
  // false. Any other count is an internal error.
  size_t n = static_cast<size_t>(arity);
  if (terms.size() == n + 2) return Unify(c, terms.back(), v, c.b, c.b, k);
  if (terms.size() == n + 1) return IsFalse(*v->get()) ? ostrel::OkStatus() : k();
  return ostrel::Unexpected(topdown::NewError(InternalErr, c.cur() ? c.cur()->Location : nullptr,
                                              "unexpected operand count for a replaced call"));
}

// Plugs the operands, checks that they are fully evaluated, calls the implementation and unifies
// each result it yields with the output operand. An operand that still needs evaluation is an
// internal error and not an undefined call, because expressions have to be ordered so that inputs
// are bound first.
Status PartialEvaluator::EvalBuiltin(PCtx& c, const std::string& name, const ast::Builtin* decl, const BuiltinFunc* fn,
                                     const std::vector<TermPtr>& terms, UIter k) {
  const ast::LocationPtr loc = c.cur() != nullptr ? c.cur()->Location : nullptr;
  std::vector<TermPtr> operands;
  operands.reserve(terms.size() - 1);
  for (size_t i = 1; i < terms.size(); ++i) operands.push_back(PlugNS(terms[i], c.b, nullptr));
  size_t n = static_cast<size_t>(BuiltinArity(*decl));
  bool hasResult = decl->Decl && decl->Decl->Result() != nullptr;
  // `end` is the number of input operands. In plus(1, 2, z) there are three operands and the arity
  // is 2, so `end` is 2 and terms[3], one further because of the operator, is the output. The
  // output may be unbound and is left out of the check when the declaration has a result.
  size_t end = operands.size() > n ? operands.size() - 1 : operands.size();
  size_t checked = hasResult ? end : operands.size();
  for (size_t i = 0; i < checked; ++i) {
    const ast::Value* v = operands[i]->get();
    bool needsEval = v->As<ast::Call>() != nullptr || ast::IsComprehension(*v) || v->As<ast::Ref>() != nullptr ||
                     v->As<ast::Var>() != nullptr || !v->IsGround();
    if (needsEval) {
      return ostrel::Unexpected(topdown::NewError(InternalErr, loc,
                                                  "built-in function " + name + " called with operand " +
                                                      std::to_string(i + 1) +
                                                      " that requires evaluation: " + operands[i]->String()));
    }
  }
  StartTimer("eval_op_builtin_call");
  auto output = [&](const TermPtr& t) -> Status {
    if (!hasResult) return k();
    if (operands.size() != n) return Unify(c, terms[end + 1], t, c.b, c.b, k);
    return IsFalse(*t->get()) ? ostrel::OkStatus() : k();
  };
  TermPtr ndbKey;
  if (decl->Nondeterministic && q_.ndBuiltinCache_ != nullptr) {
    StopTimer("eval_op_builtin_call");
    // The key consists of the inputs only, because the output operand mustn't influence which
    // result is found. A hit replaces the call completely. The timer is stopped beforehand, since
    // `output` runs the rest of the query.
    ndbKey = ast::ArrayTerm(ast::TermList(std::span<const TermPtr>(operands).first(end)));
    if (TermPtr hit = q_.ndBuiltinCache_->Get(name, *ndbKey)) return output(hit);
    StartTimer("eval_op_builtin_call");
  }
  BuiltinContext& bctx = ev_.bctx_;
  bctx.Location = loc;
  bctx.QueryID = c.id;
  bctx.ParentID = c.parent != nullptr ? c.parent->id : 0;
  bctx.ResetRand();
  // Separates the two sources of errors. An error from the continuation belongs to the rest of the
  // query and is returned unchanged; an error of the built-in itself may just make the call
  // undefined. Without the flag, a failure further down could be recorded as one of this built-in.
  bool fromCont = false;
  int64_t takes = ev_.BuiltinTakes();
  Status st = (*fn)(bctx, operands, [&](const TermPtr& t) -> Status {
    StopTimer("eval_op_builtin_call");
    if (Status charged = ev_.ChargeResult(t, std::span<const TermPtr>(operands).first(end), takes, loc); !charged) {
      fromCont = true;
      return charged;
    }
    Status s = output(t);
    if (ndbKey) q_.ndBuiltinCache_->Put(name, ndbKey, t);
    // Read again because `output` may have run other built-ins; what they took mustn't be counted
    // against the next result of this one.
    takes = ev_.BuiltinTakes();
    if (!s) fromCont = true;
    StartTimer("eval_op_builtin_call");
    return s;
  });
  StopTimer("eval_op_builtin_call");
  if (st || fromCont) return st;
  // A halt is unwrapped and ends the evaluation at once, as does an exhausted budget. Other errors
  // of the built-in are only recorded.
  if (const Halt* h = AsHalt(st.error())) return ostrel::Unexpected(h->Err);
  ostrel::Error err = BuiltinCallError(name, loc, st.error());
  if (IsCode(err, BudgetErr)) return ostrel::Unexpected(err);
  // The call is undefined; PartialRun decides at the end whether a recorded error is the result.
  return ev_.RecordBuiltinError(loc, std::move(err));
}

// With modifiers.

void PartialEvaluator::WithPush(PCtx& c, WithState& s) {
  // Saves the previous input and data in `s` and installs the new ones. New scopes for the
  // comprehension and rule caches are needed because results computed under other documents don't
  // hold here. Targets, disabled references and mocks are copied rather than moved: EvalWith
  // pushes the same state again after each solution.
  s.prevInput = c.input;
  c.input = s.input;
  s.prevData = c.data;
  c.data = s.data;
  if (!c.ccache) c.ccache = std::make_shared<CompCache>();
  c.ccache->scopes.emplace_back();
  vcache_.push();
  targets_.push_back(s.targets);
  DisableFrame f;
  f.internal = true;
  f.refs = s.disabled;
  disable_.push_back(std::move(f));
  mocks_.back().push_back(s.mocks);
}

// Removes exactly one entry from each stack that WithPush extended, so the two have to alternate
// strictly on the same context. The cache entries made under the modifiers go with them.
void PartialEvaluator::WithPop(PCtx& c, WithState& s) {
  disable_.pop_back();
  targets_.pop_back();
  vcache_.pop();
  c.ccache->scopes.pop_back();
  mocks_.back().pop_back();
  c.data = s.prevData;
  c.input = s.prevInput;
}

Status PartialEvaluator::EvalWith(PCtx& c, PIter k) {
  const ast::Expr& e = *c.cur();
  WithState s;
  auto collect = [&](const ast::Term& t) {
    ast::WalkRefs(ast::NodeRef(t), [&](const ast::Ref& r) {
      s.disabled.push_back(r.GroundPrefix());
      return false;
    });
  };
  // A first pass that only decides. If the value for an input or data target contains something
  // unknown, the whole expression is saved with its modifiers, and this has to happen before any
  // state is pushed. For replaced functions only the references in the value are collected.
  for (const ast::WithPtr& w : e.With) {
    const ast::Value* tv = w->Target->get();
    std::string_view head = RefHead(*tv);
    bool other = tv->As<ast::Ref>() != nullptr && head != "data" && head != "input";
    if (IsFunction(*tv) || other) {
      collect(*w->Value);
    } else if (ContainsRecursive(w->Value, c.b)) {
      ast::ExprPtr x = std::make_shared<ast::Expr>(e);
      return SaveExprMarkUnknowns(c, x, c.b, [&]() { return Cont(c, k, true); });
    } else {
      collect(*w->Target);
      collect(*w->Value);
    }
  }
  // The references of the expression itself are collected as well, reduced to their ground prefix,
  // in addition to those from the modifiers.
  ast::ExprPtr bare = ast::NoWith(e);
  ast::WalkRefs(ast::NodeRef(*bare), [&](const ast::Ref& r) {
    s.disabled.push_back(r.GroundPrefix());
    return false;
  });
  std::vector<std::pair<TermPtr, TermPtr>> inputPairs, dataPairs;
  for (const ast::WithPtr& w : e.With) {
    TermPtr value = PlugNS(w->Value, c.b, nullptr);
    const ast::Value* tv = w->Target->get();
    std::string_view head = RefHead(*tv);
    const auto* tref = tv->As<ast::Ref>();
    // Sorts the targets: functions and built-ins become mocks under their printed name, which is
    // how MockGet looks them up, while input and data targets are gathered as pairs. Values are
    // plugged now, in the current bindings, so later bindings can't change them.
    if (IsFunction(*tv)) {
      s.mocks[tref->String()] = value;
      s.targets.push_back(ast::Rc<ast::Ref>::Share(const_cast<ast::Ref*>(tref)));
    } else if (tref != nullptr && head == "input") {
      inputPairs.emplace_back(w->Target, value);
      s.targets.push_back(ast::Rc<ast::Ref>::Share(const_cast<ast::Ref*>(tref)));
    } else if (tref != nullptr && head == "data") {
      dataPairs.emplace_back(w->Target, value);
      s.targets.push_back(ast::Rc<ast::Ref>::Share(const_cast<ast::Ref*>(tref)));
    } else if (LookupBuiltin(tref != nullptr ? tref->String() : tv->String()).decl != nullptr) {
      s.mocks[tref != nullptr ? tref->String() : tv->String()] = value;
    } else if (tref != nullptr) {
      s.targets.push_back(ast::Rc<ast::Ref>::Share(const_cast<ast::Ref*>(tref)));
    }
  }
  // The new values are merged onto the current input, so an inner `with input.b` keeps what an
  // outer `with input.a` has set. Targets that contradict each other are reported as a conflict at
  // this expression. Data is handled the same way below.
  s.input = c.input;
  if (!inputPairs.empty()) {
    ostrel::Result<TermPtr> merged = mergeTermWithValues(c.input, inputPairs);
    if (!merged) return ostrel::Unexpected(topdown::NewError(ConflictErr, e.Location, merged.error().message()));
    s.input = *merged;
  }
  s.data = c.data;
  if (!dataPairs.empty()) {
    ostrel::Result<TermPtr> merged = mergeTermWithValues(c.data, dataPairs);
    if (!merged) return ostrel::Unexpected(topdown::NewError(ConflictErr, e.Location, merged.error().message()));
    s.data = *merged;
  }
  WithPush(c, s);
  Status st = EvalStep(
      c,
      [&](PCtx& x) -> Status {
        // The modifiers apply to this one expression, so they are taken off before the rest of the
        // body runs and pushed again for the next solution. Passing `advance` as false makes
        // EvalStep hand over here before it moves on, and Cont advances instead.
        WithPop(x, s);
        Status r = Cont(x, k, true);
        WithPush(x, s);
        return r;
      },
      false);
  WithPop(c, s);
  return st;
}

// Comprehensions.

namespace {

// Renames the variables of a term for the caller: every variable goes straight to the namespaced
// name (no bindings are followed); comprehensions are renamed inside.
TermPtr NamespaceTerm(const TermPtr& t, Bindings* b, Bindings* caller);

ast::Body NamespaceBody(const ast::Body& body, Bindings* b, Bindings* caller);

// Renames only the comprehensions nested in a term, leaving its own variables.
TermPtr NamespaceNested(const TermPtr& t, Bindings* b, Bindings* caller) {
  const ast::Value* v = t->get();
  if (ast::IsComprehension(*v)) return NamespaceTerm(t, b, caller);
  // Terms without a nested comprehension are returned as they are, so variables outside of
  // comprehensions keep their names.
  if (!ast::ContainsComprehensions(*t)) return t;
  if (const auto* a = v->As<ast::Array>()) {
    std::vector<TermPtr> elems;
    for (const TermPtr& x : a->span()) elems.push_back(NamespaceNested(x, b, caller));
    return ast::NewTerm(ast::NewArray(std::move(elems)))->SetLocation(t->Loc());
  }
  if (const auto* r = v->As<ast::Ref>()) {
    ast::TermList terms;
    for (const TermPtr& x : r->span()) terms.push_back(NamespaceNested(x, b, caller));
    return ast::NewTerm(ast::NewRef(std::move(terms)))->SetLocation(t->Loc());
  }
  if (const auto* o = v->As<ast::Object>()) {
    ast::Rc<ast::StrictObject> out = ast::NewObjectWithCapacity(o->Len());
    o->Foreach([&](const TermPtr& k, const TermPtr& x) {
      out->Insert(NamespaceNested(k, b, caller), NamespaceNested(x, b, caller));
    });
    return ast::NewTerm(out)->SetLocation(t->Loc());
  }
  if (const auto* s = v->As<ast::Set>()) {
    ast::Rc<ast::Set> out = ast::NewSet();
    s->Foreach([&](const TermPtr& x) { out->Add(NamespaceNested(x, b, caller)); });
    return ast::NewTerm(out)->SetLocation(t->Loc());
  }
  return t;
}

TermPtr NamespaceTerm(const TermPtr& t, Bindings* b, Bindings* caller) {
  const ast::Value* v = t->get();
  if (v->As<ast::Var>() != nullptr) return PartialEvaluator::NamespaceVar(t, b, caller);
  if (const auto* a = v->As<ast::Array>()) {
    // Being ground isn't enough to return the array unchanged: a comprehension inside it still has
    // variables that need renaming. Objects and sets are tested the same way.
    if (a->IsGround() && !ast::ContainsComprehensions(*t)) return t;
    std::vector<TermPtr> elems;
    for (const TermPtr& x : a->span()) elems.push_back(NamespaceTerm(x, b, caller));
    return ast::NewTerm(ast::NewArray(std::move(elems)))->SetLocation(t->Loc());
  }
  if (const auto* o = v->As<ast::Object>()) {
    if (o->IsGround() && !ast::ContainsComprehensions(*t)) return t;
    ast::Rc<ast::StrictObject> out = ast::NewObjectWithCapacity(o->Len());
    o->Foreach([&](const TermPtr& k, const TermPtr& x) {
      out->Insert(NamespaceTerm(k, b, caller), NamespaceTerm(x, b, caller));
    });
    return ast::NewTerm(out)->SetLocation(t->Loc());
  }
  if (const auto* s = v->As<ast::Set>()) {
    if (s->IsGround() && !ast::ContainsComprehensions(*t)) return t;
    ast::Rc<ast::Set> out = ast::NewSet();
    s->Foreach([&](const TermPtr& x) { out->Add(NamespaceTerm(x, b, caller)); });
    return ast::NewTerm(out)->SetLocation(t->Loc());
  }
  if (const auto* r = v->As<ast::Ref>()) {
    ast::TermList terms;
    for (const TermPtr& x : r->span()) terms.push_back(NamespaceTerm(x, b, caller));
    return ast::NewTerm(ast::NewRef(std::move(terms)))->SetLocation(t->Loc());
  }
  if (const auto* ac = v->As<ast::ArrayComprehension>()) {
    return ast::ArrayComprehensionTerm(NamespaceTerm(ac->Term, b, caller), NamespaceBody(ac->Body, b, caller))
        ->SetLocation(t->Loc());
  }
  if (const auto* sc = v->As<ast::SetComprehension>()) {
    return ast::SetComprehensionTerm(NamespaceTerm(sc->Term, b, caller), NamespaceBody(sc->Body, b, caller))
        ->SetLocation(t->Loc());
  }
  if (const auto* oc = v->As<ast::ObjectComprehension>()) {
    return ast::ObjectComprehensionTerm(NamespaceTerm(oc->Key, b, caller), NamespaceTerm(oc->Value, b, caller),
                                        NamespaceBody(oc->Body, b, caller))
        ->SetLocation(t->Loc());
  }
  return t;
}

ast::Body NamespaceBody(const ast::Body& body, Bindings* b, Bindings* caller) {
  ast::Body out;
  out.reserve(body.size());
  for (const ast::ExprPtr& e : body) {
    // Each expression is copied before its parts are replaced. The structured forms below are
    // copied once more, because the copied expression still shares them by pointer with the source
    // body.
    auto x = std::make_shared<ast::Expr>(*e);
    if (const auto* call = e->CallTerms()) {
      std::vector<TermPtr> terms = *call;
      // Starts at 1: the operator names a function, and renaming the variable at its head would
      // make the call refer to something else.
      for (size_t i = 1; i < terms.size(); ++i) terms[i] = NamespaceTerm(terms[i], b, caller);
      x->Terms = std::move(terms);
    } else if (const TermPtr* t = e->SingleTerm()) {
      x->Terms = NamespaceTerm(*t, b, caller);
    } else if (const auto* n = std::get_if<ast::Rc<ast::Not>>(&e->Terms)) {
      x->Terms = ast::Not::New(NamespaceBody((*n)->Body, b, caller), (*n)->ExplicitBody, (*n)->Location);
    } else if (const auto* ev = std::get_if<std::shared_ptr<ast::Every>>(&e->Terms)) {
      auto c = std::make_shared<ast::Every>(**ev);
      if (c->Key) c->Key = NamespaceNested(c->Key, b, caller);
      c->Value = NamespaceNested(c->Value, b, caller);
      c->Domain = NamespaceNested(c->Domain, b, caller);
      c->Body = NamespaceBody(c->Body, b, caller);
      x->Terms = c;
    } else if (const auto* land = std::get_if<std::shared_ptr<ast::LogicalAnd>>(&e->Terms)) {
      auto c = std::make_shared<ast::LogicalAnd>(**land);
      c->Lhs = NamespaceBody(c->Lhs, b, caller);
      c->Rhs = NamespaceBody(c->Rhs, b, caller);
      x->Terms = c;
    } else if (const auto* lor = std::get_if<std::shared_ptr<ast::LogicalOr>>(&e->Terms)) {
      auto c = std::make_shared<ast::LogicalOr>(**lor);
      c->Lhs = NamespaceBody(c->Lhs, b, caller);
      c->Rhs = NamespaceBody(c->Rhs, b, caller);
      x->Terms = c;
    }
    std::vector<ast::WithPtr> withs;
    for (const ast::WithPtr& w : e->With) {
      auto cw = std::make_shared<ast::With>(*w);
      cw->Target = NamespaceTerm(cw->Target, b, caller);
      cw->Value = NamespaceTerm(cw->Value, b, caller);
      withs.push_back(std::move(cw));
    }
    x->With = std::move(withs);
    out.push_back(std::move(x));
  }
  return out;
}

}  // namespace

// Makes a comprehension self-contained so it can be saved outside of its bindings. For each bound
// variable it uses, an equality is appended to the body, then the variables are renamed for the
// root. With x bound to 5 in bindings 3, [y | y = x] becomes [y3 | y3 = x3; x3 = 5]. The body is
// extended on a copy, as the term belongs to the query.
ostrel::Result<TermPtr> PartialEvaluator::AmendComprehension(PCtx&, const TermPtr& t, Bindings* b) {
  const ast::Value* v = t->get();
  if (!ast::IsComprehension(*v)) {
    return ostrel::Unexpected(ostrel::Error("illegal comprehension " + std::string(ast::ValueName(*v))));
  }
  TermPtr cpy = t->Copy();
  ast::VarSet vars = t->Vars();
  ast::Body extra;
  b->ForEach([&](const TermPtr& var, const BoundValue& bv) {
    if (vars.Contains(*var->get()->As<ast::Var>())) extra.push_back(EqExpr(var, PlugNS(bv.term, bv.b, &root_)));
  });
  auto append = [&](ast::Body& body) {
    for (auto& x : extra) {
      // Expression indices have to continue the numbering of the body, so each is set just before
      // it is appended.
      x->Index = static_cast<int32_t>(body.size());
      body.push_back(x);
    }
  };
  ast::Value* cv = cpy->get();
  if (auto* ac = cv->As<ast::ArrayComprehension>()) append(ac->Body);
  if (auto* sc = cv->As<ast::SetComprehension>()) append(sc->Body);
  if (auto* oc = cv->As<ast::ObjectComprehension>()) append(oc->Body);
  return NamespaceTerm(cpy, b, &root_);
}

// `a` is the comprehension and `swap` says that it stood on the right. The flag matters only for
// saving, where the sides go back to their written order. Otherwise the comprehension is computed,
// from the cache if possible, and its value is unified with `b`.
Status PartialEvaluator::UnifyComprehension(PCtx& c, const TermPtr& a, const TermPtr& b, Bindings* b1, Bindings* b2,
                                            bool swap, UIter k) {
  if (UnknownTerm(a, b1)) {
    OSTREL_ASSIGN_OR_RETURN(TermPtr ca, AmendComprehension(c, a, b1));
    TermPtr cb = b;
    if (ast::IsComprehension(*b->get())) {
      OSTREL_ASSIGN_OR_RETURN(cb, AmendComprehension(c, b, b2));
    }
    if (swap) return SaveUnify(c, cb, ca, b2, b1, k);
    return SaveUnify(c, ca, cb, b1, b2, k);
  }
  OSTREL_ASSIGN_OR_RETURN(TermPtr cached, CachedComprehension(c, a));
  if (cached) return Unify(c, cached, b, b1, b2, k);
  CounterIncr("eval_op_comprehension_cache_miss");
  const ast::Value* v = a->get();
  const ast::Body* body = ComprehensionBody(*v);
  if (body == nullptr) {
    return ostrel::Unexpected(
        topdown::NewError(InternalErr, c.cur() ? c.cur()->Location : nullptr, "illegal comprehension type"));
  }
  OSTREL_RETURN_IF_ERROR(EnterDepth(a->Loc()));
  // The body runs in the same bindings as the caller, so outer variables already have their
  // values. Its own variables are unbound again when the evaluation returns, which is why each
  // element is plugged inside the continuation.
  PCtx child = Closure(c, body);
  std::vector<TermPtr> elems;
  ast::Rc<ast::Set> set;
  ast::Rc<ast::StrictObject> obj;
  const auto* oc = v->As<ast::ObjectComprehension>();
  Status st = EvalExpr(child, [&](PCtx& ch) -> Status {
    if (const auto* ac = v->As<ast::ArrayComprehension>()) {
      TermPtr x = PlugNS(ac->Term, ch.b, nullptr);
      OSTREL_RETURN_IF_ERROR(ev_.TakeHeld(a->Loc(), *x->get()));
      elems.push_back(std::move(x));
    } else if (const auto* sc = v->As<ast::SetComprehension>()) {
      if (!set) set = ast::NewSet();
      TermPtr x = PlugNS(sc->Term, ch.b, nullptr);
      OSTREL_RETURN_IF_ERROR(ev_.TakeHeld(a->Loc(), *x->get()));
      set->Add(std::move(x));
    } else {
      TermPtr key = PlugNS(oc->Key, ch.b, nullptr);
      TermPtr val = PlugNS(oc->Value, ch.b, nullptr);
      OSTREL_RETURN_IF_ERROR(ev_.TakeHeld(a->Loc(), *key->get()));
      OSTREL_RETURN_IF_ERROR(ev_.TakeHeld(a->Loc(), *val->get(), 0));
      if (!obj) obj = ast::NewObject();
      TermPtr existing = obj->Get(*key);
      // The same key may come up several times as long as the value is equal; {"a": 1} found twice
      // is fine, whereas "a" with 1 and then 2 is a conflict that ends the evaluation.
      if (existing && existing.get() != val.get() && !ast::ValueEqual(*existing->get(), *val->get())) {
        return ostrel::Unexpected(topdown::NewError(ConflictErr, oc->Key->Loc(), "object keys must be unique"));
      }
      obj->Insert(key, val);
    }
    return ostrel::OkStatus();
  });
  LeaveDepth();
  OSTREL_RETURN_IF_ERROR(st);
  TermPtr result;
  if (v->As<ast::ArrayComprehension>() != nullptr) {
    result = ast::NewTerm(ast::NewArray(std::move(elems)));
  } else if (v->As<ast::SetComprehension>() != nullptr) {
    // A body without solutions gives an empty collection, not undefined, so comprehensions always
    // have a value to unify.
    result = ast::NewTerm(set ? set : ast::NewSet());
  } else {
    result = ast::NewTerm(obj ? obj : ast::NewObject());
  }
  return Unify(c, result, b, b1, b2, k);
}

// Evaluates an indexed comprehension once for all values of its key variables and then answers by
// lookup. If solutions are (x=1, y="a"), (x=1, y="b") and (x=2, y="c") with x as the key, the
// groups are ["a", "b"] and ["c"], and a lookup under x=2 gives ["c"]. A null result means no
// index or no group; the caller then evaluates the body directly.
ostrel::Result<TermPtr> PartialEvaluator::CachedComprehension(PCtx& c, const TermPtr& t) {
  const ast::ComprehensionIndex* idx = nullptr;
  if (q_.queryCompiler_ != nullptr) {
    idx = q_.queryCompiler_->ComprehensionIndex(t.get());
  } else if (compiler_ != nullptr) {
    idx = compiler_->ComprehensionIndex(t.get());
  }
  if (idx == nullptr) {
    CounterIncr("eval_op_comprehension_cache_skip");
    return TermPtr();
  }
  if (!c.ccache) c.ccache = std::make_shared<CompCache>();
  // The innermost scope belongs to the current `with`, so groups built under other documents
  // aren't found. Entries are keyed by the address of the comprehension term.
  auto& scope = c.ccache->scopes.back();
  auto it = scope.find(t.get());
  if (it != scope.end()) {
    CounterIncr("eval_op_comprehension_cache_hit");
  } else {
    const ast::Value* v = t->get();
    const ast::Body* body = ComprehensionBody(*v);
    if (body == nullptr) {
      return ostrel::Unexpected(
          topdown::NewError(InternalErr, c.cur() ? c.cur()->Location : nullptr, "illegal comprehension type"));
    }
    OSTREL_RETURN_IF_ERROR(EnterDepth(t->Loc()));
    // The new bindings get the id that Full is about to give to the child context. They start
    // empty, so the outer variables stay unbound and the body yields solutions for all their
    // values.
    Bindings cb(nextID_);
    PCtx child = Full(c, body, &cb);
    CompCache::Tree tree;
    const auto* oc = v->As<ast::ObjectComprehension>();
    Status st = EvalExpr(child, [&](PCtx& ch) -> Status {
      std::vector<TermPtr> kv;
      kv.reserve(idx->Keys.size());
      for (const TermPtr& kt : idx->Keys) kv.push_back(PlugNS(kt, ch.b, nullptr));
      CompCache::Group& g = tree.groups[kv];
      if (const auto* ac = v->As<ast::ArrayComprehension>()) {
        TermPtr x = PlugNS(ac->Term, ch.b, nullptr);
        OSTREL_RETURN_IF_ERROR(ev_.TakeHeld(t->Loc(), *x->get()));
        g.value = g.value ? ast::NewTerm(g.value->get()->As<ast::Array>()->Append(x))
                          : ast::NewTerm(ast::NewArray(std::vector<TermPtr>{x}));
      } else if (const auto* sc = v->As<ast::SetComprehension>()) {
        if (!g.value) g.value = ast::NewTerm(ast::NewSet());
        TermPtr x = PlugNS(sc->Term, ch.b, nullptr);
        OSTREL_RETURN_IF_ERROR(ev_.TakeHeld(t->Loc(), *x->get()));
        g.value->get()->As<ast::Set>()->Add(std::move(x));
      } else {
        TermPtr key = PlugNS(oc->Key, ch.b, nullptr);
        TermPtr val = PlugNS(oc->Value, ch.b, nullptr);
        OSTREL_RETURN_IF_ERROR(ev_.TakeHeld(t->Loc(), *key->get()));
        OSTREL_RETURN_IF_ERROR(ev_.TakeHeld(t->Loc(), *val->get(), 0));
        AddToGroupObject(g, key, val);
      }
      return ostrel::OkStatus();
    });
    LeaveDepth();
    OSTREL_RETURN_IF_ERROR(st);
    // Stored only after the body has been evaluated without error; a partly filled tree would
    // later pass for a complete one.
    it = scope.emplace(t.get(), std::move(tree)).first;
    CounterIncr("eval_op_comprehension_cache_build");
  }
  std::vector<TermPtr> keys;
  keys.reserve(idx->Keys.size());
  // The keys are plugged in the caller's bindings and in the same order as when the groups were
  // built, since the lookup compares the lists position by position.
  for (const TermPtr& kt : idx->Keys) keys.push_back(PlugNS(kt, c.b, nullptr));
  auto g = it->second.groups.find(keys);
  if (g == it->second.groups.end()) return TermPtr();
  // A duplicate key is noted in its group while building and reported only when that group is
  // asked for. A conflict under one value of the outer variables thus doesn't affect the others.
  if (g->second.conflict) {
    const auto* oc = t->get()->As<ast::ObjectComprehension>();
    return ostrel::Unexpected(
        topdown::NewError(ConflictErr, oc != nullptr ? oc->Key->Loc() : t->Loc(), "object keys must be unique"));
  }
  return ast::NewTerm(g->second.value->value())->SetLocation(t->Loc());
}

// Every.

ast::Body PartialEvaluator::EveryGenerator(const ast::Every& ev) const {
  // Turns the iteration into an ordinary query: `every k, v in xs` is evaluated as xs[k] = v, so
  // its solutions are the pairs to check.
  ast::TermList terms;
  terms.push_back(ev.Domain);
  terms.push_back(EveryKey(ev));
  TermPtr ref = ast::RefTerm(std::move(terms))->SetLocation(ev.Domain->Loc());
  ast::ExprPtr x = EqExpr(ref, ev.Value);
  x->Location = ev.Domain->Loc();
  x->Index = 0;
  return ast::Body{x};
}

ostrel::Result<ast::ExprPtr> PartialEvaluator::PlugEvery(PCtx& c, const ast::Expr& e) {
  // Works on a copy because the expression belongs to the query and is evaluated again for other
  // bindings. Names are made unique for the root, where the saved expression ends up.
  ast::ExprPtr x = e.Copy();
  const auto& ev = std::get<std::shared_ptr<ast::Every>>(x->Terms);
  OSTREL_ASSIGN_OR_RETURN(ast::Body body, PlugBody(c, ev->Body));
  ev->Body = std::move(body);
  if (ev->Key) ev->Key = PlugNS(ev->Key, c.b, &root_);
  ev->Value = PlugNS(ev->Value, c.b, &root_);
  ev->Domain = PlugNS(ev->Domain, c.b, &root_);
  return x;
}

// Writes out the body for one element. Scalar keys and values are inserted directly; a composite
// one gets a fresh variable with an equality in front. With suffix `__e4` and v = {"a": 1}, the
// output starts with v__e4 = {"a": 1} and v.a in the body becomes v__e4.a.
std::vector<ast::ExprPtr> PartialEvaluator::EveryElementBody(PCtx& c, const ast::Every& ev, const TermPtr& key,
                                                             const TermPtr& value) {
  // Advanced for each element, so the local variables of two copies don't share a name. Otherwise
  // a value bound for the first element would constrain the second.
  ++c.genvarid;
  std::string suffix = "__e" + std::to_string(c.genvarid);
  std::vector<ast::ExprPtr> out;
  std::unordered_map<std::string, TermPtr> subst;
  auto bind = [&](const TermPtr& var, const TermPtr& elem) {
    if (!var) return;
    const auto* v = var->get()->As<ast::Var>();
    if (v == nullptr) return;
    if (ast::IsScalarValue(*elem->get())) {
      subst[std::string(v->name())] = elem;
      return;
    }
    TermPtr fresh = ast::VarTerm(std::string(v->name()) + suffix);
    subst[std::string(v->name())] = fresh;
    out.push_back(EqExpr(fresh, elem));
  };
  bind(ev.Key, key);
  bind(ev.Value, value);
  std::unordered_set<std::string> protect{"data", "input"};
  // Collects the heads of operators so that function names aren't mistaken for local variables and
  // given the suffix.
  ast::WalkExprs(ast::NodeRef(ev.Body), [&](const ast::Expr& x) {
    if (const auto* call = x.CallTerms(); call != nullptr && !call->empty()) {
      if (const auto* op = (*call)[0]->get()->As<ast::Ref>(); op != nullptr && !op->empty()) {
        if (const auto* hv = (*op)[0]->get()->As<ast::Var>()) protect.insert(std::string(hv->name()));
      }
    }
    return false;
  });
  for (const ast::ExprPtr& x : ev.Body) {
    ast::ExprPtr cpy = x->Copy();
    ostrel::Result<ast::AnyNode> r =
        ast::TransformVars(cpy, [&](const ast::Rc<ast::Var>& v) -> ostrel::Result<ast::ValuePtr> {
          std::string name(v->name());
          if (auto it = subst.find(name); it != subst.end()) return it->second->value();
          if (protect.count(name) != 0) return ast::ValuePtr(v);
          TermPtr vt = ast::NewTerm(ast::ValuePtr(v));
          TermPtr p = PlugNS(vt, c.b, nullptr);
          const auto* pv = p->get()->As<ast::Var>();
          // A variable that plugs to itself and isn't unknown is taken as local to the body and
          // gets the suffix. One that is bound outside, or stands for something unknown, keeps its
          // name so that it still refers to the surrounding query.
          if (pv != nullptr && pv->name() == name && !UnknownTerm(vt, c.b)) return ast::VarTerm(name + suffix)->value();
          return ast::ValuePtr(v);
        });
    if (r) {
      if (const auto* px = std::get_if<ast::ExprPtr>(&*r)) cpy = *px;
    }
    out.push_back(std::move(cpy));
  }
  return out;
}

// Three ways to evaluate: with an unknown domain the expression is saved whole; with a known
// domain but a body that depends on unknowns it is unrolled into one copy of the body per element;
// with both known each element is checked right here.
Status PartialEvaluator::EvalEvery(PCtx& c, const ast::Expr& e, const ast::Every& ev, UIter k) {
  auto save = [&]() -> Status {
    OSTREL_ASSIGN_OR_RETURN(ast::ExprPtr x, PlugEvery(c, e));
    return SaveExpr(c, x, c.b, k);
  };
  if (UnknownTerm(ev.Domain, c.b)) return save();
  ast::Body gen = EveryGenerator(ev);
  if (UnknownBody(ev.Body, c.b)) {
    TermPtr domain = PlugNS(ev.Domain, c.b, nullptr);
    const ast::Value* dv = domain->get();
    if (!IsCollection(*dv)) return save();
    // Limits unrolling to 32 copies, counting enclosing unrolled `every` expressions through the
    // divisor. Inside an outer one over 8 elements, an inner one over 4 is still unrolled (4 * 8 =
    // 32), while one over 5 gives 40 and is saved.
    int64_t n = static_cast<int64_t>(CollectionLen(*dv));
    int64_t d = c.everyUnrollDiv;
    if (n <= 0) n = 1;
    if (d <= 0) d = 1;
    if (n * d > 32) return save();
    std::vector<std::pair<TermPtr, TermPtr>> pairs;
    OSTREL_RETURN_IF_ERROR(EnterDepth(e.Location));
    PCtx g = Closure(c, &gen);
    Status st = EvalExpr(g, [&](PCtx& x) -> Status {
      // The pairs are collected and plugged first, because the bindings of key and value disappear
      // when the generator goes on to the next element.
      pairs.emplace_back(PlugNS(EveryKey(ev), x.b, nullptr), PlugNS(ev.Value, x.b, nullptr));
      return ostrel::OkStatus();
    });
    LeaveDepth();
    OSTREL_RETURN_IF_ERROR(st);
    ast::Body body;
    for (const auto& [key, value] : pairs) {
      for (auto& x : EveryElementBody(c, ev, key, value)) body.push_back(std::move(x));
    }
    OSTREL_RETURN_IF_ERROR(EnterDepth(e.Location));
    PCtx u = Closure(c, &body);
    // An empty domain counts as 1 so the product stays positive. Its unrolled body is empty, so
    // EvalExpr calls the continuation at once and the expression holds.
    int64_t np = pairs.empty() ? 1 : static_cast<int64_t>(pairs.size());
    u.everyUnrollDiv = np * (c.everyUnrollDiv <= 0 ? 1 : c.everyUnrollDiv);
    if (trace_) Trace(c, NoteOp, &e, ostrel::Format("every unrolled over %d elements", static_cast<int>(pairs.size())));
    st = EvalExpr(u, [&](PCtx&) { return k(); });
    LeaveDepth();
    return st;
  }
  TermPtr domain = PlugNS(ev.Domain, c.b, nullptr);
  if (!IsCollection(*domain->get())) {
    if (trace_) Trace(c, FailOp, &e);
    return ostrel::OkStatus();
  }
  OSTREL_RETURN_IF_ERROR(EnterDepth(e.Location));
  PCtx g = Closure(c, &gen);
  bool all = true;
  if (trace_) Trace(g, EnterOp, &e);
  Status st = EvalExpr(g, [&](PCtx& x) -> Status {
    // Once one element has failed, the result is settled. The iteration can't be cut short without
    // an error, so the remaining elements are passed over here.
    if (!all) return ostrel::OkStatus();
    PCtx bc = Closure(x, &ev.Body);
    bc.findOne = true;
    if (trace_) Trace(bc, EnterOp, &ev.Body);
    bool satisfied = false;
    Status s = EvalExpr(bc, [&](PCtx& y) -> Status {
      if (trace_) {
        Trace(y, ExitOp, &ev.Body, y.findOne ? "early" : "");
        Trace(y, RedoOp, &ev.Body);
      }
      satisfied = true;
      return ostrel::OkStatus();
    });
    if (!satisfied) all = false;
    if (trace_) Trace(x, RedoOp, &e);
    return s;
  });
  LeaveDepth();
  OSTREL_RETURN_IF_ERROR(st);
  if (all) {
    // Runs after the iteration has finished and its bindings are undone, so key and value don't
    // reach the rest of the query, and once only, however many elements there were. An empty
    // domain leaves `all` true, so the expression holds.
    Status s = k();
    if (trace_) Trace(g, ExitOp, &e, g.findOne ? "early" : "");
    return s;
  }
  if (trace_) Trace(g, FailOp, &e);
  return ostrel::OkStatus();
}

}  // namespace pexo::topdown
