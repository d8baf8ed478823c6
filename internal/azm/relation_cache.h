#pragma once
// The relations of objects, kept across the checks of one store snapshot. A check reads the relations
// of every group and document it visits; checks one after another visit the same groups again and
// again. The cache keeps each object's relations as the store gave them (in key order) for the
// snapshot they were read in, and answers the scans of later checks of that snapshot from memory.
//
// A snapshot is named by its store and its commit sequence, which every committed write advances: an
// entry read in another snapshot never answers, a newer snapshot drops what an older one left, and a
// check on an older snapshot than the cache's reads the store. The cache is bounded by a byte budget;
// the entries used least recently go first. Safe for any number of threads.
//
//   graph::CachedScanner scan(mc.relations(), store, sequence, store_scanner);   // one per check
//   checker uses &scan instead of &store_scanner

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/azm/graph.h"
#include "internal/azm/hash.h"
#include "internal/core/mutex.h"

namespace ostrel::azm::graph {

class RelationCache {
 public:
  // Objects with more relations than this are read from the store each time (their scans usually want
  // a few of them, which the store finds by seeking).
  static constexpr size_t kMaxRelations = 512;
  static constexpr size_t kDefaultBudget = size_t{64} << 20;

  // One object's relations, or the mark of an object with too many of them; or a subject's presence.
  // The relations are held in the store's order, in runs of one relation name and subject type. One
  // allocation holds the entry, its key, runs, the hashes of its subject ids, items and texts, with the
  // count of its owners: the key lies beside the header that a lookup reads, and the hashes a scan for
  // one subject reads lie packed together.
  class Entry {
   public:
    struct Item {
      uint32_t sid_off, sid_len, srel_off, srel_len;
    };
    struct Run {
      uint32_t rel_off, rel_len, st_off, st_len;
      uint32_t first, end;  // items [first, end)
    };
    // A new entry, with one owner: the object's relations as a scan of all of them gave them (an
    // entry marked big past kMaxRelations); or, with none, a mark of presence.
    static const Entry* Make(std::string_view key, const std::vector<FoundRelation>& found);
    static const Entry* Mark(std::string_view key, bool exists);
    void Ref() const { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Unref() const;

    std::string_view key() const { return {reinterpret_cast<const char*>(this + 1), key_len_}; }
    const Run* runs_begin() const {
      return reinterpret_cast<const Run*>(reinterpret_cast<const char*>(this + 1) + key_room_);
    }
    const Run* runs_end() const { return runs_begin() + nruns_; }
    // The hash of each item's subject id (SidHash), item by item.
    const uint32_t* sid_hashes() const { return reinterpret_cast<const uint32_t*>(runs_end()); }
    const Item* items() const { return reinterpret_cast<const Item*>(sid_hashes() + nitems_); }
    std::string_view Text(uint32_t off, uint32_t len) const { return {chars() + off, len}; }
    // False when no item has a subject id of this hash (a filter of the ids, in the header's lines):
    // a check that asks whether its subject is a direct member mostly stops here.
    bool MayHoldSid(uint32_t sid_hash) const {
      const uint32_t a = sid_hash & 255, b = (sid_hash >> 8) & 255;
      return (sids_[a >> 6] >> (a & 63) & 1) != 0 && (sids_[b >> 6] >> (b & 63) & 1) != 0;
    }
    size_t Bytes() const { return bytes_; }
    bool big() const { return big_; }
    bool exists() const { return exists_; }

    // The shard's bookkeeping, under its lock: used since the clock hand last passed.
    mutable bool used = false;

   private:
    Entry() = default;
    static Entry* Allocate(std::string_view key, size_t runs, size_t items, size_t text);
    const char* chars() const { return reinterpret_cast<const char*>(items() + nitems_); }
    mutable std::atomic<uint32_t> refs_{1};
    uint32_t nruns_ = 0, nitems_ = 0, key_len_ = 0, key_room_ = 0;
    uint32_t bytes_ = 0;
    bool big_ = false, exists_ = false;
    uint64_t sids_[4] = {};
  };
  // One owner's share of an entry.
  class EntryPtr {
   public:
    EntryPtr() = default;
    EntryPtr(std::nullptr_t) {}  // NOLINT: converts like a pointer
    explicit EntryPtr(const Entry* adopt) : e_(adopt) {}
    EntryPtr(const EntryPtr& o) : e_(o.e_) {
      if (e_ != nullptr) e_->Ref();
    }
    EntryPtr(EntryPtr&& o) noexcept : e_(o.e_) { o.e_ = nullptr; }
    EntryPtr& operator=(EntryPtr o) noexcept {
      std::swap(e_, o.e_);
      return *this;
    }
    ~EntryPtr() {
      if (e_ != nullptr) e_->Unref();
    }
    const Entry* get() const { return e_; }
    const Entry* operator->() const { return e_; }
    bool operator==(std::nullptr_t) const { return e_ == nullptr; }

