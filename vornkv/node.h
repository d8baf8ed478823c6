#pragma once
// Node: the in-memory, editable form of one B+tree page of a bucket, used only by the writing
// transaction. put and del edit the sorted element list; at commit rebalance merges nodes that became
// small and spill splits nodes that do not fit in a page and writes them to fresh pages.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/result.h"
#include "vornkv/inodes.h"
#include "vornkv/page.h"
#include "vornkv/pgidmap.h"

namespace vornkv {
class Bucket;
}

namespace vornkv::detail {

// Memory mapped from the system for the page buffers of writing transactions. The database keeps a
// few slabs between commits, so that commits of a steady size take no memory from the system and
// touch no fresh pages. Slab memory is not cleared on reuse: see PageBuf.
class Slab {
 public:
  static constexpr size_t kBytes = size_t{4} << 20;
  // At least `bytes`, rounded up to whole system pages. Throws std::bad_alloc.
  explicit Slab(size_t bytes);
  ~Slab();
  Slab(const Slab&) = delete;
  Slab& operator=(const Slab&) = delete;
  uint64_t* mem() const { return mem_; }
  size_t bytes() const { return bytes_; }

 private:
  uint64_t* mem_;
  size_t bytes_;
};

// A buffer of one or more pages, written at commit. A buffer either owns zeroed memory (a new file's
// first pages, a meta page) or lies in a slab of the writing transaction and holds whatever the slab
// held before. Its content must lie within the first `used` bytes: ZeroTail clears the rest just
// before the buffer goes to the file, so that a page carries no stale bytes past its content.
struct PageBuf {
  struct FreeMem {
    void operator()(uint64_t* p) const { std::free(p); }
  };
  // Zeroed memory of its own.
  explicit PageBuf(size_t bytes)
      : own(static_cast<uint64_t*>(std::calloc((bytes + 7) / 8, 8))), mem(own.get()), size(bytes) {
    if (mem == nullptr) throw std::bad_alloc();
  }
  // Memory owned by someone else that outlives the buffer; its bytes are not cleared.
  PageBuf(uint64_t* slab, size_t bytes) : mem(slab), size(bytes) {}
  Page* page() { return reinterpret_cast<Page*>(mem); }
  // Records that the first n bytes may hold content.
  void Use(size_t n) { used = std::min(size, std::max(used, n)); }
  void ZeroTail() { std::memset(reinterpret_cast<char*>(mem) + used, 0, size - used); }
  std::unique_ptr<uint64_t, FreeMem> own;
  uint64_t* mem;
  size_t size;
  size_t used = 0;
};

// The page buffers of one writing transaction that are not written yet, in order of allocation, with
// an index by first page id; and the slabs their memory comes from.
struct DirtyPages {
  // Buffers beyond this many bytes are written out before more are allocated.
  static constexpr size_t kFlushBytes = size_t{16} << 20;

  std::deque<PageBuf> bufs;
  PgidMap<PageBuf*> byId;
  size_t bytes = 0;
  // bufs[0, posted) went to the database's page writer; `unposted` bytes follow them.
  size_t posted = 0;
  size_t unposted = 0;
  // Slabs carved in turn, slabs[next - 1] the current one; and slabs of one large run each.
  std::vector<std::unique_ptr<Slab>> slabs;
  size_t next = 0;
  uint64_t* slabPtr = nullptr;
  size_t slabLeft = 0;  // bytes
  std::vector<std::unique_ptr<Slab>> runs;

  // The buffers not posted yet, each with its first page id (from its header, which writing leaves
  // as it is); they count as posted from now on.
  std::vector<std::pair<Pgid, PageBuf*>> TakeUnposted() {
    std::vector<std::pair<Pgid, PageBuf*>> out;
    out.reserve(bufs.size() - posted);
    for (size_t i = posted; i < bufs.size(); ++i) out.emplace_back(bufs[i].page()->hdr.id, &bufs[i]);
    posted = bufs.size();
    unposted = 0;
    return out;
  }

  // Forgets the buffers once written; their slabs are carved again from the first.
  void Recycle() {
    bufs.clear();
    byId.clear();
    bytes = 0;
    posted = 0;
    unposted = 0;
    next = 0;
    slabPtr = nullptr;
    slabLeft = 0;
    runs.clear();
  }
};

// The index of the first element whose key is not less than `key`; keys added in order (bulk loads)
// land after the last element without a search.
size_t LowerBound(const InodeList& inodes, std::string_view key);

inline constexpr int kMinKeysPerPage = 2;

// Ids of nodes a writing transaction split off while it ran, which have no page until the commit
// writes them: far above any page id a file can hold, so that the bucket finds them by id like nodes
// read from pages, and the commit knows them as nodes without a page.
inline constexpr Pgid kFirstNodeId = Pgid{1} << 62;
inline bool IsNodeId(Pgid id) { return id >= kFirstNodeId; }
// A node of a writing transaction that grows past this many elements is split in two while the
// transaction runs, so that a put into a large transaction searches and shifts a node of bounded
// size; the commit still writes each node to as many full pages as its elements fill.
inline constexpr size_t kGrowSplitElements = 4096;
inline constexpr double kMinFillPercent = 0.1;
inline constexpr double kMaxFillPercent = 1.0;

class Node {
 public:
  Node() = default;
  Node(Bucket* b, bool leaf) : bucket(b), isLeaf(leaf) {}

