#include "vornkv/cursor.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "internal/core/format.h"
#include "vornkv/bucket.h"
#include "vornkv/db.h"
#include "vornkv/db_impl.h"
#include "vornkv/errors.h"
#include "vornkv/node.h"
#include "vornkv/tx.h"
#include "vornkv/tx_internal.h"

namespace vornkv {

using detail::Node;
using detail::Page;
using ostrel::Format;
using ostrel::OkStatus;
using ostrel::Status;
using ostrel::Unexpected;

int Cursor::ElemRef::count() const {
  if (node != nullptr) return static_cast<int>(node->inodes.size());
  return page->hdr.count;
}

bool Cursor::ElemRef::isLeaf() const {
  if (node != nullptr) return node->isLeaf;
  return page->IsLeafPage();
}

namespace {

// A lookup's time goes to cache misses, and a binary search makes them one after another: the page
// header, then the element and the key of each probe. Prefetching lets them overlap: the first lines
// of a child page as soon as its id is known (its header and first elements). A page whose keys lie
// at equal strides is searched by computed positions (StrideLowerBound); on other pages, and on pages
// a cursor walks, the rest of the element table once the header tells its length and the keys a
// search may compare: in a leaf, where values lie between the keys, the key of every element; in a
// branch page, where the keys are packed, the lines from the first key to the last. Prefetches never
// fault, so positions of a damaged page cost no more than a wasted load.
constexpr int kChildPrefetchLines = 8;

void PrefetchPage(const Page* p, uint64_t span) {
  const char* base = p->data();
  const uint64_t table = detail::kPageHeaderSize + detail::kPageElementSize * uint64_t{p->hdr.count};
  const uint64_t end = std::min<uint64_t>(span, table);
  for (uint64_t off = 64 * kChildPrefetchLines; off < end; off += 64) __builtin_prefetch(base + off);
  if (p->hdr.count == 0 || table > span) return;
  if (p->IsLeafPage()) {
    const uintptr_t elems = reinterpret_cast<uintptr_t>(base) + detail::kPageHeaderSize;
    for (uint16_t i = 0; i < p->hdr.count; ++i) {
      __builtin_prefetch(reinterpret_cast<const void*>(elems + detail::kPageElementSize * i + p->LeafElement(i)->pos));
    }
    return;
  }
  const auto key_off = [&](uint16_t i) {
    return detail::kPageHeaderSize + detail::kPageElementSize * i + uint64_t{p->BranchElement(i)->pos};
  };
  const uint64_t first = key_off(0);
  const uint64_t last = std::min<uint64_t>(span, key_off(static_cast<uint16_t>(p->hdr.count - 1)) + 1);
  for (uint64_t off = first & ~uint64_t{63}; off < last; off += 64) __builtin_prefetch(base + off);
}

// Offset in the page of element i's key, and the sizes of its key and value.
struct ElemAt {
  uint64_t off;
  uint32_t ksize, vsize;
  bool operator==(const ElemAt&) const = default;
};
template <bool kLeaf>
ElemAt At(const Page* p, uint16_t i) {
  const uint64_t elem = detail::kPageHeaderSize + detail::kPageElementSize * uint64_t{i};
  if constexpr (kLeaf) {
    const detail::LeafElem* e = p->LeafElement(i);
    return {elem + e->pos, e->ksize, e->vsize};
  } else {
    const detail::BranchElem* e = p->BranchElement(i);
    return {elem + e->pos, e->ksize, 0};
  }
}

// The index of the first key of page p not less than key, for a page whose keys (and values) lie one
// after another in element order, all of one size, as the keys of equal size that most buckets hold
// do: each probe's key is found by its index, so that the search touches one line per probe instead
// of two, and the two keys the next probe may compare are prefetched. The first three elements, which
// share the header's cache line, tell whether the page looks so. The search compared the keys at the
// positions on either side of its answer; the answer holds when the elements there say so too. -1
// when the page is laid out otherwise or the elements disagree (the caller searches through the
// elements). *equal tells whether the key at the index is key.
template <bool kLeaf>
int StrideLowerBound(const Page* p, uint64_t span, std::string_view key, bool* equal) {
  const int n = p->hdr.count;
  if (n < 3) return -1;
  const ElemAt e0 = At<kLeaf>(p, 0);
  const uint64_t stride = uint64_t{e0.ksize} + e0.vsize;
  if (e0.ksize == 0 || At<kLeaf>(p, 1) != ElemAt{e0.off + stride, e0.ksize, e0.vsize} ||
      At<kLeaf>(p, 2) != ElemAt{e0.off + 2 * stride, e0.ksize, e0.vsize} ||
      e0.off + uint64_t(n - 1) * stride + e0.ksize > span) {
    return -1;
  }
  const char* first = p->data() + e0.off;
  const auto key_at = [&](int i) { return first + uint64_t(unsigned(i)) * stride; };
  int lo = 0, hi = n;
  bool eq = false;  // whether the key at hi is key
  while (lo < hi) {
    const int mid = (lo + hi) >> 1;
    __builtin_prefetch(key_at((lo + mid) >> 1));
    __builtin_prefetch(key_at((mid + 1 + hi) >> 1));
    const int c = detail::CompareKeys({key_at(mid), e0.ksize}, key);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
      eq = c == 0;
    }
  }
  const auto where = [&](int i) { return ElemAt{e0.off + uint64_t(unsigned(i)) * stride, e0.ksize, e0.vsize}; };
  if (lo < n && At<kLeaf>(p, static_cast<uint16_t>(lo)) != where(lo)) return -1;
  if (lo > 0 && At<kLeaf>(p, static_cast<uint16_t>(lo - 1)) != where(lo - 1)) return -1;
  *equal = lo < n && eq;
  return lo;
}

}  // namespace

