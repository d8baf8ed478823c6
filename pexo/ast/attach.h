#pragma once
// Attaching METADATA blocks to a module's statements and rules.
#include "pexo/ast/errors.h"
#include "pexo/ast/policy_module.h"

namespace pexo::ast {

// Binds each block to the statement directly below it, fills default scopes and validates scope and
// entry point; returns the errors in block order.
Errors attachAnnotationsNodes(Module& m);
// Appends to each rule copies of the document- and rule-scoped blocks that apply to it.
void attachRuleAnnotations(Module& m);

}  // namespace pexo::ast
