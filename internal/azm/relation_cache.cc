#include "internal/azm/relation_cache.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "internal/azm/hash.h"
#include "internal/core/mutex.h"

namespace ostrel::azm::graph {

namespace {
// About what the shard's bookkeeping takes per entry.
constexpr size_t kOverhead = 48;
constexpr size_t kLine = 64;
}  // namespace

uint32_t RelationCache::SidHash(std::string_view sid) { return static_cast<uint32_t>(hash::Of(sid)); }

RelationCache::Entry* RelationCache::Entry::Allocate(std::string_view key, size_t runs, size_t items, size_t text) {
  const size_t key_room = (key.size() + 3) & ~size_t{3};
  const size_t bytes = sizeof(Entry) + key_room + runs * sizeof(Run) + items * (sizeof(uint32_t) + sizeof(Item)) + text;
  // On a line of its own: the header and its filter of ids are one line, the key and the runs the next.
  Entry* e = new (::operator new (bytes, std::align_val_t{kLine})) Entry();
  e->nruns_ = static_cast<uint32_t>(runs);
  e->nitems_ = static_cast<uint32_t>(items);
  e->key_len_ = static_cast<uint32_t>(key.size());
  e->key_room_ = static_cast<uint32_t>(key_room);
  e->bytes_ = static_cast<uint32_t>(bytes + kOverhead);
  std::memcpy(reinterpret_cast<char*>(e + 1), key.data(), key.size());
  return e;
}

const RelationCache::Entry* RelationCache::Entry::Make(std::string_view key, const std::vector<FoundRelation>& found) {
  if (found.size() > kMaxRelations) {
    const Entry* e = Mark(key, true);
    const_cast<Entry*>(e)->big_ = true;
    return e;
  }
  // The sizes first: a run where the relation name or the subject type changes; subject relations
  // repeat from one relation to the next.
  size_t runs = 0, text = 0;
  for (size_t i = 0; i < found.size(); ++i) {
    const FoundRelation& f = found[i];
    const FoundRelation* prev = i > 0 ? &found[i - 1] : nullptr;
    if (prev == nullptr || prev->rel != f.rel || prev->st != f.st) {
      ++runs;
      text += f.rel.size() + f.st.size();
    }
    text += f.sid.size();
    if (prev == nullptr || prev->srel != f.srel) text += f.srel.size();
  }
  Entry* e = Allocate(key, runs, found.size(), text);
  e->exists_ = !found.empty();
  Run* run = const_cast<Run*>(e->runs_begin()) - 1;
  uint32_t* sid_hash = const_cast<uint32_t*>(e->sid_hashes());
  Item* item = const_cast<Item*>(e->items());
  char* const base = const_cast<char*>(e->chars());
  char* at = base;
  auto add = [&](std::string_view t, uint32_t* off, uint32_t* len) {
    *off = static_cast<uint32_t>(at - base);
    *len = static_cast<uint32_t>(t.size());
    if (!t.empty()) std::memcpy(at, t.data(), t.size());
    at += t.size();
  };
  uint32_t srel_off = 0;
  for (size_t i = 0; i < found.size(); ++i) {
    const FoundRelation& f = found[i];
    const FoundRelation* prev = i > 0 ? &found[i - 1] : nullptr;
    if (prev == nullptr || prev->rel != f.rel || prev->st != f.st) {
      ++run;
      add(f.rel, &run->rel_off, &run->rel_len);
      add(f.st, &run->st_off, &run->st_len);
      run->first = static_cast<uint32_t>(i);
    }
    run->end = static_cast<uint32_t>(i + 1);
    add(f.sid, &item->sid_off, &item->sid_len);
    if (prev != nullptr && prev->srel == f.srel) {
      item->srel_off = srel_off;
      item->srel_len = static_cast<uint32_t>(f.srel.size());
    } else {
      add(f.srel, &item->srel_off, &item->srel_len);
      srel_off = item->srel_off;
    }
    const uint32_t h = SidHash(f.sid), a = h & 255, b = (h >> 8) & 255;
    *sid_hash++ = h;
    e->sids_[a >> 6] |= uint64_t{1} << (a & 63);
    e->sids_[b >> 6] |= uint64_t{1} << (b & 63);
    ++item;
  }
  return e;
}

const RelationCache::Entry* RelationCache::Entry::Mark(std::string_view key, bool exists) {
  Entry* e = Allocate(key, 0, 0, 0);
  e->exists_ = exists;
  return e;
}

void RelationCache::Entry::Unref() const {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  this->~Entry();
  ::operator delete (const_cast<Entry*>(this), std::align_val_t{kLine});
}

// The shard takes the top bits, the tables the low ones; hash::Of spreads both.
uint64_t RelationCache::Hash(std::string_view key) { return hash::Of(key); }

uint64_t RelationCache::ObjectHash(std::string_view ot, std::string_view oid) { return hash::Of(ot, oid); }

void RelationCache::ObjectKey(std::string& k, std::string_view ot, std::string_view oid) {
  k.clear();
  k += 'o';
  const auto n = static_cast<uint32_t>(ot.size());
  k.append(reinterpret_cast<const char*>(&n), sizeof(n));
  k.append(ot);
  k.append(oid);
}

// A shard: an open-addressed table of its entries (linear probing, no tombstones) and a ring of them
// that a clock hand sweeps to evict: an entry used since the hand last passed it is spared once.
struct RelationCache::Shard {
  struct Slot {
    uint64_t hash = 0;
    const Entry* e = nullptr;
  };
  mutable ostrel::Mutex mu;
  // The snapshot the entries were read in.
  const void* store = nullptr;
  uint64_t sequence = 0;
  std::vector<Slot> table;
  // Hashes of keys read once in this snapshot (0: empty), open-addressed; emptied when full.
  std::vector<uint64_t> noted;
  size_t noted_count = 0;
  // Whether noted was emptied in this snapshot: a key missing from it may have been read then.
  bool noted_lost = false;
  // The entries with the hashes they are filed under.
  std::vector<std::pair<EntryPtr, uint64_t>> ring;
  size_t hand = 0;
  size_t bytes = 0;