bool Cursor::TxOpen() const { return bucket_->tx_->db_ != nullptr && !bucket_->tx_->failed(); }

KeyValue Cursor::Public(const Element& e) const {
  KeyValue kv;
  if (!e.found) return kv;
  kv.key = e.key;
  if ((e.flags & detail::kBucketLeafFlag) == 0) kv.value = e.value;
  return kv;
}

void Cursor::remember() {
  const Tx* tx = bucket_->tx_;
  if (!tx->writable_) return;
  spills_ = tx->spills_;
  const Element e = keyValue();
  // Past the end (after the last element, or in an empty bucket) there is no key to stand on.
  spillEnd_ = !e.found;
  spillKey_.assign(e.key.data(), e.key.size());
}

void Cursor::resume() {
  const Tx* tx = bucket_->tx_;
  if (!tx->writable_ || spills_ == tx->spills_) return;
  spills_ = tx->spills_;
  if (stack_.empty()) return;
  const bool stay = stay_;
  if (spillEnd_) {
    // Past the end again: Next finds nothing, Prev the last element.
    stack_.clear();
    push(bucket_->rootId(), true);
    last();
    stack_.back().index = stack_.back().count();
    stay_ = stay;
    return;
  }
  const Element e = seek(spillKey_);
  // A key deleted since: the element after it stands at the position, as after Delete.
  stay_ = stay || !e.found || e.key != spillKey_;
}

KeyValue Cursor::First() {
  if (!TxOpen()) return {};
  return detail::Guarded(bucket_->tx_, KeyValue{}, [&] {
    stay_ = false;
    const Element e = first();
    remember();
    return Public(e);
  });
}

KeyValue Cursor::Last() {
  if (!TxOpen()) return {};
  return detail::Guarded(bucket_->tx_, KeyValue{}, [&] {
    stay_ = false;
    stack_.clear();
    push(bucket_->rootId(), true);
    last();
    // Deletions in this transaction can leave empty leaves until commit; prev passes over them.
    const Element e = stack_.size() > 1 && stack_.back().count() == 0 ? prev() : keyValue();
    remember();
    return Public(e);
  });
}

