#pragma once
// The rule dependency graph: for every rule of the compiled modules (each rule of an else chain a node
// of its own, nodes identified by the rule record), the rules it refers to. Beside the plain edges it
// keeps, per rule, the references whose target rules depend on run-time values of variables, with what
// is known at compile time about those variables; an edge caused only by such a reference is possible,
// not certain. The recursion check reads both; the type check sorts the rules by dependency.
//
// A graph is built whole on the compiling thread. Afterwards it is only read; its cache of dynamic
// causes is guarded, so any number of threads may use a finished graph.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/core/mutex.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/value.h"

namespace pexo::ast {

class Ref;

namespace detail {

// Where a variable of a dynamic reference gets its value inside the referring rule.
enum class originKind : uint8_t {
  none = 0,
  originInput = 1,       // an equality with a reference under input
  originData = 2,        // an equality with a reference under data (a rule's value)
  originCollection = 3,  // a member of a constant collection
  originBuiltin = 4,     // the output operand of a built-in call
  originRuleKey = 5,     // a variable of the head reference or the head key
  originFuncArg = 6,     // a variable argument of the function
};

struct varOrigin {
  originKind kind = originKind::none;
  Rc<Ref> ref;          // originInput, originData: the constant prefix of the bound reference
  ValuePtr collection;  // originCollection
  std::string builtin;  // originBuiltin
};

// One reference of a rule whose target rules are not all certain.
struct dynamicRef {
  Rc<Ref> ref;                            // as written in the rule (after the compiler's rewrites)
  Rc<Ref> sel;                            // the single concrete expansion of ref, else ref itself
  int at = 0;                             // position of the body expression that holds it; the body length for the head
  std::unordered_set<std::string> bound;  // variables occurring before `at`
  std::map<std::string, varOrigin> origins;
  std::vector<const Rule*> rules;  // the targets it may, but need not, select
};

// An ordered set of graph nodes: insertion order, no duplicates. Most rules refer to a few others, so
// a small set is searched in its list and only a larger one keeps a hash set beside it.
class RuleSet {
 public:
  bool Add(const Rule* r);
  bool Contains(const Rule* r) const;
  const std::vector<const Rule*>& list() const { return list_; }
  size_t size() const { return list_.size(); }
  std::vector<const Rule*>& mutable_list() { return list_; }
  // Gives back the hash set and the spare room of the list once no more nodes are expected; a later
  // Add builds the set again.
  void Seal();

 private:
  // Up to this many nodes are found in the list.
  static constexpr size_t kListed = 16;
  std::vector<const Rule*> list_;
  // The nodes of list_ while it holds more than kListed and is being added to; none before and once
  // sealed.
  std::unique_ptr<std::unordered_set<const Rule*>> set_;
};

}  // namespace detail

// Finds the rules a reference may refer to.
using RuleLookup = std::function<std::vector<const Rule*>(const Ref& ref)>;

class Graph {
 public:
  Graph() = default;
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // The rules a node refers to, in node order (location, then head reference); empty when none.
  const std::vector<const Rule*>& Dependencies(const Rule* node) const;
  // The rules that refer to a node, in node order.
  const std::vector<const Rule*>& Dependents(const Rule* node) const;
  // Every node after the nodes it depends on; false when the graph has a cycle. Every call sorts
  // afresh (the same order each time): the compiler sorts once, and a kept copy would cost a pointer
  // per rule for as long as the graph lives.
  bool Sort(std::vector<const Rule*>* out) const;
  // Every node, in node order.
  const std::vector<const Rule*>& Nodes() const { return nodes_.list(); }

  // The dynamic reference that makes the edge from -> to uncertain, or nullptr when it is certain.
  const detail::dynamicRef* dynamicCauseOf(const Rule* from, const Rule* to) const;
  // True when no consecutive pair of the path has a dynamic cause.
  bool isStatic(const std::vector<const Rule*>& path) const;

  void addDependency(const Rule* from, const Rule* to);

 private:
  friend class GraphBuilder;
  friend std::unique_ptr<Graph> NewGraph(const std::map<std::string, ModulePtr>& modules, const RuleLookup& lookup);

  std::unordered_map<const Rule*, detail::RuleSet> adj_;
  std::unordered_map<const Rule*, detail::RuleSet> radj_;
  detail::RuleSet nodes_;
  std::unordered_map<const Rule*, std::vector<std::unique_ptr<detail::dynamicRef>>> dynamic_;

  mutable ostrel::Mutex mu_;
  mutable std::unordered_map<const Rule*, std::unordered_map<const Rule*, const detail::dynamicRef*>> causes_
      GUARDED_BY(mu_);
};

// The graph of every rule of the modules; `lookup` gives the rules a reference may refer to.
std::unique_ptr<Graph> NewGraph(const std::map<std::string, ModulePtr>& modules, const RuleLookup& lookup);

// The node order of the graph: by location (absent last; file, row, column), then by head reference.
bool GraphNodeLess(const Rule* a, const Rule* b);

}  // namespace pexo::ast
