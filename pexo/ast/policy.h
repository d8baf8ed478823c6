#pragma once
// The syntax-tree records that values hold: expressions, bodies, with modifiers, some declarations,
// every, logical and/or, and the negated body (a record of the tree that is also a value kind). Terms
// and expressions are held with shared ownership and are not changed once part of a value; copies are
// made with Copy. Only the services the values need are declared here; the rest of the tree (modules,
// rules, heads, imports) joins these records.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "pexo/ast/lirra_version.h"
#include "pexo/ast/value.h"

namespace pexo::ast {

class JsonWriter;
struct Expr;
struct With;
struct SomeDecl;
struct Every;
struct LogicalAnd;
struct LogicalOr;
class Not;

using ExprPtr = std::shared_ptr<Expr>;
using WithPtr = std::shared_ptr<With>;

// A list of expressions, in order.
class Body : public std::vector<ExprPtr> {
 public:
  using std::vector<ExprPtr>::vector;

  // The expressions' texts joined by "; ".
  std::string String() const;
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const;
  int64_t StringLength() const;
  // Expression by expression, the shorter body first.
  int Compare(const Body& other) const;
  int64_t Hash() const;
  bool IsGround() const;
  // A new body of copies of the expressions.
  Body Copy() const;
  [[nodiscard]] ostrel::Status MarshalJSONTo(JsonWriter& w) const;
};

// The negation of a body, as written in an expression (it stands as that expression's terms).
class Not final : public Value {
 public:
  static constexpr bool IsKind(ValueKind k) { return k == ValueKind::kNot; }
  static Rc<Not> New(ast::Body body, bool explicit_body = false, LocationPtr location = nullptr);

  ast::Body Body;
  bool ExplicitBody = false;
  LocationPtr Location;

  const LocationPtr& Loc() const { return Location; }
  void SetLoc(LocationPtr loc) { Location = std::move(loc); }
  Rc<Not> Copy() const;
  bool Equal(const ast::Value& other) const;
  [[nodiscard]] ostrel::Status MarshalJSONTo(JsonWriter& w) const;
  [[nodiscard]] ostrel::Result<std::string> MarshalJSON() const;
  [[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view bytes);

  int Compare(const ast::Value& other) const override;
  [[nodiscard]] ostrel::Result<ValuePtr> Find(TermSpan path) const override;
  int64_t Hash() const override;
  bool IsGround() const override;
  int64_t StringLength() const override;
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const override;

 private:
  Not() : ast::Value(ValueKind::kNot) {}
};

// A with modifier: `with Target as Value`.
struct With {
  TermPtr Target;
  TermPtr Value;
  LocationPtr Location;

  // A new modifier with deep copies of target and value and the same location.
  WithPtr Copy() const;
  std::string String() const;
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const;
  int64_t StringLength() const;
  int64_t Hash() const;
  [[nodiscard]] ostrel::Status MarshalJSONTo(JsonWriter& w) const;
};
// Either may be absent (absent smaller).
int Compare(const With* a, const With* b);

struct SomeDecl {
  // Variables, or one membership call of three or four terms.
  std::vector<TermPtr> Symbols;
  LocationPtr Location;

  std::shared_ptr<SomeDecl> Copy() const;
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const;
  int64_t StringLength() const;
  int64_t Hash() const;
  int Compare(const SomeDecl& other) const;
  [[nodiscard]] ostrel::Status MarshalJSONTo(JsonWriter& w) const;
};

struct Every {
  TermPtr Key;  // may be absent
  TermPtr Value;
  TermPtr Domain;
  ast::Body Body;
  LocationPtr Location;

  std::shared_ptr<Every> Copy() const;
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const;
  int64_t StringLength() const;
  int64_t Hash() const;
  int Compare(const Every& other) const;
  [[nodiscard]] ostrel::Status MarshalJSONTo(JsonWriter& w) const;
};

// The logical nodes of `a and b`, `a or b`.
struct LogicalAnd {
  ast::Body Lhs;
  ast::Body Rhs;
  bool ExplicitLhs = false;
  bool ExplicitRhs = false;
  LocationPtr Location;

  std::shared_ptr<LogicalAnd> Copy() const;
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const;
  int64_t StringLength() const;
  int64_t Hash() const;
  bool IsGround() const;
  int Compare(const LogicalAnd& other) const;
  [[nodiscard]] ostrel::Status MarshalJSONTo(JsonWriter& w) const;
  [[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view bytes);
};

struct LogicalOr {
  ast::Body Lhs;
  ast::Body Rhs;
  bool ExplicitLhs = false;
  bool ExplicitRhs = false;
  LocationPtr Location;

  std::shared_ptr<LogicalOr> Copy() const;
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const;
  int64_t StringLength() const;
  int64_t Hash() const;
  bool IsGround() const;
  int Compare(const LogicalOr& other) const;
  [[nodiscard]] ostrel::Status MarshalJSONTo(JsonWriter& w) const;
  [[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view bytes);
};

// The terms of an expression: absent; a call (operator first, then the operands); one term; a some
// declaration; an every; a negated body; a logical and; a logical or.
using ExprTerms =
    std::variant<std::monostate, std::vector<TermPtr>, TermPtr, std::shared_ptr<SomeDecl>, std::shared_ptr<Every>,
                 Rc<Not>, std::shared_ptr<LogicalAnd>, std::shared_ptr<LogicalOr>>;

// One body expression. The index and the flags stand together after the other fields, so that an
// expression (one or more per rule) takes no padding.
struct Expr {
  ExprTerms Terms;
  std::vector<WithPtr> With;
  LocationPtr Location;
  int32_t Index = 0;  // the position in its body
  bool Generated = false;
  bool Negated = false;

  // Kinds of terms, as the expression order numbers them.
  bool IsCall() const { return std::holds_alternative<std::vector<TermPtr>>(Terms); }
  const std::vector<TermPtr>* CallTerms() const { return std::get_if<std::vector<TermPtr>>(&Terms); }
  const TermPtr* SingleTerm() const { return std::get_if<TermPtr>(&Terms); }

  // A new expression with the same index, flags and location, copies of its modifiers and of its terms.
  ExprPtr Copy() const;
  // A copy that shares terms and modifiers, with Negated flipped. Stops the process for a negated
  // body of more than one expression.
  ExprPtr Complement() const;
  int64_t Hash() const;
  bool IsGround() const;
  std::string String() const;
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const;
  int64_t StringLength() const;
  [[nodiscard]] ostrel::Status MarshalJSONTo(JsonWriter& w) const;
  [[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view bytes);
};

// A new expression over a list of terms (a single term for one, a call for several).
ExprPtr NewExpr(std::vector<TermPtr> terms);
ExprPtr NewExpr(TermPtr term);
// Either may be absent; an absent expression is smaller.
int Compare(const Expr* a, const Expr* b);

// The reserved words of a language version: 11 for v0, 15 for v0v1 and v1, 17 for v2, none otherwise.
std::vector<std::string_view> KeywordsForLirraVersion(LirraVersion v);

// Whether the single-expression body of a `not` is written in parentheses.
bool notBodyNeedsParens(const Body& body);
// Whether an operand of `and` or `or` is written in parentheses.
bool logicalOperandNeedsParens(const Body& operand, std::string_view op, bool right_hand);

}  // namespace pexo::ast
