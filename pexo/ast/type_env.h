#pragma once
// The type environment of the type checker: static types of built-ins, rules, the input document,
// schema annotations and local variables, kept in trees keyed by the terms of references, and chained
// from inner scopes (a rule body, a comprehension, a with scope) to outer ones (the rules of a compile,
// then the built-ins and the input). A lookup an environment cannot answer goes to the enclosing one.
//
// An environment and its trees are written only by the type check that made them. Afterwards (the
// compiler's TypeEnv) lookups through GetByRef and GetByValue are safe from any number of threads: they
// never write, and types are never changed in place.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/core/mutex.h"
#include "pexo/ast/errors.h"
#include "pexo/ast/value.h"

namespace pexo::types {
class Type;
using TypePtr = std::shared_ptr<const Type>;
}  // namespace pexo::types

namespace pexo::ast {

class Ref;
class TypeChecker;
class TypeEnv;

// What checking a comprehension's body against an environment gave: the body's errors, in the order
// found, and the comprehension's type (none when there are errors). Shared, never changed.
struct ComprehensionCheck {
  Errors errors;
  types::TypePtr type;
};

// One node of a type tree: the types recorded for a path of reference terms. A node with a type is a
// leaf, even when it also has children. Children keep the order in which they were first added.
class TypeTreeNode {
 public:
  explicit TypeTreeNode(ValuePtr key = nullptr) : key_(std::move(key)) {}
  TypeTreeNode(const TypeTreeNode&) = delete;
  TypeTreeNode& operator=(const TypeTreeNode&) = delete;

  // The value of the term that leads here from the parent; nullptr at a root.
  const ValuePtr& Key() const { return key_; }
  const types::TypePtr& Value() const { return value_; }
  bool Leaf() const { return value_ != nullptr; }
  // The child keyed by a value equal to `key` (ValueEqual), or nullptr.
  const TypeTreeNode* Child(const ast::Value& key) const;
  const std::vector<std::unique_ptr<TypeTreeNode>>& Children() const { return children_; }

  // The type at `path` below this node (this node's own for an empty path); none when a step misses.
  types::TypePtr Get(std::span<const ValuePtr> path) const;
  // Sets the type of the child keyed by `key`, creating it; replaces an earlier type.
  void PutOne(const ValuePtr& key, types::TypePtr t);
  // Sets the type at `path`, creating the nodes along it; replaces an earlier type.
  void Put(std::span<const ValuePtr> path, types::TypePtr t);
  // Records a rule's type at a ground path, merged with the types already recorded there and below;
  // `env` types the keys of the path.
  void Insert(std::span<const ValuePtr> path, types::TypePtr t, const TypeEnv& env);

  // Every leaf below this node (not the node itself), with its path relative to this node; a leaf
  // ends the walk down its branch.
  std::vector<std::pair<std::vector<ValuePtr>, types::TypePtr>> Leafs() const;
  // A text dump of the subtree: the key ("-" at a root), ": " and the type when there is one, then one
  // line per child, indented by a tab and marked "+ ".
  std::string String() const;

  // Grows with every PutOne, Put and Insert made on this node, so that a check remembered against a
  // tree can tell whether the tree changed since.
  uint64_t version() const { return version_; }

 private:
  TypeTreeNode* MutableChild(const ast::Value& key);
  TypeTreeNode& ChildOrNew(const ValuePtr& key);

