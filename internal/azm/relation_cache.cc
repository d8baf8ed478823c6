#include "internal/azm/relation_cache.h"

#include <cstring>
#include <list>
#include <unordered_map>

namespace ostrel::azm::graph {

size_t RelationCache::Entry::Bytes() const {
  // The entry, its texts and items, and about what its key and the shard's bookkeeping take.
  return sizeof(Entry) + text.capacity() + items.capacity() * sizeof(Item) + 128;
}

struct RelationCache::Shard {
  std::mutex mu;
  // The snapshot the entries were read in.
  const void* store = nullptr;
  uint64_t sequence = 0;
  // Most recently used first; the map's keys view the list's.
  std::list<std::pair<std::string, EntryPtr>> lru;
  std::unordered_map<std::string_view, std::list<std::pair<std::string, EntryPtr>>::iterator> map;
  size_t bytes = 0;

  void ClearLocked() {
    map.clear();
    lru.clear();
    bytes = 0;
  }
  // Whether entries of (s, seq) may be used here: an older snapshot's entries are dropped first; a
  // newer snapshot held here turns the caller away.
  bool AdoptLocked(const void* s, uint64_t seq) {
    if (s == store && seq == sequence) return true;
    if (s == store && seq < sequence) return false;
    ClearLocked();
    store = s;
    sequence = seq;
    return true;
  }
};

RelationCache::RelationCache(size_t budget)
    : shard_budget_(std::max<size_t>(budget / kShards, 1)), shards_(new Shard[kShards]) {}

RelationCache::~RelationCache() = default;

RelationCache::Shard& RelationCache::ShardOf(std::string_view key) {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

RelationCache::EntryPtr RelationCache::Find(const void* store, uint64_t sequence, std::string_view key) {
  Shard& s = ShardOf(key);
  std::lock_guard lock(s.mu);
  if (s.store != store || s.sequence != sequence) return nullptr;
  auto it = s.map.find(key);
  if (it == s.map.end()) return nullptr;
  s.lru.splice(s.lru.begin(), s.lru, it->second);
  return it->second->second;
}

void RelationCache::Insert(const void* store, uint64_t sequence, std::string_view key, EntryPtr e) {
  const size_t size = e->Bytes() + key.size();
  if (size > shard_budget_) return;
  Shard& s = ShardOf(key);
  std::lock_guard lock(s.mu);
  if (!s.AdoptLocked(store, sequence)) return;
  if (s.map.find(key) != s.map.end()) return;  // another check read it meanwhile
  s.lru.emplace_front(std::string(key), std::move(e));
  s.map.emplace(s.lru.front().first, s.lru.begin());
  s.bytes += size;
  while (s.bytes > shard_budget_) {
    auto& [k, old] = s.lru.back();
    s.bytes -= old->Bytes() + k.size();
    s.map.erase(k);
    s.lru.pop_back();
  }
}

void RelationCache::Clear() {
  for (size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mu);
    shards_[i].ClearLocked();
    shards_[i].store = nullptr;
    shards_[i].sequence = 0;
  }
}

size_t RelationCache::bytes() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mu);
    n += shards_[i].bytes;
  }
  return n;
}

size_t RelationCache::size() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mu);
    n += shards_[i].map.size();
  }
  return n;
}

// The scanner of one check.

namespace {

// An object's key: its type's length, its type and its id (no two objects share one).
void ObjectKey(std::string& k, std::string_view ot, std::string_view oid) {
  k.clear();
  k += 'o';
  const auto n = static_cast<uint32_t>(ot.size());
  k.append(reinterpret_cast<const char*>(&n), sizeof(n));
  k.append(ot);
  k.append(oid);
}

// The entry of an object's relations as a scan of all of them gave them.
RelationCache::EntryPtr MakeEntry(const std::vector<FoundRelation>& found) {
  auto e = std::make_shared<RelationCache::Entry>();
  if (found.size() > RelationCache::kMaxRelations) {
    e->big = true;
    return e;
  }
  size_t n = 0;
  for (const auto& f : found) n += f.rel.size() + f.st.size() + f.sid.size() + f.srel.size();
  e->text.reserve(n);
  e->items.reserve(found.size());
  const RelationCache::Entry::Item* prev = nullptr;
  for (const auto& f : found) {
    RelationCache::Entry::Item it{};
    const std::string_view fields[4] = {f.rel, f.st, f.sid, f.srel};
    for (int i = 0; i < 4; ++i) {
      // Relation names, subject types and subject relations repeat from one relation to the next.
      if (prev != nullptr && e->Field(*prev, i) == fields[i]) {
        it.off[i] = prev->off[i];
        it.len[i] = prev->len[i];
        continue;
      }
      it.off[i] = static_cast<uint32_t>(e->text.size());
      it.len[i] = static_cast<uint32_t>(fields[i].size());
      e->text.append(fields[i]);
    }
    e->items.push_back(it);
    prev = &e->items.back();
  }
  e->exists = !found.empty();
  return e;
}

}  // namespace

