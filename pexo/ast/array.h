#pragma once
// Arrays: the ordered collection value. An array keeps the hash of each element (an array read from
// a document asks its elements instead), their total and a ground flag, so Hash and IsGround of an
// array cost nothing once known. Its element list may be shared with the
// list it was built from and with its slices. An array read from a JSON document (doc_value.cc) makes
// its element terms only when they are first asked for all together; its length, hash and ground flag
// need none, and neither does a scalar element read by its index (Get, Find).
#include <cstdint>
#include <string>

#include "pexo/ast/value.h"

namespace pexo::util {
class DocNode;
}  // namespace pexo::util

namespace pexo::ast {

bool DocNodeOf(const Value& v, util::DocNode* node);

class Array : public Value {
 public:
  static constexpr bool IsKind(ValueKind k) { return k == ValueKind::kArray; }
  // An array over the terms (the list's storage is kept when it holds element hashes).
  static Rc<Array> New(TermList elems);

  size_t Len() const { return lazy() ? aux32_ : elems_.size(); }
  // The element at i. Requires: i < Len().
  const TermPtr& Elem(size_t i) const { return elems()[i]; }
  const TermList& Elems() const { return elems(); }
  TermSpan span() const { return elems().span(); }
  // The element at the index a number term names (an integer 0 to Len()-1), or nullptr.
  TermPtr Get(const Term& index) const;
  // Replaces the element at i in place: the total hash changes by difference; ground only ever becomes
  // false. Requires: i < Len(), and an array no one else uses yet.
  void Set(size_t i, TermPtr t);
  // The elements from i up to j (j = -1: to the end), sharing storage. Requires 0 <= i <= j <= Len().
  Rc<Array> Slice(int64_t i, int64_t j) const;
  // A new array of the elements followed by t; this array and all sharing storage keep theirs.
  Rc<Array> Append(TermPtr t) const;
  // A new array of deep copies of the elements.
  Rc<Array> Copy() const;
  // A new array of the same element terms sorted by TermValueCompare.
  Rc<Array> Sorted() const;
  // Visits the elements in order.
  [[nodiscard]] ostrel::Status Iter(FnRef<ostrel::Status(const TermPtr&)> f) const;
  bool Until(FnRef<bool(const TermPtr&)> f) const;
  void Foreach(FnRef<void(const TermPtr&)> f) const;
  bool Equal(const Value& other) const;
  // Whether the element terms exist (always, but for an array read from a document not yet asked for
  // all its elements).
  bool ElementsMadeForTesting() const;

  int Compare(const Value& other) const override;
  [[nodiscard]] ostrel::Result<ValuePtr> Find(TermSpan path) const override;
  int64_t Hash() const override { return lazy() ? LazyHash() : hash_; }
  bool IsGround() const override { return ground_; }
  int64_t StringLength() const override;
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const override;

 protected:
  friend struct detail::Placement;
  friend class DocArray;
  friend bool DocNodeOf(const Value& v, util::DocNode* node);
  Array(TermList elems, int64_t hash, bool ground)
      : Value(ValueKind::kArray), elems_(std::move(elems)), hash_(hash), ground_(ground) {}
  // Set in flags_ for the array of a read document: its elements are made on first use (by Materialize,
  // once, safe for concurrent readers) and until then aux32_ holds the length.
  static constexpr uint8_t kLazy = 1;
  bool lazy() const { return (flags_ & kLazy) != 0; }
  const TermList& elems() const {
    if (lazy()) [[unlikely]]
      Materialize();
    return elems_;
  }
  // In doc_value.cc, for lazy arrays only.
  void Materialize() const;
  int64_t LazyHash() const;
  // The element at i when it is a scalar and the elements are not made yet, read from the document
  // for this reader alone; nullptr otherwise (the element is then Elem(i)). Requires: i < Len().
  TermPtr LazyScalar(size_t i) const;

  // With element hashes, except in an array of a document, whose elements give their own hashes
  // when asked (a nested array or object works its hash out from the document only then).
  TermList elems_;
  int64_t hash_;
  bool ground_;
};

}  // namespace pexo::ast
