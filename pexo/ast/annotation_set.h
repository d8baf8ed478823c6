#pragma once
// The annotation set: the METADATA blocks of many modules indexed by rule, by package and by document
// path, with their chains per rule and merged labels. Built once per compilation and only read
// afterwards, so it may be queried from several threads.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/core/result.h"
#include "pexo/ast/annotations.h"
#include "pexo/ast/errors.h"

namespace pexo::ast {

// One entry of a chain or a flat listing.
struct AnnotationsRef {
  std::vector<TermPtr> Path;
  AnnotationsPtr Annotations;  // absent for the placeholder of a rule without rule-scoped blocks
  LocationPtr Location;        // of the statement the entry belongs to
  AnnotatedNode node;

  // The package of the entry: its statement, or the package of its rule's module.
  const Package* GetPackage() const;
  const Rule* GetRule() const;
};
AnnotationsRef NewAnnotationsRef(const AnnotationsPtr& a);
// By path, then block location (absent last), then block.
int Compare(const AnnotationsRef& a, const AnnotationsRef& b);

// Entries kept in the order of Compare.
class FlatAnnotationsRefSet : public std::vector<AnnotationsRef> {
 public:
  // A new set with `e` placed after every entry equal to it.
  FlatAnnotationsRefSet Insert(AnnotationsRef e) const;
};

class AnnotationSet {
 public:
  // Every block of every module; fails with all redeclaration errors ("lirra_type_error").
  [[nodiscard]] static ostrel::Result<std::shared_ptr<AnnotationSet>> Build(const std::vector<const Module*>& modules);

  // The rule-scoped blocks of a rule.
  std::vector<AnnotationsPtr> GetRuleScope(const Rule& r) const;
  // The subpackages blocks along `path`, shortest prefix first.
  std::vector<AnnotationsPtr> GetSubpackagesScope(const std::vector<TermPtr>& path) const;
  AnnotationsPtr GetDocumentScope(const std::vector<TermPtr>& path) const;
  AnnotationsPtr GetPackageScope(const Package& p) const;
  FlatAnnotationsRefSet Flatten() const;
  bool HasLabels() const { return hasLabels_; }
  bool HasModule(const Module* m) const;

 private:
  struct TreeNode {
    AnnotationsPtr Value;
    std::map<std::string, std::unique_ptr<TreeNode>> Children;
  };
  ErrorPtr add(const AnnotationsPtr& a);
  const TreeNode* find(const std::vector<TermPtr>& path) const;

  std::unordered_map<const Rule*, std::vector<AnnotationsPtr>> byRule_;
  // Keyed by the package path itself, so two packages never share an entry.
  std::map<std::string, AnnotationsPtr> byPackage_;
  TreeNode byPath_;
  std::vector<const Module*> modules_;
  bool hasLabels_ = false;
};

// The chain of a rule, most specific entry first. `set` may be absent.
std::vector<AnnotationsRef> Chain(const AnnotationSet* set, const Rule& r);
// The labels merged along the chain (the entry nearest the rule wins) and their JSON text with sorted
// keys; absent and empty text when no block has labels.
std::pair<std::optional<util::Native>, std::string> MergedLabels(const AnnotationSet* set, const Rule& r);

}  // namespace pexo::ast
