#pragma once
// Objects: mappings from keys to values, both terms of any kind. The object record is an entry list in
// insertion order, kept in the record's own allocation while it fits there, with a hash index over the
// keys' value hashes once it holds more than a few entries (small objects compare keys directly).
// Every operation whose result depends on order (comparison, iteration, mapping, merging, the key list,
// the text and JSON forms) sees the entries in the value order of their keys, through a view sorted
// once on the first ordered read after the last insertion of a new key. Lookups never sort. Objects are filled by one
// thread and then shared for reading; concurrent readers are safe, the first ordered read included.
//
// The lazy object (LazyObj, lazy_object.h) stands in for a native map read from the store; both
// implement Object. An object read from a JSON document (doc_value.cc) is an object record that makes
// its entries only when they are first asked for; its length, hash and ground flag need none, and
// neither do lookups by key and its key list, which read the document.
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "pexo/ast/set.h"
#include "pexo/ast/value.h"

namespace pexo::util {
class DocNode;
}  // namespace pexo::util

namespace pexo::ast {

bool DocNodeOf(const Value& v, util::DocNode* node);

class StrictObject;

using TermPair = std::pair<TermPtr, TermPtr>;

struct ObjectEntry {
  TermPtr key;
  TermPtr value;
};

struct ObjectEntryTraits {
  static int64_t Hash(const ObjectEntry& e) { return e.key->Hash(); }
  // Gives back entry room taken from a slab (the objects of a read document keep their entries there).
  static void RoomGone(void* room);
};

// The entries of an object record and its hash. An object record keeps them right after its header,
// followed by the room for its first entries; an object of a read document keeps them with the parts
// it makes when first needed (doc_value_internal.h), so that until then its record is the header and
// one word.
struct ObjectBody {
  ObjectBody(ObjectEntry* room, uint32_t room_size) : entries(room, room_size) {}
  detail::HashedList<ObjectEntry, ObjectEntryTraits> entries;
  int64_t hash = 0;
};

// One entry that two objects share: the key, the receiver's value and the other's value.
struct ObjectIntersection {
  TermPtr key;
  TermPtr value;
  TermPtr other;
};

class ObjectKeysIterator {
 public:
  virtual ~ObjectKeysIterator() = default;
  // The next key, or nullptr when the keys are exhausted.
  virtual TermPtr Next() = 0;
};

class Object : public Value {
 public:
  static constexpr bool IsKind(ValueKind k) { return k == ValueKind::kObject || k == ValueKind::kLazyObject; }

  virtual Rc<Object> Copy() const = 0;
  // The entries whose keys `other` lacks.
  virtual Rc<Object> Diff(const Object& other) const = 0;
  // The parts of this object that the filter names (see FilterObject).
  [[nodiscard]] virtual ostrel::Result<Rc<Object>> Filter(const Object& filter) const = 0;
  virtual void Foreach(FnRef<void(const TermPtr&, const TermPtr&)> f) const = 0;
  // The value for the key, or nullptr.
  virtual TermPtr Get(const Term& key) const = 0;
  // Adds the entry, or replaces the value of an equal key (which keeps its place).
  virtual void Insert(TermPtr key, TermPtr value) = 0;
  virtual std::vector<ObjectIntersection> Intersect(const Object& other) const = 0;
  [[nodiscard]] virtual ostrel::Status Iter(FnRef<ostrel::Status(const TermPtr&, const TermPtr&)> f) const = 0;
  // The keys in key order.
  virtual std::vector<TermPtr> Keys() const = 0;
  virtual std::unique_ptr<ObjectKeysIterator> KeysIterator() const = 0;
  virtual size_t Len() const = 0;
  // A new object of f's (key, value) results; a result without key drops the entry, a later key
  // replaces an earlier equal one. The first error stops the walk and is returned.
  [[nodiscard]] virtual ostrel::Result<Rc<Object>> Map(
      FnRef<ostrel::Result<TermPair>(const TermPtr&, const TermPtr&)> f) const = 0;
  // The recursive merge of two objects; nullptr on a conflict (a key both hold whose values are not
  // both objects, at any depth).
  virtual Rc<Object> Merge(const Object& other) const = 0;
  // The merge with a resolver for keys both hold: it returns the merged value, or true for a conflict.
  virtual Rc<Object> MergeWith(const Object& other,
                               FnRef<std::pair<TermPtr, bool>(const TermPtr&, const TermPtr&)> resolve) const = 0;
  virtual bool Until(FnRef<bool(const TermPtr&, const TermPtr&)> f) const = 0;
  // The object in its full form: a lazy object converts, an object record is itself.
  virtual const StrictObject& Strict() const = 0;

