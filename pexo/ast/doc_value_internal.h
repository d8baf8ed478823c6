#pragma once
// Policy values over a compact document (util/doc.h): what the JSON reader gives. The document holds
// the whole text in about its own size; its arrays and objects are array and object records that make
// their members (terms, scalar values, and lazy records for nested arrays and objects) only when a
// member is first asked for, all members of one record at once. Their length, hash and ground flag
// need no members: the hash is worked out from the document when first asked for, equal to the hash
// the members give. An object's lookups by key, its key list and its walks in key order (Foreach,
// Iter, Until) need no members either: a key or scalar read so is made for its reader alone (and goes
// when the reader lets go of it), a nested array or object is kept by its object, so that reads again
// find the same record and what it has made.
//
// A record makes its members once, safe for concurrent readers: the first reader builds them while
// any other waits, and publishes them; a record is then exactly an ordinary array or object record.
// The document lives as long as any record over it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "internal/core/mutex.h"
#include "pexo/ast/term.h"
#include "pexo/util/doc.h"

namespace pexo::ast {

namespace detail {

class Slab;

// Publishes what `mine` owns in `at` unless another reader has published first, and gives what `at`
// then holds: readers that race each make one, all keep the first, and the others' go with their owner.
template <class T, class Owner>
T* Publish(std::atomic<T*>& at, Owner mine) {
  T* const made = mine.get();
  T* expected = nullptr;
  if (!at.compare_exchange_strong(expected, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return expected;
  }
  (void)mine.release();
  return made;
}

// A read document and what the values over it share: the terms of short strings (object keys and
// values alike), made once per text so that the records of a long list do not each hold their own.
class DocShared {
 public:
  // Texts up to this length share one term per document.
  static constexpr size_t kSharedMax = 32;

  explicit DocShared(std::shared_ptr<const util::Doc> doc);
  DocShared(const DocShared&) = delete;
  DocShared& operator=(const DocShared&) = delete;
  ~DocShared();

  const util::Doc& doc() const { return *doc_; }
  // Held while a record builds its members.
  ostrel::Mutex& mu() { return mu_; }
  // The hash that Find and Add take for a text.
  static uint64_t TextHash(std::string_view text);
  // The shared term of a short text of the document (the interned one where there is one), or nullptr
  // when there is none yet. Requires: mu() held, text.size() <= kSharedMax, the text inside the
  // document, h == TextHash(text).
  const Term* Find(std::string_view text, uint64_t h);
  // For a text that Find missed: the term the table has for it by now (a term made since), else the
  // one `make` gives, which the table then shares while it holds fewer than `room` texts (at most
  // kMaxShared). `make` must not use the table. Requires: mu() held, h == TextHash(text).
  template <class Make>
  TermPtr Share(std::string_view text, uint64_t h, Make make, size_t room = kMaxShared) {
    if (entries_.size() >= room || Full()) return make();
    Reserve();
    Slot* slot = SlotOf(h, text);
    if (slot->entry != 0) return entries_[slot->entry - 1].term->Share();
    TermPtr t = make();
    Insert(slot, h, text, t);
    return t;
  }
  // True when the table shares no more texts, so that a text Find missed stays missing.
  bool Full() const { return entries_.size() >= kMaxShared; }
  // The texts a lookup by key adds to the table at most: the members a reader looks up are mostly
  // let go of at once, and a table full of them would hold them for as long as the document lives.
  static constexpr size_t kReadShared = 256;

 private:
  friend void RcRetain(const DocShared* d) { d->refs_.Retain(); }
  friend void RcRelease(const DocShared* d) {
    if (d->refs_.Release()) delete d;
  }
  struct Entry {
    uint64_t hash;
    const char* text;
    uint32_t len;
    const Term* term;  // one reference held
  };
  // A slot of the table: the hash's low half, so that most misses read no entry, and the entry number
  // + 1 (0 marks a free slot).
  struct Slot {
    uint32_t tag;
    uint32_t entry;
  };
  // At most this many texts are kept, in a table of slots at most half full.
  static constexpr size_t kMaxShared = 8192;
  // The first table's slots: at least, and at most (however large the document).
  static constexpr size_t kFirstSlots = 64, kFirstSlotsMax = 1024;
  Slot* SlotOf(uint64_t h, std::string_view text);
  // Grows the table so that one more entry keeps it at most half full.
  void Reserve() {
    if ((entries_.size() + 1) * 2 > slots_.size()) Grow();
  }
  void Grow();
  void Insert(Slot* slot, uint64_t h, std::string_view text, const TermPtr& t);

  mutable RefCount refs_;
  std::shared_ptr<const util::Doc> doc_;
  ostrel::Mutex mu_;
  std::vector<Slot> slots_;
  std::vector<Entry> entries_;
  const size_t interned_max_;
};

// The three states of a lazy record.
enum class DocState : uint8_t { kLazy, kBuilding, kReady };

// A lazy record's state and whether its hash is known, in one 16-bit word of the record that is only
// ever used through this view. The hash is known when the record is made with it, or once it is set
// under the document's lock.
class DocStateBits {
 public:
  static constexpr uint16_t kHashKnown = 4;
  explicit DocStateBits(const uint16_t& word) : w_(const_cast<uint16_t&>(word)) {}
  DocState state() const { return static_cast<DocState>(w_.load(std::memory_order_acquire) & kStateMask); }
  bool ready() const { return state() == DocState::kReady; }
  bool hash_known() const { return (w_.load(std::memory_order_acquire) & kHashKnown) != 0; }
  void SetHashKnown() { w_.fetch_or(kHashKnown, std::memory_order_release); }
  // kLazy to kBuilding; false when the record is in another state.
  bool Begin() {
    uint16_t cur = w_.load(std::memory_order_relaxed);
    while ((cur & kStateMask) == static_cast<uint16_t>(DocState::kLazy)) {
      const auto next = static_cast<uint16_t>(cur | static_cast<uint16_t>(DocState::kBuilding));
      if (w_.compare_exchange_weak(cur, next, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void Set(DocState s) {
    uint16_t cur = w_.load(std::memory_order_relaxed);
    while (!w_.compare_exchange_weak(cur, static_cast<uint16_t>((cur & ~kStateMask) | static_cast<uint16_t>(s)),
                                     std::memory_order_release, std::memory_order_relaxed)) {
    }
  }

 private:
  static constexpr uint16_t kStateMask = 3;
  std::atomic_ref<uint16_t> w_;
};

// The nested arrays and objects an object of a document keeps for its reads by key: one slot per
// member, each holding one reference once set.
class KeptMembers {
 public:
  static KeptMembers* New(uint32_t n);
  // Constructs the slots in `mem`, which has room for Bytes(n).
  static KeptMembers* At(void* mem, uint32_t n);
  static size_t Bytes(uint32_t n) { return sizeof(KeptMembers) + size_t{n} * sizeof(std::atomic<const Term*>); }
  std::atomic<const Term*>& operator[](size_t i) { return slots()[i]; }
  // Lets go of every member kept.
  void ReleaseAll();
  struct Delete {
    void operator()(KeptMembers* k) const;
  };

 private:
  explicit KeptMembers(uint32_t n) : n_(n) {}
  std::atomic<const Term*>* slots() { return reinterpret_cast<std::atomic<const Term*>*>(this + 1); }
  uint64_t n_;
};

// What an object of a document makes only when first needed: the object record's body (its entries
// once made, its hash once known) and the nested members kept for reads by key. Its own allocation,
// or a record of the slab of the members (with room for the entries right after it).
struct DocObjectParts {
  DocObjectParts(Rc<DocShared> s, ObjectEntry* room, uint32_t room_size)
      : shared(std::move(s)), body(room, room_size) {}
  ~DocObjectParts() {
    if (KeptMembers* k = kept.load(std::memory_order_relaxed)) {
      if (kept_inline) {
        k->ReleaseAll();
      } else {
        KeptMembers::Delete()(k);
      }
    }
  }
  DocObjectParts(const DocObjectParts&) = delete;
  DocObjectParts& operator=(const DocObjectParts&) = delete;

  Rc<DocShared> shared;
  ObjectBody body;
  // Published with a compare-and-swap; made on the first read by key of a nested array or object.
  std::atomic<KeptMembers*> kept{nullptr};
  uint32_t alloc = 0;  // 0: from operator new; otherwise the offset in its slab
  // The keys and values among the entries that are not ground: none but what a change put there (the
  // object record counts the ground ones instead, in the header word a document's object uses for its
  // node's offset).
  uint32_t not_ground = 0;
  // Whether `kept` was made with the parts, right after them (in their allocation).
  bool kept_inline = false;
};

}  // namespace detail

class DocArray final : public Array {
 public:
  // Requires: `node` is an array of the document. In `slab` when one is given (with room for
  // RecordSize), else on its own. `hash`: the node's hash when the caller knows it.
  static Rc<DocArray> New(Rc<detail::DocShared> shared, util::DocNode node, detail::Slab* slab = nullptr,
                          std::optional<int64_t> hash = std::nullopt);
  static size_t RecordSize();

 private:
  friend class Array;
  friend bool DocNodeOf(const Value& v, util::DocNode* node);
  DocArray(Rc<detail::DocShared> shared, uint32_t off, uint32_t n, std::optional<int64_t> hash);
  detail::DocStateBits bits() const { return detail::DocStateBits(state_); }
  void Ensure() const {
    if (!bits().ready()) EnsureSlow();
  }
  void EnsureSlow() const;
  void Build();
  int64_t DocHash() const;
  // Array::LazyScalar.
  TermPtr Scalar(size_t i) const;

  const Rc<detail::DocShared> shared_;
  const uint32_t off_;
  // The state and whether hash_ holds the node's hash (see DocStateBits).
  uint16_t state_ = 0;
};

class DocObject final : public StrictObject {
 public:
  // Requires: `node` is an object of the document. In `slab` when one is given (with room for
  // RecordSize), else on its own. The entries, once made, live in the slab of the members.
  static Rc<DocObject> New(Rc<detail::DocShared> shared, util::DocNode node, detail::Slab* slab = nullptr);
  static size_t RecordSize();

 private:
  friend class StrictObject;
  friend bool DocNodeOf(const Value& v, util::DocNode* node);
  DocObject(Rc<detail::DocShared> shared, uint32_t off);
  ~DocObject() override;
  // The member for a key, read from the document (see the top of this file); nullptr when none.
  TermPtr Member(const Term& key) const;
  // The key terms in key order, read from the document.
  std::vector<TermPtr> DocKeys() const;
  // The record kept for the nested array or object `child`, member i of the n members (made on the
  // first read of it).
  TermPtr KeptMember(uint32_t i, uint32_t n, util::DocNode child) const;
  // Until over the members in key order, made for this walk alone (nested arrays and objects: the
  // kept records); true when f stopped it.
  bool Visit(FnRef<bool(const TermPtr&, const TermPtr&)> f) const;
  // The state and whether the body's hash is known live in the header's aux16_ (see DocStateBits);
  // aux32_ holds the node's offset for as long as the object lives (the ground count an object record
  // keeps there is with the parts, see DocObjectParts::not_ground).
  detail::DocStateBits bits() const { return detail::DocStateBits(aux16_); }
  uint32_t off() const { return aux32_; }
  detail::DocShared& shared() const {
    const uintptr_t w = word_.load(std::memory_order_acquire);
    if (w & kNoParts) return *reinterpret_cast<detail::DocShared*>(w & ~kNoParts);
    return *reinterpret_cast<detail::DocObjectParts*>(w)->shared;
  }
  detail::DocObjectParts* parts() const {
    const uintptr_t w = word_.load(std::memory_order_acquire);
    return (w & kNoParts) ? nullptr : reinterpret_cast<detail::DocObjectParts*>(w);
  }
  // The parts, made on first use; `made` (when given) is a new record of parts to publish, which goes
  // when another reader published first.
  detail::DocObjectParts& Parts(detail::DocObjectParts* made = nullptr) const;
  void Ensure() const {
    if (!bits().ready()) EnsureSlow();
  }
  void EnsureSlow() const;
  void Build();
  int64_t DocHash() const;

  // The document's shared state with kNoParts set (one reference held) until the parts are made, then
  // the parts (which hold that reference). Set once, with a compare-and-swap.
  static constexpr uintptr_t kNoParts = 1;
  mutable std::atomic<uintptr_t> word_;
};

// The value of a document's root, which is an array or an object.
ValuePtr DocRootValue(std::shared_ptr<const util::Doc> doc);

}  // namespace pexo::ast
