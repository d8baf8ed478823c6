#pragma once
// The evaluation of one query run: the state shared by every context of the run and the operations
// of the step loop, unification, references, documents, rules, calls, with modifiers, comprehensions,
// every and negation. Evaluator's operations are defined by concern: eval.cc (the run, the step loop,
// unification, terms, tracing and stack traces), eval_refs.cc (references, documents and rules),
// eval_call.cc (calls of functions and built-ins), eval_with.cc, eval_comprehension.cc.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/core/stack_runner.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/rule_index.h"
#include "pexo/ast/rule_tree.h"
#include "pexo/ast/same_text.h"
#include "pexo/ast/varset.h"
#include "pexo/ast/visitor.h"
#include "pexo/topdown/bindings.h"
#include "pexo/topdown/topdown.h"

namespace pexo::ast {
class LazyObj;
class QueryCompiler;
}  // namespace pexo::ast

namespace pexo::topdown {

using Cont = ast::FnRef<ostrel::Status()>;

// Adds key: val to the object of a group of an indexed object comprehension, made on first use. A key
// already there with another value marks the group conflicting: the check full evaluation makes, kept
// per group so that only a lookup of that group fails.
template <class Group>
void AddToGroupObject(Group& g, const ast::TermPtr& key, const ast::TermPtr& val) {
  if (!g.value) g.value = ast::NewTerm(ast::NewObject());
  auto* obj = g.value->get()->template As<ast::Object>();
  ast::TermPtr existing = obj->Get(*key);
  if (existing && !ast::ValueEqual(*existing->get(), *val->get())) g.conflict = true;
  obj->Insert(key, val);
}

// Adds every rule of the node to ir in order, as a lookup without an index gives them: the default
// rule apart, each other rule with its else chain.
void AddRulesInOrder(const ast::TreeNode& node, ast::IndexResult& ir);

// Gives back, at the end of a scope, the levels a successful Evaluator::EnterTooDeep(units) counted.
struct DepthRelease {
  int& depth;
  int units = 1;
  ~DepthRelease() { depth -= units; }
};

// A short list kept inline, spilling to the heap past N elements. Elements are constructed only up
// to the size, so an unused list costs nothing to make or drop.
template <class T, size_t N>
class SmallVec {
 public:
  SmallVec() = default;
  SmallVec(const SmallVec&) = delete;
  SmallVec& operator=(const SmallVec&) = delete;
  ~SmallVec() {
    clear();
    if (data_ != inline_data()) ::operator delete(data_);
  }

  void push_back(T t) {
    if (n_ == cap_) grow();
    new (data_ + n_) T(std::move(t));
    ++n_;
  }
  void pop_back() { data_[--n_].~T(); }
  void clear() {
    while (n_ > 0) pop_back();
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T* begin() { return data_; }
  T* end() { return data_ + n_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + n_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[n_ - 1]; }
  const T& back() const { return data_[n_ - 1]; }
  std::span<const T> span() const { return std::span<const T>(data_, n_); }
  operator std::span<const T>() const { return span(); }  // NOLINT: a list is a run of elements

 private:
  T* inline_data() { return std::launder(reinterpret_cast<T*>(inline_)); }
  void grow() {
    size_t cap = cap_ * 2;
    T* next = static_cast<T*>(::operator new(cap * sizeof(T)));
    for (size_t i = 0; i < n_; ++i) {
      new (next + i) T(std::move(data_[i]));
      data_[i].~T();
    }
    if (data_ != inline_data()) ::operator delete(data_);
    data_ = next;
    cap_ = cap;
  }

  alignas(T) unsigned char inline_[N * sizeof(T)];
  T* data_ = inline_data();
  size_t n_ = 0;
  size_t cap_ = N;
};

// A map for the life of one run: a list searched linearly while it has at most Linear entries, with a
// hash index once it grows past them. The list room of an earlier run on this thread is taken over.
// Movable; moving leaves the source empty.
template <class Key, class V, size_t Linear>
class RunMap {
 public:
  RunMap() = default;
  RunMap(RunMap&&) = default;
  RunMap& operator=(RunMap&&) = default;
  ~RunMap() { clear(); }

