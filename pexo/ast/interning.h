#pragma once
// Interned values and terms: null, true, false, the empty string, array and object, -1 and the
// integers 0 to 512, 23 variable names and a table of common strings exist once and are shared; the
// constructors and converters hand out the shared one instead of building a new one. Shared values
// and terms are immortal and never changed: a caller that needs a term it can change takes a new term
// around the shared value (VarTerm, uninternedIntNumberTerm).
//
// The tables are built on first use and take additions only during start-up (InternStringTerm); after
// that they are read by any number of threads without a lock.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "pexo/ast/array.h"
#include "pexo/ast/object.h"
#include "pexo/ast/scalars.h"
#include "pexo/ast/value.h"

namespace pexo::ast {

// The shared scalars and empties.
const Rc<Null>& InternedNullValue();
const TermPtr& InternedNullTerm();
const Rc<Boolean>& internedBooleanValue(bool b);
const TermPtr& internedBooleanTerm(bool b);
const Rc<StringValue>& InternedEmptyString();
const Rc<Array>& InternedEmptyArray();
const Rc<StrictObject>& InternedEmptyObject();

// Integers.
bool HasInternedIntNumberTerm(int64_t i);
// The shared value for -1 to 512; otherwise a new number with the decimal text.
ValuePtr internedIntNumberValue(int64_t i);
// The shared term for -1; otherwise a new term around internedIntNumberValue.
TermPtr uninternedIntNumberTerm(int64_t i);
// The shared number value for 0 to 512 (and -1 for signed integers), else a new number.
ValuePtr InternedValueOr(int64_t i);
ValuePtr InternedValueOr(uint64_t u);
// The string term of the integer's decimal text: the shared one when the text is interned.
TermPtr InternedIntegerString(int64_t i);
// The shared number term whose text is exactly `s` ("-1", "0" to "512"), or nullptr.
TermPtr InternedIntNumberTermFromString(std::string_view s);

// Texts.
bool HasInternedValue(std::string_view s);
// The shared string value or term when `s` is interned, otherwise a new one.
Rc<StringValue> internedStringValue(std::string_view s);
TermPtr internedStringTerm(std::string_view s);
// The shared string term of `s`, or nullptr when `s` is not interned.
TermPtr LookupInternedStringTerm(std::string_view s);
// The length of the longest interned text (texts longer than it are never interned).
size_t MaxInternedStringLength();
// Enters each text not yet interned. Requires: start-up, before values are shared between threads.
void InternStringTerm(std::span<const std::string_view> texts);
inline void InternStringTerm(std::initializer_list<std::string_view> texts) {
  InternStringTerm(std::span<const std::string_view>(texts.begin(), texts.size()));
}

// Variables: the shared value for the 23 interned names, else a new one.
Rc<Var> InternedVarValue(std::string_view name);

// The shared term for an integer 0 to 512 (else uninternedIntNumberTerm), a boolean or an interned
// text (else a new string term).
TermPtr InternedTerm(int64_t i);
template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, int64_t> && !std::same_as<I, char>) TermPtr InternedTerm(I i) {
  return InternedTerm(static_cast<int64_t>(i));
}
TermPtr InternedTerm(bool b);
TermPtr InternedTerm(std::string_view s);
inline TermPtr InternedTerm(const char* s) { return InternedTerm(std::string_view(s)); }

}  // namespace pexo::ast
