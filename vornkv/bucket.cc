/*
 * Turns lookups and edits on one bucket into work on its tree of pages and nodes, and stores
 * changed nested buckets as values in their parents. Reads go through a cursor, and pageNode
 * answers a page id with the loaded node if there is one, else with the page. Edits place the
 * bucket's scratch cursor with a seek and then change the leaf node it stands on, so a put or del
 * relies on the seek before it. A bucket is inline when its header has root 0 and its single page
 * follows the header in the parent's value; otherwise it has pages of its own. Damaged data is
 * raised with ThrowFatal, so public methods run such work inside Guarded.
 */
#include "vornkv/bucket.h"

#include <algorithm>

#include "internal/core/format.h"
#include "vornkv/db.h"
#include "vornkv/db_impl.h"
#include "vornkv/errors.h"
#include "vornkv/freelist.h"
#include "vornkv/node.h"
#include "vornkv/tx.h"
#include "vornkv/tx_internal.h"

namespace vornkv {

using detail::Guarded;
using detail::InBucket;
using detail::Node;
using detail::Page;
using ostrel::Error;
using ostrel::Format;
using ostrel::OkStatus;
using ostrel::Result;
using ostrel::Status;
using ostrel::Unexpected;

// Sums the counters, but Depth takes the larger of the two: adding a bucket of depth 3 to totals
// of depth 2 gives 3, not 5. Stats relies on this when it merges sibling buckets.
void BucketStats::Add(const BucketStats& o) {
  BranchPageN += o.BranchPageN;
  BranchOverflowN += o.BranchOverflowN;
  LeafPageN += o.LeafPageN;
  LeafOverflowN += o.LeafOverflowN;
  KeyN += o.KeyN;
  if (Depth < o.Depth) Depth = o.Depth;
  BranchAlloc += o.BranchAlloc;
  BranchInuse += o.BranchInuse;
  LeafAlloc += o.LeafAlloc;
  LeafInuse += o.LeafInuse;
  BucketN += o.BucketN;
  InlineBucketN += o.InlineBucketN;
  InlineBucketInuse += o.InlineBucketInuse;
}

// Recurses into the children and leaves the "buckets" member out when there are none, so a bucket
// with two plain keys gives {"name":"a","keyN":2}.
std::string BucketStructure::ToJSON() const {
  std::string out = "{\"name\":" + ostrel::Quote(Name) + ",\"keyN\":" + std::to_string(KeyN);
  if (!Children.empty()) {
    out += ",\"buckets\":[";
    for (size_t i = 0; i < Children.size(); ++i) {
      if (i > 0) out += ",";
      out += Children[i].ToJSON();
    }
    out += "]";
  }
  return out + "}";
}

Bucket::Bucket(class Tx* tx, int depth) : tx_(tx), depth_(depth) {}

// Created on first use and then kept for the bucket's own lookups and edits. The position it is
// left in is shared state: another lookup through this bucket moves it, so an edit has to follow
// its own seek directly.
class Cursor& Bucket::scratch() {
  if (scratch_ == nullptr) scratch_.reset(new class Cursor(this));
  return *scratch_;
}
Bucket::~Bucket() = default;

bool Bucket::Writable() const { return tx_->writable_; }

// The pgid reads 0 for an inline bucket, which has no page of its own.
std::string Bucket::String() const { return Format("<pgid=%d,seq=%d>", header_.root, header_.sequence); }

// Counts the cursor in the transaction's statistics; the scratch cursor is built directly and so
// is not counted. The increment is atomic because several threads may open cursors on one
// read-only transaction, and relaxed because nothing is ordered by it.
class Cursor Bucket::Cursor() {
  tx_->stats_.CursorCount.fetch_add(1, std::memory_order_relaxed);
  return vornkv::Cursor(this);
}

// The order matters: a null db_ marks a closed transaction and is tested first, before the state
// that has meaning while it is open. A handle whose bucket was deleted or moved away reports
// ErrBucketNotFound.
Status Bucket::checkWritable() const {
  if (tx_->db_ == nullptr) return Unexpected(ErrTxClosed());
  if (!tx_->writable_) return Unexpected(ErrTxNotWritable());
  if (detached_) return Unexpected(ErrBucketNotFound());
  // A failed transaction (a page found damaged, a write-out that failed) takes no more changes.
  if (tx_->failed()) return Unexpected(*tx_->err_);
  return OkStatus();
}

// Cuts the handle loose after its bucket was deleted or moved, while callers may still hold the
// pointer. With root and liveRoot_ both 0 and no root node, pageNode takes its inline branch and
// returns the shared empty page, so reads find nothing, and checkWritable refuses writes through
// detached_.
void Bucket::detach() {
  // An empty leaf page, read by every detached handle.
  struct EmptyLeaf {
    // The alignment is needed because the bytes are read through a Page pointer; the zeroed header
    // gives an element count of 0.
    alignas(8) char bytes[detail::kPageHeaderSize] = {};
    EmptyLeaf() { reinterpret_cast<Page*>(bytes)->hdr.flags = detail::kLeafPageFlag; }
  };
  static const EmptyLeaf empty;
  header_ = {};
  page_ = reinterpret_cast<const Page*>(empty.bytes);
  page_span_ = detail::kPageHeaderSize;
  nodes_ = {};
  rootNode_ = nullptr;
  liveRoot_ = 0;
  buckets_.clear();
  scratch_.reset();
  // The largest value stands for "no lookup remembered", so Put does not take its shortcut from a
  // seek made before the detach.
  lastSeekChange_ = ~uint64_t{0};
  detached_ = true;
}

// Reads a bucket from its stored value: the header alone, or the header followed by a page when
// the bucket is inline. Both lengths are checked before the bytes behind them are used, and a
// short value raises a fatal error, so callers need Guarded around this.
void Bucket::openFrom(std::string_view value) {
  if (value.size() < detail::kBucketHeaderSize) {
    detail::ThrowFatal(Format("bucket value of %d bytes is shorter than its header", value.size()));
  }
  // Copied rather than read in place, which also works when the value lies at an unaligned
  // address.
  std::memcpy(&header_, value.data(), sizeof header_);
  if (header_.root == 0) {
    if (value.size() < detail::kBucketHeaderSize + detail::kPageHeaderSize) {
      detail::ThrowFatal("inline bucket value is shorter than its page header");
    }
    // The inline page is read in place and needs a page's alignment; a bucket with pages of its own
    // keeps only the header, and opening it copies nothing.
    if ((reinterpret_cast<uintptr_t>(value.data()) & 7) != 0) value = tx_->CopyBytes(value, true);
    page_ = reinterpret_cast<const Page*>(value.data() + detail::kBucketHeaderSize);
    // The rest of the value is the span of the inline page, the limit that later reads of its
    // elements are given.
    page_span_ = value.size() - detail::kBucketHeaderSize;
  }
}

// Opens a nested bucket from its stored value and links it to this one through parent_, which
// MoveBucket follows upwards. A writable transaction keeps the handle in buckets_ so that spill
// and rebalance reach its changes. A read-only one does not, since threads sharing the bucket
// would then write to the same map, and so opening a name twice gives two handles.
class Bucket* Bucket::openChild(std::string_view name, std::string_view value) {
  if (depth_ + 1 > kMaxBucketDepth) {
    detail::ThrowFatal(Format("bucket nesting deeper than %d levels", kMaxBucketDepth));
  }
  class Bucket* child = tx_->NewBucket(depth_ + 1);
  child->openFrom(value);
  child->parent_ = this;
  if (tx_->writable_) buckets_[tx_->CopyBytes(name)] = child;
  return child;
}

// Returns the element where the seek ended, which need not have the key asked for: callers must
// compare the keys themselves. When nothing is found the key is empty and the flags are 0, so an
// empty key can compare equal to "not found" and needs a test of its own. In a writable
// transaction the scratch cursor is left at the place where the key is or would go.
std::pair<std::string_view, uint32_t> Bucket::seekExact(std::string_view key, std::string_view* value) {
  // Several threads may look up through one bucket of a read-only transaction, so only a writable
  // transaction, which has one thread, reuses the bucket's own cursor.
  Cursor::Element e;
  if (tx_->writable_) {
    class Cursor& c = scratch();
    // When reseekNode succeeds, the element is read from the cursor's position; otherwise a full
    // seek is made.
    e = c.reseekNode(key) ? c.keyValue() : c.seek(key);
    // A put of this key right after (the stamping of a record reads its stored copy first) starts
    // from where this lookup ended, while nothing changed.
    lastSeekKey_.assign(key);
    // Put compares this with the transaction's current change count; any difference makes it seek
    // again.
    lastSeekChange_ = tx_->changes_;
  } else {
    class Cursor c(this);
    e = c.seek(key);
  }
  if (value != nullptr) *value = e.value;
  if (!e.found) return {{}, 0};
  return {e.key, e.flags};
}

// Gives nullptr for a missing name, for a plain key, and for a closed or failed transaction.
// Within a writable transaction the same name gives the same handle until the bucket is deleted or
// moved, so changes made through two callers' pointers meet in one object.
class Bucket* Bucket::Nested(std::string_view name) {
  if (tx_->db_ == nullptr || tx_->failed()) return nullptr;
  return Guarded(tx_, static_cast<class Bucket*>(nullptr), [&]() -> class Bucket* {
    if (tx_->writable_) {
      if (auto it = buckets_.find(name); it != buckets_.end()) return it->second;
    }
    std::string_view value;
    auto [k, flags] = seekExact(name, &value);
    // An empty name in a bucket without elements equals the empty key returned for "not found";
    // the flag test is what turns it away.
    if (k != name || (flags & detail::kBucketLeafFlag) == 0) return nullptr;
    return openChild(name, value);
  });
}

// Stores an empty inline bucket under the name and then opens it through Nested, which also enters
// it in buckets_. A name already held by a bucket and one held by a plain key give different
// errors.
Result<class Bucket*> Bucket::CreateBucket(std::string_view name) {
  using L = vornkv::Logger::Level;
  detail::DBImpl* db = tx_->db_;
  if (db != nullptr && db->logger_ != nullptr) db->Logf(L::kDebug, Format("Creating bucket %q", name));
  Result<class Bucket*> r = Guarded(tx_, Result<class Bucket*>(nullptr), [&]() -> Result<class Bucket*> {
    OSTREL_RETURN_IF_ERROR(checkWritable());
    if (name.empty()) return Unexpected(ErrBucketNameRequired());
    if (depth_ + 1 > kMaxBucketDepth) return Unexpected(ErrBucketTooDeep());
    std::string_view key = tx_->CopyBytes(name);
    // Besides testing for the name, this lookup puts the scratch cursor where the put below
    // inserts.
    auto [k, flags] = seekExact(key, nullptr);
    if (k == key) {
      if (flags & detail::kBucketLeafFlag) return Unexpected(ErrBucketExists());
      return Unexpected(ErrIncompatibleValue());
    }
    // An empty inline bucket: a zero header followed by an empty leaf page header.
    char* value = tx_->AllocZeroed(detail::kBucketHeaderSize + detail::kPageHeaderSize);
    reinterpret_cast<Page*>(value + detail::kBucketHeaderSize)->hdr.flags = detail::kLeafPageFlag;
    // The put has to come before page_ is cleared: if this bucket is itself inline and its root is
    // not loaded yet, node() reads it from page_.
    scratch().node()->put(key, key, {value, detail::kBucketHeaderSize + detail::kPageHeaderSize}, 0,
                          detail::kBucketLeafFlag);
    // A bucket holding nested buckets is never inline.
    page_ = nullptr;
    class Bucket* child = Nested(key);
    if (child == nullptr) detail::ThrowFatal("created bucket cannot be opened");
    return child;
  });
  if (db != nullptr && db->logger_ != nullptr) {
    if (!r) {
      db->Logf(L::kError, Format("Creating bucket %q failed: %v", name, r.error()));
    } else {
      db->Logf(L::kDebug, Format("Creating bucket %q successfully", name));
    }
  }
  return r;
}

// Looks among the open handles first, then in the tree, and hands over to CreateBucket when the
// name is free. A plain key under the name is an error, not a reason to replace it.
Result<class Bucket*> Bucket::CreateBucketIfNotExists(std::string_view name) {
  return Guarded(tx_, Result<class Bucket*>(nullptr), [&]() -> Result<class Bucket*> {
    OSTREL_RETURN_IF_ERROR(checkWritable());
    if (name.empty()) return Unexpected(ErrBucketNameRequired());
    if (auto it = buckets_.find(name); it != buckets_.end()) return it->second;
    std::string_view value;
    auto [k, flags] = seekExact(name, &value);
    if (k == name) {
      if ((flags & detail::kBucketLeafFlag) == 0) return Unexpected(ErrIncompatibleValue());
      return openChild(name, value);
    }
    return CreateBucket(name);
  });
}

// Adds logging and Guarded around deleteBucket. Nested deletions call the inner function directly,
// so one call logs one deletion however deep the bucket goes.
Status Bucket::DeleteBucket(std::string_view name) {
  using L = vornkv::Logger::Level;
  detail::DBImpl* db = tx_->db_;
  if (db != nullptr && db->logger_ != nullptr) db->Logf(L::kDebug, Format("Deleting bucket %q", name));
  Status st = Guarded(tx_, Status(), [&] { return deleteBucket(name); });
  if (db != nullptr && db->logger_ != nullptr) {
    if (!st) {
      db->Logf(L::kError, Format("Deleting bucket %q failed: %v", name, st.error()));
    } else {
      db->Logf(L::kDebug, Format("Deleting bucket %q successfully", name));
    }
  }
  return st;
}

// Deletes depth first: the nested buckets, then this bucket's pages, then its element in the
// parent. An error below stops the walk with the name still present here, though nested buckets
// deleted before it stay deleted in this transaction.
Status Bucket::deleteBucket(std::string_view name) {
  OSTREL_RETURN_IF_ERROR(checkWritable());
  std::string_view key = tx_->CopyBytes(name);
  // An empty name matches only in a bucket without elements, where it is no bucket either.
  auto [k, flags] = seekExact(key, nullptr);
  if (k != key) return Unexpected(ErrBucketNotFound());
  if ((flags & detail::kBucketLeafFlag) == 0) return Unexpected(ErrIncompatibleValue());
  // Uses the handle callers may already hold, so that detaching it below takes effect for them
  // too.
  class Bucket* child = Nested(key);
  if (child == nullptr) return Unexpected(ErrBucketNotFound());
  // Collect the names first: deleting while walking the same leaves would pass over some of them.
  std::vector<std::string_view> names;
  Status walk = child->ForEachBucket([&](std::string_view n) -> Status {
    names.push_back(tx_->CopyBytes(n));
    return OkStatus();
  });
  OSTREL_RETURN_IF_ERROR(walk);
  // Nested buckets have page trees of their own, which child->free() does not enter; without this
  // loop their pages would never be given back.
  for (std::string_view n : names) {
    if (auto st = child->deleteBucket(n); !st) return Unexpected(ostrel::Errorf("delete bucket: %s", st.error()));
  }
  // Out of the map first, so that a later spill or rebalance does not visit the removed bucket.
  buckets_.erase(key);
  child->nodes_.clear();
  child->rootNode_ = nullptr;
  child->liveRoot_ = 0;  // the nodes it named are gone: the pages as last committed are what is freed
  child->free();
  child->detach();
  // Places the scratch cursor on the key again, so that node() gives the leaf that holds it.
  seekExact(key, nullptr);
  scratch().node()->del(key);
  return OkStatus();
}

// Takes the bucket's element out of this bucket and puts it under the same name in dst, without
// touching the pages of a moved bucket that has its own. The checks all come before the first
// change, so a refused move leaves both trees as they were.
Status Bucket::MoveBucket(std::string_view name, class Bucket* dst) {
  detail::DBImpl* db = tx_->db_;
  using L = vornkv::Logger::Level;
  auto log = [&](const std::string& m) {
    if (db != nullptr && db->logger_ != nullptr) db->Logf(L::kError, m);
  };
  if (db != nullptr && db->logger_ != nullptr) db->Logf(L::kDebug, Format("Moving bucket %q", name));
  Status st = Guarded(tx_, Status(), [&]() -> Status {
    OSTREL_RETURN_IF_ERROR(checkWritable());
    OSTREL_RETURN_IF_ERROR(dst->checkWritable());
    if (dst->tx_ != tx_ || dst->tx_->db_->Path() != tx_->db_->Path()) {
      log(Format(
          "The source and target buckets are not in the same db file, source bucket in %s and target bucket in %s",
          tx_->db_->Path(), dst->tx_->db_->Path()));
      return Unexpected(ErrDifferentDB());
    }
    std::string_view key = tx_->CopyBytes(name);
    std::string_view value;
    auto [k, flags] = seekExact(key, &value);
    if (k.empty() || k != key) return Unexpected(ErrBucketNotFound());
    if ((flags & detail::kBucketLeafFlag) == 0) {
      log(Format("An incompatible key %s exists in the source bucket", key));
      return Unexpected(ErrIncompatibleValue());
    }
    // Two handles are also the same bucket when they share a root page. Root 0 is excluded because
    // inline buckets all have it, so equal zeros say nothing.
    if (dst == this || (dst->header_.root != 0 && dst->header_.root == header_.root)) {
      log(Format("The source bucket (%s) and the target bucket (%s) are the same bucket", String(), dst->String()));
      return Unexpected(ErrSameBuckets());
    }
    // A destination inside the moved bucket would detach the tree from the root.
    if (auto it = buckets_.find(key); it != buckets_.end()) {
      // Walks from dst up to the top and refuses if the moved bucket is met on the way. Looking at
      // open handles is enough: a dst inside the moved bucket could only be reached by opening
      // that bucket first, which put it in buckets_.
      for (const class Bucket* b = dst; b != nullptr; b = b->parent_) {
        if (b == it->second) return Unexpected(ostrel::Error("cannot move a bucket into itself"));
      }
    }
    auto [dk, dflags] = dst->seekExact(key, nullptr);
    if (dk == key) {
      if (dflags & detail::kBucketLeafFlag) return Unexpected(ErrBucketExists());
      log(Format("An incompatible key %s exists in the target bucket", key));
      return Unexpected(ErrIncompatibleValue());
    }
    // The moved bucket's changes of this transaction travel with it when they fit inline; a bucket
    // with pages of its own must be committed before it moves.
    std::string_view stored = tx_->CopyBytes(value, true);
    // An open handle with no loaded root and no open nested buckets has nothing pending, and the
    // stored value moves as it is. SetSequence and NextSequence load the root too, so a changed
    // sequence is noticed here as well.
    if (auto it = buckets_.find(key); it != buckets_.end()) {
      class Bucket* child = it->second;
      if (child->rootNode_ != nullptr || !child->buckets_.empty()) {
        if (!child->buckets_.empty() || !child->inlineable()) {
          return Unexpected(ostrel::Error("bucket has uncommitted changes: commit before moving it"));
        }
        // free() comes before write() because it sets the header's root to 0, and write() copies
        // that header. The other way round, the value would name freed pages instead of the inline
        // page behind it.
        child->free();
        stored = child->write();
      }
      // The moved bucket is opened again under dst; this handle keeps nothing of it.
      child->detach();
      buckets_.erase(it);
    }
    // Both checks above may have moved the cursors, so each bucket seeks again right before its
    // edit.
    seekExact(key, nullptr);
    scratch().node()->del(key);
    dst->seekExact(key, nullptr);
    dst->scratch().node()->put(key, key, stored, 0, detail::kBucketLeafFlag);
    dst->page_ = nullptr;
    return OkStatus();
  });
  if (db != nullptr && db->logger_ != nullptr) {
    if (!st) {
      db->Logf(L::kError, Format("Moving bucket %q failed: %v", name, st.error()));
    } else {
      db->Logf(L::kDebug, Format("Moving bucket %q successfully", name));
    }
  }
  return st;
}

// Gives no value for a missing key, an empty key, a nested bucket, or a closed or failed
// transaction. A key stored with an empty value does give a result, holding an empty view.
std::optional<std::string_view> Bucket::Get(std::string_view key) {
  if (tx_->db_ == nullptr || tx_->failed()) return std::nullopt;
  return Guarded(tx_, std::optional<std::string_view>(), [&]() -> std::optional<std::string_view> {
    std::string_view value;
    auto [k, flags] = seekExact(key, &value);
    if ((flags & detail::kBucketLeafFlag) != 0 || k != key || k.empty()) return std::nullopt;
    return value;
  });
}

// Works on copies of key and value, finds the key's place in a leaf, and inserts or replaces
// there. The leaf may be split on the spot, and the changes may be written out at the end, so even
// an insert that went well can return an error.
Status Bucket::Put(std::string_view key, std::string_view value) {
  detail::DBImpl* db = tx_->db_;
  using L = vornkv::Logger::Level;
  const bool logging = db != nullptr && db->logger_ != nullptr;
  // The key may be a view into the transaction's own memory, which a write-out lets go of.
  const std::string logged_key = logging ? std::string(key) : std::string();
  if (logging) db->Logf(L::kDebug, Format("Putting key %q", logged_key));
  Status st = Guarded(tx_, Status(), [&]() -> Status {
    OSTREL_RETURN_IF_ERROR(checkWritable());
    if (key.empty()) return Unexpected(ErrKeyRequired());
    if (key.size() > kMaxKeySize) return Unexpected(ErrKeyTooLarge());
    // One element's key and value must fit the 32-bit sizes and offsets of the page format.
    if (value.size() > kMaxValueSize || key.size() + value.size() > detail::kMaxAllocSize) {
      return Unexpected(ErrValueTooLarge());
    }
    auto [k, v] = tx_->CopyKeyValue(key, value);
    // The put edits a leaf kept as a page copy in place: this lookup hands out nothing.
    struct Images {
      bool& on;
      explicit Images(bool& b) : on(b) { on = true; }
      // Also lowered when the seek throws, so no later lookup through this cursor, whose result a
      // caller may keep, runs with the flag set.
      ~Images() { on = false; }
    };
    std::pair<std::string_view, uint32_t> at;
    // Reuses the place of the previous lookup: a Get of "a" followed by a Put of "a" seeks once.
    // All three tests are needed, since a change in between may have moved the elements, a new
    // cursor has no position, and another key belongs elsewhere.
    if (lastSeekChange_ == tx_->changes_ && !scratch().stack_.empty() && lastSeekKey_ == k) {
      const Cursor::Element e = scratch().keyValue();
      // If the key was not found, the pair stays empty; the key being put is never empty, so it
      // cannot be mistaken for a match.
      if (e.found) at = {e.key, e.flags};
    } else {
      Images images(scratch().images_);
      at = seekExact(k, nullptr);
    }
    auto [found, flags] = at;
    if (found == k && (flags & detail::kBucketLeafFlag) != 0) return Unexpected(ErrIncompatibleValue());
    // The lookup found where the key goes in its leaf.
    const size_t hint = static_cast<size_t>(scratch().stack_.back().index);
    Node* leaf = scratch().node();
    leaf->put(k, k, v, 0, 0, hint);
    // Splits a leaf as it grows instead of leaving it whole until spill, which limits how many
    // elements a single put has to work with.
    if (leaf->count() > detail::kGrowSplitElements) leaf->growSplit();
    // Counted for a replaced key as well as a new one, so held_ is an estimate of the memory in
    // use, not an exact size.
    tx_->held_ += sizeof(detail::Inode);
    // Last on purpose: a write-out can let go of memory that k, v and leaf refer to, so nothing
    // may use them afterwards.
    return tx_->spillIfOver();
  });
  if (logging) {
    if (!st) {
      db->Logf(L::kError, Format("Putting key %q failed: %v", logged_key, st.error()));
    } else {
      db->Logf(L::kDebug, Format("Putting key %q successfully", logged_key));
    }
  }
  return st;
}

// A missing key counts as success, and so does an empty one. A nested bucket is refused;
// DeleteBucket has to be used for it, because its pages must be freed too.
Status Bucket::Delete(std::string_view key) {
  detail::DBImpl* db = tx_->db_;
  using L = vornkv::Logger::Level;
  const bool logging = db != nullptr && db->logger_ != nullptr;
  // The key may be a view into the transaction's own memory, which a write-out lets go of.
  const std::string logged_key = logging ? std::string(key) : std::string();
  if (logging) db->Logf(L::kDebug, Format("Deleting key %q", logged_key));
  Status st = Guarded(tx_, Status(), [&]() -> Status {
    OSTREL_RETURN_IF_ERROR(checkWritable());
    auto [k, flags] = seekExact(key, nullptr);
    if (k.empty() || k != key) return OkStatus();
    if (flags & detail::kBucketLeafFlag) return Unexpected(ErrIncompatibleValue());
    scratch().node()->del(key);
    return tx_->spillIfOver();
  });
  if (logging) {
    if (!st) {
      db->Logf(L::kError, Format("Deleting key %q failed: %v", logged_key, st.error()));
    } else {
      db->Logf(L::kDebug, Format("Deleting key %q successfully", logged_key));
    }
  }
  return st;
}

Status Bucket::SetSequence(uint64_t v) {
  return Guarded(tx_, Status(), [&]() -> Status {
    OSTREL_RETURN_IF_ERROR(checkWritable());
    // The sequence lives in the header, and spill passes over a nested bucket whose root node is
    // not loaded. Loading the root is what gets the new value stored, even when no key changes.
    if (rootNode_ == nullptr) node(header_.root, nullptr);
    header_.sequence = v;
    return OkStatus();
  });
}

// Increments first and returns the new value: a new bucket starts at 0 and hands out 1, and after
// SetSequence(41) the next call gives 42.
Result<uint64_t> Bucket::NextSequence() {
  return Guarded(tx_, Result<uint64_t>(uint64_t{0}), [&]() -> Result<uint64_t> {
    OSTREL_RETURN_IF_ERROR(checkWritable());
    if (rootNode_ == nullptr) node(header_.root, nullptr);
    header_.sequence++;
    return header_.sequence;
  });
}

// Nested buckets are passed to fn too, with no value in the optional, while a plain key with an
// empty value has one. The first error from fn ends the walk and is returned.
Status Bucket::ForEach(const std::function<Status(std::string_view, std::optional<std::string_view>)>& fn) {
  if (tx_->db_ == nullptr) return Unexpected(ErrTxClosed());
  class Cursor c = Cursor();
  for (KeyValue kv = c.First(); kv; kv = c.Next()) {
    OSTREL_RETURN_IF_ERROR(fn(kv.key, kv.value));
  }
  // A failed transaction can end the loop just as the end of the bucket does; this check keeps a
  // cut-off walk from being reported as a complete one.
  if (tx_->failed()) return Unexpected(*tx_->err_);
  return OkStatus();
}

Status Bucket::ForEachBucket(const std::function<Status(std::string_view)>& fn) {
  if (tx_->db_ == nullptr) return Unexpected(ErrTxClosed());
  // The public steps find their place again when a write of fn wrote the changes out.
  class Cursor c = Cursor();
  for (KeyValue kv = c.First(); kv; kv = c.Next()) {
    if (!kv.value) OSTREL_RETURN_IF_ERROR(fn(kv.key));
  }
  if (tx_->failed()) return Unexpected(*tx_->err_);
  return OkStatus();
}

// Counts pages, not loaded nodes, so edits still held in nodes do not show. Figures of this bucket
// go to s and those of nested buckets to sub, merged at the end because depths combine differently
// from the other counters.
BucketStats Bucket::Stats() {
  BucketStats s, sub;
  if (tx_->db_ == nullptr) return s;
  const int64_t P = tx_->pageSize_;
  s.BucketN += 1;
  if (header_.root == 0) s.InlineBucketN += 1;
  Guarded(tx_, 0, [&] {
    forEachPage([&](const Page* p, uint64_t span, int depth) {
      if (p->IsLeafPage()) {
        s.KeyN += p->hdr.count;
        int64_t used = detail::kPageHeaderSize;
        if (p->hdr.count != 0) {
          // The used size is the end of the last element's data. With three elements, the page
          // header and two element headers lead to the third, whose pos is counted from the
          // element itself; adding its key and value sizes gives the end.
          used += static_cast<int64_t>(detail::kPageElementSize) * (p->hdr.count - 1);
          const uint16_t last = static_cast<uint16_t>(p->hdr.count - 1);
          p->LeafValue(last, span);
          const detail::LeafElem* e = p->LeafElement(last);
          used += e->pos + e->ksize + e->vsize;
        }
        // An inline page is part of its parent's leaf and takes no page, so it is left out of the
        // leaf page figures. It holds no nested buckets either, so there is nothing to descend
        // into.
        if (header_.root == 0) {
          s.InlineBucketInuse += used;
        } else {
          s.LeafPageN++;
          s.LeafInuse += used;
          s.LeafOverflowN += p->hdr.overflow;
          for (uint16_t i = 0; i < p->hdr.count; ++i) {
            if (p->LeafElement(i)->flags & detail::kBucketLeafFlag) {
              if (depth_ + 1 > kMaxBucketDepth) detail::ThrowFatal("bucket nesting too deep");
              // Opened from the page's value for counting only: the handle does not go into
              // buckets_, and spill never sees it.
              class Bucket* child = tx_->NewBucket(depth_ + 1);
              child->openFrom(p->LeafValue(i, span));
              sub.Add(child->Stats());
            }
          }
        }
      } else if (p->IsBranchPage()) {
        s.BranchPageN++;
        int64_t used = detail::kPageHeaderSize;
        if (p->hdr.count != 0) {
          used += static_cast<int64_t>(detail::kPageElementSize) * (p->hdr.count - 1);
          const uint16_t last = static_cast<uint16_t>(p->hdr.count - 1);
          p->BranchKey(last, span);
          const detail::BranchElem* e = p->BranchElement(last);
          used += e->pos + e->ksize;
        }
        s.BranchInuse += used;
        s.BranchOverflowN += p->hdr.overflow;
      }
      // The root page is at depth 0, so a bucket with a single page has Depth 1.
      if (depth + 1 > s.Depth) s.Depth = depth + 1;
    });
    return 0;
  });
  // Computed before sub is merged, since the nested buckets have already worked out their own.
  // With 4096-byte pages, three leaf pages and one overflow page give 16384.
  s.BranchAlloc = (s.BranchPageN + s.BranchOverflowN) * P;
  s.LeafAlloc = (s.LeafPageN + s.LeafOverflowN) * P;
  // Adds the deepest nested bucket to this one's own depth: 2 levels here with nested depths 1 and
  // 3 give 5. Add then keeps the larger value, which is this sum.
  s.Depth += sub.Depth;
  s.Add(sub);
  return s;
}

// The bucket it is called on is named "root" in the result, wherever it stands in the tree.
BucketStructure Bucket::Inspect() {
  BucketStructure out;
  out.Name = "root";
  if (tx_->db_ == nullptr) return out;
  Guarded(tx_, 0, [&] {
    recursivelyInspect(out);
    return 0;
  });
  return out;
}

// Plain keys are counted and nested buckets become children, so KeyN does not include them. In a
// writable transaction the walk leaves the nested buckets open in buckets_.
void Bucket::recursivelyInspect(BucketStructure& out) {
  class Cursor c = Cursor();
  for (Cursor::Element e = c.first(); e.found; e = c.next()) {
    if (e.flags & detail::kBucketLeafFlag) {
      class Bucket* child = Nested(e.key);
      if (child == nullptr) continue;
      BucketStructure sub;
      sub.Name = std::string(e.key);
      child->recursivelyInspect(sub);
      out.Children.push_back(std::move(sub));
    } else {
      out.KeyN++;
    }
  }
}

// Internal operations.

std::pair<const Page*, Node*> Bucket::pageNode(Pgid id, uint64_t* span, bool images) {
  // Exactly one of the returned pair is set, and span is filled in only along with a page. An
  // inline bucket has just id 0, and its loaded root node comes before the page because it carries
  // this transaction's changes. Once liveRoot_ is set the bucket is looked up by id like any
  // other, even while the header still says 0.
  if (header_.root == 0 && liveRoot_ == 0) {
    if (id != 0) detail::ThrowFatal(Format("inline bucket non-zero page access(2): %d != 0", id));
    if (rootNode_ != nullptr) return {nullptr, rootNode_};
    if (page_ == nullptr) detail::ThrowFatal("inline bucket has no page");
    *span = page_span_;
    return {page_, nullptr};
  }
  if (!nodes_.empty()) {
    if (Node* const* n = nodes_.find(id)) {
      // An imaged node keeps its contents as a page copy. A caller that accepts images reads that
      // copy; for others the node is first unpacked into inodes, which they go through directly.
      if ((*n)->imaged) {
        if (images) {
          *span = (*n)->imgUsed;
          return {(*n)->image(), nullptr};
        }
        (*n)->materialize();
      }
      return {nullptr, *n};
    }
  }
  return {tx_->page(id, span), nullptr};
}

// Loads a page as an editable node, once per page id: a second call returns the same node, so
// edits do not split over two copies. A null parent makes it the bucket's root node. For an inline
// bucket it reads page_, which must therefore still be set on the first load.
Node* Bucket::node(Pgid pgid, Node* parent) {
  if (!tx_->writable_) detail::ThrowFatal("nodes map expected");
  if (Node* const* found = nodes_.find(pgid)) return *found;
  Node* n = tx_->NewNode(this, false);
  n->parent = parent;
  if (parent == nullptr) {
    rootNode_ = n;
  } else {
    parent->children.push_back(n);
  }
  const Page* p;
  uint64_t span = 0;
  if (page_ != nullptr) {
    if (pgid != 0 && detail::VerifyAsserts()) {
      detail::ThrowFatal(Format("The page ID (%d) isn't 0 for an inline bucket", pgid));
    }
    p = page_;
    span = page_span_;
  } else {
    p = tx_->page(pgid, &span);
  }
  n->read(p, span, page_ == nullptr);
  // A node kept as a page copy has no inodes in memory yet, so nothing is added for it.
  if (!n->imaged) tx_->held_ += n->count() * sizeof(detail::Inode);
  nodes_[pgid] = n;
  tx_->stats_.NodeCount.fetch_add(1, std::memory_order_relaxed);
  return n;
}

// True for a loaded root that is a leaf without nested buckets and whose page would take at most a
// quarter of a page: 1024 bytes with 4096-byte pages, that size included. An unloaded root gives
// false, which makes spill leave an unchanged bucket alone. An empty bucket passes, as the loop
// has nothing to refuse.
bool Bucket::inlineable() const {
  Node* n = rootNode_;
  if (n == nullptr || !n->isLeaf) return false;
  n->materialize();
  size_t size = detail::kPageHeaderSize;
  for (const detail::Inode& in : n->inodes) {
    size += detail::kPageElementSize + in.key.size() + in.value.size();
    if (in.flags & detail::kBucketLeafFlag) return false;
    if (size > static_cast<size_t>(tx_->pageSize_ / 4)) return false;
  }
  return true;
}

// Builds the inline form: the header, then the root leaf as a page, in one value. The root node
// must be loaded, and free() must have run so that the copied header has root 0.
std::string_view Bucket::write() {
  const size_t n = detail::kBucketHeaderSize + rootNode_->size();
  char* value = tx_->AllocZeroed(n);
  std::memcpy(value, &header_, sizeof header_);
  rootNode_->write(reinterpret_cast<Page*>(value + detail::kBucketHeaderSize));
  return {value, n};
}

// Works from the inside out: a nested bucket gets its final root first, then its new header goes
// into this bucket's leaves, and only then are those leaves written. In the other order the parent
// would be written with old root ids.
Status Bucket::spill() {
  if (depth_ > kMaxBucketDepth) detail::ThrowFatal("bucket nesting too deep");
  for (auto& [name, child] : buckets_) {
    std::string_view value;
    if (child->inlineable()) {
      child->free();
      value = child->write();
    } else {
      OSTREL_RETURN_IF_ERROR(child->spill());
      value = tx_->CopyBytes({reinterpret_cast<const char*>(&child->header_), sizeof child->header_}, true);
    }
    // Nothing changed in this nested bucket, so the header stored here still holds. A change
    // further down would have loaded its root, because the put of the deeper header edits one of
    // its leaves.
    if (child->rootNode_ == nullptr) continue;
    auto [k, flags] = seekExact(name, nullptr);
    if (k != name) {
      detail::ThrowFatal(Format("misplaced bucket header: %x -> %x", detail::HexString(name), detail::HexString(k)));
    }
    if ((flags & detail::kBucketLeafFlag) == 0) {
      detail::ThrowFatal(Format("unexpected bucket header flag: %x", flags));
    }
    scratch().node()->put(name, name, value, 0, detail::kBucketLeafFlag);
  }
  // No edit and no new nested header reached this bucket, so its pages stay as they are.
  if (rootNode_ == nullptr) return OkStatus();
  OSTREL_RETURN_IF_ERROR(rootNode_->spill());
  // Spilling can split the root and put a new node above it, so the top is looked up again before
  // its page id goes into the header.
  rootNode_ = rootNode_->root();
  // Page ids in use lie below the transaction's high water mark; a root at or above it would point
  // outside the allocated pages.
  if (rootNode_->pgid >= tx_->meta_.pgid) {
    detail::ThrowFatal(Format("pgid (%d) above high water mark (%d)", rootNode_->pgid, tx_->meta_.pgid));
  }
  header_.root = rootNode_->pgid;
  liveRoot_ = 0;
  return OkStatus();
}

void Bucket::rebalance() {
  // Walk the nodes in page order so that a commit's layout does not depend on hashing.
  std::vector<Pgid> ids;
  ids.reserve(nodes_.size());
  nodes_.forEach([&](Pgid id, Node*) { ids.push_back(id); });
  std::sort(ids.begin(), ids.end());
  for (Pgid id : ids) {
    // Looked up again by id because rebalancing one node can remove others from nodes_; the list
    // holds ids, not pointers, for this reason.
    if (Node* const* n = nodes_.find(id)) (*n)->rebalance();
  }
  for (auto& [_, child] : buckets_) child->rebalance();
}

// Gives back the pages of this bucket's own tree, not those of nested buckets. Pages this
// transaction wrote itself are released directly; earlier ones go to the freelist under its
// transaction id. Afterwards the root is 0, which write() depends on, and a second call returns at
// once.
void Bucket::free() {
  if (header_.root == 0 && liveRoot_ == 0) return;
  forEachPageNode([&](const Page* p, Node* n, int) {
    if (p != nullptr) {
      if (tx_->ownPages_.erase(p->hdr.id)) {
        tx_->db_->freelist_->ReleaseOwn(p->hdr.id, p->hdr.overflow, false);
      } else {
        tx_->db_->freelist_->Free(tx_->meta_.txid, p);
      }
    } else if (n != nullptr) {
      n->free();
    }
  });
  header_.root = 0;
  liveRoot_ = 0;
}

void Bucket::dereference() {
  // Starts from root() because a split may have put a node above the one remembered here.
  if (rootNode_ != nullptr) rootNode_->root()->dereference();
  for (auto& [_, child] : buckets_) child->dereference();
}

// Visits stored pages only and passes by loaded nodes, unlike forEachPageNode.
void Bucket::forEachPage(const std::function<void(const Page*, uint64_t, int)>& fn) {
  if (page_ != nullptr) {
    fn(page_, page_span_, 0);
    return;
  }
  tx_->forEachPage(header_.root, [&](const Page* p, int depth, const std::vector<Pgid>&) {
    // Widened to 64 bits before the addition, so a large overflow count cannot wrap. Overflow 2
    // with 4096-byte pages gives 12288.
    uint64_t span = (uint64_t{p->hdr.overflow} + 1) * static_cast<uint64_t>(tx_->pageSize_);
    fn(p, span, depth);
  });
}

void Bucket::forEachPageNode(const std::function<void(const Page*, Node*, int)>& fn) {
  if (page_ != nullptr) {
    fn(page_, nullptr, 0);
    return;
  }
  forEachPageNodeAt(rootId(), 0, fn);
}

// Calls fn on the parent before its children, with either a page or a node set, as pageNode
// returns them. The children are read from the same page or node after fn returns, so fn must
// leave it readable.
void Bucket::forEachPageNodeAt(Pgid pgid, int depth, const std::function<void(const Page*, Node*, int)>& fn) {
  // Stops a damaged tree whose branch leads back to itself, which would otherwise recurse without
  // end.
  if (depth > detail::kMaxTreeDepth) {
    detail::ThrowFatal(Format("page %d: tree deeper than %d levels", pgid, detail::kMaxTreeDepth));
  }
  uint64_t span = 0;
  auto [p, n] = pageNode(pgid, &span);
  fn(p, n, depth);
  if (p != nullptr) {
    if (p->IsBranchPage()) {
      // The count comes from the stored page, so it is checked against the span before it drives
      // the loop.
      p->CheckCount(span);
      for (uint16_t i = 0; i < p->hdr.count; ++i) forEachPageNodeAt(p->BranchElement(i)->pgid, depth + 1, fn);
    }
  } else if (n != nullptr && !n->isLeaf) {
    for (const detail::Inode& in : n->inodes) forEachPageNodeAt(in.pgid, depth + 1, fn);
  }
}

}  // namespace vornkv
