#pragma once
// The call checks shared by the module stages and the query compiler: undefined functions and arity
// errors, calls of functions without a result used as values, unsafe and deprecated built-ins.
#include <functional>
#include <set>
#include <string>
#include <unordered_map>

#include "pexo/ast/compile_internal.h"

namespace pexo::ast::detail {

// "undefined function %v" and arity errors of the calls below the node; references shown with the
// names written in the policy.
Errors checkUndefinedFuncs(const Compiler& c, Node node, const std::function<int(const Ref&)>& arity,
                           const std::unordered_map<std::string, std::string>& rewritten);
// The arity error of a call: the argument error of a known function type, else the arity counts.
ErrorPtr arityMismatchError(const Compiler& c, const Ref& op, const Expr& e, int arity, int given);
// The argument error "<op>: arity mismatch" of a built-in, with its detail lines (compile_types.cc).
ErrorPtr newArityArgError(const Compiler& c, const Ref& op, const Expr& e, const Builtin& b);
// "%v used as value" for every call of a function without a result nested in a term.
Errors checkVoidCalls(const Compiler& c, Node node);
Errors checkUnsafeBuiltins(const std::set<std::string>& unsafe, Node node);
Errors checkDeprecatedBuiltins(const std::set<std::string>& deprecated, Node node);
// Calls f on the operator of every call expression (with the expression's location) and every call
// term (with the operator's location) below the node, the head references of rules included.
void walkCalls(Node node, const std::function<void(const Ref&, const LocationPtr&)>& f);

}  // namespace pexo::ast::detail
