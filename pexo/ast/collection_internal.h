#pragma once
// The storage shared by sets and objects: a member list in insertion order, a hash index over it and
// a lazily built ordered view.
//
// Invariants:
//   (1) Every member appears once in `items_`; its position never changes (members are never removed).
//   (2) With more than kLinearMax members, `slots_` holds each position once, found by probing linearly
//       from the member's hash; with fewer, lookups scan the cached hashes and `slots_` is empty.
//   (3) When `order_` is set, it holds every position once, in the value order of the members' keys.
//       It is reset by every insertion of a new member. Readers build it on the first ordered read
//       and publish it with a compare-and-swap; when two readers race, the first published view wins
//       and the other is dropped. No lock is held while sorting, because the comparisons may sort the
//       members' own nested sets and objects.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "pexo/ast/function_ref.h"

namespace pexo::ast::detail {

inline uint32_t SlotOf(int64_t h, uint32_t shift) {
  return static_cast<uint32_t>((static_cast<uint64_t>(h) * 0x9E3779B97F4A7C15ull) >> shift);
}

template <class Item>
class HashedList {
 public:
  static constexpr uint32_t kLinearMax = 8;
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;

  HashedList() = default;
  explicit HashedList(size_t capacity) { Reserve(capacity); }
  HashedList(const HashedList&) = delete;
  HashedList& operator=(const HashedList&) = delete;
  ~HashedList() { delete[] order_.load(std::memory_order_relaxed); }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Item& operator[](size_t i) const { return items_[i]; }
  Item& operator[](size_t i) { return items_[i]; }
  const Item* begin() const { return items_.data(); }
  const Item* end() const { return items_.data() + items_.size(); }

  void Reserve(size_t n) {
    items_.reserve(n);
    if (n > kLinearMax) Rehash(SlotsFor(n));
  }

  // The position of the member with hash h that `match` accepts, or -1.
  template <class Match>
  int64_t Lookup(int64_t h, const Match& match) const {
    const uint32_t n = static_cast<uint32_t>(items_.size());
    if (slots_ == nullptr) {
      for (uint32_t i = 0; i < n; ++i) {
        if (items_[i].hash == h && match(items_[i])) return i;
      }
      return -1;
    }
    const uint32_t mask = mask_;
    for (uint32_t s = SlotOf(h, shift_);; s = (s + 1) & mask) {
      const uint32_t pos = slots_[s];
      if (pos == kEmpty) return -1;
      if (items_[pos].hash == h && match(items_[pos])) return pos;
    }
  }

  // Appends a member known to be absent. Resets the ordered view.
  void PushBack(Item item) {
    const int64_t h = item.hash;
    items_.push_back(std::move(item));
    const uint32_t pos = static_cast<uint32_t>(items_.size() - 1);
    delete[] order_.exchange(nullptr, std::memory_order_relaxed);
    if (slots_ == nullptr) {
      if (items_.size() > kLinearMax) Rehash(SlotsFor(items_.size()));
      return;
    }
    if ((items_.size()) * 2 > static_cast<size_t>(mask_) + 1) {
      Rehash((mask_ + 1) * 2);
      return;
    }
    Place(h, pos);
  }

  // The positions in the value order of `less` (see invariant 3).
  template <class Less>
  const uint32_t* Ordered(const Less& less) const {
    if (const uint32_t* o = order_.load(std::memory_order_acquire)) return o;
    const size_t n = items_.size();
    uint32_t* o = new uint32_t[n == 0 ? 1 : n];
    for (uint32_t i = 0; i < n; ++i) o[i] = i;
    std::sort(o, o + n, [&](uint32_t a, uint32_t b) { return less(items_[a], items_[b]); });
    uint32_t* expected = nullptr;
    if (order_.compare_exchange_strong(expected, o, std::memory_order_acq_rel)) return o;
    delete[] o;
    return expected;
  }
  bool IsSorted() const { return order_.load(std::memory_order_acquire) != nullptr; }
  // The positions in the current order: the ordered view when built, else nullptr (insertion order).
  const uint32_t* CurrentOrder() const { return order_.load(std::memory_order_acquire); }

 private:
  static uint32_t SlotsFor(size_t n) {
    uint32_t s = 16;
    while (s < n * 2) s *= 2;
    return s;
  }
  void Rehash(uint32_t nslots) {
    slots_.reset(new uint32_t[nslots]);
    mask_ = nslots - 1;
    shift_ = 64 - static_cast<uint32_t>(__builtin_ctz(nslots));
    std::fill(slots_.get(), slots_.get() + nslots, kEmpty);
    for (uint32_t i = 0; i < items_.size(); ++i) Place(items_[i].hash, i);
  }
  void Place(int64_t h, uint32_t pos) {
    uint32_t s = SlotOf(h, shift_);
    while (slots_[s] != kEmpty) s = (s + 1) & mask_;
    slots_[s] = pos;
  }

  std::vector<Item> items_;
  std::unique_ptr<uint32_t[]> slots_;
  uint32_t mask_ = 0;
  uint32_t shift_ = 64;
  mutable std::atomic<uint32_t*> order_{nullptr};
};

}  // namespace pexo::ast::detail
