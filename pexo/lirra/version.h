#pragma once
// The engine's version values, the user-agent text built from them, and the version record the engine
// writes into its store at "/system/version" so that policies can read data.system.version.
#include <map>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "pexo/storage/storage.h"

namespace pexo::lirra::version {

inline constexpr std::string_view kVersion = "1.22.4";

struct Values {
  std::string Version;
  std::string Commit;
  std::string Timestamp;
  std::string Hostname;
};

// The values of the build: what the build supplied wins; otherwise the commit is the recorded
// revision (with "-dirty" when "vcs.modified" is "true") and the timestamp the recorded time.
Values Resolve(const Values& fromBuild, const std::map<std::string, std::string>* buildInfo);

// The values of this program, fixed at start.
const Values& Get();
// "Pexo-Engine/<version> (<os>, <arch>)".
const std::string& UserAgent();

// Writes {"version", "build_commit", "build_timestamp", "build_hostname"} at /system/version, creating
// the parent objects first.
[[nodiscard]] ostrel::Status Write(const ostrel::Context& ctx, storage::Store& store, storage::Transaction& txn);

}  // namespace pexo::lirra::version
