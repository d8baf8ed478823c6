#pragma once
// Node: the in-memory, editable form of one B+tree page of a bucket, used only by the writing
// transaction. put and del edit the sorted element list; at commit rebalance merges nodes that became
// small and spill splits nodes that do not fit in a page and writes them to fresh pages.

#include <algorithm>
#include <cstdlib>
#include <new>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/core/result.h"
#include "vornkv/inodes.h"
#include "vornkv/page.h"

namespace vornkv {
class Bucket;
}

namespace vornkv::detail {

// A page-aligned buffer of one or more pages, written at commit. Bytes past `used` are zero, so that
// a recycled buffer needs clearing only as far as its last content reached. A buffer either owns its
// memory (the database's pool of one-page buffers keeps those) or lies in a page slab of the writing
// transaction, which a large commit fills without one heap allocation per page.
struct PageBuf {
  struct FreeMem {
    void operator()(uint64_t* p) const { std::free(p); }
  };
  // Zeroed memory of its own; calloc hands out memory fresh from the system without clearing it again.
  explicit PageBuf(size_t bytes)
      : own(static_cast<uint64_t*>(std::calloc((bytes + 7) / 8, 8))), mem(own.get()), size(bytes) {
    if (mem == nullptr) throw std::bad_alloc();
  }
  // Zeroed memory owned by someone else that outlives the buffer.
  PageBuf(uint64_t* slab, size_t bytes) : mem(slab), size(bytes) {}
  Page* page() { return reinterpret_cast<Page*>(mem); }
  bool owned() const { return own != nullptr; }
  // Records that the first n bytes may hold content.
  void Use(size_t n) { used = std::min(size, std::max(used, n)); }
  void Clear() {
    std::fill(mem, mem + (used + 7) / 8, 0);
    used = 0;
  }
  std::unique_ptr<uint64_t, FreeMem> own;
  uint64_t* mem;
  size_t size;
  size_t used = 0;
};

// The index of the first element whose key is not less than `key`; keys added in order (bulk loads)
// land after the last element without a search.
size_t LowerBound(const InodeList& inodes, std::string_view key);

inline constexpr int kMinKeysPerPage = 2;
inline constexpr double kMinFillPercent = 0.1;
inline constexpr double kMaxFillPercent = 1.0;

class Node {
 public:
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
  int numChildren() const { return static_cast<int>(inodes.size()); }
  Node* nextSibling();
  Node* prevSibling();
  void removeChild(Node* target);
  void put(std::string_view oldKey, std::string_view newKey, std::string_view value, Pgid pgid, uint32_t flags);
  void del(std::string_view key);
  void read(const Page* p, uint64_t span);
  void write(Page* p) const;
  std::vector<Node*> split(size_t pageSize);
  [[nodiscard]] ostrel::Status spill();
  void rebalance();
  void dereference();
  void free();

  Bucket* bucket;
  bool isLeaf;
  bool unbalanced = false;
  bool spilled = false;
  bool dereferenced = false;  // no element refers to the mapping any more
  std::string_view key;
  Pgid pgid = 0;
  Node* parent = nullptr;
  std::vector<Node*> children;
  InodeList inodes;
};

// The nodes of one writing transaction, allocated a block at a time; addresses stay put as it grows.
struct NodeArena {
  std::deque<Node> nodes;
};

}  // namespace vornkv::detail
