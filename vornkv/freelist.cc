/*
 * Tracks which pages of the database file can be reused, and when. A freed page first waits in
 * pending_ under the transaction that freed it; ReleasePendingPages compares those records with
 * the registered readers and hands what none of them can see to mergeSpans, which each kind
 * implements for its own storage. Allocate takes runs from that storage and notes the owner in
 * allocs_, which Free later consults. cache_ spans free, pending and held pages, so a second free
 * of a page is caught. Write stores free and pending ids together, and Reload takes the pending
 * ones out again.
 */
#include "vornkv/freelist.h"

#include <algorithm>
#include <limits>
#include <set>

#include "internal/core/format.h"

namespace vornkv::detail {

using ostrel::Format;

namespace {

std::string IdsText(const std::vector<Pgid>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

}  // namespace

// Removes one entry only, since several readers may be registered with the same id; an unknown id
// changes nothing. Moving the last entry into the gap loses the order, which ReleasePendingPages
// restores by sorting.
void Freelist::RemoveReadonlyTXID(Txid tid) {
  for (size_t i = 0; i < readonlyTXIDs_.size(); ++i) {
    if (readonlyTXIDs_[i] == tid) {
      readonlyTXIDs_[i] = readonlyTXIDs_.back();
      readonlyTXIDs_.pop_back();
      return;
    }
  }
}

int Freelist::PendingCount() const {
  size_t n = 0;
  for (const auto& [_, p] : pending_) n += p.ids.size();
  return static_cast<int>(n);
}

int Freelist::EstimatedWritePageSize() const {
  int n = Count();
  // From 0xFFFF ids on, Write spends one more slot on the real count: 65535 ids need 65536 slots
  // of 8 bytes after the header.
  if (n >= 0xFFFF) n++;
  return static_cast<int>(kPageHeaderSize) + 8 * n;
}

// Pending ids are gathered per transaction and so need sorting before the merge; freePageIds is
// ascending already. Pages still held by ReleaseOwn are in neither list, nor in Count().
void Freelist::Copyall(Pgid* dst, size_t n) const {
  std::vector<Pgid> m;
  m.reserve(static_cast<size_t>(PendingCount()));
  for (const auto& [_, p] : pending_) m.insert(m.end(), p.ids.begin(), p.ids.end());
  std::sort(m.begin(), m.end());
  std::vector<Pgid> f = freePageIds();
  Mergepgids(dst, n, f.data(), f.size(), m.data(), m.size());
}

// Puts pages first to first + overflow under txid: first 10 with overflow 2 gives 10, 11 and 12.
// They enter cache_ at once but cannot be allocated until a release moves them to the free set.
void Freelist::Free(Txid txid, Pgid first, uint32_t overflow) {
  if (first <= 1) ThrowFatal(Format("cannot free page 0 or 1: %d", first));
  TxPending& txp = pending_[txid];
  Txid alloc = 0;
  // Allocate records a run under its first page only, so this one lookup serves all the overflow
  // pages too. Without a record alloc stays 0, meaning unknown.
  if (const Txid* a = allocs_.find(first)) {
    alloc = *a;
    if (alloc == txid && VerifyAsserts()) {
      ThrowFatal(Format("free: freed page (%d) was allocated by the same transaction (%d)", first, txid));
    }
    allocs_.erase(first);
  }
  for (Pgid id = first; id <= first + overflow; ++id) {
    if (cache_.count(id) != 0) ThrowFatal(Format("page %d already freed", id));
    txp.ids.push_back(id);
    txp.alloctx.push_back(alloc);
    cache_.insert(id);
  }
}

void Freelist::ReleaseOwn(Pgid first, uint32_t overflow, bool reuse_now) {
  if (first <= 1) ThrowFatal(Format("cannot free page 0 or 1: %d", first));
  // The whole run is checked before anything changes, so a double free throws with the lists as
  // they were.
  for (Pgid id = first; id <= first + overflow; ++id) {
    if (cache_.count(id) != 0) ThrowFatal(Format("page %d already freed", id));
  }
  allocs_.erase(first);
  std::vector<Pgid>& to = reuse_now ? reusable_ : released_;
  for (Pgid id = first; id <= first + overflow; ++id) {
    to.push_back(id);
    cache_.insert(id);
  }
}

bool Freelist::MergeReusable() {
  if (reusable_.empty()) return false;
  std::vector<Pgid> ids = std::move(reusable_);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly before ids are
  // added again.
  reusable_.clear();
  mergeSpans(std::move(ids));
  return true;
}

void Freelist::MergeReleased() {
  MergeReusable();
  if (released_.empty()) return;
  std::vector<Pgid> ids = std::move(released_);
  released_.clear();
  mergeSpans(std::move(ids));
}

// Frees everything that transactions up to and including txid gave up. pending_ is ordered by
// transaction, so the walk can stop at the first later one.
void Freelist::release(Txid txid) {
  std::vector<Pgid> m;
  for (auto it = pending_.begin(); it != pending_.end() && it->first <= txid;) {
    m.insert(m.end(), it->second.ids.begin(), it->second.ids.end());
    it = pending_.erase(it);
  }
  mergeSpans(std::move(m));
}

// Frees pages that were both allocated and freed within [begin, end]. With no reader in that
// range, nobody can see them: earlier readers predate the page and later ones began after it was
// dropped. Pages allocated outside the range stay pending.
void Freelist::releaseRange(Txid begin, Txid end) {
  if (begin > end) return;
  std::vector<Pgid> m;
  for (auto it = pending_.lower_bound(begin); it != pending_.end() && it->first <= end;) {
    TxPending& p = it->second;
    // This record was already searched with the same begin. A page's allocation is no later than
    // its free, so a larger end would find nothing more in it.
    if (p.lastReleaseBegin == begin) {
      ++it;
      continue;
    }
    for (size_t i = 0; i < p.ids.size();) {
      Txid atx = p.alloctx[i];
      if (atx < begin || atx > end) {
        ++i;
        continue;
      }
      m.push_back(p.ids[i]);
      // Fills the gap with the last entry, in both vectors alike so that ids and alloctx stay
      // paired. i does not advance, because the entry moved in has not been looked at yet.
      p.ids[i] = p.ids.back();
      p.ids.pop_back();
      p.alloctx[i] = p.alloctx.back();
      p.alloctx.pop_back();
    }
    p.lastReleaseBegin = begin;
    if (p.ids.empty()) {
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  mergeSpans(std::move(m));
}

// Releases around the open readers. With readers 5 and 9, release(4) frees what was given up
// before either began; then come the gaps, 6 to 8 and 10 upwards. The range (5, 4) made for the
// first reader is empty and returns at once, as do those of repeated ids. With no readers, minid
// is the maximum and the first release takes practically everything.
void Freelist::ReleasePendingPages() {
  std::sort(readonlyTXIDs_.begin(), readonlyTXIDs_.end());
  Txid minid = std::numeric_limits<Txid>::max();
  if (!readonlyTXIDs_.empty()) minid = readonlyTXIDs_.front();
  if (minid > 0) release(minid - 1);
  for (Txid t : readonlyTXIDs_) {
    if (t > 0) releaseRange(minid, t - 1);
    minid = t + 1;
  }
  releaseRange(minid, std::numeric_limits<Txid>::max());
}

// Undoes the transaction's frees: its pending pages count as in use again and leave cache_. Pages
// it took through Allocate are not put back into the free set here; only their allocation records
// go.
void Freelist::Rollback(Txid txid) {
  for (Pgid id : released_) cache_.erase(id);
  for (Pgid id : reusable_) cache_.erase(id);
  released_.clear();
  reusable_.clear();
  auto it = pending_.find(txid);
  if (it != pending_.end()) {
    TxPending& txp = it->second;
    for (size_t i = 0; i < txp.ids.size(); ++i) {
      Pgid id = txp.ids[i];
      cache_.erase(id);
      Txid a = txp.alloctx[i];
      if (a == 0) continue;
      if (a != txid) {
        // Free erased this record; putting it back lets a later Free learn again which transaction
        // allocated the page.
        allocs_[id] = a;
      } else {
        ThrowFatal(Format("rollback: freed page (%d) was allocated by the same transaction (%d)", id, txid));
      }
    }
    pending_.erase(it);
  }
  allocs_.eraseIf([&](Pgid, Txid a) { return a == txid; });
}

void Freelist::Read(const Page* p) {
  if (!p->IsFreelistPage()) {
    ThrowFatal(Format("invalid freelist page: %d, page type is %s", p->hdr.id, p->Typ()));
  }
  uint64_t n = 0;
  const Pgid* ids = p->FreelistPageIds(&n);
  std::vector<Pgid> list(ids, ids + n);
  // Init needs ascending ids: the array kind searches for runs in that order, and the hash-map
  // kind throws on anything else.
  std::sort(list.begin(), list.end());
  Init(std::move(list));
}

void Freelist::Reload(const Page* p) {
  Read(p);
  NoSyncReload(freePageIds());
}

// Filters out pending ids, which a written list contains as well; left in, they could be allocated
// while a reader still uses them. The order of ids is kept, so ascending input stays ascending for
// Init.
void Freelist::NoSyncReload(const std::vector<Pgid>& ids) {
  std::unordered_set<Pgid> pcache;
  for (const auto& [_, p] : pending_) pcache.insert(p.ids.begin(), p.ids.end());
  std::vector<Pgid> a;
  a.reserve(ids.size());
  for (Pgid id : ids) {
    if (pcache.count(id) == 0) a.push_back(id);
  }
  Init(std::move(a));
}

void Freelist::Write(Page* p) const {
  p->hdr.flags = kFreelistPageFlag;
  const int n = Count();
  Pgid* slots = reinterpret_cast<Pgid*>(p->mutable_data() + kPageHeaderSize);
  if (n == 0) {
    p->hdr.count = 0;
  } else if (n < 0xFFFF) {
    p->hdr.count = static_cast<uint16_t>(n);
    Copyall(slots, static_cast<size_t>(n));
  } else {
    // The header count has 16 bits, so 0xFFFF marks a list whose length is in the first slot. With
    // 70000 ids, slots[0] holds 70000 and the ids begin at slots[1].
    p->hdr.count = 0xFFFF;
    slots[0] = static_cast<Pgid>(n);
    Copyall(slots + 1, static_cast<size_t>(n));
  }
}

// Rebuilds cache_ from the free set and pending_, so Init must have stored its ids before calling
// this.
void Freelist::reindex() {
  std::vector<Pgid> ids = freePageIds();
  cache_.clear();
  cache_.reserve(ids.size());
  for (Pgid id : ids) cache_.insert(id);
  for (const auto& [_, p] : pending_) {
    for (Pgid id : p.ids) cache_.insert(id);
  }
}

// Array kind.

Pgid ArrayFreelist::Allocate(Txid txid, int n) {
  if (head_ == ids_.size() || n <= 0) return 0;
  const size_t want = static_cast<size_t>(n);
  Pgid initial = 0, previd = 0;
  for (size_t i = head_; i < ids_.size(); ++i) {
    Pgid id = ids_[i];
    if (id <= 1) ThrowFatal(Format("invalid page allocation: %d", id));
    if (previd == 0 || id - previd != 1) initial = id;
    if (id - initial + 1 == want) {
      const size_t first = i + 1 - want;
      // A run at the front is dropped by moving head_, which shifts no elements; a run further in
      // has to be erased from the vector.
      if (first == head_) {
        head_ += want;
      } else {
        ids_.erase(ids_.begin() + static_cast<ptrdiff_t>(first), ids_.begin() + static_cast<ptrdiff_t>(i + 1));
      }
      for (Pgid k = 0; k < want; ++k) cache_.erase(initial + k);
      allocs_[initial] = txid;
      return initial;
    }
    previd = id;
  }
  return 0;
}

void ArrayFreelist::compact() {
  if (head_ == 0) return;
  ids_.erase(ids_.begin(), ids_.begin() + static_cast<ptrdiff_t>(head_));
  head_ = 0;
}

void ArrayFreelist::Init(std::vector<Pgid> ids) {
  ids_ = std::move(ids);
  head_ = 0;
  reindex();
}

void ArrayFreelist::mergeSpans(std::vector<Pgid> ids) {
  if (ids.empty()) return;  // the merge would be the free list itself
  // Ids before head_ are already allocated; unless they are dropped first, the merge below would
  // make them free again.
  compact();
  std::sort(ids.begin(), ids.end());
  if (VerifyAsserts()) {
    for (size_t i = 1; i < ids_.size(); ++i) {
      if (ids_[i] == ids_[i - 1]) {
        ThrowFatal(Format("detected duplicated free page ID: %d in existing f.ids: %v", ids_[i], IdsText(ids_)));
      }
    }
    for (size_t i = 1; i < ids.size(); ++i) {
      if (ids[i] == ids[i - 1]) {
        ThrowFatal(Format("detected duplicated free ID: %d in ids: %v", ids[i], IdsText(ids)));
      }
    }
    for (Pgid id : ids) {
      if (std::binary_search(ids_.begin(), ids_.end(), id)) {
        ThrowFatal(Format("detected overlapped free page ID: %d between ids: %v and existing f.ids: %v", id,
                          IdsText(ids), IdsText(ids_)));
      }
    }
  }
  // cache_ needs no update, since these pages have been in it from the time they were freed.
  ids_ = MergePgids(ids_, ids);
}

// Hash-map kind.

int HashMapFreelist::FreeCount() const {
  if (VerifyAsserts()) {
    uint64_t slow = 0;
    for (const auto& [_, size] : forwardMap_) slow += size;
    if (slow != freePagesCount_) {
      ThrowAssert(Format("freePagesCount (%d) is out of sync with free pages map (%d)", freePagesCount_, slow));
    }
  }
  return static_cast<int>(freePagesCount_);
}

Pgid HashMapFreelist::Allocate(Txid txid, int n) {
  if (n <= 0) return 0;
  const uint64_t want = static_cast<uint64_t>(n);
  auto take = [&](Pgid start) {
    allocs_[start] = txid;
    for (uint64_t i = 0; i < want; ++i) cache_.erase(start + i);
    return start;
  };
  // A span of exactly the wanted size leaves no remainder, so it is tried before a larger one is
  // split.
  if (auto it = freemaps_.find(want); it != freemaps_.end() && !it->second.empty()) {
    Pgid start = *it->second.begin();
    if (start <= 1) ThrowFatal(Format("invalid page allocation: %d", start));
    delSpan(start, want);
    return take(start);
  }
  // Takes the first larger span the unordered map yields, not the smallest or lowest. Wanting 3
  // from the span of 8 at 20 returns 20 and leaves 5 pages at 23. An exact match was ruled out
  // above, so the remainder is never empty.
  for (auto& [size, set] : freemaps_) {
    if (size < want || set.empty()) continue;
    Pgid start = *set.begin();
    if (start <= 1) ThrowFatal(Format("invalid page allocation: %d", start));
    const uint64_t sz = size;  // delSpan may erase the map entry that holds `size`
    delSpan(start, sz);
    addSpan(start + want, sz - want);
    return take(start);
  }
  return 0;
}

void HashMapFreelist::addSpan(Pgid start, uint64_t size) {
  backwardMap_[start - 1 + size] = size;
  forwardMap_[start] = size;
  freemaps_[size].insert(start);
  freePagesCount_ += size;
}

// size must be the span's recorded size, because it locates both the backwardMap_ key and the
// freemaps_ set.
void HashMapFreelist::delSpan(Pgid start, uint64_t size) {
  forwardMap_.erase(start);
  backwardMap_.erase(start + size - 1);
  auto it = freemaps_.find(size);
  if (it != freemaps_.end()) {
    it->second.erase(start);
    if (it->second.empty()) freemaps_.erase(it);
  }
  freePagesCount_ -= size;
}

// Joins the pages start to end with free neighbours, so that spans never touch. With 3-5 and 9-10
// free, adding 6-8 finds size 3 under last page 5 and size 2 under first page 9, and stores one
// span of 8 at 3.
void HashMapFreelist::mergeWithExistingSpan(Pgid start, Pgid end) {
  Pgid new_start = start;
  uint64_t new_size = end - start + 1;
  if (auto it = backwardMap_.find(start - 1); it != backwardMap_.end()) {
    uint64_t prev = it->second;
    Pgid prev_start = start - prev;
    delSpan(prev_start, prev);
    new_start -= prev;
    new_size += prev;
  }
  if (auto it = forwardMap_.find(end + 1); it != forwardMap_.end()) {
    uint64_t next = it->second;
    delSpan(end + 1, next);
    new_size += next;
  }
  addSpan(new_start, new_size);
}

// Expands all three maps into page sets, which must be equal and free of duplicates, then checks
// that the sorted ids neither repeat nor overlap them. The cost grows with the number of free
// pages, so it runs only under VerifyAsserts.
void HashMapFreelist::verifyMaps(const std::vector<Pgid>& ids) const {
  auto expand = [](const std::unordered_map<Pgid, uint64_t>& m, bool backward, const char* name,
                   const std::string& dump) {
    std::set<Pgid> out;
    for (const auto& [k, size] : m) {
      Pgid start = backward ? k - size + 1 : k;
      for (uint64_t i = 0; i < size; ++i) {
        if (!out.insert(start + i).second) {
          ThrowFatal(Format("detected duplicated free page ID: %d in f.%s: %v", start + i, name, dump));
        }
      }
    }
    return out;
  };
  std::string dump = Format("%d spans", forwardMap_.size());
  std::set<Pgid> fm;
  for (const auto& [size, set] : freemaps_) {
    for (Pgid s : set) {
      for (uint64_t i = 0; i < size; ++i) {
        if (!fm.insert(s + i).second) {
          ThrowFatal(Format("detected duplicated free page ID: %d in f.freemaps: %v", s + i, dump));
        }
      }
    }
  }
  std::set<Pgid> fw = expand(forwardMap_, false, "forwardMap", dump);
  std::set<Pgid> bw = expand(backwardMap_, true, "backwardMap", dump);
  if (fm != fw) ThrowFatal(Format("Detected mismatch, f.freemaps: %v, f.forwardMap: %v", dump, dump));
  if (fm != bw) ThrowFatal(Format("Detected mismatch, f.freemaps: %v, f.backwardMap: %v", dump, dump));
  for (size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] == ids[i - 1]) ThrowFatal(Format("detected duplicated free ID: %d in ids: %v", ids[i], IdsText(ids)));
  }
  for (Pgid id : ids) {
    if (fm.count(id) != 0) {
      ThrowFatal(Format("detected overlapped free page ID: %d between ids: %v and existing f.freemaps: %v", id,
                        IdsText(ids), dump));
    }
  }
}

// Cuts the sorted ids into runs of consecutive pages and merges each as a whole: [4, 5, 9] gives
// 4-5 and 9-9. The last run has no gap after it and is merged after the loop.
void HashMapFreelist::mergeSpans(std::vector<Pgid> ids) {
  if (ids.empty()) return;
  std::sort(ids.begin(), ids.end());
  if (VerifyAsserts()) verifyMaps(ids);
  Pgid start = ids[0];
  Pgid prev = ids[0];
  for (size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] == prev + 1) {
      prev = ids[i];
      continue;
    }
    mergeWithExistingSpan(start, prev);
    start = prev = ids[i];
  }
  mergeWithExistingSpan(start, prev);
}

