#pragma once
// The JSON form of terms and values: a term is {"type": <kind name>, "value": <the value's JSON>}, with
// "location" first when the term has one and the process-wide option asks for it. The writers stream
// tokens into a JsonWriter; the readers build terms and expressions from the decoded generic form.
#include <string>

#include "internal/core/result.h"
#include "pexo/ast/json_writer.h"
#include "pexo/ast/value.h"

namespace pexo::ast {

// The "value" member of a term.
[[nodiscard]] ostrel::Status marshalValueTo(JsonWriter& w, const Value& v);
// The value's JSON ("value" member form) as compact text, with <, > and & escaped.
[[nodiscard]] ostrel::Result<std::string> MarshalValueJSON(const Value& v);

}  // namespace pexo::ast
