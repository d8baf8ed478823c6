// Calls: of functions defined by rules, of built-ins through the calling convention (with the
// charge of their results to the evaluation's budget), and of the replacements `with` installs.
#include <algorithm>
#include <type_traits>

#include "pexo/ast/type_env.h"
#include "pexo/topdown/eval_internal.h"
#include "pexo/types/types.h"

namespace pexo::topdown {
namespace {

using ast::TermPtr;
using detail::IsFalse;
using detail::IsVarNamed;
using detail::RuleRefText;
using ostrel::Status;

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

}  // namespace

namespace detail {

void TrimCallTargets() {
  if (call_targets.map.size() >= CallTargets::kMax) call_targets.map.clear();
}

}  // namespace detail

Status Evaluator::UnifyArgs(const std::vector<TermPtr>& hargs, Bindings* fb, std::span<const TermPtr> vals, size_t i,
                            Cont k) {
  if (i == hargs.size()) return k();
  return Unify(hargs[i], fb, vals[i], nullptr, [&]() { return UnifyArgs(hargs, fb, vals, i + 1, k); });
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
    DepthRelease guard{depth_, kFuncCallDepth};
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
        if (!st) return ostrel::Unexpected(RuleFailure(st.error(), *rule, ir, 0, plugged));
        if (produced) break;
      }
    }
    (void)resultRule;
    if (!result && ir.Default != nullptr) result = DefaultValue(*ir.Default);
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

}  // namespace pexo::topdown
