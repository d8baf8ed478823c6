/*
 * Sorts annotation blocks into three indexes by scope, then answers per-rule questions from them.
 * Rule blocks are listed under their rule's address, package blocks under a string made from the
 * path, and document and subpackages blocks share one tree with a node per path element. Build
 * fills the indexes through add; after that the set is only read. Chain gathers the blocks that
 * apply to a rule from all three, and MergedLabels folds the labels of that chain into one map.
 * The indexes and entries hold plain pointers to rules and packages, so the modules must outlive
 * the set.
 */
#include "pexo/ast/annotation_set.h"

#include <algorithm>

#include "pexo/ast/parser_values.h"
#include "pexo/util/json.h"

namespace pexo::ast {
namespace {

// A tree key that tells kinds apart: a variable and a string of the same text differ.
std::string ElementKey(const TermPtr& t) { return detail::ValueName(t) + ":" + detail::Text(t); }

// Each element's key ends with a separator, so neighbouring elements do not run together, and the
// order of elements counts: a.b and b.a give different keys.
std::string PathKey(const std::vector<TermPtr>& path) {
  std::string out;
  for (const auto& t : path) {
    out += ElementKey(t);
    out += '\x1f';
  }
  return out;
}

bool HasLabelEntries(const Annotations& a) { return a.Labels && a.Labels->map() && !a.Labels->map()->empty(); }

ErrorPtr errAnnotationRedeclared(const Annotations& a, const LocationPtr& earlier) {
  return NewError(kTypeErr, a.Location, "%s annotation redeclared: %s", a.Scope, String(earlier.get()));
}

std::vector<TermPtr> PackagePath(const Package& p) {
  auto e = detail::RefElems(p.Path);
  return std::vector<TermPtr>(e.begin(), e.end());
}

// Orders by file, then row, then column. An absent location sorts after a present one, and the
// first test also makes two absent ones equal.
int CompareLoc(const Location* a, const Location* b) {
  if (a == b) return 0;
  if (a == nullptr) return 1;
  if (b == nullptr) return -1;
  if (int c = a->File().compare(b->File()); c != 0) return c < 0 ? -1 : 1;
  if (a->Row != b->Row) return a->Row < b->Row ? -1 : 1;
  if (a->Col != b->Col) return a->Col < b->Col ? -1 : 1;
  return 0;
}

int ComparePaths(const std::vector<TermPtr>& a, const std::vector<TermPtr>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (int c = TermValueCompare(*a[i], *b[i]); c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

}  // namespace

// Null for a rule without a module and for a node that is neither a package nor a rule.
const Package* AnnotationsRef::GetPackage() const {
  if (const auto* p = std::get_if<Package*>(&node)) return *p;
  if (const auto* r = std::get_if<Rule*>(&node)) return (*r)->Module ? (*r)->Module->Package.get() : nullptr;
  return nullptr;
}

const Rule* AnnotationsRef::GetRule() const {
  if (const auto* r = std::get_if<Rule*>(&node)) return *r;
  return nullptr;
}

// The block must not be null. The entry's Location is taken from the annotated statement, not from
// the block, and stays empty for other kinds of node.
AnnotationsRef NewAnnotationsRef(const AnnotationsPtr& a) {
  AnnotationsRef r;
  r.Path = GetTargetPath(*a);
  r.Annotations = a;
  r.node = a->node;
  if (const auto* p = std::get_if<Package*>(&a->node)) r.Location = (*p)->Location;
  if (const auto* x = std::get_if<Rule*>(&a->node)) r.Location = (*x)->Location;
  if (const auto* i = std::get_if<Import*>(&a->node)) r.Location = (*i)->Location;
  return r;
}

// The tie on equal paths is broken by where the block stands, so the entry's own Location field
// plays no part.
int Compare(const AnnotationsRef& a, const AnnotationsRef& b) {
  if (int c = ComparePaths(a.Path, b.Path); c != 0) return c;
  const Location* la = a.Annotations ? a.Annotations->Location.get() : nullptr;
  const Location* lb = b.Annotations ? b.Annotations->Location.get() : nullptr;
  if (int c = CompareLoc(la, lb); c != 0) return c;
  return Compare(a.Annotations.get(), b.Annotations.get());
}

FlatAnnotationsRefSet FlatAnnotationsRefSet::Insert(AnnotationsRef e) const {
  FlatAnnotationsRefSet out;
  out.reserve(size() + 1);
  bool placed = false;
  for (const auto& x : *this) {
    // The strict test passes over equal entries. It relies on the receiver being sorted already:
    // the new entry goes before the first greater one.
    if (!placed && Compare(e, x) < 0) {
      out.push_back(e);
      placed = true;
    }
    out.push_back(x);
  }
  if (!placed) out.push_back(std::move(e));
  return out;
}

// Carries on after a redeclaration so that one failure reports them all. Modules are read in the
// given order, and the first block to claim a place is the one later errors point back to.
ostrel::Result<std::shared_ptr<AnnotationSet>> AnnotationSet::Build(const std::vector<const Module*>& modules) {
  auto set = std::make_shared<AnnotationSet>();
  Errors errs;
  for (const Module* m : modules) {
    for (const auto& a : m->Annotations) {
      if (auto e = set->add(a)) errs.push_back(std::move(e));
    }
  }
  if (!errs.empty()) return ostrel::Unexpected(ToError(std::move(errs)));
  set->modules_ = modules;
  return set;
}

// Returns null when the block was accepted. A rule may own several rule-scoped blocks, while a
// package or a tree path takes one block each and a second is an error.
ErrorPtr AnnotationSet::add(const AnnotationsPtr& a) {
  if (HasLabelEntries(*a)) hasLabels_ = true;
  auto store_at = [&](const std::vector<TermPtr>& path) -> ErrorPtr {
    // Looks before creating nodes, so a clash leaves the tree unchanged. A node that exists
    // without a Value is merely a step towards a deeper path and may still be filled.
    if (const TreeNode* n = find(path); n != nullptr && n->Value)
      return errAnnotationRedeclared(*a, n->Value->Location);
    TreeNode* node = &byPath_;
    for (const auto& t : path) {
      auto& child = node->Children[ElementKey(t)];
      if (!child) child = std::make_unique<TreeNode>();
      node = child.get();
    }
    node->Value = a;
    return nullptr;
  };
  if (a->Scope == "rule") {
    if (const auto* r = std::get_if<Rule*>(&a->node)) byRule_[*r].push_back(a);
  } else if (a->Scope == "package") {
    if (const auto* p = std::get_if<Package*>(&a->node)) {
      // emplace keeps the first block when the key is taken, which gives the error its earlier
      // location.
      auto [it, inserted] = byPackage_.emplace(PathKey(PackagePath(**p)), a);
      if (!inserted) return errAnnotationRedeclared(*a, it->second->Location);
    }
  } else if (a->Scope == "document") {
    if (std::holds_alternative<Rule*>(a->node)) return store_at(GetTargetPath(*a));
  } else if (a->Scope == "subpackages") {
    // Goes into the same tree as document blocks, so a subpackages block on package a.b clashes
    // with a document block on rule b of package a.
    if (const auto* p = std::get_if<Package*>(&a->node)) return store_at(PackagePath(**p));
  }
  return nullptr;
}

// The result may be a node without a Value, so callers check that as well. An empty path yields
// the root.
const AnnotationSet::TreeNode* AnnotationSet::find(const std::vector<TermPtr>& path) const {
  const TreeNode* node = &byPath_;
  for (const auto& t : path) {
    auto it = node->Children.find(ElementKey(t));
    if (it == node->Children.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

std::vector<AnnotationsPtr> AnnotationSet::GetRuleScope(const Rule& r) const {
  auto it = byRule_.find(&r);
  return it == byRule_.end() ? std::vector<AnnotationsPtr>{} : it->second;
}

// Walks down from the root and stops at the first missing element, since nothing can be stored
// below it. It collects any block stored on the way, whichever of the tree's two scopes it has.
std::vector<AnnotationsPtr> AnnotationSet::GetSubpackagesScope(const std::vector<TermPtr>& path) const {
  std::vector<AnnotationsPtr> out;
  const TreeNode* node = &byPath_;
  for (const auto& t : path) {
    auto it = node->Children.find(ElementKey(t));
    if (it == node->Children.end()) break;
    node = it->second.get();
    if (node->Value) out.push_back(node->Value);
  }
  return out;
}

AnnotationsPtr AnnotationSet::GetDocumentScope(const std::vector<TermPtr>& path) const {
  const TreeNode* n = find(path);
  return n ? n->Value : nullptr;
}

AnnotationsPtr AnnotationSet::GetPackageScope(const Package& p) const {
  auto it = byPackage_.find(PathKey(PackagePath(p)));
  return it == byPackage_.end() ? nullptr : it->second;
}

bool AnnotationSet::HasModule(const Module* m) const {
  return std::find(modules_.begin(), modules_.end(), m) != modules_.end();
}

FlatAnnotationsRefSet AnnotationSet::Flatten() const {
  FlatAnnotationsRefSet out;
  std::vector<const TreeNode*> stack{&byPath_};
  while (!stack.empty()) {
    const TreeNode* n = stack.back();
    stack.pop_back();
    if (n->Value) out.push_back(NewAnnotationsRef(n->Value));
    // Pushed in reverse so that the stack hands the children back in key order.
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.push_back(it->second.get());
  }
  for (const auto& [k, a] : byPackage_) out.push_back(NewAnnotationsRef(a));
  // This map has no fixed order; the sort below puts the entries in place.
  for (const auto& [r, list] : byRule_) {
    for (const auto& a : list) out.push_back(NewAnnotationsRef(a));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const AnnotationsRef& a, const AnnotationsRef& b) { return Compare(a, b) < 0; });
  return out;
}

// Appends from nearest to farthest: the rule's own blocks, the document block, the package block,
// then subpackages blocks from the deepest package up. MergedLabels depends on this order.
std::vector<AnnotationsRef> Chain(const AnnotationSet* set, const Rule& r) {
  std::vector<AnnotationsRef> out;
  std::vector<AnnotationsPtr> own = set ? set->GetRuleScope(r) : std::vector<AnnotationsPtr>{};
  // Falls back to the blocks on the rule itself only when the set does not cover its module. For a
  // covered module, an empty list from the set is the answer.
  if (own.empty() && !r.Annotations.empty() && (set == nullptr || !set->HasModule(r.Module))) own = r.Annotations;
  if (!own.empty()) {
    // Among a rule's own blocks the later one counts as nearer: blocks at rows 5 and 9 come out as
    // 9, 5. Blocks without a location go first, unlike in CompareLoc.
    std::stable_sort(own.begin(), own.end(), [](const AnnotationsPtr& a, const AnnotationsPtr& b) {
      const Location* la = a->Location.get();
      const Location* lb = b->Location.get();
      if (la == lb) return false;
      if (la == nullptr) return true;
      if (lb == nullptr) return false;
      return CompareLoc(la, lb) > 0;
    });
    for (const auto& a : own) out.push_back(NewAnnotationsRef(a));
  } else {
    // A placeholder that still carries path, location and node, so a chain has at least one entry.
    AnnotationsRef e;
    if (auto p = RulePath(r)) {
      auto elems = detail::RefElems(*p);
      e.Path.assign(elems.begin(), elems.end());
    }
    e.Location = r.Location;
    e.node = const_cast<Rule*>(&r);
    out.push_back(std::move(e));
  }
  if (set == nullptr) return out;
  std::vector<TermPtr> path;
  if (auto p = RulePath(r)) {
    auto elems = detail::RefElems(*p);
    path.assign(elems.begin(), elems.end());
  }
  if (auto d = set->GetDocumentScope(path)) out.push_back(NewAnnotationsRef(d));
  if (r.Module && r.Module->Package) {
    if (auto p = set->GetPackageScope(*r.Module->Package)) out.push_back(NewAnnotationsRef(p));
    auto subs = set->GetSubpackagesScope(PackagePath(*r.Module->Package));
    // The scope lists the shortest prefix first, so it is read backwards: for package a.b, the
    // block on a.b precedes the one on a.
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) out.push_back(NewAnnotationsRef(*it));
  }
  return out;
}

std::pair<std::optional<util::Native>, std::string> MergedLabels(const AnnotationSet* set, const Rule& r) {
  if (set == nullptr) return {std::nullopt, ""};
  bool own_labels = false;
  // The rule's own blocks are checked too, because its module may lie outside the set and then
  // HasLabels says nothing about them.
  for (const auto& a : r.Annotations) own_labels = own_labels || HasLabelEntries(*a);
  if (!set->HasLabels() && !own_labels) return {std::nullopt, ""};
  std::optional<util::NativeMap> merged;
  auto chain = Chain(set, r);
  // Runs from the farthest entry to the nearest, so nearer values overwrite: a package with team x
  // and tier 1 and a rule with tier 2 give team x and tier 2.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!it->Annotations || !HasLabelEntries(*it->Annotations)) continue;
    if (!merged) merged.emplace();
    for (const auto& e : *it->Annotations->Labels->map()) merged->Set(e.key, util::DeepCopy(e.value));
  }
  // Reached when labels exist in the set but not on this rule's chain.
  if (!merged) return {std::nullopt, ""};
  util::Native labels = util::Native::Map(std::move(*merged));
  if (labels.map()->empty()) return {labels, ""};
  std::string text;
  // If the labels cannot be written as JSON, the map is still returned, with empty text.
  if (!util::AppendJSON(text, labels)) text.clear();
  return {labels, text};
}

}  // namespace pexo::ast
