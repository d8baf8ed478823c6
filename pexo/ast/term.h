#pragma once
// The policy values: every value kind and the constructors of terms. Include this header to use
// values; value.h has the contract alone.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "pexo/ast/array.h"
#include "pexo/ast/comprehension.h"
#include "pexo/ast/interning.h"
#include "pexo/ast/object.h"
#include "pexo/ast/policy.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/scalars.h"
#include "pexo/ast/set.h"
#include "pexo/ast/template_string.h"
#include "pexo/ast/value.h"

namespace pexo::ast {

// A new term holding the value, without location.
inline TermPtr NewTerm(ValuePtr v) { return MakeRc<Term>(std::move(v)); }
// A new term holding the shared null value.
TermPtr NullTerm();
// A new term holding the shared true or false value.
TermPtr BooleanTerm(bool b);
// For 0 to 512 the interned term itself (never to be changed); otherwise a new term.
TermPtr IntNumberTerm(int64_t i);
// A new term holding a number with the text as given.
TermPtr NumberTerm(std::string_view text);
// A new term holding a new string value (no interning).
TermPtr StringTerm(std::string_view s);
// A new term holding the shared variable value for interned names, else a new one.
TermPtr VarTerm(std::string_view name);

// Composite values and their terms.
inline Rc<Array> NewArray(TermList elems) { return Array::New(std::move(elems)); }
inline Rc<Array> NewArray(std::initializer_list<TermPtr> elems) {
  return Array::New(TermList(std::vector<TermPtr>(elems), true));
}
inline Rc<Array> NewArray(std::vector<TermPtr> elems) { return Array::New(TermList(std::move(elems), true)); }
inline TermPtr ArrayTerm(std::initializer_list<TermPtr> elems) { return NewTerm(NewArray(elems)); }
inline TermPtr ArrayTerm(TermList elems) { return NewTerm(NewArray(std::move(elems))); }
inline Rc<Ref> NewRef(TermList terms) { return Ref::New(std::move(terms)); }
inline Rc<Ref> NewRef(std::initializer_list<TermPtr> terms) { return Ref::New(TermList(terms)); }
inline TermPtr RefTerm(std::initializer_list<TermPtr> terms) { return NewTerm(NewRef(terms)); }
inline TermPtr RefTerm(TermList terms) { return NewTerm(NewRef(std::move(terms))); }
inline Rc<Set> NewSet(TermSpan terms = {}) { return Set::New(terms); }
inline Rc<Set> NewSet(std::initializer_list<TermPtr> terms) { return Set::New(terms); }
inline Rc<Set> NewSetWithCapacity(size_t n) { return Set::NewWithCapacity(n); }
inline TermPtr SetTerm(std::initializer_list<TermPtr> terms) { return NewTerm(Set::New(terms)); }
inline TermPtr SetTerm(TermSpan terms) { return NewTerm(Set::New(terms)); }
inline Rc<StrictObject> NewObject(std::span<const TermPair> pairs = {}) { return StrictObject::New(pairs); }
inline Rc<StrictObject> NewObject(std::initializer_list<TermPair> pairs) { return StrictObject::New(pairs); }
inline Rc<StrictObject> NewObjectWithCapacity(size_t n) { return StrictObject::NewWithCapacity(n); }
inline TermPtr ObjectTerm(std::initializer_list<TermPair> pairs) { return NewTerm(StrictObject::New(pairs)); }
inline TermPtr ObjectTerm(std::span<const TermPair> pairs) { return NewTerm(StrictObject::New(pairs)); }
inline TermPair Item(TermPtr key, TermPtr value) { return {std::move(key), std::move(value)}; }
inline TermPtr CallTerm(std::initializer_list<TermPtr> terms) { return NewTerm(Call::New(TermList(terms))); }
inline TermPtr CallTerm(TermList terms) { return NewTerm(Call::New(std::move(terms))); }
inline TermPtr ArrayComprehensionTerm(TermPtr term, Body body) {
  return NewTerm(ArrayComprehension::New(std::move(term), std::move(body)));
}
inline TermPtr SetComprehensionTerm(TermPtr term, Body body) {
  return NewTerm(SetComprehension::New(std::move(term), std::move(body)));
}
inline TermPtr ObjectComprehensionTerm(TermPtr key, TermPtr value, Body body) {
  return NewTerm(ObjectComprehension::New(std::move(key), std::move(value), std::move(body)));
}

}  // namespace pexo::ast
