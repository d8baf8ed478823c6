#pragma once
// The storage shared by sets and objects: a member list in insertion order, a hash index over it for
// large collections and a lazily built ordered view.
//
// Invariants:
//   (1) Every member appears once in the list; its position never changes (members are never removed).
//   (2) The list lives in room the owning record allocated right after itself, or room it was handed
//       later (its own heap block, or a record of a slab that the owner's traits give back), until it
//       outgrows that room, then on the heap.
//   (3) With more than kLinearMax members, `slots_` holds each position once, found by probing linearly
//       from the slot of the member's hash; with fewer, lookups scan the list and there is no index.
//       The index's mask and shift sit in one slot just before its first, so that a collection without
//       an index pays one pointer for it.
//   (4) When the order word is set, it gives every position once, in the value order of the members'
//       keys: packed into the word itself (up to kPackedMax members), else as an array it points to.
//       Every insertion of a new member clears it. Readers build it on the first ordered read and
//       publish it with a compare-and-swap; when two readers race, the first published view wins and
//       the other is dropped. No lock is held while sorting, because the comparisons may sort the
//       members' own nested sets and objects.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace pexo::ast::detail {

// Reads position i of an order word (see invariant 4); 0 stands for insertion order.
inline uint32_t OrderAt(uint64_t order, size_t i) {
  if (order == 0) return static_cast<uint32_t>(i);
  if (order & 1) return static_cast<uint32_t>((order >> (4 + 4 * i)) & 15);
  return reinterpret_cast<const uint32_t*>(order)[i];
}

// The 32 bits of a value hash an index keeps.
inline uint32_t Mix32(int64_t h) {
  const auto x = static_cast<uint64_t>(h);
  return static_cast<uint32_t>(x ^ (x >> 32));
}

// Traits gives `static int64_t Hash(const Item&)`, the value hash of a member (used when a list first
// grows an index), and, for lists handed room in a slab, `static void RoomGone(void*)`, which gives
// that room back once the list no longer uses it.
template <class Item, class Traits>
class HashedList {
 public:
  static constexpr uint32_t kLinearMax = 8;
  static constexpr uint32_t kPackedMax = 15;

  // `room` is space for `room_size` items that the owner allocated with itself (nullptr for none).
  HashedList(Item* room, uint32_t room_size) : items_(room), cap_(room == nullptr ? 0 : room_size) {}
  HashedList(const HashedList&) = delete;
  HashedList& operator=(const HashedList&) = delete;
  ~HashedList() {
    for (uint32_t i = 0; i < size_; ++i) items_[i].~Item();
    LetGoOfRoom();
    FreeSlots(slots_);
    FreeOrder(order_.load(std::memory_order_relaxed));
  }

