#pragma once
// Bucket: an ordered collection of keys inside a transaction; each key holds a value or a nested
// bucket. Every bucket is a B+tree of its own whose header (root page, sequence) is stored as the value
// of its key in the parent; a small bucket without nested buckets is stored inline in that value.
// Handles live as long as their transaction and are used by its thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/result.h"
#include "vornkv/cursor.h"
#include "vornkv/page.h"
#include "vornkv/pgidmap.h"

namespace vornkv {

class Tx;
namespace detail {
class Node;
struct BucketInternal;
struct Checker;
struct TxInternal;
}  // namespace detail

// Limits of Put.
inline constexpr size_t kMaxKeySize = 32768;
inline constexpr size_t kMaxValueSize = (size_t{1} << 31) - 2;
// Deepest nesting of buckets; walks over nested buckets stay bounded by it.
inline constexpr int kMaxBucketDepth = 256;
inline constexpr double kDefaultFillPercent = 0.5;

struct BucketStats {
  int64_t BranchPageN = 0;
  int64_t BranchOverflowN = 0;
  int64_t LeafPageN = 0;
  int64_t LeafOverflowN = 0;
  int64_t KeyN = 0;
  int64_t Depth = 0;
  int64_t BranchAlloc = 0;
  int64_t BranchInuse = 0;
  int64_t LeafAlloc = 0;
  int64_t LeafInuse = 0;
  int64_t BucketN = 0;
  int64_t InlineBucketN = 0;
  int64_t InlineBucketInuse = 0;

  // Adds every counter; Depth becomes the larger of the two.
  void Add(const BucketStats& other);
};

struct BucketStructure {
  std::string Name;
  int KeyN = 0;
  std::vector<BucketStructure> Children;
  // {"name":...,"keyN":...,"buckets":[...]}, "buckets" left out when empty.
  std::string ToJSON() const;
};

class Bucket {
 public:
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;
  ~Bucket();

  class Tx* Tx() const {
    return tx_;
  }
  Pgid Root() const { return header_.root; }
  bool Writable() const;
  // A new cursor over this bucket.
  class Cursor Cursor();

  // The nested bucket of that name, or nullptr when missing or a plain value. Owned by the transaction.
  // (The lookup a bucket offers by name; C++ reserves the class's own name for constructors.)
  class Bucket* Nested(std::string_view name);
  // ErrTxClosed, ErrTxNotWritable, ErrBucketNameRequired, ErrBucketExists, ErrIncompatibleValue.
  [[nodiscard]] ostrel::Result<class Bucket*> CreateBucket(std::string_view name);
  [[nodiscard]] ostrel::Result<class Bucket*> CreateBucketIfNotExists(std::string_view name);
  // Deletes a nested bucket and everything below it: ErrBucketNotFound, ErrIncompatibleValue.
  [[nodiscard]] ostrel::Status DeleteBucket(std::string_view name);
  // Moves a nested bucket into dst (same transaction). A handle of it opened before stands for an
  // empty bucket afterwards, as one of a deleted bucket does: its writes fail with ErrBucketNotFound.
  [[nodiscard]] ostrel::Status MoveBucket(std::string_view name, class Bucket* dst);

  // The value of key, or nothing when missing or a nested bucket. Valid until the transaction ends;
  // in a writable transaction whose changes outgrew the memory they may hold, until its next Put,
  // Delete or Cursor::Delete (which may write the changes out and let go of them).
  std::optional<std::string_view> Get(std::string_view key);
  // Stores a copy of key and value. ErrKeyRequired, ErrKeyTooLarge, ErrValueTooLarge (also when key
  // and value together exceed what one element can hold), ErrIncompatibleValue.
  [[nodiscard]] ostrel::Status Put(std::string_view key, std::string_view value);
  // Removes key; a missing key is success. ErrIncompatibleValue for a nested bucket.
  [[nodiscard]] ostrel::Status Delete(std::string_view key);

