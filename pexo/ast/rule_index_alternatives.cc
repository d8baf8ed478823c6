// The tests of and/or operands as alternative groups of a rule, the expansion of a rule's tests
// into the conjunctions (paths) the trie stores, and the order in which the tested references
// become trie levels.
#include <algorithm>
#include <utility>
#include <vector>

#include "pexo/ast/location/location.h"
#include "pexo/ast/rule_index_internal.h"

namespace pexo::ast::detail {

namespace {

// A rule expands into at most this many paths; beyond, only its own conjunctive tests index it.
constexpr size_t kMaxPaths = 32;
// Operands nested deeper than this inside one another contribute no tests, which only widens the
// candidates; it keeps the analysis of deeply nested and/or expressions off a deep native stack.
constexpr int kMaxOperandDepth = 64;

const refindexList& TestsOf(const std::unordered_map<const Rule*, refindexList>& by_rule, const Rule& rule) {
  static const refindexList* const none = new refindexList();
  auto it = by_rule.find(&rule);
  return it == by_rule.end() ? *none : it->second;
}

}  // namespace

void refindices::updateLogicalAnd(const Rule& rule, const LogicalAnd& node, const Bindings& bindings) {
  std::vector<alternative> lhs = operandAlternatives(rule, node.Lhs, bindings);
  std::vector<alternative> rhs = operandAlternatives(rule, node.Rhs, bindings);
  require(rule, lhs);
  require(rule, rhs);
}

void refindices::updateLogicalOr(const Rule& rule, const LogicalOr& node, const Bindings& bindings) {
  std::vector<alternative> lhs = operandAlternatives(rule, node.Lhs, bindings);
  if (lhs.empty()) return;
  std::vector<alternative> rhs = operandAlternatives(rule, node.Rhs, bindings);
  if (rhs.empty()) return;
  lhs.insert(lhs.end(), std::make_move_iterator(rhs.begin()), std::make_move_iterator(rhs.end()));
  require(rule, lhs);
}

std::vector<alternative> refindices::operandAlternatives(const Rule& rule, const Body& operand,
                                                         const Bindings& bindings) {
  if (depth >= kMaxOperandDepth) return {};
  refindices nested;
  nested.isVirtual = isVirtual;
  nested.table = table;
  nested.depth = depth + 1;
  nested.outer = TestsOf(byRule, rule);
  nested.outer.insert(nested.outer.end(), outer.begin(), outer.end());

  Bindings copy = bindings;
  for (const ExprPtr& e : operand) nested.Update(rule, e, copy);

  std::vector<refindexList> paths = nested.paths(rule);
  if (paths.size() == 1 && paths[0].empty()) return {};
  for (refindexList& path : paths) {
    for (refindexPtr& t : path) {
      if (!t->isVar()) continue;
      // Only definedness remains of a variable test: its name means nothing outside the operand.
      auto any = std::make_shared<refindex>();
      any->Value = AnyMarker();
      any->Mapper = t->Mapper;
      any->ref = t->ref;
      t = std::move(any);
    }
  }
  return paths;
}

void refindices::require(const Rule& rule, const std::vector<alternative>& alts) {
  if (alts.empty()) return;
  if (alts.size() == 1) {
    for (const refindexPtr& t : alts[0]) insert(rule, t);
    return;
  }
  for (const alternative& a : alts) {
    for (const refindexPtr& t : a) stat(t->ref).count++;
  }
  alternativesByRule[&rule].push_back(alts);
}

std::vector<refindexList> refindices::paths(const Rule& rule) const {
  const refindexList& base = TestsOf(byRule, rule);
  std::vector<refindexList> out{base};
  auto it = alternativesByRule.find(&rule);
  if (it == alternativesByRule.end()) return out;
  for (const alternativeGroup& g : it->second) {
    if (out.size() * g.size() > kMaxPaths) return {base};
    std::vector<refindexList> next;
    next.reserve(out.size() * g.size());
    for (const refindexList& p : out) {
      for (const alternative& a : g) {
        refindexList path = p;
        path.insert(path.end(), a.begin(), a.end());
        next.push_back(std::move(path));
      }
    }
    out = std::move(next);
  }
  return out;
}

const std::vector<refID>& refindices::Sorted() {
  if (!sorted.empty()) return sorted;
  for (size_t i = 0; i < stats.size() && i < table->refs.size(); ++i) {
    if (stats[i].count > 0) sorted.push_back(static_cast<refID>(i));
  }
  std::sort(sorted.begin(), sorted.end(), [this](refID a, refID b) {
    const refStat& sa = stats[static_cast<size_t>(a)];
    const refStat& sb = stats[static_cast<size_t>(b)];
    if (sa.alternated != sb.alternated) return sa.alternated < sb.alternated;
    if (sa.count != sb.count) return sa.count > sb.count;
    const Ref& ra = *table->refs[static_cast<size_t>(a)];
    const Ref& rb = *table->refs[static_cast<size_t>(b)];
    const int c = Compare(ra.empty() ? nullptr : ra[0]->Loc().get(), rb.empty() ? nullptr : rb[0]->Loc().get());
    if (c != 0) return c < 0;
    return a < b;
  });
  return sorted;
}

void refindices::partition(const std::vector<refID>& ids, std::vector<refID>& indexed,
                           std::vector<refID>& existence) const {
  std::vector<bool> marked(table->refs.size(), false);
  auto mark = [&](const refindexList& tests) {
    for (const refindexPtr& t : tests) {
      if (!t->isVar() && static_cast<size_t>(t->ref) < marked.size()) marked[static_cast<size_t>(t->ref)] = true;
    }
  };
  for (const auto& [rule, tests] : byRule) mark(tests);
  for (const auto& [rule, groups] : alternativesByRule) {
    for (const alternativeGroup& g : groups) {
      for (const alternative& a : g) mark(a);
    }
  }
  indexed.clear();
  existence.clear();
  for (refID id : ids) {
    (marked[static_cast<size_t>(id)] ? indexed : existence).push_back(id);
  }
}

}  // namespace pexo::ast::detail
