#pragma once
// The module tree: the compiled modules arranged by package path. One node per package-path prefix; the
// root has no key, its children are keyed by the variable `data`, the levels below by the package
// path's strings. The node of the string "system" directly below the root document is hidden. A tree is
// built whole by NewModuleTree and only read afterwards, by any number of threads.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pexo/ast/policy_module.h"
#include "pexo/ast/value.h"

namespace pexo::ast {

class Ref;

class ModuleTreeNode {
 public:
  ModuleTreeNode() = default;
  ModuleTreeNode(const ModuleTreeNode&) = delete;
  ModuleTreeNode& operator=(const ModuleTreeNode&) = delete;

  // The path element leading to this node; absent at the root.
  ValuePtr Key;
  // The modules whose package path ends here, in ascending order of their names.
  std::vector<ModulePtr> Modules;
  // Children by key, compared by value.
  std::vector<std::unique_ptr<ModuleTreeNode>> Children;
  bool Hide = false;

  // The child under a key, or nullptr; only string and variable keys are ever found.
  ModuleTreeNode* Child(const Value& key) const;
  // The number of modules here and below.
  size_t Size() const;
  // Calls f on this node and, unless it returns true, on the children the same way (in the order the
  // children were created). Iterative: deep trees cannot exhaust the stack.
  void DepthFirst(const std::function<bool(ModuleTreeNode*)>& f);
  // The deepest node reached by following the reference from this node (its first term's variable
  // name is taken as a string), and the rest of the reference from the first unmatched term on (that
  // term turned into a variable when it is a string). The rest is empty when the whole reference was
  // followed. Requires: a non-empty reference.
  std::pair<ModuleTreeNode*, std::vector<TermPtr>> find(const Ref& ref);
  // "<ModuleTreeNode key:%v children:%v rules:%v hide:%v>"
  std::string String() const;
  // Adds a child under a string or variable key. Requires: no child under that key yet.
  ModuleTreeNode* AddChild(ValuePtr key);

 private:
  // Children by key kind and text ("s" or "v", then the text).
  std::unordered_map<std::string, ModuleTreeNode*> index_;
};

// The module tree of the modules, taken in ascending order of their names.
std::unique_ptr<ModuleTreeNode> NewModuleTree(const std::map<std::string, ModulePtr>& mods);

}  // namespace pexo::ast
