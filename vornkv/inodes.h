#pragma once
// InodeList: the sorted elements of one node of a writing transaction. A node read from a page holds
// one run of elements. A long transaction that puts many keys into one node (a large import into a
// young tree) would shift the whole list on every insert; the list therefore splits a run that grows
// past twice kMaxRun into halves, so that an insert shifts one run; elements added at the end start a
// new run once the last one is full. Indexes count across runs.
//
// The keys of one node mostly share a long prefix (a type and the start of an id), past which they
// differ early. The list keeps a prefix that all its keys share and, in each element, the four bytes
// that follow it (Inode::word): a search compares these numbers, which lie in the element array, and
// reads a key itself only where two words tie. The prefix only shrinks while elements come and go (an
// element that shares less of it rewrites every word), so it stays shared by every key.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornkv/page.h"

namespace vornkv::detail {

class InodeList {
 public:
  static constexpr size_t kMaxRun = 32;
  // The longest prefix kept: a longer shared one is kept cut to this length.
  static constexpr size_t kMaxPrefix = 128;

  // Four bytes of key from `at` on as a big-endian number, zeros past the key's end. Of two keys that
  // share their first `at` bytes, the one with the smaller word is the smaller key; equal words leave
  // the order open.
  static uint32_t WordOf(std::string_view key, size_t at) {
    uint32_t w = 0;
    if (key.size() >= at + 4) {
      std::memcpy(&w, key.data() + at, 4);
    } else if (key.size() > at) {
      std::memcpy(&w, key.data() + at, key.size() - at);
    }
    return __builtin_bswap32(w);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Callers keep the index below size() and the list non-empty for front and back.
  const Inode& operator[](size_t i) const {
    if (more_.empty()) return first_[i];
    auto [k, off] = locate(i);
    return run(k)[off];
  }
  // Replaces element i (by an element that keeps the order).
  void set(size_t i, const Inode& v) {
    Inode e = v;
    if (size_ == 1) {
      prefix_.assign(e.key.substr(0, kMaxPrefix));
      e.word = WordOf(e.key, prefix_.size());
    } else {
      admit(e);
    }
    auto [k, off] = locate(i);
    std::vector<Inode>& r = runRef(k);
    r[off] = e;
    if (off + 1 == r.size()) {
      backs_[k] = e.key;
      backWords_[k] = e.word;
    }
  }
  // Calls f on every element, which may change it but not the order.
  template <class F>
  void update(F f) {
    for (size_t k = 0; k < runCount(); ++k) {
      for (Inode& in : runRef(k)) f(in);
    }
    resetPrefix();
  }
  const Inode& front() const { return first_.front(); }
  const Inode& back() const { return more_.empty() ? first_.back() : more_.back().back(); }

  // Inserts v so that it has index i (0 <= i <= size()).
  void insert(size_t i, const Inode& v);
  void erase(size_t i);
  // Replaces the elements by the list given, in order.
  void assign(std::vector<Inode> v) {
    first_ = std::move(v);
    more_.clear();
    starts_.clear();
    size_ = first_.size();
    resetPrefix();
  }
  // The same, for elements taken from a list whose prefix was `prefix` (a part of a node being split):
  // their words stay as they are.
  void assign(std::vector<Inode> v, std::string_view prefix) {
    first_ = std::move(v);
    more_.clear();
    starts_.clear();
    size_ = first_.size();
    prefix_.assign(size_ == 0 ? std::string_view() : prefix);
    rebuildBacks();
  }
  // Takes the longest prefix the keys share, when it is longer than the one kept (as after a split,
  // whose parts cover narrower ranges of keys), so that the words tell more keys apart.
  void sharpen() {
    if (size_ == 0) return;
    const size_t l = SharedPrefix(front().key, back().key, prefix_.size());
    if (l == prefix_.size()) return;
    prefix_.assign(front().key.substr(0, l));
    reword();
  }
  // Appends the elements of o, all of whose keys follow this list's.
  void append(const InodeList& o);
  // Takes the runs, leaving this list empty.
  std::vector<std::vector<Inode>> takeRuns();
  // Takes the first run's memory, emptied, for another list to fill; leaves this list empty.
  std::vector<Inode> releaseFirst() {
    std::vector<Inode> v = std::move(first_);
    v.clear();
    first_ = {};
    more_.clear();
    starts_.clear();
    backs_.clear();
    backWords_.clear();
    prefix_.clear();
    size_ = 0;
    return v;
  }
  // The one run holding every element, or null when there are several (or none).
  const std::vector<Inode>* singleRun() const { return more_.empty() && !first_.empty() ? &first_ : nullptr; }
  size_t runCount() const { return first_.empty() ? 0 : 1 + more_.size(); }
  const std::vector<Inode>& run(size_t k) const { return k == 0 ? first_ : more_[k - 1]; }
  size_t runStart(size_t k) const { return k == 0 ? 0 : starts_[k - 1]; }
  // The last key of run k (the runs' last keys lie together, for searches over the runs).
  std::string_view runBack(size_t k) const { return backs_[k]; }
  const std::vector<std::string_view>& runBacks() const { return backs_; }
  // The words of the runs' last elements, beside them.
  const std::vector<uint32_t>& runBackWords() const { return backWords_; }
  // A prefix every key of the list starts with; the words are read past it.
  std::string_view prefix() const { return prefix_; }

  template <class L, class I>
  class Iter {
   public:
    Iter(L* l, size_t k, size_t off) : l_(l), k_(k), off_(off) {}
    I& operator*() const { return l_->runRef(k_)[off_]; }
    I* operator->() const { return &l_->runRef(k_)[off_]; }
    Iter& operator++() {
      if (++off_ == l_->run(k_).size()) {
        ++k_;
        off_ = 0;
      }
      return *this;
    }
    bool operator==(const Iter& o) const { return k_ == o.k_ && off_ == o.off_; }
    bool operator!=(const Iter& o) const { return !(*this == o); }

   private:
    L* l_;
    size_t k_, off_;
  };
  using iterator = Iter<InodeList, Inode>;
  using const_iterator = Iter<const InodeList, const Inode>;
  const_iterator begin() const { return {this, 0, 0}; }
  const_iterator end() const { return {this, runCount(), 0}; }

 private:
  std::vector<Inode>& runRef(size_t k) { return k == 0 ? first_ : more_[k - 1]; }
  const std::vector<Inode>& runRef(size_t k) const { return run(k); }
  // (run, offset) of index i.
  std::pair<size_t, size_t> locate(size_t i) const {
    if (more_.empty()) return {0, i};
    const size_t k = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), i) - starts_.begin());
    return {k, i - runStart(k)};
  }

  // The first run is held directly, so that a node read from a page (one run) allocates only its
  // elements. No run is empty; first_ is empty only when the list is. starts_[k] is the index of the
  // first element of more_[k].
  std::vector<Inode> first_;
  std::vector<std::vector<Inode>> more_;
  std::vector<size_t> starts_;
  std::vector<std::string_view> backs_;  // backs_[k]: the key of run k's last element
  std::vector<uint32_t> backWords_;      // backWords_[k]: its word
  std::string prefix_;                   // empty when the list is
  size_t size_ = 0;
  void rebuildBacks() {
    backs_.clear();
    backWords_.clear();
    for (size_t k = 0; k < runCount(); ++k) {
      backs_.push_back(run(k).back().key);
      backWords_.push_back(run(k).back().word);
    }
  }
  // Sets e's word for this list, first cutting the prefix to what e's key shares with it (which then
  // rewrites every word). The list is not empty.
  void admit(Inode& e) {
    const size_t l = SharedPrefix(prefix_, e.key, 0);
    if (l < prefix_.size()) {
      prefix_.resize(l);
      reword();
    }
    e.word = WordOf(e.key, prefix_.size());
  }
  // The prefix of the first and the last key (which every key between them shares), and every word.
  void resetPrefix() {
    prefix_.clear();
    if (size_ > 0) prefix_.assign(front().key.substr(0, SharedPrefix(front().key, back().key, 0)));
    reword();
  }
  // The length of the prefix a and b share (at most kMaxPrefix), of which the first `from` bytes are
  // known to be shared.
  static size_t SharedPrefix(std::string_view a, std::string_view b, size_t from) {
    const size_t n = std::min({a.size(), b.size(), kMaxPrefix});
    size_t l = std::min(from, n);
    while (l < n && a[l] == b[l]) ++l;
    return l;
  }
  void reword() {
    for (size_t k = 0; k < runCount(); ++k) {
      for (Inode& in : runRef(k)) in.word = WordOf(in.key, prefix_.size());
    }
    rebuildBacks();
  }
};

}  // namespace vornkv::detail
