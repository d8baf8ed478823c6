#pragma once
// The value operations the parser uses, gathered in one place: construction of located terms, the
// tests of a term's kind and content that the grammar makes, and the few tree helpers it needs.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pexo/ast/expressions.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/term.h"

namespace pexo::ast {

// What the parser needs to know of an operator built-in: its operand count and whether it yields a
// value (print does not).
struct OperatorBuiltin {
  std::string_view Name;
  std::string_view Infix;
  int Arity = 2;
  bool HasResult = true;
};
const OperatorBuiltin* LookupOperatorBuiltin(std::string_view name);

// Appends `e` to `b`, setting its index to its position.
inline void AppendExpr(Body& b, ExprPtr e) {
  e->Index = static_cast<int32_t>(b.size());
  b.push_back(std::move(e));
}

// The text form of the expression's terms (for messages).
std::string ExprTermsText(const Expr& e);

// A copy of the head: reference, arguments, key and value deep-copied, keywords emptied.
HeadPtr CopyHead(const Head& h);
// Sets `loc` on every node of the expression and below it.
void SetLocRecursive(Expr& e, const LocationPtr& loc);
void SetHeadLocRecursive(Head& h, const LocationPtr& loc);
// Pre-order walk over the terms inside `t` (t included); `f` returning true skips a term's children.
void WalkTermsSkipping(const TermPtr& t, FnRef<bool(const TermPtr&)> f);

}  // namespace pexo::ast

namespace pexo::ast::detail {

// While one lives on a thread, the string and variable values the term constructors below make are
// shared by text (each term keeps its own location): a policy of many rules then holds each repeated
// key, name and constant once. The parser keeps one for each parse; scopes nest, the outermost one
// holds the table.
class SharedScalarsScope {
 public:
  SharedScalarsScope();
  ~SharedScalarsScope();
  SharedScalarsScope(const SharedScalarsScope&) = delete;
  SharedScalarsScope& operator=(const SharedScalarsScope&) = delete;

 private:
  bool outermost_ = false;
};

TermPtr NullT(LocationPtr loc);
TermPtr BoolT(bool b, LocationPtr loc);
TermPtr NumberT(std::string_view text, LocationPtr loc);
// The interned integer 0 in a fresh term (never the shared interned term itself).
TermPtr ZeroT(LocationPtr loc);
TermPtr StringT(std::string_view s, LocationPtr loc);
// The interned empty string value in a fresh term.
TermPtr EmptyStringT(LocationPtr loc);
TermPtr VarT(std::string_view name, LocationPtr loc);
TermPtr RefT(std::vector<TermPtr> elems, LocationPtr loc);
TermPtr CallT(std::vector<TermPtr> elems, LocationPtr loc);
TermPtr ArrayT(std::vector<TermPtr> elems, LocationPtr loc);
TermPtr SetT(std::vector<TermPtr> elems, LocationPtr loc);
TermPtr ObjectT(std::vector<std::pair<TermPtr, TermPtr>> pairs, LocationPtr loc);
TermPtr ArrayComprehensionT(TermPtr head, Body body, LocationPtr loc);
TermPtr SetComprehensionT(TermPtr head, Body body, LocationPtr loc);
TermPtr ObjectComprehensionT(TermPtr key, TermPtr value, Body body, LocationPtr loc);
TermPtr TemplateStringT(std::vector<TemplatePart> parts, bool multi_line, LocationPtr loc);
Rc<Not> NewNot(Body body, bool explicit_body, LocationPtr loc);

bool IsVar(const TermPtr& t);
bool IsRef(const TermPtr& t);
bool IsCall(const TermPtr& t);
bool IsString(const TermPtr& t);
bool IsScalar(const TermPtr& t);  // number, boolean, null or string
bool IsSetValue(const TermPtr& t);
bool IsEmptyObject(const TermPtr& t);
bool IsComprehension(const TermPtr& t);
// Whether the value may head a reference: var, array, object, set, comprehensions, call.
bool CanHeadRef(const TermPtr& t);
std::string_view VarName(const TermPtr& t);
std::string_view StringValue(const TermPtr& t);
TermSpan RefElems(const TermPtr& t);
TermSpan CallElems(const TermPtr& t);
bool IsGround(const TermPtr& t);
// The kind name ("var", "ref", "number", ...).
std::string ValueName(const TermPtr& t);
std::string TypeName(const TermPtr& t);
// The text form of the term's value.
std::string Text(const TermPtr& t);
// The text form of a reference of the given elements.
std::string RefText(TermSpan elems);
// Deep copy of a term (value copied, location shared).
TermPtr CopyTerm(const TermPtr& t);
void SetTermLoc(const TermPtr& t, LocationPtr loc);

// Empty on success, else "invalid float" or "number too big".
std::string ValidateNumber(std::string_view text);

}  // namespace pexo::ast::detail
