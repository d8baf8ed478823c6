#pragma once
// Random (version 4) UUIDs, made in one place: 16 bytes from a random source with the version and
// variant bits set, written in lower-case hex as 8-4-4-4-12 digits. A source that fails fails the
// UUID: one is never made from bytes the source did not fill. Safe to call from any thread.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "internal/core/result.h"

namespace ostrel {

// Fills all of `out` with random bytes, or fails.
using RandomSource = std::function<Status(std::span<uint8_t> out)>;

// The operating system's secure random source, drawn 1 KiB at a time per thread (one system call
// serves 64 UUIDs; bytes handed out are not kept). Fails with "reading random bytes: <reason>" when
// the system does not answer.
[[nodiscard]] Status SystemRandomBytes(std::span<uint8_t> out);

// A UUID from SystemRandomBytes.
[[nodiscard]] Result<std::string> NewUUID();
// A UUID from `source`, with the source's error when it fails.
[[nodiscard]] Result<std::string> NewUUID(const RandomSource& source);

}  // namespace ostrel
