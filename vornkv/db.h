#pragma once
// DB: one open database file. Admits one writing transaction at a time and any number of readers; the
// file is read through a read-only memory map and written with positioned writes. A DB is safe to use
// from many threads; Close waits for every open transaction.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/core/result.h"
#include "vornkv/file.h"
#include "vornkv/page.h"
#include "vornkv/tx.h"

namespace vornkv {

// Where the database logs. The default is to log nothing.
class Logger {
 public:
  enum class Level { kDebug, kInfo, kWarning, kError };
  virtual ~Logger();
  virtual void Log(Level level, std::string_view message) = 0;
};

// Writes "LEVEL: message" lines to stderr; Debug lines only when debug is on, and with timestamps
// on each line starts with the local date and time ("2006/01/02 15:04:05 ").
class DefaultLogger final : public Logger {
 public:
  void EnableDebug() { debug_ = true; }
  void EnableTimestamps() { timestamps_ = true; }
  void Log(Level level, std::string_view message) override;

 private:
  bool debug_ = false;
  bool timestamps_ = false;
};

struct Options {
  // How long Open waits for the file lock; zero waits without limit.
  std::chrono::nanoseconds Timeout{0};
  // grow does not sync the file.
  bool NoGrowSync = false;
  // Commits write no free-list page; it is rebuilt by scanning at open.
  bool NoFreelistSync = false;
  // Load the free list during Open (always for writable databases).
  bool PreLoadFreelist = false;
  // "hashmap" selects the hash-map free list, anything else the array kind.
  std::string FreelistType = "array";
  // Open for reading only, under a shared lock.
  bool ReadOnly = false;
  // Kept for the record; the mapping takes no flags.
  int MmapFlags = 0;
  // Minimum size of the first mapping, bytes.
  int64_t InitialMmapSize = 0;
  // Page size of a new file; 0 means the operating system's page size.
  int PageSize = 0;
  // Limit on the mapping size in bytes; 0 or negative: no limit.
  int64_t MaxSize = 0;
  // Commits do not sync the file.
  bool NoSync = false;
  // Opens the file; empty means the operating system's open.
  OpenFileFunc OpenFile;
  // Memory locking is not supported; Open fails when it is set.
  bool Mlock = false;
  // Where the database logs; nullptr logs nothing. Not owned; must outlive the database.
  vornkv::Logger* Logger = nullptr;
  // Keep no statistics.
  bool NoStatistics = false;

  std::string String() const;
};

struct Stats {
  vornkv::TxStats TxStats;
  int FreePageN = 0;
  int PendingPageN = 0;
  int FreeAlloc = 0;
  int FreelistInuse = 0;
  int TxN = 0;
  int OpenTxN = 0;

  // s minus other; without other a copy. OpenTxN is 0.
  Stats Sub(const Stats* other) const;
};

struct Info {
  uintptr_t Data = 0;
  int PageSize = 0;
};

class DB;

// Opens or creates the database at path; mode applies to a created file. options may be nullptr.
// ErrTimeout when the lock is not had in time; ErrInvalid, ErrVersionMismatch, ErrChecksum for a file
// whose meta pages are both bad; the system's error otherwise.
[[nodiscard]] ostrel::Result<std::unique_ptr<DB>> Open(const std::string& path, uint32_t mode, const Options* options);

class DB {
 public:
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  // Closes the database.
  virtual ~DB();

  // Waits for every transaction, then unmaps, unlocks and closes the file. A second call does nothing.
  [[nodiscard]] ostrel::Status Close();
  [[nodiscard]] ostrel::Status Sync();
  vornkv::Stats Stats() const;
  vornkv::Info Info() const;
  const std::string& Path() const;
  // "DB<path>" and "vorn.DB{path:path}", the path double-quoted with escapes.
  std::string String() const;
  std::string GoString() const;
  bool IsReadOnly() const;
  vornkv::Logger* Logger() const;

  // Starts a transaction; every one must end with Commit or Rollback (or be destroyed).
  // ErrDatabaseReadOnly, ErrDatabaseNotOpen, ErrInvalidMapping.
  [[nodiscard]] ostrel::Result<std::unique_ptr<Tx>> Begin(bool writable);
  using TxFunc = std::function<ostrel::Status(Tx& tx)>;
  // Runs fn in a managed writing transaction and commits it when fn succeeds.
  [[nodiscard]] ostrel::Status Update(const TxFunc& fn);
  // Runs fn in a managed read-only transaction.
  [[nodiscard]] ostrel::Status View(const TxFunc& fn);
  // Runs fn in a writing transaction shared with concurrent Batch calls; a function that fails there
  // is run again alone. fn may therefore run more than once.
  [[nodiscard]] ostrel::Status Batch(const TxFunc& fn);

  // Settings, copied from the options at Open.
  bool StrictMode = false;
  bool NoSync = false;
  bool NoFreelistSync = false;
  std::string FreelistType;
  bool NoGrowSync = false;
  bool PreLoadFreelist = false;
  int MmapFlags = 0;
  int MaxBatchSize = 1000;
  std::chrono::nanoseconds MaxBatchDelay = std::chrono::milliseconds(10);
  int64_t AllocSize = 16 * 1024 * 1024;
  int64_t MaxSize = 0;
  bool Mlock = false;

 protected:
  // The state lives in detail::DBImpl (vornkv/db_impl.h), which Open makes.
  DB();
};

}  // namespace vornkv
