#pragma once
// Language-version conformance checks: rules that v1 and v2 modules must meet beyond what the parser
// enforces. Each check returns errors and changes nothing.
#include "pexo/ast/errors.h"
#include "pexo/ast/function_ref.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/visitor.h"

namespace pexo::ast {

struct VersionCheckOptions {
  bool ImportShadowing = false;
  bool RootDocumentShadowing = false;
  bool DeprecatedCalls = false;
  bool KeywordRuleNames = false;
  bool KeywordVarNames = false;
  bool IfBeforeBody = false;
  bool ContainsForPartialSets = false;
  bool BodyOrValue = false;

  static VersionCheckOptions All() { return {true, true, true, true, true, true, true, true}; }
};

// The v1 checks of one rule (the rule checks only).
Errors CheckLirraV1Rule(const Rule& rule, const VersionCheckOptions& opts);
// The v1 checks of a module: imports, root documents, deprecated calls, then each rule.
Errors CheckLirraV1Module(const Module& m, const VersionCheckOptions& opts);
// The v1 checks, then the v2 checks (rules or variables named `and`/`or`).
Errors CheckLirraV2Rule(const Rule& rule, const VersionCheckOptions& opts);
Errors CheckLirraV2Module(const Module& m, const VersionCheckOptions& opts);

Errors checkDuplicateImports(const std::vector<const Module*>& modules);
Errors checkRootDocumentOverrides(const Module& m);
Errors checkVarNamesShadowsKeyword(const Rule& rule);
bool isLirraV2OnlyKeyword(std::string_view word);
// Walks the node (a head's reference included) and hands each call expression and each call term to
// `visit`; true skips what is inside it.
void walkCalls(NodeRef x, FnRef<bool(NodeRef)> visit);
// A "lirra_type_error" for each call of a built-in the engine's capabilities mark deprecated, at the
// expression (or, for a call term, its operator).
Errors checkDeprecatedBuiltinsForCurrentVersion(NodeRef x);

}  // namespace pexo::ast
