#pragma once
// The order of plain JSON values and the integer reading of number texts.
//
// Order: null < booleans < numbers < strings < lists < maps. Exact numbers compare by value: as
// integers when both texts read as integers (Atoi), otherwise as binary floating-point numbers with a
// 64-bit mantissa (rounded to nearest, ties to even), so two texts whose values round alike are equal.
// Strings compare byte-wise, lists element-wise then by length, maps by their sorted keys, then the
// values under equal keys, then by key count.

#include <cstdint>
#include <optional>
#include <string_view>

#include "pexo/util/native.h"

namespace pexo::util {

// -1, 0 or 1. Defined for the plain JSON kinds and for machine numbers (which rank as numbers and
// compare by value with each other and with exact numbers); a record ranks after maps, ordered by its
// JSON text. Number texts that do not read as numbers sort after all numbers, byte-wise among
// themselves.
int Compare(const Native& a, const Native& b);

// The integer value of a number text: an optional sign, at most 19 further characters made of digits
// and optionally a fraction of zeros ("1.000"), within the signed 64-bit range. Nothing else reads.
std::optional<int64_t> Atoi64(std::string_view text);
inline std::optional<int64_t> Atoi(std::string_view text) { return Atoi64(text); }

}  // namespace pexo::util
