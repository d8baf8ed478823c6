#pragma once
// Bundle entries in the store, under /system:
//
//   /system/bundles/NAME/manifest         the bundle's manifest (JSON form, plain values)
//   /system/bundles/NAME/etag             the bundle's etag (text, possibly empty)
//   /system/bundles/NAME/wasm/MODULE      base64 of one WebAssembly module (MODULE: its path)
//   /system/bundle/manifest               the manifest of the last legacy activation
//   /system/modules/ID/lirra_version      0, 1 or 2 for a module whose version differs from the runtime's
//
// NAME, MODULE and ID are one path segment each. Every operation works in the caller's transaction.
// A missing entry is reported as a store not-found error whose message is the path without "/system".
#include <map>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "pexo/ast/lirra_version.h"
#include "pexo/bundle/bundle.h"
#include "pexo/storage/storage.h"

namespace pexo::bundle {

storage::Path ManifestStoragePath(const std::string& name);
storage::Path EtagStoragePath(const std::string& name);

using Ctx = ostrel::Context;

[[nodiscard]] ostrel::Result<std::vector<std::string>> ReadBundleNamesFromStore(const Ctx& ctx, storage::Store& s,
                                                                                storage::Transaction& txn);
[[nodiscard]] ostrel::Result<std::vector<std::string>> ReadBundleRootsFromStore(const Ctx& ctx, storage::Store& s,
                                                                                storage::Transaction& txn,
                                                                                const std::string& name);
[[nodiscard]] ostrel::Result<std::string> ReadBundleRevisionFromStore(const Ctx& ctx, storage::Store& s,
                                                                      storage::Transaction& txn,
                                                                      const std::string& name);
[[nodiscard]] ostrel::Result<std::string> ReadBundleEtagFromStore(const Ctx& ctx, storage::Store& s,
                                                                  storage::Transaction& txn, const std::string& name);
[[nodiscard]] ostrel::Result<std::vector<WasmResolver>> ReadWasmMetadataFromStore(const Ctx& ctx, storage::Store& s,
                                                                                  storage::Transaction& txn,
                                                                                  const std::string& name);
[[nodiscard]] ostrel::Result<std::map<std::string, std::string>> ReadWasmModulesFromStore(const Ctx& ctx,
                                                                                          storage::Store& s,
                                                                                          storage::Transaction& txn,
                                                                                          const std::string& name);
[[nodiscard]] ostrel::Status EraseManifestFromStore(const Ctx& ctx, storage::Store& s, storage::Transaction& txn,
                                                    const std::string& name);
[[nodiscard]] ostrel::Status LegacyEraseManifestFromStore(const Ctx& ctx, storage::Store& s, storage::Transaction& txn);
[[nodiscard]] ostrel::Status WriteManifestToStore(const Ctx& ctx, storage::Store& s, storage::Transaction& txn,
                                                  const std::string& name, const Manifest& m);
[[nodiscard]] ostrel::Status LegacyWriteManifestToStore(const Ctx& ctx, storage::Store& s, storage::Transaction& txn,
                                                        const Manifest& m);
[[nodiscard]] ostrel::Status WriteEtagToStore(const Ctx& ctx, storage::Store& s, storage::Transaction& txn,
                                              const std::string& name, const std::string& etag);

// Used by activation.
[[nodiscard]] ostrel::Status writeWasmModulesToStore(const Ctx& ctx, storage::Store& s, storage::Transaction& txn,
                                                     const std::string& name, const Bundle& b);
[[nodiscard]] ostrel::Status eraseBundleEtagFromStore(const Ctx& ctx, storage::Store& s, storage::Transaction& txn,
                                                      const std::string& name);
[[nodiscard]] ostrel::Status eraseWasmModulesFromStore(const Ctx& ctx, storage::Store& s, storage::Transaction& txn,
                                                       const std::string& name);
[[nodiscard]] ostrel::Status eraseModuleLirraVersionsFromStore(const Ctx& ctx, storage::Store& s,
                                                               storage::Transaction& txn,
                                                               const std::vector<std::string>& ids);
[[nodiscard]] ostrel::Result<std::map<std::string, ast::LirraVersion>> readModuleInfoFromStore(
    const Ctx& ctx, storage::Store& s, storage::Transaction& txn);
[[nodiscard]] ostrel::Status writeModuleLirraVersionToStore(const Ctx& ctx, storage::Store& s,
                                                            storage::Transaction& txn, const std::string& storagePath,
                                                            int version);

// The plain value of a store document (policy values converted to plain form).
[[nodiscard]] ostrel::Result<util::Native> readPlain(const Ctx& ctx, storage::Store& s, storage::Transaction& txn,
                                                     const storage::Path& p);

}  // namespace pexo::bundle
