// Policy values over a compact document: lazy array and object records and the hash of a document's
// node.
#include "internal/core/mutex.h"
#include "pexo/ast/doc_value_internal.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <thread>

#include "pexo/ast/engine_stack.h"
#include "pexo/ast/slab_internal.h"
#include "pexo/util/compare.h"
#include "pexo/util/panic.h"

namespace pexo::ast {

using detail::DocShared;
using detail::DocState;
using detail::Placement;
using detail::Publish;
using detail::Slab;
using util::DocNode;

namespace {

uint64_t U(int64_t x) { return static_cast<uint64_t>(x); }

// n elements, in place while they are few (up to N), else on the heap; left as `new T[n]` leaves them.
template <class T, size_t N>
class FewOrMany {
 public:
  explicit FewOrMany(size_t n) {
    if (n > N) {
      many_.reset(new T[n]);
      data_ = many_.get();
    }
  }
  FewOrMany(const FewOrMany&) = delete;
  FewOrMany& operator=(const FewOrMany&) = delete;
  T* data() { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  T few_[N];
  std::unique_ptr<T[]> many_;
  T* data_ = few_;
};

// The decimal text of an integer into buf; its length.
size_t IntText(int64_t v, char (&buf)[24]) {
  return static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

// The hash the value of a node has once made (the value order's hash: Value::Hash of each kind).
int64_t NodeHash(DocNode n) {
  switch (n.kind()) {
    case DocNode::Kind::kNull:
      return 0;
    case DocNode::Kind::kBool:
      return n.bool_value() ? 1 : 0;
    case DocNode::Kind::kNumber: {
      int64_t v = 0;
      if (n.int_value(&v)) {
        char buf[24];
        return Placement::NumberHash(std::string_view(buf, IntText(v, buf)), v);
      }
      return Placement::NumberHash(n.number_view(), std::nullopt);
    }
    case DocNode::Kind::kString: {
      const std::string_view s = n.string_value();
      return static_cast<int64_t>(XXH64(s.data(), s.size(), 0));
    }
    case DocNode::Kind::kArray: {
      uint64_t sum = 0;
      const DocNode::Members m = n.members();
      const uint32_t count = m.size();
      for (uint32_t i = 0; i < count; ++i) sum += U(NodeHash(m.element(i)));
      return static_cast<int64_t>(sum);
    }
    case DocNode::Kind::kObject: {
      uint64_t sum = 0;
      const DocNode::Members m = n.members();
      const uint32_t count = m.size();
      for (uint32_t i = 0; i < count; ++i) {
        const std::string_view k = m.key(i);
        sum += XXH64(k.data(), k.size(), 0) + U(NodeHash(m.value(i)));
      }
      return static_cast<int64_t>(sum);
    }
  }
  return 0;
}

// The length of the longest interned text, which never changes: looked up once.
size_t InternedMax() {
  static const size_t max = MaxInternedStringLength();
  return max;
}

// The room the records of a number node take in a slab: none for the interned numbers (0 to 512, -1).
size_t NumberBytes(DocNode n) {
  int64_t v = 0;
  if (n.int_value(&v)) {
    if (v >= -1 && v <= 512) return 0;
    char buf[24];
    return Placement::TermSize() + Placement::NumberSize(IntText(v, buf), true);
  }
  const std::string_view text = n.number_view();
  return Placement::TermSize() + Placement::NumberSize(text.size(), util::Atoi64(text).has_value());
}

// The term of a number node: the interned one where there is one, else a new one in `slab` (each
// record on its own without one).
TermPtr NumberMember(DocNode n, Slab* slab) {
  int64_t v = 0;
  Number* num = nullptr;
  if (n.int_value(&v)) {
    if (v >= 0 && v <= 512) return InternedTerm(v);
    char buf[24];
    const std::string_view text(buf, IntText(v, buf));
    if (v == -1) return InternedIntNumberTermFromString(text);
    num = slab != nullptr ? Placement::NewNumber(*slab, text, v) : Number::New(text).release();
  } else {
    const std::string_view text = n.number_view();
    num = slab != nullptr ? Placement::NewNumber(*slab, text, std::nullopt) : Number::New(text).release();
  }
  ValuePtr value = ValuePtr::Adopt(num);
  return slab != nullptr ? TermPtr::Adopt(Placement::NewTerm(*slab, std::move(value))) : NewTerm(std::move(value));
}

// A scalar member made for one reader: the interned term where there is one, else its term and value
// in one allocation. Short strings are the document's shared terms instead (see DocObject::Member).
TermPtr LooseScalar(DocNode n) {
  switch (n.kind()) {
    case DocNode::Kind::kNull:
      return InternedNullTerm();
    case DocNode::Kind::kBool:
      return InternedTerm(n.bool_value());
    case DocNode::Kind::kNumber: {
      const size_t bytes = NumberBytes(n);
      if (bytes == 0) return NumberMember(n, nullptr);
      Slab* slab = Slab::New(bytes);
      TermPtr t = NumberMember(n, slab);
      slab->Done();
      return t;
    }
    case DocNode::Kind::kString: {
      const std::string_view text = n.string_value();
      if (text.size() <= InternedMax()) {
        if (TermPtr t = LookupInternedStringTerm(text)) return t;
      }
      const size_t bytes = Placement::TermSize() + Placement::StringSize(text.size());
      if (bytes > Slab::kMaxBytes) return StringTerm(text);
      Slab* slab = Slab::New(bytes);
      TermPtr t = TermPtr::Adopt(Placement::NewTerm(*slab, ValuePtr::Adopt(Placement::NewString(*slab, text))));
      slab->Done();
      return t;
    }
    case DocNode::Kind::kArray:
    case DocNode::Kind::kObject:
      break;
  }
  util::Panic("document value: a container is not a scalar");
}

// The room a scalar node's records take in a slab (none for null, booleans and interned numbers).
size_t ScalarBytes(DocNode n) {
  switch (n.kind()) {
    case DocNode::Kind::kNumber:
      return NumberBytes(n);
    case DocNode::Kind::kString:
      return Placement::TermSize() + Placement::StringSize(n.string_value().size());
    default:
      return 0;
  }
}

// A new string term in `slab` (on its own without one).
TermPtr StringMember(std::string_view text, Slab* slab) {
  if (slab == nullptr) return StringTerm(text);
  return TermPtr::Adopt(Placement::NewTerm(*slab, ValuePtr::Adopt(Placement::NewString(*slab, text))));
}

// The members of an object node in the value order of their keys: by their bytes, the keys of a
// document being distinct strings. Each key's first eight bytes, read as one big-endian number,
// decide most comparisons.
class KeyOrder {
 public:
  explicit KeyOrder(DocNode node) : KeyOrder(node.members()) {}
  explicit KeyOrder(const DocNode::Members& members) : n_(members.size()), keys_(n_) {
    for (uint32_t i = 0; i < n_; ++i) {
      const std::string_view name = members.key(i);
      keys_[i] = Key{Prefix(name), name, i};
    }
    auto less = [](const Key& a, const Key& b) {
      return a.prefix != b.prefix ? a.prefix < b.prefix : a.name.compare(b.name) < 0;
    };
    if (n_ <= kFew) {
      for (uint32_t i = 1; i < n_; ++i) {
        const Key k = keys_[i];
        uint32_t j = i;
        for (; j > 0 && less(k, keys_[j - 1]); --j) keys_[j] = keys_[j - 1];
        keys_[j] = k;
      }
    } else {
      std::sort(keys_.data(), keys_.data() + n_, less);
    }
  }
  uint32_t size() const { return n_; }
  // The i-th member in key order: its key and its place in the node.
  std::string_view name(uint32_t i) const { return keys_[i].name; }
  uint32_t place(uint32_t i) const { return keys_[i].place; }

 private:
  static constexpr uint32_t kFew = 16;
  // The name's first eight bytes as one big-endian number, zeros after a shorter name. Read in
  // pieces that lie within the name and may overlap: each byte lands in its own place either way.
  static uint64_t Prefix(std::string_view name) {
    const auto* p = reinterpret_cast<const uint8_t*>(name.data());
    const size_t n = name.size();
    if (n >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      return __builtin_bswap64(w);
    }
    if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      return uint64_t{__builtin_bswap32(a)} << 32 | uint64_t{__builtin_bswap32(b)} << (64 - 8 * n);
    }
    if (n == 0) return 0;
    return uint64_t{p[0]} << 56 | uint64_t{p[n / 2]} << (56 - 8 * (n / 2)) | uint64_t{p[n - 1]} << (64 - 8 * n);
  }
  struct Key {
    uint64_t prefix;
    std::string_view name;
    uint32_t place;
  };
  const uint32_t n_;
  FewOrMany<Key, kFew> keys_;
};

// The slabs of the members of walks (DocObject::Visit), which each thread keeps for its next walks
// while no member of theirs outlives the walk that made it: most walks then allocate nothing.
class WalkSlabs {
 public:
  WalkSlabs() = default;
  WalkSlabs(const WalkSlabs&) = delete;
  WalkSlabs& operator=(const WalkSlabs&) = delete;
  ~WalkSlabs() {
    for (int i = 0; i < n_; ++i) kept_[i].slab->Done();
  }
  // A slab with room for `bytes`, and its room.
  Slab* Take(size_t bytes, size_t* room) {
    for (int i = n_ - 1; i >= 0; --i) {
      if (kept_[i].room >= bytes) {
        Slab* slab = kept_[i].slab;
        *room = kept_[i].room;
        kept_[i] = kept_[--n_];
        return slab;
      }
    }
    *room = std::max(bytes, kRoom);
    return Slab::New(*room);
  }
  // The walk is over: a slab whose members all went is kept for the next walk.
  void Give(Slab* slab, size_t room) {
    if (n_ < kKept && room <= kMaxRoom && slab->Idle()) {
      slab->Rewind();
      kept_[n_++] = Kept{slab, room};
      return;
    }
    slab->Done();
  }
  static WalkSlabs& Mine() {
    thread_local WalkSlabs slabs;
    return slabs;
  }

