#pragma once
// The rewrites that bring bodies into the flat form the evaluator runs: calls lifted out of terms,
// comprehension heads moved into their bodies, == turned into =, references and comprehensions nested in
// terms bound to fresh variables, test equalities for tracing, and the checked with modifiers. Shared by
// the module stages and the query compiler.
#include <set>
#include <string>

#include "pexo/ast/compile_internal.h"

namespace pexo::ast::detail {

// Calls nested in terms become generated call expressions with an output variable.
Body rewriteExprTermsInBody(localVarGenerator* gen, Body& body);
// Comprehension heads that need evaluation are bound inside the comprehension bodies.
void rewriteComprehensionTerms(const equalityFactory& f, Node node);
// a == b becomes a = b; true when anything changed. The operators replaced go to `retired` when
// given, so that the caller frees them later and in one go.
bool rewriteEquals(Node node, std::vector<TermPtr>* retired = nullptr);
// References and comprehensions nested in terms are bound to fresh variables first.
Body rewriteDynamics(const equalityFactory& f, Body& body);
// The sides of the equalities of a test rule are bound to fresh variables first.
Body rewriteTestEqualities(const equalityFactory& f, Body& body);
// Checks the with modifiers of a body and lifts their values that need evaluation; the first error.
ErrorPtr rewriteWithModifiersInBody(const Compiler& c, const std::set<std::string>& unsafe, const equalityFactory& f,
                                    Body& body);
// True when a with modifier occurs anywhere inside the node.
bool containsWith(Node node);

}  // namespace pexo::ast::detail
