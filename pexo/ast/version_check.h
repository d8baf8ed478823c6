#pragma once
// Language-version conformance checks: rules that v1 and v2 modules must meet beyond what the parser
// enforces. Each check returns errors and changes nothing.
#include "pexo/ast/errors.h"
#include "pexo/ast/policy_module.h"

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

}  // namespace pexo::ast
