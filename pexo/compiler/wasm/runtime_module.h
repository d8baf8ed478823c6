#pragma once
// The runtime module that every compiled policy extends, and its call-graph table, as the build
// made them from runtime/. Both are constants shared by any number of readers.
#include <cstdint>
#include <span>
#include <string_view>

namespace pexo::compiler::wasm {

// False when the build had no wasm32 tool chain; the bytes and the table are then empty.
bool RuntimeModuleAvailable();

// The runtime module in the standard binary format.
std::span<const uint8_t> RuntimeModuleBytes();

// The call-graph table: one "caller,callee" line per distinct direct call between the runtime's
// functions, by their names in the name section, with space, comma, parentheses, brackets, double
// quote and backslash written as a backslash and two lower-case hex digits ("\2c" for a comma).
std::string_view RuntimeCallGraph();

}  // namespace pexo::compiler::wasm
