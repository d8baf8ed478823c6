#pragma once
// Parser options from the import statements of a query: future-keyword imports enable keywords, and
// language-version imports raise the version the query text is parsed for.
#include <vector>

#include "internal/core/result.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/policy_module.h"

namespace pexo::lirra {

// The future keywords the imports under `future` enable. Fails with "unknown future import: %v" for an
// import under `future` not followed by "keywords", and "alias not supported" for an aliased
// single-keyword import; the options gathered so far come back with the error in *out.
[[nodiscard]] ostrel::Status ParserOptionsFromFutureImports(const std::vector<ast::ImportPtr>& imports,
                                                            ast::ParserOptions* out);
// The options with the language version raised by each import of lirra.v1 or lirra.v2 (an undefined
// version and v0v1 count as v1); never fails.
ast::ParserOptions ParserOptionsWithLirraVersionImports(const std::vector<ast::ImportPtr>& imports,
                                                        ast::ParserOptions opts);

}  // namespace pexo::lirra
