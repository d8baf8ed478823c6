#include <algorithm>
#include <type_traits>

#include "internal/core/stack_runner.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/interning.h"
#include "pexo/ast/lazy_object.h"
#include "pexo/ast/query_compiler.h"
#include "pexo/ast/same_text.h"
#include "pexo/ast/type_env.h"
#include "pexo/metrics/metrics.h"
#include "pexo/topdown/eval_internal.h"
#include "pexo/types/types.h"
#include "pexo/util/doc.h"

namespace pexo::topdown {
namespace {

using ast::TermPtr;
using ostrel::Status;

// Returned by a continuation to stop an enumeration after the first solution; never leaves the
// operation that asked for it.
const ostrel::Error& StopErr() {
  // Its record is never freed, so copies share it without counting (the signal is copied on every
  // early exit).
  static const ostrel::ErrorRep* rep = new ostrel::ErrorRep("stop");
  static const ostrel::Error* e =
      new ostrel::Error(std::shared_ptr<const ostrel::ErrorRep>(std::shared_ptr<void>(), rep));
  return *e;
}
bool IsStop(const ostrel::Error& e) { return e.SameAs(StopErr()); }
Status Stop() { return ostrel::Unexpected(StopErr()); }

// A built-in can double a string (concat, sprintf, replace, ...) or a collection (array.concat,
// object.union) at each expression of a short query, far past any memory; so a long string or large
// collection result counts against the budget what it adds to the largest of its kind among its
// operands and their elements: one value per kStringBytesPerValue bytes of a string and those bytes,
// one value and a slot's bytes per element of a collection. Smaller results are not looked at.
constexpr size_t kStringBytesPerValue = 16;
constexpr size_t kChargedStringBytes = 4096;
constexpr size_t kChargedArrayElems = 4096;

// The size of `v` if it is of R's kind (a string's bytes, a collection's elements), else 0.
template <class R>
size_t SizeAs(const ast::Value* v) {
  const auto* r = v->As<R>();
  if (r == nullptr) return 0;
  if constexpr (std::is_same_v<R, ast::StringValue>) {
    return r->text().size();
  } else {
    return r->Len();
  }
}

// The largest size of R's kind among `v` and its elements.
template <class R>
size_t Largest(const ast::Value* v) {
  if (v == nullptr) return 0;
  size_t most = SizeAs<R>(v);
  auto elem = [&](const TermPtr& t) { most = std::max(most, SizeAs<R>(t->get())); };
  if (const auto* a = v->As<ast::Array>()) {
    for (size_t i = 0; i < a->Len(); ++i) elem(a->Elem(i));
  } else if (const auto* st = v->As<ast::Set>()) {
    st->Foreach(elem);
  } else if (const auto* o = v->As<ast::Object>()) {
    o->Foreach([&](const TermPtr&, const TermPtr& value) { elem(value); });
  }
  return most;
}

// How much a result of R's kind and `size` adds to the largest of its kind among the operands.
template <class R>
size_t Grown(size_t size, std::span<const TermPtr> operands) {
  size_t had = 0;
  for (const TermPtr& op : operands) had = std::max(had, Largest<R>(op->get()));
  return size > had ? size - had : 0;
}

// What a built-in's result counts against the budget: the values and bytes a long string or a large
// collection adds to the largest of its kind among the operands (a result no larger than what it was
// made from counts nothing).
struct Charge {
  int64_t values = 0;
  int64_t bytes = 0;
};
template <class R>
Charge GrownCollection(const R& r, std::span<const TermPtr> operands, int64_t slot) {
  if (r.Len() < kChargedArrayElems) return {};
  auto grown = static_cast<int64_t>(Grown<R>(r.Len(), operands));
  return {grown, grown * slot};
}
Charge GrownCharge(const ast::Value* result, std::span<const TermPtr> operands) {
  if (const auto* str = result->As<ast::StringValue>(); str != nullptr && str->text().size() >= kChargedStringBytes) {
    auto grown = static_cast<int64_t>(Grown<ast::StringValue>(str->text().size(), operands));
    return {grown / static_cast<int64_t>(kStringBytesPerValue), grown};
  }
  if (const auto* arr = result->As<ast::Array>()) return GrownCollection(*arr, operands, kSlotBytes);
  if (const auto* set = result->As<ast::Set>()) return GrownCollection(*set, operands, 2 * kSlotBytes);
  if (const auto* obj = result->As<ast::StrictObject>()) return GrownCollection(*obj, operands, 2 * kSlotBytes);
  return {};
}

bool IsVarNamed(const ast::Term& t, std::string_view name) {
  const auto* v = t.get()->As<ast::Var>();
  return v != nullptr && ast::SameText(v->name(), name);
}

// The term of a value found in a stored document: a boolean takes the shared term of its value.
TermPtr WalkedTerm(ast::ValuePtr v) {
  if (const auto* b = v->As<ast::Boolean>()) return ast::InternedTerm(b->value());
  return ast::NewTerm(std::move(v));
}

bool IsFalse(const ast::Value& v) {
  const auto* b = v.As<ast::Boolean>();
  return b != nullptr && !b->value();
}

std::string RuleRefText(const ast::Rule& r) {
  auto ref = ast::RuleRef(r);
  if (ref) return (*ref)->String();
  return r.Head ? r.Head->Name : "";
}

std::string frameText(std::string_view s) { return FrameText(s); }

// The declared arity of a built-in and whether it produces a value.
std::pair<size_t, bool> DeclShape(const ast::Builtin* decl, size_t operands) {
  if (!decl->Decl) return {operands, false};
  return {decl->Decl->FuncArgs().Args.size(), decl->Decl->Result() != nullptr};
}

// What a call's operator names: its text and the catalogued built-in and registered implementation
// of that name, cached per thread by the operator's value (held, so that its address is never reused
// while cached). The built-in answers are taken again when a registration changed them.
struct CallTarget {
  ast::ValuePtr keep;
  std::string name;
  uint64_t declGen = ~uint64_t{0};
  uint64_t funcGen = ~uint64_t{0};
  const ast::Builtin* decl = nullptr;
  const BuiltinFunc* fn = nullptr;
  std::pair<size_t, bool> shape{0, false};  // of decl, when decl is set
};

// Entries are never removed while an evaluation runs on the thread (they are referred to across
// nested calls); a full cache is emptied when the next outermost evaluation starts.
struct CallTargets {
  static constexpr size_t kMax = 4096;
  std::unordered_map<const ast::Value*, CallTarget> map;
  int active = 0;  // evaluations running on this thread
};
thread_local CallTargets call_targets;

// The cached target, or (with the cache full) `scratch` filled for this call.
CallTarget& CallTargetOf(const ast::Ref& op, CallTarget& scratch) {
  auto& map = call_targets.map;
  auto it = map.find(&op);
  if (it != map.end()) return it->second;
  CallTarget* t = &scratch;
  if (map.size() < CallTargets::kMax) t = &map.emplace(&op, CallTarget{}).first->second;
  t->keep = op.Share();
  t->name = op.String();
  return *t;
}

// Where a data reference leads through ground keys alone: the rule-tree node with rules it reaches and
// the position after it, or else (node null) the position after the key with which it leaves the rule
// tree (0 when it never does).
struct DataWalk {
  const ast::TreeNode* node = nullptr;
  size_t pos = 0;
  size_t baseAt = 0;
};
DataWalk ResolveDataTarget(const ast::Ref& ref, const ast::TreeNode* data) {
  const ast::TreeNode* node = data;
  size_t pos = 1;
  for (; node != nullptr; ++pos) {
    if (!node->Values.empty()) return {node, pos, 0};
    if (pos == ref.size()) return {};
    const ast::Value* key = ref[pos]->get();
    if (!IsGroundValue(*key)) return {};
    node = node->Child(*key);
  }
  return {nullptr, 0, pos};
}

// The key of the base-document cache for a path below `data` (prefix[0] is `data`): each key's kind
// and length (in seven-bit groups), then its text, so that no two paths share a key. False when a key
// is neither a string nor a number (such a path is never read).
bool BaseKey(std::span<const TermPtr> prefix, std::string& key) {
  key.clear();
  for (size_t i = 1; i < prefix.size(); ++i) {
    const ast::Value* v = prefix[i]->get();
    std::string_view text;
    if (const auto* s = v->As<ast::StringValue>()) {
      key += 's';
      text = s->text();
    } else if (const auto* n = v->As<ast::Number>()) {
      key += 'n';
      text = n->text();
    } else {
      return false;
    }
    size_t len = text.size();
    do {
      key += static_cast<char>((len & 0x7F) | (len > 0x7F ? 0x80 : 0));
      len >>= 7;
    } while (len > 0);
    key += text;
  }
  return true;
}

// The catalogued built-in and the registered implementation the call target names, as of now.
void ResolveBuiltin(CallTarget& t) {
  const uint64_t dg = ast::BuiltinRegistryGeneration();
  if (dg != t.declGen) {
    t.decl = ast::LookupBuiltin(t.name);
    if (t.decl != nullptr) t.shape = DeclShape(t.decl, 0);
    t.declGen = dg;
  }
  const uint64_t fg = BuiltinFuncGeneration();
  if (fg != t.funcGen) {
    t.fn = GetBuiltinFunc(t.name);
    t.funcGen = fg;
  }
}

std::string ConflictLocation(const ast::Location* l) {
  if (l == nullptr) return "<unknown>";
  if (!l->File().empty()) return l->File() + ":" + std::to_string(l->Row);
  return std::to_string(l->Row) + ":" + std::to_string(l->Col);
}

// The ref-head terms of a rule beyond the tree depth at which its rules are listed.
std::span<const TermPtr> HeadSuffix(const ast::Rule& r, size_t depth) {
  const ast::Head& h = *r.Head;
  size_t pkg = r.Module && r.Module->Package ? r.Module->Package->Path->get()->As<ast::Ref>()->size() : 1;
  if (h.Reference.empty()) return {};
  size_t skip = depth > pkg ? depth - pkg : 0;
  if (skip >= h.Reference.size()) return {};
  return std::span<const TermPtr>(h.Reference).subspan(skip);
}

}  // namespace

// What the evaluator reads off a rule-tree node's rules before evaluating them, worked out on the
// node's first evaluation and cached per thread by the node, with the tree watched as for data
// targets.
struct NodePlan {
  // Complete rules only, each head naming the node itself, and no rules below the node: its
  // document is the one value its rules agree on.
  bool complete = false;
  // The node's one rule (a default rule aside) binds a single reference to a variable that is its
  // value, `v = <ref>` with head value v and no else branch. A lookup in its rule index can only ask
  // whether that reference is defined, which the body's only expression asks first, so the lookup is
  // left out and the rule is the candidate, as a lookup that found the reference defined gives it.
  bool alias = false;
  ast::IndexResult aliasCandidates;
  // For an alias: the reference its body binds.
  const ast::Ref* aliasRef = nullptr;
  // The answer of the node's rule index when it is the same whatever the data.
  const ast::IndexResult* fixed = nullptr;
};

// Where a data reference leads when every key from `data` down to the first rule-tree node with rules
// is written as a ground value: that node, the reference position after its key, and the node's plan.
// Resolved once per reference and cached per thread by the reference's value (held, so that its
// address is not reused while cached) together with the tree's `data` node; the tree is watched, so
// that an entry made for a tree that is gone never answers for a new one at the same address. A
// reference that reaches no such node (a base document, a variable key) has no target and takes the
// general walk.
struct DataTarget {
  ast::ValuePtr keep;
  std::weak_ptr<ast::TreeNode> tree;
  const ast::TreeNode* root = nullptr;
  const ast::TreeNode* node = nullptr;
  size_t pos = 0;
  NodePlan plan;
  // Without a node: where the reference leaves the rule tree through ground keys (0 when it does not),
  // and the cache key of the base document read there.
  size_t baseAt = 0;
  std::string baseKey;
};

namespace {

struct DataTargets {
  static constexpr size_t kMax = 4096;
  std::unordered_map<const ast::Ref*, DataTarget> map;
};
thread_local DataTargets data_targets;

// The targets found last, by the reference's address, in front of the map: plain data, so that a read
// costs no thread-local initialisation check.
struct RecentTarget {
  const ast::Ref* ref;
  DataTarget* target;
};
constexpr size_t kRecentTargets = 512;
thread_local RecentTarget recent_targets[kRecentTargets];

// The slot of a reference: its address mixed, so that references allocated close together spread.
inline size_t RecentSlot(const ast::Ref& ref) {
  const uint64_t a = reinterpret_cast<uintptr_t>(&ref);
  return static_cast<size_t>((a * 0x9E3779B97F4A7C15ull) >> 55) % kRecentTargets;
}

void ForgetRecentTargets() {
  for (RecentTarget& r : recent_targets) r = RecentTarget{nullptr, nullptr};
}

struct NodePlanEntry {
  std::weak_ptr<ast::TreeNode> tree;
  const ast::TreeNode* root = nullptr;
  NodePlan plan;
};

struct NodePlans {
  static constexpr size_t kMax = 4096;
  std::unordered_map<const ast::TreeNode*, NodePlanEntry> map;
};
thread_local NodePlans node_plans;

// The reference of an expression `v = <ref>` (either way round) for the variable v, when it reads input
// or data through keys that are all ground scalars; nullptr otherwise.
const ast::Ref* BoundGroundRef(const ast::Expr& e, const ast::Var& v) {
  if (e.Negated || !e.With.empty()) return nullptr;
  const auto* call = e.CallTerms();
  if (call == nullptr || call->size() != 3) return nullptr;
  const auto* op = (*call)[0]->get()->As<ast::Ref>();
  if (op == nullptr || op->size() != 1 || !IsVarNamed(*(*op)[0], "eq")) return nullptr;
  for (int side = 1; side <= 2; ++side) {
    const auto* var = (*call)[side]->get()->As<ast::Var>();
    const auto* ref = (*call)[3 - side]->get()->As<ast::Ref>();
    if (var == nullptr || ref == nullptr || !ast::SameText(var->name(), v.name())) continue;
    if (!IsVarNamed(*(*ref)[0], "input") && !IsVarNamed(*(*ref)[0], "data")) return nullptr;
    for (size_t i = 1; i < ref->size(); ++i) {
      const ast::ValueKind k = (*ref)[i]->get()->kind();
      if (k != ast::ValueKind::kString && k != ast::ValueKind::kNumber) return nullptr;
    }
    return ref;
  }
  return nullptr;
}

NodePlan MakeNodePlan(const ast::TreeNode* node, size_t depth) {
  NodePlan p;
  if (node->Values.empty() || node->NumChildren() > 0) return p;
  const ast::Rule* only = nullptr;
  const ast::Rule* dflt = nullptr;
  size_t rules = 0;
  for (const ast::RulePtr& r : node->Values) {
    for (const ast::Rule* e = r.get(); e != nullptr; e = e->Else.get()) {
      const ast::Head& h = *e->Head;
      if (!h.Args.empty() || h.Key || ast::GetDocKind(h) != ast::DocKind::CompleteDoc) return p;
      if (!HeadSuffix(*e, depth).empty()) return p;
    }
    if (r->Default) {
      dflt = r.get();
    } else {
      only = r.get();
      ++rules;
    }
  }
  p.complete = true;
  if (node->Index) p.fixed = node->Index->Fixed();
  if (rules != 1 || only->Else || only->Body.size() != 1 || !only->Head->Value) return p;
  const auto* v = only->Head->Value->get()->As<ast::Var>();
  if (v == nullptr) return p;
  p.aliasRef = BoundGroundRef(*only->Body[0], *v);
  if (p.aliasRef == nullptr) return p;
  p.alias = true;
  p.aliasCandidates.Rules.push_back(only);
  p.aliasCandidates.Default = dflt;
  p.aliasCandidates.Kind = ast::RuleKind::SingleValueRules;
  return p;
}

}  // namespace

// A resolver that answers the rule index's questions about input and data.
class IndexResolver final : public ast::ValueResolver {
 public:
  explicit IndexResolver(Evaluator& e) : e_(e) {}
  ostrel::Result<ast::ValuePtr> Resolve(const ast::Ref& ref) override {
    e_.StartTimer("eval_op_resolve");
    ostrel::Result<ast::ValuePtr> v = e_.ResolveRef(ref);
    e_.StopTimer("eval_op_resolve");
    return v;
  }

