#pragma once
// Handing memory the heap holds free back to the system. After a large piece of work (a bulk import,
// a bundle's data, a large evaluation) the allocator keeps what was freed for later allocations, and
// the process holds it; ReleaseFreeMemory gives it back. The server runs on tcmalloc (linked into
// ostreld); other programs, the tests and the sanitizer builds on the C library's allocator or the
// sanitizer's: each call here uses the allocator the process runs on. Safe to call from any thread.

#include <string>

namespace ostrel {

// Asks for the heap's free memory to be handed back to the system, on a thread of its own a moment
// later, so that the caller does not wait (a heap that held gigabytes takes a few hundred
// milliseconds). A request made while one is under way is served by one more pass after it; requests
// made before a pass starts are served by that pass.
void ReleaseFreeMemory();

// Hands the heap's free memory back at once, on the calling thread: tcmalloc's release of its free
// pages, or the C library's trim of its arenas.
void ReleaseFreeMemoryNow();

// Whether the process allocates with tcmalloc (found at its first call, from where a block of the
// heap comes from).
bool RunsOnTcmalloc();

// One line on the heap: the allocator's name, the bytes it holds from the system, in use, free
// inside it, and given back (tcmalloc) or mapped apart (the C library).
std::string HeapSummary();

// Waits until every request made before the call has been served (for tests and measurements).
void WaitForMemoryReleaseForTesting();

}  // namespace ostrel
