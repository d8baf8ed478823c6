// The query side of the rule index: the candidate rules of a rule set for the data a resolver sees
// (Lookup), and every indexed rule (AllRules). Lookups on one index may run on any number of
// threads; each takes its own traversal record from a process-wide pool and keeps its caches on its
// stack.
#include <algorithm>
#include <array>
#include <bit>
#include <utility>
#include <vector>

#include "pexo/ast/index_unknown.h"
#include "pexo/ast/rule_index_internal.h"
#include "pexo/util/pool.h"

namespace pexo::ast::detail {

namespace {

util::SyncPool<trieTraversalResult>& TraversalPool() {
  static auto* const pool = new util::SyncPool<trieTraversalResult>();
  return *pool;
}

// Each thread keeps the record of its last lookup in front of the shared pool, so that lookups on
// many threads do not meet at the pool's lock. A lookup nested in another one on the same thread
// (a resolver that evaluates rules) finds the slot empty and uses the pool.
thread_local std::unique_ptr<trieTraversalResult> idle_record;

// Resets a pooled traversal record and puts it back, on every way out of a lookup.
class PooledTraversal {
 public:
  PooledTraversal() : r_(idle_record ? std::move(idle_record) : TraversalPool().Get()) {}
  ~PooledTraversal() {
    r_->reset();
    if (!idle_record) {
      idle_record = std::move(r_);
    } else {
      TraversalPool().Put(std::move(r_));
    }
  }
  PooledTraversal(const PooledTraversal&) = delete;
  PooledTraversal& operator=(const PooledTraversal&) = delete;
  trieTraversalResult& operator*() { return *r_; }
  trieTraversalResult* operator->() { return r_.get(); }

 private:
  std::unique_ptr<trieTraversalResult> r_;
};

size_t WordsFor(size_t rules) { return (rules + 63) / 64; }

}  // namespace

// The per-lookup cache shared by the definedness and membership checks.
struct baseDocEqIndex::resolveCache {
  // One per required reference: 0 not resolved yet, 1 defined, 2 undefined. Kept inline for the
  // usual handful of references.
  std::array<uint8_t, 32> inlineStates{};
  std::vector<uint8_t> heapStates;
  uint8_t* refStates = nullptr;
  Rc<Ref> lastRef;
  ValuePtr lastValue;
  bool haveLast = false;
  Rc<Ref> containerRef;
  ValuePtr containerValue;
  bool haveContainer = false;

  ostrel::Result<bool> defined(ValueResolver& resolver, const std::vector<Rc<Ref>>& refs, size_t k) {
    if (refStates == nullptr) {
      if (refs.size() <= inlineStates.size()) {
        refStates = inlineStates.data();
      } else {
        heapStates.assign(refs.size(), 0);
        refStates = heapStates.data();
      }
    }
    if (refStates[k] == 1) return true;
    if (refStates[k] == 2) return false;
    ostrel::Result<ValuePtr> v = resolver.Resolve(*refs[k]);
    if (!v) {
      if (IsUnknownValueErr(v.error())) return true;
      return ostrel::Unexpected(std::move(v).error());
    }
    refStates[k] = *v ? 1 : 2;
    return *v != nullptr;
  }

  // The value of a membership key; the last one is remembered.
  ostrel::Result<ValuePtr> resolve(ValueResolver& resolver, const Rc<Ref>& r) {
    if (haveLast && RefEqual(*lastRef, *r)) return lastValue;
    OSTREL_ASSIGN_OR_RETURN(ValuePtr v, resolver.Resolve(*r));
    lastRef = r;
    lastValue = v;
    haveLast = true;
    return v;
  }

