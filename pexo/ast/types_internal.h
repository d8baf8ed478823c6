#pragma once
// The compiler's side of type checking: the query stage's check against the compiler's environment.
#include <memory>
#include <string>
#include <unordered_map>

#include "pexo/ast/compile_internal.h"

namespace pexo::ast::detail {

struct QueryTypeCheck {
  const Compiler* compiler = nullptr;
  const std::unordered_map<std::string, std::string>* rewritten = nullptr;  // the query's own names
  const std::unordered_map<std::string, ValuePtr>* subjects = nullptr;      // lifted terms, for messages
};

// Type-checks a query body; `env` receives the query's environment, also when there are errors.
Errors CheckQueryTypes(const QueryTypeCheck& tc, Body& body, std::shared_ptr<TypeEnv>* env);

}  // namespace pexo::ast::detail