 protected:
  using Value::Value;
};

// The object record.
class StrictObject : public Object {
 public:
  static constexpr bool IsKind(ValueKind k) { return k == ValueKind::kObject; }
  // An object over the pairs in order. Of pairs with equal keys the last value stays, at the place of
  // the first.
  static Rc<StrictObject> New(std::span<const TermPair> pairs = {});
  static Rc<StrictObject> New(std::initializer_list<TermPair> pairs) {
    return New(std::span<const TermPair>(pairs.begin(), pairs.size()));
  }
  static Rc<StrictObject> NewWithCapacity(size_t n);

  // The entries in key order (a view), and in their current order.
  OrderedView<ObjectEntry> sortedKeys() const;
  OrderedView<ObjectEntry> CurrentOrder() const;
  const ObjectEntry* getEntry(const Term& key) const;
  bool Equal(const Value& other) const;

  Rc<Object> Copy() const override;
  Rc<Object> Diff(const Object& other) const override;
  [[nodiscard]] ostrel::Result<Rc<Object>> Filter(const Object& filter) const override;
  void Foreach(FnRef<void(const TermPtr&, const TermPtr&)> f) const override;
  TermPtr Get(const Term& key) const override;
  void Insert(TermPtr key, TermPtr value) override;
  std::vector<ObjectIntersection> Intersect(const Object& other) const override;
  [[nodiscard]] ostrel::Status Iter(FnRef<ostrel::Status(const TermPtr&, const TermPtr&)> f) const override;
  std::vector<TermPtr> Keys() const override;
  std::unique_ptr<ObjectKeysIterator> KeysIterator() const override;
  size_t Len() const override { return lazy() ? LazyLen() : own().entries.size(); }
  [[nodiscard]] ostrel::Result<Rc<Object>> Map(
      FnRef<ostrel::Result<TermPair>(const TermPtr&, const TermPtr&)> f) const override;
  Rc<Object> Merge(const Object& other) const override;
  Rc<Object> MergeWith(const Object& other,
                       FnRef<std::pair<TermPtr, bool>(const TermPtr&, const TermPtr&)> resolve) const override;
  bool Until(FnRef<bool(const TermPtr&, const TermPtr&)> f) const override;
  const StrictObject& Strict() const override { return *this; }

  int Compare(const Value& other) const override;
  [[nodiscard]] ostrel::Result<ValuePtr> Find(TermSpan path) const override;
  int64_t Hash() const override { return lazy() ? LazyHash() : own().hash; }
  bool IsGround() const override { return lazy() ? (flags_ & kNotGround) == 0 : aux32_ == 2 * own().entries.size(); }
  int64_t StringLength() const override;
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const override;