  void ClearLocked() {
    // The memory goes too: the next snapshot's tables start small, so that a commit costs little
    // however much the last snapshot had. Tables of the smallest size are kept and emptied: the first
    // checks after each commit then allocate nothing for them.
    if (table.size() > kFirstSize) {
      table = {};
    } else if (!ring.empty()) {
      std::fill(table.begin(), table.end(), Slot{});
    }
    if (noted.size() > kFirstSize) {
      noted = {};
    } else if (noted_count != 0) {
      std::fill(noted.begin(), noted.end(), 0);
    }
    noted_count = 0;
    noted_lost = false;
    ring.clear();
    hand = 0;
    bytes = 0;
  }
  // Whether entries of (s, seq) may be kept here: an older snapshot's entries are dropped first; a
  // newer snapshot held here turns the caller away.
  bool AdoptLocked(const void* s, uint64_t seq) {
    if (s == store && seq == sequence) return true;
    if (s == store && seq < sequence) return false;
    ClearLocked();
    store = s;
    sequence = seq;
    return true;
  }
  // The slot of the entry whose key matches (or the free slot it would take).
  template <class Match>
  size_t SlotWhere(uint64_t hash, const Match& match) const {
    const size_t mask = table.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& s = table[i];
      if (s.e == nullptr || (s.hash == hash && match(s.e->key()))) return i;
    }
  }
  size_t SlotOf(std::string_view key, uint64_t hash) const {
    return SlotWhere(hash, [key](std::string_view k) { return k == key; });
  }
  // The entry of the object, marked used and with an owner for the caller; or null.
  const Entry* TakeObject(std::string_view ot, std::string_view oid, uint64_t hash) const {
    if (table.empty()) return nullptr;
    const Slot& slot =
        table[SlotWhere(hash, [ot, oid](std::string_view k) { return RelationCache::IsObjectKey(k, ot, oid); })];
    if (slot.e == nullptr) return nullptr;
    slot.e->used = true;
    slot.e->Ref();
    return slot.e;
  }
  // Notes h; whether it was noted already.
  bool Note(uint64_t h) {
    h |= 1;  // never 0
    if ((noted_count + 1) * 2 > noted.size()) {
      if (noted.size() >= kMaxNoted) {
        std::fill(noted.begin(), noted.end(), 0);
        noted_count = 0;
        noted_lost = true;
      } else {
        std::vector<uint64_t> old = std::move(noted);
        noted.assign(std::max(kFirstSize, old.size() * 2), 0);
        for (uint64_t x : old) {
          if (x != 0) Place(x);
        }
      }
    }
    const size_t mask = noted.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      if (noted[i] == h) return true;
      if (noted[i] == 0) {
        noted[i] = h;
        ++noted_count;
        return false;
      }
    }
  }
  // Whether h is noted.
  bool Noted(uint64_t h) const {
    h |= 1;
    if (noted.empty()) return false;
    const size_t mask = noted.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      if (noted[i] == h) return true;
      if (noted[i] == 0) return false;
    }
  }
  void Place(uint64_t h) {
    const size_t mask = noted.size() - 1;
    size_t i = h & mask;
    while (noted[i] != 0) i = (i + 1) & mask;
    noted[i] = h;
    ++noted_count;
  }
  static constexpr size_t kMaxNoted = size_t{1} << 15;
  static constexpr size_t kFirstSize = 64;
  void Grow() {
    std::vector<Slot> old = std::move(table);
    table.assign(std::max(kFirstSize, old.size() * 2), Slot{});
    for (const Slot& s : old) {
      if (s.e != nullptr) table[SlotOf(s.e->key(), s.hash)] = s;
    }
  }
  void EraseSlot(size_t i) {
    // Later entries of the probe run move back so that no lookup stops early.
    const size_t mask = table.size() - 1;
    table[i] = Slot{};
    for (size_t j = (i + 1) & mask; table[j].e != nullptr; j = (j + 1) & mask) {
      const size_t home = table[j].hash & mask;
      const bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (between) continue;
      table[i] = table[j];
      table[j] = Slot{};
      i = j;
    }
  }
  void EvictOne() {
    for (;;) {
      if (hand >= ring.size()) hand = 0;
      const Entry* e = ring[hand].first.get();
      if (e->used) {
        e->used = false;
        ++hand;
        continue;
      }
      EraseSlot(SlotOf(e->key(), ring[hand].second));
      bytes -= e->Bytes();
      ring[hand] = std::move(ring.back());
      ring.pop_back();
      return;
    }
  }
};