  Node* root() {
    Node* n = this;
    while (n->parent != nullptr) n = n->parent;
    return n;
  }
  int minKeys() const { return isLeaf ? 1 : 2; }
  size_t size() const;
  bool sizeLessThan(size_t v) const;
  Node* childAt(int index);
  int childIndex(const Node* child) const;
  int numChildren() const { return static_cast<int>(count()); }
  // Elements, and the first element's key; either form.
  size_t count() const { return imaged ? image()->hdr.count : inodes.size(); }
  std::string_view firstKey() const;
  Node* nextSibling();
  Node* prevSibling();
  void removeChild(Node* target);
  // hint: where a lookup found the key belongs (tested before it is used; npos: none).
  void put(std::string_view oldKey, std::string_view newKey, std::string_view value, Pgid pgid, uint32_t flags,
           size_t hint = static_cast<size_t>(-1));
  void del(std::string_view key);
  // may_image: the node may be kept as a copy of its page (a leaf of a bucket with pages of its own).
  void read(const Page* p, uint64_t span, bool may_image = false);
  void write(Page* p) const;
  // Turns an image into the element list, whose keys and values then point into the image; the image
  // is not edited again. No-op for a node without an image.
  void materialize();
  const Page* image() const { return reinterpret_cast<const Page*>(img); }
  // The bytes of a page a split fills: the bucket's fill percent, kept within its bounds.
  size_t fillBytes(size_t pageSize) const;
  // threshold: the bytes each node but the last gets (0: fillBytes).
  std::vector<Node*> split(size_t pageSize, size_t threshold = 0);
  // Splits a node grown past kGrowSplitElements into two halves side by side (and its parent, when
  // that grows past it in turn); a root gets a new root above it.
  void growSplit();
  // Whether the node lies on a page of the file (its pgid is a page's, not 0 or a node id).
  bool hasPage() const { return pgid != 0 && !IsNodeId(pgid); }
  [[nodiscard]] ostrel::Status spill();
  void rebalance();
  void dereference();
  // reuse_now: nothing refers to the bytes of the node's page any more (the node is written and holds
  // copies), so that a page of the transaction's own may be written again at once.
  void free(bool reuse_now = false);

  Bucket* bucket = nullptr;
  bool isLeaf = false;
  bool unbalanced = false;
  bool spilled = false;
  bool dereferenced = false;  // no element refers to the mapping any more
  std::string_view key;
  Pgid pgid = 0;
  uint32_t overflow = 0;  // of the page the node was read from
  Node* parent = nullptr;
  std::vector<Node*> children;
  InodeList inodes;
  // A leaf read from a page in the usual layout (the element table, then every key and value back to
  // back in element order) is kept as a copy of the page, one page long, and a put edits the copy in
  // place, as the layout stands: the commit writes the copy as it is, instead of reading every element
  // into a list and writing each back. While `imaged`, the copy holds the elements and `inodes` is
  // empty; `key` still points at the key the parent holds. A lookup that hands out keys or values, a
  // delete, a merge, a split, or a put that does not fit, turns the copy into the element list first
  // (materialize), so that views into the copy never change under their holder. The copy's memory
  // belongs to the transaction.
  char* img = nullptr;
  uint32_t imgUsed = 0;  // bytes of the copy in use
  bool imaged = false;

 private:
  bool readImage(const Page* p, uint64_t span);
  // Puts into the image; false, with the image unchanged, when the result would not fit one page.
  bool imagePut(std::string_view key, std::string_view value, uint32_t flags);
};

// The nodes of one writing transaction, allocated a block at a time; addresses stay put as it grows.
class NodeArena {
 public:
  // Moves the element memory of the nodes into `spare`, up to a room of kMaxSpareElems elements
  // (some 3 MiB) in vectors of at most kMaxSpareRun.
  void ReleaseRuns(SpareRuns* spare) {
    for (size_t b = 0; b < blocks_.size(); ++b) {
      const size_t n = b + 1 == blocks_.size() ? used_ : kBlock;
      for (size_t i = 0; i < n; ++i) {
        std::vector<Inode> v = blocks_[b][i].inodes.releaseFirst();
        if (v.capacity() == 0 || v.capacity() > kMaxSpareRun || spare->elems + v.capacity() > kMaxSpareElems) continue;
        spare->elems += v.capacity();
        spare->runs.push_back(std::move(v));
      }
    }
  }

  Node* New(Bucket* b, bool leaf) {
    if (used_ == kBlock || blocks_.empty()) {
      blocks_.push_back(std::make_unique<Node[]>(kBlock));
      used_ = 0;
    }
    Node* n = &blocks_.back()[used_++];
    n->bucket = b;
    n->isLeaf = leaf;
    return n;
  }

 private:
  static constexpr size_t kBlock = 64;
  static constexpr size_t kMaxSpareRun = 256;
  static constexpr size_t kMaxSpareElems = 65536;
  std::vector<std::unique_ptr<Node[]>> blocks_;
  size_t used_ = 0;
};

}  // namespace vornkv::detail