KeyValue Cursor::Next() {
  if (!TxOpen()) return {};
  return detail::Guarded(bucket_->tx_, KeyValue{}, [&] {
    resume();
    const Element e = next();
    remember();
    return Public(e);
  });
}

KeyValue Cursor::Prev() {
  if (!TxOpen()) return {};
  return detail::Guarded(bucket_->tx_, KeyValue{}, [&] {
    resume();
    stay_ = false;
    const Element e = prev();
    remember();
    return Public(e);
  });
}

KeyValue Cursor::Seek(std::string_view key) {
  if (!TxOpen()) return {};
  return detail::Guarded(bucket_->tx_, KeyValue{}, [&] {
    stay_ = false;
    Element e = reseek(key) ? keyValue() : seek(key);
    if (!stack_.empty() && stack_.back().index >= stack_.back().count()) e = next();
    remember();
    return Public(e);
  });
}

Status Cursor::Delete() {
  Tx* tx = bucket_->tx_;
  if (tx->DB() == nullptr) return Unexpected(ErrTxClosed());
  if (!tx->Writable()) return Unexpected(ErrTxNotWritable());
  if (tx->failed()) return Unexpected(*tx->err_);
  if (stack_.empty()) return Unexpected(ostrel::Error("cursor is not positioned"));
  return detail::Guarded(tx, Status(), [&]() -> Status {
    resume();
    Element e = keyValue();
    if (!e.found) return Unexpected(ostrel::Error("cursor is not positioned"));
    if (e.flags & detail::kBucketLeafFlag) return Unexpected(ErrIncompatibleValue());
    Node* n = node();
    n->del(e.key);
    // When the leaf level is the node itself, the following elements moved down under the index.
    if (stack_.back().node == n) stay_ = true;
    return tx->spillIfOver();
  });
}

void Cursor::Prefetch(std::string_view key) const {
  if (!TxOpen() || bucket_->tx_->writable_ || bucket_->tx_->failed()) return;
  // A read-only tree has all its leaves at one depth: a cursor that stood in it knows that depth, and
  // the page there is only asked for, not waited for. The branch pages above are read (they are few,
  // and usually cached).
  const int levels = stack_.empty() ? detail::kMaxTreeDepth : static_cast<int>(stack_.size());
  detail::Guarded(bucket_->tx_, 0, [&] {
    Pgid pgid = bucket_->rootId();
    for (int depth = 0; depth + 1 < levels; ++depth) {
      uint64_t span = 0;
      auto [p, n] = bucket_->pageNode(pgid, &span);
      if (p == nullptr) return 0;
      p->CheckCount(span);
      if (!p->IsBranchPage()) {
        if (p->IsLeafPage()) PrefetchPage(p, span);
        return 0;
      }
      const int count = p->hdr.count;
      if (count == 0) return 0;
      int lo = 0, hi = count;
      while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (detail::CompareKeys(p->BranchKey(static_cast<uint16_t>(mid), span), key) < 0) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      if (lo == count || detail::CompareKeys(p->BranchKey(static_cast<uint16_t>(lo), span), key) != 0) {
        lo = lo > 0 ? lo - 1 : 0;
      }
      pgid = p->BranchElement(static_cast<uint16_t>(lo))->pgid;
      if (detail::IsNodeId(pgid)) return 0;
      const auto child = reinterpret_cast<uintptr_t>(bucket_->tx_->db_->page(pgid));
      for (int l = 0; l < kChildPrefetchLines; ++l) __builtin_prefetch(reinterpret_cast<const void*>(child + 64 * l));
    }
    return 0;
  });
}

