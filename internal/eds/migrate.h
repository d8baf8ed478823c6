#pragma once
// Schema migrations of the directory's database file: the version check, the driver that migrates an
// older file one patch version at a time, and the steps (one per version, "0.0.4" to "0.0.10").
//
// Each step works on a copy of the live file and replaces the live file with it only once the step
// and the new version are written, so a failed step leaves the live file as it was. Before each step
// the file's state is kept as a backup beside it, named after the version it holds
// ("directory-0.0.8.db"); an existing backup is never overwritten (a later one gets a numbered name).
// Backups are readable by the owner only.

#include <functional>
#include <map>
#include <string>

#include "internal/eds/bdb.h"
#include "logger/logger.h"

namespace ostrel::eds::migrate {

const errors::CodedError& ErrVersionHigher();   // E20054
const errors::CodedError& ErrUpdateRequired();  // E20055
const errors::CodedError& ErrUnexpected();      // E99999

// major.minor.patch, compared numerically.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  static Result<Version> Parse(std::string_view text);
  std::string String() const;
  Version Next() const { return Version{major, minor, patch + 1}; }
  auto operator<=>(const Version&) const = default;
};

// One step: (logger, backup of the previous state or nullptr for a new file, the file being migrated).
using Migration = std::function<Status(const logger::Logger& log, vornkv::DB* ro, vornkv::DB* rw)>;
// Version text -> the step that produces that version.
const std::map<std::string, Migration>& Steps();

// Ok when the file is at the required version (a missing file is created at it); E20055 when it is
// older, E20054 (with the stored version) when it is newer.
Result<bool> CheckSchemaVersion(const bdb::Config& cfg, const logger::Logger& log, const std::string& required);
// Migrates an older file to the required version.
[[nodiscard]] Status Migrate(const bdb::Config& cfg, const logger::Logger& log, const std::string& required);

namespace common {
// The version stored in the database; "0.0.4" when none is stored. A stored text that is no version
// is an error.
Result<Version> GetVersion(vornkv::DB& db);
// Stores the version when "_system" exists.
[[nodiscard]] Status SetVersion(vornkv::Tx& tx, const Version& v);
// <dir>/<name without extension>-<version><extension>.
std::string BackupFilename(const std::string& path, const Version& v);
// Writes a copy of the database (0600) to BackupFilename, or to a numbered name beside it when that
// file exists already; gives the path written.
Result<std::string> Backup(vornkv::DB& db, const std::string& dbPath, const Version& v);
}  // namespace common

}  // namespace ostrel::eds::migrate