void HashMapFreelist::Init(std::vector<Pgid> ids) {
  freePagesCount_ = 0;
  freemaps_.clear();
  forwardMap_.clear();
  backwardMap_.clear();
  if (ids.empty()) return;
  for (size_t i = 1; i < ids.size(); ++i) {
    // The loop below finds runs by comparing neighbours, so unsorted ids would split one run into
    // spans that touch.
    if (ids[i] < ids[i - 1]) ThrowFatal("pgids not sorted");
  }
  Pgid start = ids[0];
  uint64_t size = 1;
  for (size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] == ids[i - 1] + 1) {
      size++;
    } else {
      addSpan(start, size);
      size = 1;
      start = ids[i];
    }
  }
  if (size != 0 && start != 0) addSpan(start, size);
  reindex();
}

std::vector<Pgid> HashMapFreelist::freePageIds() const {
  std::vector<Pgid> out;
  if (freePagesCount_ == 0) return out;
  std::vector<Pgid> starts;
  starts.reserve(forwardMap_.size());
  for (const auto& [s, _] : forwardMap_) starts.push_back(s);
  // forwardMap_ has no order of its own; sorting the starts is enough for an ascending result, as
  // spans do not overlap.
  std::sort(starts.begin(), starts.end());
  out.reserve(freePagesCount_);
  for (Pgid s : starts) {
    uint64_t size = forwardMap_.at(s);
    for (uint64_t i = 0; i < size; ++i) out.push_back(s + i);
  }
  return out;
}

std::unique_ptr<Freelist> NewFreelist(const std::string& type) {
  if (type == "hashmap") return std::make_unique<HashMapFreelist>();
  return std::make_unique<ArrayFreelist>();
}

}  // namespace vornkv::detail