   private:
    const Entry* e_ = nullptr;
  };

  // The hash the cache files a key under: an object's key (ObjectKey) by its type and id, others by the
  // whole key.
  static uint64_t Hash(std::string_view key);
  static uint64_t ObjectHash(std::string_view ot, std::string_view oid);
  // An object's key: its type's length, its type and its id (no two objects share one).
  static void ObjectKey(std::string& k, std::string_view ot, std::string_view oid);
  static bool IsObjectKey(std::string_view key, std::string_view ot, std::string_view oid) {
    constexpr size_t kHead = 1 + sizeof(uint32_t);
    if (key.size() != kHead + ot.size() + oid.size() || key[0] != 'o') return false;
    uint32_t n;
    std::memcpy(&n, key.data() + 1, sizeof(n));
    return n == ot.size() && hash::Equal({key.data() + kHead + ot.size(), oid.size()}, oid) &&
           hash::Equal({key.data() + kHead, ot.size()}, ot);
  }
  // The hash of a subject id that entries keep beside their items.
  static uint32_t SidHash(std::string_view sid);

  explicit RelationCache(size_t budget = kDefaultBudget);
  ~RelationCache();
  RelationCache(const RelationCache&) = delete;
  RelationCache& operator=(const RelationCache&) = delete;

  // The entry of key (with its hash) for snapshot (store, sequence), or null.
  EntryPtr Find(const void* store, uint64_t sequence, std::string_view key, uint64_t hash);
  // The entry of the object (ot, oid) (its ObjectHash), or null; then notes the hash and tells whether
  // an earlier call of this snapshot had noted it (an object is kept once a second check reads it:
  // after each commit the first checks read only what they need, as without the cache). The object's
  // key is compared in place, never built.
  EntryPtr FindObject(const void* store, uint64_t sequence, std::string_view ot, std::string_view oid, uint64_t hash,
                      bool* noted);
  // The same without noting: null with whether an earlier call noted the object (a read of it then
  // loads it), or may have (the notes of its shard overflowed in this snapshot).
  EntryPtr PeekObject(const void* store, uint64_t sequence, std::string_view ot, std::string_view oid, uint64_t hash,
                      bool* noted);
  // Keeps the entry (whose key it carries) read in snapshot (store, sequence), unless the cache holds
  // a newer snapshot.
  void Insert(const void* store, uint64_t sequence, uint64_t hash, EntryPtr e);
  // Whether a check of snapshot (store, sequence) has ended since the cache last held another one
  // (or was cleared): until then the cache holds nothing of the snapshot, and the snapshot's first
  // checks read the store without asking it. False may also come from a race, which costs reads only.
  bool Started(const void* store, uint64_t sequence) const;
  // What a first check of a snapshot read: notes the objects' hashes (as Find does for each object it
  // lacks) and marks the snapshot started, unless the cache holds a newer one.
  void NoteFirstReads(const void* store, uint64_t sequence, const std::vector<uint64_t>& hashes);
  // Drops everything (the store is closed or replaced).
  void Clear();
  size_t bytes() const;
  size_t size() const;

