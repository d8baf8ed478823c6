#pragma once
// The search for indexable comprehensions, shared by the module stage and the query stage.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "pexo/ast/compile_internal.h"
#include "pexo/ast/comprehension_index.h"
#include "pexo/ast/safety_internal.h"

namespace pexo::ast::detail {

struct ComprehensionIndexEnv {
  const DebugSink* debug = nullptr;  // receives why a comprehension got no index, or its keys
  ArityFn arity;
  const std::unordered_map<std::string, std::string>* rewritten = nullptr;  // for the messages
  const AssignmentSet* assignments = nullptr;
};

// The index of an expression `v = <comprehension>` whose comprehension binds some of the candidates.
std::optional<ComprehensionIndex> getComprehensionIndex(const ComprehensionIndexEnv& env, const NameSet& candidates,
                                                        Expr& e);
// Searches the body and the bodies nested in it; the candidates grow with every expression passed.
// Returns the number of indices stored.
uint64_t buildComprehensionIndices(const ComprehensionIndexEnv& env, const NameSet& candidates, Body& body,
                                   std::unordered_map<const Term*, ComprehensionIndex>& result);

}  // namespace pexo::ast::detail
