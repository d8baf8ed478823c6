#pragma once
// Tx: one transaction. Any number of read-only transactions run at once beside one writable one; each
// sees the database as of its start. A writable transaction keeps its changes in nodes and writes them at
// Commit to pages no reader can see, then makes them visible by writing one meta page; changes that
// outgrow a memory budget are written to such pages before the commit and read back from them. A Tx
// and its buckets and cursors are used by one thread at a time. Destroying an open Tx rolls it back.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/core/mutex.h"
#include "internal/core/result.h"
#include "vornkv/bucket.h"
#include "vornkv/cursor.h"
#include "vornkv/page.h"
#include "vornkv/pgidmap.h"

namespace vornkv {

class DB;
namespace detail {
class DBImpl;
class Node;
class NodeArena;
struct TxInternal;
struct Checker;
struct PoisonAccess;
struct PageBuf;
struct DirtyPages;
}  // namespace detail

struct TxStats {
  int64_t PageCount = 0;
  int64_t PageAlloc = 0;
  int64_t CursorCount = 0;
  int64_t NodeCount = 0;
  int64_t NodeDeref = 0;
  int64_t Rebalance = 0;
  int64_t RebalanceTime = 0;  // nanoseconds
  int64_t Split = 0;
  int64_t Spill = 0;
  int64_t SpillTime = 0;  // nanoseconds
  int64_t Write = 0;
  int64_t WriteTime = 0;  // nanoseconds

  void add(const TxStats& other);
  TxStats Sub(const TxStats& other) const;
};

struct PageInfo {
  uint64_t ID = 0;
  std::string Type;
  int Count = 0;
  int OverflowCount = 0;
};

// A byte sink for WriteTo.
class Writer {
 public:
  virtual ~Writer();
  [[nodiscard]] virtual ostrel::Status Write(const char* data, size_t n) = 0;
};

// Prints keys in the messages of Check.
class KVStringer {
 public:
  virtual ~KVStringer();
  virtual std::string KeyToString(std::string_view key) const = 0;
  virtual std::string ValueToString(std::string_view value) const = 0;
};
// Every byte as two lower-case hexadecimal digits.
const KVStringer& HexKVStringer();

struct CheckOptions {
  const KVStringer* kvStringer = nullptr;  // nullptr: HexKVStringer()
  Pgid pageId = 0;                         // 0: the whole database; else the subtree of that page
};

class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  // The transaction id; -1 once closed.
  int64_t ID() const;
  // The database; nullptr once closed.
  class DB* DB() const;
  // Bytes of the database as this transaction sees it.
  int64_t Size() const;
  bool Writable() const { return writable_; }
  // A cursor over the top-level bucket names.
  class Cursor Cursor();
  TxStats Stats() const;
  BucketStructure Inspect();

  class Bucket* Bucket(std::string_view name);
  [[nodiscard]] ostrel::Result<class Bucket*> CreateBucket(std::string_view name);
  [[nodiscard]] ostrel::Result<class Bucket*> CreateBucketIfNotExists(std::string_view name);
  [[nodiscard]] ostrel::Status DeleteBucket(std::string_view name);
  // Moves bucket `name` from src to dst; nullptr means the root bucket.
  [[nodiscard]] ostrel::Status MoveBucket(std::string_view name, class Bucket* src, class Bucket* dst);
  [[nodiscard]] ostrel::Status ForEach(const std::function<ostrel::Status(std::string_view name, class Bucket* b)>& fn);
  // Runs fn after a successful commit, in the order registered.
  void OnCommit(std::function<void()> fn);

  // Writes a writable transaction and ends it. ErrTxClosed, ErrTxNotWritable, or the error of the step
  // that failed (the transaction is then rolled back).
  [[nodiscard]] ostrel::Status Commit();
  // Ends the transaction without writing; ErrTxClosed when already ended.
  [[nodiscard]] ostrel::Status Rollback();
  // Information on one page; nothing for an id at or past the high-water mark.
  [[nodiscard]] ostrel::Result<std::optional<PageInfo>> Page(Pgid id);

  // Writes a complete database file of this transaction's snapshot; returns the bytes written (with the
  // error, when one occurred, in `written`).
  [[nodiscard]] ostrel::Result<int64_t> WriteTo(Writer& w, int64_t* written = nullptr);
  [[nodiscard]] ostrel::Status Copy(Writer& w);
  [[nodiscard]] ostrel::Status CopyFile(const std::string& path, uint32_t mode);

