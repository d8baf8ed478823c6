#pragma once
// EditTree: pending edits (inserts and deletes at paths) over one policy value, without copying it.
// Only the nodes along edited paths are materialised; rendering shares every untouched element, pair
// and member with the input. Arrays keep their bookkeeping in two bit vectors; nodes come from and go
// back to a process-wide pool. A tree is not synchronised: one caller uses it at a time; the pools
// are safe for concurrent use.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "internal/core/result.h"
#include "pexo/ast/value.h"

namespace pexo::topdown::builtins {

// A packed list of bits: bit i lives in byte i/8 at bit position i%8, least significant bit first;
// bits at or beyond Length() are 0.
class BitVector {
 public:
  BitVector() = default;

  // Adds b at the end (1 sets the bit, any other value clears it).
  void Append(int b);
  // Bit i. Fails with "Attempted to access element outside buffer" unless 0 <= i < Length().
  [[nodiscard]] ostrel::Result<int> Element(int64_t i) const;
  // Sets bit i to b. Same precondition as Element.
  [[nodiscard]] ostrel::Status Set(int b, int64_t i);
  // Bit i becomes b; the former bits i..Length()-1 move up by one. Same precondition as Element
  // (appending goes through Append).
  [[nodiscard]] ostrel::Status Insert(int b, int64_t i);
  // Removes bit i; later bits move down by one. Same precondition as Element.
  [[nodiscard]] ostrel::Status Delete(int64_t i);
  // Zeroes every byte and sets the length to 0; the storage stays allocated.
  void Clear();
  // Exactly n zero bytes and length len. Fails with "cannot be negative" when n < 0.
  [[nodiscard]] ostrel::Status Reset(int64_t n, int64_t len);

  const std::vector<uint8_t>& Bytes() const { return data_; }
  int64_t Length() const { return length_; }

  // Unchecked forms for callers that have checked the position. Requires: 0 <= i < Length().
  bool Bit(int64_t i) const { return ((data_[static_cast<size_t>(i >> 3)] >> (i & 7)) & 1) != 0; }
  // The number of 0 bits before position i. Requires: 0 <= i <= Length().
  int64_t ZerosBefore(int64_t i) const;
  // The position of the (k+1)-th 0 bit, or -1 when there are not that many.
  int64_t NthZero(int64_t k) const;
  // The positions at or after `from` whose bit is 1, ascending.
  void OnesFrom(int64_t from, std::vector<int64_t>& out) const;

 private:
  void InsertUnchecked(bool b, int64_t i);
  void DeleteUnchecked(int64_t i);

  std::vector<uint8_t> data_;
  int64_t length_ = 0;
};

class EditTree;

// Returns a node and all its descendants to the node pool.
struct EditTreeDisposer {
  void operator()(EditTree* node) const;
};
// A node owned by its holder; dropping the handle disposes the node.
using EditTreeHandle = std::unique_ptr<EditTree, EditTreeDisposer>;

// A node prepared from the pool over `value`; none (nullptr) for a none value.
EditTreeHandle EditTreeFromPool(ast::TermPtr value);
// Returns the node and its descendants to the pool; nullptr is tolerated.
void Dispose(EditTree* node);

class EditTree {
 public:
  // A fresh empty record; use EditTreeFromPool to get a prepared node.
  EditTree() = default;
  ~EditTree();
  EditTree(const EditTree&) = delete;
  EditTree& operator=(const EditTree&) = delete;

  // Inserts `value` under `key` of this node (object key, set member, array position or "-"); the
  // node prepared for the value, owned by this tree.
  [[nodiscard]] ostrel::Result<EditTree*> Insert(const ast::TermPtr& key, const ast::TermPtr& value);
  // Deletes `key` of this node; the detached sub-tree (owned by the caller), none for an array
  // position that held a scalar or a base element.
  [[nodiscard]] ostrel::Result<EditTreeHandle> Delete(const ast::TermPtr& key);
  // The node at the path, materialising the nodes on the way; owned by this tree.
  [[nodiscard]] ostrel::Result<EditTree*> Unfold(std::span<const ast::TermPtr> path);
  // The edited value, or nullptr for a deleted node.
  [[nodiscard]] ostrel::Result<ast::TermPtr> Render() const;

