// The small stages of the module pipeline: the generator, import removal, the trees, the graph and the
// rule indices; and the module copy every compile starts from.
#include "pexo/ast/compile_internal.h"
#include "pexo/ast/module_tree.h"
#include "pexo/ast/rule_index.h"

namespace pexo::ast {

namespace detail {

// The stages work on Compiler fields and hand results to one another through them. ModuleTree is
// built from Modules and feeds RuleTree, external sources are then added to that tree, and its
// nodes finally receive their rule indices. So setModuleTree must run before setRuleTree, and
// setRuleTree before buildRuleIndices, which does nothing while the tree is null.
bool isConstantRule(const Rule& r) {
  if (!isTruePlaceholder(r.Body)) return false;
  if (!r.Head || !r.Head->Value || !r.Head->Value->get()) return false;
  const Value* v = r.Head->Value->get();
  switch (v->kind()) {
    case ValueKind::kNull:
    case ValueKind::kVar:
    case ValueKind::kNumber:
    case ValueKind::kString:
    case ValueKind::kBoolean:
      return true;
    case ValueKind::kArray:
    case ValueKind::kObject:
    case ValueKind::kSet:
      // A bare variable passes above, but one inside a collection disqualifies the rule: [1, 2] is
      // constant, [1, x] is not.
      return v->IsGround();
    default:
      return false;
  }
}

}  // namespace detail

void Compiler::initLocalVarGen() { localvargen_ = detail::newLocalVarGeneratorForModuleSet(sorted_, Modules); }

void Compiler::removeImports() {
  imports_.clear();
  imports_.reserve(Modules.size());
  for (auto& [name, m] : Modules) {
    imports_[name] = std::move(m->Imports);
    // A moved-from vector has an unspecified state, so the clear is what guarantees that the
    // module is left without imports.
    m->Imports.clear();
  }
}

void Compiler::setModuleTree() { ModuleTree = NewModuleTree(Modules); }

void Compiler::setRuleTree() {
  RuleTree = NewRuleTree(ModuleTree.get());
  for (const auto& [ref, source] : externalSources_) {
    auto index = source->Init(ostrel::Context::Background(), *ref);
    if (!index) {
      recordErr(false, detail::NewPlainError(kCompileErr, nullptr,
                                             ostrel::Format("failed to initialize external rule source for ref %v: %v",
                                                            ref->String(), index.error().message())));
      // The first failing source ends the stage; sources already added stay in the tree and later
      // ones are not initialized.
      return;
    }
    RuleTree->addExternal(ref->span(), std::move(*index));
  }
}

void Compiler::setGraph() {
  Graph = NewGraph(Modules, [this](const Ref& ref) {
    std::vector<const Rule*> out;
    for (const auto& r : GetRulesDynamicWithOpts(ref, RulesOptions{true})) out.push_back(r.get());
    return out;
  });
}

void Compiler::buildRuleIndices() {
  if (!RuleTree) return;
  auto is_virtual = [this](const Ref& r) { return isVirtual(r); };
  RuleTree->DepthFirst([&](TreeNode* node) {
    if (node->External) return true;
    if (node->Values.empty()) return false;
    std::vector<const Rule*> rules;
    bool general = false;
    for (const auto& r : node->Values) {
      if (!detail::IsGroundRef(TermSpan(HeadRef(*r->Head)))) general = true;
    }
    // One rule with a non-ground head reference, such as p[x], widens the index to the rules of
    // the whole subtree; otherwise it covers this node's own rules.
    if (general) {
      node->DepthFirst([&](TreeNode* n) {
        for (const auto& r : n->Values) rules.push_back(r.get());
        return false;
      });
    } else {
      for (const auto& r : node->Values) rules.push_back(r.get());
    }
    std::shared_ptr<RuleIndex> index = NewSharedBaseDocEqIndex(is_virtual);
    if (index && index->Build(rules)) node->Index = std::move(index);
    return general;
  });
}

}  // namespace pexo::ast