  // Verifies the structure as this transaction sees it and returns every inconsistency found.
  std::vector<ostrel::Error> Check(const CheckOptions& options = {});

  // The first damage found while reading (a page that contradicts the format), or the failure of a
  // write of changes before the commit. Once set, lookups and cursors return nothing, writes and
  // Commit, View and Update fail with it (the commit rolls back). Threads sharing a read-only
  // transaction read it after their lookups have ended.
  const std::optional<ostrel::Error>& Err() const { return err_; }

  // Extra open flags for WriteTo: when set, the file is opened again with them for the copy.
  int WriteFlag = 0;

 private:
  friend class detail::DBImpl;
  friend class vornkv::Bucket;
  friend class vornkv::Cursor;
  friend class detail::Node;
  friend struct detail::TxInternal;
  friend struct detail::Checker;
  friend struct detail::PoisonAccess;

  Tx(detail::DBImpl* db, bool writable);

  // Internal operations.
  const detail::Page* page(Pgid id, uint64_t* span) const;
  // Memory for page buffers, not cleared, until the transaction ends; and its return to the database.
  uint64_t* slabPages(size_t bytes);
  void releaseDirty();
  // Writes the dirty pages to the file (without syncing) and recycles their buffers.
  // start_writeback: ask the system to start writing the pages to storage (a commit that goes on).
  ostrel::Status flushDirty(bool start_writeback = false);
  // Whether pages written now should go on to storage at once: those of a commit that will sync. A
  // write-out's pages are not (the next write-out often replaces them; the commit's sync covers the
  // rest), so that the disk writes each page once instead of once per write-out.
  bool startWriteback() const;
  // Hands the finished, unposted dirty pages to the database's page writer.
  void postFinished();
  // Waits for the page writer; its failure, logged.
  ostrel::Status waitWriter();
  // mem: memory of the caller's for a one-page buffer (a node's page copy), kept as it is but for the
  // header's id and overflow; it must outlive the commit.
  ostrel::Result<detail::PageBuf*> allocate(int count, uint64_t* mem = nullptr);
  // Whether a node read from the run at `id` (with `overflow` pages after the first) may be written
  // over it in `count` pages: a run this transaction wrote out before and still uses (no reader, nor
  // the committed state, names it), of the same length.
  bool mayRewrite(Pgid id, uint32_t overflow, int count) const {
    return count == static_cast<int>(overflow) + 1 && ownPages_.count(id) != 0;
  }
  // A buffer for the `count` pages of such a run, written over it: the run is neither freed nor
  // taken from the free list again.
  ostrel::Result<detail::PageBuf*> rewrite(Pgid own, int count, uint64_t* mem = nullptr);
  ostrel::Result<detail::PageBuf*> takeBuffer(Pgid own, int count, uint64_t* mem);
  ostrel::Status write();
  ostrel::Status writeMeta();
  ostrel::Status commitFreelist();
  void rollback();
  void nonPhysicalRollback();
  void close();
  void forEachPage(Pgid id, const std::function<void(const detail::Page*, int depth, const std::vector<Pgid>&)>& fn);
  void forEachPageInternal(std::vector<Pgid>& stack,
                           const std::function<void(const detail::Page*, int, const std::vector<Pgid>&)>& fn);
  // Copies b into the transaction's arena; align8 gives an 8-byte aligned copy.
  std::string_view CopyBytes(std::string_view b, bool align8 = false);
  // Copies of a key and its value side by side in a writable transaction's arena; the value's view is
  // never null, also when it is empty.
  std::pair<std::string_view, std::string_view> CopyKeyValue(std::string_view key, std::string_view value);
  char* AllocZeroed(size_t n);
  char* bump(size_t n, bool align8);
  // Copies b into memory that lives until the changes are next written out (a copy of a node's key or
  // value out of the mapping).
  std::string_view CopyHeld(std::string_view b);
  // Such a copy of b when it lies in the mapping; b itself when it lies in the transaction's own
  // memory.
  std::string_view CopyIfMapped(std::string_view b);
  // Once the changes held in memory pass the database's budget, writes them to pages of their own
  // (the transaction's, which no reader sees) and lets go of them; later changes read those pages
  // again. Called after a write, where no lookup of the transaction's own is under way. A failure
  // leaves the transaction failed: its commit rolls it back.
  [[nodiscard]] ostrel::Status spillIfOver();
  ostrel::Status spillHeld();
  // Drops every node and points the bucket handles at what the written pages hold.
  void dropNodes();
  // Lets go of the copies of keys and values the changes referred to.
  void dropCopies();
  void reopenBuckets(class Bucket* b);
  detail::Node* NewNode(class Bucket* b, bool leaf);
  // A fresh id for a node split off while the transaction runs (detail::kFirstNodeId and up).
  Pgid NewNodeId() { return nextNodeId_++; }
  // An empty element vector with room, left by an earlier writing transaction when there is one.
  std::vector<detail::Inode> TakeRun();
  // Memory for one page copy of a node (8-byte aligned, not cleared), until the transaction ends.
  char* NewImage();
  class Bucket* NewBucket(int depth);
  void Poison(const ostrel::Error& e);
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  ostrel::Status commitInternal();

