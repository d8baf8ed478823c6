#pragma once
// JSON string literals as the engine writes them everywhere: the shared writer of internal/core/text.h
// in its engine form (HTML-safe unless asked not to, U+2028 and U+2029 escaped, \b and \f short, bytes
// that are not UTF-8 written as \ufffd).

#include <string>
#include <string_view>

#include "internal/core/text.h"

namespace pexo::util {

// Appends `s` as a quoted JSON string.
inline void AppendJSONString(std::string& out, std::string_view s, bool escape_html = true) {
  ostrel::JSONStringOptions opts = ostrel::kEngineJSONString;
  opts.html_safe = escape_html;
  ostrel::AppendJSONString(out, s, opts);
}

using ostrel::IsValidUTF8;

}  // namespace pexo::util