  V* Find(const Key& k) {
    if (index_) {
      auto it = index_->find(k);
      return it == index_->end() ? nullptr : &list_[it->second].second;
    }
    for (auto& e : list_) {
      if (e.first == k) return &e.second;
    }
    return nullptr;
  }
  // Adds an entry for a key not in the map.
  void Insert(Key k, V v) {
    if (list_.capacity() == 0) {
      list_ = std::move(spare());
      if (list_.capacity() == 0) list_.reserve(16);
    }
    list_.emplace_back(std::move(k), std::move(v));
    if (index_) {
      index_->emplace(list_.back().first, list_.size() - 1);
    } else if (list_.size() > Linear) {
      index_ = std::make_unique<std::unordered_map<Key, size_t>>();
      for (size_t i = 0; i < list_.size(); ++i) index_->emplace(list_[i].first, i);
    }
  }
  void clear() {
    list_.clear();
    if (list_.capacity() != 0 && list_.capacity() <= Linear * 2) spare() = std::move(list_);
    list_ = {};
    index_.reset();
  }

 private:
  static std::vector<std::pair<Key, V>>& spare() {
    thread_local std::vector<std::pair<Key, V>> s;
    return s;
  }
  std::vector<std::pair<Key, V>> list_;
  std::unique_ptr<std::unordered_map<Key, size_t>> index_;
};

// Keyed by pointers, which compare cheaply.
template <class K, class V>
using PtrMap = RunMap<const K*, V, 32>;
// The base documents an evaluation read, by path key; texts compare dearer, so the index comes sooner.
using TextMap = RunMap<std::string, ast::TermPtr, 16>;

// The operands of one call.
using TermStack = SmallVec<ast::TermPtr, 8>;
// The path of a document under `data`, from `data` itself down.
using DocPath = SmallVec<ast::TermPtr, 8>;
using PathSpan = std::span<const ast::TermPtr>;

using ValCont = ast::FnRef<ostrel::Status(const ast::TermPtr&)>;

// A call of a user function counts as this many levels of the depth limit: its level holds the frames
// of the call and of the built-in call that continues into the next one, about twice the stack of a
// rule's level, so that the evaluation stack sized for kMaxEvalDepth rule levels holds either chain.
inline constexpr int kFuncCallDepth = 2;

// The native stack a nested evaluation must find left before it starts: room for the built-in calls
// and the error's way back at the deepest level.
inline constexpr size_t kEvalStackReserve = size_t{256} << 10;

#if defined(__SANITIZE_THREAD__)
#define PEXO_TOPDOWN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PEXO_TOPDOWN_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PEXO_TOPDOWN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PEXO_TOPDOWN_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(PEXO_TOPDOWN_THREAD_SANITIZER) || defined(PEXO_TOPDOWN_ADDRESS_SANITIZER)
// In sanitizer builds an evaluation keeps within the stack budget counted from where it started
// (kEvalStackBytes, query.cc), whatever stack its thread has; 0 outside evaluations.
//  - The thread sanitizer's runtime records each call a thread makes in a table of a fixed 64 Ki
//    entries that it never checks: a deep nesting of small frames (a long body takes under 200 bytes
//    a frame) overruns it, and the process crashes, long before a large stack runs out. The budget
//    holds far fewer frames than that table.
//  - Under the address sanitizer the budget (sized for its larger rule and call frames) exceeds an
//    ordinary thread's stack, so an evaluation runs on a pooled thread, often one with the far larger
//    stack of the parser and compiler (EngineStackBytes): measured against that stack, a body too long
//    for the default build's evaluation stack would answer instead of ending with the depth error.
#define PEXO_TOPDOWN_EVAL_STACK_FLOOR 1
inline thread_local uintptr_t tls_eval_stack_floor = 0;
#endif

// Whether the native stack left to the running evaluation is short of kEvalStackReserve.
inline bool EvalStackShort() {
#if defined(PEXO_TOPDOWN_EVAL_STACK_FLOOR)
  const uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (frame < tls_eval_stack_floor + kEvalStackReserve) return true;
#endif
  return ostrel::StackRoomLeft() < kEvalStackReserve;
}

// The evaluation error that a built-in's failure (other than a Halt) becomes: an evaluation error
// stays as it is; an operand error becomes an eval_type_error, a bound the built-in keeps
// (builtins::ErrBound) an eval_budget_error, which ends the evaluation in every mode, and any other
// failure an eval_builtin_error, each with the built-in's name and ": " before the failure's text.
ostrel::Error BuiltinCallError(const std::string& name, const ast::LocationPtr& loc, const ostrel::Error& err);

// An evaluation that charged at least this many bytes to its budget gives the memory freed when it
// ends back to the system (ReleaseFreedMemory).
inline constexpr int64_t kReleaseAfterBytes = int64_t{64} << 20;
// Returns the allocator's free pages to the system after an evaluation that charged `charged` bytes,
// when that is at least kReleaseAfterBytes. Call it once the evaluation's values are dropped.
void ReleaseFreedMemory(int64_t charged);

// Runs fn on a stack deep enough for the evaluation depth limit (see query.cc).
ostrel::Status RunOnEvalStack(ast::FnRef<ostrel::Status()> fn);

class PartialEvaluator;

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

// What the sources of Evaluator share.
namespace detail {

// Returned by a continuation to stop an enumeration after the first solution; never leaves the
// operation that asked for it.
inline const ostrel::Error& StopErr() {
  // Its record is never freed, so copies share it without counting (the signal is copied on every
  // early exit).
  static const ostrel::ErrorRep* rep = new ostrel::ErrorRep("stop");
  static const ostrel::Error* e =
      new ostrel::Error(std::shared_ptr<const ostrel::ErrorRep>(std::shared_ptr<void>(), rep));
  return *e;
}
inline bool IsStop(const ostrel::Error& e) { return e.SameAs(StopErr()); }
inline ostrel::Status Stop() { return ostrel::Unexpected(StopErr()); }

inline bool IsVarNamed(const ast::Term& t, std::string_view name) {
  const auto* v = t.get()->As<ast::Var>();
  return v != nullptr && ast::SameText(v->name(), name);
}

inline bool IsFalse(const ast::Value& v) {
  const auto* b = v.As<ast::Boolean>();
  return b != nullptr && !b->value();
}

inline std::string RuleRefText(const ast::Rule& r) {
  auto ref = ast::RuleRef(r);
  if (ref) return (*ref)->String();
  return r.Head ? r.Head->Name : "";
}

// The per-thread caches of call targets (eval_call.cc) and of data targets and rule-tree node plans
// (eval_refs.cc) keep their entries while any evaluation runs on the thread; the constructor of the
// outermost evaluation empties those that are full.
void TrimCallTargets();
void TrimDataTargets();

}  // namespace detail

// Fills an event's local variables for tracers that ask for them: every variable the bindings hold
// with its plugged value and its name as written in the policy (from the compilers' tables of
// rewritten variables), then each rewritten variable the event's node mentions; `cached` gives the
// virtual-cache value for a reference's ground prefix, kept in the event's snapshot.
void CaptureLocals(Event& e, Bindings& b, const ast::Compiler* compiler, const ast::QueryCompiler* qc,
                   ast::FnRef<ast::TermPtr(const ast::Ref& prefix)> cached);

class Evaluator {
 public:
  Evaluator(Query& q, const ostrel::Context& ctx);
  ~Evaluator();
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;
  // Runs the query body; k is called once per solution with the root bindings in place.
  ostrel::Status Run(Cont k);
  Bindings& root() { return root_; }
  std::vector<ostrel::Error>& builtinErrors() { return builtinErrors_; }
  // The bytes charged to the evaluation's budget so far; 0 without one.
  int64_t BytesCharged() const { return values_ ? values_->bytes() : 0; }