  // An empty path replaces (or revives) this node.
  [[nodiscard]] ostrel::Result<EditTree*> InsertAtPath(std::span<const ast::TermPtr> path, const ast::TermPtr& value);
  // As Delete of the last segment on the node the rest reaches. An empty path deletes this node
  // itself; the result is then none (the node stays owned by its holder and renders as none).
  [[nodiscard]] ostrel::Result<EditTreeHandle> DeleteAtPath(std::span<const ast::TermPtr> path);
  [[nodiscard]] ostrel::Result<ast::TermPtr> RenderAtPath(std::span<const ast::TermPtr> path);
  // Whether the edited value has something at the path (a deleted node has nothing, not even at the
  // empty path). May collapse a set node whose path names a composite element.
  bool Exists(std::span<const ast::TermPtr> path);
  // A value holding only the parts of the edited value the paths name (a one-segment path keeps the
  // whole sub-value; array elements come in the term order of their keys); nullptr for a deleted node.
  [[nodiscard]] ostrel::Result<ast::TermPtr> Filter(std::span<const std::vector<ast::TermPtr>> paths);
  // "EditTree[" + the rendered value's text + "]"; empty for a deleted node.
  std::string String() const;

  // The array bookkeeping, for tests. Meaningful only on an array node.
  const BitVector& EliminatedForTesting() const { return eliminated_; }
  const BitVector& InsertionsForTesting() const { return insertions_; }

 private:
  friend EditTreeHandle EditTreeFromPool(ast::TermPtr value);
  friend void Dispose(EditTree* node);

  enum class Kind : uint8_t { kDeleted, kScalar, kArray, kObject, kSet };

  // Invariants:
  //   (1) Array node: eliminated_ has one bit per base element and never changes length;
  //       insertions_ has one bit per current position; both hold the same number of 0 bits.
  //   (2) Array node: the slots of scalars_ and composites_ together are exactly the positions whose
  //       insertions_ bit is 1; each is in one map only and never holds none.
  //   (3) Object and set node: every slot of keys_ is in exactly one value map, and every slot of
  //       either value map is in keys_. A none entry marks a deleted key.
  //   (4) A scalar node has no children.
  void InitForTerm(ast::TermPtr value);
  void Reclaim();
  void Collapse();
  Kind kind() const { return kind_; }
  int64_t ArrayLen() const { return insertions_.Length(); }
  // The slot of `key` and whether the key is there; else the first free slot of its probe sequence.
  std::pair<int64_t, bool> GetKeyHash(const ast::Term& key) const;
  // Set node: collapses the node when `key` is composite (and answers none); otherwise the scalar
  // entry of the key's slot, or none (scalars_.end()).
  std::map<int64_t, ast::TermPtr>::iterator SetScalarEntry(const ast::TermPtr& key);
  [[nodiscard]] ostrel::Result<int64_t> ToIndex(const ast::Term& seg) const;
  // The base element shown at current position p. Requires: p's insertions_ bit is 0.
  [[nodiscard]] ostrel::Result<ast::TermPtr> BaseElementAt(int64_t p) const;
  // Enters `value` under slot; the node prepared for it.
  EditTree* Enter(int64_t slot, const ast::TermPtr& value);
  // A node over a scalar, kept until this node is disposed.
  EditTree* DetachedOver(const ast::TermPtr& value);
  [[nodiscard]] ostrel::Status ShiftArraySlots(int64_t from, int delta, const char* context);
  [[nodiscard]] ostrel::Result<EditTree*> InsertArray(int64_t idx, const ast::TermPtr& value);
  [[nodiscard]] ostrel::Result<EditTree*> InsertKeyed(const ast::TermPtr& key, const ast::TermPtr& value);
  [[nodiscard]] ostrel::Result<EditTreeHandle> DeleteArray(const ast::TermPtr& key);
  [[nodiscard]] ostrel::Result<EditTreeHandle> FallbackDelete(const ast::TermPtr& key);
  [[nodiscard]] ostrel::Result<ast::TermPtr> RenderKeyed() const;

  Kind kind_ = Kind::kDeleted;
  ast::TermPtr value_;
  std::map<int64_t, ast::TermPtr> keys_;          // objects and sets
  std::map<int64_t, ast::TermPtr> scalars_;       // null entry: deleted key (objects and sets)
  std::map<int64_t, EditTreeHandle> composites_;  // null entry: deleted key (objects and sets)
  BitVector eliminated_;                          // arrays: per base element
  BitVector insertions_;                          // arrays: per current position
  // Nodes prepared over scalar children and handed out by Insert and Unfold.
  std::vector<EditTreeHandle> detached_;
};

}  // namespace pexo::topdown::builtins
