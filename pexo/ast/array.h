#pragma once
// Arrays: the ordered collection value. An array keeps the hash of each element, their total and a
// ground flag, so Hash and IsGround of any array cost nothing. Its element list may be shared with the
// list it was built from and with its slices.
#include <cstdint>
#include <string>

#include "pexo/ast/value.h"

namespace pexo::ast {

class Array final : public Value {
 public:
  static constexpr bool IsKind(ValueKind k) { return k == ValueKind::kArray; }
  // An array over the terms (the list's storage is kept when it holds element hashes).
  static Rc<Array> New(TermList elems);

  size_t Len() const { return elems_.size(); }
  // The element at i. Requires: i < Len().
  const TermPtr& Elem(size_t i) const { return elems_[i]; }
  const TermList& Elems() const { return elems_; }
  TermSpan span() const { return elems_.span(); }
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

  int Compare(const Value& other) const override;
  [[nodiscard]] ostrel::Result<ValuePtr> Find(TermSpan path) const override;
  int64_t Hash() const override { return hash_; }
  bool IsGround() const override { return ground_; }
  int64_t StringLength() const override;
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const override;

 private:
  friend struct detail::Placement;
  Array(TermList elems, int64_t hash, bool ground)
      : Value(ValueKind::kArray), elems_(std::move(elems)), hash_(hash), ground_(ground) {}
  TermList elems_;  // always with element hashes
  int64_t hash_;
  bool ground_;
};

}  // namespace pexo::ast
