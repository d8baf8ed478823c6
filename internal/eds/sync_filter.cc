/*
 * Keeps an approximate set of keys as 16-bit fingerprints: a lookup may report a key that was
 * never inserted, but does not miss one that was. KeyFilter chains cuckoo filters, inserting into
 * the newest and asking each on lookup. The DIFF pass deletes what Lookup denies, so a false match
 * merely keeps a stale record.
 */
#include "internal/eds/sync_filter.h"

#include <xxhash.h>

#include <algorithm>

namespace ostrel::eds::datasync {

namespace {
uint64_t NextPow2(uint64_t v) {
  uint64_t p = 1;
  while (p < v) p <<= 1;
  return p;
}
uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}
}  // namespace

CuckooFilter::CuckooFilter(uint64_t capacity) {
  // A load of at most about 95 % keeps insertions cheap; one bucket at the least.
  const uint64_t want = capacity / kSlots + capacity / (kSlots * 16) + 1;
  // A power of two lets mask_ stand for the modulo, and makes AltIndex its own inverse, leading
  // from either bucket to the other.
  const uint64_t n = NextPow2(want);
  buckets_.resize(n);
  mask_ = n - 1;
  capacity_ = capacity;
}

uint64_t CuckooFilter::AltIndex(uint64_t i, uint16_t fp) const { return (i ^ Mix(fp)) & mask_; }

bool CuckooFilter::Has(uint64_t i, uint16_t fp) const {
  const Bucket& b = buckets_[i];
  for (uint16_t f : b.fp) {
    if (f == fp) return true;
  }
  return false;
}

bool CuckooFilter::Place(uint64_t i, uint16_t fp) {
  Bucket& b = buckets_[i];
  for (uint16_t& f : b.fp) {
    if (f == 0) {
      f = fp;
      return true;
    }
  }
  return false;
}

void CuckooFilter::Insert(std::string_view key) {
  const uint64_t h = XXH3_64bits(key.data(), key.size());
  uint16_t fp = static_cast<uint16_t>(h >> 48);
  // Lookup must make the same replacement, or such keys would not be found.
  if (fp == 0) fp = 1;  // 0 marks an empty slot
  uint64_t i1 = Index(h);
  uint64_t i2 = AltIndex(i1, fp);
  ++count_;
  if (Place(i1, fp) || Place(i2, fp)) return;
  // Evict fingerprints along a random walk; the evicted one moves to its other bucket.
  uint64_t i = (victim_seed_ & 1) ? i1 : i2;
  for (int kick = 0; kick < kMaxKicks; ++kick) {
    victim_seed_ = Mix(victim_seed_ + kick);
    const int slot = static_cast<int>(victim_seed_ % kSlots);
    // The old occupant is now in hand and i is still its bucket, so AltIndex finds its other
    // bucket without the key.
    std::swap(fp, buckets_[i].fp[slot]);
    i = AltIndex(i, fp);
    if (Place(i, fp)) return;
  }
  // The walk ended with a fingerprint in hand (the new key's or one it held) that has no slot.
  stash_.emplace_back(PairIndex(i, fp), fp);
}

bool CuckooFilter::Lookup(std::string_view key) const {
  const uint64_t h = XXH3_64bits(key.data(), key.size());
  uint16_t fp = static_cast<uint16_t>(h >> 48);
  if (fp == 0) fp = 1;
  const uint64_t i1 = Index(h);
  if (Has(i1, fp) || Has(AltIndex(i1, fp), fp)) return true;
  const uint64_t pair = PairIndex(i1, fp);
  for (const auto& [p, f] : stash_) {
    if (p == pair && f == fp) return true;
  }
  return false;
}

KeyFilter::KeyFilter(uint64_t capacity) {
  // The floor also keeps the capacity above zero, which doubling could never grow.
  filters_.push_back(std::make_unique<CuckooFilter>(std::max<uint64_t>(capacity, 1024)));
}

void KeyFilter::Insert(std::string_view key) {
  // Full filters stay as they are and a larger one takes over, for example 1024, then 2048, then
  // 4096 keys.
  if (filters_.back()->Count() >= filters_.back()->Capacity()) {
    filters_.push_back(std::make_unique<CuckooFilter>(filters_.back()->Capacity() * 2));
  }
  filters_.back()->Insert(key);
}

bool KeyFilter::Lookup(std::string_view key) const {
  for (const auto& f : filters_) {
    if (f->Lookup(key)) return true;
  }
  return false;
}

uint64_t KeyFilter::Count() const {
  uint64_t n = 0;
  for (const auto& f : filters_) n += f->Count();
  return n;
}

}  // namespace ostrel::eds::datasync
