/*
 * Builds the user-agent text from the version and the platform that uname reports, and stores the
 * version record through the caller's transaction. Committing or aborting that transaction is left
 * to the caller.
 */
#include "pexo/config/version.h"

#include <sys/utsname.h>

#include "pexo/storage/storage.h"
#include "pexo/util/native.h"

namespace pexo::version {

const std::string& UserAgent() {
  static const std::string* ua = [] {
    struct utsname u {};
    std::string os = "linux";
    std::string arch = "amd64";
    // If uname fails, linux and amd64 stand. Otherwise the system name is lower-cased and two
    // machine names are mapped, so Linux on x86_64 reads (linux, amd64).
    if (uname(&u) == 0) {
      os.clear();
      for (const char* p = u.sysname; *p != '\0'; ++p) os.push_back(static_cast<char>(std::tolower(*p)));
      arch = u.machine;
      if (arch == "x86_64") arch = "amd64";
      if (arch == "aarch64") arch = "arm64";
    }
    return new std::string("Pexo-Engine/" + std::string(kVersion) + " (" + os + ", " + arch + ")");
  }();
  return *ua;
}

ostrel::Status Write(const ostrel::Context& ctx, storage::Store& store, storage::Transaction& txn) {
  // The parent directory is made first so that the record has a place to go.
  OSTREL_RETURN_IF_ERROR(storage::MakeDir(ctx, store, txn, storage::MustParsePath("/system")));
  util::NativeMap rec;
  rec.Set("version", util::Native::String(std::string(kVersion)));
  rec.Set("build_commit", util::Native::String(""));
  rec.Set("build_timestamp", util::Native::String(""));
  rec.Set("build_hostname", util::Native::String(""));
  return store.Write(ctx, txn, storage::PatchOp::PatchAdd, storage::MustParsePath("/system/version"),
                     util::Native::Map(std::move(rec)));
}

}  // namespace pexo::version
