#pragma once
// The state of an open database behind its public handle (vornkv/db.h): the file and its mapping, the
// meta pages, the free list, the writer's caches, the statistics and the locks, with the order in
// which they are taken. For the package's own code only.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/latch.h"
#include "internal/core/mutex.h"
#include "vornkv/db.h"
#include "vornkv/file.h"
#include "vornkv/page.h"
#include "vornkv/tx.h"

namespace vornkv::detail {

class Batch;
struct DBInternal;
class Freelist;
struct PageBuf;
class PageWriter;
class Slab;

class DBImpl final : public DB {
 public:
  DBImpl();
  ~DBImpl() override;

  // The public operations (DB forwards to them).
  [[nodiscard]] ostrel::Status Close();
  [[nodiscard]] ostrel::Status Sync();
  vornkv::Stats Stats() const;
  vornkv::Info Info() const;
  std::string String() const;
  std::string GoString() const;
  [[nodiscard]] ostrel::Result<std::unique_ptr<Tx>> Begin(bool writable);
  [[nodiscard]] ostrel::Status Update(const TxFunc& fn);
  [[nodiscard]] ostrel::Status View(const TxFunc& fn);
  [[nodiscard]] ostrel::Status Batch(const TxFunc& fn);

  ostrel::Status flock(bool exclusive, std::chrono::nanoseconds timeout);
  ostrel::Status init();
  ostrel::Result<int> getPageSize();
  ostrel::Status mmap(int64_t minsz);
  ostrel::Status munmap();
  ostrel::Result<int64_t> mmapSize(int64_t size) const;
  ostrel::Result<detail::PageBuf> allocate(Txid txid, int count, uint64_t* mem = nullptr);
  // A buffer for the `count` pages at `id`, which the writing transaction holds already (a run it
  // wrote out before its commit and writes over).
  ostrel::Result<detail::PageBuf> bufferAt(Pgid id, int count, uint64_t* mem = nullptr);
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
  vornkv::Stats stats_ GUARDED_BY(statlock_);
  std::unique_ptr<detail::Freelist> freelist_;
  std::once_flag freelistLoad_;
  std::atomic<bool> freelistLoaded_{false};
  ostrel::Mutex slabMu_;
  std::vector<std::unique_ptr<detail::Slab>> slabCache_ GUARDED_BY(slabMu_);
  detail::SpareRuns spareRuns_;  // the writer's alone
  // Page-sized blocks for node images that finished writing transactions left, up to kMaxSpareImageBytes
  // (and those a write-out before the commit let go of, until the transaction ends); the writer's alone.
  static constexpr size_t kMaxSpareImageBytes = size_t{8} << 20;
  std::vector<std::unique_ptr<uint64_t[]>> spareImages_;
  // The memory a writing transaction's changes may hold before they are written to the file ahead of
  // its commit (tests lower it).
  static constexpr size_t kDefaultSpillBytes = size_t{512} << 20;
  size_t spillBytes_ = kDefaultSpillBytes;
  // Writes the finished pages of large commits while they go on; started by the first such commit.
  std::unique_ptr<detail::PageWriter> writer_;
  ostrel::Mutex batchMu_;
  detail::Batch* batch_ GUARDED_BY(batchMu_) = nullptr;
  int batchesRunning_ GUARDED_BY(batchMu_) = 0;
  ostrel::CondVar batchesDone_;
  // The writer's latch, then the meta lock, then the map latch: Close takes all three in that order,
  // a writer the first two, a reader the last two. The latches are held across calls, from a
  // transaction's begin to its end, which the lock analysis cannot follow; the mutexes it checks.
  // The statistics lock, the slab lock and the batch lock are taken last (or alone).
  ostrel::Latch rwlock_;
  ostrel::Mutex metalock_;
  ostrel::SharedLatch mmaplock_;
  mutable ostrel::SharedMutex statlock_;
  bool readOnly_ = false;
  vornkv::Logger* logger_ = nullptr;
};

inline DBImpl& Impl(DB& db) { return static_cast<DBImpl&>(db); }
inline const DBImpl& Impl(const DB& db) { return static_cast<const DBImpl&>(db); }

}  // namespace vornkv::detail
