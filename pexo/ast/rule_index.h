#pragma once
// The contract between the compiler and the rule index: the compiler makes one index per rule-tree node
// that holds rules (BuildRuleIndices), builds it over the node's rules and installs it on the node only
// when Build answers true; the evaluator then asks the installed index for the candidate rules of the
// data it evaluates against. A built index is only read, by any number of threads at once.
//
// This header holds the contract alone; the index itself (NewBaseDocEqIndex) is defined by the rule
// index package.
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "internal/core/result.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/value.h"

namespace pexo::ast {

struct Rule;
class Ref;

// Resolves references against the data of the evaluation in progress: the value the reference has,
// nullptr when it is undefined, UnknownValueErr while it is being partially evaluated, any other error
// to abort the lookup.
class ValueResolver {
 public:
  virtual ~ValueResolver() = default;
  [[nodiscard]] virtual ostrel::Result<ValuePtr> Resolve(const Ref& ref) = 0;
};

// Implemented by a resolver whose caller evaluates every candidate rule instead of stopping at the
// first one that produces a value (the operation keeps the contract's name).
class EveryCandidateEvaluated {
 public:
  virtual ~EveryCandidateEvaluated() = default;
  virtual bool IndexEveryCandidateEvaluated() const = 0;
};

// The answer of a lookup.
struct IndexResult {
  // The candidate rules, at most one per else chain, in rule-number order.
  std::vector<const Rule*> Rules;
  // For a rule of Rules, the candidate rules of its else chain that follow it, in chain order.
  std::unordered_map<const Rule*, std::vector<const Rule*>> Else;
  // The default rule of the set, returned by every lookup; nullptr when there is none.
  const Rule* Default = nullptr;
  // The kind of the set (RuleKind of policy_module.h): the heads carry a value, or only a key.
  RuleKind Kind = RuleKind::SingleValueRules;
  // All returned rules agree on one ground value.
  bool EarlyExit = false;
  bool OnlyGroundRefs = false;

  bool Empty() const { return Rules.empty() && Default == nullptr; }
};

class RuleIndex {
 public:
  virtual ~RuleIndex() = default;
  // Every indexed rule, whatever the data.
  [[nodiscard]] virtual ostrel::Result<IndexResult> AllRules(ValueResolver& resolver) const = 0;
  // Builds the index over the rules (top-level rules; their else chains are reached through them).
  // False when the list is empty; the compiler then installs no index. Called once, before the index
  // is shared.
  virtual bool Build(const std::vector<const Rule*>& rules) = 0;
  // The candidate rules for the data the resolver sees.
  [[nodiscard]] virtual ostrel::Result<IndexResult> Lookup(ValueResolver& resolver) const = 0;
  // The same into a result the caller keeps for many lookups (its lists keep their room); `out` is
  // overwritten. On an error `out` is unspecified.
  [[nodiscard]] virtual ostrel::Status LookupInto(ValueResolver& resolver, IndexResult& out) const {
    OSTREL_ASSIGN_OR_RETURN(out, Lookup(resolver));
    return ostrel::OkStatus();
  }
  // The answer every Lookup gives whatever the data, for an index whose rules test nothing it can
  // check before evaluation; nullptr otherwise. Valid as long as the index.
  virtual const IndexResult* Fixed() const { return nullptr; }
};

// Tells whether a reference reaches into a virtual document (a document defined by rules).
using VirtualDocTest = std::function<bool(const Ref& ref)>;

// The rule index of the engine, over the virtual-document test. Defined by the rule index package.
std::unique_ptr<RuleIndex> NewBaseDocEqIndex(VirtualDocTest is_virtual);
// The same in one block with its shared count, for an index a rule-tree node is to hold.
std::shared_ptr<RuleIndex> NewSharedBaseDocEqIndex(VirtualDocTest is_virtual);

}  // namespace pexo::ast
