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

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/azm/graph.h"

namespace ostrel::azm::graph {

class RelationCache {
 public:
  // Objects with more relations than this are read from the store each time (their scans usually want
  // a few of them, which the store finds by seeking).
  static constexpr size_t kMaxRelations = 512;
  static constexpr size_t kDefaultBudget = size_t{64} << 20;

  // One object's relations, or the mark of an object with too many of them; or a subject's presence.
  struct Entry {
    struct Item {
      uint32_t off[4];  // rel, st, sid, srel in text
      uint32_t len[4];
    };
    std::string text;
    std::vector<Item> items;
    bool big = false;     // more than kMaxRelations relations: not held
    bool exists = false;  // for a subject: it occurs in a stored relation
    std::string_view Field(const Item& it, int i) const { return {text.data() + it.off[i], it.len[i]}; }
    size_t Bytes() const;
  };
  using EntryPtr = std::shared_ptr<const Entry>;

  explicit RelationCache(size_t budget = kDefaultBudget);
  ~RelationCache();
  RelationCache(const RelationCache&) = delete;
  RelationCache& operator=(const RelationCache&) = delete;

  // The entry of key for snapshot (store, sequence), or null.
  EntryPtr Find(const void* store, uint64_t sequence, std::string_view key);
  // Keeps the entry read in snapshot (store, sequence), unless the cache holds a newer snapshot.
  void Insert(const void* store, uint64_t sequence, std::string_view key, EntryPtr e);
  // Drops everything (the store is closed or replaced).
  void Clear();
  size_t bytes() const;
  size_t size() const;

 private:
  struct Shard;
  static constexpr size_t kShards = 16;
  Shard& ShardOf(std::string_view key);
  size_t shard_budget_;
  std::unique_ptr<Shard[]> shards_;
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
  // Whether the object occurs as the object of a stored relation; nothing when this could not be
  // told without the store's own answer (a failed read).
  std::optional<bool> ObjectHasRelations(std::string_view ot, std::string_view oid);
  // A subject's presence as the check's existence test found it: Known gives what an earlier check of
  // the snapshot learnt, Learnt keeps it.
  std::optional<bool> SubjectKnown(std::string_view prefix);
  void SubjectLearnt(std::string_view prefix, bool exists);

 private:
  // The entry of an object (loaded through inner when the cache lacks it); null when the object's
  // scans go to inner (too many relations, or the read failed).
  const RelationCache::Entry* Object(std::string_view ot, std::string_view oid);

  RelationCache& cache_;
  const void* store_;
  uint64_t sequence_;
  RelationScanner& inner_;
  // The entries this check uses stay alive until it ends: the views it was given point into them.
  std::vector<RelationCache::EntryPtr> held_;
  std::string key_, last_key_;
  const RelationCache::Entry* last_ = nullptr;
  std::vector<FoundRelation> load_;
};

}  // namespace ostrel::azm::graph
