#pragma once
// The built-ins that the runtime module implements natively: built-in name to runtime function name
// (96 names over 94 functions), and the runtime functions of the pattern built-ins, which decide
// whether a compiled policy needs the regular-expression and glob code. Built once, read-only after.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pexo::compiler::wasm {

// The runtime function of a native built-in, or nullptr when the built-in is not native.
const std::string* NativeBuiltinFunction(std::string_view builtin);

// The whole table, by built-in name.
const std::map<std::string, std::string, std::less<>>& NativeBuiltins();

// The runtime functions of "regex.is_valid", "regex.match", "re_match",
// "regex.find_all_string_submatch_n" and "glob.match", in that order (one name appears twice).
const std::vector<std::string>& PatternFunctions();

}  // namespace pexo::compiler::wasm
