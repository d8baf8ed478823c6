#pragma once
// Stops the process for a programming error inside the engine (an operand of a kind that cannot
// occur). Never used for anything that input can reach: those conditions are returned as errors.

#include <string_view>

namespace pexo::util {

// Writes `message` to the standard error stream and aborts.
[[noreturn]] void Panic(std::string_view message);

}  // namespace pexo::util