  // Pieces the rule index's resolver uses.
  ostrel::Result<ast::ValuePtr> ResolveRef(const ast::Ref& ref);

  // The query's fine-grained timers and counters; each does nothing without an instrumentation.
  void StartTimer(std::string_view name) const {
    if (instr_ != nullptr) instr_->StartTimer(name);
  }
  void StopTimer(std::string_view name) const {
    if (instr_ != nullptr) instr_->StopTimer(name);
  }
  void CounterIncr(std::string_view name) const {
    if (instr_ != nullptr) instr_->CounterIncr(name);
  }

 private:
  // Partial evaluation borrows the storage reads, the built-in context and the checks.
  friend class PartialEvaluator;
  ostrel::Status EvalBody(const ast::Body& body, size_t i, Bindings* b, Cont k);
  // Bindings::Plug, timed when the query is instrumented.
  ast::TermPtr Plug(const ast::TermPtr& t, Bindings* b) const {
    if (instr_ == nullptr) return Bindings::Plug(t, b);
    instr_->StartTimer("eval_op_plug");
    ast::TermPtr out = Bindings::Plug(t, b);
    instr_->StopTimer("eval_op_plug");
    return out;
  }
  ostrel::Status EvalExpr(const ast::Expr& e, Bindings* b, Cont k);
  ostrel::Status EvalExprNoWith(const ast::Expr& e, Bindings* b, Cont k);
  ostrel::Status EvalExprTerms(const ast::Expr& e, Bindings* b, Cont k);
  ostrel::Status EvalNot(const ast::Expr& e, Bindings* b, Cont k);
  ostrel::Status EvalNotBlock(const ast::Body& body, const ast::LocationPtr& loc, Bindings* b, Cont k);
  ostrel::Status EvalWith(const ast::Expr& e, Bindings* b, Cont k);
  ostrel::Status EvalEvery(const ast::Every& ev, Bindings* b, Cont k);
  // Whether the body has at least one solution (bindings restored afterwards).
  ostrel::Result<bool> FindOne(const ast::Body& body, Bindings* b);

