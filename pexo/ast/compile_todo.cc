// Stage bodies not written yet.
#include "pexo/ast/compile_internal.h"

namespace pexo::ast {

void Compiler::parseMetadataBlocks() {}
void Compiler::setAnnotationSet() {}
void Compiler::rewriteLirraMetadataCalls() {}
void Compiler::checkTypes() {}
bool Compiler::PassesTypeCheck(const Body&) const { return true; }
ast::Errors Compiler::PassesTypeCheckRules(const std::vector<RulePtr>&) { return {}; }

namespace detail {
bool InitTypes(Compiler&) { return true; }
}  // namespace detail


}  // namespace pexo::ast
