#pragma once
// The AuthZEN built-ins of policies: az.evaluation, az.evaluations, az.subject_search,
// az.resource_search and az.action_search. Each takes one object in the form of the matching AuthZEN
// request, sends it to the Access service over the server's remote-directory connection and returns
// the answer as a policy value; calls with an equal argument within one evaluation are sent once.
//
// As with the ds built-ins, arguments are decoded strictly: a member that names no field of the
// request is an error, and so is an argument that carries no information (the error shows how to call
// the built-in), so a misspelt request never yields a value that a rule could take as true.

#include <string>
#include <string_view>
#include <vector>

#include "ostreld/authorizer/ds_builtins.h"

namespace ostrel::authorizer {

// The five built-ins in their fixed order, over the connection of `conn`.
std::vector<BuiltinDef> AccessBuiltins(ConnFunc conn);

// The usage text of an az built-in, or empty for another name.
std::string AccessUsage(std::string_view name);

}  // namespace ostrel::authorizer
