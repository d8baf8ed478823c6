#pragma once
// Keeping the archive of the last activated bundle on disk: SaveBundleToDisk writes the archive bytes
// to a new temporary file (".bundle.tar.gz.*.tmp", created exclusively) in the bundle's directory and
// syncs it; the caller renames it to "bundle.tar.gz" (SyncDirectory then makes the rename durable).
// LoadBundleFromDiskForLirraVersion reads "<dir>/<name>/bundle.tar.gz" back.
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/core/result.h"
#include "pexo/ast/lirra_version.h"
#include "pexo/bundle/bundle.h"
#include "pexo/bundle/verify.h"

namespace pexo::bundle {

// The temporary file's path, also when copying failed (so that the caller can remove it); the error
// of the copy, if any. A null reader fails with "no raw bundle bytes to persist to disk".
struct SaveResult {
  std::string path;
  std::optional<ostrel::Error> err;
};
SaveResult SaveBundleToDisk(const std::string& dir, std::istream* raw);
// Makes a rename inside `dir` durable.
[[nodiscard]] ostrel::Status SyncDirectory(const std::string& dir);

// No bundle (and no error) when the file does not exist.
[[nodiscard]] ostrel::Result<std::optional<Bundle>> LoadBundleFromDiskForLirraVersion(
    ast::LirraVersion v, const std::string& dir, const std::string& name, std::shared_ptr<const VerificationConfig> vc);

}  // namespace pexo::bundle