 private:
  static constexpr int kKept = 8;
  static constexpr size_t kRoom = 1024, kMaxRoom = 16384;
  struct Kept {
    Slab* slab;
    size_t room;
  };
  Kept kept_[kKept];
  int n_ = 0;
};

// Makes the members of one record. The shared strings are looked up first, so that the slab of the
// record's members holds room for exactly the terms and scalar values that are new; then the terms
// are made. Requires: the document's lock held throughout.
class MemberMaker {
 public:
  MemberMaker(Rc<DocShared> shared, uint32_t n)
      : shared_(std::move(shared)), n_(n), found_(2 * static_cast<size_t>(n)) {
    std::fill_n(found_.data(), 2 * static_cast<size_t>(n), nullptr);
  }
  MemberMaker(const MemberMaker&) = delete;
  MemberMaker& operator=(const MemberMaker&) = delete;
  ~MemberMaker() {
    if (slab_ != nullptr) slab_->Done();
  }

  // First pass, member by member: slot i is a key (objects: 2i) or a value (2i + 1; arrays: i).
  void Plan(uint32_t slot, DocNode n) { bytes_ += Bytes(slot, n); }
  void PlanKey(uint32_t slot, std::string_view key) {
    if (key.size() <= DocShared::kSharedMax && (found_[slot] = Find(key)) != nullptr) return;
    bytes_ += Placement::TermSize() + Placement::StringSize(key.size());
  }
  // Between the passes: the slab, with room for `extra` bytes more.
  Slab* Allocate(size_t extra) {
    const size_t bytes = bytes_ + extra;
    if (bytes != 0 && bytes <= Slab::kMaxBytes) slab_ = Slab::New(bytes);
    return slab_;
  }
  // A nested array or object kept already, for value slot `slot`: the first pass counts no room for
  // it and the second shares it.
  void Kept(uint32_t slot, const ast::Term* t) { found_[slot] = t; }
  // Second pass.
  TermPtr Key(uint32_t slot, std::string_view key) {
    if (const ast::Term* t = found_[slot]) return t->Share();
    return String(key);
  }
  TermPtr Member(uint32_t slot, DocNode n);

