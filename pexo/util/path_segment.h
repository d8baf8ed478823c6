#pragma once
// URL path escaping. A path segment (the form keys take in store paths and in the decision-log mask
// rules) keeps ASCII letters, digits and "-_.~$&+:=@" as they are; a whole path keeps "," "/" and ";"
// as well. Every other byte becomes "%XX" in upper-case hexadecimal.

#include <string>
#include <string_view>

#include "internal/core/result.h"

namespace pexo::util {

std::string PathSegmentEscape(std::string_view s);
std::string PathEscape(std::string_view s);
// The bytes a segment stands for; a "%" not followed by two hexadecimal digits fails with
// "invalid URL escape %q" of the "%" and at most two bytes after it.
[[nodiscard]] ostrel::Result<std::string> PathSegmentUnescape(std::string_view s);

}  // namespace pexo::util
