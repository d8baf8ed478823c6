// References and documents: the walk of a reference through input, base documents and the rule
// tree, the reads of stored and resolved documents, and the documents rules build (with their rule
// index lookups, plans and conflict reports).
#include <algorithm>

#include "pexo/ast/convert.h"
#include "pexo/ast/interning.h"
#include "pexo/ast/lazy_object.h"
#include "pexo/ast/same_text.h"
#include "pexo/metrics/metrics.h"
#include "pexo/topdown/eval_internal.h"
#include "pexo/util/doc.h"

namespace pexo::topdown {
namespace {

using ast::TermPtr;
using detail::IsStop;
using detail::IsVarNamed;
using detail::RuleRefText;
using detail::Stop;
using ostrel::Status;

// The term of a value found in a stored document: a boolean takes the shared term of its value.
TermPtr WalkedTerm(ast::ValuePtr v) {
  if (const auto* b = v->As<ast::Boolean>()) return ast::InternedTerm(b->value());
  return ast::NewTerm(std::move(v));
}

std::string frameText(std::string_view s) { return FrameText(s); }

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

namespace detail {

void TrimDataTargets() {
  if (data_targets.map.size() >= DataTargets::kMax) {
    ForgetRecentTargets();
    data_targets.map.clear();
  }
  if (node_plans.map.size() >= NodePlans::kMax) node_plans.map.clear();
}

}  // namespace detail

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
  const metrics::ScopedTimer timer(q_.metrics_, "lirra_external_resolve");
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
  AddRulesInOrder(*node, ir);
  out.r = &ir;
  out.earlyExit = ir.EarlyExit;
  return ostrel::OkStatus();
}

void AddRulesInOrder(const ast::TreeNode& node, ast::IndexResult& ir) {
  for (const ast::RulePtr& r : node.Values) {
    if (r->Default) {
      ir.Default = r.get();
      continue;
    }
    ir.Rules.push_back(r.get());
    for (const ast::Rule* e = r->Else.get(); e != nullptr; e = e->Else.get()) ir.Else[r.get()].push_back(e);
  }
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

[[gnu::cold]] Status ConflictingValues(const ast::Rule& rule) {
  return ostrel::Unexpected(
      topdown::NewError(ConflictErr, rule.Location, "rule " + RuleRefText(rule) + " produced conflicting values"));
}

// Keeps the first value a complete rule produces; a later different one is the rule's conflict.
[[gnu::always_inline]] inline Status AgreeOnValue(TermPtr& value, const TermPtr& leaf, const ast::Rule& rule) {
  if (!value) {
    value = leaf;
    return ostrel::OkStatus();
  }
  if (ast::ValueEqual(*value->get(), *leaf->get())) return ostrel::OkStatus();
  return ConflictingValues(rule);
}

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
      if (complete) return AgreeOnValue(value_, leaf, r);
      if (!value_) {
        value_ = leaf;
        return ostrel::OkStatus();
      }
      if (ast::ValueEqual(*value_->get(), *leaf->get())) return ostrel::OkStatus();
      return Conflict(r);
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

template <class F>
Status Evaluator::EvalRuleBody(const ast::Rule* rule, Bindings* rb, bool earlyExit, F& solution) {
  const uint64_t caller = EnterContext(rb->id());
  if (trace_) Trace(EnterOp, rule, rule->Location, {}, nullptr, rb);
  Status st = EvalBody(rule->Body, 0, rb, [&]() -> Status {
    if (!trace_) return solution();
    Trace(ExitOp, rule, rule->Location, earlyExit ? "early" : "", nullptr, rb);
    Status s = solution();
    Trace(RedoOp, rule, rule->Location, {}, nullptr, rb);
    return s;
  });
  curQid_ = caller;
  return st;
}

ostrel::Error Evaluator::RuleFailure(const ostrel::Error& err, const ast::Rule& rule, const ast::IndexResult& ir,
                                     size_t depth, std::span<const TermPtr> args) {
  const Error* ce = AsError(err);
  if (ce != nullptr && ce->Code == ConflictErr && rule.Location && ce->Location == rule.Location) {
    return CollectConflicts(err, ir, depth, args);
  }
  return err;
}

TermPtr Evaluator::DefaultValue(const ast::Rule& d) {
  Bindings rb(nextID_++);
  return d.Head->Value ? Plug(d.Head->Value, &rb) : ast::BooleanTerm(true);
}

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
  DepthRelease guard{depth_};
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
      auto add = [&](const TermPtr& leaf) -> Status { return AgreeOnValue(value, leaf, *rule); };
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
      Status st = EvalRuleBody(rule, &rb, earlyExit, solution);
      if (!st && !IsStop(st.error())) return ostrel::Unexpected(RuleFailure(st.error(), *rule, ir, depth));
    }
    if (earlyExit && value) break;
  }
  if (!value && ir.Default != nullptr) return DefaultValue(*ir.Default);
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
  DepthRelease guard{depth_};
  TermPtr value;
  {
    Bindings rb(nextID_++);
    const uint64_t caller = EnterContext(rb.id());
    auto add = [&](const TermPtr& leaf) -> Status { return AgreeOnValue(value, leaf, *rule); };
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
    if (!st) return ostrel::Unexpected(RuleFailure(st.error(), *rule, plan.aliasCandidates, depth));
  }
  if (value) return value;
  if (const ast::Rule* d = plan.aliasCandidates.Default) return DefaultValue(*d);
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
  DepthRelease guard{depth_};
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
      Status st = EvalRuleBody(rule, &rb, earlyExit, solution);
      if (!st && !IsStop(st.error())) {
        // Only a complete document's rules conflict over its value; a partial one reports its key.
        if (kind != ast::DocKind::CompleteDoc) return ostrel::Unexpected(st.error());
        return ostrel::Unexpected(RuleFailure(st.error(), *rule, ir, depth));
      }
      if (produced) break;  // a rule that produced a value ends its else chain
    }
    if (earlyExit && doc.HasValue()) break;
  }
  if (!doc.HasValue() && ir.Default != nullptr) return DefaultValue(*ir.Default);
  return doc.Result(kind);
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

}  // namespace pexo::topdown
