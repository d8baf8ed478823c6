#pragma once
// A process-wide pool of RelationIdentifier messages, for the graph searches and relation scans
// that decode one stored relation after another. Safe for use from any thread; a message is held by
// one taker at a time.

#include "brevane/directory/common/v3/common.pb.h"

namespace ostrel::directory {

using brevane::directory::common::v3::RelationIdentifier;

// An empty message from the pool, or a new one when the pool holds none. The caller owns it until
// it gives it back.
RelationIdentifier* RelationIdentifierFromVTPool();
// Clears `msg` (fields and unknown bytes) and returns it to the pool; null does nothing. The caller
// no longer touches it.
void ReturnToVTPool(RelationIdentifier* msg);
// A copy of `msg` taken from the pool; null for null.
RelationIdentifier* CloneFromVTPool(const RelationIdentifier* msg);

}  // namespace ostrel::directory
