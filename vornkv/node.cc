#include "vornkv/node.h"

#include <algorithm>
#include <cmath>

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

// The first element whose key is not less than key.
size_t LowerBound(const std::vector<Inode>& inodes, std::string_view key) {
  size_t lo = 0, hi = inodes.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (inodes[mid].key < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

size_t Node::size() const {
  size_t sz = kPageHeaderSize;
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

void Node::put(std::string_view oldKey, std::string_view newKey, std::string_view value, Pgid pg,
               uint32_t flags) {
  const Tx* tx = bucket->tx_;
  if (pg >= tx->meta_.pgid) ThrowFatal(Format("pgId (%d) above high water mark (%d)", pg, tx->meta_.pgid));
  if (oldKey.empty()) ThrowFatal("put: zero-length old key");
  if (newKey.empty()) ThrowFatal("put: zero-length new key");
  size_t index = LowerBound(inodes, oldKey);
  const bool exact = index < inodes.size() && inodes[index].key == oldKey;
  if (!exact) inodes.insert(inodes.begin() + static_cast<ptrdiff_t>(index), Inode{});
  Inode& in = inodes[index];
  in.flags = flags;
  in.key = newKey;
  in.value = value;
  in.pgid = pg;
  if (in.key.empty()) ThrowAssert("put: zero-length inode key");
}

void Node::del(std::string_view k) {
  size_t index = LowerBound(inodes, k);
  if (index >= inodes.size() || inodes[index].key != k) return;
  inodes.erase(inodes.begin() + static_cast<ptrdiff_t>(index));
  unbalanced = true;
}

void Node::read(const Page* p, uint64_t span) {
  pgid = p->hdr.id;
  isLeaf = p->IsLeafPage();
  if (!isLeaf && !p->IsBranchPage()) {
    ThrowFatal(Format("invalid page type: %d: %x", p->hdr.id, p->hdr.flags));
  }
  ReadInodesFromPage(p, span, inodes);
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
  WriteInodesToPage(inodes, p);
}

std::vector<Node*> Node::split(size_t pageSize) {
  std::vector<Node*> nodes;
  Node* n = this;
  for (;;) {
    auto [a, b] = n->splitTwo(pageSize);
    nodes.push_back(a);
    if (b == nullptr) break;
    n = b;
  }
  return nodes;
}

std::pair<Node*, Node*> Node::splitTwo(size_t pageSize) {
  if (inodes.size() <= static_cast<size_t>(kMinKeysPerPage * 2) || sizeLessThan(pageSize)) {
    return {this, nullptr};
  }
  double fill = bucket->FillPercent;
  if (fill < kMinFillPercent) fill = kMinFillPercent;
  if (fill > kMaxFillPercent) fill = kMaxFillPercent;
  const size_t threshold = static_cast<size_t>(static_cast<double>(pageSize) * fill);
  auto [index, _] = splitIndex(threshold);

  if (parent == nullptr) {
    parent = bucket->tx_->NewNode(bucket, false);
    parent->children.push_back(this);
  }
  Node* next = bucket->tx_->NewNode(bucket, isLeaf);
  next->parent = parent;
  parent->children.push_back(next);
  next->inodes.assign(inodes.begin() + index, inodes.end());
  inodes.resize(static_cast<size_t>(index));
  bucket->tx_->stats_.Split.fetch_add(1);
  return {this, next};
}

std::pair<int, size_t> Node::splitIndex(size_t threshold) const {
  size_t sz = kPageHeaderSize;
  int index = 0;
  const int n = static_cast<int>(inodes.size());
  for (int i = 0; i < n - kMinKeysPerPage; ++i) {
    index = i;
    const size_t elsize = InodeSize(inodes[static_cast<size_t>(i)]);
    if (i >= kMinKeysPerPage && sz + elsize > threshold) break;
    sz += elsize;
  }
  return {index, sz};
}

Status Node::spill() {
  Tx* tx = bucket->tx_;
  if (spilled) return OkStatus();

  std::sort(children.begin(), children.end(), [](const Node* a, const Node* b) {
    return a->inodes.front().key < b->inodes.front().key;
  });
  for (size_t i = 0; i < children.size(); ++i) {
    OSTREL_RETURN_IF_ERROR(children[i]->spill());
  }
  children.clear();

  const size_t pageSize = static_cast<size_t>(tx->pageSize_);
  for (Node* n : split(pageSize)) {
    if (n->pgid > 0) {
      uint64_t span = 0;
      tx->db_->freelist_->Free(tx->meta_.txid, tx->page(n->pgid, &span));
      n->pgid = 0;
    }
    const size_t sz = n->size();
    const int count = static_cast<int>((sz + pageSize - 1) / pageSize);
    auto buf = tx->allocate(count);
    if (!buf) return ostrel::Unexpected(buf.error());
    Page* p = (*buf)->page();
    if (p->hdr.id >= tx->meta_.pgid) {
      ThrowFatal(Format("pgid (%d) above high water mark (%d)", p->hdr.id, tx->meta_.pgid));
    }
    n->pgid = p->hdr.id;
    n->write(p);
    n->spilled = true;
    if (n->parent != nullptr) {
      std::string_view k = n->key;
      if (k.empty()) k = n->inodes.front().key;
      n->parent->put(k, n->inodes.front().key, {}, n->pgid, 0);
      n->key = n->inodes.front().key;
      if (n->key.empty()) ThrowAssert("spill: zero-length node key");
    }
    tx->stats_.Spill.fetch_add(1);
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

  const int64_t threshold =
      static_cast<int64_t>(static_cast<double>(tx->pageSize_) * bucket->FillPercent) / 2;
  if (static_cast<int64_t>(size()) > threshold && static_cast<int>(inodes.size()) > minKeys()) return;

  if (parent == nullptr) {
    if (!isLeaf && inodes.size() == 1) {
      Node* child = bucket->node(inodes[0].pgid, this);
      isLeaf = child->isLeaf;
      inodes = child->inodes;
      children = child->children;
      for (const Inode& in : inodes) {
        if (auto it = bucket->nodes_.find(in.pgid); it != bucket->nodes_.end()) it->second->parent = this;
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
    if (auto it = bucket->nodes_.find(in.pgid); it != bucket->nodes_.end()) {
      Node* child = it->second;
      if (child->parent != nullptr) child->parent->removeChild(child);
      child->parent = left;
      left->children.push_back(child);
    }
  }
  left->inodes.insert(left->inodes.end(), right->inodes.begin(), right->inodes.end());
  parent->del(right->key);
  parent->removeChild(right);
  bucket->nodes_.erase(right->pgid);
  right->free();
  parent->rebalance();
}

void Node::dereference() {
  Tx* tx = bucket->tx_;
  // An absent key (a node read from an empty page, a new split node) needs no copy.
  if (!key.empty()) key = tx->CopyBytes(key);
  for (Inode& in : inodes) {
    if (in.key.empty()) ThrowAssert("dereference: zero-length inode key");
    in.key = tx->CopyBytes(in.key);
    in.value = tx->CopyBytes(in.value);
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

}  // namespace vornkv::detail
