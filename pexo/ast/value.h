#pragma once
// Term and Value: every piece of data the policy engine handles is a term, a value of the policy
// language with the place in the source where it was written. Value is the contract every value kind
// fulfils; the kinds themselves live in their own headers (scalars.h, ref.h, array.h, set.h,
// object.h, comprehension.h, policy.h for the negated body, template_string.h) and term.h includes
// them all with the constructors.
//
// Values and terms are counted records shared by reference (Rc). Once shared they are never changed,
// so any number of threads read them at once; the operations that change a record in place (Add,
// Insert, Set, SetLocation) are for records their caller has just built.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/result.h"
#include "pexo/ast/function_ref.h"
#include "pexo/ast/location/location.h"
#include "pexo/ast/rc.h"

namespace pexo::ast {

class Value;
class Term;
class VarSet;
class JsonWriter;
using ValuePtr = Rc<Value>;
namespace detail {
struct Placement;
}  // namespace detail
using TermPtr = Rc<Term>;
// A borrowed run of terms: a path for Find, the operands of a call.
using TermSpan = std::span<const TermPtr>;

// The kinds of value. Kept in the order of the value order's kind numbers; the lazy object is of the
// object kind there and the negated body sorts after the call.
enum class ValueKind : uint8_t {
  kNull,
  kBoolean,
  kNumber,
  kString,
  kTemplateString,
  kVar,
  kRef,
  kArray,
  kObject,
  kLazyObject,
  kSet,
  kArrayComprehension,
  kObjectComprehension,
  kSetComprehension,
  kCall,
  kNot,
  kForeign,  // a kind defined outside this package
};

// The one shared error of every Find that misses: "find: not found".
const ostrel::Error& ErrFindNotFound();

// The contract of every value kind. Subclasses are final records; callers test kinds with kind() or
// As<T>(), never with dynamic_cast.
class Value {
 public:
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  ValueKind kind() const { return kind_; }

  // The value order: negative, 0 or positive; only the sign counts. A value of another kind is ordered
  // by the kind numbers, one of the same kind by the kind's content rule.
  virtual int Compare(const Value& other) const = 0;
  // The value at `path` inside this one; an empty path gives the value itself. Misses fail with
  // ErrFindNotFound().
  [[nodiscard]] virtual ostrel::Result<ValuePtr> Find(TermSpan path) const = 0;
  // The value hash: equal values hash alike (numbers numerically); sums wrap modulo 2^64.
  virtual int64_t Hash() const = 0;
  // True when the value holds no variable.
  virtual bool IsGround() const = 0;
  // The length in bytes of the text form, computed without building it; exact for nearly all values,
  // otherwise only a capacity hint.
  virtual int64_t StringLength() const = 0;
  // Appends the text form. Fails only where an expression inside cannot be written.
  [[nodiscard]] virtual ostrel::Status AppendText(std::string& buf) const = 0;

  // The text form: StringLength bytes reserved, then AppendText.
  std::string String() const;
  // ValueEqual(*this, other).
  bool Equal(const Value& other) const;
  // The type name of a kind defined outside this package (kForeign), used by ValueName.
  virtual std::string_view ForeignTypeName() const { return ""; }

  // The value as kind T, or nullptr.
  template <class T>
  const T* As() const {
    return T::IsKind(kind_) ? static_cast<const T*>(this) : nullptr;
  }
  template <class T>
  T* As() {
    return T::IsKind(kind_) ? static_cast<T*>(this) : nullptr;
  }

  // A new reference to this value.
  ValuePtr Share() const { return ValuePtr::Share(const_cast<Value*>(this)); }
  // Marks the value shared for the life of the process (interned values). Requires: not yet shared.
  void MakeImmortal() const { refs_.MakeImmortal(); }
  bool IsImmortal() const { return refs_.IsImmortal(); }

 protected:
  explicit Value(ValueKind kind) : kind_(kind) {}
  virtual ~Value();

  // Frees a value whose last reference went away.
  static void Destroy(const Value* v);
  static void DestroyNow(Value* v);
  friend void RcRetain(const Value* v);
  friend void RcRelease(const Value* v);
  friend struct detail::Placement;

