#pragma once
// Helpers the types package shares between its files.

#include <string_view>

#include "pexo/types/types.h"

namespace pexo::types::detail {

// The type with a NamedType, then a Recursive, looked through.
const Type* Unwrap(const Type* t);
TypePtr UnwrapPtr(const TypePtr& t);
// The type with only a NamedType looked through.
TypePtr Unname(const TypePtr& t);
// The kind word ("array", "function", ...); a named type has that of its type.
std::string_view KindWord(const Type& t);

}  // namespace pexo::types::detail
