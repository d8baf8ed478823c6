#pragma once
// Values that carry policy code: the array, set and object comprehensions, which build a collection
// from a body of expressions, and the call, which applies a function to operands. They compare, hash,
// print and copy like data.
#include <cstdint>
#include <string>

#include "pexo/ast/policy.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/value.h"

namespace pexo::ast {

// An array or a set comprehension, `[Term | Body]` or `{Term | Body}`. The two kinds differ only in
// their brackets and their kind, so one class body serves both.
template <ValueKind K>
class CollectionComprehension final : public Value {
  static_assert(K == ValueKind::kArrayComprehension || K == ValueKind::kSetComprehension);

 public:
  static constexpr bool IsKind(ValueKind k) { return k == K; }
  static Rc<CollectionComprehension> New(TermPtr term, ast::Body body);

  TermPtr Term;
  ast::Body Body;

  Rc<CollectionComprehension> Copy() const;
  bool Equal(const ast::Value& other) const { return Compare(other) == 0; }
  [[nodiscard]] ostrel::Status MarshalJSONTo(JsonWriter& w) const;

  int Compare(const ast::Value& other) const override;
  [[nodiscard]] ostrel::Result<ValuePtr> Find(TermSpan path) const override;
  int64_t Hash() const override;
  bool IsGround() const override;
  int64_t StringLength() const override;
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const override;

 private:
  CollectionComprehension() : ast::Value(K) {}
};

using ArrayComprehension = CollectionComprehension<ValueKind::kArrayComprehension>;
using SetComprehension = CollectionComprehension<ValueKind::kSetComprehension>;
// Both are instantiated once, in comprehension.cc (MarshalJSONTo in term_json.cc).
extern template class CollectionComprehension<ValueKind::kArrayComprehension>;
extern template class CollectionComprehension<ValueKind::kSetComprehension>;

class ObjectComprehension final : public Value {
 public:
  static constexpr bool IsKind(ValueKind k) { return k == ValueKind::kObjectComprehension; }
  static Rc<ObjectComprehension> New(TermPtr key, TermPtr value, ast::Body body);

  TermPtr Key;
  TermPtr Value;
  ast::Body Body;

  Rc<ObjectComprehension> Copy() const;
  bool Equal(const ast::Value& other) const { return Compare(other) == 0; }
  [[nodiscard]] ostrel::Status MarshalJSONTo(JsonWriter& w) const;

  int Compare(const ast::Value& other) const override;
  [[nodiscard]] ostrel::Result<ValuePtr> Find(TermSpan path) const override;
  int64_t Hash() const override;
  bool IsGround() const override;
  int64_t StringLength() const override;
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const override;

 private:
  ObjectComprehension() : ast::Value(ValueKind::kObjectComprehension) {}
};

// A call: the first term is the operator (a reference naming the function), the rest the operands.
class Call final : public Value {
 public:
  static constexpr bool IsKind(ValueKind k) { return k == ValueKind::kCall; }
  static Rc<Call> New(TermList terms) { return Rc<Call>::Adopt(new Call(std::move(terms))); }

  const TermList& terms() const { return terms_; }
  size_t size() const { return terms_.size(); }

  Rc<Call> Copy() const;
  // A new expression of the call's terms followed by `output`; the call is unchanged.
  ExprPtr MakeExpr(TermPtr output) const;
  // The operator reference; an empty call gives an empty reference.
  Rc<Ref> Operator() const;
  // The terms after the operator.
  TermSpan Operands() const { return terms_.empty() ? TermSpan() : terms_.span().subspan(1); }
  bool Equal(const ast::Value& other) const { return Compare(other) == 0; }
  [[nodiscard]] ostrel::Status MarshalJSONTo(JsonWriter& w) const;

  int Compare(const ast::Value& other) const override;
  [[nodiscard]] ostrel::Result<ValuePtr> Find(TermSpan path) const override;
  int64_t Hash() const override;
  bool IsGround() const override;
  int64_t StringLength() const override;
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const override;

 private:
  explicit Call(TermList terms) : ast::Value(ValueKind::kCall), terms_(std::move(terms)) {}
  TermList terms_;
};

// Replaces the term's value in place by its deep copy; the location is kept.
void deepCopyTermValue(Term& t);
// New terms holding deep copies of the values, with the same locations.
std::vector<TermPtr> termSliceCopy(TermSpan terms);

}  // namespace pexo::ast