  mutable RefCount refs_;
  uint32_t alloc_ = 0;  // 0: from operator new; otherwise the record's offset in its slab
  const ValueKind kind_;
  // Per-kind small fields, packed into the header's padding.
  uint8_t flags_ = 0;
  uint16_t aux16_ = 0;
  uint32_t aux32_ = 0;
};

inline void RcRetain(const Value* v) { v->refs_.Retain(); }
inline void RcRelease(const Value* v) {
  if (v->refs_.Release()) Value::Destroy(v);
}

// A value with its optional source location. Terms are counted records handled by reference; one term
// may be held by many holders. An interned term is shared process-wide and never changed.
class Term {
 public:
  explicit Term(ValuePtr value, LocationPtr location = nullptr)
      : value_(std::move(value)), location_(std::move(location)) {}
  Term(const Term&) = delete;
  Term& operator=(const Term&) = delete;
  ~Term();

  const ValuePtr& value() const { return value_; }
  // The value, borrowed; valid while the term holds it.
  Value* get() const { return value_.get(); }
  void SetValue(ValuePtr v) { value_ = std::move(v); }

  const LocationPtr& Loc() const { return location_; }
  void SetLoc(LocationPtr loc) { location_ = std::move(loc); }
  // Sets the location and returns this term, so that it chains after a constructor.
  TermPtr SetLocation(LocationPtr loc);

  // A new term sharing the location and holding CopyValue of the value.
  TermPtr Copy() const;
  // True for the same term; otherwise ValueEqual of the values. Locations are not compared.
  bool Equal(const Term& other) const;
  // The member named by `name`: an object's value for that key, an array's element at that index, the
  // name term itself when a set contains it; nullptr otherwise.
  TermPtr Get(const TermPtr& name) const;
  int64_t Hash() const;
  bool IsGround() const;
  std::string String() const;
  int64_t StringLength() const;
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const;
  // Every variable anywhere in the term.
  VarSet Vars() const;
  // The JSON form {"type": ..., "value": ...} (term_json.cc).
  [[nodiscard]] ostrel::Status MarshalJSONTo(JsonWriter& w) const;
  [[nodiscard]] ostrel::Result<std::string> MarshalJSON() const;
  // Reads the JSON form into this term; on failure the term may be partly filled.
  [[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view bytes);

  TermPtr Share() const { return TermPtr::Share(const_cast<Term*>(this)); }
  // True when the caller holds the only reference (a term kept for reuse may then take a new value).
  bool IsUnique() const { return refs_.IsUnique(); }
  void MakeImmortal() const { refs_.MakeImmortal(); }
  bool IsImmortal() const { return refs_.IsImmortal(); }

 private:
  friend void RcRetain(const Term* t);
  friend void RcRelease(const Term* t);
  friend struct detail::Placement;
  // Frees a term whose last reference went away.
  static void Destroy(const Term* t);

  mutable RefCount refs_;
  uint32_t alloc_ = 0;  // 0: from operator new; otherwise the term's offset in its slab
  ValuePtr value_;
  LocationPtr location_;
};

inline void RcRetain(const Term* t) { t->refs_.Retain(); }
inline void RcRelease(const Term* t) {
  if (t->refs_.Release()) Term::Destroy(t);
}

// The counted storage behind term lists: room for `capacity` terms, optionally followed by a parallel
// array of 64-bit hashes (arrays keep each element's hash). `used` counts the constructed slots. A
// list that ends exactly at `used` may claim the next slot in place with a compare-and-swap, so the
// newest list over a buffer appends without copying while every older list keeps exactly the elements
// it had; any other append copies.
class alignas(8) TermBuffer {
 public:
  static Rc<TermBuffer> New(uint32_t capacity, bool with_hashes);
  TermBuffer(const TermBuffer&) = delete;
  TermBuffer& operator=(const TermBuffer&) = delete;

  TermPtr* terms() { return reinterpret_cast<TermPtr*>(this + 1); }
  const TermPtr* terms() const { return reinterpret_cast<const TermPtr*>(this + 1); }
  int64_t* hashes() { return has_hashes_ ? reinterpret_cast<int64_t*>(terms() + capacity_) : nullptr; }
  const int64_t* hashes() const {
    return has_hashes_ ? reinterpret_cast<const int64_t*>(terms() + capacity_) : nullptr;
  }
  uint32_t capacity() const { return capacity_; }
  bool has_hashes() const { return has_hashes_; }
  std::atomic<uint32_t>& used() { return used_; }

 private:
  friend class TermList;
  friend struct detail::Placement;
  friend void RcRetain(const TermBuffer* b) { b->refs_.Retain(); }
  friend void RcRelease(const TermBuffer* b);
  TermBuffer(uint32_t capacity, bool with_hashes) : capacity_(capacity), has_hashes_(with_hashes) {}
  ~TermBuffer();

