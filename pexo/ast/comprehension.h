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

class ArrayComprehension final : public Value {
 public:
  static constexpr bool IsKind(ValueKind k) { return k == ValueKind::kArrayComprehension; }
  static Rc<ArrayComprehension> New(TermPtr term, ast::Body body);

  TermPtr Term;
  ast::Body Body;

  Rc<ArrayComprehension> Copy() const;
  bool Equal(const ast::Value& other) const { return Compare(other) == 0; }
  [[nodiscard]] ostrel::Status MarshalJSONTo(JsonWriter& w) const;

  int Compare(const ast::Value& other) const override;
  [[nodiscard]] ostrel::Result<ValuePtr> Find(TermSpan path) const override;
  int64_t Hash() const override;
  bool IsGround() const override;
  int64_t StringLength() const override;
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const override;

 private:
  ArrayComprehension() : ast::Value(ValueKind::kArrayComprehension) {}
};

class SetComprehension final : public Value {
 public:
  static constexpr bool IsKind(ValueKind k) { return k == ValueKind::kSetComprehension; }
  static Rc<SetComprehension> New(TermPtr term, ast::Body body);

  TermPtr Term;
  ast::Body Body;

  Rc<SetComprehension> Copy() const;
  bool Equal(const ast::Value& other) const { return Compare(other) == 0; }
  [[nodiscard]] ostrel::Status MarshalJSONTo(JsonWriter& w) const;

  int Compare(const ast::Value& other) const override;
  [[nodiscard]] ostrel::Result<ValuePtr> Find(TermSpan path) const override;
  int64_t Hash() const override;
  bool IsGround() const override;
  int64_t StringLength() const override;
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const override;

 private:
  SetComprehension() : ast::Value(ValueKind::kSetComprehension) {}
};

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
