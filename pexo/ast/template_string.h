#pragma once
// Template strings (strings with embedded expressions) and the tests over whole nodes that the
// compiler and the evaluator use: whether a value is constant, whether a node holds a reference or a
// comprehension, and how an expression is negated.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pexo/ast/policy.h"
#include "pexo/ast/value.h"

namespace pexo::ast {

// One part of a template string: an expression, a term (literal pieces are string terms), or nothing.
using TemplatePart = std::variant<std::monostate, ExprPtr, TermPtr>;

class TemplateString final : public Value {
 public:
  static constexpr bool IsKind(ValueKind k) { return k == ValueKind::kTemplateString; }
  static Rc<TemplateString> New(std::vector<TemplatePart> parts, bool multi_line);

  std::vector<TemplatePart> Parts;
  bool MultiLine = false;

  Rc<TemplateString> Copy() const;
  bool Equal(const ast::Value& other) const;
  [[nodiscard]] ostrel::Status MarshalJSONTo(JsonWriter& w) const;

  int Compare(const ast::Value& other) const override;
  [[nodiscard]] ostrel::Result<ValuePtr> Find(TermSpan path) const override;
  int64_t Hash() const override;
  bool IsGround() const override { return false; }
  int64_t StringLength() const override;
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const override;

 private:
  TemplateString() : ast::Value(ValueKind::kTemplateString) {}
};

// The text with a backslash before every "{" that has none directly before it.
std::string EscapeTemplateStringStringPart(std::string_view s);
// The number of "{" minus the number of backslash-"{" pairs.
int64_t countUnescapedLeftCurly(std::string_view s);

// True when the value holds no variable, reference, call or comprehension at any depth.
bool IsConstant(const Value& v);
// True when the term holds a value for which IsConstant is true.
bool IsConstantTerm(const Term& t);
// True when a reference occurs anywhere in the node.
bool ContainsRefs(const Value& v);
bool ContainsRefs(const Term& t);
bool ContainsRefs(const Expr& e);
bool ContainsRefs(const Body& b);
// True when an array, set or object comprehension occurs anywhere in the node.
bool ContainsComprehensions(const Value& v);
bool ContainsComprehensions(const Term& t);
bool ContainsComprehensions(const Expr& e);
bool ContainsComprehensions(const Body& b);
// The expressions that state the negation of `e`. Step three sets e's Index to 0: pass an expression
// the caller owns.
std::vector<ExprPtr> Complement(const ExprPtr& e);

}  // namespace pexo::ast
