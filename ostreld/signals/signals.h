#pragma once
// The process's termination signals (interrupt and terminate): the first one cancels the process
// context, a second one ends the process at once with exit status 1.

#include "internal/core/context.h"

namespace ostrel::signals {

// Blocks the signals in the calling thread and every thread it creates later. Call first in main,
// before any thread exists, so that only the watcher receives them.
void BlockTerminationSignals();

// Starts the watcher and returns the context it cancels. Once per process; later calls return the
// same context.
Context SetupSignalHandler();

}  // namespace ostrel::signals