 private:
  Evaluator& e_;
};

Evaluator::Evaluator(Query& q, const ostrel::Context& ctx)
    : q_(q), ctx_(ctx), compiler_(q.compiler_), root_(0), input_(q.input_) {
  bctx_.Context = ctx;
  bctx_.Metrics = q.metrics_;
  instr_ = q.instr_;
  bctx_.Cancel = q.cancel_.get();
  cancel_ = q.cancel_.get();
  if (const EvalLimits* limits = EvalLimitsFrom(ctx);
      limits != nullptr && (limits->MaxValues > 0 || limits->MaxBytes > 0)) {
    values_.emplace(*limits);
    bctx_.Values = &*values_;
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
  if (call_targets.active++ == 0) {
    if (call_targets.map.size() >= CallTargets::kMax) call_targets.map.clear();
    if (data_targets.map.size() >= DataTargets::kMax) {
      ForgetRecentTargets();
      data_targets.map.clear();
    }
    if (node_plans.map.size() >= NodePlans::kMax) node_plans.map.clear();
  }
}

Evaluator::~Evaluator() { --call_targets.active; }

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

void CaptureLocals(Event& e, Bindings& b, const ast::Compiler* compiler, const ast::QueryCompiler* qc,
                   ast::FnRef<TermPtr(const ast::Ref& prefix)> cached) {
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

Status Evaluator::EvalBodyTraced(const ast::Body& body, size_t i, Bindings* b, Cont k) {
  const ast::Expr* e = body[i].get();
  Trace(EvalOp, e, e->Location, {}, nullptr, b);
  bool any = false;
  Status st = EvalExpr(*e, b, [&]() -> Status {
    any = true;
    Status s = EvalBody(body, i + 1, b, k);
    Trace(RedoOp, e, e->Location, {}, nullptr, b);
    return s;
  });
  if (st && !any) Trace(FailOp, e, e->Location, {}, nullptr, b);
  return st;
}

Status Evaluator::CancelStatus() const {
  if (cancel_ != nullptr && cancel_->Cancelled()) {
    return ostrel::Unexpected(topdown::NewError(CancelErr, nullptr, "caller cancelled query execution"));
  }
  if (ctx_.Done()) {
    ostrel::Status err = ctx_.Err();
    ostrel::Error e = err ? ostrel::ErrCanceled() : err.error();
    return ostrel::Unexpected(topdown::NewError(CancelErr, nullptr, e.message(), &e));
  }
  return ostrel::OkStatus();
}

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
  OSTREL_RETURN_IF_ERROR(CheckCancel());
  if (i == body.size()) return k();
  // Each expression of a body runs inside the continuation of the one before it, so a long body nests
  // as deep as it is long: it ends with the depth error before the stack runs out.
  if ((i & 15) == 15 && EvalStackShort()) {
    return ostrel::Unexpected(DepthError(body[i]->Location));
  }
  if (stackTraces_) {
    curExpr_[curQid_] = body[i].get();
    curBindings_[curQid_] = b;
    Status st =
        trace_ ? EvalBodyTraced(body, i, b, k) : EvalExpr(*body[i], b, [&]() { return EvalBody(body, i + 1, b, k); });
    if (!st) {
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
    if (const auto* call = e.CallTerms()) {
      const auto* op = (*call)[0]->get()->As<ast::Ref>();
      if (op != nullptr && op->size() == 1 && call->size() == 3 && IsVarNamed(*(*op)[0], "eq")) {
        return Unify((*call)[1], b, (*call)[2], b, rest);
      }
      return EvalCall(*call, b, rest);
    }
    if (const TermPtr* t = e.SingleTerm(); t != nullptr && (*t)->get()->kind() == ast::ValueKind::kRef) {
      return EvalRef(*static_cast<const ast::Ref*>((*t)->get()), b, [&](const TermPtr& v) -> Status {
        if (IsFalse(*v->get())) return ostrel::OkStatus();
        return rest();
      });
    }
  }
  return EvalExpr(e, b, rest);
}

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
  if (std::holds_alternative<std::shared_ptr<ast::SomeDecl>>(e.Terms)) return k();
  if (const auto* ev = std::get_if<std::shared_ptr<ast::Every>>(&e.Terms)) return EvalEvery(**ev, b, k);
  if (const auto* land = std::get_if<std::shared_ptr<ast::LogicalAnd>>(&e.Terms)) {
    OSTREL_ASSIGN_OR_RETURN(bool l, FindOne((*land)->Lhs, b));
    if (!l) return ostrel::OkStatus();
    OSTREL_ASSIGN_OR_RETURN(bool r, FindOne((*land)->Rhs, b));
    return r ? k() : ostrel::OkStatus();
  }
  if (const auto* lor = std::get_if<std::shared_ptr<ast::LogicalOr>>(&e.Terms)) {
    OSTREL_ASSIGN_OR_RETURN(bool l, FindOne((*lor)->Lhs, b));
    if (!l) {
      OSTREL_ASSIGN_OR_RETURN(bool r, FindOne((*lor)->Rhs, b));
      if (!r) return ostrel::OkStatus();
    }
    return k();
  }
  return ostrel::OkStatus();
}

ostrel::Result<bool> Evaluator::FindOne(const ast::Body& body, Bindings* b) {
  bool found = false;
  Status st = EvalBody(body, 0, b, [&]() -> Status {
    found = true;
    return Stop();
  });
  if (!st && !IsStop(st.error())) return ostrel::Unexpected(st.error());
  return found;
}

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

Status Evaluator::EvalEvery(const ast::Every& ev, Bindings* b, Cont k) {
  return EvalTerm(ev.Domain, b, [&](const TermPtr& domain) -> Status {
    const ast::Value* d = domain->get();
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
      bool ok = false;
      auto body = [&]() -> Status {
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
    if (cvar != nullptr && ab == cb && avar->name() == cvar->name()) return k();
    TermPtr keep = a;  // the binding outlives the reference into the bindings
    ab->Bind(keep, c, cb);
    Status st = k();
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
  if (avar != nullptr || cvar != nullptr) return ostrel::OkStatus();
  if (IsGroundValue(*av) && IsGroundValue(*cv)) {
    return ast::ValueEqual(*av, *cv) ? k() : ostrel::OkStatus();
  }
  if (const auto* aa = av->As<ast::Array>()) {
    const auto* ca = cv->As<ast::Array>();
    if (ca == nullptr || ca->Len() != aa->Len()) return ostrel::OkStatus();
    return UnifyArrays(*aa, ab, *ca, cb, 0, k);
  }
  if (const auto* ao = av->As<ast::Object>()) {
    const auto* co = cv->As<ast::Object>();
    if (co == nullptr || co->Len() != ao->Len()) return ostrel::OkStatus();
    std::vector<TermPtr> keys = ao->Keys();
    return UnifyObjects(*ao, ab, *co, cb, keys, 0, k);
  }
  // Sets and anything else unify only when equal once plugged.
  TermPtr pa = Plug(a, ab);
  TermPtr pc = Plug(c, cb);
  if (pa->IsGround() && pc->IsGround() && ast::ValueEqual(*pa->get(), *pc->get())) return k();
  return ostrel::OkStatus();
}

Status Evaluator::UnifyArrays(const ast::Array& a, Bindings* ab, const ast::Array& c, Bindings* cb, size_t i, Cont k) {
  if (i == a.Len()) return k();
  if (i + 1 == a.Len()) return Unify(a.Elem(i), ab, c.Elem(i), cb, k);
  return Unify(a.Elem(i), ab, c.Elem(i), cb, [&]() { return UnifyArrays(a, ab, c, cb, i + 1, k); });
}

Status Evaluator::UnifyObjects(const ast::Object& a, Bindings* ab, const ast::Object& c, Bindings* cb,
                               const std::vector<TermPtr>& keys, size_t i, Cont k) {
  if (i == keys.size()) return k();
  TermPtr key = Plug(keys[i], ab);
  TermPtr cv = c.Get(*key);
  if (!cv) return ostrel::OkStatus();
  TermPtr av = a.Get(*keys[i]);
  return Unify(av, ab, cv, cb, [&]() { return UnifyObjects(a, ab, c, cb, keys, i + 1, k); });
}

// Terms.

template <class List>
Status Evaluator::EvalTermList(const TermPtr* terms, size_t n, size_t i, Bindings* b, List& out, Cont k) {
  if (i == n) return k();
  return EvalTerm(terms[i], b, [&](const TermPtr& v) -> Status {
    out.push_back(v);
    Status st = EvalTermList(terms, n, i + 1, b, out, k);
    out.pop_back();
    return st;
  });
}

Status Evaluator::EvalTerm(const TermPtr& t0, Bindings* b0, ValCont k) {
  const auto applied = Bindings::Apply(t0, b0);
  const auto& tp = applied.first;
  Bindings* const b = applied.second;
  const TermPtr& t = *tp;
  const ast::Value* v = t->get();
  if (!NeedsEval(*v) && IsGroundValue(*v)) return k(t);
  switch (v->kind()) {
    case ast::ValueKind::kVar:
      return k(t);
    case ast::ValueKind::kRef:
      return EvalRef(*v->As<ast::Ref>(), b, k);
    case ast::ValueKind::kCall: {
      const auto* call = v->As<ast::Call>();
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
      std::vector<TermPtr> flat;
      o->Foreach([&](const TermPtr& key, const TermPtr& val) {
        flat.push_back(key);
        flat.push_back(val);
      });
      std::vector<TermPtr> out;
      return EvalTermList(flat.data(), flat.size(), 0, b, out, [&]() {
        std::vector<ast::TermPair> pairs;
        for (size_t i = 0; i + 1 < out.size(); i += 2) pairs.emplace_back(out[i], out[i + 1]);
        return k(ast::ObjectTerm(pairs));
      });
    }
    default:
      return k(Plug(t, b));
  }
}

Status Evaluator::EvalComprehension(const TermPtr& t, Bindings* b, ValCont k) {
  if (EnterTooDeep()) {
    --depth_;
    return ostrel::Unexpected(DepthError(t->Loc()));
  }
  struct DepthGuard {
    int& d;
    ~DepthGuard() { --d; }
  } guard{depth_};
  const ast::Value* v = t->get();
  {
    OSTREL_ASSIGN_OR_RETURN(TermPtr cached, IndexedComprehension(t, b));
    if (cached) return k(cached);
    CounterIncr("eval_op_comprehension_cache_miss");
  }
  if (const auto* ac = v->As<ast::ArrayComprehension>()) {
    std::vector<TermPtr> out;
    OSTREL_RETURN_IF_ERROR(EvalBody(ac->Body, 0, b, [&]() -> Status {
      return EvalTerm(ac->Term, b, [&](const TermPtr& x) -> Status {
        TermPtr e = Plug(x, b);
        OSTREL_RETURN_IF_ERROR(TakeHeld(t->Loc(), *e->get()));
        out.push_back(std::move(e));
        return ostrel::OkStatus();
      });
    }));
    return k(ast::NewTerm(ast::NewArray(std::move(out)))->SetLocation(t->Loc()));
  }
  if (const auto* sc = v->As<ast::SetComprehension>()) {
    ast::Rc<ast::Set> out = ast::NewSet();
    OSTREL_RETURN_IF_ERROR(EvalBody(sc->Body, 0, b, [&]() -> Status {
      return EvalTerm(sc->Term, b, [&](const TermPtr& x) -> Status {
        TermPtr e = Plug(x, b);
        OSTREL_RETURN_IF_ERROR(TakeHeld(t->Loc(), *e->get()));
        out->Add(std::move(e));
        return ostrel::OkStatus();
      });
    }));
    return k(ast::NewTerm(out)->SetLocation(t->Loc()));
  }
  if (const auto* oc = v->As<ast::ObjectComprehension>()) {
    ast::Rc<ast::StrictObject> out = ast::NewObject();
    OSTREL_RETURN_IF_ERROR(EvalBody(oc->Body, 0, b, [&]() -> Status {
      return EvalTerm(oc->Key, b, [&](const TermPtr& key) {
        return EvalTerm(oc->Value, b, [&](const TermPtr& val) -> Status {
          TermPtr pk = Plug(key, b);
          TermPtr pv = Plug(val, b);
          OSTREL_RETURN_IF_ERROR(TakeHeld(t->Loc(), *pk->get()));
          OSTREL_RETURN_IF_ERROR(TakeHeld(t->Loc(), *pv->get(), 0));
          TermPtr existing = out->Get(*pk);
          if (existing && !ast::ValueEqual(*existing->get(), *pv->get())) {
            return ostrel::Unexpected(topdown::NewError(ConflictErr, oc->Key->Loc(), "object keys must be unique"));
          }
          out->Insert(pk, pv);
          return ostrel::OkStatus();
        });
      });
    }));
    return k(ast::NewTerm(out)->SetLocation(t->Loc()));
  }
  return ostrel::Unexpected(topdown::NewError(InternalErr, t->Loc(), "illegal comprehension type"));
}

ostrel::Result<TermPtr> Evaluator::IndexedComprehension(const TermPtr& t, Bindings* b) {
  const ast::ComprehensionIndex* idx = nullptr;
  if (q_.queryCompiler_ != nullptr) {
    idx = q_.queryCompiler_->ComprehensionIndex(t.get());
  } else if (compiler_ != nullptr) {
    idx = compiler_->ComprehensionIndex(t.get());
  }
  if (idx == nullptr || idx->Keys.empty()) {
    CounterIncr("eval_op_comprehension_cache_skip");
    return TermPtr();
  }
  std::vector<TermPtr> keys;
  keys.reserve(idx->Keys.size());
  for (const TermPtr& kt : idx->Keys) {
    TermPtr kv = Plug(kt, b);
    if (!kv->IsGround()) return TermPtr();
    keys.push_back(std::move(kv));
  }
  auto it = ccache_.find(t.get());
  if (it == ccache_.end()) {
    // One evaluation of the body in a binding list of its own: the keys take their values from the
    // body, and every solution lands in the group of its key values.
    CompTree tree;
    const ast::Value* v = t->get();
    const ast::Body* body = nullptr;
    if (const auto* ac = v->As<ast::ArrayComprehension>()) body = &ac->Body;
    if (const auto* sc = v->As<ast::SetComprehension>()) body = &sc->Body;
    const auto* oc = v->As<ast::ObjectComprehension>();
    if (oc != nullptr) body = &oc->Body;
    if (body == nullptr) return TermPtr();
    Bindings cb(nextID_++);
    std::unordered_map<std::vector<TermPtr>, std::vector<TermPtr>, KeyHash, KeyEq> arrays;
    Status st = EvalBody(*body, 0, &cb, [&]() -> Status {
      std::vector<TermPtr> kv;
      kv.reserve(idx->Keys.size());
      for (const TermPtr& kt : idx->Keys) {
        TermPtr x = Plug(kt, &cb);
        if (!x->IsGround()) {
          tree.usable = false;
          return Stop();
        }
        kv.push_back(std::move(x));
      }
      OSTREL_RETURN_IF_ERROR(TakeValue(t->Loc()));
      auto element = [&](const TermPtr& e) -> ostrel::Result<TermPtr> {
        TermPtr x = Plug(e, &cb);
        if (!x->IsGround() || NeedsEval(*x->get())) {
          // The element depends on something the body does not bind: only full evaluation is exact.
          tree.usable = false;
          return ostrel::Unexpected(StopErr());
        }
        OSTREL_RETURN_IF_ERROR(TakeHeld(t->Loc(), *x->get(), 0));
        return x;
      };
      if (const auto* ac = v->As<ast::ArrayComprehension>()) {
        OSTREL_ASSIGN_OR_RETURN(TermPtr x, element(ac->Term));
        arrays[kv].push_back(std::move(x));
      } else if (const auto* sc = v->As<ast::SetComprehension>()) {
        OSTREL_ASSIGN_OR_RETURN(TermPtr x, element(sc->Term));
        CompGroup& g = tree.groups[kv];
        if (!g.value) g.value = ast::NewTerm(ast::NewSet());
        g.value->get()->As<ast::Set>()->Add(x);
      } else {
        OSTREL_ASSIGN_OR_RETURN(TermPtr key, element(oc->Key));
        OSTREL_ASSIGN_OR_RETURN(TermPtr val, element(oc->Value));
        CompGroup& g = tree.groups[kv];
        if (!g.value) g.value = ast::NewTerm(ast::NewObject());
        auto* obj = g.value->get()->As<ast::Object>();
        // The same check as full evaluation, kept per group so that only a lookup of that group fails.
        TermPtr existing = obj->Get(*key);
        if (existing && !ast::ValueEqual(*existing->get(), *val->get())) g.conflict = true;
        obj->Insert(key, val);
      }
      return ostrel::OkStatus();
    });
    if (!st && !IsStop(st.error())) return ostrel::Unexpected(st.error());
    if (!tree.usable) {
      tree.groups.clear();
    } else {
      for (auto& [kv, elems] : arrays) tree.groups[kv].value = ast::NewTerm(ast::NewArray(std::move(elems)));
    }
    it = ccache_.emplace(t.get(), std::move(tree)).first;
    CounterIncr("eval_op_comprehension_cache_build");
  } else {
    CounterIncr("eval_op_comprehension_cache_hit");
  }
  const CompTree& tree = it->second;
  if (!tree.usable) return TermPtr();
  auto g = tree.groups.find(keys);
  if (g == tree.groups.end()) return TermPtr();
  if (g->second.conflict) {
    const auto* oc = t->get()->As<ast::ObjectComprehension>();
    return ostrel::Unexpected(
        topdown::NewError(ConflictErr, oc != nullptr ? oc->Key->Loc() : t->Loc(), "object keys must be unique"));
  }
  // A shared collection: nothing downstream changes a value it did not make.
  return ast::NewTerm(g->second.value->value())->SetLocation(t->Loc());
}

// References.

inline const DataTarget& Evaluator::DataTargetOf(const ast::Ref& ref) {
  const RecentTarget& recent = recent_targets[RecentSlot(ref)];
  if (recent.ref == &ref && recent.target->root == dataNode_ && !recent.target->tree.expired()) return *recent.target;
  return FindDataTarget(ref);
}

const DataTarget& Evaluator::FindDataTarget(const ast::Ref& ref) {
  RecentTarget& recent = recent_targets[RecentSlot(ref)];
  auto& map = data_targets.map;
  // Entries in use are never removed while an evaluation runs on the thread: one is replaced only
  // when its tree is gone (an evaluation in progress holds its own tree), and the cache is emptied only
  // when an outermost evaluation starts. An entry for another live tree, or one past the limit, has a
  // target that lives as long as this evaluation.
  auto it = map.find(&ref);
  DataTarget* t = nullptr;
  if (it != map.end()) {
    DataTarget& found = it->second;
    if (found.root == dataNode_ && !found.tree.expired()) {
      recent = RecentTarget{&ref, &found};
      return found;
    }
    if (found.tree.expired()) {
      ForgetRecentTargets();
      t = &found;
    }
  } else if (map.size() < DataTargets::kMax) {
    t = &map[&ref];
  }
  if (t == nullptr) {
    spillTargets_.push_back(std::make_unique<DataTarget>());
    t = spillTargets_.back().get();
  } else {
    recent = RecentTarget{&ref, t};
  }
  const DataWalk w = ResolveDataTarget(ref, dataNode_);
  *t = DataTarget{ref.Share(), compiler_->RuleTree, dataNode_, w.node, w.pos, {}, 0, {}};
  if (w.node != nullptr) t->plan = MakeNodePlan(w.node, w.pos);
  if (w.baseAt != 0 && BaseKey(ref.span().first(w.baseAt), t->baseKey)) t->baseAt = w.baseAt;
  return *t;
}

Status Evaluator::EvalRef(const ast::Ref& ref, Bindings* b, ValCont k) {
  const TermPtr& head = ref[0];
  if (const auto* hv = head->get()->As<ast::Var>()) {
    const BoundValue* bound = b != nullptr && b->size() != 0 ? b->Get(*hv) : nullptr;
    if (bound == nullptr) {
      if (hv->name() == "data") {
        if (!dataNodeSet_) {
          if (compiler_ && compiler_->RuleTree) dataNode_ = compiler_->RuleTree->Child(*head->get());
          dataNodeSet_ = true;
        }
        // Without `with` replacements of data in force, a reference to a rule's document through
        // ground keys goes straight to the node it names.
        if (dataNode_ != nullptr && dataOverrides_.empty()) {
          if (const DataTarget& t = DataTargetOf(ref); t.node != nullptr) {
            if (const TermPtr* hit = vcache_.Find(t.node)) {
              CounterIncr("eval_op_virtual_cache_hit");
              if (!*hit) return ostrel::OkStatus();
              return WalkRef(*hit, ref, t.pos, b, k);
            }
            TermPtr doc;
            if (t.plan.complete) {
              // VirtualDoc of a node without rules below it and no replacements in force: its path is
              // the reference's own first terms.
              CounterIncr("eval_op_virtual_cache_miss");
              OSTREL_ASSIGN_OR_RETURN(doc, CompleteDoc(t.node, ref.span().first(t.pos), t.plan));
              vcache_.Insert(t.node, doc);
            } else {
              DocPath prefix;
              for (size_t i = 0; i < t.pos; ++i) prefix.push_back(ref[i]);
              OSTREL_ASSIGN_OR_RETURN(doc, VirtualDoc(t.node, prefix));
            }
            if (!doc) return ostrel::OkStatus();
            return WalkRef(doc, ref, t.pos, b, k);
          } else if (t.baseAt != 0) {
            // The reference leaves the rule tree through ground keys: the walk of EvalTree would reach
            // its base document and continue there; no replacements are in force.
            OSTREL_ASSIGN_OR_RETURN(TermPtr base, ReadBaseKeyed(ref.span().first(t.baseAt), t.baseKey));
            if (!base) return ostrel::OkStatus();
            return WalkRef(base, ref, t.baseAt, b, k);
          }
        }
        DocPath prefix;
        prefix.push_back(head);
        return EvalTree(ref, 1, dataNode_, b, prefix, k);
      }
      if (hv->name() == "input") {
        if (!input_) return ostrel::OkStatus();
        return WalkRef(input_, ref, 1, b, k);
      }
      return ostrel::OkStatus();
    }
  }
  return EvalTerm(head, b, [&](const TermPtr& h) { return WalkRef(h, ref, 1, b, k); });
}

void Evaluator::DocKeys(const ast::Value& doc, std::vector<TermPtr>& out) const {
  if (const auto* a = doc.As<ast::Array>()) {
    for (size_t i = 0; i < a->Len(); ++i) out.push_back(ast::IntNumberTerm(static_cast<int64_t>(i)));
  } else if (const auto* o = doc.As<ast::Object>()) {
    std::vector<TermPtr> keys = o->Keys();
    out.insert(out.end(), keys.begin(), keys.end());
  } else if (const auto* s = doc.As<ast::Set>()) {
    s->Foreach([&](const TermPtr& m) { out.push_back(m); });
  }
}

Status Evaluator::WalkRef(const TermPtr& cur, const ast::Ref& ref, size_t pos, Bindings* b, ValCont k) {
  if (pos == ref.size()) return k(cur);
  auto [kp, kb] = Bindings::Apply(ref[pos], b);
  const ast::Value* kv = (*kp)->get();
  if (IsGroundValue(*kv)) {
    if (cur->get()->kind() == ast::ValueKind::kLazyObject) {
      const auto* lazy = static_cast<const ast::LazyObj*>(cur->get());
      if (!lazy->converted()) {
        if (const auto* first = kv->As<ast::StringValue>()) {
          // Ground keys into a stored document that nothing has converted yet are followed through
          // the members it keeps (made on the first walk only).
          ast::LazyObj::Walked w = lazy->WalkKeys(*first, [&](size_t i) -> const ast::StringValue* {
            if (pos + i >= ref.size()) return nullptr;
            return (*Bindings::Apply(ref[pos + i], b).first)->get()->As<ast::StringValue>();
          });
          if (!w.term) return ostrel::OkStatus();
          return WalkRef(w.term, ref, pos + w.used, b, k);
        }
      }
    }
    if (cur->get()->kind() == ast::ValueKind::kLazyObject && pos + 1 < ref.size()) {
      // Ground keys into a stored document are followed value by value; only where the walk stops
      // does the value get a term.
      ast::ValuePtr v = cur->value();
      const TermPtr* key = kp;
      for (;;) {
        ostrel::Result<ast::ValuePtr> next = v->Find(ast::TermSpan(key, 1));
        if (!next) return ostrel::OkStatus();
        v = *std::move(next);
        if (++pos == ref.size() || v->kind() != ast::ValueKind::kLazyObject) break;
        key = Bindings::Apply(ref[pos], b).first;
        if (!IsGroundTerm(**key)) break;
      }
      return WalkRef(WalkedTerm(std::move(v)), ref, pos, b, k);
    }
    TermPtr next = cur->Get(*kp);
    if (!next) return ostrel::OkStatus();
    return WalkRef(next, ref, pos + 1, b, k);
  }
  if (NeedsEval(*kv)) {
    return EvalTerm(*kp, kb, [&](const TermPtr& key) -> Status {
      if (!IsGroundTerm(*key)) return ostrel::OkStatus();
      TermPtr next = cur->Get(key);
      if (!next) return ostrel::OkStatus();
      return WalkRef(next, ref, pos + 1, b, k);
    });
  }
  const ast::Value* cv = cur->get();
  if (const auto* s = cv->As<ast::Set>()) {
    // A set member stands for itself: the key is the member.
    std::vector<TermPtr> members;
    s->Foreach([&](const TermPtr& m) { members.push_back(m); });
    for (const TermPtr& m : members) {
      OSTREL_RETURN_IF_ERROR(Unify(*kp, kb, m, nullptr, [&]() { return WalkRef(m, ref, pos + 1, b, k); }));
    }
    return ostrel::OkStatus();
  }
  if (const auto* a = cv->As<ast::Array>()) {
    // The indexes in order, without a list of them (an array's length does not change).
    for (size_t i = 0; i < a->Len(); ++i) {
      TermPtr key = ast::IntNumberTerm(static_cast<int64_t>(i));
      const TermPtr& next = a->Elem(i);
      OSTREL_RETURN_IF_ERROR(Unify(*kp, kb, key, nullptr, [&]() { return WalkRef(next, ref, pos + 1, b, k); }));
    }
    return ostrel::OkStatus();
  }
  std::vector<TermPtr> keys;
  DocKeys(*cv, keys);
  for (const TermPtr& key : keys) {
    TermPtr next = cur->Get(key);
    if (!next) continue;
    OSTREL_RETURN_IF_ERROR(Unify(*kp, kb, key, nullptr, [&]() { return WalkRef(next, ref, pos + 1, b, k); }));
  }
  return ostrel::OkStatus();
}

// Documents.

const TermPtr* Evaluator::OverrideAt(PathSpan prefix) const {
  for (auto it = dataOverrides_.rbegin(); it != dataOverrides_.rend(); ++it) {
    if (it->path.size() + 1 > prefix.size()) continue;
    bool match = true;
    for (size_t i = 0; i < it->path.size() && match; ++i) {
      match = ast::ValueEqual(*it->path[i]->get(), *prefix[i + 1]->get());
    }
    if (match) {
      // The override sits at or above the prefix.
      return &it->value;
    }
  }
  return nullptr;
}

ostrel::Result<TermPtr> Evaluator::OverridesBelow(PathSpan prefix, TermPtr doc) {
  std::vector<std::pair<TermPtr, TermPtr>> pairs;
  for (const DataOverride& o : dataOverrides_) {
    if (o.path.size() + 1 <= prefix.size()) continue;
    bool match = true;
    for (size_t i = 1; i < prefix.size() && match; ++i) {
      match = ast::ValueEqual(*o.path[i - 1]->get(), *prefix[i]->get());
    }
    if (!match) continue;
    std::vector<TermPtr> target{ast::VarTerm("data")};
    target.insert(target.end(), o.path.begin() + static_cast<ptrdiff_t>(prefix.size() - 1), o.path.end());
    pairs.emplace_back(ast::RefTerm(ast::TermList(std::move(target))), o.value);
  }
  if (pairs.empty()) return doc;
  return mergeTermWithValues(doc, pairs);
}

Status Evaluator::EvalTree(const ast::Ref& ref, size_t pos, const ast::TreeNode* node, Bindings* b, DocPath& prefix,
                           ValCont k) {
  // Ground keys are followed in this loop; the keys it adds to the prefix come off on every way out.
  struct Pushed {
    DocPath& prefix;
    size_t n = 0;
    ~Pushed() {
      for (; n > 0; --n) prefix.pop_back();
    }
  } pushed{prefix};
  for (;; ++pos) {
    if (!dataOverrides_.empty()) {
      if (const TermPtr* ov = OverrideAt(prefix)) {
        // Walk the replacement from the override's own position.
        const DataOverride* found = nullptr;
        for (auto it = dataOverrides_.rbegin(); it != dataOverrides_.rend(); ++it) {
          if (&it->value == ov) found = &*it;
        }
        size_t from = found->path.size() + 1;
        // The keys between the override and pos are ground and were already matched.
        TermPtr cur = *ov;
        for (size_t i = from; i < pos; ++i) {
          cur = cur->Get(prefix[i]);
          if (!cur) return ostrel::OkStatus();
        }
        return WalkRef(cur, ref, pos, b, k);
      }
    }
    // A hidden node (the engine's "system" package) is left out of its parents' extents only; a
    // reference that names it reaches its rules.
    if (node != nullptr && !node->Values.empty()) {
      OSTREL_ASSIGN_OR_RETURN(TermPtr doc, VirtualDoc(node, prefix));
      if (!doc) return ostrel::OkStatus();
      return WalkRef(doc, ref, pos, b, k);
    }
    if (pos == ref.size()) {
      OSTREL_ASSIGN_OR_RETURN(TermPtr doc, Extent(node, prefix));
      if (!doc) return ostrel::OkStatus();
      return k(doc);
    }
    if (node == nullptr) {
      // Below the root, a ground key is read from the store directly: the root as a whole hides the
      // engine's "system" documents, which a reference that names them must still reach (a compiler
      // that was never compiled has no rule tree, so every data reference starts here).
      if (prefix.size() == 1) {
        auto [kp, kb] = Bindings::Apply(ref[pos], b);
        if (IsGroundTerm(**kp)) {
          prefix.push_back(*kp);
          ++pushed.n;
          continue;
        }
      }
      OSTREL_ASSIGN_OR_RETURN(TermPtr base, ReadBase(prefix));
      if (!base) return ostrel::OkStatus();
      OSTREL_ASSIGN_OR_RETURN(base, OverridesBelow(prefix, base));
      if (!base) return ostrel::OkStatus();
      return WalkRef(base, ref, pos, b, k);
    }
    auto [kp, kb] = Bindings::Apply(ref[pos], b);
    if (IsGroundTerm(**kp)) {
      node = node->Child(*(*kp)->get());
      prefix.push_back(*kp);
      ++pushed.n;
      continue;
    }
    return EnumerateTree(ref, pos, node, *kp, kb, b, prefix, k);
  }
}

Status Evaluator::EnumerateTree(const ast::Ref& ref, size_t pos, const ast::TreeNode* node, const TermPtr& var,
                                Bindings* kb, Bindings* b, DocPath& prefix, ValCont k) {
  const TermPtr* kp = &var;
  // Enumerate the base document's keys, then the rule keys it lacks.
  OSTREL_ASSIGN_OR_RETURN(TermPtr base, ReadBase(prefix));
  std::vector<TermPtr> keys;
  if (base) DocKeys(*base->get(), keys);
  size_t nbase = keys.size();
  for (const ast::ValuePtr& key : node->Sorted) {
    TermPtr kt = ast::NewTerm(key);
    if (base && base->Get(kt)) continue;
    keys.push_back(kt);
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    const TermPtr& key = keys[i];
    OSTREL_RETURN_IF_ERROR(Unify(*kp, kb, key, nullptr, [&]() -> Status {
      prefix.push_back(key);
      Status st = i < nbase ? (node->Child(*key->get()) ? EvalTree(ref, pos + 1, node->Child(*key->get()), b, prefix, k)
                                                        : WalkRef(base->Get(key), ref, pos + 1, b, k))
                            : EvalTree(ref, pos + 1, node->Child(*key->get()), b, prefix, k);
      prefix.pop_back();
      return st;
    }));
  }
  return ostrel::OkStatus();
}

namespace {

// The document `over` laid over `base`: where both hold an object the entries are merged key by key,
// anywhere else `over` wins.
TermPtr MergeOver(const TermPtr& base, const TermPtr& over) {
  if (!base) return over;
  if (!over) return base;
  const auto* bo = base->get()->As<ast::Object>();
  const auto* oo = over->get()->As<ast::Object>();
  if (bo == nullptr || oo == nullptr) return over;
  ast::Rc<ast::StrictObject> out = ast::NewObjectWithCapacity(bo->Len() + oo->Len());
  bo->Foreach([&](const TermPtr& k, const TermPtr& v) { out->Insert(k, v); });
  oo->Foreach([&](const TermPtr& k, const TermPtr& v) { out->Insert(k, MergeOver(out->Get(*k), v)); });
  return ast::NewTerm(out);
}

}  // namespace

ostrel::Result<Evaluator::ExternalRead> Evaluator::ResolveExternal(PathSpan prefix) {
  const Query::ResolverNode* node = q_.external_.get();
  std::shared_ptr<metrics::Timer> timer;
  if (q_.metrics_ != nullptr) {
    timer = q_.metrics_->Timer("lirra_external_resolve");
    timer->Start();
  }
  struct StopTimer {
    std::shared_ptr<metrics::Timer>& t;
    ~StopTimer() {
      if (t) t->Stop();
    }
  } stop{timer};
  for (size_t i = 0; i < prefix.size(); ++i) {
    node = node->Child(*prefix[i]->get());
    if (node == nullptr) return ExternalRead{ExternalRead::kNone, nullptr};
    if (!node->r) continue;
    OSTREL_ASSIGN_OR_RETURN(TermPtr v, CallResolver(*node, prefix.first(i + 1)));
    if (!v) return ExternalRead{ExternalRead::kResolved, nullptr};
    ostrel::Result<ast::ValuePtr> found = v->get()->Find(prefix.subspan(i + 1));
    if (!found) return ExternalRead{ExternalRead::kResolved, nullptr};
    return ExternalRead{ExternalRead::kResolved, ast::NewTerm(*found)};
  }
  std::vector<TermPtr> path(prefix.begin(), prefix.end());
  OSTREL_ASSIGN_OR_RETURN(TermPtr tree, MakeResolverTree(*node, path));
  return ExternalRead{ExternalRead::kAbove, std::move(tree)};
}

ostrel::Result<TermPtr> Evaluator::CallResolver(const Query::ResolverNode& node, std::span<const TermPtr> ref) {
  TermPtr refTerm = ast::RefTerm(ast::TermList(ref));
  if (trace_) Trace(WasmOp, std::monostate{}, nullptr, {}, refTerm);
  if (!dataOverrides_.empty()) {
    static const ostrel::Error* withErr = new ostrel::Error(
        topdown::NewError(InternalErr, nullptr, "wasm cannot be executed when 'with' statements are in-scope"));
    return ostrel::Unexpected(*withErr);
  }
  resolver::Input in;
  in.Ref = refTerm;
  in.Input = input_;
  // The registry belongs to the caller of the run; the resolver only borrows it for this call.
  if (q_.metrics_ != nullptr) in.Metrics = std::shared_ptr<metrics::Metrics>(std::shared_ptr<void>(), q_.metrics_);
  OSTREL_ASSIGN_OR_RETURN(resolver::Result r, node.r->Eval(ctx_, in));
  if (!r.Value) return TermPtr();
  return ast::NewTerm(r.Value);
}

ostrel::Result<TermPtr> Evaluator::MakeResolverTree(const Query::ResolverNode& node, std::vector<TermPtr>& path) {
  if (node.r) return CallResolver(node, path);
  ast::Rc<ast::StrictObject> out = ast::NewObjectWithCapacity(node.children.size());
  for (const auto& [key, child] : node.children) {
    path.push_back(ast::NewTerm(key));
    ostrel::Result<TermPtr> v = MakeResolverTree(*child, path);
    path.pop_back();
    if (!v) return v;
    if (*v) out->Insert(ast::NewTerm(key), *v);
  }
  return ast::NewTerm(out);
}

ostrel::Result<TermPtr> Evaluator::ReadBase(PathSpan prefix) {
  if (!q_.external_ && (q_.store_ == nullptr || q_.txn_ == nullptr)) return TermPtr();
  std::string key;
  if (!BaseKey(prefix, key)) return TermPtr();
  return ReadBaseKeyed(prefix, key);
}

ostrel::Result<TermPtr> Evaluator::ReadBaseKeyed(PathSpan prefix, const std::string& key) {
  if (!q_.external_ && (q_.store_ == nullptr || q_.txn_ == nullptr)) return TermPtr();
  if (const TermPtr* hit = baseCache_.Find(key)) {
    CounterIncr("eval_op_base_cache_hit");
    return *hit;
  }
  CounterIncr("eval_op_base_cache_miss");
  // A path at or below a mounted resolver is answered by the resolver alone. A path above mounts
  // reads the stored document too, with the resolvers' documents laid over it, so that `data.x` and
  // `data.x.w` never disagree about what is stored.
  TermPtr external;
  if (q_.external_) {
    OSTREL_ASSIGN_OR_RETURN(ExternalRead ext, ResolveExternal(prefix));
    if (ext.kind == ExternalRead::kResolved) {
      if (ext.value) baseCache_.Insert(key, ext.value);
      return ext.value;
    }
    external = std::move(ext.value);
  }
  // Without resolvers the document depends on the stored data alone: readers of one state of the data
  // share what was made from it (the lazy object of a stored document and the members it converted).
  storage::ReadCache* shared = nullptr;
  if (!q_.external_ && q_.store_ != nullptr && q_.txn_ != nullptr) {
    shared = q_.store_->ReadCacheOf(*q_.txn_);
    if (shared != nullptr) {
      if (const TermPtr* kept = shared->Find(key)) {
        baseCache_.Insert(key, *kept);
        return *kept;
      }
    }
  }
  TermPtr out;
  if (q_.store_ != nullptr && q_.txn_ != nullptr) {
    // The segments' room is kept per thread for the next read.
    thread_local std::vector<std::string> room;
    std::vector<std::string> segs = std::move(room);
    segs.resize(prefix.size() - 1);
    for (size_t i = 1; i < prefix.size(); ++i) {
      const ast::Value* v = prefix[i]->get();
      if (const auto* s = v->As<ast::StringValue>()) {
        segs[i - 1].assign(s->text());
      } else {
        segs[i - 1].assign(v->As<ast::Number>()->text());
      }
    }
    storage::Path path(std::move(segs));
    ostrel::Result<storage::Document> d = q_.store_->ReadCompact(ctx_, *q_.txn_, path);
    room = std::move(path).TakeSegments();
    if (!d) {
      if (!storage::IsNotFound(d.error())) return ostrel::Unexpected(d.error());
    } else if (d->ast) {
      out = ast::NewTerm(d->ast);
    } else if (util::IsObject(d->native)) {
      // The engine's own documents under "system" are not part of `data` as policies see it.
      if (prefix.size() == 1 && util::HasMember(d->native, "system")) {
        d->native = util::WithoutMember(d->native, "system");
      }
      out = ast::NewTerm(ast::LazyObj::New(d->native, d->compact));
    } else {
      OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr v, ast::InterfaceToValue(d->native));
      out = ast::NewTerm(v);
    }
  }
  if (out && prefix.size() == 1) {
    // The same for stores that give policy values.
    if (const auto* o = out->get()->As<ast::Object>()) {
      TermPtr sys = ast::StringTerm("system");
      if (o->Get(*sys)) {
        ast::Rc<ast::StrictObject> copy = ast::NewObjectWithCapacity(o->Len());
        o->Foreach([&](const TermPtr& k2, const TermPtr& v2) {
          if (!ast::ValueEqual(*k2->get(), *sys->get())) copy->Insert(k2, v2);
        });
        out = ast::NewTerm(copy);
      }
    }
  }
  if (external) out = MergeOver(out, external);
  if (!out) return out;  // an undefined document is looked up again on the next read
  if (shared != nullptr) out = shared->Add(key, std::move(out));
  baseCache_.Insert(key, out);
  return out;
}

ostrel::Result<TermPtr> Evaluator::Extent(const ast::TreeNode* node, DocPath& prefix) {
  OSTREL_ASSIGN_OR_RETURN(TermPtr base, ReadBase(prefix));
  if (node == nullptr) {
    if (!base) return base;
    return OverridesBelow(prefix, base);
  }
  if (!node->Values.empty()) return VirtualDoc(node, prefix);
  ast::Rc<ast::StrictObject> out;
  if (base) {
    const auto* bo = base->get()->As<ast::Object>();
    if (bo == nullptr) return OverridesBelow(prefix, base);
    out = ast::NewObjectWithCapacity(bo->Len() + node->NumChildren());
    bo->Foreach([&](const TermPtr& k2, const TermPtr& v2) { out->Insert(k2, v2); });
  } else {
    out = ast::NewObjectWithCapacity(node->NumChildren());
  }
  for (const ast::ValuePtr& key : node->Sorted) {
    TermPtr kt = ast::NewTerm(key);
    if (out->Get(*kt)) continue;  // base documents win
    const ast::TreeNode* child = node->Child(*key);
    if (child == nullptr || child->Hide) continue;
    prefix.push_back(kt);
    ostrel::Result<TermPtr> doc = Extent(child, prefix);
    prefix.pop_back();
    if (!doc) return doc;
    if (*doc) out->Insert(kt, *doc);
  }
  return OverridesBelow(prefix, ast::NewTerm(out));
}

namespace {

// Index result records reused across lookups and runs on one thread.
thread_local std::vector<std::unique_ptr<ast::IndexResult>> index_results;

}  // namespace

Evaluator::Candidates::~Candidates() {
  if (!own || index_results.size() >= 64) return;
  own->Rules.clear();
  if (!own->Else.empty()) own->Else.clear();  // a clear wipes the whole bucket array
  own->Default = nullptr;
  own->EarlyExit = false;
  index_results.push_back(std::move(own));
}

ast::IndexResult& Evaluator::Candidates::Own() {
  if (!own) {
    if (index_results.empty()) {
      own = std::make_unique<ast::IndexResult>();
    } else {
      own = std::move(index_results.back());
      index_results.pop_back();
    }
  }
  return *own;
}

Status Evaluator::LookupRules(const ast::TreeNode* node, bool useIndex, Candidates& out, PathSpan path) {
  if (useIndex && q_.indexing_ && node->Index) {
    if (const ast::IndexResult* fixed = node->Index->Fixed()) {
      out.r = fixed;
    } else {
      IndexResolver resolver(*this);
      StartTimer("eval_op_rule_index");
      Status st = node->Index->LookupInto(resolver, out.Own());
      StopTimer("eval_op_rule_index");
      OSTREL_RETURN_IF_ERROR(st);
      out.r = out.own.get();
    }
    out.earlyExit = out.r->EarlyExit && q_.earlyExit_;
    if (trace_) {
      size_t n = out.r->Rules.size();
      std::string msg = n == 1 ? "(matched 1 rule" : "(matched " + std::to_string(n) + " rules";
      msg += out.earlyExit ? ", early exit)" : ")";
      // The event names the expression being evaluated in this context and the reference looked up.
      TraceNode at;
      if (auto it = curExpr_.find(curQid_); it != curExpr_.end()) at = it->second;
      Trace(IndexOp, at, nullptr, std::move(msg), path.empty() ? nullptr : ast::RefTerm(ast::TermList(path)));
    }
    return ostrel::OkStatus();
  }
  ast::IndexResult& ir = out.Own();
  ir.Kind = ast::RuleKind::SingleValueRules;
  ir.OnlyGroundRefs = false;
  for (const ast::RulePtr& r : node->Values) {
    if (r->Default) {
      ir.Default = r.get();
      continue;
    }
    ir.Rules.push_back(r.get());
    for (const ast::Rule* e = r->Else.get(); e != nullptr; e = e->Else.get()) ir.Else[r.get()].push_back(e);
  }
  out.r = &ir;
  out.earlyExit = ir.EarlyExit;
  return ostrel::OkStatus();
}

ostrel::Result<ast::ValuePtr> Evaluator::ResolveRef(const ast::Ref& ref) {
  if (IsVarNamed(*ref[0], "input")) {
    // Ground keys into the input are looked up one after the other, as the reference walk does.
    bool ground = true;
    for (size_t i = 1; i < ref.size() && ground; ++i) ground = IsGroundTerm(*ref[i]);
    if (ground) {
      if (!input_) return ast::ValuePtr();
      TermPtr cur = input_;
      for (size_t i = 1; i < ref.size() && cur; ++i) cur = cur->Get(ref[i]);
      return cur ? cur->value() : ast::ValuePtr();
    }
  }
  ast::ValuePtr out;
  Status st = EvalRef(ref, nullptr, [&](const TermPtr& v) -> Status {
    out = v->value();
    return Stop();
  });
  if (!st && !IsStop(st.error())) return ostrel::Unexpected(st.error());
  return out;
}

ostrel::Result<TermPtr> Evaluator::VirtualDoc(const ast::TreeNode* node, DocPath& prefix) {
  if (const TermPtr* hit = vcache_.Find(node)) {
    CounterIncr("eval_op_virtual_cache_hit");
    return *hit;
  }
  CounterIncr("eval_op_virtual_cache_miss");
  OSTREL_ASSIGN_OR_RETURN(TermPtr doc, BuildDoc(node, prefix));
  if (doc) {
    if (auto* obj = doc->get()->As<ast::StrictObject>(); obj != nullptr && node->NumChildren() > 0) {
      // Rules defined below this document's own rules join it.
      for (const ast::ValuePtr& key : node->Sorted) {
        TermPtr kt = ast::NewTerm(key);
        if (obj->Get(*kt)) continue;
        const ast::TreeNode* child = node->Child(*key);
        if (child == nullptr) continue;
        prefix.push_back(kt);
        ostrel::Result<TermPtr> cd = Extent(child, prefix);
        prefix.pop_back();
        if (!cd) return cd;
        if (*cd) obj->Insert(kt, *cd);
      }
    }
    OSTREL_ASSIGN_OR_RETURN(doc, OverridesBelow(prefix, doc));
  }
  vcache_.Insert(node, doc);
  return doc;
}

namespace {

// Builds the document of one tree node from the values its rules produce.
class DocBuilder {
 public:
  ostrel::Status Add(std::span<const TermPtr> path, const TermPtr& leaf, bool multi, const ast::Rule& r,
                     bool complete) {
    if (path.empty()) {
      if (multi) {
        if (!set_) set_ = ast::NewSet();
        set_->Add(leaf);
        return ostrel::OkStatus();
      }
      if (!value_) {
        value_ = leaf;
        return ostrel::OkStatus();
      }
      if (ast::ValueEqual(*value_->get(), *leaf->get())) return ostrel::OkStatus();
      if (complete) {
        return ostrel::Unexpected(
            topdown::NewError(ConflictErr, r.Location, "rule " + RuleRefText(r) + " produced conflicting values"));
      }
      return ostrel::Unexpected(topdown::NewError(ConflictErr, r.Location, "object keys must be unique"));
    }
    if (!obj_) obj_ = ast::NewObject();
    ast::StrictObject* cur = obj_.get();
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      TermPtr next = cur->Get(*path[i]);
      if (!next) {
        ast::Rc<ast::StrictObject> o = ast::NewObject();
        mine_.push_back(o.get());
        cur->Insert(path[i], ast::NewTerm(o));
        cur = o.get();
        continue;
      }
      auto* o = next->get()->As<ast::StrictObject>();
      if (o == nullptr || std::find(mine_.begin(), mine_.end(), o) == mine_.end()) return Conflict(r);
      cur = o;
    }
    const TermPtr& last = path.back();
    TermPtr existing = cur->Get(*last);
    if (multi) {
      if (!existing) {
        ast::Rc<ast::Set> s = ast::NewSet();
        sets_.push_back(s.get());
        s->Add(leaf);
        cur->Insert(last, ast::NewTerm(s));
        return ostrel::OkStatus();
      }
      auto* s = existing->get()->As<ast::Set>();
      if (s == nullptr || std::find(sets_.begin(), sets_.end(), s) == sets_.end()) return Conflict(r);
      s->Add(leaf);
      return ostrel::OkStatus();
    }
    if (!existing) {
      cur->Insert(last, leaf);
      return ostrel::OkStatus();
    }
    // A leaf where other rules built an object or set below conflicts, as a key below a leaf does.
    const ast::Value* ev = existing->get();
    if (std::find(mine_.begin(), mine_.end(), ev->As<ast::StrictObject>()) != mine_.end() ||
        std::find(sets_.begin(), sets_.end(), ev->As<ast::Set>()) != sets_.end()) {
      return Conflict(r);
    }
    if (ast::ValueEqual(*ev, *leaf->get())) return ostrel::OkStatus();
    return Conflict(r);
  }
  bool HasValue() const { return value_ || set_ || obj_; }
  TermPtr Result(ast::DocKind kind) const {
    if (value_) return value_;
    if (set_) return ast::NewTerm(set_);
    if (obj_) return ast::NewTerm(obj_);
    if (kind == ast::DocKind::PartialSetDoc) return ast::NewTerm(ast::NewSet());
    if (kind == ast::DocKind::PartialObjectDoc) return ast::NewTerm(ast::NewObject());
    return nullptr;
  }

 private:
  static ostrel::Status Conflict(const ast::Rule& r) {
    return ostrel::Unexpected(topdown::NewError(ConflictErr, r.Location, "object keys must be unique"));
  }
  TermPtr value_;
  ast::Rc<ast::Set> set_;
  ast::Rc<ast::StrictObject> obj_;
  std::vector<const ast::StrictObject*> mine_;
  std::vector<const ast::Set*> sets_;
};

}  // namespace

const NodePlan& Evaluator::PlanOf(const ast::TreeNode* node, size_t depth) {
  auto& map = node_plans.map;
  // As for data targets: an entry is replaced only when its tree is gone.
  auto it = map.find(node);
  if (it != map.end()) {
    NodePlanEntry& e = it->second;
    if (e.root == compiler_->RuleTree.get() && !e.tree.expired()) return e.plan;
  }
  if ((it != map.end() && !it->second.tree.expired()) || (it == map.end() && map.size() >= NodePlans::kMax)) {
    spillPlans_.push_back(std::make_unique<NodePlan>(MakeNodePlan(node, depth)));
    return *spillPlans_.back();
  }
  NodePlanEntry& e = it != map.end() ? it->second : map[node];
  e.tree = compiler_->RuleTree;
  e.root = compiler_->RuleTree.get();
  e.plan = MakeNodePlan(node, depth);
  return e.plan;
}

// The document of complete rules: the value of the first rule that produces one (in the candidates'
// order, each with its else chain), all of them agreeing unless the candidates may exit early, else the
// default rule's value; as BuildDoc gives it, without its document builder.
ostrel::Result<TermPtr> Evaluator::CompleteDoc(const ast::TreeNode* node, PathSpan prefix, const NodePlan& plan) {
  const size_t depth = prefix.size();
  if (plan.alias && !trace_ && !stackTraces_) return AliasDoc(plan, depth);
  Candidates cands;
  if (plan.alias && !trace_) {
    cands.r = &plan.aliasCandidates;
  } else if (plan.fixed != nullptr && q_.indexing_ && !trace_) {
    // LookupRules' answer for an index whose answer is fixed (the lookup note is for tracing only).
    cands.r = plan.fixed;
    cands.earlyExit = plan.fixed->EarlyExit && q_.earlyExit_;
  } else {
    OSTREL_RETURN_IF_ERROR(LookupRules(node, true, cands, prefix));
  }
  const ast::IndexResult& ir = *cands.r;
  const ast::Rule* first = !ir.Rules.empty() ? ir.Rules[0] : ir.Default;
  if (first == nullptr) return TermPtr();
  if (EnterTooDeep()) {
    --depth_;
    return ostrel::Unexpected(DepthError(first->Location));
  }
  struct DepthGuard {
    int& d;
    ~DepthGuard() { --d; }
  } guard{depth_};
  const bool earlyExit = cands.earlyExit;
  TermPtr value;
  for (const ast::Rule* r : ir.Rules) {
    const std::vector<const ast::Rule*>* elses = nullptr;
    if (!ir.Else.empty()) {
      if (auto it = ir.Else.find(r); it != ir.Else.end()) elses = &it->second;
    }
    const size_t chainLen = 1 + (elses ? elses->size() : 0);
    bool produced = false;
    for (size_t ci = 0; ci < chainLen && !produced; ++ci) {
      const ast::Rule* rule = ci == 0 ? r : (*elses)[ci - 1];
      Bindings rb(nextID_++);
      const ast::Head& h = *rule->Head;
      uint64_t caller = EnterContext(rb.id());
      if (trace_) Trace(EnterOp, rule, rule->Location, {}, nullptr, &rb);
      auto add = [&](const TermPtr& leaf) -> Status {
        if (!value) {
          value = leaf;
          return ostrel::OkStatus();
        }
        if (ast::ValueEqual(*value->get(), *leaf->get())) return ostrel::OkStatus();
        return ostrel::Unexpected(topdown::NewError(ConflictErr, rule->Location,
                                                    "rule " + RuleRefText(*rule) + " produced conflicting values"));
      };
      auto solution = [&]() -> Status {
        produced = true;
        OSTREL_RETURN_IF_ERROR(TakeValue(rule->Location));
        if (q_.evaluated_ != nullptr) q_.evaluated_->Record(*rule);
        TermPtr leaf = h.Value ? Plug(h.Value, &rb) : ast::BooleanTerm(true);
        if (!IsGroundTerm(*leaf)) {
          return EvalTerm(leaf, &rb, [&](const TermPtr& lv) -> Status { return add(Plug(lv, &rb)); });
        }
        OSTREL_RETURN_IF_ERROR(add(leaf));
        if (earlyExit) return Stop();
        return ostrel::OkStatus();
      };
      Status st = EvalBody(rule->Body, 0, &rb, [&]() -> Status {
        if (!trace_) return solution();
        Trace(ExitOp, rule, rule->Location, earlyExit ? "early" : "", nullptr, &rb);
        Status s = solution();
        Trace(RedoOp, rule, rule->Location, {}, nullptr, &rb);
        return s;
      });
      curQid_ = caller;
      if (!st && !IsStop(st.error())) {
        const Error* ce = AsError(st.error());
        if (ce != nullptr && ce->Code == ConflictErr && rule->Location && ce->Location == rule->Location) {
          return ostrel::Unexpected(CollectConflicts(st.error(), ir, depth));
        }
        return ostrel::Unexpected(st.error());
      }
    }
    if (earlyExit && value) break;
  }
  if (!value && ir.Default != nullptr) {
    Bindings rb(nextID_++);
    const ast::Head& h = *ir.Default->Head;
    return h.Value ? Plug(h.Value, &rb) : ast::BooleanTerm(true);
  }
  return value;
}

// The document of an alias: its rule's body `v = <ref>` evaluated without the step loop, with what the
// loop does around it kept (the cancellation checks of the body's two steps, the rule's context, the
// depth count, the value budget, the tracker); the value is the reference's, else the default's.
ostrel::Result<TermPtr> Evaluator::AliasDoc(const NodePlan& plan, size_t depth) {
  const ast::Rule* rule = plan.aliasCandidates.Rules.front();
  if (EnterTooDeep()) {
    --depth_;
    return ostrel::Unexpected(DepthError(rule->Location));
  }
  struct DepthGuard {
    int& d;
    ~DepthGuard() { --d; }
  } guard{depth_};
  TermPtr value;
  {
    Bindings rb(nextID_++);
    const uint64_t caller = EnterContext(rb.id());
    auto add = [&](const TermPtr& leaf) -> Status {
      if (!value) {
        value = leaf;
        return ostrel::OkStatus();
      }
      if (ast::ValueEqual(*value->get(), *leaf->get())) return ostrel::OkStatus();
      return ostrel::Unexpected(topdown::NewError(ConflictErr, rule->Location,
                                                  "rule " + RuleRefText(*rule) + " produced conflicting values"));
    };
    Status st = CheckCancel();
    if (st) {
      st = EvalRef(*plan.aliasRef, &rb, [&](const TermPtr& v) -> Status {
        OSTREL_RETURN_IF_ERROR(CheckCancel());
        OSTREL_RETURN_IF_ERROR(TakeValue(rule->Location));
        if (q_.evaluated_ != nullptr) q_.evaluated_->Record(*rule);
        // The body binds the variable to the value read under its bindings; the head plugs it.
        TermPtr leaf = Plug(v, &rb);
        if (!IsGroundTerm(*leaf)) {
          return EvalTerm(leaf, &rb, [&](const TermPtr& lv) -> Status { return add(Plug(lv, &rb)); });
        }
        return add(leaf);
      });
    }
    curQid_ = caller;
    if (!st) {
      const Error* ce = AsError(st.error());
      if (ce != nullptr && ce->Code == ConflictErr && rule->Location && ce->Location == rule->Location) {
        return ostrel::Unexpected(CollectConflicts(st.error(), plan.aliasCandidates, depth));
      }
      return ostrel::Unexpected(st.error());
    }
  }
  if (value) return value;
  if (const ast::Rule* d = plan.aliasCandidates.Default) {
    Bindings rb(nextID_++);
    return d->Head->Value ? Plug(d->Head->Value, &rb) : ast::BooleanTerm(true);
  }
  return TermPtr();
}

ostrel::Result<TermPtr> Evaluator::BuildDoc(const ast::TreeNode* node, PathSpan prefix) {
  const size_t depth = prefix.size();
  if (compiler_ != nullptr && compiler_->RuleTree) {
    if (const NodePlan& plan = PlanOf(node, depth); plan.complete) return CompleteDoc(node, prefix, plan);
  }
  Candidates cands;
  OSTREL_RETURN_IF_ERROR(LookupRules(node, true, cands, prefix));
  const ast::IndexResult& ir = *cands.r;
  const ast::Rule* first = !ir.Rules.empty() ? ir.Rules[0] : ir.Default;
  if (first == nullptr) {
    // No candidate: only the kind of the node's rules decides between undefined and empty.
    if (node->Values.empty()) return TermPtr();
    const ast::Head& h = *node->Values[0]->Head;
    if (!h.Args.empty()) return TermPtr();
    ast::DocKind kind = ast::GetDocKind(h);
    if (kind == ast::DocKind::CompleteDoc) return TermPtr();
    DocBuilder empty;
    return empty.Result(kind);
  }
  const ast::Head& fh = *(node->Values.empty() ? first->Head : node->Values[0]->Head);
  if (!fh.Args.empty()) return TermPtr();  // functions are reached only through calls
  ast::DocKind kind = ast::GetDocKind(fh);
  DocBuilder doc;
  if (EnterTooDeep()) {
    --depth_;
    return ostrel::Unexpected(DepthError(first->Location));
  }
  struct DepthGuard {
    int& d;
    ~DepthGuard() { --d; }
  } guard{depth_};
  bool earlyExit = cands.earlyExit && kind == ast::DocKind::CompleteDoc;
  for (const ast::Rule* r : ir.Rules) {
    const std::vector<const ast::Rule*>* elses = nullptr;
    if (!ir.Else.empty()) {
      if (auto it = ir.Else.find(r); it != ir.Else.end()) elses = &it->second;
    }
    size_t chainLen = 1 + (elses ? elses->size() : 0);
    for (size_t ci = 0; ci < chainLen; ++ci) {
      const ast::Rule* rule = ci == 0 ? r : (*elses)[ci - 1];
      Bindings rb(nextID_++);
      bool produced = false;
      const ast::Head& h = *rule->Head;
      std::span<const TermPtr> suffix = HeadSuffix(*rule, depth);
      bool multi = h.Key && !h.Value;
      uint64_t caller = EnterContext(rb.id());
      if (trace_) Trace(EnterOp, rule, rule->Location, {}, nullptr, &rb);
      auto solution = [&]() -> Status {
        produced = true;
        OSTREL_RETURN_IF_ERROR(TakeValue(rule->Location));
        if (q_.evaluated_ != nullptr) q_.evaluated_->Record(*rule);
        TermStack path;
        // A ref head's first term is its name, already part of the node's path when the node sits
        // below the package; only the terms after the node's depth form the path.
        for (const TermPtr& t : suffix) {
          TermPtr p = Plug(t, &rb);
          if (!IsGroundTerm(*p)) return ostrel::OkStatus();
          path.push_back(p);
        }
        if (h.Key && h.Value && h.Reference.size() <= 1) path.push_back(Plug(h.Key, &rb));
        TermPtr leaf = multi ? Plug(h.Key, &rb) : (h.Value ? Plug(h.Value, &rb) : ast::BooleanTerm(true));
        if (!IsGroundTerm(*leaf)) {
          return EvalTerm(leaf, &rb, [&](const TermPtr& lv) -> Status {
            TermPtr v = Plug(lv, &rb);
            OSTREL_RETURN_IF_ERROR(TakeHeld(rule->Location, *v->get(), 0));
            return doc.Add(path.span(), v, multi, *rule, kind == ast::DocKind::CompleteDoc);
          });
        }
        OSTREL_RETURN_IF_ERROR(TakeHeld(rule->Location, *leaf->get(), 0));
        OSTREL_RETURN_IF_ERROR(doc.Add(path.span(), leaf, multi, *rule, kind == ast::DocKind::CompleteDoc));
        if (earlyExit) return Stop();
        return ostrel::OkStatus();
      };
      Status st = EvalBody(rule->Body, 0, &rb, [&]() -> Status {
        if (!trace_) return solution();
        Trace(ExitOp, rule, rule->Location, earlyExit ? "early" : "", nullptr, &rb);
        Status s = solution();
        Trace(RedoOp, rule, rule->Location, {}, nullptr, &rb);
        return s;
      });
      curQid_ = caller;
      if (!st && !IsStop(st.error())) {
        const Error* ce = AsError(st.error());
        if (kind == ast::DocKind::CompleteDoc && ce != nullptr && ce->Code == ConflictErr && rule->Location &&
            ce->Location == rule->Location) {
          return ostrel::Unexpected(CollectConflicts(st.error(), ir, depth));
        }
        return ostrel::Unexpected(st.error());
      }
      if (produced) break;  // a rule that produced a value ends its else chain
    }
    if (earlyExit && doc.HasValue()) break;
  }
  if (!doc.HasValue() && ir.Default != nullptr) {
    Bindings rb(nextID_++);
    const ast::Head& h = *ir.Default->Head;
    TermPtr leaf = h.Value ? Plug(h.Value, &rb) : ast::BooleanTerm(true);
    return leaf;
  }
  return doc.Result(kind);
}

namespace {

// The variable terms an expression reads: the operands of a call, a single term, the domain and body
// of an every, then the values of its with modifiers.
void AppendVarsInTerm(const TermPtr& t, std::vector<TermPtr>& out) {
  const ast::Value* v = t->get();
  if (v->IsGround()) return;
  if (v->As<ast::Var>() != nullptr) {
    out.push_back(t);
  } else if (const auto* a = v->As<ast::Array>()) {
    for (size_t i = 0; i < a->Len(); ++i) AppendVarsInTerm(a->Elems()[i], out);
  } else if (const auto* c = v->As<ast::Call>()) {
    auto terms = c->terms();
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
    for (const auto& be : (*ev)->Body) AppendReadVars(*be, out);
  }
  for (const auto& w : e.With) AppendVarsInTerm(w->Value, out);
}

}  // namespace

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
    int64_t off = static_cast<int64_t>(vl->Offset()) - static_cast<int64_t>(e.Location->Offset());
    if (off < 0 || static_cast<size_t>(off) + vt.size() > src.size()) continue;
    if (src.substr(static_cast<size_t>(off), vt.size()) != vt) continue;
    TermPtr p = Plug(v, b);
    if (p.get() == v.get() || !p->IsGround() || p->get()->StringLength() > 80) continue;
    subs.push_back(Sub{static_cast<size_t>(off), static_cast<size_t>(off) + vt.size(), p->String()});
  }
  if (subs.empty()) return "";
  std::stable_sort(subs.begin(), subs.end(), [](const Sub& x, const Sub& y) { return x.start < y.start; });
  std::string out;
  size_t cur = 0;
  for (const Sub& s : subs) {
    if (s.start < cur) continue;
    out.append(src.substr(cur, s.start - cur));
    out += s.value;
    cur = s.end;
  }
  out.append(src.substr(cur));
  return out;
}

ostrel::Error Evaluator::AttachStackTrace(const ostrel::Error& err) const {
  const Error* e = AsError(err);
  auto out = std::make_shared<Error>(e->Code, e->Msg, e->Location);
  uint64_t qid = curQid_;
  for (int guard = 0; guard <= kMaxEvalDepth + 1; ++guard) {
    StackFrame f;
    f.QueryID = qid;
    if (auto it = curExpr_.find(qid); it != curExpr_.end()) {
      f.Location = it->second->Location;
      auto bi = curBindings_.find(qid);
      if (bi != curBindings_.end()) f.Text = ResolvedText(*it->second, bi->second);
    }
    out->StackTrace.push_back(std::move(f));
    if (qid == 0) break;
    auto p = parents_.find(qid);
    qid = p == parents_.end() ? 0 : p->second;
  }
  out->Wrap(err);
  return ostrel::Error(out);
}

Status Evaluator::UnifyArgs(const std::vector<TermPtr>& hargs, Bindings* fb, std::span<const TermPtr> vals, size_t i,
                            Cont k) {
  if (i == hargs.size()) return k();
  return Unify(hargs[i], fb, vals[i], nullptr, [&]() { return UnifyArgs(hargs, fb, vals, i + 1, k); });
}

ostrel::Error Evaluator::CollectConflicts(const ostrel::Error& err, const ast::IndexResult& ir, size_t depth,
                                          std::span<const TermPtr> args) {
  (void)depth;
  size_t nbuiltin = builtinErrors_.size();
  struct Value {
    const ast::Location* loc;
    TermPtr value;
  };
  std::vector<Value> values;
  bool more = false;
  const ostrel::Error found("conflicting value found");
  const ostrel::Error limit("conflicting values limit exceeded");
  auto add = [&](const ast::Rule& r, const TermPtr& v) -> Status {
    if (!values.empty() && ast::ValueEqual(*values[0].value->get(), *v->get())) return ostrel::OkStatus();
    if (values.size() == 10) {
      more = true;
      return ostrel::Unexpected(limit);
    }
    values.push_back(Value{r.Location.get(), v});
    if (values.size() == 1) return ostrel::OkStatus();
    return ostrel::Unexpected(found);
  };
  bool stop = false;
  for (const ast::Rule* r : ir.Rules) {
    std::vector<const ast::Rule*> chain{r};
    if (auto it = ir.Else.find(r); it != ir.Else.end()) chain.insert(chain.end(), it->second.begin(), it->second.end());
    for (const ast::Rule* rule : chain) {
      Bindings rb(nextID_++);
      bool produced = false;
      auto body = [&]() -> Status {
        return EvalBody(rule->Body, 0, &rb, [&]() -> Status {
          produced = true;
          TermPtr v = rule->Head->Value ? Plug(rule->Head->Value, &rb) : ast::BooleanTerm(true);
          return add(*rule, v);
        });
      };
      // A function's rule is entered through its arguments (an else branch reads those of the rule
      // that starts its chain); a call of another arity has no solution.
      Status st = ostrel::OkStatus();
      if (args.empty() && r->Head->Args.empty()) {
        st = body();
      } else {
        const std::vector<TermPtr>& hargs = rule->Head->Args.size() == args.size() ? rule->Head->Args : r->Head->Args;
        if (hargs.size() == args.size()) st = UnifyArgs(hargs, &rb, args, 0, body);
      }
      if (!st && !st.error().SameAs(found)) {
        stop = true;
        break;
      }
      if (produced) break;
    }
    if (stop) break;
  }
  builtinErrors_.erase(builtinErrors_.begin() + static_cast<ptrdiff_t>(nbuiltin), builtinErrors_.end());
  if (values.size() < 2) return err;
  std::stable_sort(values.begin(), values.end(), [](const Value& a, const Value& b) {
    if (a.loc == b.loc) return false;
    if (a.loc == nullptr) return false;
    if (b.loc == nullptr) return true;
    if (a.loc->File() != b.loc->File()) return a.loc->File() < b.loc->File();
    if (a.loc->Row != b.loc->Row) return a.loc->Row < b.loc->Row;
    return a.loc->Col < b.loc->Col;
  });
  const Error* e = AsError(err);
  std::string msg = e->Msg + ":";
  for (const Value& v : values) msg += "\n  " + frameText(v.value->String()) + " at " + ConflictLocation(v.loc);
  if (more) msg += "\n  ...";
  auto out = std::make_shared<Error>(e->Code, std::move(msg), e->Location);
  out->StackTrace = e->StackTrace;
  return ostrel::Error(out);
}

// Calls.

Status Evaluator::Output(const TermPtr* out, Bindings* b, const TermPtr& value, Cont k) {
  if (out == nullptr) return IsFalse(*value->get()) ? ostrel::OkStatus() : k();
  return Unify(*out, b, value, nullptr, k);
}

Status Evaluator::EvalCall(const std::vector<TermPtr>& terms, Bindings* b, Cont k) {
  const auto* op = terms[0]->get()->As<ast::Ref>();
  if (op == nullptr) return ostrel::OkStatus();
  return EvalCallOp(*op, std::span<const TermPtr>(terms).subspan(1), terms[0]->Loc(), b, k, true);
}

Status Evaluator::EvalCallOp(const ast::Ref& op, std::span<const TermPtr> operands, const ast::LocationPtr& locp,
                             Bindings* b, Cont k, bool useMocks) {
  const ast::LocationPtr& loc = locp;
  CallTarget scratch;
  CallTarget& target = CallTargetOf(op, scratch);
  const std::string& name = target.name;
  if (useMocks && !mocks_.empty()) {
    auto it = mocks_.find(name);
    if (it != mocks_.end()) {
      TermPtr repl = it->second;
      if (const auto* rref = repl->get()->As<ast::Ref>()) {
        // Replaced by another function: no replacement is in force while it runs.
        auto saved = std::move(mocks_);
        mocks_.clear();
        Status st = EvalCallOp(
            *rref, operands, loc, b,
            [&]() -> Status {
              std::swap(mocks_, saved);
              Status inner = k();
              std::swap(mocks_, saved);
              return inner;
            },
            false);
        mocks_ = std::move(saved);
        return st;
      }
      // Replaced by a value: the call's result is that value.
      size_t arity = operands.size();
      if (compiler_ && compiler_->TypeEnv) {
        if (auto t = compiler_->TypeEnv->GetByRef(op)) {
          if (const auto* f = dynamic_cast<const types::Function*>(t.get())) arity = f->Args().size();
        }
      }
      const TermPtr* out = operands.size() > arity ? &operands[arity] : nullptr;
      std::vector<TermPtr> vals;
      return EvalTermList(operands.data(), std::min(arity, operands.size()), 0, b, vals,
                          [&]() { return Output(out, b, repl, k); });
    }
  }
  if (IsVarNamed(*op[0], "data")) {
    const ast::TreeNode* node = compiler_ && compiler_->RuleTree ? compiler_->RuleTree->Find(op) : nullptr;
    if (node == nullptr || node->Values.empty()) return ostrel::OkStatus();
    return EvalFunc(node, op, operands, b, k);
  }
  ResolveBuiltin(target);
  const ast::Builtin* decl = target.decl;
  const BuiltinFunc* fn = target.fn;
  if (decl != nullptr && fn == nullptr) {
    if (const Builtin* custom = q_.FindBuiltin(name)) fn = &custom->Func;
  }
  if (decl == nullptr) {
    if (const Builtin* custom = q_.FindBuiltin(name)) {
      decl = custom->Decl.get();
      fn = &custom->Func;
    }
  }
  if (decl == nullptr || fn == nullptr || !*fn) {
    return ostrel::Unexpected(topdown::NewError(InternalErr, locp, "unsupported built-in: " + name));
  }
  std::pair<size_t, bool> shape = decl == target.decl ? target.shape : DeclShape(decl, operands.size());
  if (!decl->Decl) shape.first = operands.size();
  return EvalBuiltin(name, decl, fn, shape, operands, locp, b, k);
}

Status Evaluator::EvalBuiltin(const std::string& name, const ast::Builtin* decl, const BuiltinFunc* fn,
                              std::pair<size_t, bool> shape, std::span<const TermPtr> operands,
                              const ast::LocationPtr& loc, Bindings* b, Cont k) {
  const size_t arity = shape.first;
  const bool hasResult = shape.second;
  size_t nin = std::min(arity, operands.size());
  const TermPtr* out = hasResult && operands.size() > arity ? &operands[arity] : nullptr;
  TermStack vals;
  return EvalTermList(operands.data(), nin, 0, b, vals, [&]() -> Status {
    for (size_t i = 0; i < vals.size(); ++i) {
      if (!vals[i]->IsGround()) {
        return ostrel::Unexpected(topdown::NewError(InternalErr, loc,
                                                    "built-in function " + name + " called with operand " +
                                                        std::to_string(i + 1) +
                                                        " that requires evaluation: " + vals[i]->String()));
      }
    }
    bctx_.Location = loc;
    bctx_.QueryID = curQid_;
    bctx_.ResetRand();
    if (trace_) {
      auto p = parents_.find(curQid_);
      bctx_.ParentID = p == parents_.end() ? 0 : p->second;
    }
    // Non-deterministic built-ins answer from the recorded results when the query has a record.
    TermPtr ndbKey;
    if (decl->Nondeterministic && q_.ndBuiltinCache_ != nullptr) {
      ndbKey = ast::ArrayTerm(ast::TermList(vals.span()));
      if (TermPtr hit = q_.ndBuiltinCache_->Get(name, *ndbKey)) {
        if (!hasResult) return k();
        return Output(out, b, hit, k);
      }
    }
    bool fromCont = false;
    // The timer runs while the built-in does, not while the rest of the query runs from its output.
    StartTimer("eval_op_builtin_call");
    int64_t takes = BuiltinTakes();
    Status st = (*fn)(bctx_, vals.span(), [&](const TermPtr& result) -> Status {
      StopTimer("eval_op_builtin_call");
      if (Status charged = ChargeResult(result, vals.span(), takes, loc); !charged) {
        fromCont = true;  // the budget's error ends the evaluation, not only this call
        return charged;
      }
      if (ndbKey) q_.ndBuiltinCache_->Put(name, ndbKey, result);
      Status s = hasResult ? Output(out, b, result, k) : k();
      takes = BuiltinTakes();  // the rest of the query may have called built-ins
      if (!s) fromCont = true;
      StartTimer("eval_op_builtin_call");
      return s;
    });
    StopTimer("eval_op_builtin_call");
    if (!hasResult && st) {
      // A built-in without result that returned without calling back still succeeded.
    }
    if (st || fromCont) return st;
    if (const Halt* h = AsHalt(st.error())) return ostrel::Unexpected(h->Err);
    ostrel::Error err = BuiltinCallError(name, loc, st.error());
    if (IsCode(err, BudgetErr)) return ostrel::Unexpected(err);
    OSTREL_RETURN_IF_ERROR(RecordBuiltinError(loc, std::move(err)));
    if (q_.strictBuiltinErrors_) return ostrel::Unexpected(builtinErrors_.back());
    return ostrel::OkStatus();
  });
}

Status Evaluator::ChargeGrown(const TermPtr& result, std::span<const TermPtr> operands, int64_t takes,
                              const ast::LocationPtr& loc) {
  // A built-in that charged the budget for what it built (a range) owes nothing more for its result.
  if (!result || values_->builtin_takes() != takes) return ostrel::OkStatus();
  Charge c = GrownCharge(result->get(), operands);
  if (c.bytes == 0 || values_->Take(c.values, c.bytes)) return ostrel::OkStatus();
  return ostrel::Unexpected(ValueBudgetError(*values_, loc));
}

ostrel::Error BuiltinCallError(const std::string& name, const ast::LocationPtr& loc, const ostrel::Error& err) {
  if (AsError(err) != nullptr) return err;
  std::string_view code = BuiltinErr;
  if (builtins::AsOperandErr(err) != nullptr) {
    code = TypeErr;
  } else if (builtins::AsBoundErr(err) != nullptr) {
    code = BudgetErr;
  }
  return topdown::NewError(code, loc, name + ": " + err.message(), &err);
}

Status Evaluator::RecordBuiltinError(const ast::LocationPtr& loc, ostrel::Error err) {
  // A record holds the error, its message and location.
  if (values_) OSTREL_RETURN_IF_ERROR(TakeBytes(loc, 4 * kValueBytes + static_cast<int64_t>(AsError(err)->Msg.size())));
  builtinErrors_.push_back(std::move(err));
  return ostrel::OkStatus();
}

Status Evaluator::EvalFunc(const ast::TreeNode* node, const ast::Ref& op, std::span<const TermPtr> operands,
                           Bindings* b, Cont k) {
  const ast::Rule* any = node->Values[0].get();
  size_t arity = any->Head->Args.size();
  if (operands.size() < arity) return ostrel::OkStatus();
  const TermPtr* out = operands.size() > arity ? &operands[arity] : nullptr;
  std::vector<TermPtr> args;
  args.reserve(arity);
  return EvalTermList(operands.data(), arity, 0, b, args, [&]() -> Status {
    std::vector<TermPtr> plugged;
    plugged.reserve(args.size());
    for (const TermPtr& a : args) plugged.push_back(Plug(a, b));
    std::string key = op.String();
    for (const TermPtr& a : plugged) {
      key += '\x1f';
      key += a->String();
    }
    if (auto hit = fcache_.find(key); hit != fcache_.end()) {
      CounterIncr("eval_op_virtual_cache_hit");
      if (!hit->second) return ostrel::OkStatus();
      return Output(out, b, hit->second, k);
    }
    CounterIncr("eval_op_virtual_cache_miss");
    if (EnterTooDeep(kFuncCallDepth)) {
      depth_ -= kFuncCallDepth;
      return ostrel::Unexpected(DepthError(any->Location));
    }
    struct DepthGuard {
      int& d;
      ~DepthGuard() { d -= kFuncCallDepth; }
    } guard{depth_};
    // Function rules are selected by their arguments, which the index's resolver cannot see.
    Candidates cands;
    OSTREL_RETURN_IF_ERROR(LookupRules(node, false, cands));
    const ast::IndexResult& ir = *cands.r;
    TermPtr result;
    const ast::Rule* resultRule = nullptr;
    for (const ast::Rule* r : ir.Rules) {
      std::vector<const ast::Rule*> chain{r};
      if (auto it = ir.Else.find(r); it != ir.Else.end())
        chain.insert(chain.end(), it->second.begin(), it->second.end());
      for (const ast::Rule* rule : chain) {
        bool produced = false;
        Bindings fb(nextID_++);
        const ast::Head& h = *rule->Head;
        // An else branch reads the arguments of the rule that starts its chain.
        const std::vector<TermPtr>& hargs = h.Args.size() == arity ? h.Args : r->Head->Args;
        if (hargs.size() != arity) continue;
        auto bodyk = [&]() -> Status {
          uint64_t caller = EnterContext(fb.id());
          if (trace_) Trace(EnterOp, rule, rule->Location, {}, nullptr, &fb);
          struct Restore {
            uint64_t& cur;
            uint64_t v;
            ~Restore() { cur = v; }
          } restore{curQid_, caller};
          return EvalBody(rule->Body, 0, &fb, [&]() -> Status {
            if (trace_) Trace(ExitOp, rule, rule->Location, {}, nullptr, &fb);
            TermPtr v = h.Value ? Plug(h.Value, &fb) : ast::BooleanTerm(true);
            produced = true;
            if (q_.evaluated_ != nullptr) q_.evaluated_->Record(*rule);
            if (result && !ast::ValueEqual(*result->get(), *v->get())) {
              return ostrel::Unexpected(topdown::NewError(
                  ConflictErr, rule->Location,
                  "function " + RuleRefText(*rule) + " produced conflicting values for the same inputs"));
            }
            result = v;
            resultRule = rule;
            return ostrel::OkStatus();
          });
        };
        Status st = UnifyArgs(hargs, &fb, plugged, 0, bodyk);
        if (!st) {
          const Error* ce = AsError(st.error());
          if (ce != nullptr && ce->Code == ConflictErr && rule->Location && ce->Location == rule->Location) {
            return ostrel::Unexpected(CollectConflicts(st.error(), ir, 0, plugged));
          }
          return st;
        }
        if (produced) break;
      }
    }
    (void)resultRule;
    if (!result && ir.Default != nullptr) {
      Bindings fb(nextID_++);
      result = ir.Default->Head->Value ? Plug(ir.Default->Head->Value, &fb) : ast::BooleanTerm(true);
    }
    // The cache keeps the call's text and result for the rest of the evaluation.
    OSTREL_RETURN_IF_ERROR(TakeBytes(any->Location, kValueBytes + static_cast<int64_t>(key.size())));
    if (result) {
      OSTREL_RETURN_IF_ERROR(TakeHeld(any->Location, *result->get(), 0));
    }
    fcache_.emplace(std::move(key), result);
    if (!result) return ostrel::OkStatus();
    return Output(out, b, result, k);
  });
}

// With modifiers.

Status Evaluator::EvalWith(const ast::Expr& e, Bindings* b, Cont k) {
  std::vector<std::pair<TermPtr, TermPtr>> inputPairs;
  std::vector<DataOverride> dataPairs;
  std::vector<std::pair<std::string, TermPtr>> mockPairs;
  for (const ast::WithPtr& w : e.With) {
    // The value is fixed when the expression is entered: the compiler lifted every value that needs
    // evaluation into an equality before the expression, so what is left is plugged, never evaluated.
    // A reference left here names a function, which replaces the target by being called in its place.
    TermPtr value = Plug(w->Value, b);
    const TermPtr& target = w->Target;
    const ast::Value* tv = target->get();
    const ast::Ref* tref = tv->As<ast::Ref>();
    std::string_view head;
    if (const auto* v = tv->As<ast::Var>()) head = v->name();
    if (tref && !tref->empty()) {
      if (const auto* hv = (*tref)[0]->get()->As<ast::Var>()) head = hv->name();
    }
    bool isFunc = false;
    if (tref && compiler_ && compiler_->TypeEnv) {
      if (auto t = compiler_->TypeEnv->GetByRef(*tref))
        isFunc = dynamic_cast<const types::Function*>(t.get()) != nullptr;
    }
    if (!isFunc && head == "input") {
      inputPairs.emplace_back(target, value);
    } else if (!isFunc && head == "data") {
      DataOverride o;
      if (tref) {
        for (size_t i = 1; i < tref->size(); ++i) o.path.push_back((*tref)[i]);
      }
      o.value = value;
      dataPairs.push_back(std::move(o));
    } else {
      mockPairs.emplace_back(tref ? tref->String() : tv->String(), value);
    }
  }
  TermPtr newInput = input_;
  if (!inputPairs.empty()) {
    ostrel::Result<TermPtr> merged = mergeTermWithValues(input_, inputPairs);
    if (!merged) return ostrel::Unexpected(topdown::NewError(ConflictErr, e.Location, merged.error().message()));
    newInput = *merged;
  }
  // Install the replacements for this expression only; the rest of the query runs without them.
  struct Saved {
    TermPtr input;
    size_t overrides;
    std::unordered_map<std::string, TermPtr> mocks;
    PtrMap<ast::TreeNode, TermPtr> vcache;
    std::unordered_map<std::string, TermPtr> fcache;
    std::unordered_map<const ast::Term*, CompTree> ccache;
  };
  auto install = [&](Saved& s) {
    s.input = input_;
    s.overrides = dataOverrides_.size();
    input_ = newInput;
    for (const DataOverride& o : dataPairs) dataOverrides_.push_back(o);
    s.mocks = mocks_;
    for (auto& [n, v] : mockPairs) mocks_[n] = v;
    s.vcache = std::move(vcache_);
    vcache_.clear();
    s.fcache = std::move(fcache_);
    fcache_.clear();
    s.ccache = std::move(ccache_);
    ccache_.clear();
  };
  auto restore = [&](Saved& s) {
    input_ = s.input;
    dataOverrides_.resize(s.overrides);
    mocks_ = std::move(s.mocks);
    vcache_ = std::move(s.vcache);
    fcache_ = std::move(s.fcache);
    ccache_ = std::move(s.ccache);
  };
  Saved outer;
  install(outer);
  Status st = EvalExprNoWith(e, b, [&]() -> Status {
    Saved inner;
    // Back to the caller's state for the continuation, then in again.
    inner.input = input_;
    inner.overrides = dataOverrides_.size();
    std::vector<DataOverride> mine(dataOverrides_.begin() + static_cast<ptrdiff_t>(outer.overrides),
                                   dataOverrides_.end());
    inner.mocks = std::move(mocks_);
    inner.vcache = std::move(vcache_);
    inner.fcache = std::move(fcache_);
    inner.ccache = std::move(ccache_);
    input_ = outer.input;
    dataOverrides_.resize(outer.overrides);
    mocks_ = outer.mocks;
    vcache_ = std::move(outer.vcache);
    fcache_ = std::move(outer.fcache);
    ccache_ = std::move(outer.ccache);
    Status s = k();
    outer.vcache = std::move(vcache_);
    outer.fcache = std::move(fcache_);
    outer.ccache = std::move(ccache_);
    input_ = inner.input;
    for (auto& o : mine) dataOverrides_.push_back(std::move(o));
    mocks_ = std::move(inner.mocks);
    vcache_ = std::move(inner.vcache);
    fcache_ = std::move(inner.fcache);
    ccache_ = std::move(inner.ccache);
    return s;
  });
  restore(outer);
  return st;
}

}  // namespace pexo::topdown
