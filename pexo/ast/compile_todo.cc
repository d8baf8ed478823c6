// Stage bodies not written yet.
#include "pexo/ast/compile_internal.h"

namespace pexo::ast {

void Compiler::rewriteTemplateStrings() {}
void Compiler::checkVoidCalls() {}
void Compiler::rewritePrintCalls() {}
void Compiler::rewriteExprTerms() {}
void Compiler::parseMetadataBlocks() {}
void Compiler::setAnnotationSet() {}
void Compiler::rewriteLirraMetadataCalls() {}
void Compiler::rewriteComprehensionTerms() {}
void Compiler::rewriteWithModifiers() {}
void Compiler::checkRuleConflicts() {}
void Compiler::checkUndefinedFuncs() {}
void Compiler::rewriteEquals() {}
void Compiler::rewriteDynamicTerms() {}
void Compiler::rewriteTestRuleEqualities() {}
void Compiler::checkTypes() {}
void Compiler::checkUnsafeBuiltins() {}
void Compiler::checkDeprecatedBuiltins() {}
void Compiler::buildComprehensionIndices() {}
void Compiler::buildRequiredCapabilities() {}
void Compiler::timerStart(const std::string&) const {}
void Compiler::timerStop(const std::string&) const {}
void Compiler::counterAdd(std::string_view, uint64_t) const {}
bool Compiler::PassesTypeCheck(const Body&) const { return true; }
ast::Errors Compiler::PassesTypeCheckRules(const std::vector<RulePtr>&) { return {}; }

namespace detail {
bool InitTypes(Compiler&) { return true; }
std::unique_ptr<QueryCompiler> NewQueryCompiler(Compiler*) { return nullptr; }
bool builtinMayReturn(std::string_view, const Value*) { return true; }
int BuiltinArity(const Builtin& b) {
  if (b.Name == "internal.member_3") return 3;
  return 2;
}
bool BuiltinHasResult(const Builtin&) { return true; }
}  // namespace detail

ast::Errors CheckPathConflicts(const Compiler&, const PathExistsFn&) { return {}; }

}  // namespace pexo::ast
