#pragma once
// PgidMap: a hash map from page ids to small values, in one array with linear probing. A commit
// inserts and erases an entry per page it touches in several such maps (nodes by page, buffers by page,
// the free list's records); a map that allocates a node per entry spends most of that time in the
// allocator. PgidSet is the same without values.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vornkv::detail {

template <class V>
class PgidMap {
 public:
  using Key = uint64_t;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t count(Key k) const { return find(k) != nullptr ? 1 : 0; }

  const V* find(Key k) const {
    if (k == kEmpty) return hasEmptyKey_ ? &emptyKeyValue_ : nullptr;
    if (slots_.empty()) return nullptr;
    for (size_t i = Hash(k) & mask();; i = (i + 1) & mask()) {
      if (slots_[i].key == k) return &slots_[i].value;
      if (slots_[i].key == kEmpty) return nullptr;
    }
  }
  V* find(Key k) { return const_cast<V*>(std::as_const(*this).find(k)); }

  // The value of k; throws std::out_of_range when k is absent.
  const V& at(Key k) const {
    const V* v = find(k);
    if (v == nullptr) throw std::out_of_range("page id not in map");
    return *v;
  }

  // The value of k, inserted value-initialized when absent.
  V& operator[](Key k) {
    if (k == kEmpty) {
      if (!hasEmptyKey_) {
        hasEmptyKey_ = true;
        emptyKeyValue_ = V{};
        ++size_;
      }
      return emptyKeyValue_;
    }
    if ((size_ + 1) * 2 > slots_.size()) Grow();
    size_t i = Hash(k) & mask();
    for (; slots_[i].key != kEmpty; i = (i + 1) & mask()) {
      if (slots_[i].key == k) return slots_[i].value;
    }
    slots_[i].key = k;
    slots_[i].value = V{};
    ++size_;
    return slots_[i].value;
  }
  void insert(Key k) { (*this)[k]; }

  // Removes k; whether it was there.
  bool erase(Key k) {
    if (k == kEmpty) {
      if (!hasEmptyKey_) return false;
      hasEmptyKey_ = false;
      --size_;
      return true;
    }
    if (slots_.empty()) return false;
    size_t i = Hash(k) & mask();
    for (; slots_[i].key != k; i = (i + 1) & mask()) {
      if (slots_[i].key == kEmpty) return false;
    }
    // Shift later entries of the probe sequence back, so that no lookup meets a hole before its key.
    for (size_t j = (i + 1) & mask(); slots_[j].key != kEmpty; j = (j + 1) & mask()) {
      const size_t home = Hash(slots_[j].key) & mask();
      const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (stays) continue;
      slots_[i] = std::move(slots_[j]);
      i = j;
    }
    slots_[i].key = kEmpty;
    --size_;
    return true;
  }

  // Removes every entry for which pred(key, value) holds.
  template <class P>
  void eraseIf(P&& pred) {
    std::vector<Key> doomed;
    forEach([&](Key k, const V& v) {
      if (pred(k, v)) doomed.push_back(k);
    });
    for (Key k : doomed) erase(k);
  }

  // Calls f(key, value) for every entry, in no particular order.
  template <class F>
  void forEach(F&& f) const {
    if (hasEmptyKey_) f(kEmpty, emptyKeyValue_);
    for (const Slot& s : slots_) {
      if (s.key != kEmpty) f(s.key, s.value);
    }
  }

  // Empties the map and keeps its room.
  void clear() {
    for (Slot& s : slots_) s.key = kEmpty;
    hasEmptyKey_ = false;
    size_ = 0;
  }
  void reserve(size_t n) {
    while (n * 2 > slots_.size()) Grow();
  }

 private:
  // The one key that marks a free slot; an entry with it is kept beside the array.
  static constexpr Key kEmpty = ~Key{0};
  struct Slot {
    Key key = kEmpty;
    [[no_unique_address]] V value{};
  };

  static size_t Hash(Key k) {
    k *= 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(k ^ (k >> 29));
  }
  size_t mask() const { return slots_.size() - 1; }
  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    for (Slot& s : old) {
      if (s.key == kEmpty) continue;
      size_t i = Hash(s.key) & mask();
      while (slots_[i].key != kEmpty) i = (i + 1) & mask();
      slots_[i] = std::move(s);
    }
  }

  std::vector<Slot> slots_;  // empty, or a power of two in size
  size_t size_ = 0;
  bool hasEmptyKey_ = false;
  V emptyKeyValue_{};
};

struct NoValue {};
using PgidSet = PgidMap<NoValue>;

}  // namespace vornkv::detail