  ostrel::Status Unify(const ast::TermPtr& a, Bindings* ab, const ast::TermPtr& c, Bindings* cb, Cont k);
  ostrel::Status UnifyArrays(const ast::Array& a, Bindings* ab, const ast::Array& c, Bindings* cb, size_t i, Cont k);
  ostrel::Status UnifyObjects(const ast::Object& a, Bindings* ab, const ast::Object& c, Bindings* cb,
                              const std::vector<ast::TermPtr>& keys, size_t i, Cont k);

  // Evaluates a term into values: references, calls and comprehensions inside it are evaluated,
  // bound variables plugged; unbound variables stay.
  ostrel::Status EvalTerm(const ast::TermPtr& t, Bindings* b, ValCont k);
  template <class List>
  ostrel::Status EvalTermList(const ast::TermPtr* terms, size_t n, size_t i, Bindings* b, List& out, Cont k);
  bool NeedsEval(const ast::Value& v) const;
  ostrel::Status EvalComprehension(const ast::TermPtr& t, Bindings* b, ValCont k);
  // The comprehension's collection for the current values of its index keys, from the cache of
  // this scope (built on first use by one evaluation of the body with the keys left free). None when
  // the comprehension has no index, its keys are not all bound, or no solution has those key values.
  ostrel::Result<ast::TermPtr> IndexedComprehension(const ast::TermPtr& t, Bindings* b);

  ostrel::Status EvalRef(const ast::Ref& ref, Bindings* b, ValCont k);
  // The rule-tree node with rules and the position after it that a data reference reaches through
  // ground keys alone (no node when none), with the node's plan, from the per-thread cache.
  const DataTarget& DataTargetOf(const ast::Ref& ref);
  const DataTarget& FindDataTarget(const ast::Ref& ref);  // DataTargetOf past its recent entries
  ostrel::Status WalkRef(const ast::TermPtr& cur, const ast::Ref& ref, size_t pos, Bindings* b, ValCont k);
  ostrel::Status EvalTree(const ast::Ref& ref, size_t pos, const ast::TreeNode* node, Bindings* b, DocPath& prefix,
                          ValCont k);
  // The walk below a rule-tree node at a key that is not ground (var under kb): base keys, then rule keys.
  ostrel::Status EnumerateTree(const ast::Ref& ref, size_t pos, const ast::TreeNode* node, const ast::TermPtr& var,
                               Bindings* kb, Bindings* b, DocPath& prefix, ValCont k);
  // Candidate keys of a document for enumeration, in walk order.
  void DocKeys(const ast::Value& doc, std::vector<ast::TermPtr>& out) const;

