#pragma once
// Reading JSON text straight into policy values, without an intermediate document: numbers keep their
// exact text (small integers and common strings come out as the shared interned values), object keys
// are strings. The input must be one JSON value, valid UTF-8, without duplicate object keys and
// nested at most kMaxJSONDepth deep; anything else fails with a clear error and no value.
#include <string_view>

#include "internal/core/result.h"
#include "pexo/ast/value.h"

namespace pexo::ast {

inline constexpr int kMaxJSONDepth = 1000;

[[nodiscard]] ostrel::Result<ValuePtr> ValueFromJSON(std::string_view text);

}  // namespace pexo::ast