RelationCache::RelationCache(size_t budget)
    : shard_budget_(std::max<size_t>(budget / kShards, 1)), shards_(new Shard[kShards]) {}

RelationCache::~RelationCache() = default;

RelationCache::Shard& RelationCache::ShardOf(uint64_t hash) { return shards_[hash >> 60]; }

RelationCache::EntryPtr RelationCache::Find(const void* store, uint64_t sequence, std::string_view key, uint64_t hash) {
  Shard& s = ShardOf(hash);
  ostrel::MutexLock lock(s.mu);
  if (s.store != store || s.sequence != sequence || s.table.empty()) return nullptr;
  const Shard::Slot& slot = s.table[s.SlotOf(key, hash)];
  if (slot.e == nullptr) return nullptr;
  slot.e->used = true;
  slot.e->Ref();
  return EntryPtr(slot.e);
}

RelationCache::EntryPtr RelationCache::FindObject(const void* store, uint64_t sequence, std::string_view ot,
                                                  std::string_view oid, uint64_t hash, bool* noted) {
  Shard& s = ShardOf(hash);
  ostrel::MutexLock lock(s.mu);
  *noted = false;
  if (!s.AdoptLocked(store, sequence)) return nullptr;
  if (const Entry* e = s.TakeObject(ot, oid, hash)) return EntryPtr(e);
  *noted = s.Note(hash);
  return nullptr;
}

RelationCache::EntryPtr RelationCache::PeekObject(const void* store, uint64_t sequence, std::string_view ot,
                                                  std::string_view oid, uint64_t hash, bool* noted) {
  Shard& s = ShardOf(hash);
  ostrel::MutexLock lock(s.mu);
  *noted = false;
  if (s.store != store || s.sequence != sequence) return nullptr;
  if (const Entry* e = s.TakeObject(ot, oid, hash)) return EntryPtr(e);
  *noted = s.noted_lost || s.Noted(hash);
  return nullptr;
}

void RelationCache::Insert(const void* store, uint64_t sequence, uint64_t hash, EntryPtr e) {
  const size_t size = e->Bytes();
  if (size > shard_budget_) return;
  Shard& s = ShardOf(hash);
  ostrel::MutexLock lock(s.mu);
  if (!s.AdoptLocked(store, sequence)) return;
  if ((s.ring.size() + 1) * 2 > s.table.size()) s.Grow();
  const size_t at = s.SlotOf(e->key(), hash);
  if (s.table[at].e != nullptr) return;  // another check read it meanwhile
  while (!s.ring.empty() && s.bytes + size > shard_budget_) s.EvictOne();
  // Eviction moved entries: the slot is looked up again.
  s.table[s.SlotOf(e->key(), hash)] = Shard::Slot{hash, e.get()};
  s.ring.emplace_back(std::move(e), hash);
  s.bytes += size;
}