  // Hands an empty list without room `size` items of room: a block of operator new that the list then
  // owns (`in_slab` false), or a record of a slab that Traits::RoomGone gives back.
  void AdoptRoom(Item* room, uint32_t size, bool in_slab) {
    items_ = room;
    cap_ = size | (in_slab ? kInSlab : kOnHeap);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Item& operator[](size_t i) const { return items_[i]; }
  Item& operator[](size_t i) { return items_[i]; }
  const Item* begin() const { return items_; }
  const Item* end() const { return items_ + size_; }

  // The position of the member with hash h that `match` accepts, or -1. Without an index every member
  // is offered to `match`, which compares cheaply first.
  template <class Match>
  int64_t Lookup(int64_t h, const Match& match) const {
    if (slots_ == nullptr) {
      for (uint32_t i = 0; i < size_; ++i) {
        if (match(items_[i])) return i;
      }
      return -1;
    }
    const uint32_t h32 = Mix32(h);
    const uint32_t mask = Mask();
    for (uint32_t s = SlotOf(h32);; s = (s + 1) & mask) {
      const Slot& slot = slots_[s];
      if (slot.pos1 == 0) return -1;
      if (slot.h32 == h32 && match(items_[slot.pos1 - 1])) return slot.pos1 - 1;
    }
  }

  // Appends a member known to be absent, whose value hash is h. Clears the ordered view. The rare
  // steps (growing the list, making or growing the index) are out of line, so that the common one
  // keeps its state in a few registers.
  void PushBack(Item item, int64_t h) {
    const uint32_t pos = size_;
    if (pos == (cap_ & kCapMask)) [[unlikely]]
      Grow();
    new (items_ + pos) Item(std::move(item));
    const uint32_t n = pos + 1;
    size_ = n;
    // Insertion runs while no reader uses the collection, so a plain load and store clear the view.
    if (const uint64_t o = order_.load(std::memory_order_relaxed); o != 0) [[unlikely]] {
      order_.store(0, std::memory_order_relaxed);
      FreeOrder(o);
    }
    Slot* slots = slots_;
    if (slots == nullptr) {
      if (n > kLinearMax) [[unlikely]]
        BuildIndex(SlotsFor(n));
      return;
    }
    // The index's header is read once: the stores of the insertion could otherwise make it read again.
    Slot head = slots[-1];
    if (static_cast<uint64_t>(n) * 2 > static_cast<uint64_t>(head.pos1) + 1) [[unlikely]] {
      Rehash((head.pos1 + 1) * 2);
      slots = slots_;
      head = slots[-1];
    }
    PlaceWith(slots, head, Mix32(h), pos);
  }

  // The order word of the value order of `less` (see invariant 4).
  template <class Less>
  uint64_t Ordered(const Less& less) const {
    if (const uint64_t o = order_.load(std::memory_order_acquire)) return o;
    const uint32_t n = size_;
    uint32_t small[kPackedMax];
    uint32_t* pos = n <= kPackedMax ? small : new uint32_t[n];
    for (uint32_t i = 0; i < n; ++i) pos[i] = i;
    std::sort(pos, pos + n, [&](uint32_t a, uint32_t b) { return less(items_[a], items_[b]); });
    uint64_t o;
    if (n <= kPackedMax) {
      o = 1;
      for (uint32_t i = 0; i < n; ++i) o |= static_cast<uint64_t>(pos[i]) << (4 + 4 * i);
    } else {
      o = reinterpret_cast<uint64_t>(pos);
    }
    uint64_t expected = 0;
    if (order_.compare_exchange_strong(expected, o, std::memory_order_acq_rel)) return o;
    FreeOrder(o);
    return expected;
  }
  // The current order word: the ordered view when built, else 0 (insertion order).
  uint64_t CurrentOrder() const { return order_.load(std::memory_order_acquire); }

 private:
  struct Slot {
    uint32_t pos1;  // position + 1; 0 marks a free slot
    uint32_t h32;
  };

  // Set in cap_ once the list has moved to the heap, or while it uses room in a slab.
  static constexpr uint32_t kOnHeap = 1u << 31;
  static constexpr uint32_t kInSlab = 1u << 30;
  static constexpr uint32_t kCapMask = kInSlab - 1;

  void LetGoOfRoom() {
    if (cap_ & kOnHeap) {
      ::operator delete(static_cast<void*>(items_));
    } else if (cap_ & kInSlab) {
      if constexpr (requires(void* p) { Traits::RoomGone(p); }) Traits::RoomGone(items_);
    }
  }

  static void FreeSlots(Slot* slots) {
    if (slots != nullptr) delete[](slots - 1);
  }
  static void FreeOrder(uint64_t o) {
    if (o != 0 && (o & 1) == 0) delete[] reinterpret_cast<uint32_t*>(o);
  }
  static uint32_t SlotsFor(size_t n) {
    uint32_t s = 16;
    while (s < n * 2) s *= 2;
    return s;
  }
  // The slot before the first holds the index's mask (in pos1) and shift (in h32).
  uint32_t Mask() const { return slots_[-1].pos1; }
  uint32_t SlotOf(uint32_t h32) const { return FirstSlot(slots_[-1], h32); }
  static uint32_t FirstSlot(Slot head, uint32_t h32) { return (h32 * 0x9E3779B1u) >> head.h32; }

  [[gnu::noinline]] void Grow() {
    const uint32_t old_cap = cap_ & kCapMask;
    const uint32_t cap = old_cap < 4 ? 4 : old_cap * 2;
    Item* fresh = static_cast<Item*>(::operator new(sizeof(Item) * cap));
    for (uint32_t i = 0; i < size_; ++i) {
      new (fresh + i) Item(std::move(items_[i]));
      items_[i].~Item();
    }
    LetGoOfRoom();
    items_ = fresh;
    cap_ = cap | kOnHeap;
  }
  void Allocate(uint32_t nslots) {
    Slot* block = new Slot[nslots + 1]();
    block[0] = Slot{nslots - 1, 32 - static_cast<uint32_t>(__builtin_ctz(nslots))};
    slots_ = block + 1;
  }
  [[gnu::noinline]] void BuildIndex(uint32_t nslots) {
    Allocate(nslots);
    for (uint32_t i = 0; i < size_; ++i) Place(Mix32(Traits::Hash(items_[i])), i);
  }
  [[gnu::noinline]] void Rehash(uint32_t nslots) {
    Slot* old = slots_;
    const uint32_t old_n = Mask() + 1;
    Allocate(nslots);
    for (uint32_t s = 0; s < old_n; ++s) {
      if (old[s].pos1 != 0) Place(old[s].h32, old[s].pos1 - 1);
    }
    FreeSlots(old);
  }
  void Place(uint32_t h32, uint32_t pos) { PlaceWith(slots_, slots_[-1], h32, pos); }
  // Place with the index and its header (mask, shift) in locals.
  static void PlaceWith(Slot* slots, Slot head, uint32_t h32, uint32_t pos) {
    const uint32_t mask = head.pos1;
    uint32_t s = FirstSlot(head, h32);
    while (slots[s].pos1 != 0) s = (s + 1) & mask;
    slots[s] = Slot{pos + 1, h32};
  }

  Item* items_;
  uint32_t size_ = 0;
  uint32_t cap_;  // the room for items, with kOnHeap
  Slot* slots_ = nullptr;
  mutable std::atomic<uint64_t> order_{0};
};

}  // namespace pexo::ast::detail
