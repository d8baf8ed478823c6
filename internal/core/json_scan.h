#pragma once
// A bounded check of JSON text before any decoder sees it: one value after another, each well formed
// (RFC 8259), nested no deeper than a limit, with strings of valid UTF-8 whose escapes name no lone
// surrogate. The scan keeps no stack (only a bit per open level), so its cost is linear in the text
// whatever the text holds.

#include <cstddef>
#include <string_view>

#include "internal/core/result.h"

namespace ostrel {

// Checks the JSON value that starts at s[pos] (after optional white space) and returns the offset just
// past it. Errors name the fault and its byte offset: "unexpected end of JSON input", "invalid
// character 'x' looking for beginning of value at offset 7", "JSON nested deeper than 32 levels at
// offset 40", "invalid UTF-8 in string at offset 3", "lone surrogate \ud800 in string at offset 3".
[[nodiscard]] Result<size_t> ScanJSONValue(std::string_view s, size_t pos, int max_depth);

// Checks that `s` is exactly one JSON value, white space around it allowed; anything after it is
// "invalid character 'x' after top-level value at offset N".
[[nodiscard]] Status CheckJSONDocument(std::string_view s, int max_depth);

}  // namespace ostrel
