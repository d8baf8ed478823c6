#include "vornkv/node.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "internal/core/format.h"
#include "vornkv/bucket.h"
#include "vornkv/db.h"
#include "vornkv/freelist.h"
#include "vornkv/tx.h"

namespace vornkv::detail {

using ostrel::Format;
using ostrel::OkStatus;
using ostrel::Status;

namespace {

size_t InodeSize(const Inode& in) { return kPageElementSize + in.key.size() + in.value.size(); }

}  // namespace

namespace {

size_t LowerBoundRun(const std::vector<Inode>& inodes, std::string_view key) {
  size_t lo = 0, hi = inodes.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (CompareKeys(inodes[mid].key, key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

size_t LowerBound(const InodeList& inodes, std::string_view key) {
  const size_t n = inodes.size();
  if (n > 0 && CompareKeys(inodes.back().key, key) < 0) return n;
  if (const std::vector<Inode>* r = inodes.singleRun()) return LowerBoundRun(*r, key);
  // The first run whose last key is not less than the key holds the answer.
  size_t lo = 0, hi = inodes.runCount();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (CompareKeys(inodes.run(mid).back().key, key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == inodes.runCount()) return n;
  return inodes.runStart(lo) + LowerBoundRun(inodes.run(lo), key);
}

size_t Node::size() const {
  size_t sz = kPageHeaderSize;
  if (const std::vector<Inode>* r = inodes.singleRun()) {
    for (const Inode& in : *r) sz += InodeSize(in);
    return sz;
  }
  for (const Inode& in : inodes) sz += InodeSize(in);
  return sz;
}

bool Node::sizeLessThan(size_t v) const {
  size_t sz = kPageHeaderSize;
  for (const Inode& in : inodes) {
    sz += InodeSize(in);
    if (sz >= v) return false;
  }
  return true;
}

Node* Node::childAt(int index) {
  if (isLeaf) ThrowFatal(Format("invalid childAt(%d) on a leaf node", index));
  return bucket->node(inodes[static_cast<size_t>(index)].pgid, this);
}

int Node::childIndex(const Node* child) const { return static_cast<int>(LowerBound(inodes, child->key)); }

Node* Node::nextSibling() {
  if (parent == nullptr) return nullptr;
  int index = parent->childIndex(this);
  if (index >= parent->numChildren() - 1) return nullptr;
  return parent->childAt(index + 1);
}

Node* Node::prevSibling() {
  if (parent == nullptr) return nullptr;
  int index = parent->childIndex(this);
  if (index == 0) return nullptr;
  return parent->childAt(index - 1);
}

void Node::removeChild(Node* target) {
  auto it = std::find(children.begin(), children.end(), target);
  if (it != children.end()) children.erase(it);
}

void Node::put(std::string_view oldKey, std::string_view newKey, std::string_view value, Pgid pg, uint32_t flags) {
  const Tx* tx = bucket->tx_;
  if (pg >= tx->meta_.pgid) ThrowFatal(Format("pgId (%d) above high water mark (%d)", pg, tx->meta_.pgid));
  if (oldKey.empty()) ThrowFatal("put: zero-length old key");
  if (newKey.empty()) ThrowFatal("put: zero-length new key");
  const size_t index = LowerBound(inodes, oldKey);
  const Inode in{flags, pg, newKey, value};
  if (index < inodes.size() && inodes[index].key == oldKey) {
    inodes[index] = in;
  } else {
    inodes.insert(index, in);
  }
}

void Node::del(std::string_view k) {
  size_t index = LowerBound(inodes, k);
  if (index >= inodes.size() || inodes[index].key != k) return;
  inodes.erase(index);
  unbalanced = true;
}

void Node::read(const Page* p, uint64_t span) {
  pgid = p->hdr.id;
  isLeaf = p->IsLeafPage();
  if (!isLeaf && !p->IsBranchPage()) {
    ThrowFatal(Format("invalid page type: %d: %x", p->hdr.id, p->hdr.flags));
  }
  std::vector<Inode> elems = bucket->tx_->TakeRun();
  ReadInodesFromPage(p, span, elems);
  inodes.assign(std::move(elems));
  dereferenced = false;
  bucket->tx_->mappedNodes_ = true;
  if (!inodes.empty()) {
    key = inodes[0].key;
    if (key.empty()) ThrowAssert("read: zero-length node key");
  } else {
    key = {};
  }
}

void Node::write(Page* p) const {
  if (p->hdr.count != 0 || p->hdr.flags != 0) ThrowAssert("node cannot be written into a not empty page");
  p->hdr.flags = isLeaf ? kLeafPageFlag : kBranchPageFlag;
  if (inodes.size() >= 0xFFFF) ThrowFatal(Format("inode overflow: %d (pgid=%d)", inodes.size(), p->hdr.id));
  p->hdr.count = static_cast<uint16_t>(inodes.size());
  if (p->hdr.count == 0) return;
  if (const std::vector<Inode>* r = inodes.singleRun()) {
    WriteInodesToPage(*r, p);
  } else {
    std::vector<Inode> all;
    all.reserve(inodes.size());
    for (const Inode& in : inodes) all.push_back(in);
    WriteInodesToPage(all, p);
  }
}

namespace {

// A position in the runs of an element list, read front to back.
struct RunPos {
  std::vector<std::vector<Inode>>* runs;
  size_t k = 0;
  size_t off = 0;
  const Inode& operator*() const { return (*runs)[k][off]; }
  void next() {
    if (++off == (*runs)[k].size()) {
      ++k;
      off = 0;
    }
  }
};

// True when the n elements from pos need fewer than v bytes as a page.
bool SizeLessThan(RunPos pos, size_t n, size_t v) {
  size_t sz = kPageHeaderSize;
  for (size_t i = 0; i < n; ++i, pos.next()) {
    sz += InodeSize(*pos);
    if (sz >= v) return false;
  }
  return true;
}

// Where the first node of a split of the n elements from pos ends, relative to pos.
size_t SplitIndex(RunPos pos, size_t n, size_t threshold) {
  size_t sz = kPageHeaderSize;
  size_t index = 0;
  for (size_t i = 0; i + kMinKeysPerPage < n; ++i, pos.next()) {
    index = i;
    const size_t elsize = InodeSize(*pos);
    if (i >= static_cast<size_t>(kMinKeysPerPage) && sz + elsize > threshold) break;
    sz += elsize;
  }
  return index;
}

// The n elements from pos as one list; pos moves past them, and runs it leaves behind are freed.
std::vector<Inode> Take(RunPos& pos, size_t n) {
  std::vector<Inode> out;
  out.reserve(n);
  while (n > 0) {
    std::vector<Inode>& r = (*pos.runs)[pos.k];
    const size_t c = std::min(n, r.size() - pos.off);
    const auto from = r.begin() + static_cast<ptrdiff_t>(pos.off);
    out.insert(out.end(), from, from + static_cast<ptrdiff_t>(c));
    n -= c;
    pos.off += c;
    if (pos.off == r.size()) {
      std::vector<Inode>().swap(r);
      ++pos.k;
      pos.off = 0;
    }
  }
  return out;
}

}  // namespace

// Breaks the node into page-sized nodes: the node itself first, then the new nodes left to right.
// Equivalent to applying splitTwo to each second half in turn, but carves the ranges out of the
// element list in one pass instead of copying the remainder at every step.
std::vector<Node*> Node::split(size_t pageSize) {
  std::vector<Node*> nodes{this};
  size_t left = inodes.size();
  if (left <= static_cast<size_t>(kMinKeysPerPage * 2) || sizeLessThan(pageSize)) return nodes;
  double fill = bucket->FillPercent;
  if (fill < kMinFillPercent) fill = kMinFillPercent;
  if (fill > kMaxFillPercent) fill = kMaxFillPercent;
  const size_t threshold = static_cast<size_t>(static_cast<double>(pageSize) * fill);
  std::vector<std::vector<Inode>> runs = inodes.takeRuns();
  RunPos pos{&runs};
  Node* cur = this;
  for (;;) {
    if (left <= static_cast<size_t>(kMinKeysPerPage * 2) || SizeLessThan(pos, left, pageSize)) {
      cur->inodes.assign(Take(pos, left));
      break;
    }
    const size_t index = SplitIndex(pos, left, threshold);
    cur->inodes.assign(Take(pos, index));
    if (cur->parent == nullptr) {
      cur->parent = bucket->tx_->NewNode(bucket, false);
      cur->parent->children.push_back(cur);
    }
    Node* next = bucket->tx_->NewNode(bucket, isLeaf);
    next->parent = cur->parent;
    next->dereferenced = dereferenced;
    cur->parent->children.push_back(next);
    bucket->tx_->stats_.Split.fetch_add(1);
    nodes.push_back(next);
    left -= index;
    cur = next;
  }
  return nodes;
}

Status Node::spill() {
  Tx* tx = bucket->tx_;
  if (spilled) return OkStatus();

  // By first key; a node without elements (only a damaged file makes one) sorts first. A split
  // leaves the children in order already.
  auto by_key = [](const Node* a, const Node* b) {
    if (a->inodes.empty() || b->inodes.empty()) return a->inodes.empty() && !b->inodes.empty();
    return CompareKeys(a->inodes.front().key, b->inodes.front().key) < 0;
  };
  if (!std::is_sorted(children.begin(), children.end(), by_key)) std::sort(children.begin(), children.end(), by_key);
  for (size_t i = 0; i < children.size(); ++i) {
    OSTREL_RETURN_IF_ERROR(children[i]->spill());
  }
  children.clear();

  const size_t pageSize = static_cast<size_t>(tx->pageSize_);
  auto write_out = [&](Node* n, size_t sz) -> Status {
    if (n->pgid > 0) {
      uint64_t span = 0;
      tx->db_->freelist_->Free(tx->meta_.txid, tx->page(n->pgid, &span));
      n->pgid = 0;
    }
    const int count = static_cast<int>((sz + pageSize - 1) / pageSize);
    auto buf = tx->allocate(count);
    if (!buf) return ostrel::Unexpected(buf.error());
    Page* p = (*buf)->page();
    if (p->hdr.id >= tx->meta_.pgid) {
      ThrowFatal(Format("pgid (%d) above high water mark (%d)", p->hdr.id, tx->meta_.pgid));
    }
    n->pgid = p->hdr.id;
    (*buf)->Use(sz);
    n->write(p);
    n->spilled = true;
    if (n->parent != nullptr) {
      if (n->inodes.empty()) ThrowAssert("spill: zero-length node key");
      std::string_view k = n->key;
      if (k.empty()) k = n->inodes.front().key;
      n->parent->put(k, n->inodes.front().key, {}, n->pgid, 0);
      n->key = n->inodes.front().key;
      if (n->key.empty()) ThrowAssert("spill: zero-length node key");
    }
    tx->stats_.Spill.fetch_add(1);
    return OkStatus();
  };
  // Most nodes fit one page and are written without a split.
  if (const size_t whole = size(); inodes.size() <= static_cast<size_t>(kMinKeysPerPage * 2) || whole < pageSize) {
    OSTREL_RETURN_IF_ERROR(write_out(this, whole));
  } else {
    for (Node* n : split(pageSize)) OSTREL_RETURN_IF_ERROR(write_out(n, n->size()));
  }

  if (parent != nullptr && parent->pgid == 0) {
    children.clear();
    return parent->spill();
  }
  return OkStatus();
}

void Node::rebalance() {
  if (!unbalanced) return;
  unbalanced = false;
  Tx* tx = bucket->tx_;
  tx->stats_.Rebalance.fetch_add(1);

  const int64_t threshold = static_cast<int64_t>(static_cast<double>(tx->pageSize_) * bucket->FillPercent) / 2;
  if (static_cast<int64_t>(size()) > threshold && static_cast<int>(inodes.size()) > minKeys()) return;

  if (parent == nullptr) {
    if (!isLeaf && inodes.size() == 1) {
      Node* child = bucket->node(inodes[0].pgid, this);
      isLeaf = child->isLeaf;
      inodes = child->inodes;
      dereferenced = child->dereferenced;
      children = child->children;
      for (const Inode& in : inodes) {
        if (Node* const* n = bucket->nodes_.find(in.pgid)) (*n)->parent = this;
      }
      child->parent = nullptr;
      bucket->nodes_.erase(child->pgid);
      child->free();
    }
    return;
  }

  if (numChildren() == 0) {
    parent->del(key);
    parent->removeChild(this);
    bucket->nodes_.erase(pgid);
    free();
    parent->rebalance();
    return;
  }

  if (parent->numChildren() < 2) ThrowAssert("parent must have at least 2 children");

  Node* left;
  Node* right;
  if (parent->childIndex(this) == 0) {
    left = this;
    right = nextSibling();
  } else {
    left = prevSibling();
    right = this;
  }
  for (const Inode& in : right->inodes) {
    if (Node* const* found = bucket->nodes_.find(in.pgid)) {
      Node* child = *found;
      if (child->parent != nullptr) child->parent->removeChild(child);
      child->parent = left;
      left->children.push_back(child);
    }
  }
  left->inodes.append(right->inodes);
  left->dereferenced = left->dereferenced && right->dereferenced;
  parent->del(right->key);
  parent->removeChild(right);
  bucket->nodes_.erase(right->pgid);
  right->free();
  parent->rebalance();
}

void Node::dereference() {
  Tx* tx = bucket->tx_;
  // Only bytes inside the old mapping need a copy; keys and values already held in the transaction's
  // own memory stay where they are.
  const char* lo = tx->db_->data_;
  const char* hi = lo + tx->db_->datasz_;
  auto mapped = [&](std::string_view b) { return !b.empty() && b.data() >= lo && b.data() < hi; };
  if (mapped(key)) key = tx->CopyBytes(key);
  // A node's elements come from the mapping only when it is read; once copied they stay copied.
  if (!dereferenced) {
    for (Inode& in : inodes) {
      if (in.key.empty()) ThrowAssert("dereference: zero-length inode key");
      if (mapped(in.key)) in.key = tx->CopyBytes(in.key);
      if (mapped(in.value)) in.value = tx->CopyBytes(in.value);
    }
    dereferenced = true;
  }
  for (Node* child : children) child->dereference();
  tx->stats_.NodeDeref.fetch_add(1);
}

void Node::free() {
  if (pgid == 0) return;
  Tx* tx = bucket->tx_;
  uint64_t span = 0;
  tx->db_->freelist_->Free(tx->meta_.txid, tx->page(pgid, &span));
  pgid = 0;
}

// InodeList.

void InodeList::insert(size_t i, const Inode& v) {
  if (first_.empty()) {
    first_.push_back(v);
    size_ = 1;
    return;
  }
  const size_t last = runCount() - 1;
  if (i == size_ && run(last).size() >= 2 * kMaxRun) {
    // Elements added in order start a new run instead of splitting the full last one.
    starts_.push_back(size_);
    more_.emplace_back().reserve(2 * kMaxRun);
    more_.back().push_back(v);
    ++size_;
    return;
  }
  size_t k, off;
  if (i == size_) {
    k = last;
    off = run(last).size();
  } else {
    std::tie(k, off) = locate(i);
  }
  std::vector<Inode>& r = runRef(k);
  r.insert(r.begin() + static_cast<ptrdiff_t>(off), v);
  for (size_t j = k; j < starts_.size(); ++j) ++starts_[j];
  ++size_;
  if (r.size() > 2 * kMaxRun) {
    // Split the run in two halves.
    std::vector<Inode> upper(r.begin() + static_cast<ptrdiff_t>(r.size() / 2), r.end());
    r.resize(r.size() / 2);
    const size_t start = runStart(k) + r.size();
    more_.insert(more_.begin() + static_cast<ptrdiff_t>(k), std::move(upper));
    starts_.insert(starts_.begin() + static_cast<ptrdiff_t>(k), start);
  }
}

void InodeList::erase(size_t i) {
  auto [k, off] = locate(i);
  std::vector<Inode>& r = runRef(k);
  r.erase(r.begin() + static_cast<ptrdiff_t>(off));
  for (size_t j = k; j < starts_.size(); ++j) --starts_[j];
  --size_;
  if (!r.empty()) return;
  if (k == 0) {
    if (more_.empty()) return;
    first_ = std::move(more_.front());
    k = 1;
  }
  more_.erase(more_.begin() + static_cast<ptrdiff_t>(k - 1));
  starts_.erase(starts_.begin() + static_cast<ptrdiff_t>(k - 1));
}

void InodeList::append(const InodeList& o) {
  for (size_t k = 0; k < o.runCount(); ++k) {
    const std::vector<Inode>& r = o.run(k);
    if (first_.empty()) {
      first_ = r;
    } else if (std::vector<Inode>& tail = runRef(runCount() - 1); tail.size() + r.size() <= kMaxRun) {
      tail.insert(tail.end(), r.begin(), r.end());
    } else {
      starts_.push_back(size_);
      more_.push_back(r);
    }
    size_ += r.size();
  }
}

std::vector<std::vector<Inode>> InodeList::takeRuns() {
  std::vector<std::vector<Inode>> out;
  if (!first_.empty()) {
    out.reserve(1 + more_.size());
    out.push_back(std::move(first_));
    for (std::vector<Inode>& r : more_) out.push_back(std::move(r));
  }
  first_.clear();
  more_.clear();
  starts_.clear();
  size_ = 0;
  return out;
}

}  // namespace vornkv::detail