  const bool writable_;
  bool managed_ = false;
  detail::DBImpl* db_;
  detail::Meta meta_;
  int pageSize_ = 0;
  std::unique_ptr<class Bucket> root_;
  // Whether a node may hold keys or values in the mapping: set when a node is read from a page,
  // cleared when a remapping copied them out.
  bool mappedNodes_ = false;
  Pgid nextNodeId_ = Pgid{1} << 62;
  // Counts the changes to nodes (each put and delete), so that a lookup's position can be known to
  // still hold.
  uint64_t changes_ = 0;
  // Nodes freed so far (merged away, emptied, or the pages of a deleted bucket): a cursor that stands
  // on a node trusts it only while none was.
  uint64_t freedNodes_ = 0;
  // The pages this writing transaction allocated, until they are written.
  std::unique_ptr<detail::DirtyPages> dirty_;
  // Bytes of memory the changes hold (nodes, their elements and page copies, copied keys and values),
  // roughly; and how often they were written out before the commit (cursors check it).
  size_t held_ = 0;
  uint64_t spills_ = 0;
  // The first pages of the runs written out before the commit and still in use: freeing one makes
  // it free again at once, not pending.
  detail::PgidSet ownPages_;
  bool spilling_ = false;
  // The high-water mark the transaction began with: the commit grows the file past it.
  Pgid beginPgid_ = 0;
  std::vector<std::function<void()>> commitHandlers_;
  std::optional<ostrel::Error> err_;
  // Set once err_ holds the first damage; lookups of a read-only transaction that several threads
  // share test it without taking shared_mu_.
  std::atomic<bool> failed_{false};
  // Guards what lookups of a shared read-only transaction change: the opened buckets, the arena, err_.
  ostrel::Mutex shared_mu_;

  // Counters, updated atomically so that Stats can be read while the transaction runs.
  struct Counters {
    std::atomic<int64_t> PageCount{0}, PageAlloc{0}, CursorCount{0}, NodeCount{0}, NodeDeref{0}, Rebalance{0},
        RebalanceTime{0}, Split{0}, Spill{0}, SpillTime{0}, Write{0}, WriteTime{0};
  } stats_;

  // Memory owned until the transaction object dies: nodes, bucket handles, copied keys and values.
  std::unique_ptr<detail::NodeArena> nodes_;
  std::vector<std::unique_ptr<class Bucket>> buckets_;
  std::vector<std::unique_ptr<uint64_t[]>> arena_;
  // Copies of keys and values that the nodes alone refer to: taken in blocks of 64 KiB or more, each
  // counted in held_, and let go of all at once when the changes are written out before the commit.
  struct CopyArena {
    std::vector<std::unique_ptr<uint64_t[]>> blocks;
    size_t left = 0;
    char* ptr = nullptr;
    // Room for n bytes; a new block adds its size to *held.
    char* Take(size_t n, size_t* held);
    void Clear() {
      blocks.clear();
      left = 0;
      ptr = nullptr;
    }
  };
  // Keys of puts lie apart from the values, close together, so that the searches of a large
  // transaction, which compare keys only, read few lines.
  CopyArena keyCopies_;
  std::vector<std::unique_ptr<uint64_t[]>> images_;
  size_t arena_left_ = 0;
  char* arena_ptr_ = nullptr;
  // Values of puts and keys copied out of the mapping.
  CopyArena heldCopies_;
};

}  // namespace vornkv