  uint64_t version_ = 0;
  ValuePtr key_;
  types::TypePtr value_;
  std::vector<std::unique_ptr<TypeTreeNode>> children_;
  // Child positions by key hash, kept once a node has many children: most nodes of a large policy's
  // tree have none or a few, so the table is apart from the node.
  std::unique_ptr<std::unordered_multimap<int64_t, size_t>> index_;
};

// One scope of type information.
class TypeEnv : public std::enable_shared_from_this<TypeEnv> {
 public:
  // A root environment with one empty tree for references and variables. `prototype` makes the
  // checkers that type comprehension bodies; may be nullptr (comprehensions then have no type).
  static std::shared_ptr<TypeEnv> NewRoot(std::shared_ptr<const TypeChecker> prototype);
  // A child of `next` with one new tree for references and variables.
  static std::shared_ptr<TypeEnv> Wrap(std::shared_ptr<const TypeEnv> next,
                                       std::shared_ptr<const TypeChecker> prototype);
  // A child of `next` whose reference tree is `tree` and whose variables stay in `next`'s variable
  // tree, so that variables bound inside the scope remain bound after it.
  static std::shared_ptr<TypeEnv> WrapWith(std::shared_ptr<const TypeEnv> next, std::shared_ptr<TypeTreeNode> tree);

  // The static type of a value (a term stands for its value), or none.
  types::TypePtr Get(const Term& t) const { return GetByValue(*t.get()); }
  types::TypePtr GetByValue(const ast::Value& v) const;
  // The static type of a non-empty reference, or none.
  types::TypePtr GetByRef(const Ref& ref) const;

  // Keeps a type alive as long as this environment. A type converted from a self-referring schema is
  // cyclic and is cut apart when its last holder goes; types of rules recorded here may be parts of
  // one, so the whole type stays with the environment that records them.
  void Retain(const types::TypePtr& t);

  TypeTreeNode& tree() const { return *tree_; }
  TypeTreeNode& vars() const { return *vars_; }
  const std::shared_ptr<TypeTreeNode>& tree_ptr() const { return tree_; }
  const std::shared_ptr<const TypeEnv>& next() const { return next_; }
  const std::shared_ptr<const TypeChecker>& prototype() const { return prototype_; }

 private:
  friend class TypeChecker;

  // A comprehension check remembered against this environment: valid while no tree of the chain has
  // changed since (stamp), for checkers that record built-ins into `recorded` (nullptr: none).
  struct ComprehensionMemo {
    ValuePtr closure;  // keeps the key alive
    std::vector<uint64_t> stamp;
    const void* recorded = nullptr;
    std::shared_ptr<const ComprehensionCheck> check;
  };

  TypeEnv() = default;

  // The versions of the reference trees of this environment and every enclosing one.
  std::vector<uint64_t> Stamp() const;
  types::TypePtr GetByValueDepth(const ast::Value& v, int depth) const;
  types::TypePtr getRefFallback(const Ref& ref) const;
  types::TypePtr getRefRec(const TypeTreeNode& node, const Ref& ref, size_t tail) const;

  std::shared_ptr<TypeTreeNode> tree_;
  std::shared_ptr<TypeTreeNode> vars_;
  std::shared_ptr<const TypeEnv> next_;
  std::shared_ptr<const TypeChecker> prototype_;
  std::vector<types::TypePtr> retained_;
  std::unordered_set<const types::Type*> retained_set_;
  // Lookups may come from several threads once the environment is finished (the compiler's), and a
  // lookup of a comprehension's type remembers the check.
  mutable ostrel::Mutex memo_mu_;
  mutable std::unordered_map<const ast::Value*, ComprehensionMemo> memo_ GUARDED_BY(memo_mu_);
};

// The type an object-typed subtree describes: a leaf's own type; otherwise an object with one static
// property per child keyed by a string, number or boolean (that child's extent) and the dynamic
// property string to any.
types::TypePtr getRefRecExtent(const TypeTreeNode& node);
// The type selected from t along the values of `path`: a variable, reference or collection term
// selects the value type (any for the rest of the path below an empty collection type), any other
// term the member under its JSON form.
types::TypePtr selectRef(types::TypePtr t, std::span<const TermPtr> path);
// The member of t under the JSON form of the term's value; none when the value has none.
types::TypePtr selectConstant(const types::TypePtr& t, const ast::Value& term);
// The merge of two types recorded at one path (rules of one document). Never changes its operands.
types::TypePtr mergeTypes(const types::TypePtr& a, const types::TypePtr& b);

}  // namespace pexo::ast
