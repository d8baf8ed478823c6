#pragma once
// The client's test helpers for code above the context: a sandbox also clears the context read from
// the environment, whenever it opens or closes.

#include "ostrel/cc/context.h"
#include "ostrel/testutil/testutil.h"

namespace ostrel::testutil {

[[maybe_unused]] inline const bool kContextResetRegistered = (SandboxResets().push_back(&cc::ResetForTesting), true);

}  // namespace ostrel::testutil
