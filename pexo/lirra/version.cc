/*
 * Collects the engine's version values and offers them as a struct, as user-agent text and as a
 * store record. Get resolves the build macros once without a build info map, and Write stores what
 * Get returns; UserAgent uses only the compiled-in constants.
 */
#include "pexo/lirra/version.h"

namespace pexo::lirra::version {

namespace {

#ifndef PEXO_BUILD_COMMIT
#define PEXO_BUILD_COMMIT ""
#endif
#ifndef PEXO_BUILD_TIMESTAMP
#define PEXO_BUILD_TIMESTAMP ""
#endif
#ifndef PEXO_BUILD_HOSTNAME
#define PEXO_BUILD_HOSTNAME ""
#endif

#if defined(_WIN32)
constexpr std::string_view kOS = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kOS = "darwin";
#else
constexpr std::string_view kOS = "linux";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
constexpr std::string_view kArch = "unknown";
#endif

}  // namespace

Values Resolve(const Values& fromBuild, const std::map<std::string, std::string>* info) {
  Values v = fromBuild;
  // Replaces whatever Version the caller passed in.
  v.Version = std::string(kVersion);
  if (info == nullptr) return v;
  auto get = [&](const char* k) -> std::string {
    auto it = info->find(k);
    return it == info->end() ? std::string() : it->second;
  };
  if (v.Commit.empty()) {
    v.Commit = get("vcs.revision");
    // Only a revision taken from info is marked: "abc" becomes "abc-dirty", and a missing revision
    // does not turn into a bare suffix.
    if (!v.Commit.empty() && get("vcs.modified") == "true") v.Commit += "-dirty";
  }
  if (v.Timestamp.empty()) v.Timestamp = get("vcs.time");
  return v;
}

const Values& Get() {
  // Initialized once, on the first call, even with several threads; the returned reference stays
  // valid until static destruction at exit.
  static const Values v = Resolve(Values{"", PEXO_BUILD_COMMIT, PEXO_BUILD_TIMESTAMP, PEXO_BUILD_HOSTNAME}, nullptr);
  return v;
}

const std::string& UserAgent() {
  static const std::string ua =
      "Pexo-Engine/" + std::string(kVersion) + " (" + std::string(kOS) + ", " + std::string(kArch) + ")";
  return ua;
}

ostrel::Status Write(const ostrel::Context& ctx, storage::Store& store, storage::Transaction& txn) {
  static const storage::Path path = storage::MustParsePath("/system/version");
  OSTREL_RETURN_IF_ERROR(storage::MakeDir(ctx, store, txn, path));
  const Values& v = Get();
  util::NativeMap m;
  m.Set("version", util::Native::String(v.Version));
  m.Set("build_commit", util::Native::String(v.Commit));
  m.Set("build_timestamp", util::Native::String(v.Timestamp));
  m.Set("build_hostname", util::Native::String(v.Hostname));
  // Both steps run in the caller's transaction and nothing is committed here, so the caller must
  // commit to keep the record.
  return store.Write(ctx, txn, storage::PatchOp::PatchAdd, path, util::Native::Map(std::move(m)));
}

}  // namespace pexo::lirra::version
