#pragma once
// Helpers of the type checker shared by its files: kind tests and casts over static types, and the
// unification and error routines the environment, the expression and reference checks call.
#include <memory>
#include <string>
#include <vector>

#include "pexo/ast/errors.h"
#include "pexo/ast/scalars.h"
#include "pexo/ast/value.h"
#include "pexo/types/types.h"

namespace pexo::ast {
class TypeEnv;
class TypeTreeNode;
class Ref;
}  // namespace pexo::ast

namespace pexo::ast::detail {

using types::TypeKind;
using types::TypePtr;

// Nesting bounds: values, comprehension bodies and types deeper than these are not followed (the type
// is then unknown), so that no input exhausts the stack.
inline constexpr int kMaxValueDepth = 1000;
inline constexpr int kMaxBodyDepth = 250;
inline constexpr int kMaxTypeDepth = 200;
// Nested body checks allowed below one expression of an outermost body.
inline constexpr int kMaxNestedChecks = 20000;

// The body checks started on this thread so far; for tests that bound the work of a check.
uint64_t BodyChecksForTesting();

inline bool IsKind(const TypePtr& t, TypeKind k) { return t != nullptr && t->kind() == k; }

// The type a NamedType stands for; any other type (or none) as it is.
inline TypePtr UnwrapNamed(const TypePtr& t) {
  if (IsKind(t, TypeKind::kNamed)) return static_cast<const types::NamedType*>(t.get())->type();
  return t;
}
// One level of a Recursive type looked through.
inline TypePtr UnwrapRecursive(const TypePtr& t) {
  if (IsKind(t, TypeKind::kRecursive)) return static_cast<const types::Recursive*>(t.get())->Unwrap();
  return t;
}
// A named and then a recursive wrapper looked through.
inline TypePtr Unwrap(const TypePtr& t) { return UnwrapRecursive(UnwrapNamed(t)); }

template <class T>
std::shared_ptr<const T> Cast(const TypePtr& t) {
  return std::static_pointer_cast<const T>(t);
}
inline std::shared_ptr<const types::Object> AsObject(const TypePtr& t) {
  return IsKind(t, TypeKind::kObject) ? Cast<types::Object>(t) : nullptr;
}
inline std::shared_ptr<const types::Array> AsArray(const TypePtr& t) {
  return IsKind(t, TypeKind::kArray) ? Cast<types::Array>(t) : nullptr;
}
inline std::shared_ptr<const types::Set> AsSet(const TypePtr& t) {
  return IsKind(t, TypeKind::kSet) ? Cast<types::Set>(t) : nullptr;
}
inline std::shared_ptr<const types::Any> AsAny(const TypePtr& t) {
  return IsKind(t, TypeKind::kAny) ? Cast<types::Any>(t) : nullptr;
}
inline std::shared_ptr<const types::Function> AsFunction(const TypePtr& t) {
  return IsKind(t, TypeKind::kFunction) ? Cast<types::Function>(t) : nullptr;
}
// True for the type any: the union without members.
inline bool IsAnyType(const TypePtr& t) {
  return IsKind(t, TypeKind::kAny) && static_cast<const types::Any*>(t.get())->Members().empty();
}

// The values of a run of reference terms: a path into a type tree.
inline std::vector<ValuePtr> ValuePath(std::span<const TermPtr> terms) {
  std::vector<ValuePtr> out;
  out.reserve(terms.size());
  for (const TermPtr& t : terms) out.push_back(t->value());
  return out;
}
// True when every term of a reference after its head is ground.
inline bool GroundAfterHead(std::span<const TermPtr> terms) {
  for (size_t i = 1; i < terms.size(); ++i) {
    if (!terms[i]->IsGround()) return false;
  }
  return true;
}
// True for the variables data and input, the root documents.
inline bool IsRootDocument(const Value& head) {
  const Var* v = head.As<Var>();
  return v != nullptr && (v->name() == "data" || v->name() == "input");
}

// Unification (type_unify.cc).
bool unifies(const TypePtr& a, const TypePtr& b);
bool unify1(const TypeEnv& env, const Term& term, const TypePtr& tpe, bool union_);
bool unify2(const TypeEnv& env, const Term& a, const TypePtr& ta, const Term& b, const TypePtr& tb);
bool isEmptyCollectionType(const TypePtr& t);
bool hasEmptyCollectionType(const TypePtr& t);
TypePtr relaxEmptyCollections(const TypePtr& t);

// Elision, diffs and key lists (check_errors.cc).
std::string elideType(const TypePtr& t);
std::string sprintElided(const TypePtr& t, int depth);
std::pair<std::string, std::string> diffTypes(const TypePtr& a, const TypePtr& b, int depth);
std::vector<ValuePtr> getOneOfForNode(const TypeTreeNode& node);
std::vector<ValuePtr> getOneOfForType(const TypePtr& t);

// Error constructors (check_errors.cc); every error has the code "lirra_type_error".
ErrorPtr newArgError(LocationPtr loc, const Ref& ref, std::string_view msg, std::vector<TypePtr> have,
                     types::FuncArgs want);
ErrorPtr newRefErrInvalid(LocationPtr loc, const Rc<Ref>& ref, int pos, TypePtr have, TypePtr want,
                          std::vector<ValuePtr> oneOf);
ErrorPtr newRefErrUnsupported(LocationPtr loc, const Rc<Ref>& ref, int pos, TypePtr have);
ErrorPtr newUnificationError(LocationPtr loc, TypePtr left, TypePtr right);
// True when the error's details carry a type that is absent or has an absent part.
bool causedByNilType(const Error& err);

}  // namespace pexo::ast::detail
