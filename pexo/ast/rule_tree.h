#pragma once
// The rule tree: every rule of the compiled modules filed under the ground prefix of its full reference
// (package path followed by head reference). It is the structure through which the compiler's stages and
// the evaluator find rules; each node may carry a rule index. Keys are values compared by content: the
// variable `data` at the first level, strings for package parts, any ground value of a head reference
// below. The node of data.system is hidden from prefix searches.
//
// A tree is built on the compiling thread and only read afterwards, by any number of threads.
//
// External rule sources supply rules for a mounted reference at evaluation time; the types below are
// their contract. No source is registered in this program.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/rule_index.h"
#include "pexo/ast/value.h"

namespace pexo::metrics {
class Metrics;
}  // namespace pexo::metrics

namespace pexo::ast {

class ModuleTreeNode;
class Ref;
class TreeNode;

// Options a source gives for the private compilation of the rules it supplies.
struct ExternalSourceOptions {
  // Below these references the private compiler treats references as virtual documents.
  std::vector<Rc<Ref>> VisibleRefs;
  // Stages the private compiler skips.
  std::vector<std::string> SkippedStages;
  // When false, the resolver handed to Lookup reports every reference outside input as unknown.
  bool DistinguishAbsentFromUnknown = false;
};

// The options of one lookup.
struct LookupOptions {
  metrics::Metrics* metrics = nullptr;
  ValueResolver* resolver = nullptr;
  std::unordered_map<std::string, std::string> requestMetadata;
  std::unordered_map<std::string, std::string>* responseMetadata = nullptr;
  std::vector<ValuePtr> params;
};

class ExternalRuleIndex {
 public:
  virtual ~ExternalRuleIndex() = default;
  struct LookupResult {
    std::vector<RulePtr> rules;
    std::shared_ptr<ExternalRuleIndex> next;
  };
  [[nodiscard]] virtual ostrel::Result<LookupResult> Lookup(const ostrel::Context& ctx, const LookupOptions& opts) = 0;
  // The source's options, or nullptr.
  virtual const ExternalSourceOptions* Opts() const = 0;
};

class ExternalRuleSource {
 public:
  virtual ~ExternalRuleSource() = default;
  [[nodiscard]] virtual ostrel::Result<std::shared_ptr<ExternalRuleIndex>> Init(const ostrel::Context& ctx,
                                                                                const Ref& ref) = 0;
  // The references the source serves.
  virtual std::vector<Rc<Ref>> Refs() const = 0;
};

// An external index mounted at a reference of the rule tree.
struct ExternalIndex {
  std::shared_ptr<ExternalRuleIndex> Index;
  Rc<ast::Ref> Ref;

  struct TreeResult {
    // The node of the reference in the private compilation of the supplied rules, or nullptr.
    std::shared_ptr<const TreeNode> node;
    std::shared_ptr<ExternalRuleIndex> next;
  };
  // Looks the rules up and compiles them in a private compiler; `root` is the evaluating compiler's
  // rule tree, `resolver` may be nullptr. Errors of the lookup and of the private compilation are
  // returned as they are.
  [[nodiscard]] ostrel::Result<TreeResult> Tree(const ostrel::Context& ctx, const TreeNode* root, const ast::Ref& ref,
                                                std::vector<ValuePtr> params, ValueResolver* resolver,
                                                metrics::Metrics* m,
                                                std::unordered_map<std::string, std::string> request_metadata,
                                                std::unordered_map<std::string, std::string>* response_metadata) const;
};

class TreeNode {
 public:
  TreeNode() = default;
  TreeNode(const TreeNode&) = delete;
  TreeNode& operator=(const TreeNode&) = delete;
  ~TreeNode();

  // The rules whose full reference has exactly this node's path as ground prefix; only the first rule
  // of an else chain is listed.
  std::vector<RulePtr> Values;
  // The keys of the children; in ascending value order once NewRuleTree has returned.
  std::vector<ValuePtr> Sorted;
  // The path element leading here; absent at the root.
  ValuePtr Key;
  std::shared_ptr<ExternalIndex> External;
  // Set by BuildRuleIndices when an index could be built over this node's rules.
  std::shared_ptr<const RuleIndex> Index;
  bool Hide = false;

  // The child under a key, or nullptr; a reference or call key never has a child.
  TreeNode* Child(const Value& key) const;
  size_t NumChildren() const { return children_.size(); }
  // The node reached by following every term of the reference from here, or nullptr.
  TreeNode* Find(const Ref& ref) const;
  TreeNode* Find(TermSpan terms) const;
  // Calls f on this node and, unless it returns true, on the children the same way: in ascending key
  // order when there are two or more (after NewRuleTree). Iterative.
  void DepthFirst(const std::function<bool(TreeNode*)>& f);
  // The number of rules listed in Values here and below.
  size_t Size() const;
  // A new tree with the same keys, external index, rule index and hide flags, sharing the rules.
  std::unique_ptr<TreeNode> Copy() const;
  // Merges `node` under `key`: an existing child takes its rules and, recursively, its children.
  void MergeChild(ValuePtr key, std::unique_ptr<TreeNode> node);
  // Inserts a rule (or only the path, for a null rule) under the reference's terms.
  void add(TermSpan ref, RulePtr rule);
  // Mounts an external index at the reference.
  void addExternal(TermSpan ref, std::shared_ptr<ExternalRuleIndex> index);
  // "<TreeNode key:%v values:%v sorted:%v hide:%v>"
  std::string String() const;
  // A drawing of the tree, one line per node (a debug aid).
  std::string Dump() const;

  // The child slots, in the order they were added.
  const std::vector<std::unique_ptr<TreeNode>>& children() const { return children_; }
  // Sorts Sorted (and the child order) ascending by key.
  void sortChildren();

 private:
  TreeNode* findOrAddPath(TermSpan ref);
  TreeNode* addChild(ValuePtr key);

  // Files the child at `pos` (children before it are filed already) under its key's hash.
  void indexChild(int64_t hash, size_t pos);

  std::vector<std::unique_ptr<TreeNode>> children_;
  // Child positions by key hash: an open-addressing table, a power of two in size and at most half
  // full, of (hash, position + 1); a zero position marks a free slot.
  std::vector<std::pair<int64_t, uint32_t>> index_;
};

// The rule tree of the module tree: every rule filed under the ground prefix of its full reference.
std::unique_ptr<TreeNode> NewRuleTree(ModuleTreeNode* mtree);

}  // namespace pexo::ast
