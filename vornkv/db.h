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

namespace detail {
class Freelist;
class Batch;
struct Checker;
struct DBInternal;
struct PageBuf;
class PageWriter;
class Slab;
}  // namespace detail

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
  ~DB();

  // Waits for every transaction, then unmaps, unlocks and closes the file. A second call does nothing.
  [[nodiscard]] ostrel::Status Close();
  [[nodiscard]] ostrel::Status Sync();
  vornkv::Stats Stats() const;
  vornkv::Info Info() const;
  const std::string& Path() const { return path_; }
  // "DB<path>" and "vorn.DB{path:path}", the path double-quoted with escapes.
  std::string String() const;
  std::string GoString() const;
  bool IsReadOnly() const { return readOnly_; }
  vornkv::Logger* Logger() const { return logger_; }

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

 private:
  friend class Tx;
  friend class Bucket;
  friend class Cursor;
  friend class detail::Node;
  friend class detail::Batch;
  friend struct detail::Checker;
  friend struct detail::DBInternal;
  friend ostrel::Result<std::unique_ptr<DB>> Open(const std::string&, uint32_t, const Options*);

  DB();

  // A lock that is not tied to a thread: held from a transaction's begin to its end.
  class Latch {
   public:
    void lock();
    void unlock();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
  };
  // A readers/writer lock not tied to a thread; a waiting writer holds back new readers.
  class SharedLatch {
   public:
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    int readers_ = 0;
    int writers_waiting_ = 0;
    bool writer_ = false;
  };

  ostrel::Status flock(bool exclusive, std::chrono::nanoseconds timeout);
  ostrel::Status init();
  ostrel::Result<int> getPageSize();
  ostrel::Status mmap(int64_t minsz);
  ostrel::Status munmap();
  ostrel::Result<int64_t> mmapSize(int64_t size) const;
  ostrel::Result<detail::PageBuf> allocate(Txid txid, int count, uint64_t* mem = nullptr);
  ostrel::Status grow(int64_t sz);
  void loadFreelist();
  std::vector<Pgid> freepages();
  // The free-list page the meta names, checked to lie inside the file with all of its ids.
  const detail::Page* freelistPage(const detail::Meta& m) const;
  detail::Meta meta() const;
  const detail::Page* page(Pgid id) const {
    return reinterpret_cast<const detail::Page*>(data_ + id * static_cast<uint64_t>(pageSize_));
  }
  ostrel::Result<std::unique_ptr<Tx>> beginTx();
  ostrel::Result<std::unique_ptr<Tx>> beginRWTx();
  void removeTx(Tx* tx);
  ostrel::Status close();
  // A slab from the cache or from the system; and back to the cache, which keeps a few.
  std::unique_ptr<detail::Slab> TakeSlab();
  void ReturnSlab(std::unique_ptr<detail::Slab> slab);
  void Logf(vornkv::Logger::Level level, const std::string& message) const;

  std::string path_;
  OpenFileFunc openFile_;
  std::unique_ptr<File> file_;
  // Read by every page access of every reader: kept on a cache line of their own, away from the
  // locks and counters that each transaction writes.
  alignas(64) const char* data_ = nullptr;
  int64_t datasz_ = 0;
  // Bytes of the file that may be read through the mapping (the file's length, at most datasz_).
  std::atomic<uint64_t> readable_{0};
  int pageSize_ = 0;
  alignas(64) const detail::Meta* meta0_ = nullptr;
  const detail::Meta* meta1_ = nullptr;
  std::atomic<bool> opened_{false};
  Tx* rwtx_ = nullptr;
  bool keepStats_ = true;
  vornkv::Stats stats_;
  std::unique_ptr<detail::Freelist> freelist_;
  std::once_flag freelistLoad_;
  std::atomic<bool> freelistLoaded_{false};
  std::mutex slabMu_;
  std::vector<std::unique_ptr<detail::Slab>> slabCache_;
  detail::SpareRuns spareRuns_;  // the writer's alone
  // Page-sized blocks for node images that finished writing transactions left, up to kMaxSpareImageBytes;
  // the writer's alone.
  static constexpr size_t kMaxSpareImageBytes = size_t{8} << 20;
  std::vector<std::unique_ptr<uint64_t[]>> spareImages_;
  // Writes the finished pages of large commits while they go on; started by the first such commit.
  std::unique_ptr<detail::PageWriter> writer_;
  std::mutex batchMu_;
  detail::Batch* batch_ = nullptr;
  int batchesRunning_ = 0;
  std::condition_variable batchesDone_;
  Latch rwlock_;
  std::mutex metalock_;
  SharedLatch mmaplock_;
  mutable std::shared_mutex statlock_;
  bool readOnly_ = false;
  vornkv::Logger* logger_ = nullptr;
};

}  // namespace vornkv