void Cursor::push(Pgid pgid, bool last_index, bool prefetch_page) {
  static_assert(Path::kCapacity == static_cast<size_t>(detail::kMaxTreeDepth));
  static_assert(std::is_trivially_copyable_v<ElemRef>);
  if (stack_.size() >= static_cast<size_t>(detail::kMaxTreeDepth)) {
    detail::ThrowFatal(Format("page %d: tree deeper than %d levels", pgid, detail::kMaxTreeDepth));
  }
  ElemRef ref;
  auto [p, n] = bucket_->pageNode(pgid, &ref.span, images_);
  ref.page = p;
  ref.node = n;
  if (p != nullptr) {
    if (!p->IsLeafPage() && !p->IsBranchPage()) {
      detail::ThrowFatal(Format("invalid page type: %d: %x", p->hdr.id, p->hdr.flags));
    }
    p->CheckCount(ref.span);
    if (prefetch_page) PrefetchPage(p, ref.span);
  }
  ref.index = 0;
  if (last_index) ref.index = ref.count() - 1;
  stack_.push_back(ref);
}

Cursor::Element Cursor::first() {
  stack_.clear();
  push(bucket_->rootId(), false);
  goToFirstElementOnTheStack();
  if (stack_.back().count() == 0) next();
  Element e = keyValue();
  if (e.flags & detail::kBucketLeafFlag) e.value = {};
  return e;
}

Cursor::Element Cursor::last() {
  descend(true);
  return {};
}

Cursor::Element Cursor::next() {
  if (stay_) {
    // The element that followed a deleted one now sits at the current index.
    stay_ = false;
    if (!stack_.empty()) {
      ElemRef& top = stack_.back();
      if (top.index < top.count()) return keyValue();
    }
  }
  for (;;) {
    int i = static_cast<int>(stack_.size()) - 1;
    for (; i >= 0; --i) {
      ElemRef& elem = stack_[static_cast<size_t>(i)];
      if (elem.index < elem.count() - 1) {
        elem.index++;
        break;
      }
    }
    if (i == -1) return {};
    stack_.resize(static_cast<size_t>(i) + 1);
    goToFirstElementOnTheStack();
    if (stack_.back().count() == 0) continue;
    return keyValue();
  }
}

Cursor::Element Cursor::prev() {
  // Leaves emptied in this transaction are passed over, as next does, so that a backward walk does
  // not stop early.
  for (;;) {
    for (;;) {
      if (stack_.empty()) return {};
      ElemRef& top = stack_.back();
      if (top.index > 0) {
        top.index--;
        break;
      }
      if (stack_.size() == 1) {
        // At the beginning: stay on the first element, so that Next continues from there.
        first();
        return {};
      }
      stack_.pop_back();
    }
    last();
    if (stack_.back().count() != 0) return keyValue();
  }
}

Cursor::Element Cursor::seek(std::string_view key) {
  stack_.clear();
  search(key, bucket_->rootId());
  seekFreed_ = bucket_->tx_->freedNodes_;
  return keyValue();
}

// The levels of a read-only transaction are pages that do not change under the cursor. A leaf whose
// first key is not greater and whose last key is not less than key holds the element a seek from the
// root finds (the first key not less than key), and a branch page whose first key is not greater and
// whose last key is greater than key is the page a seek from the root passes through: its own keys lie
// within the range its parent gives it. The search resumes at the deepest such level.
bool Cursor::reseek(std::string_view key) {
  if (bucket_->tx_->writable_) return false;
  for (size_t i = stack_.size(); i-- > 0;) {
    const ElemRef& ref = stack_[i];
    if (ref.node != nullptr || ref.page == nullptr) return false;
    const Page* p = ref.page;
    const int n = ref.count();
    if (p->IsLeafPage()) {
      if (i + 1 != stack_.size() || n == 0) continue;
      if (const int at = LeafNear(stack_.back(), key); at >= 0) {
        stack_.back().index = at;
        return true;
      }
      continue;
    }
    if (n < 2 || detail::CompareKeys(p->BranchKey(0, ref.span), key) > 0 ||
        detail::CompareKeys(p->BranchKey(static_cast<uint16_t>(n - 1), ref.span), key) <= 0) {
      continue;
    }
    const Pgid id = p->hdr.id;
    stack_.resize(i);
    search(key, id);
    return true;
  }
  return false;
}

