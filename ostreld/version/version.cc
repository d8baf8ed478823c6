/*
 * Builds the version record from the stamped strings, fills the empty ones with defaults, and
 * renders it with platform names that the preprocessor picks.
 */
#include "ostreld/version/version.h"

#include <ctime>
#include <mutex>

#include "internal/core/format.h"
#include "internal/core/timetext.h"

namespace ostrel::version {

namespace {
std::string OSName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  // Any target that is neither Windows nor Apple's reports this name.
  return "linux";
#endif
}

std::string ArchName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

std::string NowRFC3339() {
  const std::time_t t = std::time(nullptr);
  return timetext::FormatRFC3339(t, 0, timetext::LocalOffset(t), timetext::Fraction::kNone);
}
}  // namespace

std::string Info::String() const { return Format("%s g%s %s-%s [%s]", Version, Commit, OSName(), ArchName(), Date); }

Info GetInfo() {
  static std::once_flag once;
  static std::string first_call_date;
  // call_once makes threads that race on the first call agree on one date, which later calls
  // repeat.
  std::call_once(once, [] { first_call_date = NowRFC3339(); });
  Info info{detail::kStampedVersion, detail::kStampedDate, detail::kStampedCommit};
  if (info.Version.empty()) info.Version = "0.0.0-dev";
  if (info.Date.empty()) info.Date = first_call_date;
  if (info.Commit.empty()) info.Commit = "undefined";
  return info;
}

}  // namespace ostrel::version
