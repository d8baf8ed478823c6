#pragma once
// The received-keys filter of a DIFF synchronisation run: a cuckoo filter (16-bit fingerprints, four
// slots per bucket) that answers whether a key may have been received. It never forgets a key it
// accepted; a key it cannot place (the filter is full) is refused, and the filter then remembers
// that it is incomplete, so that the run can tell that its answers no longer cover every key.

#include <cstdint>
#include <string_view>
#include <vector>

namespace ostrel::eds::datasync {

class CuckooFilter {
 public:
  // Room for about `capacity` keys.
  explicit CuckooFilter(uint64_t capacity);

  // False when the key could not be placed; the filter is then incomplete.
  bool Insert(std::string_view key);
  // True when the key may have been inserted (false positives are possible, false negatives are not).
  bool Lookup(std::string_view key) const;
  // True once an insertion was refused.
  bool Incomplete() const { return incomplete_; }
  uint64_t Count() const { return count_; }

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

  std::vector<Bucket> buckets_;
  uint64_t mask_ = 0;
  uint64_t count_ = 0;
  uint64_t victim_seed_ = 0x9e3779b97f4a7c15ull;
  bool incomplete_ = false;
};

}  // namespace ostrel::eds::datasync