  // The value of a membership collection; the last two-term prefix resolved is remembered.
  ostrel::Result<ValuePtr> container(ValueResolver& resolver, const Rc<Ref>& c) {
    if (c->size() <= 2) return resolver.Resolve(*c);
    if (!haveContainer || containerRef->size() != 2 || !ValueEqual(*(*containerRef)[0]->get(), *(*c)[0]->get()) ||
        !ValueEqual(*(*containerRef)[1]->get(), *(*c)[1]->get())) {
      Rc<Ref> prefix = NewRef(c->terms().Slice(0, 2));
      OSTREL_ASSIGN_OR_RETURN(ValuePtr v, resolver.Resolve(*prefix));
      containerRef = std::move(prefix);
      containerValue = std::move(v);
      haveContainer = true;
    }
    if (!containerValue) return ValuePtr();
    ostrel::Result<ValuePtr> found = containerValue->Find(c->span().subspan(2));
    if (!found) return ValuePtr();  // a miss inside the collection counts as undefined
    return *found;
  }
};

// The state of one gathering of candidates.
struct baseDocEqIndex::gathering {
  resolveCache cache;
  const Rule* last = nullptr;
  int32_t last_group = -1;
  bool consult_memberships = false;
};

ostrel::Result<IndexResult> baseDocEqIndex::Lookup(ValueResolver& resolver) const {
  if (fixed) return *fixed;
  IndexResult result;
  OSTREL_RETURN_IF_ERROR(LookupInto(resolver, result));
  return result;
}

ostrel::Status baseDocEqIndex::LookupInto(ValueResolver& resolver, IndexResult& result) const {
  if (fixed) {
    result = *fixed;
    return ostrel::OkStatus();
  }
  result.Rules.clear();
  // Clearing a hash table wipes its whole bucket array, empty or not; else chains are rare.
  if (!result.Else.empty()) result.Else.clear();
  if (side && side->rootOnly) {
    const std::vector<int32_t>& rootOnly = *side->rootOnly;
    // Only the definedness of references decides: the root's rules are filtered in order.
    result.Kind = kind;
    result.Default = defaultRule;
    result.OnlyGroundRefs = onlyGroundRefs;
    result.EarlyExit = false;
    result.Rules.reserve(rootOnly.size());
    gathering g;
    for (const int32_t n : rootOnly) OSTREL_RETURN_IF_ERROR(take(static_cast<size_t>(n), &resolver, g, result));
    result.EarlyExit = resultMayEarlyExit(result);
    return ostrel::OkStatus();
  }
  PooledTraversal tr;
  tr->grow(WordsFor(rules.size()));
  OSTREL_RETURN_IF_ERROR(Traverse(root, resolver, *tr));
  result.Kind = kind;
  result.Default = defaultRule;
  result.OnlyGroundRefs = onlyGroundRefs;
  result.EarlyExit = false;
  OSTREL_RETURN_IF_ERROR(gather(*tr, &resolver, result));
  result.EarlyExit = resultMayEarlyExit(result);
  return ostrel::OkStatus();
}

ostrel::Result<IndexResult> baseDocEqIndex::AllRules(ValueResolver& /*resolver*/) const {
  trieTraversalResult tr;
  tr.grow(WordsFor(rules.size()));
  ForEachNode(root, [&](const trieNode& n) { tr.Add(n); });
  IndexResult result;
  result.Kind = kind;
  result.Default = defaultRule;
  result.OnlyGroundRefs = onlyGroundRefs;
  std::ignore = gather(tr, nullptr, result);  // without a resolver nothing is resolved, nothing fails
  // Whether every rule agrees on one value, as for a lookup: the trie's own flag misses rules
  // without head values (partial sets and objects), and a caller that stopped at their first result
  // would build an incomplete document.
  result.EarlyExit = resultMayEarlyExit(result);
  return result;
}

ostrel::Status baseDocEqIndex::take(size_t n, ValueResolver* resolver, gathering& g, IndexResult& result) const {
  if (n >= rules.size()) return ostrel::OkStatus();
  const auto rn = static_cast<int32_t>(n);
  if (resolver != nullptr && hasRequired()) {
    OSTREL_ASSIGN_OR_RETURN(bool ok, defined(*resolver, rn, g.cache));
    if (!ok) return ostrel::OkStatus();
  }
  if (g.consult_memberships && resolver != nullptr && hasMemberships()) {
    OSTREL_ASSIGN_OR_RETURN(bool ok, inCollections(*resolver, rn, g.cache));
    if (!ok) return ostrel::OkStatus();
  }
  const Rule* rule = rules[n];
  const int32_t group = groups.empty() ? rn : groups[n];
  if (g.last != nullptr && group == g.last_group) {
    result.Else[g.last].push_back(rule);
  } else {
    result.Rules.push_back(rule);
    g.last = rule;
    g.last_group = group;
  }
  return ostrel::OkStatus();
}

ostrel::Status baseDocEqIndex::gather(trieTraversalResult& tr, ValueResolver* resolver, IndexResult& result) const {
  gathering g;
  g.consult_memberships = !mayEarlyExit;
  if (!g.consult_memberships && resolver != nullptr && hasMemberships()) {
    const auto* every = dynamic_cast<const EveryCandidateEvaluated*>(resolver);
    g.consult_memberships = every != nullptr && every->IndexEveryCandidateEvaluated();
  }
  std::sort(tr.touched.begin(), tr.touched.end());
  size_t total = 0;
  for (const int32_t w : tr.touched) total += static_cast<size_t>(std::popcount(tr.hits[static_cast<size_t>(w)]));
  result.Rules.reserve(total);

  for (const int32_t w : tr.touched) {
    uint64_t word = tr.hits[static_cast<size_t>(w)];
    while (word != 0) {
      const int bit = std::countr_zero(word);
      word &= word - 1;
      OSTREL_RETURN_IF_ERROR(take(static_cast<size_t>(w) * 64 + static_cast<size_t>(bit), resolver, g, result));
    }
  }
  return ostrel::OkStatus();
}

ostrel::Result<bool> baseDocEqIndex::defined(ValueResolver& resolver, int32_t rule_number, resolveCache& cache) const {
  auto it = side->required.find(rule_number);
  if (it == side->required.end()) return true;
  for (const int32_t k : it->second) {
    OSTREL_ASSIGN_OR_RETURN(bool ok, cache.defined(resolver, side->requiredRefs, static_cast<size_t>(k)));
    if (!ok) return false;
  }
  return true;
}

ostrel::Result<bool> baseDocEqIndex::inCollections(ValueResolver& resolver, int32_t rule_number,
                                                   resolveCache& cache) const {
  auto it = side->memberships.find(rule_number);
  if (it == side->memberships.end()) return true;
  for (const membership& m : it->second) {
    ostrel::Result<ValuePtr> key = cache.resolve(resolver, m.key);
    if (!key) {
      if (IsUnknownValueErr(key.error())) continue;
      return ostrel::Unexpected(std::move(key).error());
    }
    if (!*key) return false;
    ostrel::Result<ValuePtr> coll = cache.container(resolver, m.collection);
    if (!coll) {
      if (IsUnknownValueErr(coll.error())) continue;
      return ostrel::Unexpected(std::move(coll).error());
    }
    if (!*coll) return false;
    if (const Object* obj = (*coll)->As<Object>()) {
      if (!obj->Get(*NewTerm(*key))) return false;
    } else if (const Set* set = (*coll)->As<Set>()) {
      if (!set->Contains(*NewTerm(*key))) return false;
    }
    // A collection of any other kind is not checked here.
  }
  return true;
}

std::unique_ptr<trieTraversalResult> TakeTraversalRecordForTesting() {
  if (idle_record) return std::move(idle_record);
  return TraversalPool().Get();
}

void PutTraversalRecordForTesting(std::unique_ptr<trieTraversalResult> r) { TraversalPool().Put(std::move(r)); }

}  // namespace pexo::ast::detail
