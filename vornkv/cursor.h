#pragma once
// Cursor: walks the keys of one bucket in order, forwards and backwards. It keeps the path from the
// bucket's root to the current leaf position; each level is a page of the mapping or, once the writing
// transaction changed it, its node. Keys and values returned stay valid until the transaction ends;
// in a writable transaction whose changes outgrew the memory they may hold, only until its next
// write (which may write them out and let go of them; the cursor itself finds its place again).
// A cursor belongs to one transaction and one thread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/result.h"
#include "vornkv/page.h"

namespace vornkv {

class Bucket;
namespace detail {
class Node;
struct CursorInternal;
}  // namespace detail

// One element: the key (empty when the cursor ran off the end or the bucket is empty) and the value
// (absent for a nested bucket).
struct KeyValue {
  std::string_view key;
  std::optional<std::string_view> value;
  bool ok() const { return !key.empty(); }
  explicit operator bool() const { return ok(); }
};

class Cursor {
 public:
  Cursor(Cursor&&) noexcept = default;
  Cursor& operator=(Cursor&&) noexcept = default;

  class Bucket* Bucket() const {
    return bucket_;
  }
  KeyValue First();
  KeyValue Last();
  // After the end (or before the beginning) the cursor stays on the last (first) element.
  KeyValue Next();
  KeyValue Prev();
  // The element with this key or the next greater one. In a read-only transaction a cursor that
  // already stands in the tree starts from the deepest level of its path whose keys enclose the key,
  // so that seeks to nearby keys (the entries of one object, one after another) read few pages.
  KeyValue Seek(std::string_view key);
  // Asks for the lines of the leaf page a seek of key would reach, without waiting for them and without
  // moving the cursor, so that the seek that follows finds them loaded (a walk over a graph knows its
  // next few lookups before it makes them). Read-only transactions only; elsewhere it does nothing.
  void Prefetch(std::string_view key) const;
  // Removes the current element. The cursor does not move: a following Next returns the element that
  // followed the deleted one. Fails with ErrTxClosed, ErrTxNotWritable or ErrIncompatibleValue (the
  // element is a nested bucket; use DeleteBucket).
  [[nodiscard]] ostrel::Status Delete();

 private:
  friend class vornkv::Bucket;
  friend struct detail::CursorInternal;

  struct ElemRef {
    const detail::Page* page = nullptr;
    detail::Node* node = nullptr;
    uint64_t span = 0;  // bytes the page may occupy (page levels)
    int index = 0;
    int count() const;
    bool isLeaf() const;
  };
  // The path from the bucket's root to the current position, held inline so that opening a cursor
  // and seeking allocate nothing. Its capacity is the deepest tree the engine reads.
  class Path {
   public:
    static constexpr size_t kCapacity = 64;
    Path() = default;
    Path(const Path& o) : n_(o.n_) { std::memcpy(buf_, o.buf_, n_ * sizeof(ElemRef)); }
    Path& operator=(const Path& o) {
      n_ = o.n_;
      std::memmove(buf_, o.buf_, n_ * sizeof(ElemRef));
      return *this;
    }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    void clear() { n_ = 0; }
    // Callers keep the size within kCapacity.
    void push_back(const ElemRef& r) { ::new (buf_ + n_++ * sizeof(ElemRef)) ElemRef(r); }
    void pop_back() { --n_; }
    // Only shortens the path.
    void resize(size_t n) { n_ = n < n_ ? n : n_; }
    ElemRef& operator[](size_t i) { return data()[i]; }
    const ElemRef& operator[](size_t i) const { return data()[i]; }
    ElemRef& front() { return data()[0]; }
    const ElemRef& front() const { return data()[0]; }
    ElemRef& back() { return data()[n_ - 1]; }
    const ElemRef& back() const { return data()[n_ - 1]; }

   private:
    ElemRef* data() { return std::launder(reinterpret_cast<ElemRef*>(buf_)); }
    const ElemRef* data() const { return std::launder(reinterpret_cast<const ElemRef*>(buf_)); }
    alignas(ElemRef) unsigned char buf_[kCapacity * sizeof(ElemRef)];
    size_t n_ = 0;
  };
  struct Element {
    std::string_view key;
    std::string_view value;
    uint32_t flags = 0;
    bool found = false;
  };

  explicit Cursor(class Bucket* b) : bucket_(b) {}

  Element first();
  Element last();
  Element next();
  Element prev();
  Element seek(std::string_view key);
  // A seek that resumes from the levels the cursor already stands on; false when none encloses key.
  bool reseek(std::string_view key);
  // The same for a writable transaction's leaf node; see cursor.cc.
  bool reseekNode(std::string_view key);
  void search(std::string_view key, Pgid pgid);
  void nsearch(std::string_view key);
  // The first element of the leaf level ref not less than key, searched from its current element;
  // -1 when the leaf may not hold it.
  static int LeafNear(const ElemRef& ref, std::string_view key);
  Element keyValue() const;
  detail::Node* node();
  void goToFirstElementOnTheStack();
  // Pushes child levels down to a leaf, each at its first (or last) element.
  void descend(bool last_index);
  // prefetch_page: prefetch the element table and keys of a page (see cursor.cc); a search does its own.
  void push(Pgid pgid, bool last_index, bool prefetch_page = true);
  bool TxOpen() const;
  KeyValue Public(const Element& e) const;
  // In a writable transaction: notes the current key (or that the cursor stands past the end); and,
  // once the transaction's changes were written out since, stands there again (on the element after
  // the key, when it is gone), so that the next step gives what it would have without the write-out.
  void remember();
  void resume();

  class Bucket* bucket_;
  Path stack_;
  uint64_t seekFreed_ = ~uint64_t{0};  // the transaction's freed nodes at the last seek
  // Set by Delete when the leaf level is a node whose elements moved down under the current index, so
  // that the next Next returns the element now at that index instead of skipping it.
  bool stay_ = false;
  // Set for the lookup of a put: leaves kept as page copies are searched as pages (see Node).
  bool images_ = false;
  // The writing transaction's count of write-outs when the cursor last moved, and the key it stood on.
  // spillEnd_: it stood past the end.
  uint64_t spills_ = 0;
  std::string spillKey_;
  bool spillEnd_ = false;
};

}  // namespace vornkv