  ostrel::Result<ast::TermPtr> ReadBase(PathSpan prefix);
  // ReadBase with the path's cache key made already.
  ostrel::Result<ast::TermPtr> ReadBaseKeyed(PathSpan prefix, const std::string& key);
  // What the mounted resolvers say about a base document: nothing (no mount on the path), the
  // answer of the resolver mounted at or above it, or the document built from the mounts below it.
  struct ExternalRead {
    enum Kind { kNone, kResolved, kAbove } kind;
    ast::TermPtr value;
  };
  ostrel::Result<ExternalRead> ResolveExternal(PathSpan prefix);
  ostrel::Result<ast::TermPtr> CallResolver(const Query::ResolverNode& node, std::span<const ast::TermPtr> ref);
  ostrel::Result<ast::TermPtr> MakeResolverTree(const Query::ResolverNode& node, std::vector<ast::TermPtr>& path);
  ostrel::Result<ast::TermPtr> Extent(const ast::TreeNode* node, DocPath& prefix);
  ostrel::Result<ast::TermPtr> VirtualDoc(const ast::TreeNode* node, DocPath& prefix);
  // prefix: the path of the node from `data` down.
  ostrel::Result<ast::TermPtr> BuildDoc(const ast::TreeNode* node, PathSpan prefix);
  // The node's plan, made on first use; depth: the length of the node's path from `data` down.
  const NodePlan& PlanOf(const ast::TreeNode* node, size_t depth);
  // BuildDoc for a node whose plan marks it complete.
  ostrel::Result<ast::TermPtr> CompleteDoc(const ast::TreeNode* node, PathSpan prefix, const NodePlan& plan);
  // CompleteDoc of an alias (see NodePlan), without tracing and stack traces.
  ostrel::Result<ast::TermPtr> AliasDoc(const NodePlan& plan, size_t depth);
  // The report of a complete rule's conflict: every different value with its rule's location.
  // args: the plugged operands of a function call, whose rules are entered through them; empty for a
  // complete rule.
  ostrel::Error CollectConflicts(const ostrel::Error& err, const ast::IndexResult& ir, size_t depth,
                                 std::span<const ast::TermPtr> args = {});
  // A rule body's failure as its document or call reports it: a conflict the rule itself raised
  // becomes the report of every different value (CollectConflicts); any other error stays as it is.
  ostrel::Error RuleFailure(const ostrel::Error& err, const ast::Rule& rule, const ast::IndexResult& ir, size_t depth,
                            std::span<const ast::TermPtr> args = {});
  // The value of a default rule.
  ast::TermPtr DefaultValue(const ast::Rule& d);
  // Evaluates a rule's body under rb in a context of its own, calling solution at each solution
  // between the exit and redo trace events (the exit noted "early" where the rule's candidates may
  // exit early).
  template <class F>
  ostrel::Status EvalRuleBody(const ast::Rule* rule, Bindings* rb, bool earlyExit, F& solution);
  // Unifies a function rule's head arguments from i on (under fb) with the call's values, then k.
  ostrel::Status UnifyArgs(const std::vector<ast::TermPtr>& hargs, Bindings* fb, std::span<const ast::TermPtr> vals,
                           size_t i, Cont k);
  // The candidate rules of one lookup: the index's fixed answer, or one made for this lookup in a
  // result record taken from a per-thread pool (and given back, emptied, at the end).
  struct Candidates {
    Candidates() = default;
    Candidates(const Candidates&) = delete;
    Candidates& operator=(const Candidates&) = delete;
    ~Candidates();
    // The pooled record, taken on first use.
    ast::IndexResult& Own();

    const ast::IndexResult* r = nullptr;
    std::unique_ptr<ast::IndexResult> own;
    bool earlyExit = false;  // the result's mark, masked by the query's early-exit setting
  };
  // path: the node's reference from `data` down, for the trace note of an index lookup.
  ostrel::Status LookupRules(const ast::TreeNode* node, bool useIndex, Candidates& out, PathSpan path = {});
  // Applies the `with` data replacements strictly below the prefix to doc.
  ostrel::Result<ast::TermPtr> OverridesBelow(PathSpan prefix, ast::TermPtr doc);
  const ast::TermPtr* OverrideAt(PathSpan prefix) const;