 private:
  static constexpr uint32_t kFew = 16;

  size_t Bytes(uint32_t slot, DocNode n) {
    switch (n.kind()) {
      case DocNode::Kind::kNull:
      case DocNode::Kind::kBool:
        return 0;
      case DocNode::Kind::kNumber:
        return NumberBytes(n);
      case DocNode::Kind::kString: {
        const std::string_view s = n.string_value();
        if (s.size() <= DocShared::kSharedMax && (found_[slot] = Find(s)) != nullptr) return 0;
        return Placement::TermSize() + Placement::StringSize(s.size());
      }
      case DocNode::Kind::kArray:
        return found_[slot] != nullptr ? 0 : Placement::TermSize() + DocArray::RecordSize();
      case DocNode::Kind::kObject:
        return found_[slot] != nullptr ? 0 : Placement::TermSize() + DocObject::RecordSize();
    }
    return 0;
  }
  TermPtr Place(ValuePtr v) {
    return slab_ != nullptr ? TermPtr::Adopt(Placement::NewTerm(*slab_, std::move(v))) : NewTerm(std::move(v));
  }
  const ast::Term* Find(std::string_view text) { return shared_->Find(text, DocShared::TextHash(text)); }
  // A string term that the first pass found no shared term for: shared when short (another member of
  // this record may have shared it meanwhile).
  TermPtr String(std::string_view text) {
    auto make = [&] {
      StringValue* s = slab_ != nullptr ? Placement::NewString(*slab_, text) : StringValue::New(text).release();
      return Place(ValuePtr::Adopt(s));
    };
    if (text.size() > DocShared::kSharedMax) return make();
    return shared_->Share(text, DocShared::TextHash(text), make);
  }