uint64_t RelationCache::SnapshotTag(const void* store, uint64_t sequence) {
  const auto p = reinterpret_cast<uintptr_t>(store);
  const std::string_view parts[2] = {{reinterpret_cast<const char*>(&p), sizeof(p)},
                                     {reinterpret_cast<const char*>(&sequence), sizeof(sequence)}};
  return hash::Of(parts[0], parts[1]) | 1;  // never 0, the mark of none
}

bool RelationCache::Started(const void* store, uint64_t sequence) const {
  return started_tag_.load(std::memory_order_acquire) == SnapshotTag(store, sequence);
}

void RelationCache::NoteFirstReads(const void* store, uint64_t sequence, const std::vector<uint64_t>& hashes) {
  bool adopted = hashes.empty();
  // The hashes in order: those of one shard (their top bits) lie together, and each shard is taken once.
  for (size_t at = 0; at < hashes.size();) {
    Shard& s = ShardOf(hashes[at]);
    size_t end = at + 1;
    while (end < hashes.size() && &ShardOf(hashes[end]) == &s) ++end;
    ostrel::MutexLock lock(s.mu);
    if (s.AdoptLocked(store, sequence)) {
      adopted = true;
      for (size_t i = at; i < end; ++i) (void)s.Note(hashes[i]);
    }
    at = end;
  }
  if (!adopted) return;  // the shards hold a newer snapshot
  ostrel::MutexLock lock(started_mu_);
  if (store == started_store_ && sequence < started_sequence_) return;
  started_store_ = store;
  started_sequence_ = sequence;
  started_tag_.store(SnapshotTag(store, sequence), std::memory_order_release);
}

void RelationCache::Clear() {
  {
    ostrel::MutexLock lock(started_mu_);
    started_store_ = nullptr;
    started_sequence_ = 0;
    started_tag_.store(0, std::memory_order_release);
  }
  for (size_t i = 0; i < kShards; ++i) {
    ostrel::MutexLock lock(shards_[i].mu);
    shards_[i].ClearLocked();
    shards_[i].store = nullptr;
    shards_[i].sequence = 0;
  }
}

size_t RelationCache::bytes() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    ostrel::MutexLock lock(shards_[i].mu);
    n += shards_[i].bytes;
  }
  return n;
}

size_t RelationCache::size() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    ostrel::MutexLock lock(shards_[i].mu);
    n += shards_[i].ring.size();
  }
  return n;
}

// The scanner of one check.

namespace {
// The most of a check's lists a thread keeps for its next check: a table of seen objects is emptied
// by a sweep, which for a table this small costs less than allocating it anew.
constexpr size_t kKeptSeen = 256;
constexpr size_t kKeptHeld = 4096;
}  // namespace

std::unique_ptr<CachedScanner::Scratch>& CachedScanner::Spare() {
  thread_local std::unique_ptr<Scratch> spare;
  return spare;
}

CachedScanner::CachedScanner(RelationCache& cache, const void* store, uint64_t sequence, RelationScanner& inner)
    : cache_(cache),
      store_(store),
      sequence_(sequence),
      inner_(inner),
      scratch_(Spare() != nullptr ? std::move(Spare()) : std::make_unique<Scratch>()),
      held_(scratch_->held),
      seen_(scratch_->seen),
      key_(scratch_->key),
      load_(scratch_->load),
      first_(!cache.Started(store, sequence)),
      first_reads_(scratch_->first_reads) {}

CachedScanner::~CachedScanner() {
  if (first_) {
    // Each object once, and in the order of the shards.
    std::sort(first_reads_.begin(), first_reads_.end());
    first_reads_.erase(std::unique(first_reads_.begin(), first_reads_.end()), first_reads_.end());
    cache_.NoteFirstReads(store_, sequence_, first_reads_);
  }
  held_.clear();
  if (held_.capacity() > kKeptHeld) held_ = {};
  if (seen_.size() > kKeptSeen) {
    seen_ = {};
  } else if (seen_count_ != 0) {
    std::fill(seen_.begin(), seen_.end(), Seen{});
  }
  first_reads_.clear();
  load_.clear();
  if (Spare() == nullptr) Spare() = std::move(scratch_);
}

