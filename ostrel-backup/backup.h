#pragma once
// The key-value database plug-in of the backup tool: copies a database file, through one read
// transaction of the engine, into a time-stamped file in a backup directory. The copy is written under
// a temporary name and renamed into place only once it is complete and synced, so that a file with the
// backup's name is always a whole backup.

#include <chrono>
#include <functional>
#include <string>

#include "internal/core/context.h"
#include "internal/core/result.h"

namespace vornkv {
class DB;
}

namespace ostrel::backup {

// Options of the "vorndb" command.
struct Plugin {
  std::string DBFile;     // the database file to copy
  std::string BackupDir;  // the directory that receives the copy
  // Told once, when the open has waited LockNoticeAfter for another process's lock, that the wait goes
  // on (LockedNotice); empty writes the text and a line break to standard error.
  std::function<void(const std::string& text)> Notice;
  std::chrono::milliseconds LockNoticeAfter{1000};

  // Copies DBFile into BackupDir. While another process holds the database open the open waits,
  // retrying every 50 ms; the end of ctx ends that wait and the copy with "context canceled".
  // Prints "\n<backup path>\n" to stdout on success.
  [[nodiscard]] Status Run(const Context& ctx) const;
};

// "database %s is locked by another process (such as a running ostreld); waiting for it to be
// released (interrupt to stop)" with the database file.
std::string LockedNotice(const std::string& db_file);

// BackupDir joined with the base name of DBFile less its extension, "-", the local time as
// YYYYMMDDTHHMMSS, and the extension.
std::string backupFileName(const Plugin& p, std::chrono::system_clock::time_point now);

// Copies a snapshot of db into the open file descriptor; returns the context's error when ctx ends
// first. Returns only after the copy has stopped using db and fd.
[[nodiscard]] Status backupDB(const Context& ctx, vornkv::DB& db, int fd);

// Path expansion of the command line: "~/" is the home directory, a relative path is made absolute.
std::string ExpandPath(const std::string& path);

}  // namespace ostrel::backup