  const Rc<DocShared> shared_;
  const uint32_t n_;
  FewOrMany<const ast::Term*, 2 * kFew> found_;
  size_t bytes_ = 0;
  Slab* slab_ = nullptr;
};

TermPtr MemberMaker::Member(uint32_t slot, DocNode n) {
  switch (n.kind()) {
    case DocNode::Kind::kNull:
      return InternedNullTerm();
    case DocNode::Kind::kBool:
      return InternedTerm(n.bool_value());
    case DocNode::Kind::kNumber:
      return NumberMember(n, slab_);
    case DocNode::Kind::kString:
      return found_[slot] != nullptr ? found_[slot]->Share() : String(n.string_value());
    case DocNode::Kind::kArray:
    case DocNode::Kind::kObject:
      // Made without their hash, which they work out from the document when first asked for.
      if (const ast::Term* t = found_[slot]) return t->Share();
      if (n.is_array()) return Place(DocArray::New(shared_, n, slab_));
      return Place(DocObject::New(shared_, n, slab_));
  }
  return InternedNullTerm();
}

// Runs `build` once for a record whose state `bits` hold: the first caller builds while later ones
// wait for it to publish. A build that fails leaves the record lazy for the next caller.
template <class F>
void BuildOnce(detail::DocStateBits bits, F build) {
  if (bits.Begin()) {
    try {
      build();
    } catch (...) {
      bits.Set(DocState::kLazy);
      throw;
    }
    bits.Set(DocState::kReady);
    return;
  }
  while (!bits.ready()) {
    if (bits.state() == DocState::kLazy) {
      BuildOnce(bits, build);
      return;
    }
    std::this_thread::yield();
  }
}

}  // namespace

namespace detail {

DocShared::DocShared(std::shared_ptr<const util::Doc> doc) : doc_(std::move(doc)), interned_max_(InternedMax()) {}

DocShared::~DocShared() {
  for (const Entry& e : entries_) RcRelease(e.term);
}

uint64_t DocShared::TextHash(std::string_view text) { return XXH3_64bits(text.data(), text.size()); }

DocShared::Slot* DocShared::SlotOf(uint64_t h, std::string_view text) {
  const uint32_t mask = static_cast<uint32_t>(slots_.size() - 1);
  const auto tag = static_cast<uint32_t>(h);
  for (uint32_t s = static_cast<uint32_t>(h >> 32) & mask;; s = (s + 1) & mask) {
    Slot& slot = slots_[s];
    if (slot.entry == 0) return &slot;
    if (slot.tag != tag) continue;
    const Entry& e = entries_[slot.entry - 1];
    if (e.len == text.size() && util::SameBytes(e.text, text.data(), text.size())) return &slot;
  }
}

const Term* DocShared::Find(std::string_view text, uint64_t h) {
  if (!slots_.empty()) {
    if (const Slot* slot = SlotOf(h, text); slot->entry != 0) return entries_[slot->entry - 1].term;
  }
  // The interned texts are the shared terms of every document.
  if (text.size() <= interned_max_) {
    if (TermPtr t = LookupInternedStringTerm(text)) return t.get();  // immortal
  }
  return nullptr;
}

void DocShared::Grow() {
  size_t slots = slots_.size() * 2;
  if (slots_.empty()) {
    // The first table fits the texts a small document holds (about one per eight bytes of it), so
    // that reading one grows it seldom; a large one's grows as its texts come.
    slots = std::bit_ceil(std::clamp<size_t>(doc_->bytes() / 8, kFirstSlots, kFirstSlotsMax));
  }
  slots_ = std::vector<Slot>(slots);  // zeroed: every slot free
  const uint32_t mask = static_cast<uint32_t>(slots_.size() - 1);
  for (size_t i = 0; i < entries_.size(); ++i) {
    uint32_t s = static_cast<uint32_t>(entries_[i].hash >> 32) & mask;
    while (slots_[s].entry != 0) s = (s + 1) & mask;
    slots_[s] = Slot{static_cast<uint32_t>(entries_[i].hash), static_cast<uint32_t>(i + 1)};
  }
}

void DocShared::Insert(Slot* slot, uint64_t h, std::string_view text, const TermPtr& t) {
  RcRetain(t.get());
  entries_.push_back(Entry{h, text.data(), static_cast<uint32_t>(text.size()), t.get()});
  *slot = Slot{static_cast<uint32_t>(h), static_cast<uint32_t>(entries_.size())};
}

}  // namespace detail

// Arrays.

namespace {

// Room for a record of `bytes` bytes: in the slab when there is one (its alloc_ value in *alloc), else
// its own allocation (*alloc = 0).
void* RecordRoom(Slab* slab, size_t bytes, uint32_t* alloc) {
  if (slab != nullptr) return slab->Take(bytes, alloc);
  *alloc = 0;
  return ::operator new(bytes);
}

// The hash of a record's node, worked out from the document on first use and kept in `hash` (unless
// the record was made knowing it). Requires: `bits` guard `hash` as in the records below.
int64_t KnownHash(DocShared& shared, uint32_t off, detail::DocStateBits bits, int64_t& hash) {
  if (bits.hash_known()) return hash;
  // Worked out before the lock, so that the walk of a large document holds up no builder.
  const int64_t h = WithEngineRoom([&] { return NodeHash(shared.doc().node(off)); });
  ostrel::MutexLock lock(shared.mu());
  if (!bits.hash_known()) {
    hash = h;
    bits.SetHashKnown();
  }
  return hash;
}

}  // namespace

size_t DocArray::RecordSize() { return Slab::RoundUp(sizeof(DocArray)); }

Rc<DocArray> DocArray::New(Rc<DocShared> shared, DocNode node, Slab* slab, std::optional<int64_t> hash) {
  const uint32_t off = node.offset();
  const uint32_t n = node.size();
  uint32_t alloc = 0;
  void* mem = RecordRoom(slab, sizeof(DocArray), &alloc);
  auto* a = new (mem) DocArray(std::move(shared), off, n, hash);
  a->alloc_ = alloc;
  return Rc<DocArray>::Adopt(a);
}

DocArray::DocArray(Rc<DocShared> shared, uint32_t off, uint32_t n, std::optional<int64_t> hash)
    : Array(TermList(), hash.value_or(0), true),
      shared_(std::move(shared)),
      off_(off),
      state_(hash.has_value() ? detail::DocStateBits::kHashKnown : 0) {
  flags_ |= kLazy;
  aux32_ = n;
}

void DocArray::EnsureSlow() const {
  BuildOnce(bits(), [this] { const_cast<DocArray*>(this)->Build(); });
}

void DocArray::Build() {
  const DocNode::Members node = shared_->doc().node(off_).members();
  const uint32_t n = node.size();
  ostrel::MutexLock lock(shared_->mu());
  MemberMaker make(shared_, n);
  for (uint32_t i = 0; i < n; ++i) make.Plan(i, node.element(i));
  // The elements keep no hashes: each gives its own when asked (see Array::elems_).
  Slab* slab = make.Allocate(Placement::TermBufferSize(n, false));
  TermPtr* terms = nullptr;
  TermList elems =
      slab != nullptr ? Placement::NewTermList(*slab, n, &terms, nullptr) : Placement::NewTermList(n, &terms, nullptr);
  for (uint32_t i = 0; i < n; ++i) new (terms + i) TermPtr(make.Member(i, node.element(i)));
  elems_ = std::move(elems);
}

TermPtr DocArray::Scalar(size_t i) const {
  if (bits().ready()) return nullptr;
  const DocNode n = shared_->doc().node(off_).element(static_cast<uint32_t>(i));
  if (n.is_array() || n.is_object()) return nullptr;
  return LooseScalar(n);
}

int64_t DocArray::DocHash() const { return KnownHash(*shared_, off_, bits(), const_cast<DocArray*>(this)->hash_); }

void Array::Materialize() const { static_cast<const DocArray*>(this)->Ensure(); }
TermPtr Array::LazyScalar(size_t i) const { return static_cast<const DocArray*>(this)->Scalar(i); }
bool Array::ElementsMadeForTesting() const { return !lazy() || static_cast<const DocArray*>(this)->bits().ready(); }
int64_t Array::LazyHash() const { return static_cast<const DocArray*>(this)->DocHash(); }

// Objects.

size_t DocObject::RecordSize() { return Slab::RoundUp(sizeof(DocObject)); }

Rc<DocObject> DocObject::New(Rc<DocShared> shared, DocNode node, Slab* slab) {
  uint32_t alloc = 0;
  void* mem = RecordRoom(slab, sizeof(DocObject), &alloc);
  auto* o = new (mem) DocObject(std::move(shared), node.offset());
  o->alloc_ = alloc;
  return Rc<DocObject>::Adopt(o);
}

DocObject::DocObject(Rc<DocShared> shared, uint32_t off)
    : StrictObject(LazyRecord{}), word_(reinterpret_cast<uintptr_t>(shared.release()) | kNoParts) {
  aux16_ = 0;
  aux32_ = off;
}

namespace {

// Frees a record of parts: its own allocation, or its place in a slab.
void DropParts(detail::DocObjectParts* p) {
  const uint32_t alloc = p->alloc;
  detail::DestroyScope scope;
  p->~DocObjectParts();
  if (alloc == 0) {
    ::operator delete(static_cast<void*>(p));
  } else {
    Slab::RecordGone(p, alloc);
  }
}

}  // namespace

DocObject::~DocObject() {
  const uintptr_t w = word_.load(std::memory_order_relaxed);
  if (w & kNoParts) {
    RcRelease(reinterpret_cast<DocShared*>(w & ~kNoParts));
  } else {
    DropParts(reinterpret_cast<detail::DocObjectParts*>(w));
  }
}

detail::DocObjectParts& DocObject::Parts(detail::DocObjectParts* made) const {
  uintptr_t w = word_.load(std::memory_order_acquire);
  for (;;) {
    if (!(w & kNoParts)) {
      if (made != nullptr) DropParts(made);
      return *reinterpret_cast<detail::DocObjectParts*>(w);
    }
    auto* shared = reinterpret_cast<DocShared*>(w & ~kNoParts);
    if (made == nullptr) {
      made = new detail::DocObjectParts(Rc<DocShared>::Share(shared), nullptr, 0);
    }
    if (word_.compare_exchange_weak(w, reinterpret_cast<uintptr_t>(made), std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
      RcRelease(shared);  // the parts hold their own reference
      return *made;
    }
  }
}

namespace detail {

KeptMembers* KeptMembers::New(uint32_t n) { return At(::operator new(Bytes(n)), n); }

KeptMembers* KeptMembers::At(void* mem, uint32_t n) {
  auto* k = new (mem) KeptMembers(n);
  for (uint32_t i = 0; i < n; ++i) new (&k->slots()[i]) std::atomic<const Term*>(nullptr);
  return k;
}

void KeptMembers::ReleaseAll() {
  for (uint64_t i = 0; i < n_; ++i) {
    if (const Term* t = slots()[i].load(std::memory_order_relaxed)) RcRelease(t);
  }
}

void KeptMembers::Delete::operator()(KeptMembers* k) const {
  k->ReleaseAll();
  k->~KeptMembers();
  ::operator delete(static_cast<void*>(k));
}

}  // namespace detail

// The entries' room in a slab is the slab's first record (see DocObject::Build).
void ObjectEntryTraits::RoomGone(void* room) {
  detail::DestroyScope scope;
  Slab::RecordGone(room, sizeof(Slab));
}

void DocObject::EnsureSlow() const {
  BuildOnce(bits(), [this] { const_cast<DocObject*>(this)->Build(); });
}

void DocObject::Build() {
  DocShared& shared = this->shared();
  const DocNode::Members node = shared.doc().node(off()).members();
  const uint32_t n = node.size();
  ostrel::MutexLock lock(shared.mu());
  MemberMaker make(Rc<DocShared>::Share(&shared), n);
  detail::DocObjectParts* parts = this->parts();
  detail::KeptMembers* kept = parts != nullptr ? parts->kept.load(std::memory_order_acquire) : nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    make.PlanKey(2 * i, node.key(i));
    if (kept != nullptr) {
      if (const Term* t = (*kept)[i].load(std::memory_order_acquire)) {
        make.Kept(2 * i + 1, t);
        continue;
      }
    }
    make.Plan(2 * i + 1, node.value(i));
  }
  const size_t room = size_t{n} * sizeof(ObjectEntry);
  if (parts == nullptr) {
    // The parts take the first room of the members' slab, with the entries right after them.
    const size_t bytes = sizeof(detail::DocObjectParts) + room;
    Slab* slab = make.Allocate(bytes);
    uint32_t alloc = 0;
    void* at = slab != nullptr ? slab->Take(bytes, &alloc) : ::operator new(bytes);
    auto* made = new (at) detail::DocObjectParts(
        Rc<DocShared>::Share(&shared),
        n == 0 ? nullptr : reinterpret_cast<ObjectEntry*>(static_cast<detail::DocObjectParts*>(at) + 1), n);
    made->alloc = alloc;
    const bool mine = &Parts(made) == made;
    parts = this->parts();
    if (!mine && n != 0) {
      // Another reader made the parts meanwhile: the entries get room of their own.
      parts->body.entries.AdoptRoom(static_cast<ObjectEntry*>(::operator new(room)), n, false);
    }
  } else if (n != 0) {
    // The entries take the first room of the members' slab, where RoomGone finds it again.
    if (Slab* slab = make.Allocate(room)) {
      uint32_t alloc = 0;
      void* at = slab->Take(room, &alloc);
      if (alloc != sizeof(Slab)) util::Panic("document object: entries not first in their slab");
      parts->body.entries.AdoptRoom(static_cast<ObjectEntry*>(at), n, true);
    } else {
      parts->body.entries.AdoptRoom(static_cast<ObjectEntry*>(::operator new(room)), n, false);
    }
  }
  // The values are not hashed: the object's hash is worked out from the document when first asked
  // for (see DocHash).
  auto& entries = parts->body.entries;
  for (uint32_t i = 0; i < n; ++i) {
    TermPtr k = make.Key(2 * i, node.key(i));
    TermPtr v = make.Member(2 * i + 1, node.value(i));
    const int64_t kh = k->get()->Hash();
    entries.PushBack(ObjectEntry{std::move(k), std::move(v)}, kh);
  }
  // aux32_ keeps the offset: readers that came before the entries were made may still read the
  // document, and the hash is worked out from it.
}

TermPtr DocObject::Member(const Term& key) const {
  const auto* s = key.get()->As<StringValue>();
  if (s == nullptr) return nullptr;  // the keys of a document are strings
  DocShared& shared = this->shared();
  const DocNode node = shared.doc().node(off());
  const int64_t i = node.Find(s->text());
  if (i < 0) return nullptr;
  const DocNode child = node.value(static_cast<uint32_t>(i));
  if (child.kind() == DocNode::Kind::kString) {
    const std::string_view text = child.string_value();
    if (text.size() <= DocShared::kSharedMax) {
      // Short texts repeat across a document's records: the shared term, as the entries hold it. The
      // table takes only a few texts from lookups, which mostly let go of what they read.
      const uint64_t h = DocShared::TextHash(text);
      ostrel::MutexLock lock(shared.mu());
      if (const Term* t = shared.Find(text, h)) return t->Share();
      return shared.Share(
          text, h, [&] { return LooseScalar(child); }, DocShared::kReadShared);
    }
  }
  if (!child.is_array() && !child.is_object()) return LooseScalar(child);
  return KeptMember(static_cast<uint32_t>(i), node.size(), child);
}

TermPtr DocObject::KeptMember(uint32_t i, uint32_t n, DocNode child) const {
  detail::DocObjectParts* p = parts();
  if (p == nullptr) {
    // The parts and the slots of the kept members in one allocation.
    void* mem = ::operator new(sizeof(detail::DocObjectParts) + detail::KeptMembers::Bytes(n));
    auto* made = new (mem) detail::DocObjectParts(Rc<DocShared>::Share(&shared()), nullptr, 0);
    made->kept.store(detail::KeptMembers::At(made + 1, n), std::memory_order_relaxed);
    made->kept_inline = true;
    p = &Parts(made);
  }
  detail::DocObjectParts& parts = *p;
  detail::KeptMembers* kept = parts.kept.load(std::memory_order_acquire);
  if (kept == nullptr) {
    kept = Publish(parts.kept,
                   std::unique_ptr<detail::KeptMembers, detail::KeptMembers::Delete>(detail::KeptMembers::New(n)));
  }
  std::atomic<const Term*>& slot = (*kept)[i];
  if (const Term* t = slot.load(std::memory_order_acquire)) return t->Share();
  // The record and its term in one slab.
  Slab* slab = Slab::New(Placement::TermSize() + (child.is_array() ? DocArray::RecordSize() : DocObject::RecordSize()));
  ValuePtr value = child.is_array() ? ValuePtr(DocArray::New(parts.shared, child, slab))
                                    : ValuePtr(DocObject::New(parts.shared, child, slab));
  TermPtr made = TermPtr::Adopt(Placement::NewTerm(*slab, std::move(value)));
  slab->Done();
  return Publish(slot, std::move(made))->Share();
}

bool DocObject::Visit(FnRef<bool(const TermPtr&, const TermPtr&)> f) const {
  const DocNode::Members node = shared().doc().node(off()).members();
  const uint32_t n = node.size();
  if (n == 0) return false;
  const KeyOrder order(node);
  struct Made {
    TermPtr key;
    TermPtr value;
  };
  FewOrMany<Made, 16> m(n);
  // The keys and scalars of the walk share one slab. They are made afresh, without the document's
  // shared terms or its lock: the walk keeps none of them. Nested arrays and objects are the records
  // the object keeps.
  size_t bytes = 0;
  for (uint32_t i = 0; i < n; ++i) {
    bytes += Placement::TermSize() + Placement::StringSize(order.name(i).size());
    const DocNode child = node.value(order.place(i));
    if (child.is_array() || child.is_object()) {
      m[i].value = KeptMember(order.place(i), n, child);
    } else {
      bytes += ScalarBytes(child);
    }
  }
  WalkSlabs& slabs = WalkSlabs::Mine();
  size_t room = 0;
  Slab* slab = bytes <= Slab::kMaxBytes ? slabs.Take(bytes, &room) : nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    m[i].key = StringMember(order.name(i), slab);
    if (m[i].value) continue;
    const DocNode child = node.value(order.place(i));
    switch (child.kind()) {
      case DocNode::Kind::kNull:
        m[i].value = InternedNullTerm();
        break;
      case DocNode::Kind::kBool:
        m[i].value = InternedTerm(child.bool_value());
        break;
      case DocNode::Kind::kNumber:
        m[i].value = NumberMember(child, slab);
        break;
      default:
        m[i].value = StringMember(child.string_value(), slab);
        break;
    }
  }
  bool stopped = false;
  for (uint32_t i = 0; i < n && !stopped; ++i) stopped = f(m[i].key, m[i].value);
  // What no reader kept goes with the slab at once; the rest when its last holder lets go.
  if (slab != nullptr) {
    uint32_t forgotten = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (Placement::Forget(m[i].key, slab)) forgotten += 2;
      if (Placement::Forget(m[i].value, slab)) forgotten += 2;
    }
    if (forgotten != 0) slab->Forgotten(forgotten);
    // The members left (kept by a reader, or nested records) go before the slab is given back.
    for (uint32_t i = 0; i < n; ++i) {
      m[i].key.reset();
      m[i].value.reset();
    }
    slabs.Give(slab, room);
  }
  return stopped;
}

