#pragma once
// Sets: collections of distinct values. A set is a member list in insertion order, kept in the record's
// own allocation while it fits there, with each member's value hash and, past a few members, a hash
// index over those hashes. Every operation whose result depends on order (comparison, iteration,
// mapping, reduction, the text and JSON forms) sees the members in the value order, through a view
// sorted once on the first ordered read after the last Add. Membership tests never sort. Any number of
// threads may read one set at once, its first ordered read included; Add runs only while no other
// thread uses the set.
#include <cstdint>
#include <string>
#include <vector>

#include "pexo/ast/collection_internal.h"
#include "pexo/ast/value.h"

namespace pexo::ast {

class Array;

// Members of a set or entries of an object in a fixed order; valid while the collection is unchanged.
template <class Item>
class OrderedView {
 public:
  // `order` is an order word of the collection (0: insertion order).
  OrderedView(const Item* items, uint64_t order, size_t n) : items_(items), order_(order), n_(n) {}
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const Item& operator[](size_t i) const { return items_[detail::OrderAt(order_, i)]; }

  class iterator {
   public:
    iterator(const OrderedView* v, size_t i) : v_(v), i_(i) {}
    const Item& operator*() const { return (*v_)[i_]; }
    const Item* operator->() const { return &(*v_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const OrderedView* v_;
    size_t i_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, n_); }

 private:
  const Item* items_;
  uint64_t order_;
  size_t n_;
};

struct SetMember {
  TermPtr term;
  int64_t hash;
};

struct SetMemberTraits {
  static int64_t Hash(const SetMember& m) { return m.hash; }
};

class Set final : public Value {
 public:
  static constexpr bool IsKind(ValueKind k) { return k == ValueKind::kSet; }
  // A set of the terms; of several equal terms the first stays.
  static Rc<Set> New(TermSpan terms = {});
  static Rc<Set> New(std::initializer_list<TermPtr> terms) { return New(TermSpan(terms.begin(), terms.size())); }
  static Rc<Set> NewWithCapacity(size_t n);

  // Adds a member unless an equal one (KeyHashEqual) is present.
  void Add(TermPtr t);
  bool Contains(const Term& t) const { return get(t) != nullptr; }
  // The member equal to t, or nullptr.
  const TermPtr* get(const Term& t) const;
  size_t Len() const { return members_.size(); }

  Rc<Set> Copy() const;
  Rc<Set> Diff(const Set& other) const;
  Rc<Set> Intersect(const Set& other) const;
  Rc<Set> Union(const Set& other) const;

  // Visitors, in value order.
  [[nodiscard]] ostrel::Status Iter(FnRef<ostrel::Status(const TermPtr&)> f) const;
  bool Until(FnRef<bool(const TermPtr&)> f) const;
  void Foreach(FnRef<void(const TermPtr&)> f) const;
  // The set of f's results; the first error stops the walk and is returned.
  [[nodiscard]] ostrel::Result<Rc<Set>> Map(FnRef<ostrel::Result<TermPtr>(const TermPtr&)> f) const;
  struct Reduced {
    TermPtr acc;
    ostrel::Status status;
  };
  // Folds f over the members from `init`; on failure, f's term and error.
  Reduced Reduce(TermPtr init, FnRef<ostrel::Result<TermPtr>(const TermPtr&, const TermPtr&)> f) const;
  // The members in value order (a view, not a copy).
  OrderedView<SetMember> Slice() const { return sortedKeys(); }
  OrderedView<SetMember> sortedKeys() const;
  // The members in their current order (insertion order until the first ordered read).
  OrderedView<SetMember> CurrentOrder() const;
  // A new array of the members in value order.
  Rc<Array> Sorted() const;

  int Compare(const Value& other) const override;
  [[nodiscard]] ostrel::Result<ValuePtr> Find(TermSpan path) const override;
  int64_t Hash() const override { return hash_; }
  bool IsGround() const override { return ground(); }
  int64_t StringLength() const override;
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const override;

 private:
  friend struct detail::Placement;
  // Requires: allocated with room for `room` members right after the record (see NewRecord).
  explicit Set(uint32_t room)
      : Value(ValueKind::kSet), members_(room == 0 ? nullptr : reinterpret_cast<SetMember*>(this + 1), room) {
    aux32_ = 1;  // ground
  }
  static Rc<Set> NewRecord(size_t room);
  void insert(TermPtr t);
  bool ground() const { return aux32_ != 0; }

  detail::HashedList<SetMember, SetMemberTraits> members_;
  int64_t hash_ = 0;
};

// The shared empty set, returned by Diff of two equal sets. Never to be changed.
const Rc<Set>& EmptySet();

}  // namespace pexo::ast
