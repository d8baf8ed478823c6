#pragma once
// Text forms of binary floating-point numbers, all from the shortest digits that read back to the same
// 64-bit (bits = 64) or 32-bit (bits = 32) float. Not-a-number and the infinities print as "NaN",
// "+Inf" and "-Inf".

#include <string>

namespace pexo::util {

// Positional notation without exponent: 1e21 gives a 1 and 21 zeros, one millionth gives 0.000001.
std::string FormatFloatPositional(double v, int bits);
// Exponent form ("1.5e+06") when the decimal exponent is below -4 or at least 6, else positional.
std::string FormatFloatGeneral(double v, int bits);
// The default text form: like FormatFloatGeneral with the exponent threshold at 21 ("1e+21").
std::string FormatFloatDefault(double v, int bits);
// The JSON form: positional, except exponent form ("1e-7", "1e+21") for magnitudes below 1e-6 or
// of 1e21 and more. Requires: v is finite.
std::string FormatFloatJSON(double v, int bits);

}  // namespace pexo::util