std::vector<TermPtr> DocObject::DocKeys() const {
  DocShared& shared = this->shared();
  const KeyOrder order(shared.doc().node(off()).members());
  const uint32_t n = order.size();
  std::vector<TermPtr> keys;
  keys.reserve(n);
  struct Found {
    const Term* term;
    uint64_t hash;
  };
  FewOrMany<Found, 16> found(n);
  // Keys repeat across a document's records: the shared terms, as the entries hold them. The keys
  // that have none yet are made in one slab.
  ostrel::MutexLock lock(shared.mu());
  size_t bytes = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const std::string_view name = order.name(i);
    const bool short_text = name.size() <= DocShared::kSharedMax;
    found[i].hash = short_text ? DocShared::TextHash(name) : 0;
    found[i].term = short_text ? shared.Find(name, found[i].hash) : nullptr;
    if (found[i].term == nullptr) bytes += Placement::TermSize() + Placement::StringSize(name.size());
  }
  Slab* slab = bytes != 0 && bytes <= Slab::kMaxBytes ? Slab::New(bytes) : nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    const std::string_view name = order.name(i);
    if (found[i].term != nullptr) {
      keys.push_back(found[i].term->Share());
    } else if (name.size() > DocShared::kSharedMax) {
      keys.push_back(StringMember(name, slab));
    } else {
      keys.push_back(shared.Share(name, found[i].hash, [&] { return StringMember(name, slab); }));
    }
  }
  if (slab != nullptr) slab->Done();
  return keys;
}

