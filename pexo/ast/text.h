#pragma once
// The text form of values: the way policy source writes each value, on one line. Every kind's String
// reserves StringLength bytes and appends its text (AppendText); this header holds the shared pieces:
// the quoted form of strings, the kind names, the recognition of built-in names in references and the
// list joiner.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pexo/ast/value.h"

namespace pexo::ast {

class Ref;

// Appends the quoted form of s: double quotes around the text, with \" \\ \a \b \f \n \r \t \v,
// \xHH for other control characters, U+007F and bytes that begin no UTF-8 sequence, and \uHHHH or
// \UHHHHHHHH for characters that are not printable (letters, marks, numbers, punctuation, symbols
// and the space print as themselves).
void AppendQuotedString(std::string& buf, std::string_view s);
// The quoted form without the enclosing quotes.
void AppendQuotedStringNoQuote(std::string& buf, std::string_view s);
// The length estimate of the quoted form (see StringValue::StringLength).
int64_t QuotedStringLength(std::string_view s);

// The kind name of a value: "null", "boolean", "number", "string", "var", "ref", "array", "object",
// "set", "call", "arraycomprehension", "setcomprehension", "objectcomprehension", "templatestring",
// "not"; a foreign kind's own type name.
std::string_view ValueName(const Value& v);
// The lower-case type name; equal to ValueName for the value kinds.
std::string_view TypeName(const Value& v);

// The dotted name of the registered built-in that the reference spells (a variable head followed by
// string keys), or nullopt.
std::optional<std::string_view> BuiltinNameFromRef(const Ref& ref);

// Appends each element's text, with `delim` between them. The first error stops it.
template <class List>
[[nodiscard]] ostrel::Status AppendDelimeted(std::string& buf, const List& list, std::string_view delim) {
  bool first = true;
  for (const auto& x : list) {
    if (!first) buf.append(delim);
    first = false;
    OSTREL_RETURN_IF_ERROR(x->AppendText(buf));
  }
  return ostrel::OkStatus();
}

// The text and length of a comprehension's head term: a call of a built-in with an infix operator
// (other than "in") and two operands is written "(left op right)".
[[nodiscard]] ostrel::Status appendComprehensionTerm(std::string& buf, const Term& t);
int64_t comprehensionTermStringLength(const Term& t);

// The ordinary joined length of texts with a two-byte delimiter: sum(len + 2) - 2, 0 when empty.
template <class List>
int64_t JoinedLength(const List& list) {
  int64_t n = 0;
  for (const auto& x : list) n += x->StringLength() + 2;
  return n == 0 ? 0 : n - 2;
}

// The reserved words that force a reference key into brackets (those of language version v1).
bool IsRefKeyword(std::string_view s);

}  // namespace pexo::ast
