// Stands in for the rule index until the rule index package provides NewBaseDocEqIndex: no index is
// built, so evaluation considers every rule of a node. compiler.cmake drops this file as soon as
// pexo/ast/rule_index.cc exists.
#include "pexo/ast/rule_index.h"

namespace pexo::ast {

std::unique_ptr<RuleIndex> NewBaseDocEqIndex(VirtualDocTest) { return nullptr; }

}  // namespace pexo::ast
