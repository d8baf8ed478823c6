#include "vornkv/node.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "internal/core/format.h"
#include "vornkv/bucket.h"
#include "vornkv/db.h"
#include "vornkv/db_impl.h"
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

// A run of a large transaction's node is cold more often than not: all its lines are asked for at
// once, so that the probes (and the insert that follows, which moves part of the run) wait for the
// memory about once instead of once per probe.
void PrefetchLines(const void* data, size_t bytes) {
  const auto* p = static_cast<const char*>(data);
  for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
}

// Whether an element (its word and key) is less than the key sought (its word w): the words decide,
// and the keys where they tie.
inline bool Below(uint32_t word, std::string_view key, uint32_t w, std::string_view sought) {
  return word < w || (word == w && CompareKeys(key, sought) < 0);
}

size_t LowerBoundRun(const std::vector<Inode>& inodes, std::string_view key, uint32_t w) {
  size_t lo = 0, hi = inodes.size();
  if (hi <= 2 * InodeList::kMaxRun) PrefetchLines(inodes.data(), hi * sizeof(Inode));
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (Below(inodes[mid].word, inodes[mid].key, w, key)) {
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
  if (n == 0) return 0;
  // Every key of the list starts with the prefix: a key that does not lies below or above them all.
  const std::string_view prefix = inodes.prefix();
  if (const size_t m = std::min(prefix.size(), key.size()); m > 0) {
    if (const int c = CompareKeys(key.substr(0, m), prefix.substr(0, m)); c != 0) return c < 0 ? 0 : n;
  }
  if (key.size() < prefix.size()) return 0;
  const uint32_t w = InodeList::WordOf(key, prefix.size());
  if (Below(inodes.back().word, inodes.back().key, w, key)) return n;
  if (const std::vector<Inode>* r = inodes.singleRun()) return LowerBoundRun(*r, key, w);
  // The first run whose last key is not less than the key holds the answer.
  const std::vector<uint32_t>& words = inodes.runBackWords();
  size_t lo = 0, hi = inodes.runCount();
  PrefetchLines(words.data(), hi * sizeof(uint32_t));
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (Below(words[mid], inodes.runBack(mid), w, key)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == inodes.runCount()) return n;
  return inodes.runStart(lo) + LowerBoundRun(inodes.run(lo), key, w);
}

size_t Node::size() const {
  if (imaged) return imgUsed;
  size_t sz = kPageHeaderSize;
  if (const std::vector<Inode>* r = inodes.singleRun()) {
    for (const Inode& in : *r) sz += InodeSize(in);
    return sz;
  }
  for (const Inode& in : inodes) sz += InodeSize(in);
  return sz;
}

bool Node::sizeLessThan(size_t v) const {
  if (imaged) return imgUsed < v;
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

void Node::put(std::string_view oldKey, std::string_view newKey, std::string_view value, Pgid pg, uint32_t flags,
               size_t hint) {
  Tx* tx = bucket->tx_;
  ++tx->changes_;
  if (pg >= tx->meta_.pgid && !IsNodeId(pg)) {
    ThrowFatal(Format("pgId (%d) above high water mark (%d)", pg, tx->meta_.pgid));
  }
  if (oldKey.empty()) ThrowFatal("put: zero-length old key");
  if (newKey.empty()) ThrowFatal("put: zero-length new key");
  if (imaged) {
    if (oldKey == newKey && imagePut(newKey, value, flags)) return;
    materialize();
  }
  const size_t n = inodes.size();
  const bool hinted = hint <= n && (hint == 0 || CompareKeys(inodes[hint - 1].key, oldKey) < 0) &&
                      (hint == n || CompareKeys(inodes[hint].key, oldKey) >= 0);
  const size_t index = hinted ? hint : LowerBound(inodes, oldKey);
  const Inode in{flags, pg, newKey, value};
  if (index < inodes.size() && inodes[index].key == oldKey) {
    inodes.set(index, in);
  } else {
    inodes.insert(index, in);
  }
}

void Node::del(std::string_view k) {
  ++bucket->tx_->changes_;
  materialize();
  size_t index = LowerBound(inodes, k);
  if (index >= inodes.size() || inodes[index].key != k) return;
  inodes.erase(index);
  unbalanced = true;
}

void Node::read(const Page* p, uint64_t span, bool may_image) {
  pgid = p->hdr.id;
  overflow = p->hdr.overflow;
  isLeaf = p->IsLeafPage();
  if (!isLeaf && !p->IsBranchPage()) {
    ThrowFatal(Format("invalid page type: %d: %x", p->hdr.id, p->hdr.flags));
  }
  if (isLeaf && may_image && readImage(p, span)) return;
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
  if (imaged && p->data() == img) return;  // the buffer is the copy itself
  if (p->hdr.count != 0 || p->hdr.flags != 0) ThrowAssert("node cannot be written into a not empty page");
  if (imaged) {
    // The copy is the page; the buffer keeps its own id and length.
    const Pgid id = p->hdr.id;
    const uint32_t overflow = p->hdr.overflow;
    std::memcpy(p, img, imgUsed);
    p->hdr.id = id;
    p->hdr.overflow = overflow;
    return;
  }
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

size_t Node::fillBytes(size_t pageSize) const {
  const double fill = std::clamp(bucket->FillPercent, kMinFillPercent, kMaxFillPercent);
  return static_cast<size_t>(static_cast<double>(pageSize) * fill);
}

// Breaks the node into page-sized nodes: the node itself first, then the new nodes left to right.
// Equivalent to applying splitTwo to each second half in turn, but carves the ranges out of the
// element list in one pass instead of copying the remainder at every step.
std::vector<Node*> Node::split(size_t pageSize, size_t threshold) {
  std::vector<Node*> nodes{this};
  size_t left = inodes.size();
  if (left <= static_cast<size_t>(kMinKeysPerPage * 2) || sizeLessThan(pageSize)) return nodes;
  if (threshold == 0) threshold = fillBytes(pageSize);
  // The parts keep the words of the whole, whose prefix their keys share.
  const std::string prefix(inodes.prefix());
  std::vector<std::vector<Inode>> runs = inodes.takeRuns();
  RunPos pos{&runs};
  Node* cur = this;
  for (;;) {
    if (left <= static_cast<size_t>(kMinKeysPerPage * 2) || SizeLessThan(pos, left, pageSize)) {
      cur->inodes.assign(Take(pos, left), prefix);
      break;
    }
    const size_t index = SplitIndex(pos, left, threshold);
    cur->inodes.assign(Take(pos, index), prefix);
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
    if (a->count() == 0 || b->count() == 0) return a->count() == 0 && b->count() != 0;
    return CompareKeys(a->firstKey(), b->firstKey()) < 0;
  };
  if (!std::is_sorted(children.begin(), children.end(), by_key)) std::sort(children.begin(), children.end(), by_key);
  for (size_t i = 0; i < children.size(); ++i) {
    OSTREL_RETURN_IF_ERROR(children[i]->spill());
  }
  children.clear();
  const size_t pageSize = static_cast<size_t>(tx->pageSize_);
  const auto pages = [&](size_t sz) { return static_cast<int>((sz + pageSize - 1) / pageSize); };
  // Most nodes fit one page and are written without a split.
  const size_t whole = size();
  const bool unsplit = count() <= static_cast<size_t>(kMinKeysPerPage * 2) || whole < pageSize;
  // A page this transaction wrote out before may be written again within this spill, once the node
  // read from it is written: the node (and the nodes a split makes of it) must not refer to its bytes.
  // A node written whole over the pages it was read from is copied into its buffer before they are
  // written: of its bytes only the first key, which its parent keeps, is needed after that.
  const bool own = tx->ownPages_.count(pgid) != 0;
  const bool shallow = own && unsplit && tx->mayRewrite(pgid, overflow, pages(whole));
  if (own && !shallow) dereference();

  auto write_out = [&](Node* n, size_t sz) -> Status {
    const int count = pages(sz);
    // A node read from pages this transaction wrote out before is written over them when it fits
    // them; otherwise they are free again at once.
    const bool over = n->hasPage() && tx->mayRewrite(n->pgid, n->overflow, count);
    if (n->hasPage() && !over) n->free(true);
    // A page copy is written from where it lies.
    uint64_t* mem = n->imaged && count == 1 ? reinterpret_cast<uint64_t*>(n->img) : nullptr;
    auto buf = over ? tx->rewrite(n->pgid, count, mem) : tx->allocate(count, mem);
    if (!buf) return ostrel::Unexpected(buf.error());
    Page* p = (*buf)->page();
    if (p->hdr.id >= tx->meta_.pgid) {
      ThrowFatal(Format("pgid (%d) above high water mark (%d)", p->hdr.id, tx->meta_.pgid));
    }
    n->pgid = p->hdr.id;
    n->overflow = static_cast<uint32_t>(count - 1);
    (*buf)->Use(sz);
    n->write(p);
    n->spilled = true;
    if (n->parent != nullptr) {
      if (n->count() == 0) ThrowAssert("spill: zero-length node key");
      std::string_view first = n->firstKey();
      if (shallow) first = tx->CopyIfMapped(first);
      std::string_view k = n->key;
      if (k.empty()) k = first;
      n->parent->put(k, first, {}, n->pgid, 0);
      n->key = first;
      if (n->key.empty()) ThrowAssert("spill: zero-length node key");
    }
    tx->stats_.Spill.fetch_add(1);
    return OkStatus();
  };
  if (unsplit) {
    OSTREL_RETURN_IF_ERROR(write_out(this, whole));
  } else {
    materialize();
    // Written out before the commit, a node is split into nodes of equal size, not into full ones
    // and a remainder: the later changes of the transaction land in them all, and full nodes would
    // split again at once into a full node and a nearly empty one.
    size_t threshold = 0;
    if (tx->spilling_) {
      const size_t per = fillBytes(pageSize);
      const size_t parts = (whole + per - 1) / per;
      threshold = (whole + parts - 1) / parts;
    }
    for (Node* n : split(pageSize, threshold)) OSTREL_RETURN_IF_ERROR(write_out(n, n->size()));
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
  if (static_cast<int64_t>(size()) > threshold && static_cast<int>(count()) > minKeys()) return;
  materialize();

  if (parent == nullptr) {
    if (!isLeaf && inodes.size() == 1) {
      Node* child = bucket->node(inodes[0].pgid, this);
      child->materialize();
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
  left->materialize();
  right->materialize();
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

void Node::growSplit() {
  Tx* tx = bucket->tx_;
  materialize();
  const size_t n = inodes.size();
  if (n <= kGrowSplitElements) return;
  // The half that moves must not refer to the bytes of a page of the transaction's own, which is
  // written again as soon as this node is (see spill).
  if (tx->ownPages_.count(pgid) != 0) dereference();
  // A node without a page (the root of an inline bucket, which is then a bucket with pages of its
  // own) takes a node id first, under which its parent will know it.
  if (pgid == 0) {
    bucket->nodes_.erase(0);
    pgid = tx->NewNodeId();
    bucket->nodes_[pgid] = this;
    bucket->page_ = nullptr;
  }
  // The upper half moves to a new node beside this one.
  Node* next = tx->NewNode(bucket, isLeaf);
  next->pgid = tx->NewNodeId();
  next->dereferenced = dereferenced;
  const std::string prefix(inodes.prefix());
  std::vector<std::vector<Inode>> runs = inodes.takeRuns();
  RunPos pos{&runs};
  std::vector<Inode> lower = Take(pos, n / 2);
  std::vector<Inode> upper = Take(pos, n - n / 2);
  // Each half covers a narrower range of keys, which may share more than the whole did.
  inodes.assign(std::move(lower), prefix);
  inodes.sharpen();
  next->inodes.assign(std::move(upper), prefix);
  next->inodes.sharpen();
  next->key = next->inodes.front().key;
  // The parent knows this node by a key not above its first one, as it knows the new node: a root has
  // no such key yet, and the first child of a parent may hold keys below the one it is known by.
  const std::string_view first = inodes.front().key;
  if (parent == nullptr) {
    key = first;
  } else if (key.empty()) {
    ThrowAssert("split: zero-length node key");
  } else if (CompareKeys(key, first) > 0) {
    parent->put(key, first, {}, pgid, 0);
    key = first;
  }
  bucket->nodes_[next->pgid] = next;
  // Materialized children of the upper half follow it.
  if (!children.empty()) {
    PgidMap<bool> moved;
    for (const Inode& in : next->inodes) moved[in.pgid] = true;
    std::vector<Node*> kept;
    for (Node* c : children) {
      if (moved.find(c->pgid) != nullptr) {
        c->parent = next;
        next->children.push_back(c);
      } else {
        kept.push_back(c);
      }
    }
    children = std::move(kept);
  }
  tx->stats_.Split.fetch_add(1);
  if (parent == nullptr) {
    // A new root above both.
    Node* root = tx->NewNode(bucket, false);
    root->pgid = tx->NewNodeId();
    root->inodes.assign({Inode{0, pgid, key, {}}, Inode{0, next->pgid, next->key, {}}});
    root->children = {this, next};
    parent = next->parent = root;
    bucket->nodes_[root->pgid] = root;
    bucket->rootNode_ = root;
    bucket->liveRoot_ = root->pgid;
    return;
  }
  next->parent = parent;
  parent->children.push_back(next);
  parent->put(next->key, next->key, {}, next->pgid, 0);
  if (parent->inodes.size() > kGrowSplitElements) parent->growSplit();
}

void Node::dereference() {
  Tx* tx = bucket->tx_;
  key = tx->CopyIfMapped(key);
  // A node's elements come from the mapping only when it is read; once copied they stay copied.
  if (!dereferenced) {
    inodes.update([&](Inode& in) {
      if (in.key.empty()) ThrowAssert("dereference: zero-length inode key");
      in.key = tx->CopyIfMapped(in.key);
      in.value = tx->CopyIfMapped(in.value);
    });
    dereferenced = true;
  }
  for (Node* child : children) child->dereference();
  tx->stats_.NodeDeref.fetch_add(1);
}

void Node::free(bool reuse_now) {
  ++bucket->tx_->freedNodes_;
  if (!hasPage()) {
    pgid = 0;
    return;
  }
  Tx* tx = bucket->tx_;
  // The page was checked when the node was read from it; its header need not be read again. A page
  // this transaction wrote itself, before its commit, is no reader's.
  if (tx->ownPages_.erase(pgid)) {
    tx->db_->freelist_->ReleaseOwn(pgid, overflow, reuse_now);
  } else {
    tx->db_->freelist_->Free(tx->meta_.txid, pgid, overflow);
  }
  pgid = 0;
}

std::string_view Node::firstKey() const {
  if (!imaged) return inodes.front().key;
  const LeafElem* e = image()->LeafElement(0);
  return {reinterpret_cast<const char*>(e) + e->pos, e->ksize};
}

bool Node::readImage(const Page* p, uint64_t span) {
  Tx* tx = bucket->tx_;
  const uint64_t P = static_cast<uint64_t>(tx->pageSize_);
  if (p->hdr.overflow != 0 || span < P) return false;
  p->CheckCount(span);
  // Only the usual layout: every key and value where a page written from an element list puts them.
  const uint16_t n = p->hdr.count;
  uint64_t end = kPageHeaderSize + kPageElementSize * uint64_t{n};
  for (uint16_t i = 0; i < n; ++i) {
    const LeafElem* e = p->LeafElement(i);
    if (e->ksize == 0 || kPageHeaderSize + kPageElementSize * uint64_t{i} + e->pos != end) return false;
    end += uint64_t{e->ksize} + e->vsize;
    if (end > P) return false;
  }
  img = tx->NewImage();
  std::memcpy(img, p, end);
  imgUsed = static_cast<uint32_t>(end);
  imaged = true;
  inodes.assign({});
  // The parent knows the node by its first key as read, which the page in the mapping keeps.
  key = n > 0 ? p->LeafKey(0, span) : std::string_view();
  tx->mappedNodes_ = true;
  dereferenced = false;
  return true;
}

void Node::materialize() {
  if (!imaged) return;
  imaged = false;
  std::vector<Inode> elems = bucket->tx_->TakeRun();
  ReadInodesFromPage(image(), imgUsed, elems);
  inodes.assign(std::move(elems));
}

bool Node::imagePut(std::string_view k, std::string_view value, uint32_t flags) {
  char* const base = img;
  Page* const p = reinterpret_cast<Page*>(base);
  const size_t n = p->hdr.count;
  const auto elem = [&](size_t i) {
    return reinterpret_cast<LeafElem*>(base + kPageHeaderSize + kPageElementSize * i);
  };
  const auto elem_off = [](size_t i) { return kPageHeaderSize + kPageElementSize * i; };
  const auto key_at = [&](size_t i) {
    const LeafElem* e = elem(i);
    return std::string_view(base + elem_off(i) + e->pos, e->ksize);
  };
  size_t lo = 0, hi = n;
  if (n > 0 && CompareKeys(key_at(n - 1), k) < 0) lo = n;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (CompareKeys(key_at(mid), k) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const size_t cap = static_cast<size_t>(bucket->tx_->pageSize_);
  const size_t s = k.size() + value.size();
  const size_t used = imgUsed;
  if (lo < n && key_at(lo) == k) {
    // Replace the value: the bytes after it move by the difference.
    LeafElem* e = elem(lo);
    const size_t old = size_t{e->ksize} + e->vsize;
    if (used - old + s > cap) return false;
    const size_t d = elem_off(lo) + e->pos;
    std::memmove(base + d + s, base + d + old, used - d - old);
    std::memcpy(base + d + k.size(), value.data(), value.size());
    e->flags = flags;
    e->vsize = static_cast<uint32_t>(value.size());
    const auto delta = static_cast<uint32_t>(s - old);  // modulo 2^32: positions only move within the page
    for (size_t j = lo + 1; j < n; ++j) elem(j)->pos += delta;
    imgUsed = static_cast<uint32_t>(used - old + s);
    return true;
  }
  if (used + kPageElementSize + s > cap || n + 1 > static_cast<size_t>(kMaxElements)) return false;
  // Insert at lo: the table grows by one element, so the data before the new element's moves by one
  // element and the data after it by one element and the new key and value.
  const size_t table = elem_off(n);
  const size_t d = lo < n ? elem_off(lo) + elem(lo)->pos : used;
  std::memmove(base + d + kPageElementSize + s, base + d, used - d);
  std::memmove(base + table + kPageElementSize, base + table, d - table);
  std::memmove(base + elem_off(lo + 1), base + elem_off(lo), kPageElementSize * (n - lo));
  const size_t at = d + kPageElementSize;
  std::memcpy(base + at, k.data(), k.size());
  if (!value.empty()) std::memcpy(base + at + k.size(), value.data(), value.size());
  const LeafElem ne{flags, static_cast<uint32_t>(at - elem_off(lo)), static_cast<uint32_t>(k.size()),
                    static_cast<uint32_t>(value.size())};
  std::memcpy(base + elem_off(lo), &ne, sizeof ne);
  for (size_t j = 0; j < lo; ++j) elem(j)->pos += static_cast<uint32_t>(kPageElementSize);
  for (size_t j = lo + 1; j <= n; ++j) elem(j)->pos += static_cast<uint32_t>(s);
  p->hdr.count = static_cast<uint16_t>(n + 1);
  imgUsed = static_cast<uint32_t>(used + kPageElementSize + s);
  return true;
}

// InodeList.

void InodeList::insert(size_t i, const Inode& in) {
  Inode v = in;
  if (first_.empty()) {
    prefix_.assign(v.key.substr(0, kMaxPrefix));
    v.word = WordOf(v.key, prefix_.size());
    first_.push_back(v);
    backs_.assign(1, v.key);
    backWords_.assign(1, v.word);
    size_ = 1;
    return;
  }
  admit(v);
  const size_t last = runCount() - 1;
  if (i == size_ && run(last).size() >= 2 * kMaxRun) {
    // Elements added in order start a new run instead of splitting the full last one.
    starts_.push_back(size_);
    more_.emplace_back().reserve(2 * kMaxRun);
    more_.back().push_back(v);
    backs_.push_back(v.key);
    backWords_.push_back(v.word);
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
  backs_[k] = r.back().key;
  backWords_[k] = r.back().word;
  if (r.size() > 2 * kMaxRun) {
    // Split the run in two halves; the new one with room for its growth, so that the next inserts
    // into it move nothing to fresh memory.
    std::vector<Inode> upper;
    upper.reserve(2 * kMaxRun + 1);
    upper.assign(r.begin() + static_cast<ptrdiff_t>(r.size() / 2), r.end());
    r.resize(r.size() / 2);
    const size_t start = runStart(k) + r.size();
    // r is a run of more_ unless it is the first, and the insert below may move them.
    backs_[k] = r.back().key;
    backWords_[k] = r.back().word;
    backs_.insert(backs_.begin() + static_cast<ptrdiff_t>(k + 1), upper.back().key);
    backWords_.insert(backWords_.begin() + static_cast<ptrdiff_t>(k + 1), upper.back().word);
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
  if (!r.empty()) {
    backs_[k] = r.back().key;
    backWords_[k] = r.back().word;
    return;
  }
  backs_.erase(backs_.begin() + static_cast<ptrdiff_t>(k));
  backWords_.erase(backWords_.begin() + static_cast<ptrdiff_t>(k));
  if (k == 0) {
    if (more_.empty()) {
      prefix_.clear();
      return;
    }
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
  // The elements appended have words of their own list's prefix.
  resetPrefix();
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
  backs_.clear();
  backWords_.clear();
  prefix_.clear();
  size_ = 0;
  return out;
}

}  // namespace vornkv::detail
