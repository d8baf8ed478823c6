// Binding METADATA blocks to the statements below them, their default scopes and validation, and the
// copies of the applying blocks each rule receives.
#include <algorithm>
#include <map>

#include "pexo/ast/annotations.h"
#include "pexo/ast/attach.h"
#include "pexo/ast/parser_values.h"

namespace pexo::ast {
namespace {

// A statement that a block can bind to, with its row; the list of these is searched by row.
struct Candidate {
  int row;
  AnnotatedNode node;
};

// Unattached nodes give an empty text, which the scope error uses to leave out its "have" part.
std::string_view NodeKind(const AnnotatedNode& n) {
  if (std::holds_alternative<Package*>(n)) return "package";
  if (std::holds_alternative<Import*>(n)) return "import";
  if (std::holds_alternative<Rule*>(n)) return "rule";
  return "";
}

// A missing location counts as row 0, ahead of rows numbered from 1.
int Row(const LocationPtr& l) { return l ? l->Row : 0; }

// For a "rule" block above a package the text reads "annotation scope 'rule' must be applied to
// rule (have package)".
ErrorPtr newScopeAttachmentErr(const Annotations& a, std::string_view want) {
  std::string have;
  if (!NodeKind(a.node).empty()) have = ostrel::Format(" (have %s)", NodeKind(a.node));
  return NewError(kParseErr, a.Location, "annotation scope '%s' must be applied to %s%s", a.Scope, want, have);
}

// Returns null when scope and statement fit. A block above an import that was given the default
// scope "import" matches neither pair and ends in the invalid scope error, as does an empty scope.
ErrorPtr validateAnnotationScopeAttachment(const Annotations& a) {
  const bool rule = std::holds_alternative<Rule*>(a.node);
  const bool pkg = std::holds_alternative<Package*>(a.node);
  if (a.Scope == "rule" || a.Scope == "document") return rule ? nullptr : newScopeAttachmentErr(a, "rule");
  if (a.Scope == "package" || a.Scope == "subpackages") return pkg ? nullptr : newScopeAttachmentErr(a, "package");
  return NewError(kParseErr, a.Location, "invalid annotation scope '%s'. Use one of '%s', '%s', '%s', or '%s'", a.Scope,
                  "rule", "document", "package", "subpackages");
}

// Checks the scope, not the node, so it has to run after defaults are filled in.
ErrorPtr validateAnnotationEntrypointAttachment(const Annotations& a) {
  if (a.Entrypoint && a.Scope != "document" && a.Scope != "package") {
    return NewError(kParseErr, a.Location, "annotation entrypoint applied to non-document or package scope '%s'",
                    a.Scope);
  }
  return nullptr;
}

std::string PathKey(const std::vector<TermPtr>& path) { return detail::RefText(TermSpan(path.data(), path.size())); }

bool PathEqual(const std::vector<TermPtr>& a, const std::vector<TermPtr>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!ValueEqual(*a[i]->get(), *b[i]->get())) return false;
  }
  return true;
}

std::vector<TermPtr> RulePathTerms(const Rule& r) {
  auto p = RulePath(r);
  if (!p) return {};
  auto e = detail::RefElems(*p);
  return std::vector<TermPtr>(e.begin(), e.end());
}

}  // namespace

// Binds each block to the first statement that starts on a later row, fills in a missing scope,
// then validates. With statements on rows 1, 5 and 9, a block on row 3 binds to the one on row 5.
// Errors are collected, so one bad block does not stop the others.
Errors attachAnnotationsNodes(Module& m) {
  Errors errs;
  if (m.Annotations.empty()) return errs;
  std::vector<Candidate> cands;
  if (m.Package && m.Package->Location) cands.push_back({m.Package->Location->Row, m.Package.get()});
  for (const auto& i : m.Imports) {
    if (i->Location) cands.push_back({i->Location->Row, i.get()});
  }
  for (const auto& r : m.Rules) {
    if (r->Location) cands.push_back({r->Location->Row, r.get()});
  }
  bool sorted = true;
  // The binary search below needs ascending rows. The check spares a sort when they are already in
  // order; the stable sort keeps package, imports and rules in that sequence when rows tie.
  for (size_t i = 1; i < cands.size(); ++i) sorted = sorted && cands[i].row >= cands[i - 1].row;
  if (!sorted) {
    std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) { return a.row < b.row; });
  }
  for (const auto& a : m.Annotations) {
    const int row = Row(a->Location);
    auto it =
        std::lower_bound(cands.begin(), cands.end(), row + 1, [](const Candidate& c, int r) { return c.row < r; });
    // With no statement further down, the node stays as it was and an empty scope may remain,
    // which validation then reports.
    if (it != cands.end()) a->node = it->node;
    if (a->Scope.empty()) {
      if (std::holds_alternative<Package*>(a->node)) {
        a->Scope = "package";
      } else if (std::holds_alternative<Rule*>(a->node)) {
        // An entrypoint is accepted on "document" or "package" scope, so a rule's entrypoint block
        // defaults to "document" rather than "rule".
        a->Scope = a->Entrypoint ? "document" : "rule";
      } else if (std::holds_alternative<Import*>(a->node)) {
        a->Scope = "import";
      }
    }
    if (auto e = validateAnnotationScopeAttachment(*a)) errs.push_back(std::move(e));
    if (auto e = validateAnnotationEntrypointAttachment(*a)) errs.push_back(std::move(e));
  }
  return errs;
}

