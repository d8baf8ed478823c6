#pragma once
// JSON string literals as the engine writes them everywhere: control characters escaped, <, > and &
// written as \u003c, \u003e and \u0026 (unless asked not to), U+2028 and U+2029 escaped, and bytes
// that are not UTF-8 written as \ufffd.

#include <string>
#include <string_view>

namespace pexo::util {

// Appends `s` as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html = true);

// The length of the valid UTF-8 sequence starting at s[i], or 0 when none starts there.
size_t ValidUTF8SequenceLength(std::string_view s, size_t i);

// Whether all of `s` is valid UTF-8; when not, *bad (if given) receives the offset of the first
// invalid byte.
bool IsValidUTF8(std::string_view s, size_t* bad = nullptr);

}  // namespace pexo::util
