/*
 * Turns bundle state into store documents and back. The public calls build a path and go through
 * the file-local read, write and erase, which settle value conversion, parent directories and
 * missing paths in one place: a missing path is an error from read but a success from erase.
 * Readers check the shape of what they find and report a "corrupt" error when it can't be used.
 * Nothing here opens, commits or aborts a transaction, so after an error the earlier writes of the
 * same call are still pending in the caller's transaction.
 */
#include "pexo/bundle/store.h"

#include "pexo/ast/convert.h"
#include "pexo/bundle/verify.h"
#include "pexo/util/json.h"
#include "pexo/util/roundtrip.h"

namespace pexo::bundle {

namespace {

// Strips slashes at both ends and leaves inner ones: "/a/b/" becomes "a/b", and "//" becomes an
// empty string.
std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

storage::Path namedBundlePath(const std::string& name) { return BundlesBasePath().Append(name); }
// Not to be mixed up with wasmEntrypointsPath below: this node sits beside the manifest and holds
// the module bytes, while the other lies inside the manifest and holds the resolver list.
storage::Path wasmModulePath(const std::string& name) { return namedBundlePath(name).Append("wasm"); }
storage::Path rootsPath(const std::string& name) { return ManifestStoragePath(name).Append("roots"); }
storage::Path revisionPath(const std::string& name) { return ManifestStoragePath(name).Append("revision"); }
storage::Path wasmEntrypointsPath(const std::string& name) { return ManifestStoragePath(name).Append("wasm"); }
// The ID is trimmed here for writing and erasing alike, so "/a/b" and "a/b" reach the same entry.
// readModuleInfoFromStore returns the stored keys, which are therefore the trimmed form.
storage::Path moduleInfoPath(const std::string& id) { return ModulesInfoBasePath().Append(trimSlashes(id)); }

// Rewrites only not-found errors. They keep the not-found code, so callers can still test them
// with IsNotFound; other store errors pass through unchanged.
ostrel::Result<util::Native> read(const Ctx& ctx, storage::Store& s, storage::Transaction& txn,
                                  const storage::Path& p) {
  auto d = s.Read(ctx, txn, p);
  if (!d) {
    if (storage::IsNotFound(d.error())) {
      std::string text = p.String();
      // "/system" is 7 characters long, so "/system/bundles/a/etag" is reported as
      // "/bundles/a/etag".
      if (text.rfind("/system", 0) == 0) text = text.substr(7);
      return ostrel::Unexpected(storage::NewError(storage::kNotFoundErr, text + ": document does not exist"));
    }
    return ostrel::Unexpected(d.error());
  }
  // A document may be held as a policy value or as a plain one. Converting here lets the readers
  // below test for map, list and string without knowing which it was.
  if (d->ast) return ast::JSON(*d->ast);
  return d->native;
}

ostrel::Status write(const Ctx& ctx, storage::Store& s, storage::Transaction& txn, const storage::Path& p,
                     util::Native v) {
  // The value is normalized in place before the store is touched, so a value that can't make the
  // round trip leaves no directory behind.
  OSTREL_RETURN_IF_ERROR(util::RoundTrip(&v));
  // The parent must exist before PatchAdd can place the last segment. A path of one segment has
  // only the root above it, so there is nothing to create.
  if (p.size() >= 2) OSTREL_RETURN_IF_ERROR(storage::MakeDir(ctx, s, txn, p.Parent()));
  return s.Write(ctx, txn, storage::PatchOp::PatchAdd, p, std::move(v));
}

// Removing something that is already absent counts as success, so callers can erase without first
// checking that the entry exists.
ostrel::Status erase(const Ctx& ctx, storage::Store& s, storage::Transaction& txn, const storage::Path& p) {
  auto st = s.Write(ctx, txn, storage::PatchOp::PatchRemove, p, util::Native());
  if (!st && storage::IsNotFound(st.error())) return ostrel::OkStatus();
  return st;
}

}  // namespace

storage::Path ManifestStoragePath(const std::string& name) { return namedBundlePath(name).Append("manifest"); }
storage::Path EtagStoragePath(const std::string& name) { return namedBundlePath(name).Append("etag"); }

ostrel::Result<util::Native> readPlain(const Ctx& ctx, storage::Store& s, storage::Transaction& txn,
                                       const storage::Path& p) {
  return read(ctx, s, txn, p);
}

// The names are the keys directly under the bundles node, so a bundle that has only an etag or
// only modules is listed too. If the node itself is absent, the result is a not-found error and
// not an empty list.
ostrel::Result<std::vector<std::string>> ReadBundleNamesFromStore(const Ctx& ctx, storage::Store& s,
                                                                  storage::Transaction& txn) {
  OSTREL_ASSIGN_OR_RETURN(util::Native v, read(ctx, s, txn, BundlesBasePath()));
  if (!v.is_map() || !v.map()) return ostrel::Unexpected(ostrel::Error("corrupt manifest roots"));
  std::vector<std::string> out;
  for (const auto& e : *v.map()) out.push_back(e.key);
  return out;
}

ostrel::Result<std::vector<std::string>> ReadBundleRootsFromStore(const Ctx& ctx, storage::Store& s,
                                                                  storage::Transaction& txn, const std::string& name) {
  OSTREL_ASSIGN_OR_RETURN(util::Native v, read(ctx, s, txn, rootsPath(name)));
  if (!v.is_list()) return ostrel::Unexpected(ostrel::Error("corrupt manifest roots"));
  std::vector<std::string> out;
  // A list value may carry a null list pointer; that is read as no roots.
  if (v.list()) {
    for (const auto& x : *v.list()) {
      if (!x.is_string()) return ostrel::Unexpected(ostrel::Error("corrupt manifest root"));
      out.push_back(x.text());
    }
  }
  return out;
}

ostrel::Result<std::string> ReadBundleRevisionFromStore(const Ctx& ctx, storage::Store& s, storage::Transaction& txn,
                                                        const std::string& name) {
  OSTREL_ASSIGN_OR_RETURN(util::Native v, read(ctx, s, txn, revisionPath(name)));
  if (!v.is_string()) return ostrel::Unexpected(ostrel::Error("corrupt manifest revision"));
  return v.text();
}

// An empty etag is a valid result and differs from a missing one, which comes back as a not-found
// error.
ostrel::Result<std::string> ReadBundleEtagFromStore(const Ctx& ctx, storage::Store& s, storage::Transaction& txn,
                                                    const std::string& name) {
  OSTREL_ASSIGN_OR_RETURN(util::Native v, read(ctx, s, txn, EtagStoragePath(name)));
  if (!v.is_string()) return ostrel::Unexpected(ostrel::Error("corrupt bundle etag"));
  return v.text();
}

ostrel::Result<std::vector<WasmResolver>> ReadWasmMetadataFromStore(const Ctx& ctx, storage::Store& s,
                                                                    storage::Transaction& txn,
                                                                    const std::string& name) {
  OSTREL_ASSIGN_OR_RETURN(util::Native v, read(ctx, s, txn, wasmEntrypointsPath(name)));
  // Manifest::FromNative expects a whole manifest, so the stored list is wrapped in a map with the
  // single key "wasm" and parsed as if it were one. The value is copied into the wrapper because
  // its kind is still tested afterwards.
  util::NativeMap wrapper;
  wrapper.Set("wasm", v);
  auto m = Manifest::FromNative(util::Native::Map(std::move(wrapper)));
  if (!m || !v.is_list()) return ostrel::Unexpected(ostrel::Error("corrupt wasm manifest data"));
  return m->WasmResolvers;
}

ostrel::Result<std::map<std::string, std::string>> ReadWasmModulesFromStore(const Ctx& ctx, storage::Store& s,
                                                                            storage::Transaction& txn,
                                                                            const std::string& name) {
  OSTREL_ASSIGN_OR_RETURN(util::Native v, read(ctx, s, txn, wasmModulePath(name)));
  if (!v.is_map() || !v.map()) return ostrel::Unexpected(ostrel::Error("corrupt wasm modules"));
  std::map<std::string, std::string> out;
  for (const auto& e : *v.map()) {
    if (!e.value.is_string()) return ostrel::Unexpected(ostrel::Error("corrupt wasm modules"));
    // Undoes the encoding applied by writeWasmModulesToStore. One undecodable module fails the
    // whole call, and the modules decoded so far are dropped with the local map.
    OSTREL_ASSIGN_OR_RETURN(out[e.key], Base64StdDecode(e.value.text()));
  }
  return out;
}

// Removes the bundle's whole node, not just its manifest: the etag and the WebAssembly modules
// stored under the same name go with it.
ostrel::Status EraseManifestFromStore(const Ctx& ctx, storage::Store& s, storage::Transaction& txn,
                                      const std::string& name) {
  return erase(ctx, s, txn, namedBundlePath(name));
}

ostrel::Status LegacyEraseManifestFromStore(const Ctx& ctx, storage::Store& s, storage::Transaction& txn) {
  return erase(ctx, s, txn, LegacyManifestStoragePath());
}

ostrel::Status WriteManifestToStore(const Ctx& ctx, storage::Store& s, storage::Transaction& txn,
                                    const std::string& name, const Manifest& m) {
  OSTREL_ASSIGN_OR_RETURN(util::Native v, m.ToNative());
  return write(ctx, s, txn, ManifestStoragePath(name), std::move(v));
}

ostrel::Status LegacyWriteManifestToStore(const Ctx& ctx, storage::Store& s, storage::Transaction& txn,
                                          const Manifest& m) {
  OSTREL_ASSIGN_OR_RETURN(util::Native v, m.ToNative());
  return write(ctx, s, txn, LegacyManifestStoragePath(), std::move(v));
}

ostrel::Status WriteEtagToStore(const Ctx& ctx, storage::Store& s, storage::Transaction& txn, const std::string& name,
                                const std::string& etag) {
  return write(ctx, s, txn, EtagStoragePath(name), util::Native::String(etag));
}

// The raw bytes are binary and the store holds text values, hence the base64. Existing modules are
// not cleared first: one that is absent from this bundle stays until eraseWasmModulesFromStore
// removes it.
ostrel::Status writeWasmModulesToStore(const Ctx& ctx, storage::Store& s, storage::Transaction& txn,
                                       const std::string& name, const Bundle& b) {
  storage::Path base = wasmModulePath(name);
  for (const auto& w : b.WasmModules) {
    OSTREL_RETURN_IF_ERROR(write(ctx, s, txn, base.Append(w.Path), util::Native::String(Base64StdEncode(w.Raw))));
  }
  return ostrel::OkStatus();
}

ostrel::Status eraseBundleEtagFromStore(const Ctx& ctx, storage::Store& s, storage::Transaction& txn,
                                        const std::string& name) {
  return erase(ctx, s, txn, EtagStoragePath(name));
}

ostrel::Status eraseWasmModulesFromStore(const Ctx& ctx, storage::Store& s, storage::Transaction& txn,
                                         const std::string& name) {
  return erase(ctx, s, txn, wasmModulePath(name));
}

// Drops the whole entry of each ID. IDs without an entry are passed over, since erase accepts a
// missing path; the first other error ends the loop.
ostrel::Status eraseModuleLirraVersionsFromStore(const Ctx& ctx, storage::Store& s, storage::Transaction& txn,
                                                 const std::vector<std::string>& ids) {
  for (const auto& id : ids) OSTREL_RETURN_IF_ERROR(erase(ctx, s, txn, moduleInfoPath(id)));
  return ostrel::OkStatus();
}

ostrel::Result<std::map<std::string, ast::LirraVersion>> readModuleInfoFromStore(const Ctx& ctx, storage::Store& s,
                                                                                 storage::Transaction& txn) {
  std::map<std::string, ast::LirraVersion> out;
  auto v = read(ctx, s, txn, ModulesInfoBasePath());
  if (!v) {
    // No entries at all is a normal state, as versions are stored only for modules that differ
    // from the runtime's, so it gives an empty map.
    if (storage::IsNotFound(v.error())) return out;
    return ostrel::Unexpected(v.error());
  }
  if (v->is_null()) return out;
  if (!v->is_map() || !v->map()) return ostrel::Unexpected(ostrel::Error("corrupt lirra version"));
  for (const auto& e : *v->map()) {
    // An entry without a numeric version is skipped, while a number that can't be used as a
    // version fails the whole read below.
    if (!e.value.is_map() || !e.value.map()) continue;
    const util::Native* lv = e.value.map()->Find("lirra_version");
    if (lv == nullptr || !lv->is_number()) continue;
    const std::string& t = lv->text();
    int64_t n = 0;
    try {
      size_t idx = 0;
      n = std::stoll(t, &idx, 10);
      // stoll stops at the first character it can't use, so the consumed length has to be
      // compared: "1.5" gives 1 with idx 1 of 3 and is rejected. Text that is out of range throws
      // by itself and ends in the same error.
      if (idx != t.size()) throw std::invalid_argument(t);
    } catch (...) {
      return ostrel::Unexpected(ostrel::Error("corrupt lirra version"));
    }
    auto ver = ast::LirraVersionFromIntStrict(n);
    if (!ver) return ostrel::Unexpected(ostrel::Errorf("corrupt lirra version: %w", ver.error()));
    out[e.key] = *ver;
  }
  return out;
}

// The version goes one level below the module's node, and write creates that node when it is
// missing.
ostrel::Status writeModuleLirraVersionToStore(const Ctx& ctx, storage::Store& s, storage::Transaction& txn,
                                              const std::string& storagePath, int version) {
  return write(ctx, s, txn, moduleInfoPath(storagePath).Append("lirra_version"),
               util::Native::Number(std::to_string(version)));
}

}  // namespace pexo::bundle
