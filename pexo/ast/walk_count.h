#pragma once
// A count of the syntax-tree nodes the walks have entered on the calling thread: the generic walks of
// the visitors and of the compiler's stages, the variable collectors and the transforms each count one
// per node. Tests bound the work of compiling with it; nothing else reads it.
#include <cstdint>

namespace pexo::ast {

namespace detail {
inline thread_local uint64_t walk_visits = 0;
inline void CountWalkVisit() { ++walk_visits; }
}  // namespace detail

// The nodes entered on this thread so far.
inline uint64_t WalkVisitsForTesting() { return detail::walk_visits; }

}  // namespace pexo::ast