  mutable RefCount refs_;
  std::atomic<uint32_t> used_{0};
  const uint32_t capacity_;
  uint32_t alloc_ = 0;  // 0: from operator new; otherwise the buffer's offset in its slab
  const bool has_hashes_;
};

// A list of terms with shared storage, like a slice: copies and sub-lists share the buffer, so
// prefixes and suffixes cost no copy. Copyable value.
class TermList {
 public:
  TermList() = default;
  TermList(std::initializer_list<TermPtr> terms);
  explicit TermList(std::vector<TermPtr> terms, bool with_hashes = false);
  explicit TermList(TermSpan terms);
  // An empty list with room for n terms.
  static TermList WithCapacity(size_t n, bool with_hashes = false);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const TermPtr* data() const { return buf_ ? buf_->terms() + begin_ : nullptr; }
  const TermPtr* begin() const { return data(); }
  const TermPtr* end() const { return data() + size_; }
  const TermPtr& operator[](size_t i) const { return data()[i]; }
  const TermPtr& front() const { return data()[0]; }
  const TermPtr& back() const { return data()[size_ - 1]; }
  TermSpan span() const { return TermSpan(data(), size_); }
  operator TermSpan() const { return span(); }  // NOLINT: a list is a run of terms
  // The hash of each element, when the storage keeps them; otherwise nullptr.
  const int64_t* hashes() const { return buf_ && buf_->has_hashes() ? buf_->hashes() + begin_ : nullptr; }

  // The elements from i up to, not including, j; shares the storage.
  TermList Slice(size_t i, size_t j) const;
  // A new list of these terms followed by t; this list is unchanged.
  TermList Append(TermPtr t, int64_t hash = 0) const;
  // Appends to this list (claiming the storage in place when possible).
  void push_back(TermPtr t, int64_t hash = 0) { *this = Append(std::move(t), hash); }
  // A new list of these terms followed by `more`; with nothing to add, this same list.
  TermList Concat(TermSpan more) const;
  // Replaces the element at i in place; every list sharing the storage sees it.
  void Set(size_t i, TermPtr t, int64_t hash = 0);
  // A copy of the element pointers as a vector.
  std::vector<TermPtr> ToVector() const { return std::vector<TermPtr>(begin(), end()); }

 private:
  friend class Array;
  friend struct detail::Placement;
  // True when no other list shares the storage.
  bool UniqueStorage() const;
  int64_t* mutable_hashes() { return buf_->hashes() + begin_; }
  TermList(Rc<TermBuffer> buf, uint32_t begin, uint32_t size) : buf_(std::move(buf)), begin_(begin), size_(size) {}
  Rc<TermBuffer> buf_;
  uint32_t begin_ = 0;
  uint32_t size_ = 0;
};

// Value order and equality.

// The total order over values: absent first, then by kind number, then by content. Terms stand for
// their values (an absent term or one without value counts as absent).
int Compare(const Value* a, const Value* b);
int Compare(const Term* a, const Term* b);
// 0 for the same term, else the first value's Compare with the second's. Requires both present.
int TermValueCompare(const Term& a, const Term& b);
// Bytewise order of variable names: -1, 0 or 1.
int VarCompare(std::string_view a, std::string_view b);
// The exact numeric order of two number texts: -1, 0 or 1. Texts that do not read as numbers sort
// after every number, bytewise among themselves.
int NumberCompare(std::string_view a, std::string_view b);
// Equality that agrees with the order (true exactly when Compare gives 0), with fast paths per kind.
bool ValueEqual(const Value& a, const Value& b);
// Key equality of set members and object keys: numbers numerically, scalars by content, other kinds by
// the order.
bool KeyHashEqual(const Value& a, const Value& b);
// The kind number of the value order.
int SortOrder(const Value& v);

// Deep copy where one is needed: scalars are returned as they are, composites copied.
ValuePtr CopyValue(const Value& v);

// True for null, boolean, number and string values; false for an absent one.
inline bool IsScalarValue(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kNull:
    case ValueKind::kBoolean:
    case ValueKind::kNumber:
    case ValueKind::kString:
      return true;
    default:
      return false;
  }
}
inline bool IsScalarValue(const Value* v) { return v != nullptr && IsScalarValue(*v); }
// True for array, set and object comprehensions; false for an absent value.
inline bool IsComprehension(const Value& v) {
  return v.kind() == ValueKind::kArrayComprehension || v.kind() == ValueKind::kSetComprehension ||
         v.kind() == ValueKind::kObjectComprehension;
}
inline bool IsComprehension(const Value* v) { return v != nullptr && IsComprehension(*v); }

}  // namespace pexo::ast
