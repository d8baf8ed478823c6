#pragma once
// Handing memory the heap holds free back to the system. After a large piece of work (a bulk import,
// a bundle's data) the allocator keeps what was freed for later allocations, and the process holds
// it; ReleaseFreeMemory gives it back. Safe to call from any thread.

namespace ostrel {

// Asks for the heap's free memory to be handed back to the system, on a thread of its own a moment
// later, so that the caller does not wait (a heap that held gigabytes takes a few hundred
// milliseconds). A request made while one is under way is served by one more pass after it; requests
// made before a pass starts are served by that pass.
void ReleaseFreeMemory();

// Waits until every request made before the call has been served (for tests and measurements).
void WaitForMemoryReleaseForTesting();

}  // namespace ostrel
