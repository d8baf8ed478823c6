#pragma once
// Stops the process on a programming error: a broken invariant of the program itself, never a
// condition that outside input can reach (those are returned as errors). Every abort goes through
// here, so that each writes its message the same way before it stops.

#include <string_view>

namespace ostrel {

// Writes `message` and a line end to the standard error stream, flushes it and aborts.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace ostrel