 protected:
  friend struct detail::Placement;
  friend class DocObject;
  friend bool DocNodeOf(const Value& v, util::DocNode* node);
  // The bytes of a record with room for n entries.
  static constexpr size_t RecordBytes(size_t n) {
    return sizeof(StrictObject) + sizeof(ObjectBody) + n * sizeof(ObjectEntry);
  }
  // Requires: allocated with RecordBytes(room) bytes.
  explicit StrictObject(uint32_t room) : Object(ValueKind::kObject) {
    new (this + 1) ObjectBody(
        room == 0 ? nullptr : reinterpret_cast<ObjectEntry*>(reinterpret_cast<ObjectBody*>(this + 1) + 1), room);
  }
  // For an object of a read document, whose body lives elsewhere (see ObjectBody).
  struct LazyRecord {};
  explicit StrictObject(LazyRecord) : Object(ValueKind::kObject) { flags_ |= kLazy; }
  ~StrictObject() override {
    if (!lazy()) own().~ObjectBody();
  }
  // The entry for the key among the entries of `body`.
  static const ObjectEntry* findEntry(const ObjectBody& body, const Term& key);
  // Appends an entry whose key is known to be absent to `b`, the body editBody gave.
  void insertNew(ObjectBody& b, TermPtr key, TermPtr value, int64_t key_hash);
  // The body for a change. An object of a read document makes its entries and its hash first (the
  // hash from the document, which the change then updates by difference as for any record).
  ObjectBody& editBody() {
    if (lazy()) [[unlikely]]
      return LazyEditBody();
    return own();
  }
  // Counts a change of `added` key and value terms (negative: removed), `ground` of them ground
  // (negative likewise).
  void countTerms(int added, int ground) {
    if (lazy()) [[unlikely]] {
      LazyCountNotGround(added - ground);
      return;
    }
    aux32_ += static_cast<uint32_t>(ground);
  }

  // Set in flags_ for the object of a read document: its entries are made on first use (by LazyBody,
  // once, safe for concurrent readers). Everything that reads the entries goes through body().
  static constexpr uint8_t kLazy = 1;
  // Set in flags_ for the object of a read document while a key or value of its is not ground (only
  // a change can make one so; the count is with the parts the object makes, see DocObject).
  static constexpr uint8_t kNotGround = 2;
  bool lazy() const { return (flags_ & kLazy) != 0; }
  // The body right after the header. Requires: not lazy().
  const ObjectBody& own() const { return *reinterpret_cast<const ObjectBody*>(this + 1); }
  ObjectBody& own() { return *reinterpret_cast<ObjectBody*>(this + 1); }
  const ObjectBody& body() const {
    if (lazy()) [[unlikely]]
      return LazyBody();
    return own();
  }
  ObjectBody& body() { return const_cast<ObjectBody&>(static_cast<const StrictObject*>(this)->body()); }
  const detail::HashedList<ObjectEntry, ObjectEntryTraits>& entries() const { return body().entries; }
  // All eight in doc_value.cc, for lazy objects only. LazyBody makes the entries (once) and gives the
  // body; LazyGet is Get, from the document while the entries are not made; LazyKeys answers from the
  // document while they are not made (true, with the keys in *out), and is false once they are.
  const ObjectBody& LazyBody() const;
  size_t LazyLen() const;
  int64_t LazyHash() const;
  TermPtr LazyGet(const Term& key) const;
  bool LazyKeys(std::vector<TermPtr>* out) const;
  ObjectBody& LazyEditBody();
  // Adds to the count of keys and values that are not ground. Requires: the entries made.
  void LazyCountNotGround(int d);
  // Until over the members read from the document while the entries are not made: true, with f's
  // answer in *stopped; false once they are made. The members it hands out are made for this one walk.
  bool LazyUntil(FnRef<bool(const TermPtr&, const TermPtr&)> f, bool* stopped) const;

  // aux32_ counts the ground terms among all keys and values (but for the object of a read document,
  // see kNotGround); the body follows the record.
};

// The filtering behind Filter: the parts of `value` that `filter` names, recursively. A null filter
// keeps the value; a filter that is not an object fails with "invalid filter value %q, expected an
// object"; a value kind that cannot be filtered fails with "invalid object value type %q".
[[nodiscard]] ostrel::Result<ValuePtr> FilterObject(const Value& value, const Value& filter);

}  // namespace pexo::ast