  ostrel::Status EvalCall(const std::vector<ast::TermPtr>& terms, Bindings* b, Cont k);
  ostrel::Status EvalCallOp(const ast::Ref& op, std::span<const ast::TermPtr> operands, const ast::LocationPtr& loc,
                            Bindings* b, Cont k, bool mocks);
  ostrel::Status EvalFunc(const ast::TreeNode* node, const ast::Ref& op, std::span<const ast::TermPtr> operands,
                          Bindings* b, Cont k);
  // shape: the declared number of operands and whether the built-in produces a value.
  ostrel::Status EvalBuiltin(const std::string& name, const ast::Builtin* decl, const BuiltinFunc* fn,
                             std::pair<size_t, bool> shape, std::span<const ast::TermPtr> operands,
                             const ast::LocationPtr& loc, Bindings* b, Cont k);
  ostrel::Status Output(const ast::TermPtr* out, Bindings* b, const ast::TermPtr& value, Cont k);
  // Charges what a built-in's result adds to its operands, unless the built-in charged the budget
  // itself since BuiltinTakes() gave `takes`.
  ostrel::Status ChargeResult(const ast::TermPtr& result, std::span<const ast::TermPtr> operands, int64_t takes,
                              const ast::LocationPtr& loc) {
    if (!values_) return ostrel::OkStatus();
    return ChargeGrown(result, operands, takes, loc);
  }
  ostrel::Status ChargeGrown(const ast::TermPtr& result, std::span<const ast::TermPtr> operands, int64_t takes,
                             const ast::LocationPtr& loc);
  int64_t BuiltinTakes() const { return values_ ? values_->builtin_takes() : 0; }
  // Records the error of a built-in call that turned undefined, charging its record to the budget.
  ostrel::Status RecordBuiltinError(const ast::LocationPtr& loc, ostrel::Error err);
  // OK while neither the query's cancel handle nor the context asks to stop; every kSlowCheckSteps
  // steps of a call that is not yet admitted as slow work, also asks for its slot (CheckSlow).
  ostrel::Status CheckCancel() {
    if (slow_ != nullptr && --slowCountdown_ <= 0) return CheckSlow();
    return CheckCancelOnly();
  }
  ostrel::Status CheckCancelOnly() const {
    if ((cancel_ == nullptr || !cancel_->Cancelled()) && !ctx_.Done()) return ostrel::OkStatus();
    return CancelStatus();
  }
  ostrel::Status CheckSlow();
  static constexpr int kSlowCheckSteps = 1024;
  ostrel::Status CancelStatus() const;
  // Counts one more nested evaluation, of `units` levels of the depth limit; true when that is beyond
  // the limit or the native stack left is short of kEvalStackReserve (the caller then undoes the
  // count and fails with DepthError).
  bool EnterTooDeep(int units = 1);
  ostrel::Error DepthError(const ast::LocationPtr& loc) const;
  // Counts one more value built into a collection against the evaluation's budget.
  ostrel::Status TakeValue(const ast::LocationPtr& loc) { return Take(loc, 1, 0); }
  // Counts `values` values and what a collection keeps of v (HeldBytes) against the budget.
  ostrel::Status TakeHeld(const ast::LocationPtr& loc, const ast::Value& v, int64_t values = 1) {
    if (!values_) return ostrel::OkStatus();
    return Take(loc, values, HeldBytes(v));
  }
  // Counts bytes the evaluation keeps outside its values (a cache's keys, recorded errors).
  ostrel::Status TakeBytes(const ast::LocationPtr& loc, int64_t bytes) { return Take(loc, 0, bytes); }
  ostrel::Status Take(const ast::LocationPtr& loc, int64_t values, int64_t bytes) {
    if (!values_ || values_->Take(values, bytes)) return ostrel::OkStatus();
    return ostrel::Unexpected(ValueBudgetError(*values_, loc));
  }

  using TraceNode = std::variant<std::monostate, const ast::Rule*, const ast::Body*, const ast::Expr*>;
  // b: the bindings of the context that emits the event, for tracers that capture local variables.
  void Trace(std::string_view op, TraceNode node, const ast::LocationPtr& loc, std::string msg = {},
             ast::TermPtr ref = nullptr, Bindings* b = nullptr);
  ostrel::Status EvalBodyTraced(const ast::Body& body, size_t i, Bindings* b, Cont k);
  // Enters a new evaluation context (a rule body) for tracing; returns the caller's id.
  uint64_t EnterContext(uint64_t id) {
    uint64_t caller = curQid_;
    if (trace_ || stackTraces_) parents_[id] = caller;
    curQid_ = id;
    return caller;
  }

