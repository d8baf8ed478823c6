// METADATA blocks: parsed when a policy reads them, indexed in the annotation set, and the calls of the
// metadata built-ins replaced by the values computed at compile time.
#include "pexo/ast/annotation_set.h"
#include "pexo/ast/attach.h"
#include "pexo/ast/compile_internal.h"
#include "pexo/ast/metadata.h"

namespace pexo::ast {

namespace detail {

namespace {

bool isLirraMetadataChainCall(const Expr& e) { return IsCallTo(e, "lirra.metadata.chain"); }
bool isLirraMetadataRuleCall(const Expr& e) { return IsCallTo(e, "lirra.metadata.rule"); }

}  // namespace

}  // namespace detail

void Compiler::parseMetadataBlocks() {
  bool found = false;
  for (const auto& name : sorted_) {
    detail::WalkExprs(detail::Node::Of(Modules[name].get()), [&](Expr& e) {
      if (found) return true;
      found = detail::isLirraMetadataChainCall(e) || detail::isLirraMetadataRuleCall(e);
      return found;
    });
    if (found) break;
  }
  if (!found) return;
  for (const auto& name : sorted_) {
    Module& m = *Modules[name];
    if (!m.Annotations.empty()) continue;
    MetadataResult parsed = ParseAnnotationBlocks(m.Comments);
    m.Annotations = std::move(parsed.blocks);
    if (!recordErrs(false, parsed.errors)) return;
    if (!recordErrs(false, attachAnnotationsNodes(m))) return;
    attachRuleAnnotations(m);
  }
}

void Compiler::setAnnotationSet() {
  std::vector<const Module*> mods;
  mods.reserve(sorted_.size());
  for (const auto& name : sorted_) mods.push_back(Modules[name].get());
  auto set = AnnotationSet::Build(mods);
  if (!set) {
    annotationSet_ = nullptr;
    if (const ast::Errors* errs = AsErrors(set.error())) {
      for (const auto& e : *errs) recordErr(false, e);
    } else {
      recordErr(false, detail::NewPlainError(kTypeErr, nullptr, set.error().message()));
    }
    return;
  }
  annotationSet_ = std::move(*set);
}

}  // namespace pexo::ast
