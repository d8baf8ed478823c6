#pragma once
// InodeList: the sorted elements of one node of a writing transaction. A node read from a page holds
// one run of elements. A long transaction that puts many keys into one node (a large import into a
// young tree) would shift the whole list on every insert; the list therefore splits a run that grows
// past twice kMaxRun into halves, so that an insert shifts one run; elements added at the end start a
// new run once the last one is full. Indexes count across runs.

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "vornkv/page.h"

namespace vornkv::detail {

class InodeList {
 public:
  static constexpr size_t kMaxRun = 32;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Callers keep the index below size() and the list non-empty for front and back.
  const Inode& operator[](size_t i) const {
    if (more_.empty()) return first_[i];
    auto [k, off] = locate(i);
    return run(k)[off];
  }
  // Replaces element i.
  void set(size_t i, const Inode& v) {
    auto [k, off] = locate(i);
    std::vector<Inode>& r = runRef(k);
    r[off] = v;
    if (off + 1 == r.size()) backs_[k] = v.key;
  }
  // Calls f on every element, which may change it but not the order.
  template <class F>
  void update(F f) {
    for (size_t k = 0; k < runCount(); ++k) {
      for (Inode& in : runRef(k)) f(in);
    }
    rebuildBacks();
  }
  const Inode& front() const { return first_.front(); }
  const Inode& back() const { return more_.empty() ? first_.back() : more_.back().back(); }

  // Inserts v so that it has index i (0 <= i <= size()).
  void insert(size_t i, const Inode& v);
  void erase(size_t i);
  // Replaces the elements by the list given.
  void assign(std::vector<Inode> v) {
    first_ = std::move(v);
    more_.clear();
    starts_.clear();
    size_ = first_.size();
    rebuildBacks();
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
  size_t size_ = 0;
  void rebuildBacks() {
    backs_.clear();
    for (size_t k = 0; k < runCount(); ++k) backs_.push_back(run(k).back().key);
  }
};

}  // namespace vornkv::detail
