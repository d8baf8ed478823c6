// Building the rule index of one rule set: the rules are numbered (each top-level rule directly
// followed by the rules of its else chain), their body tests are read, the tested references are
// ordered into trie levels, and every rule is stored in the trie under each of its test paths.
// References that are only ever tested for being defined are checked apart from the trie, as are
// collection memberships.
#include "pexo/ast/rule_index.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "pexo/ast/rule_index_internal.h"

namespace pexo::ast {

std::unique_ptr<RuleIndex> NewBaseDocEqIndex(VirtualDocTest is_virtual) {
  return std::make_unique<detail::baseDocEqIndex>(std::move(is_virtual));
}

std::shared_ptr<RuleIndex> NewSharedBaseDocEqIndex(VirtualDocTest is_virtual) {
  return std::make_shared<detail::baseDocEqIndex>(std::move(is_virtual));
}

namespace detail {

namespace {

bool HasNonGroundRefTerm(const Head& head) {
  const std::vector<TermPtr> ref = HeadRef(head);
  if (ref.size() < 2) return false;
  for (size_t i = 1; i < ref.size(); ++i) {
    if (!ref[i]->IsGround()) return true;
  }
  return false;
}

}  // namespace

baseDocEqIndex::baseDocEqIndex(VirtualDocTest is_virtual)
    : isVirtual(std::make_unique<const VirtualDocTest>(std::move(is_virtual))) {}

bool baseDocEqIndex::Build(const std::vector<const Rule*>& list) {
  if (list.empty()) return false;
  // Compiled rules always have heads; a set that does not keeps no index, so that evaluation
  // considers every rule.
  for (const Rule* top : list) {
    for (const Rule* r = top; r != nullptr; r = r->Else.get()) {
      if (r->Head == nullptr) return false;
    }
  }
  ostrel::Result<RuleKind> k = GetRuleKind(*list.front()->Head);
  if (!k) return false;
  kind = *k;

  refindices ri = newrefindices(isVirtual.get());
  Bindings bindings;
  for (const Rule* top : list) {
    for (const Rule* r = top; r != nullptr; r = r->Else.get()) {
      if (r->Default) {
        defaultRule = r;
        continue;
      }
      if (onlyGroundRefs && HasNonGroundRefTerm(*r->Head)) onlyGroundRefs = false;
      if (bodySkipsIndexing(r->Body)) continue;
      bindings.clear();
      for (const ExprPtr& e : r->Body) ri.Update(*r, e, bindings);
    }
  }

  std::vector<refID> indexed;
  std::vector<refID> existence;
  ri.partition(ri.Sorted(), indexed, existence);

  for (size_t g = 0; g < list.size(); ++g) {
    for (const Rule* r = list[g]; r != nullptr; r = r->Else.get()) {
      if (r->Default) continue;
      const auto n = static_cast<int32_t>(rules.size());
      rules.push_back(r);
      groups.push_back(static_cast<int32_t>(g));
      if (auto m = ri.membershipsByRule.find(r); m != ri.membershipsByRule.end() && !m->second.empty()) {
        sideRecord().memberships[n] = m->second;
      }
      std::vector<refindexList> paths;
      if (ri.alternativesByRule.count(r) != 0) {
        paths = ri.paths(*r);
      } else {
        auto t = ri.byRule.find(r);
        paths.push_back(t == ri.byRule.end() ? refindexList() : t->second);
      }
      for (const refindexList& p : paths) insertPath(*ri.table, indexed, p, n, *r);
      require(*ri.table, n, existence, paths);
    }
  }

  if (std::all_of(list.begin(), list.end(), [](const Rule* top) { return top->Else == nullptr; })) {
    std::vector<int32_t>().swap(groups);
  }
  Compact(root);
  const Value* acc = nullptr;
  mayEarlyExit = agreeOnValue(rules, acc);
  if (root.next == nullptr && !hasRequired() && !hasMemberships()) {
    // Nothing a lookup could consult: its answer is the same for all data.
    trieTraversalResult tr;
    tr.grow((rules.size() + 63) / 64);
    tr.Add(root);
    IndexResult result;
    result.Kind = kind;
    result.Default = defaultRule;
    result.OnlyGroundRefs = onlyGroundRefs;
    if (gather(tr, nullptr, result)) {
      result.EarlyExit = resultMayEarlyExit(result);
      fixed = std::make_unique<const IndexResult>(std::move(result));
    }
  } else if (root.next == nullptr && !hasMemberships()) {
    std::vector<int32_t> at_root(root.rules.begin(), root.rules.end());
    std::sort(at_root.begin(), at_root.end());
    at_root.erase(std::unique(at_root.begin(), at_root.end()), at_root.end());
    side->rootOnly = std::move(at_root);
  }
  // The test is only read while the rule bodies are.
  isVirtual.reset();
  return true;
}

void baseDocEqIndex::insertPath(const refTable& table, const std::vector<refID>& indexed, const refindexList& path,
                                int32_t rule_number, const Rule& rule) {
  trieNode* node = &root;
  size_t remaining = path.size();
  refindexList matches;
  for (const refID id : indexed) {
    if (remaining == 0) break;
    matches.clear();
    for (const refindexPtr& t : path) {
      if (t->ref == id) matches.push_back(t);
    }
    remaining -= matches.size();
    const Rc<Ref>& r = table.refs[static_cast<size_t>(id)];

    if (matches.size() >= 2) {
      refindexList concrete;
      for (const refindexPtr& t : matches) {
        if (!t->isVar()) concrete.push_back(t);
      }
      if (!concrete.empty()) matches = std::move(concrete);
    }

    if (matches.empty()) {
      node = node->Insert(r, nullptr, nullptr);  // this rule does not test r
    } else if (matches.size() == 1) {
      node = insertInto(*matches.front(), *node, r);
    } else if (matches.front()->isVar()) {
      // Several definedness tests (all variables, after the filter above).
      trieNode* from = node;
      node = from->Insert(r, AnyMarker(), matches.front()->Mapper);
      for (const refindexPtr& t : matches) from->next->addMapper(t->Mapper);
    } else {
      bool finish = remaining == 0;
      for (const refindexPtr& t : matches) {
        if (t->Affix != kNoAffix || !IsScalarValue(*t->Value)) finish = true;
      }
      if (finish) {
        // Stored under each value: no later level tests this rule, or the values cannot share one
        // alternatives node.
        for (const refindexPtr& t : oneAffixEnd(matches)) insertInto(*t, *node, r)->append(rule_number, rule);
        return;
      }
      node = node->insertAlternatives(r, matches);
    }
  }
  node->append(rule_number, rule);
}

void baseDocEqIndex::require(const refTable& table, int32_t rule_number, const std::vector<refID>& existence,
                             const std::vector<refindexList>& paths) {
  if (existence.empty() || paths.empty()) return;
  std::vector<int32_t> positions;
  for (size_t k = 0; k < existence.size(); ++k) {
    bool in_every = true;
    for (const refindexList& p : paths) {
      bool found = false;
      for (const refindexPtr& t : p) {
        if (t->ref == existence[k]) {
          found = true;
          break;
        }
      }
      if (!found) {
        in_every = false;
        break;
      }
    }
    if (in_every) positions.push_back(static_cast<int32_t>(k));
  }
  if (positions.empty()) return;
  sideChecks& s = sideRecord();
  if (s.requiredRefs.empty()) {
    s.requiredRefs.reserve(existence.size());
    for (const refID id : existence) s.requiredRefs.push_back(table.refs[static_cast<size_t>(id)]);
  }
  s.required[rule_number] = std::move(positions);
}

bool agreeOnValue(const std::vector<const Rule*>& rules, const Value*& acc) {
  for (const Rule* r : rules) {
    if (GetDocKind(*r->Head) != DocKind::CompleteDoc) return false;
    const TermPtr& v = r->Head->Value;
    if (!v) continue;
    if (!v->IsGround()) return false;
    if (acc && !ValueEqual(*acc, *v->get())) return false;
    acc = v->get();
  }
  return true;
}

bool resultMayEarlyExit(const IndexResult& result) {
  const Value* acc = nullptr;
  if (!agreeOnValue(result.Rules, acc)) return false;
  for (const auto& [rule, chain] : result.Else) {
    if (!agreeOnValue(chain, acc)) return false;
  }
  return true;
}

}  // namespace detail
}  // namespace pexo::ast