  uint64_t Sequence() const { return header_.sequence; }
  [[nodiscard]] ostrel::Status SetSequence(uint64_t v);
  // Increases the sequence by one and returns the new value.
  [[nodiscard]] ostrel::Result<uint64_t> NextSequence();

  // Calls fn for every element in key order (value absent for nested buckets); the first error stops.
  // fn may write to the transaction; the key and value it was given last only until its first write.
  [[nodiscard]] ostrel::Status ForEach(
      const std::function<ostrel::Status(std::string_view key, std::optional<std::string_view> value)>& fn);
  // Calls fn for the name of every nested bucket in key order; the name lasts as ForEach's key does.
  [[nodiscard]] ostrel::Status ForEachBucket(const std::function<ostrel::Status(std::string_view name)>& fn);

  // Statistics of this bucket and all below it, as last committed.
  BucketStats Stats();
  BucketStructure Inspect();
  // "<pgid=%d,seq=%d>".
  std::string String() const;

  // Fraction of a page the first node of a split keeps. Not stored in the file.
  double FillPercent = kDefaultFillPercent;

 private:
  friend class vornkv::Tx;
  friend class vornkv::Cursor;
  friend class detail::Node;
  friend struct detail::BucketInternal;
  friend struct detail::Checker;
  friend struct detail::TxInternal;

  Bucket(class Tx* tx, int depth);

  // Internal operations.
  void openFrom(std::string_view value);
  class Bucket* openChild(std::string_view name, std::string_view value);
  std::pair<std::string_view, uint32_t> seekExact(std::string_view key, std::string_view* value);
  detail::Node* node(Pgid pgid, detail::Node* parent);
  // A page or node: exactly one of the two is set.
  // images: a node kept as a page copy comes back as that page; otherwise it is materialized first.
  std::pair<const detail::Page*, detail::Node*> pageNode(Pgid id, uint64_t* span, bool images = false);
  bool inlineable() const;
  std::string_view write();
  ostrel::Status spill();
  void rebalance();
  void free();
  void dereference();
  void forEachPage(const std::function<void(const detail::Page*, uint64_t span, int depth)>& fn);
  void forEachPageNode(const std::function<void(const detail::Page*, detail::Node*, int depth)>& fn);
  void forEachPageNodeAt(Pgid pgid, int depth,
                         const std::function<void(const detail::Page*, detail::Node*, int depth)>& fn);
  void recursivelyInspect(BucketStructure& out);
  ostrel::Status deleteBucket(std::string_view name);
  ostrel::Status checkWritable() const;
  // Turns a handle whose bucket was moved or deleted into one of an empty bucket that takes no
  // changes (ErrBucketNotFound): it keeps nothing of the nodes and pages it named, which the
  // transaction may write out and let go of.
  void detach();

  detail::InBucket header_;
  class Tx* tx_;
  const int depth_;  // nesting level: 0 for the root bucket
  class Bucket* parent_ = nullptr;
  // Cache of nested handles (writable transactions); names live in the transaction's arena.
  std::map<std::string_view, class Bucket*> buckets_;
  const detail::Page* page_ = nullptr;  // inline page, when the bucket is inline
  uint64_t page_span_ = 0;
  detail::Node* rootNode_ = nullptr;
  // The id of the root a writing transaction made when it split the old root while it ran (0: none);
  // header_ keeps the root as last committed until the commit writes the tree.
  Pgid liveRoot_ = 0;
  Pgid rootId() const { return liveRoot_ != 0 ? liveRoot_ : header_.root; }
  detail::PgidMap<detail::Node*> nodes_;
  // The cursor the lookups of a writable transaction's Get, Put and Delete reuse, made on first use.
  class Cursor& scratch();
  std::unique_ptr<class Cursor> scratch_;
  // The key the last lookup through scratch_ sought, and the transaction's change count then.
  std::string lastSeekKey_;
  uint64_t lastSeekChange_ = ~uint64_t{0};
  bool detached_ = false;
};

}  // namespace vornkv