TermPtr StrictObject::LazyGet(const Term& key) const {
  const auto* d = static_cast<const DocObject*>(this);
  if (!d->bits().ready()) return d->Member(key);
  const ObjectEntry* e = findEntry(d->parts()->body, key);
  return e == nullptr ? nullptr : e->value;
}

bool StrictObject::LazyUntil(FnRef<bool(const TermPtr&, const TermPtr&)> f, bool* stopped) const {
  const auto* d = static_cast<const DocObject*>(this);
  if (d->bits().ready()) return false;
  *stopped = d->Visit(f);
  return true;
}

bool StrictObject::LazyKeys(std::vector<TermPtr>* out) const {
  const auto* d = static_cast<const DocObject*>(this);
  if (d->bits().ready()) return false;
  *out = d->DocKeys();
  return true;
}

int64_t DocObject::DocHash() const {
  if (bits().hash_known()) return parts()->body.hash;
  DocShared& shared = this->shared();
  // Worked out before the lock, so that the walk of a large document holds up no builder.
  const int64_t h = WithEngineRoom([&] { return NodeHash(shared.doc().node(off())); });
  detail::DocObjectParts& parts = Parts();
  ostrel::MutexLock lock(shared.mu());
  if (!bits().hash_known()) {
    parts.body.hash = h;
    bits().SetHashKnown();
  }
  return parts.body.hash;
}