  struct DataOverride {
    std::vector<ast::TermPtr> path;  // the target's keys after `data`
    ast::TermPtr value;
  };

  Query& q_;
  ostrel::Context ctx_;
  const Cancel* cancel_ = nullptr;          // the query's cancel handle, borrowed
  const Instrumentation* instr_ = nullptr;  // the query's, borrowed
  std::optional<ValueBudget> values_;       // against the context's EvalLimits, when it sets any
  // The call's place at the gate of slow work, until it holds a slot (the context keeps it).
  ostrel::SlowAdmission::Ticket* slow_ = nullptr;
  int slowCountdown_ = kSlowCheckSteps;
  const ast::Compiler* compiler_;
  Bindings root_;
  // The rule tree's node of `data`, looked up on first use.
  const ast::TreeNode* dataNode_ = nullptr;
  bool dataNodeSet_ = false;
  uint64_t nextID_ = 1;
  int depth_ = 0;
  ast::TermPtr input_;
  std::vector<DataOverride> dataOverrides_;
  std::unordered_map<std::string, ast::TermPtr> mocks_;
  PtrMap<ast::TreeNode, ast::TermPtr> vcache_;             // a null term: undefined
  std::vector<std::unique_ptr<NodePlan>> spillPlans_;      // plans past the per-thread cache's limit
  std::vector<std::unique_ptr<DataTarget>> spillTargets_;  // targets past the per-thread cache's limit
  std::unordered_map<std::string, ast::TermPtr> fcache_;   // function results by call text
  TextMap baseCache_;
  // Indexed comprehensions of the current scope: per comprehension term object, its collections by
  // key values. An unusable tree (the body's elements depend on more than the keys) is empty and
  // marked so.
  struct KeyHash {
    size_t operator()(const std::vector<ast::TermPtr>& k) const {
      uint64_t h = 1469598103934665603ull;
      for (const auto& t : k) h = (h ^ static_cast<uint64_t>(t->get()->Hash())) * 1099511628211ull;
      return static_cast<size_t>(h);
    }
  };
  struct KeyEq {
    bool operator()(const std::vector<ast::TermPtr>& a, const std::vector<ast::TermPtr>& c) const {
      if (a.size() != c.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!ast::ValueEqual(*a[i]->get(), *c[i]->get())) return false;
      }
      return true;
    }
  };
  struct CompGroup {
    ast::TermPtr value;
    bool conflict = false;  // the group's object comprehension produced one key with two values
  };
  struct CompTree {
    bool usable = true;
    std::unordered_map<std::vector<ast::TermPtr>, CompGroup, KeyHash, KeyEq> groups;
  };
  std::unordered_map<const ast::Term*, CompTree> ccache_;
  std::vector<ostrel::Error> builtinErrors_;
  builtins::Cache bcache_;
  BuiltinContext bctx_;
  bool trace_ = false;
  bool stackTraces_ = false;
  bool plugLocals_ = false;
  // The expression each open context evaluates, for stack traces and trace events.
  std::unordered_map<uint64_t, const ast::Expr*> curExpr_;
  std::unordered_map<uint64_t, Bindings*> curBindings_;
  // The expression's source text with the values of its bound variables written in, or empty.
  std::string ResolvedText(const ast::Expr& e, Bindings* b) const;
  ostrel::Error AttachStackTrace(const ostrel::Error& err) const;
  uint64_t curQid_ = 0;
  std::unordered_map<uint64_t, uint64_t> parents_;
  // While tracing: the last location traced in each context.
  std::unordered_map<uint64_t, ast::LocationPtr> lastLoc_;
};

// Inline definitions.

template <class List>
ostrel::Status Evaluator::EvalTermList(const ast::TermPtr* terms, size_t n, size_t i, Bindings* b, List& out, Cont k) {
  if (i == n) return k();
  return EvalTerm(terms[i], b, [&](const ast::TermPtr& v) -> ostrel::Status {
    out.push_back(v);
    ostrel::Status st = EvalTermList(terms, n, i + 1, b, out, k);
    out.pop_back();
    return st;
  });
}

}  // namespace pexo::topdown
