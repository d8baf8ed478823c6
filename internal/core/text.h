#pragma once
// Small text routines every folder shares, each defined once: JSON string literals and the JSON number
// grammar, hex digits, ASCII case, trimming, and base64. UTF-8 decoding and encoding of single
// characters live in utf8.h, included here. Everything is reentrant and keeps no state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/utf8.h"

namespace ostrel {

// JSON string literals.

// How AppendJSONString writes a string. The default is the minimal form: the quote, the backslash and
// control characters escaped (\n, \r, \t, others as \u00XX), valid UTF-8 copied, and bytes that are not
// UTF-8 written as \ufffd.
struct JSONStringOptions {
  // <, > and & as \u003c, \u003e and \u0026, so that the text can sit inside HTML.
  bool html_safe = false;
  // U+2028 and U+2029 as \u2028 and \u2029, so that the text can sit inside a JavaScript string.
  bool escape_line_separators = false;
  // Backspace and form feed as \b and \f rather than \u0008 and \u000c.
  bool short_escapes = false;
  // Bytes that are not UTF-8 copied as they are rather than replaced by \ufffd.
  bool keep_invalid_utf8 = false;
};

// The form the policy engine writes everywhere: HTML- and JavaScript-safe, with the short escapes.
inline constexpr JSONStringOptions kEngineJSONString{
    .html_safe = true, .escape_line_separators = true, .short_escapes = true, .keep_invalid_utf8 = false};

// Appends `s` as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view s, const JSONStringOptions& opts = {});
// `s` as a quoted JSON string.
std::string JSONString(std::string_view s, const JSONStringOptions& opts = {});

// Whether `s` is a number by the JSON grammar: an optional minus, an integer without leading zeros, an
// optional fraction and an optional exponent.
bool IsJSONNumber(std::string_view s);

// Hex digits.

// The value of one hex digit (either case), or -1.
int HexDigitValue(char c);
// Whether `c` is a hex digit of either case.
inline bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }
// The digit of the low four bits of `v`.
char HexDigit(unsigned v, bool upper = false);
// Appends the two hex digits of `b`.
void AppendHexByte(std::string& out, unsigned char b, bool upper = false);
// The value of the four hex digits at the start of `s`, or -1 when `s` is shorter or one is no digit.
int32_t ParseHex4(std::string_view s);

// ASCII case and space.

inline char ASCIIToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char ASCIIToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
// `s` with the ASCII letters lower-cased (upper-cased); other bytes unchanged.
std::string ASCIILower(std::string_view s);
std::string ASCIIUpper(std::string_view s);
// Whether `a` and `b` are equal when ASCII letters are compared without case.
bool EqualsIgnoreASCIICase(std::string_view a, std::string_view b);
// Whether `c` is ASCII white space: space, \t, \n, \v, \f or \r.
inline bool IsASCIISpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// `s` without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);

// Base64.

enum class Base64Alphabet : uint8_t {
  kStandard,  // A-Z a-z 0-9 + /
  kURL,       // A-Z a-z 0-9 - _
};

// Appends the base64 form of `in`, padded with "=" to a multiple of four unless `pad` is false.
void AppendBase64(std::string& out, std::string_view in, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                  bool pad = true);
std::string EncodeBase64(std::string_view in, Base64Alphabet alphabet = Base64Alphabet::kStandard, bool pad = true);
// Appends the bytes `in` encodes to *out. With `pad`, the length must be a multiple of four and "="
// may end only the last group (one or two of them); without it, no "=" is accepted and the last group
// may have two or three characters. False, with *out holding a partial result, for anything else.
[[nodiscard]] bool DecodeBase64(std::string_view in, std::string* out,
                                Base64Alphabet alphabet = Base64Alphabet::kStandard, bool pad = true);

}  // namespace ostrel