CachedScanner::Seen& CachedScanner::Place(uint64_t hash, std::string_view ot, std::string_view oid) {
  if (seen_.empty()) seen_.resize(32);
  const size_t mask = seen_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Seen& s = seen_[i];
    if (s.hash == 0) return s;
    if (s.hash != hash) continue;
    // An object the store answers for needs no proof of its key: a colliding one read from the store
    // is read correctly too.
    if (s.e == nullptr || RelationCache::IsObjectKey(s.e->key(), ot, oid)) return s;
  }
}

void CachedScanner::Keep(Seen& at, uint64_t hash, const RelationCache::Entry* e) {
  at = Seen{hash, e};
  if (++seen_count_ * 2 <= seen_.size()) return;
  std::vector<Seen> old(seen_.size() * 2);
  old.swap(seen_);
  const size_t mask = seen_.size() - 1;
  for (const Seen& s : old) {
    if (s.hash == 0) continue;
    size_t i = s.hash & mask;
    while (seen_[i].hash != 0) i = (i + 1) & mask;
    seen_[i] = s;
  }
}

uint32_t CachedScanner::SidHashOf(std::string_view sid) {
  // The scans of one check mostly ask for its own subject: a copy of the last id answers them.
  if (!hash::Equal(sid, sid_)) {
    sid_.assign(sid.data(), sid.size());
    sid_hash_ = RelationCache::SidHash(sid);
  }
  return sid_hash_;
}

const RelationCache::Entry* CachedScanner::Object(std::string_view ot, std::string_view oid, bool* worth_loading) {
  if (worth_loading != nullptr) *worth_loading = true;
  if (ot.empty() || oid.empty()) return nullptr;
  if (first_) {
    // Nothing of the snapshot is held: the store answers, and the object is noted when the check
    // ends. A step's scans of its object follow each other with the same views, which are told
    // apart from the last scan's without hashing (what is noted never changes what a scan reads).
    if (worth_loading != nullptr) return nullptr;
    if (ot.data() == last_ot_ && oid.data() == last_oid_ && ot.size() == last_ot_len_ && oid.size() == last_oid_len_) {
      return nullptr;
    }
    last_ot_ = ot.data(), last_oid_ = oid.data(), last_ot_len_ = ot.size(), last_oid_len_ = oid.size();
    first_reads_.push_back(RelationCache::ObjectHash(ot, oid) | 1);
    return nullptr;
  }
  // A step's scans of its object follow each other: the entry of the last one answers without a
  // hash or a probe once its key shows it is the object's.
  if (last_entry_ != nullptr && RelationCache::IsObjectKey(last_entry_->key(), ot, oid)) return last_entry_;
  return Resolve(ot, oid, worth_loading);
}

const RelationCache::Entry* CachedScanner::Resolve(std::string_view ot, std::string_view oid, bool* worth_loading) {
  const bool peek = worth_loading != nullptr;
  // An entry found and kept answers the object's next scans alike.
  auto found = [&](const RelationCache::Entry* e) {
    if (e != nullptr) last_entry_ = e;
    return e;
  };
  const uint64_t hash = RelationCache::ObjectHash(ot, oid) | 1;  // never 0, the mark of a free place
  Seen& at = Place(hash, ot, oid);
  if (at.hash != 0) return found(at.e != nullptr && !at.e->big() ? at.e : nullptr);
  bool noted = false;
  if (peek) {
    RelationCache::EntryPtr e = cache_.PeekObject(store_, sequence_, ot, oid, hash, &noted);
    if (e == nullptr) {
      *worth_loading = noted;
      return nullptr;  // nothing is kept: the scan that follows asks again
    }
    held_.push_back(std::move(e));
    Keep(at, hash, held_.back().get());
    return found(held_.back()->big() ? nullptr : held_.back().get());
  }
  RelationCache::EntryPtr e = cache_.FindObject(store_, sequence_, ot, oid, hash, &noted);
  if (e == nullptr && !noted) {
    // The first read of the object in this snapshot: the store answers this check's scans of it.
    Keep(at, hash, nullptr);
    return found(nullptr);
  }
  if (e == nullptr) {
    load_.clear();
    // One more than an entry holds tells a big object.
    if (auto st = inner_.Scan(RelationFilter{ot, oid, {}, {}, {}, {}}, RelationCache::kMaxRelations + 1, &load_); !st) {
      return nullptr;  // the scan itself gives the error; nothing is kept, so a later scan retries
    }
    RelationCache::ObjectKey(key_, ot, oid);
    e = RelationCache::EntryPtr(RelationCache::Entry::Make(key_, load_));
    cache_.Insert(store_, sequence_, hash, e);
  }
  held_.push_back(std::move(e));
  Keep(at, hash, held_.back().get());
  return found(held_.back()->big() ? nullptr : held_.back().get());
}

