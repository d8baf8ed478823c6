#pragma once
// Reading JSON or YAML text into native values with exact numbers.

#include <string_view>

#include "internal/core/result.h"
#include "pexo/util/native.h"

namespace pexo::util {

// Decodes `data` into *out: a leading UTF-8 byte-order mark is dropped; text that is JSON is read by
// UnmarshalJSON (its errors other than syntax errors are returned as they are); anything else is read
// as YAML. YAML rules: every document is parsed (a syntax error in any fails) and only the first is
// converted, a text with no document giving null; plain scalars resolve to null, booleans (true/false
// in three spellings), integers (decimal, 0x, 0o, 0b, leading-zero octal, underscores ignored) and
// floats, everything else (timestamps included) staying a string; merge keys ("<<") merge their
// mappings, several merge entries acting as one sequence of sources at the first one's place; a key
// whose text form repeats an earlier key's replaces the earlier value in its place; non-string keys
// become text (integers in decimal, floats in their shortest form, ".nan", ".inf", "-.inf", "true",
// "false"), any other key failing with "unsupported map key of type: %s, key: %+#v, value: %+#v";
// integers become exact numbers in decimal and floats their JSON text, a float that is not a number
// or is infinite failing. Nesting deeper than kMaxNestingDepth and excessive aliasing fail with a
// LimitError (bounds of the engine's own, not faults of the text); an alias inside its own anchor and
// invalid UTF-8 fail with an error. *out is null after any YAML failure.
[[nodiscard]] ostrel::Status Unmarshal(std::string_view data, Native* out);

}  // namespace pexo::util
