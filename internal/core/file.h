#pragma once
// Reading a whole file.

#include <cstddef>
#include <limits>
#include <string>

#include "internal/core/result.h"

namespace ostrel {

// The bytes of the file at `path`. Fails with "open PATH: REASON", "read PATH: REASON", or "read PATH:
// file too large" once more than `max_size` bytes were read (so that a device such as /dev/zero ends).
[[nodiscard]] Result<std::string> ReadFile(const std::string& path,
                                           size_t max_size = std::numeric_limits<size_t>::max());

}  // namespace ostrel