// In a writable transaction, lookups in key order (a sorted batch of puts) mostly land in the leaf of
// the lookup before. When the leaf node the cursor stands on holds keys on both sides of key (its
// first not greater, its last not less), it is the leaf a seek from the root reaches: every other
// leaf holds only keys below its first or above its last. The search then stays in it. A split
// leaves the node the lower half, which this test sees; a node merged away or emptied out is freed,
// so the node is trusted only while no node was freed since the last seek.
bool Cursor::reseekNode(std::string_view key) {
  if (!bucket_->tx_->writable_ || stack_.empty() || seekFreed_ != bucket_->tx_->freedNodes_) return false;
  ElemRef& ref = stack_.back();
  detail::Node* n = ref.node;
  if (n == nullptr || !n->isLeaf || n->imaged || n->inodes.empty()) return false;
  if (detail::CompareKeys(n->inodes.front().key, key) > 0 || detail::CompareKeys(n->inodes.back().key, key) < 0) {
    return false;
  }
  ref.index = static_cast<int>(detail::LowerBound(n->inodes, key));
  return true;
}

// The lookups of a walk land near the cursor's element more often than not: the search steps out from
// it, one, two, four elements and so on, to a pair of elements around key, and then halves the pair.
int Cursor::LeafNear(const ElemRef& ref, std::string_view key) {
  const Page* p = ref.page;
  const int n = ref.count();
  auto cmp = [&](int j) { return detail::CompareKeys(p->LeafKey(static_cast<uint16_t>(j), ref.span), key); };
  // key_at(lo) < key <= key_at(hi).
  int lo, hi;
  const int at = std::clamp(ref.index, 0, n - 1);
  if (const int c = cmp(at); c >= 0) {
    hi = at;
    if (c == 0 && at == 0) return 0;
    for (int step = 1;; step *= 2) {
      const int j = std::max(hi - step, 0);
      if (j == hi) return -1;  // every key of the leaf is not less than key: the answer may lie before it
      const int cj = cmp(j);
      if (cj < 0) {
        lo = j;
        break;
      }
      hi = j;
      if (cj == 0 && j == 0) return 0;
    }
  } else {
    lo = at;
    for (int step = 1;; step *= 2) {
      const int j = std::min(lo + step, n - 1);
      if (j == lo) return -1;  // every key of the leaf is less than key
      if (cmp(j) >= 0) {
        hi = j;
        break;
      }
      lo = j;
    }
  }
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    if (cmp(mid) < 0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

void Cursor::search(std::string_view key, Pgid pgid) {
  for (;;) {
    push(pgid, false, false);
    ElemRef& ref = stack_.back();
    if (ref.isLeaf()) {
      nsearch(key);
      return;
    }
    // First element whose key is not less than key; step back to the child whose range holds it.
    int lo = 0, hi = ref.count();
    bool exact = false;
    if (ref.node != nullptr) {
      const auto& inodes = ref.node->inodes;
      lo = static_cast<int>(detail::LowerBound(inodes, key));
      exact = lo < hi && inodes[static_cast<size_t>(lo)].key == key;
    } else if (const int at = StrideLowerBound<false>(ref.page, ref.span, key, &exact); at >= 0) {
      lo = at;
    } else {
      const Page* p = ref.page;
      PrefetchPage(p, ref.span);
      while (lo < hi) {
        int mid = (lo + hi) / 2;
        int c = detail::CompareKeys(p->BranchKey(static_cast<uint16_t>(mid), ref.span), key);
        if (c < 0) {
          lo = mid + 1;
        } else {
          if (c == 0) exact = true;
          hi = mid;
        }
      }
    }
    int index = lo;
    if (!exact && index > 0) index--;
    ref.index = index;
    if (ref.node != nullptr) {
      pgid = ref.node->inodes[static_cast<size_t>(index)].pgid;
    } else {
      if (ref.count() == 0) detail::ThrowFatal(Format("page %d: empty branch page", ref.page->hdr.id));
      pgid = ref.page->BranchElement(static_cast<uint16_t>(index))->pgid;
      if (detail::IsNodeId(pgid)) detail::ThrowFatal(Format("page %d: child page id %d", ref.page->hdr.id, pgid));
      // The child's header and first elements load while the push checks the page.
      const auto child = reinterpret_cast<uintptr_t>(bucket_->tx_->db_->page(pgid));
      for (int l = 0; l < kChildPrefetchLines; ++l) __builtin_prefetch(reinterpret_cast<const void*>(child + 64 * l));
    }
  }
}

void Cursor::nsearch(std::string_view key) {
  ElemRef& ref = stack_.back();
  if (ref.node != nullptr) {
    ref.index = static_cast<int>(detail::LowerBound(ref.node->inodes, key));
    return;
  }
  const Page* p = ref.page;
  bool equal;
  if (const int at = StrideLowerBound<true>(p, ref.span, key, &equal); at >= 0) {
    ref.index = at;
    return;
  }
  PrefetchPage(p, ref.span);
  int lo = 0, hi = ref.count();
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (detail::CompareKeys(p->LeafKey(static_cast<uint16_t>(mid), ref.span), key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  ref.index = lo;
}

Cursor::Element Cursor::keyValue() const {
  Element e;
  if (stack_.empty()) return e;
  const ElemRef& ref = stack_.back();
  if (ref.count() == 0 || ref.index < 0 || ref.index >= ref.count()) return e;
  e.found = true;
  if (ref.node != nullptr) {
    const detail::Inode& in = ref.node->inodes[static_cast<size_t>(ref.index)];
    e.key = in.key;
    e.value = in.value;
    e.flags = in.flags;
    return e;
  }
  const auto i = static_cast<uint16_t>(ref.index);
  ref.page->LeafEntry(i, ref.span, &e.key, &e.value);
  e.flags = ref.page->LeafElement(i)->flags;
  return e;
}

Node* Cursor::node() {
  if (stack_.empty()) detail::ThrowAssert("accessing a node with a zero-length cursor stack");
  if (stack_.back().node != nullptr && stack_.back().isLeaf()) return stack_.back().node;
  Node* n = stack_.front().node;
  if (n == nullptr) n = bucket_->node(stack_.front().page->hdr.id, nullptr);
  for (size_t i = 0; i + 1 < stack_.size(); ++i) {
    if (n->isLeaf) detail::ThrowAssert("expected branch node");
    n = n->childAt(stack_[i].index);
  }
  if (!n->isLeaf) detail::ThrowAssert("expected leaf node");
  return n;
}

void Cursor::goToFirstElementOnTheStack() { descend(false); }

void Cursor::descend(bool last_index) {
  for (;;) {
    const ElemRef& ref = stack_.back();
    if (ref.isLeaf()) break;
    if (ref.index < 0 || ref.index >= ref.count()) {
      detail::ThrowFatal(Format("branch level without element %d (%d elements)", ref.index, ref.count()));
    }
    Pgid pgid;
    if (ref.node != nullptr) {
      pgid = ref.node->inodes[static_cast<size_t>(ref.index)].pgid;
    } else {
      pgid = ref.page->BranchElement(static_cast<uint16_t>(ref.index))->pgid;
      if (detail::IsNodeId(pgid)) detail::ThrowFatal(Format("page %d: child page id %d", ref.page->hdr.id, pgid));
    }
    push(pgid, last_index);
  }
}

}  // namespace vornkv
