#pragma once
// The received-keys filter of a DIFF synchronisation run: a cuckoo filter (16-bit fingerprints, four
// slots per bucket) that answers whether a key may have been received. It never forgets a key it
// accepted: a fingerprint that the eviction walk leaves without a slot is kept in a small stash
// beside the buckets. KeyFilter chains such filters, opening one of twice the room whenever the last
// one holds as many keys as it was sized for, so that any number of keys fits.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::eds::datasync {

class CuckooFilter {
 public:
  // Room for about `capacity` keys.
  explicit CuckooFilter(uint64_t capacity);

  void Insert(std::string_view key);
  // True when the key may have been inserted (false positives are possible, false negatives are not).
  bool Lookup(std::string_view key) const;
  uint64_t Count() const { return count_; }
  uint64_t Capacity() const { return capacity_; }
  // Fingerprints held beside the buckets, for the tests.
  size_t StashSize() const { return stash_.size(); }

 private:
  static constexpr int kSlots = 4;
  static constexpr int kMaxKicks = 500;
  struct Bucket {
    uint16_t fp[kSlots] = {0, 0, 0, 0};
  };
  uint64_t Index(uint64_t h) const { return h & mask_; }
  uint64_t AltIndex(uint64_t i, uint16_t fp) const;
  bool Place(uint64_t i, uint16_t fp);
  bool Has(uint64_t i, uint16_t fp) const;
  // The lower of a fingerprint's two bucket indexes: the same for both, so it names the pair.
  uint64_t PairIndex(uint64_t i, uint16_t fp) const { return std::min(i, AltIndex(i, fp)); }

  std::vector<Bucket> buckets_;
  std::vector<std::pair<uint64_t, uint16_t>> stash_;  // (PairIndex, fingerprint)
  uint64_t mask_ = 0;
  uint64_t count_ = 0;
  uint64_t capacity_ = 0;
  uint64_t victim_seed_ = 0x9e3779b97f4a7c15ull;
};

class KeyFilter {
 public:
  // The first filter's room; later ones double it.
  explicit KeyFilter(uint64_t capacity);
  void Insert(std::string_view key);
  bool Lookup(std::string_view key) const;
  uint64_t Count() const;
  size_t Filters() const { return filters_.size(); }

 private:
  std::vector<std::unique_ptr<CuckooFilter>> filters_;
};

}  // namespace ostrel::eds::datasync