 private:
  struct Shard;
  static constexpr size_t kShards = 16;  // chosen by the hash's top four bits
  Shard& ShardOf(uint64_t hash);
  static uint64_t SnapshotTag(const void* store, uint64_t sequence);
  size_t shard_budget_;
  std::unique_ptr<Shard[]> shards_;
  // The started snapshot (its tag for a check's test without the lock; 0: none), under started_mu_.
  std::atomic<uint64_t> started_tag_{0};
  ostrel::Mutex started_mu_;
  const void* started_store_ GUARDED_BY(started_mu_) = nullptr;
  uint64_t started_sequence_ GUARDED_BY(started_mu_) = 0;
};

// The scanner of one check over a snapshot: the scans of objects the cache holds are answered from
// it, the others are read through inner (the store's scanner) and kept. What a scan gives, and in
// which order, is what inner gives for the same filter: answers, reasons and traces stay the same.
class CachedScanner final : public RelationScanner {
 public:
  CachedScanner(RelationCache& cache, const void* store, uint64_t sequence, RelationScanner& inner);
  ~CachedScanner() override;
  [[nodiscard]] Status Scan(const RelationFilter& f, size_t limit, std::vector<FoundRelation>* out) override;
  void Prefetch(const RelationFilter& f) override;
  // The store's answer, not kept.
  [[nodiscard]] Status Objects(std::string_view ot, size_t limit, std::vector<std::string_view>* out) override;
  // Whether the object occurs as the object of a stored relation; nothing when this could not be
  // told without the store's own answer (a failed read).
  std::optional<bool> ObjectHasRelations(std::string_view ot, std::string_view oid);
  // A subject's presence as the check's existence test found it: Known gives what an earlier check of
  // the snapshot learnt, Learnt keeps it (unless this is a first check of the snapshot).
  std::optional<bool> SubjectKnown(std::string_view prefix);
  void SubjectLearnt(std::string_view prefix, bool exists);

 private:
  // What this check learnt of one object: its entry (the cache's, held by held_), or null where the
  // store answers its scans. hash 0: a free place.
  struct Seen {
    uint64_t hash = 0;
    const RelationCache::Entry* e = nullptr;
  };
  // The memory of a check's lists, which a thread's checks reuse one after another.
  struct Scratch {
    std::vector<RelationCache::EntryPtr> held;
    std::vector<Seen> seen;
    std::vector<uint64_t> first_reads;
    std::vector<FoundRelation> load;
    std::string key;
  };
  static std::unique_ptr<Scratch>& Spare();
  // The place of the object in seen_: where it is, or the free place it would take.
  Seen& Place(uint64_t hash, std::string_view ot, std::string_view oid);
  void Keep(Seen& at, uint64_t hash, const RelationCache::Entry* e);
  // The entry of an object (loaded through inner when the cache lacks it and an earlier check of the
  // snapshot read it, unless peeking); null when the object's scans go to inner (too many relations, a
  // failed read, read for the first time, or not held when peeking). What it found is kept for the
  // rest of the check, so the cache is asked about each object once. A peek tells through
  // worth_loading whether the store's pages are worth asking for ahead of a read: not for an object
  // that no check of a started snapshot has read (it is mostly one a check passes by, such as a
  // sibling of a branch that granted), nor for one the cache holds.
  const RelationCache::Entry* Object(std::string_view ot, std::string_view oid, bool* worth_loading = nullptr);
  const RelationCache::Entry* Resolve(std::string_view ot, std::string_view oid, bool* worth_loading);
  uint32_t SidHashOf(std::string_view sid);

  RelationCache& cache_;
  const void* store_;
  uint64_t sequence_;
  RelationScanner& inner_;
  std::unique_ptr<Scratch> scratch_;
  // The entries this check uses stay alive until it ends: the views it was given point into them.
  std::vector<RelationCache::EntryPtr>& held_;
  // The objects this check looked up, open-addressed by hash; at most half full.
  std::vector<Seen>& seen_;
  size_t seen_count_ = 0;
  std::string& key_;
  std::vector<FoundRelation>& load_;
  // A first check of its snapshot (the cache holds nothing of it): every scan goes to inner, and the
  // objects read are noted when the check ends, in one pass over the shards. first_reads_ holds their
  // hashes.
  bool first_ = false;
  std::vector<uint64_t>& first_reads_;
  // The views of the last object a first check read.
  const char* last_ot_ = nullptr;
  const char* last_oid_ = nullptr;
  size_t last_ot_len_ = 0, last_oid_len_ = 0;
  // The last entry a lookup gave.
  const RelationCache::Entry* last_entry_ = nullptr;
  // The subject id of the last scan for one subject (a copy), and its hash.
  std::string sid_;
  uint32_t sid_hash_ = RelationCache::SidHash({});
};

}  // namespace ostrel::azm::graph
