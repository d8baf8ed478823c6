#pragma once
// Room for the recursion of checks and searches, whose depth follows the stored data (a chain of nested
// groups or parents can be as long as the directory is large). A step runs on the caller's stack while
// enough of it is left; once it runs short, the rest of the walk goes on on a pooled thread with a
// large stack, and so on down the chain, so no chain the bound on nested steps admits overflows a stack.

#include <cstddef>

#include "internal/core/stack_runner.h"

namespace ostrel::azm::deep {

// Stack a step needs below the current frame before it goes on in place: far more than one step's
// frames, so that a step never starts in place and runs out halfway.
inline constexpr size_t kReserveBytes = size_t{256} << 10;
// The stack of each thread the walk moves to.
inline constexpr size_t kStackBytes = size_t{64} << 20;

// Runs fn here or, when the stack is short, on a thread with a fresh large stack, and returns when it
// has. False, with fn not run, when no such thread could be had.
template <class F>
[[nodiscard]] bool Descend(F&& fn) {
  if (StackRoomLeft() >= kReserveBytes) {
    fn();
    return true;
  }
  return RunWithStack(kStackBytes, fn);
}

}  // namespace ostrel::azm::deep
