/*
 * Applies inserts and deletes at paths inside a nested value without rebuilding it at each step: a
 * node keeps its base term beside a record of edits, and rendering merges the two. Objects and
 * sets record touched keys by hash slot, while arrays use two bit vectors to relate current
 * positions to base elements. A path edit first unfolds the parent of the last segment, turning
 * base entries on the way into child nodes. Parents own their children and dropped nodes return to
 * a shared pool, so a plain node pointer is borrowed and lasts only while its owner keeps the
 * node.
 */
#include "pexo/topdown/builtins/edittree.h"

#include <algorithm>
#include <bit>
#include <tuple>

#include "internal/core/format.h"
#include "pexo/ast/array.h"
#include "pexo/ast/object.h"
#include "pexo/ast/set.h"
#include "pexo/ast/term.h"
#include "pexo/topdown/support/builtins.h"
#include "pexo/util/compare.h"
#include "pexo/util/pool.h"

namespace pexo::topdown::builtins {
namespace {

using ast::TermPtr;

ostrel::Error Err(std::string text) { return ostrel::Error(std::move(text)); }

// Decides how a child is stored: a composite value gets a node of its own that can be edited
// further, any other value is kept as a plain term.
bool Composite(const ast::Value& v) {
  return (v.As<ast::Array>() != nullptr) || (v.As<ast::Object>() != nullptr) || (v.As<ast::Set>() != nullptr);
}

std::string Text(const TermPtr& t) { return t ? t->String() : "null"; }

// The representation type named in kind errors.
std::string TypeOf(const ast::Value& v) { return "ast." + std::string(ValueName(v)); }

// The process-wide node pool.
util::SyncPool<EditTree>& NodePool() {
  // Allocated once and not destroyed, so nodes disposed of late in process exit still have a pool
  // to return to.
  static auto* pool = new util::SyncPool<EditTree>();
  return *pool;
}
// A one-segment path over a key, without copying it.
ast::TermSpan OneSegment(const TermPtr& key) { return ast::TermSpan(&key, 1); }

bool Found(const ast::Value& base, ast::TermSpan path) { return base.Find(path).has_value(); }

// Whether a sorted, duplicate-free list of terms holds t.
bool SortedHas(const std::vector<TermPtr>& list, const TermPtr& t) {
  // The list must be sorted by the same ast::Compare order, or the binary search may miss a term
  // that is present.
  auto it = std::lower_bound(list.begin(), list.end(), t,
                             [](const TermPtr& a, const TermPtr& b) { return ast::Compare(a.get(), b.get()) < 0; });
  return it != list.end() && ast::Compare(it->get(), t.get()) == 0;
}

const ostrel::Error kOutsideBuffer("Attempted to access element outside buffer");

}  // namespace

// BitVector.

void BitVector::Append(int b) {
  // A byte is added only when the present ones are full. A 0 is not written, which relies on bits
  // at or past length_ being clear; the shifting, clearing and resetting code keeps them so.
  if (static_cast<size_t>(length_ >> 3) >= data_.size()) data_.push_back(0);
  if (b == 1) data_[static_cast<size_t>(length_ >> 3)] |= static_cast<uint8_t>(1u << (length_ & 7));
  ++length_;
}

ostrel::Result<int> BitVector::Element(int64_t i) const {
  if (i < 0 || i >= length_) return ostrel::Unexpected(kOutsideBuffer);
  return Bit(i) ? 1 : 0;
}

ostrel::Status BitVector::Set(int b, int64_t i) {
  if (i < 0 || i >= length_) return ostrel::Unexpected(kOutsideBuffer);
  uint8_t& byte = data_[static_cast<size_t>(i >> 3)];
  const auto mask = static_cast<uint8_t>(1u << (i & 7));
  byte = b == 1 ? (byte | mask) : (byte & static_cast<uint8_t>(~mask));
  return ostrel::OkStatus();
}

// The position must already exist. An i equal to the length is refused, so adding at the end goes
// through Append.
ostrel::Status BitVector::Insert(int b, int64_t i) {
  if (i < 0 || i >= length_) return ostrel::Unexpected(kOutsideBuffer);
  InsertUnchecked(b == 1, i);
  return ostrel::OkStatus();
}

ostrel::Status BitVector::Delete(int64_t i) {
  if (i < 0 || i >= length_) return ostrel::Unexpected(kOutsideBuffer);
  DeleteUnchecked(i);
  return ostrel::OkStatus();
}

// Needs 0 <= i < length_. Bits from i upward move one place up, and a byte is added first if the
// new last bit would not fit.
void BitVector::InsertUnchecked(bool b, int64_t i) {
  if (static_cast<size_t>(length_ >> 3) >= data_.size()) data_.push_back(0);
  const size_t first = static_cast<size_t>(i >> 3);
  const size_t last = static_cast<size_t>(length_ >> 3);  // the byte that receives the new last bit
  // Whole bytes above the insertion byte shift up by one bit, each taking the top bit of the byte
  // below it; walk from the top so that every byte is read before it is overwritten.
  for (size_t k = last; k > first; --k) {
    data_[k] = static_cast<uint8_t>((data_[k] << 1) | (data_[k - 1] >> 7));
  }
  // The insertion byte is handled last, as its top bit has to be carried into the next byte first.
  // Inserting a 1 at position 2 of binary 1101 keeps low = 01, moves the upper part to high =
  // 11000, and sets bit 2, giving 11101.
  const unsigned pos = static_cast<unsigned>(i & 7);
  const uint8_t byte = data_[first];
  const auto low = static_cast<uint8_t>(byte & ((1u << pos) - 1));
  const auto high = static_cast<uint8_t>((byte >> pos) << (pos + 1));
  data_[first] = static_cast<uint8_t>(low | high | (b ? (1u << pos) : 0u));
  ++length_;
}

// The reverse of InsertUnchecked, with the same precondition. Deleting position 2 of binary 11101
// keeps low = 01 and moves the upper part down to 1100, giving 1101.
void BitVector::DeleteUnchecked(int64_t i) {
  const size_t first = static_cast<size_t>(i >> 3);
  const unsigned pos = static_cast<unsigned>(i & 7);
  const uint8_t byte = data_[first];
  const auto low = static_cast<uint8_t>(byte & ((1u << pos) - 1));
  const auto high = static_cast<uint8_t>((byte >> (pos + 1)) << pos);
  data_[first] = static_cast<uint8_t>(low | high);
  // Here the walk goes upward: a byte hands its lowest bit to the top place of the byte below,
  // which was just vacated, and only then shifts down itself.
  for (size_t k = first + 1; k < data_.size(); ++k) {
    data_[k - 1] = static_cast<uint8_t>(data_[k - 1] | ((data_[k] & 1u) << 7));
    data_[k] = static_cast<uint8_t>(data_[k] >> 1);
  }
  --length_;
  // Drops a byte that no longer holds any bit: going from 9 bits to 8 leaves one byte.
  data_.resize(static_cast<size_t>((length_ + 7) / 8));
}

// The bytes stay allocated for reuse, but they must be zeroed because Append does not write zeros.
void BitVector::Clear() {
  std::fill(data_.begin(), data_.end(), 0);
  length_ = 0;
}

// Note the units: n counts bytes and len counts bits, and the caller has to keep len within n * 8.
// All bits start as 0.
ostrel::Status BitVector::Reset(int64_t n, int64_t len) {
  if (n < 0) return ostrel::Unexpected(Err("cannot be negative"));
  data_.assign(static_cast<size_t>(n), 0);
  length_ = len;
  return ostrel::OkStatus();
}

// Counts the ones below i and subtracts them from i. With bits 0, 1, 0 from position 0,
// ZerosBefore(3) is 3 - 1 = 2. The partial byte is read only when i is not a multiple of 8, so i
// may equal the length without reading past the data.
int64_t BitVector::ZerosBefore(int64_t i) const {
  int64_t ones = 0;
  const size_t whole = static_cast<size_t>(i >> 3);
  for (size_t k = 0; k < whole; ++k) ones += std::popcount(data_[k]);
  if ((i & 7) != 0) ones += std::popcount(static_cast<uint8_t>(data_[whole] & ((1u << (i & 7)) - 1)));
  return i - ones;
}

// The position of the zero with rank k, counted from 0, or -1 if there are not that many. With
// bits 0, 1, 0 from position 0, NthZero(1) is 2. Whole bytes are skipped by their zero count, and
// only the byte holding the answer is scanned.
int64_t BitVector::NthZero(int64_t k) const {
  int64_t seen = 0;
  for (size_t b = 0; b < data_.size(); ++b) {
    const int64_t base = static_cast<int64_t>(b) * 8;
    const int64_t bits = std::min<int64_t>(8, length_ - base);
    if (bits <= 0) break;
    // The unused bits of the last byte are clear and would count as zeros without this mask.
    const auto mask = static_cast<uint8_t>(bits == 8 ? 0xff : ((1u << bits) - 1));
    const int zeros = std::popcount(static_cast<uint8_t>(~data_[b] & mask));
    if (seen + zeros > k) {
      for (int64_t j = 0; j < bits; ++j) {
        if (((data_[b] >> j) & 1) == 0 && seen++ == k) return base + j;
      }
    }
    seen += zeros;
  }
  return -1;
}

void BitVector::OnesFrom(int64_t from, std::vector<int64_t>& out) const {
  for (size_t b = static_cast<size_t>(from >> 3); b < data_.size(); ++b) {
    uint8_t byte = data_[b];
    // In the first byte, positions below from are masked away. Results come out in ascending
    // order, which ShiftArraySlots depends on.
    if (b == static_cast<size_t>(from >> 3)) byte = static_cast<uint8_t>(byte & ~((1u << (from & 7)) - 1));
    while (byte != 0) {
      const int j = std::countr_zero(byte);
      out.push_back(static_cast<int64_t>(b) * 8 + j);
      // Clears the lowest set bit, so the loop runs once for each one in the byte.
      byte = static_cast<uint8_t>(byte & (byte - 1));
    }
  }
}

// Pool and lifecycle.

void EditTreeDisposer::operator()(EditTree* node) const { Dispose(node); }

EditTreeHandle EditTreeFromPool(TermPtr value) {
  if (!value) return nullptr;
  // Ownership passes from the pool's pointer to a handle whose disposer puts the node back instead
  // of deleting it.
  EditTreeHandle node(NodePool().Get().release());
  node->InitForTerm(std::move(value));
  return node;
}

void Dispose(EditTree* node) {
  if (node == nullptr) return;
  // Reclaiming comes before the return to the pool, so that an idle node holds on to no terms or
  // children and the next user finds empty edit maps.
  node->Reclaim();
  NodePool().Put(std::unique_ptr<EditTree>(node));
}

EditTree::~EditTree() = default;

// Expects a node whose edit maps are empty, fresh or just reclaimed, as it does not clear them
// itself.
void EditTree::InitForTerm(TermPtr value) {
  value_ = std::move(value);
  const ast::Value& v = *value_->get();
  if (const auto* a = v.As<ast::Array>()) {
    kind_ = Kind::kArray;
    const auto n = static_cast<int64_t>(a->Len());
    // Bits rounded up to bytes, with at least one byte: 8 elements need 1, 9 need 2, and an empty
    // array still gets 1.
    const int64_t bytes = n == 0 ? 1 : (n - 1) / 8 + 1;
    std::ignore = eliminated_.Reset(bytes, n);  // bytes is never negative
    // A set bit in eliminated_ marks a base element that is gone; a set bit in insertions_ marks a
    // current position whose value is held by this node. The first keeps the base length, the
    // second grows and shrinks with the array.
    std::ignore = insertions_.Reset(bytes, n);
  } else if (v.As<ast::Set>() != nullptr) {
    kind_ = Kind::kSet;
  } else if (v.As<ast::Object>() != nullptr) {
    kind_ = Kind::kObject;
  } else {
    kind_ = Kind::kScalar;
  }
}

void EditTree::Reclaim() {
  value_ = nullptr;
  kind_ = Kind::kDeleted;
  keys_.clear();
  scalars_.clear();
  composites_.clear();  // the handles dispose the children
  detached_.clear();
  eliminated_.Clear();
  insertions_.Clear();
}

void EditTree::Collapse() {
  // Folds the recorded edits into value_ and starts again from there. The child nodes are disposed
  // of, so pointers to them from earlier calls must not be used afterwards.
  auto r = Render();
  if (r && *r) value_ = *r;
  keys_.clear();
  scalars_.clear();
  composites_.clear();
}

std::string EditTree::String() const {
  // A deleted node renders to a null term and, like a failed render, gives an empty text.
  auto r = Render();
  if (!r || !*r) return "";
  return "EditTree[" + (*r)->String() + "]";
}

// Helpers.

std::pair<int64_t, bool> EditTree::GetKeyHash(const ast::Term& key) const {
  // Linear probing from the key's hash. The result is the key's own slot with true, or the first
  // free slot, ready for use, with false. Entries of keys_ are not erased one by one, even for
  // deleted keys, because a gap would cut the probe chain and hide colliding keys behind it.
  auto slot = static_cast<uint64_t>(key.Hash());
  for (;;) {
    auto it = keys_.find(static_cast<int64_t>(slot));
    if (it == keys_.end()) return {static_cast<int64_t>(slot), false};
    if (ast::KeyHashEqual(*it->second->get(), *key.get())) return {it->first, true};
    ++slot;  // wraps modulo 2^64
  }
}

std::map<int64_t, TermPtr>::iterator EditTree::SetScalarEntry(const TermPtr& key) {
  // A composite member may have been edited since it was unfolded, so the key it was filed under
  // need not match its value any more. Collapsing moves current values into value_, and returning
  // end() sends the caller there to look.
  if (Composite(*key->get())) {
    Collapse();
    return scalars_.end();
  }
  auto [slot, found] = GetKeyHash(*key);
  return found ? scalars_.find(slot) : scalars_.end();
}

ostrel::Result<int64_t> EditTree::ToIndex(const ast::Term& seg) const {
  const ast::Value& v = *seg.get();
  if (const auto* s = v.As<ast::StringValue>()) {
    std::string_view t = s->text();
    // "-" names the position after the last element: it works for insertion, while deletion and
    // lookup find it out of range.
    if (t == "-") return ArrayLen();
    auto i = util::Atoi64(t);
    if (!i) return ostrel::Unexpected(Err("invalid string for indexing"));
    // "0" itself is allowed, but "01" is not, so an index has one spelling.
    if (t.size() > 1 && t[0] == '0') return ostrel::Unexpected(Err("leading zeros are not allowed in JSON paths"));
    return *i;
  }
  if (const auto* n = v.As<ast::Number>()) {
    if (auto i = util::Atoi64(n->text())) return *i;
    return ostrel::Unexpected(Err("invalid number type for indexing"));
  }
  return ostrel::Unexpected(Err("invalid type for indexing"));
}

ostrel::Result<TermPtr> EditTree::BaseElementAt(int64_t p) const {
  // Only valid for a position not marked in insertions_. The count of unmarked positions before p
  // is the rank of its element among the surviving base elements. With base [a, b, c, d] and b
  // eliminated, position 1 has rank 1, and the zero of rank 1 in eliminated_ is index 2, so the
  // result is c.
  const int64_t m = eliminated_.NthZero(insertions_.ZerosBefore(p));
  const ast::Array* base = value_->get()->As<ast::Array>();
  if (m < 0 || static_cast<size_t>(m) >= base->Len()) {
    return ostrel::Unexpected(
        Err(ostrel::Format("too many eliminated indexes in array, expected to find uneliminated index %d", p)));
  }
  return base->Elem(static_cast<size_t>(m));
}

// Gives a scalar a node to return, although the parent stores only the term. The node stays in
// detached_ until the parent is reclaimed, so the pointer holds until then.
EditTree* EditTree::DetachedOver(const TermPtr& value) {
  detached_.push_back(EditTreeFromPool(value));
  return detached_.back().get();
}

// Stores a value under a slot that the caller has already freed and recorded, in the map that fits
// its kind. The pointer is taken before the handle is moved into the map, which then owns the
// node.
EditTree* EditTree::Enter(int64_t slot, const TermPtr& value) {
  if (Composite(*value->get())) {
    EditTreeHandle node = EditTreeFromPool(value);
    EditTree* out = node.get();
    composites_[slot] = std::move(node);
    return out;
  }
  scalars_[slot] = value;
  return DetachedOver(value);
}

// Moves every edited slot at or after `from` by delta (+1 or -1), scalar slots first.
ostrel::Status EditTree::ShiftArraySlots(int64_t from, int delta, const char* context) {
  std::vector<int64_t> marked;
  // At from == length there is nothing to move, as when appending.
  if (from < ArrayLen()) insertions_.OnesFrom(from, marked);
  std::vector<int64_t> scalar;
  std::vector<int64_t> composite;
  for (int64_t j : marked) {
    // Slots are sorted into the two maps before any is moved, so a marked slot without a value is
    // reported while the maps are still untouched.
    if (scalars_.count(j) != 0) {
      scalar.push_back(j);
    } else if (composites_.count(j) != 0) {
      composite.push_back(j);
    } else {
      return ostrel::Unexpected(Err(ostrel::Format(context, j)));
    }
  }
  auto move = [delta](auto& map, const std::vector<int64_t>& slots) {
    auto one = [&](int64_t j) {
      // Extracting the map node changes its key without copying the value or moving a child node
      // in memory.
      auto nh = map.extract(j);
      nh.key() = j + delta;
      map.insert(std::move(nh));
    };
    // Moving up starts at the highest slot: with slots 2 and 3, 3 goes to 4 before 2 goes to 3.
    // The other way round slot 3 would still be taken, and inserting into a map does not replace
    // an entry. Moving down starts at the lowest for the same reason.
    if (delta > 0) {
      for (auto it = slots.rbegin(); it != slots.rend(); ++it) one(*it);
    } else {
      for (int64_t j : slots) one(j);
    }
  };
  move(scalars_, scalar);
  move(composites_, composite);
  return ostrel::OkStatus();
}

// Insert.

ostrel::Result<EditTree*> EditTree::Insert(const TermPtr& key, const TermPtr& value) {
  if (kind_ == Kind::kDeleted) return ostrel::Unexpected(Err("deleted node encountered during insert operation"));
  if (!key) return ostrel::Unexpected(Err("nil key provided for insert operation"));
  if (!value) return ostrel::Unexpected(Err("nil value provided for insert operation"));
  switch (kind_) {
    case Kind::kArray: {
      OSTREL_ASSIGN_OR_RETURN(int64_t idx, ToIndex(*key));
      // The length itself is a valid index here and means append.
      if (idx < 0 || idx > ArrayLen()) return ostrel::Unexpected(Err("index for array insertion out of bounds"));
      return InsertArray(idx, value);
    }
    case Kind::kObject:
      return InsertKeyed(key, value);
    case Kind::kSet:
      // A set member is its own key, so the two terms must be equal; comparing the pointers first
      // saves a deep comparison.
      if (key.get() != value.get() && !ast::ValueEqual(*key->get(), *value->get())) {
        return ostrel::Unexpected(
            Err(ostrel::Format("set key %s does not equal value to be inserted %s", Text(key), Text(value))));
      }
      if (Composite(*key->get())) Collapse();
      return InsertKeyed(key, value);
    default:
      return ostrel::Unexpected(Err(ostrel::Format("expected composite type, found value: %s (type: %s)",
                                                   value_->String(), TypeOf(*value_->get()))));
  }
}

ostrel::Result<EditTree*> EditTree::InsertKeyed(const TermPtr& key, const TermPtr& value) {
  auto [slot, found] = GetKeyHash(*key);
  if (found) {
    // The old entry is removed from both maps because the new value may be of the other kind, and
    // a slot must not have a value in both.
    scalars_.erase(slot);
    composites_.erase(slot);  // disposes the child held there
  }
  keys_[slot] = key;
  return Enter(slot, value);
}

ostrel::Result<EditTree*> EditTree::InsertArray(int64_t idx, const TermPtr& value) {
  // The slots move before the new bit goes in, because the shift finds them through the marks at
  // their old positions.
  OSTREL_RETURN_IF_ERROR(ShiftArraySlots(idx, +1, "invalid index %d during Insert operation"));
  if (idx == insertions_.Length()) {
    insertions_.Append(1);
  } else {
    OSTREL_RETURN_IF_ERROR(insertions_.Insert(1, idx));
  }
  return Enter(idx, value);
}

// Delete.

ostrel::Result<EditTreeHandle> EditTree::Delete(const TermPtr& key) {
  if (kind_ == Kind::kDeleted) return ostrel::Unexpected(Err("deleted node encountered during delete operation"));
  if (!key) return ostrel::Unexpected(Err("nil key provided for delete operation"));
  switch (kind_) {
    case Kind::kArray:
      return DeleteArray(key);
    case Kind::kObject: {
      auto [slot, found] = GetKeyHash(*key);
      // An untouched key can still exist in the base value.
      if (!found) return FallbackDelete(key);
      if (auto it = scalars_.find(slot); it != scalars_.end()) {
        // A null entry is a tombstone: the key was deleted earlier, and the base value must not be
        // consulted for it.
        if (!it->second) {
          return ostrel::Unexpected(
              Err(ostrel::Format("cannot delete the already deleted scalar node for key %s", Text(key))));
        }
        keys_[slot] = key;
        // The entry stays in the map with a null value, so rendering and later lookups know that
        // the base pair under this key is gone.
        TermPtr removed = std::move(it->second);
        it->second = nullptr;
        return EditTreeFromPool(std::move(removed));
      }
      if (auto it = composites_.find(slot); it != composites_.end()) {
        if (!it->second) {
          return ostrel::Unexpected(
              Err(ostrel::Format("cannot delete the already deleted composite node for key %s", Text(key))));
        }
        keys_[slot] = key;
        return std::move(it->second);  // leaves a null entry: deleted
      }
      return ostrel::Unexpected(Err(ostrel::Format("hash value %d not found in scalar or composite child maps", slot)));
    }
    case Kind::kSet: {
      auto it = SetScalarEntry(key);
      if (it == scalars_.end()) return FallbackDelete(key);
      if (!it->second) {
        return ostrel::Unexpected(
            Err(ostrel::Format("cannot delete the already deleted scalar node for key %s", Text(key))));
      }
      // A slot whose term is not equal to the key does not settle the matter, so the base set is
      // asked instead.
      if (it->second.get() != key.get() && !ast::ValueEqual(*it->second->get(), *key->get())) {
        return FallbackDelete(key);
      }
      keys_[it->first] = key;
      TermPtr removed = std::move(it->second);
      it->second = nullptr;
      return EditTreeFromPool(std::move(removed));
    }
    default:
      return ostrel::Unexpected(Err(ostrel::Format("expected composite type, found value: %s (type: %s)",
                                                   value_->String(), TypeOf(*value_->get()))));
  }
}

ostrel::Result<EditTreeHandle> EditTree::DeleteArray(const TermPtr& key) {
  OSTREL_ASSIGN_OR_RETURN(int64_t idx, ToIndex(*key));
  if (idx < 0 || idx > ArrayLen() - 1) return ostrel::Unexpected(Err("index for array delete out of bounds"));
  // Every check comes before the first change, so that a failure leaves the node as it was.
  const bool edited = insertions_.Bit(idx);
  int64_t eliminate = -1;
  if (!edited) {
    eliminate = eliminated_.NthZero(insertions_.ZerosBefore(idx));
    if (eliminate < 0) {
      return ostrel::Unexpected(Err(ostrel::Format("could not successfully eliminate index %d from array", idx)));
    }
  }
  // Set only for a composite child. For a scalar or an unedited base element the call succeeds
  // with an empty handle, so a null result does not mean failure.
  EditTreeHandle removed;
  if (auto it = composites_.find(idx); it != composites_.end()) {
    removed = std::move(it->second);
    composites_.erase(it);
  }
  // Slot idx must be free before the shift, since the entry at idx + 1 moves into it.
  scalars_.erase(idx);
  OSTREL_RETURN_IF_ERROR(ShiftArraySlots(idx + 1, -1, "invalid index %d during Insert operation"));
  if (eliminate >= 0) OSTREL_RETURN_IF_ERROR(eliminated_.Set(1, eliminate));
  // The mark is removed after the shift, which still reads the old positions.
  OSTREL_RETURN_IF_ERROR(insertions_.Delete(idx));
  return removed;
}

ostrel::Result<EditTreeHandle> EditTree::FallbackDelete(const TermPtr& key) {
  // Deletes a key that so far exists only in the base value, by recording a tombstone over it. The
  // base term itself is not changed.
  auto found = value_->get()->Find(OneSegment(key));
  if (!found)
    return ostrel::Unexpected(Err(ostrel::Format("cannot delete child key %s that does not exist", Text(key))));
  auto [slot, present] = GetKeyHash(*key);
  (void)present;
  keys_[slot] = key;
  if (Composite(**found)) {
    composites_[slot] = nullptr;
  } else {
    scalars_[slot] = nullptr;
  }
  return EditTreeFromPool(ast::NewTerm(*found));
}

// Unfold.

ostrel::Result<EditTree*> EditTree::Unfold(std::span<const TermPtr> path) {
  // Walks the path and returns the node at its end, creating child nodes for base entries it
  // passes through. That changes how a node stores its value but not the value it renders to, so a
  // node may be unfolded without being edited.
  if (path.empty()) return this;
  if (kind_ == Kind::kDeleted) {
    return ostrel::Unexpected(Err("nil value encountered where composite value was expected"));
  }
  const TermPtr& k = path[0];
  auto rest = path.subspan(1);
  switch (kind_) {
    case Kind::kArray: {
      OSTREL_ASSIGN_OR_RETURN(int64_t idx, ToIndex(*k));
      // Any further segments then fail inside the detached node, because a scalar has no children.
      if (auto it = scalars_.find(idx); it != scalars_.end()) return DetachedOver(it->second)->Unfold(rest);
      if (auto it = composites_.find(idx); it != composites_.end()) return it->second->Unfold(rest);
      if (idx < 0 || idx >= ArrayLen()) {
        return ostrel::Unexpected(
            Err(ostrel::Format("path %d does not exist in array term %s", idx, value_->String())));
      }
      // Replaces the base element by a child holding the same value. It is fetched first, since
      // after the delete this index leads to the next element. For index 1 of [a, b, c], base
      // element 1 is marked eliminated, the positions close up, and the insertion at 1 opens them
      // again with b held here.
      OSTREL_ASSIGN_OR_RETURN(TermPtr elem, BaseElementAt(idx));
      OSTREL_ASSIGN_OR_RETURN(EditTreeHandle removed, Delete(ast::IntNumberTerm(idx)));
      OSTREL_ASSIGN_OR_RETURN(EditTree * node, Insert(ast::IntNumberTerm(idx), elem));
      return node->Unfold(rest);
    }
    case Kind::kObject: {
      auto [slot, found] = GetKeyHash(*k);
      if (!found) {
        auto v = value_->get()->Find(OneSegment(k));
        if (!v) {
          return ostrel::Unexpected(
              Err(ostrel::Format("path %s does not exist in object term %s", Text(k), value_->String())));
        }
        // Recording the base value under its own key makes it a child that can be edited;
        // rendering puts it back in its old place.
        OSTREL_ASSIGN_OR_RETURN(EditTree * node, Insert(k, ast::NewTerm(*v)));
        return node->Unfold(rest);
      }
      if (auto it = scalars_.find(slot); it != scalars_.end()) {
        if (!it->second) {
          return ostrel::Unexpected(
              Err(ostrel::Format("cannot unfold the already deleted scalar node for key %s", Text(k))));
        }
        return DetachedOver(it->second)->Unfold(rest);
      }
      if (auto it = composites_.find(slot); it != composites_.end()) {
        if (!it->second) {
          return ostrel::Unexpected(
              Err(ostrel::Format("cannot unfold the already deleted composite node for key %s", Text(k))));
        }
        return it->second->Unfold(rest);
      }
      return ostrel::Unexpected(Err(ostrel::Format("hash value %d not found in scalar or composite child maps", slot)));
    }
    case Kind::kSet: {
      if (auto it = SetScalarEntry(k); it != scalars_.end()) {
        if (!it->second) {
          return ostrel::Unexpected(
              Err(ostrel::Format("cannot unfold the already deleted scalar node for key %s", Text(k))));
        }
        return DetachedOver(it->second)->Unfold(rest);
      }
      auto v = value_->get()->Find(OneSegment(k));
      if (!v) {
        return ostrel::Unexpected(Err(
            ostrel::Format("path %s does not exist in set term %s", ast::RefTerm({k})->String(), value_->String())));
      }
      // For a composite member the insert collapses the set again before recording the key, so
      // there is at most one unfolded composite member at a time.
      OSTREL_ASSIGN_OR_RETURN(EditTree * node, Insert(k, ast::NewTerm(*v)));
      return node->Unfold(rest);
    }
    default:
      return ostrel::Unexpected(Err(ostrel::Format("expected composite type for path %s, found value: %s (type: %s)",
                                                   Text(k), value_->String(), TypeOf(*value_->get()))));
  }
}

// Render.

ostrel::Result<TermPtr> EditTree::Render() const {
  switch (kind_) {
    case Kind::kDeleted:
      // A null term with a success status stands for a deleted value, and callers check for it
      // separately from errors.
      return TermPtr();
    case Kind::kArray: {
      const ast::Array* base = value_->get()->As<ast::Array>();
      const int64_t n = ArrayLen();
      std::vector<TermPtr> elems;
      elems.reserve(static_cast<size_t>(n));
      // The cursor moves through the base array once, alongside the positions, which avoids a rank
      // search for each unmarked one. With base [a, b, c], b eliminated and x inserted at position
      // 1, the result is a, x, c.
      size_t cursor = 0;
      for (int64_t p = 0; p < n; ++p) {
        if (insertions_.Bit(p)) {
          if (auto it = scalars_.find(p); it != scalars_.end()) {
            elems.push_back(it->second);
          } else if (auto ct = composites_.find(p); ct != composites_.end()) {
            OSTREL_ASSIGN_OR_RETURN(TermPtr r, ct->second->Render());
            elems.push_back(std::move(r));
          } else {
            return ostrel::Unexpected(Err(ostrel::Format("invalid index %d does not exist in array", p)));
          }
          continue;
        }
        while (cursor < base->Len() && eliminated_.Bit(static_cast<int64_t>(cursor))) ++cursor;
        if (cursor >= base->Len()) {
          return ostrel::Unexpected(
              Err(ostrel::Format("too many eliminated indexes in array, expected to find uneliminated index %d", p)));
        }
        elems.push_back(base->Elem(cursor++));
      }
      return ast::NewTerm(ast::NewArray(std::move(elems)));
    }
    case Kind::kObject:
    case Kind::kSet:
      // Nothing has been touched, so the base term is returned as it is, without a copy.
      if (keys_.empty()) return value_;
      return RenderKeyed();
    default:
      return value_;
  }
}

ostrel::Result<TermPtr> EditTree::RenderKeyed() const {
  // The current value of a touched slot: its scalar, its rendered child, or none when deleted.
  auto current = [&](int64_t slot) -> ostrel::Result<TermPtr> {
    if (auto it = scalars_.find(slot); it != scalars_.end()) return it->second;
    if (auto it = composites_.find(slot); it != composites_.end() && it->second) return it->second->Render();
    return TermPtr();
  };
  if (kind_ == Kind::kSet) {
    const ast::Set* base = value_->get()->As<ast::Set>();
    std::vector<TermPtr> members;
    members.reserve(base->Len() + keys_.size());
    for (const auto& [slot, key] : keys_) {
      OSTREL_ASSIGN_OR_RETURN(TermPtr r, current(slot));
      if (r) members.push_back(std::move(r));
    }
    // Touched members were added above with their current values or left out as deleted, so only
    // untouched ones come from the base.
    for (const ast::SetMember& m : base->Slice()) {
      if (!GetKeyHash(*m.term).second) members.push_back(m.term);
    }
    return ast::NewTerm(ast::Set::New(ast::TermSpan(members.data(), members.size())));
  }
  // Base pairs keep their places: a touched key takes its current value there (or drops out when
  // deleted); keys new to the object follow.
  const ast::Object* base = value_->get()->As<ast::Object>();
  ast::Rc<ast::StrictObject> out = ast::NewObjectWithCapacity(base->Len() + keys_.size());
  std::vector<int64_t> placed;
  for (const ast::ObjectEntry& e : base->Strict().CurrentOrder()) {
    auto [slot, found] = GetKeyHash(*e.key);
    if (!found) {
      out->Insert(e.key, e.value);
      continue;
    }
    // Recorded even if the key turns out to be deleted, so that the second loop does not treat it
    // as a new key.
    placed.push_back(slot);
    OSTREL_ASSIGN_OR_RETURN(TermPtr r, current(slot));
    // Uses the key term given with the last edit, which may be a different term from the equal one
    // in the base.
    if (r) out->Insert(keys_.at(slot), std::move(r));
  }
  // The slots were gathered in the order of the base pairs, which is not numeric order, and
  // binary_search needs them sorted.
  std::sort(placed.begin(), placed.end());
  for (const auto& [slot, key] : keys_) {
    if (std::binary_search(placed.begin(), placed.end(), slot)) continue;
    OSTREL_ASSIGN_OR_RETURN(TermPtr r, current(slot));
    if (r) out->Insert(key, std::move(r));
  }
  return ast::NewTerm(out);
}

// Operations at paths.

ostrel::Result<EditTree*> EditTree::InsertAtPath(std::span<const TermPtr> path, const TermPtr& value) {
  if (!value) return ostrel::Unexpected(Err("cannot insert nil value into EditTree"));
  // An empty path replaces the whole tree under this node. The edits are dropped first because
  // InitForTerm expects empty maps, and the node keeps its address.
  if (path.empty()) {
    Reclaim();
    InitForTerm(value);
    return this;
  }
  OSTREL_ASSIGN_OR_RETURN(EditTree * n, Unfold(path.first(path.size() - 1)));
  return n->Insert(path.back(), value);
}

ostrel::Result<EditTreeHandle> EditTree::DeleteAtPath(std::span<const TermPtr> path) {
  // Deleting the root leaves the node allocated and marked as deleted. The handle is empty because
  // the caller already owns this node; an insert with an empty path brings it back into use.
  if (path.empty()) {
    if (kind_ == Kind::kDeleted) return ostrel::Unexpected(Err("deleted node encountered during delete operation"));
    Reclaim();
    return EditTreeHandle();
  }
  OSTREL_ASSIGN_OR_RETURN(EditTree * n, Unfold(path.first(path.size() - 1)));
  return n->Delete(path.back());
}

ostrel::Result<TermPtr> EditTree::RenderAtPath(std::span<const TermPtr> path) {
  // Not const: children are created along the path, including one for the last segment.
  OSTREL_ASSIGN_OR_RETURN(EditTree * n, Unfold(path));
  return n->Render();
}

// Exists and Filter.

bool EditTree::Exists(std::span<const TermPtr> path) {
  // Answers without creating child nodes, and an unusable index counts as absent, not as an error.
  // It can still collapse a set when asked for a composite member, so child pointers of that set
  // do not survive the call.
  if (kind_ == Kind::kDeleted) return false;
  if (path.empty()) return true;
  const TermPtr& k = path[0];
  auto rest = path.subspan(1);
  switch (kind_) {
    case Kind::kArray: {
      auto idx = ToIndex(*k);
      if (!idx) return false;
      // A scalar is there only if the path ends at it.
      if (scalars_.count(*idx) != 0) return rest.empty();
      if (auto it = composites_.find(*idx); it != composites_.end()) return it->second->Exists(rest);
      if (*idx < 0 || *idx >= ArrayLen()) return false;
      auto elem = BaseElementAt(*idx);
      // An unedited element has no edits below it, so the rest of the path can be looked up in the
      // base term directly.
      return elem && Found(*(*elem)->get(), rest);
    }
    case Kind::kObject: {
      auto [slot, found] = GetKeyHash(*k);
      // An untouched key is looked up with the full path, its own segment included.
      if (!found) return Found(*value_->get(), path);
      if (auto it = scalars_.find(slot); it != scalars_.end()) return it->second && rest.empty();
      if (auto it = composites_.find(slot); it != composites_.end()) return it->second && it->second->Exists(rest);
      return false;  // broken invariant (3): no slot without a value entry
    }
    case Kind::kSet: {
      if (auto it = SetScalarEntry(k); it != scalars_.end()) return it->second && rest.empty();
      return Found(*value_->get(), path);
    }
    default:
      return false;
  }
}

ostrel::Result<TermPtr> EditTree::Filter(std::span<const std::vector<TermPtr>> paths) {
  // Builds a new value holding only the parts named by the paths. Paths that lead nowhere are
  // skipped, a deleted node gives a null term, and a scalar is returned whole whatever the paths
  // say.
  if (kind_ == Kind::kDeleted) return TermPtr();
  if (kind_ == Kind::kScalar) return value_;
  auto less = [](const TermPtr& a, const TermPtr& b) { return ast::Compare(a.get(), b.get()) < 0; };
  // W: the first segments whose whole sub-value is kept; groups: the sub-paths under the others.
  std::vector<TermPtr> whole;
  std::vector<std::pair<TermPtr, std::vector<std::vector<TermPtr>>>> groups;
  for (const std::vector<TermPtr>& p : paths) {
    // A path of one segment asks for everything below that key; an empty path selects nothing
    // here.
    if (p.size() == 1) whole.push_back(p[0]);
  }
  std::sort(whole.begin(), whole.end(), less);
  whole.erase(std::unique(whole.begin(), whole.end(),
                          [](const TermPtr& a, const TermPtr& b) { return ast::Compare(a.get(), b.get()) == 0; }),
              whole.end());
  for (const std::vector<TermPtr>& p : paths) {
    // Longer paths under a key that is kept whole add nothing: with paths a and a/b, only a
    // matters.
    if (p.size() < 2 || SortedHas(whole, p[0])) continue;
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const auto& e) { return ast::Compare(e.first.get(), p[0].get()) == 0; });
    if (g == groups.end()) {
      groups.emplace_back(p[0], std::vector<std::vector<TermPtr>>{});
      g = groups.end() - 1;
    }
    // The first segment is stripped, so the child can be filtered by the same method with paths
    // relative to itself.
    g->second.emplace_back(p.begin() + 1, p.end());
  }
  // The part of the value under key k: all of it for a key of W, else the filtered sub-tree.
  auto part = [&](const TermPtr& k, const std::vector<std::vector<TermPtr>>* sub) -> ostrel::Result<TermPtr> {
    if (sub == nullptr) return RenderAtPath(OneSegment(k));
    OSTREL_ASSIGN_OR_RETURN(EditTree * node, Unfold(OneSegment(k)));
    return node->Filter(*sub);
  };
  auto exists = [&](const TermPtr& k) { return Exists(OneSegment(k)); };
  if (kind_ == Kind::kArray) {
    // The second member points into groups, which no longer grows, so the pointers stay valid;
    // null means the whole element.
    std::vector<std::pair<TermPtr, const std::vector<std::vector<TermPtr>>*>> keys;
    for (const TermPtr& k : whole) keys.emplace_back(k, nullptr);
    for (const auto& [k, sub] : groups) keys.emplace_back(k, &sub);
    // Puts whole and filtered elements into one sequence by key. The result is packed: keeping 0
    // and 2 of [a, b, c] gives [a, c].
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) { return less(a.first, b.first); });
    std::vector<TermPtr> elems;
    for (const auto& [k, sub] : keys) {
      // Needed before part, because unfolding a missing key is an error and would end the whole
      // filter.
      if (!exists(k)) continue;
      OSTREL_ASSIGN_OR_RETURN(TermPtr r, part(k, sub));
      if (r) elems.push_back(std::move(r));
    }
    return ast::NewTerm(ast::NewArray(std::move(elems)));
  }
  const bool isSet = kind_ == Kind::kSet;
  std::vector<ast::TermPair> pairs;
  std::vector<TermPtr> members;
  auto add = [&](const TermPtr& k, TermPtr v) {
    if (!v) return;
    if (isSet) {
      // For a set the key is dropped and the filtered value itself becomes the member.
      members.push_back(std::move(v));
    } else {
      pairs.push_back(ast::TermPair{k, std::move(v)});
    }
  };
  for (const TermPtr& k : whole) {
    if (!exists(k)) continue;
    OSTREL_ASSIGN_OR_RETURN(TermPtr r, part(k, nullptr));
    add(k, std::move(r));
  }
  for (const auto& [k, sub] : groups) {
    if (!exists(k)) continue;
    OSTREL_ASSIGN_OR_RETURN(TermPtr r, part(k, &sub));
    add(k, std::move(r));
  }
  if (isSet) return ast::NewTerm(ast::Set::New(ast::TermSpan(members.data(), members.size())));
  return ast::NewTerm(ast::StrictObject::New(std::span<const ast::TermPair>(pairs.data(), pairs.size())));
}

}  // namespace pexo::topdown::builtins
