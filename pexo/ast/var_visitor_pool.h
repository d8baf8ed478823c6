#pragma once
// The process-wide pool of variable visitors the compiler's safety checks use: each check takes a
// visitor, sets its parameters, walks a node, reads the collected variables and puts it back, so a
// check costs no new visitor and no new variable set. Safe for concurrent use; a visitor belongs to one
// task from Get until Put.
#include <memory>

#include "pexo/ast/visit.h"

namespace pexo::ast {

// A visitor with zero parameters and an empty variable set.
std::unique_ptr<VarVisitor> GetVarVisitor();
// Resets the visitor (zero parameters, its set emptied in place) and returns it to the pool; an absent
// visitor is ignored.
void PutVarVisitor(std::unique_ptr<VarVisitor> v);

}  // namespace pexo::ast
