#pragma once
// The program's version record. The build stamps the version, the commit and the commit's date into
// version_stamp.cc (regenerated only when one of them changes).

#include <string>

namespace ostrel::version {

struct Info {
  std::string Version;
  std::string Date;
  std::string Commit;

  // "<version> g<commit> <os>-<arch> [<date>]"
  std::string String() const;
};

// The stamped values, with "0.0.0-dev", the time of the first call (RFC 3339) and "undefined" in place
// of empty ones.
Info GetInfo();

namespace detail {
// Defined in the generated version_stamp.cc.
extern const char* const kStampedVersion;
extern const char* const kStampedDate;
extern const char* const kStampedCommit;
}  // namespace detail

}  // namespace ostrel::version
