#pragma once
// URL path-segment escaping, the form keys take in store paths and in the decision-log mask rules:
// ASCII letters, digits and "-_.~$&+:=@" stay as they are, every other byte becomes "%XX" in upper-case
// hexadecimal.

#include <string>
#include <string_view>

#include "internal/core/result.h"

namespace pexo::util {

std::string PathSegmentEscape(std::string_view s);
// The bytes a segment stands for; a "%" not followed by two hexadecimal digits fails with
// "invalid URL escape %q" of the "%" and at most two bytes after it.
[[nodiscard]] ostrel::Result<std::string> PathSegmentUnescape(std::string_view s);

}  // namespace pexo::util
