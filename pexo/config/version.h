#pragma once
// The engine's version record: the version text, and the user-agent text that service requests send.

#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/result.h"

namespace pexo::storage {
class Store;
class Transaction;
}  // namespace pexo::storage

namespace pexo::version {

// The engine version (a semantic version).
inline constexpr std::string_view kVersion = "1.22.4";

// "Pexo-Engine/<version> (<os>, <arch>)", built once.
const std::string& UserAgent();

// Writes the version record at /system/version within the write transaction.
[[nodiscard]] ostrel::Status Write(const ostrel::Context& ctx, storage::Store& store, storage::Transaction& txn);

}  // namespace pexo::version
