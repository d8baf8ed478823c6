#pragma once
// Bringing native values into plain JSON form (null, booleans, exact numbers, strings, lists, maps).
// RoundTrip writes and re-reads JSON for anything that is not a scalar; RoundTripFast converts maps and
// lists of plain values directly and sends only other leaves through RoundTrip. Both leave the value
// unchanged on error, and neither changes the containers of its input.

#include "internal/core/result.h"
#include "pexo/util/native.h"

namespace pexo::util {

// False for null, booleans, strings and exact numbers; true for everything else.
bool NeedsRoundTrip(const Native& v);

// Machine numbers become exact numbers (integers in decimal; floats as their shortest positional
// text); a float that is not a number or is infinite fails with "json: unsupported value: NaN" (or
// "+Inf", "-Inf"). Lists, maps and records are written as JSON and read back into fresh values.
[[nodiscard]] ostrel::Status RoundTrip(Native* v);

// Like RoundTrip, without writing JSON text for maps and lists. Compact documents (doc.h) are plain and
// immutable: they are kept as they are (an overlay over one is copied). A map or list met again inside
// itself from depth 1000 on fails with "json: unsupported value: encountered a cycle via %T".
[[nodiscard]] ostrel::Status RoundTripFast(Native* v);

}  // namespace pexo::util
