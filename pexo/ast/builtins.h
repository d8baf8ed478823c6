#pragma once
// The built-in catalogue's name map: each built-in's name, and each non-empty infix operator, to its
// record. The catalogue fills it at start-up and RegisterBuiltin adds the server's own; lookups are
// safe from any thread. Only the operator built-ins are declared here; the catalogue adds the rest.
#include <string>
#include <string_view>
#include <vector>

namespace pexo::ast {

// One built-in function. Fields the catalogue adds (description, categories, type signature, flags)
// join these.
struct Builtin {
  std::string Name;   // dotted for built-ins in a namespace
  std::string Infix;  // empty when the built-in has no infix operator
};

// The built-in registered under a name or an infix operator, or nullptr. The record lives for the
// process.
const Builtin* LookupBuiltin(std::string_view name);
// Enters the built-in under its name and, when it has one, its infix operator; a later registration
// of a name replaces the earlier one. `b` must live for the process.
void RegisterBuiltin(const Builtin* b);
// Every key of the name map (names and infix operators).
std::vector<std::string> BuiltinMapKeys();

// The operator built-ins.
const Builtin& Equality();       // eq, "="
const Builtin& Assign();         // assign, ":="
const Builtin& Member();         // internal.member_2, "in"
const Builtin& MemberWithKey();  // internal.member_3, "in"

}  // namespace pexo::ast