const ObjectBody& StrictObject::LazyBody() const {
  const auto* d = static_cast<const DocObject*>(this);
  d->Ensure();
  return d->parts()->body;
}

size_t StrictObject::LazyLen() const {
  const auto* d = static_cast<const DocObject*>(this);
  return d->bits().ready() ? d->parts()->body.entries.size() : d->shared().doc().node(d->off()).size();
}

int64_t StrictObject::LazyHash() const { return static_cast<const DocObject*>(this)->DocHash(); }

ObjectBody& StrictObject::LazyEditBody() {
  const auto* d = static_cast<const DocObject*>(this);
  // The hash is worked out from the document while it still holds exactly the entries; each change
  // then updates it by difference.
  (void)d->DocHash();
  d->Ensure();
  return d->parts()->body;
}

void StrictObject::LazyCountNotGround(int n) {
  detail::DocObjectParts& parts = *static_cast<const DocObject*>(this)->parts();
  parts.not_ground += static_cast<uint32_t>(n);
  if (parts.not_ground != 0) {
    flags_ |= kNotGround;
  } else {
    flags_ &= static_cast<uint8_t>(~kNotGround);
  }
}

ValuePtr DocRootValue(std::shared_ptr<const util::Doc> doc) {
  const DocNode root = doc->root();
  auto shared = Rc<DocShared>::Adopt(new DocShared(std::move(doc)));
  if (root.is_array()) return DocArray::New(std::move(shared), root);
  return DocObject::New(std::move(shared), root);
}

bool DocNodeOf(const Value& v, util::DocNode* node) {
  if (v.kind() == ValueKind::kArray) {
    const auto& a = static_cast<const Array&>(v);
    if (!a.lazy()) return false;
    const auto& d = static_cast<const DocArray&>(a);
    *node = d.shared_->doc().node(d.off_);
    return true;
  }
  if (v.kind() == ValueKind::kObject) {
    const auto& o = static_cast<const StrictObject&>(v);
    if (!o.lazy()) return false;
    const auto& d = static_cast<const DocObject&>(o);
    *node = d.shared().doc().node(d.off());
    return true;
  }
  return false;
}

}  // namespace pexo::ast