namespace {

// Handles rules out of row order by scanning the remaining blocks for each rule, at a cost of
// rules times blocks. It hands out blocks by the same policy as the grouped version below, so a
// change to one must be made in both.
void attachRuleAnnotationsUnsorted(Module& m) {
  std::vector<AnnotationsPtr> remaining;
  std::vector<std::vector<TermPtr>> paths;
  for (const auto& a : m.Annotations) {
    // `remaining` and `paths` are parallel: index i in both means the same block, so they are
    // erased together.
    remaining.push_back(Copy(*a, a->node));
    paths.push_back(GetTargetPath(*a));
  }
  for (const auto& r : m.Rules) {
    const auto path = RulePathTerms(*r);
    std::optional<size_t> last_rule_block;
    for (size_t i = 0; i < remaining.size(); ++i) {
      const auto& c = remaining[i];
      if (c->Scope != "document" && c->Scope != "rule") continue;
      if (paths[i].empty() || !PathEqual(paths[i], path)) continue;
      if (c->Scope == "document") {
        r->Annotations.push_back(c);
      } else if (Row(c->Location) < Row(r->Location)) {
        r->Annotations.push_back(c);
        last_rule_block = i;
      }
    }
    // The last rule-scoped block taken is used up by this rule; earlier ones stay available to
    // later rules with the same path. Erasing after the scan keeps its indexes valid.
    if (last_rule_block) {
      remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(*last_rule_block));
      paths.erase(paths.begin() + static_cast<std::ptrdiff_t>(*last_rule_block));
    }
  }
}

}  // namespace

// Gives each rule the document blocks for its path plus the rule blocks above it that are not yet
// used up. Relies on rules in ascending row order and falls back to the slower scan otherwise.
void attachRuleAnnotations(Module& m) {
  if (m.Annotations.empty()) return;
  for (size_t i = 1; i < m.Rules.size(); ++i) {
    if (Row(m.Rules[i]->Location) < Row(m.Rules[i - 1]->Location)) {
      attachRuleAnnotationsUnsorted(m);
      return;
    }
  }
  std::vector<AnnotationsPtr> copies;
  copies.reserve(m.Annotations.size());
  // Each block is copied once, and rules that receive the same block share that copy.
  for (const auto& a : m.Annotations) copies.push_back(Copy(*a, a->node));

  // Blocks of one path, held as indexes into m.Annotations. `doc` and `pending` are in ascending
  // index order, `byRow` is in row order, and `next` marks the first entry of `byRow` not yet
  // reached.
  struct Group {
    std::vector<size_t> doc;
    std::vector<size_t> byRow;
    size_t next = 0;
    std::vector<size_t> pending;
  };
  std::map<std::string, Group> groups;
  for (size_t i = 0; i < m.Annotations.size(); ++i) {
    const auto& a = *m.Annotations[i];
    if (a.Scope != "document" && a.Scope != "rule") continue;
    auto path = GetTargetPath(a);
    if (path.empty()) continue;
    Group& g = groups[PathKey(path)];
    (a.Scope == "document" ? g.doc : g.byRow).push_back(i);
  }
  if (groups.empty()) return;
  for (auto& [k, g] : groups) {
    // Row order lets `next` move forward and never back as the rules go down the module.
    std::stable_sort(g.byRow.begin(), g.byRow.end(), [&](size_t x, size_t y) {
      return Row(m.Annotations[x]->Location) < Row(m.Annotations[y]->Location);
    });
  }
  for (const auto& r : m.Rules) {
    auto it = groups.find(PathKey(RulePathTerms(*r)));
    if (it == groups.end()) continue;
    Group& g = it->second;
    const int rule_row = Row(r->Location);
    // Only blocks strictly above the rule are taken in; one on the same row waits for a later
    // rule.
    while (g.next < g.byRow.size() && Row(m.Annotations[g.byRow[g.next]]->Location) < rule_row) {
      const size_t idx = g.byRow[g.next++];
      // Inserting at the sorted position keeps `pending` ascending, which std::merge requires.
      g.pending.insert(std::lower_bound(g.pending.begin(), g.pending.end(), idx), idx);
    }
    std::vector<size_t> merged;
    // Merging by index hands the rule its blocks in module order, with both scopes interleaved.
    std::merge(g.doc.begin(), g.doc.end(), g.pending.begin(), g.pending.end(), std::back_inserter(merged));
    for (size_t idx : merged) r->Annotations.push_back(copies[idx]);
    // Uses up the pending block with the highest index. With rule blocks on rows 1 and 2 and rules
    // on rows 5 and 9, the first rule gets both blocks and the second gets just the one from row
    // 1.
    if (!g.pending.empty()) g.pending.pop_back();
  }
}

}  // namespace pexo::ast
