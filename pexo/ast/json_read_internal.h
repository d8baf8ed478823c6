#pragma once
// The one reader of the JSON form of terms, values, bodies, expressions and locations, shared by the
// term readers (UnmarshalJSON of Term, Expr, Not and the logical nodes) and the module reader. It works
// on documents already decoded with exact numbers. Inner failures of terms and bodies collapse into one
// message each ("ast: unable to unmarshal term", "ast: unable to unmarshal body"); the other messages
// name the member and the type that was found. A reader keeps no state beyond its dialect.
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/result.h"
#include "pexo/ast/location/location.h"
#include "pexo/ast/term.h"
#include "pexo/util/native.h"

namespace pexo::ast::detail {

// "ast: unable to unmarshal body".
ostrel::Error BodyError();
// The type name a message prints for a decoded member; absent members and JSON null print as "<nil>".
std::string_view TypeOf(const util::Native* x);
bool IsBool(const util::Native* x);
// Missing or JSON null.
bool Absent(const util::Native* x);

// A new location read from `x` when it is an object ("file", "row" and "col", each optional), else
// null.
[[nodiscard]] ostrel::Result<LocationPtr> LocationAt(const util::Native* x);

// Decodes bytes (exact numbers, nothing after the value) into the object a reader starts from.
[[nodiscard]] ostrel::Result<util::Native> DecodeObject(std::string_view bytes);

class JsonTermReader {
 public:
  enum class Dialect {
    // Terms and expressions on their own. A term of type "templatestring" and an expression whose
    // terms are a some-declaration or an every-quantifier are refused as terms. "location" is matched
    // exactly; an expression's location is attached before it is filled and kept when the member is
    // missing.
    kTerm,
    // Inside modules. Some-declarations and every-quantifiers carry no "type" and are told apart by
    // their keys ("symbols"; "domain" with "value" and "body"); template strings are read. "location"
    // is matched like a record field (the exact key, else any ASCII case); an expression's location
    // is set only once read, and cleared when the member is missing.
    kModule,
  };

  explicit JsonTermReader(Dialect dialect) : dialect_(dialect) {}

  // A new term: its value, then its location.
  [[nodiscard]] ostrel::Result<TermPtr> unmarshalTerm(const util::NativeMap& obj);
  // A term object at `x`; anything else (missing included) is the term error.
  [[nodiscard]] ostrel::Result<TermPtr> TermAt(const util::Native* x);
  [[nodiscard]] ostrel::Result<std::vector<TermPtr>> unmarshalTermSlice(const util::NativeList& arr);
  [[nodiscard]] ostrel::Result<Body> unmarshalBody(const util::NativeList& arr);
  // The value of a term object by its "type"; every failure is the one term error.
  [[nodiscard]] ostrel::Result<ValuePtr> unmarshalValue(const util::NativeMap& obj);
  // Fills `e`; the first failure ends the reading with `e` partly filled.
  [[nodiscard]] ostrel::Status unmarshalExpr(Expr& e, const util::NativeMap& obj);
  // Sets the body and its flag only when both read.
  [[nodiscard]] ostrel::Status unmarshalNot(Not& n, const util::NativeMap& obj);
  [[nodiscard]] ostrel::Status unmarshalLogical(std::string_view op, LogicalAnd& node, const util::NativeMap& obj);
  [[nodiscard]] ostrel::Status unmarshalLogical(std::string_view op, LogicalOr& node, const util::NativeMap& obj);

 private:
  template <class Logical>
  ostrel::Status LogicalInto(std::string_view op, Logical& node, const util::NativeMap& obj);
  ostrel::Result<ValuePtr> ReadValue(const util::NativeMap& obj);
  ostrel::Result<std::vector<TermPtr>> unmarshalTermSliceValue(const util::NativeMap& obj);
  ostrel::Result<ValuePtr> ReadTemplateString(const util::Native* value);
  ostrel::Result<WithPtr> unmarshalWith(const util::Native& member);
  ostrel::Status unmarshalExprIndex(Expr& e, const util::NativeMap& obj);
  ostrel::Result<ExprTerms> ReadExprTerms(const util::NativeMap& obj);
  ostrel::Result<std::shared_ptr<SomeDecl>> ReadSomeDecl(const util::NativeMap& obj);
  ostrel::Result<std::shared_ptr<Every>> ReadEvery(const util::NativeMap& obj);
  const util::Native* LocationMember(const util::NativeMap& obj) const;

  Dialect dialect_;
};

}  // namespace pexo::ast::detail
