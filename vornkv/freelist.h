#pragma once
// Free-page lists: which pages the writer may reuse. Two sets: free pages (allocatable now) and pending
// pages (freed by a writing transaction, still visible to readers that began earlier). Two kinds share
// the bookkeeping: the array kind (ascending ids, first fit) and the hash-map kind (spans of consecutive
// ids indexed by size, first and last page). Not thread-safe: the database calls it under its writer
// lock, and registers readers under its meta lock.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vornkv/page.h"
#include "vornkv/pgidmap.h"

namespace vornkv::detail {

struct TxPending {
  std::vector<Pgid> ids;
  std::vector<Txid> alloctx;  // same length as ids: the allocating transaction of each page, 0 unknown
  Txid lastReleaseBegin = 0;
};

class Freelist {
 public:
  virtual ~Freelist() = default;

  void AddReadonlyTXID(Txid tid) { readonlyTXIDs_.push_back(tid); }
  void RemoveReadonlyTXID(Txid tid);
  // First page of n consecutive free pages given to txid, or 0.
  virtual Pgid Allocate(Txid txid, int n) = 0;
  // Ascending union of free and pending ids into dst, which holds exactly Count() ids.
  void Copyall(Pgid* dst, size_t n) const;
  int Count() const { return FreeCount() + PendingCount(); }
  int EstimatedWritePageSize() const;
  // Makes the page and its overflow pages pending for txid.
  void Free(Txid txid, const Page* p) { Free(txid, p->hdr.id, p->hdr.overflow); }
  void Free(Txid txid, Pgid first, uint32_t overflow);
  // Frees a page (and its overflow pages) that the writing transaction allocated itself and wrote
  // before its commit, to bound its memory: no reader can ever see it. Unless reuse_now, it is held
  // apart until MergeReleased; otherwise Allocate may take it once no other free run fits.
  void ReleaseOwn(Pgid first, uint32_t overflow, bool reuse_now);
  // Makes the pages ReleaseOwn gave for reuse now free; whether there were any.
  bool MergeReusable();
  // Makes the pages ReleaseOwn held free. Called once everything read from those pages has been
  // copied to the pages replacing them.
  void MergeReleased();
  virtual int FreeCount() const = 0;
  bool Freed(Pgid id) const { return cache_.count(id) != 0; }
  // Replaces the free set by the ascending ids.
  virtual void Init(std::vector<Pgid> ids) = 0;
  void NoSyncReload(const std::vector<Pgid>& ids);
  int PendingCount() const;
  void Read(const Page* p);
  void ReleasePendingPages();
  void Reload(const Page* p);
  void Rollback(Txid txid);
  void Write(Page* p) const;
  virtual std::vector<Pgid> freePageIds() const = 0;
  const std::map<Txid, TxPending>& pendingPageIds() const { return pending_; }
  void release(Txid txid);
  void releaseRange(Txid begin, Txid end);

  // Test access: the allocation record.
  const PgidMap<Txid>& AllocsForTesting() const { return allocs_; }

 protected:
  virtual void mergeSpans(std::vector<Pgid> ids) = 0;
  void reindex();

  std::vector<Txid> readonlyTXIDs_;
  PgidMap<Txid> allocs_;
  PgidSet cache_;
  // Ordered by transaction so that every walk over pending records is deterministic.
  std::map<Txid, TxPending> pending_;
  // Pages held by ReleaseOwn until MergeReleased; in cache_.
  std::vector<Pgid> released_;
  std::vector<Pgid> reusable_;
};

class ArrayFreelist final : public Freelist {
 public:
  Pgid Allocate(Txid txid, int n) override;
  int FreeCount() const override { return static_cast<int>(ids_.size() - head_); }
  void Init(std::vector<Pgid> ids) override;
  std::vector<Pgid> freePageIds() const override {
    return std::vector<Pgid>(ids_.begin() + static_cast<ptrdiff_t>(head_), ids_.end());
  }

 protected:
  void mergeSpans(std::vector<Pgid> ids) override;

 private:
  // Drops the ids before head_ from the vector.
  void compact();

  // The free ids are ids_[head_...]: a run taken from the front only advances head_.
  // Invariants: (1) ids_[head_...] is ascending and holds no duplicates; (2) cache_ holds those ids and
  // every pending id.
  std::vector<Pgid> ids_;
  size_t head_ = 0;
};

class HashMapFreelist final : public Freelist {
 public:
  Pgid Allocate(Txid txid, int n) override;
  int FreeCount() const override;
  void Init(std::vector<Pgid> ids) override;
  std::vector<Pgid> freePageIds() const override;

 protected:
  void mergeSpans(std::vector<Pgid> ids) override;

 private:
  void addSpan(Pgid start, uint64_t size);
  void delSpan(Pgid start, uint64_t size);
  void mergeWithExistingSpan(Pgid start, Pgid end);
  void verifyMaps(const std::vector<Pgid>& ids) const;

  // Invariants: for every span (s, n): forwardMap_[s] == n, backwardMap_[s+n-1] == n, s is in
  // freemaps_[n]; freePagesCount_ is the sum of the span sizes; spans never touch.
  uint64_t freePagesCount_ = 0;
  std::unordered_map<uint64_t, std::unordered_set<Pgid>> freemaps_;
  std::unordered_map<Pgid, uint64_t> forwardMap_;
  std::unordered_map<Pgid, uint64_t> backwardMap_;
};

// "hashmap" gives the hash-map kind, anything else the array kind.
std::unique_ptr<Freelist> NewFreelist(const std::string& type);

}  // namespace vornkv::detail