CachedScanner::CachedScanner(RelationCache& cache, const void* store, uint64_t sequence, RelationScanner& inner)
    : cache_(cache), store_(store), sequence_(sequence), inner_(inner) {}

CachedScanner::~CachedScanner() = default;

const RelationCache::Entry* CachedScanner::Object(std::string_view ot, std::string_view oid) {
  if (ot.empty() || oid.empty()) return nullptr;
  ObjectKey(key_, ot, oid);
  // A step and the one after it usually read the same object (its own subjects, then its sets).
  if (last_ != nullptr && key_ == last_key_) return last_->big ? nullptr : last_;
  RelationCache::EntryPtr e = cache_.Find(store_, sequence_, key_);
  if (e == nullptr) {
    load_.clear();
    // One more than an entry holds tells a big object.
    if (auto st = inner_.Scan(RelationFilter{ot, oid, {}, {}, {}, {}}, RelationCache::kMaxRelations + 1, &load_); !st) {
      return nullptr;  // the scan itself gives the error
    }
    e = MakeEntry(load_);
    cache_.Insert(store_, sequence_, key_, e);
  }
  held_.push_back(e);
  last_ = e.get();
  last_key_ = key_;
  return e->big ? nullptr : last_;
}

Status CachedScanner::Scan(const RelationFilter& f, size_t limit, std::vector<FoundRelation>* out) {
  const RelationCache::Entry* e = Object(f.ot, f.oid);
  if (e == nullptr) return inner_.Scan(f, limit, out);
  // The store's matching rules (empty fields match anything, a subject relation is asked for only when
  // set) over the object's relations in the store's order.
  auto eq = [](std::string_view want, std::string_view have) { return want.empty() || want == have; };
  size_t n = 0;
  for (const auto& it : e->items) {
    const std::string_view rel = e->Field(it, 0), st = e->Field(it, 1), sid = e->Field(it, 2), srel = e->Field(it, 3);
    if (!eq(f.rel, rel) || !eq(f.st, st) || !eq(f.sid, sid) || !eq(f.srel, srel)) continue;
    out->push_back(FoundRelation{st, sid, srel, rel});
    if (limit != 0 && ++n == limit) break;
  }
  return OkStatus();
}

void CachedScanner::Prefetch(const RelationFilter& f) {
  if (!f.ot.empty() && !f.oid.empty()) {
    ObjectKey(key_, f.ot, f.oid);
    if (cache_.Find(store_, sequence_, key_) != nullptr) return;
  }
  inner_.Prefetch(f);
}

std::optional<bool> CachedScanner::ObjectHasRelations(std::string_view ot, std::string_view oid) {
  if (ot.empty() || oid.empty()) return std::nullopt;
  const RelationCache::Entry* e = Object(ot, oid);
  if (e != nullptr) return e->exists;
  if (last_ != nullptr && last_->big && key_ == last_key_) return true;
  return std::nullopt;
}

std::optional<bool> CachedScanner::SubjectKnown(std::string_view prefix) {
  key_.assign(1, 's');
  key_.append(prefix);
  RelationCache::EntryPtr e = cache_.Find(store_, sequence_, key_);
  if (e == nullptr) return std::nullopt;
  return e->exists;
}

void CachedScanner::SubjectLearnt(std::string_view prefix, bool exists) {
  key_.assign(1, 's');
  key_.append(prefix);
  auto e = std::make_shared<RelationCache::Entry>();
  e->exists = exists;
  cache_.Insert(store_, sequence_, key_, std::move(e));
}

}  // namespace ostrel::azm::graph