Status CachedScanner::Scan(const RelationFilter& f, size_t limit, std::vector<FoundRelation>* out) {
  const RelationCache::Entry* e = Object(f.ot, f.oid);
  if (e == nullptr) return inner_.Scan(f, limit, out);
  // The store's matching rules (empty fields match anything, a subject relation is asked for only when
  // set) over the object's relations in the store's order.
  auto eq = [](std::string_view want, std::string_view have) { return want.empty() || hash::Equal(want, have); };
  const uint32_t* const hashes = e->sid_hashes();
  const RelationCache::Entry::Item* const items = e->items();
  const uint32_t sid_hash = f.sid.empty() ? 0 : SidHashOf(f.sid);
  if (!f.sid.empty() && !e->MayHoldSid(sid_hash)) return OkStatus();
  size_t n = 0;
  for (const auto* run = e->runs_begin(); run != e->runs_end(); ++run) {
    if (!eq(f.rel, e->Text(run->rel_off, run->rel_len)) || !eq(f.st, e->Text(run->st_off, run->st_len))) continue;
    const std::string_view rel = e->Text(run->rel_off, run->rel_len), st = e->Text(run->st_off, run->st_len);
    for (uint32_t i = run->first; i < run->end; ++i) {
      // One subject: the packed hashes first, the texts only where one matches.
      if (!f.sid.empty() && hashes[i] != sid_hash) continue;
      const auto& it = items[i];
      const std::string_view sid = e->Text(it.sid_off, it.sid_len);
      if (!f.sid.empty() && !hash::Equal(sid, f.sid)) continue;
      const std::string_view srel = e->Text(it.srel_off, it.srel_len);
      if (!eq(f.srel, srel) || (f.plain && !srel.empty())) continue;
      out->push_back(FoundRelation{st, sid, srel, rel});
      if (limit != 0 && ++n == limit) return OkStatus();
    }
  }
  return OkStatus();
}

Status CachedScanner::Objects(std::string_view ot, size_t limit, std::vector<std::string_view>* out) {
  return inner_.Objects(ot, limit, out);
}

void CachedScanner::Prefetch(const RelationFilter& f) {
  // An object held already needs no loading; it is kept at hand for the scan that follows.
  bool worth = true;
  if (Object(f.ot, f.oid, &worth) != nullptr || !worth) return;
  inner_.Prefetch(f);
}

std::optional<bool> CachedScanner::ObjectHasRelations(std::string_view ot, std::string_view oid) {
  if (ot.empty() || oid.empty()) return std::nullopt;
  if (const RelationCache::Entry* e = Object(ot, oid)) return e->exists();
  if (first_) return std::nullopt;
  // A big object was held; a failed read or a first one was not.
  const Seen& at = Place(RelationCache::ObjectHash(ot, oid) | 1, ot, oid);
  if (at.hash != 0 && at.e != nullptr) return at.e->exists();
  return std::nullopt;
}

std::optional<bool> CachedScanner::SubjectKnown(std::string_view prefix) {
  if (first_) return std::nullopt;  // nothing of the snapshot is held
  key_.assign(1, 's');
  key_.append(prefix);
  RelationCache::EntryPtr e = cache_.Find(store_, sequence_, key_, RelationCache::Hash(key_));
  if (e == nullptr) return std::nullopt;
  return e->exists();
}

void CachedScanner::SubjectLearnt(std::string_view prefix, bool exists) {
  // A first check of its snapshot keeps nothing, as it keeps no objects: under steady writes every
  // check is one, and the snapshot's later checks (when there are any) learn it again.
  if (first_) return;
  key_.assign(1, 's');
  key_.append(prefix);
  cache_.Insert(store_, sequence_, RelationCache::Hash(key_),
                RelationCache::EntryPtr(RelationCache::Entry::Mark(key_, exists)));
}

}  // namespace ostrel::azm::graph
