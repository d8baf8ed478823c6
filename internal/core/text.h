#pragma once
// Small text routines every folder shares, each defined once: JSON string literals (writing them, and
// reading their escapes) and the JSON number grammar, hex digits, ASCII case, trimming, base64 and the
// lexical cleaning of slash paths. UTF-8 decoding and encoding of single characters live in utf8.h,
// included here. Everything is reentrant and keeps no state. scripts/check-format refuses hand-written
// copies of these routines elsewhere in the tree.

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
  // DEL (0x7f) as \u007f, as control characters are.
  bool escape_del = false;
};

// The form the policy engine writes everywhere: HTML- and JavaScript-safe, with the short escapes.
inline constexpr JSONStringOptions kEngineJSONString{
    .html_safe = true, .escape_line_separators = true, .short_escapes = true, .keep_invalid_utf8 = false};

// Appends `s` as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view s, const JSONStringOptions& opts = {});
// `s` as a quoted JSON string.
std::string JSONString(std::string_view s, const JSONStringOptions& opts = {});

// Reading the escapes of a JSON string literal.

// The byte that the one-character escape "\<c>" stands for (c one of " \ / b f n r t), or -1 for any
// other c ("\u" included, which ReadUEscape reads).
inline int UnescapeJSONChar(char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
      return c;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return -1;
  }
}

// What ReadUEscape read.
struct UEscape {
  // The character; -1 when four hex digits do not follow the "\u".
  int32_t rune = -1;
  // The bytes read after the "\u": 4, or 10 for a surrogate pair.
  size_t len = 0;
  // Whether `rune` is half of a surrogate pair that stands alone: a low half, or a high half not
  // followed at once by "\u" and a low half. Readers replace it by U+FFFD or refuse it.
  bool lone_surrogate = false;
};

// Reads a \u escape of a JSON string literal; `s` starts just after its "\u". A high surrogate
// followed at once by "\uXXXX" naming a low one reads as the pair's character.
UEscape ReadUEscape(std::string_view s);

// Whether `s` is a number by the JSON grammar: an optional minus, an integer without leading zeros, an
// optional fraction and an optional exponent.
bool IsJSONNumber(std::string_view s);

// Hex digits.

// The value of one hex digit (either case), or -1.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = static_cast<char>(c | 0x20);  // ASCII letters to lower case
  if (l >= 'a' && l <= 'f') return l - ('a' - 10);
  return -1;
}
// Whether `c` is a hex digit of either case.
inline bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }
// The digit of the low four bits of `v`.
inline char HexDigit(unsigned v, bool upper = false) {
  return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[v & 0xF];
}
// Appends the two hex digits of `b`.
inline void AppendHexByte(std::string& out, unsigned char b, bool upper = false) {
  out += HexDigit(b >> 4, upper);
  out += HexDigit(b, upper);
}
// Appends two hex digits for every byte of `bytes`.
void AppendHexString(std::string& out, std::string_view bytes, bool upper = false);
// Two hex digits for every byte of `bytes`.
std::string HexString(std::string_view bytes, bool upper = false);
// The value of the four hex digits at the start of `s`, or -1 when `s` is shorter or one is no digit.
inline int32_t ParseHex4(std::string_view s) {
  if (s.size() < 4) return -1;
  int32_t r = 0;
  for (size_t i = 0; i < 4; ++i) {
    const int h = HexDigitValue(s[i]);
    if (h < 0) return -1;
    r = r * 16 + h;
  }
  return r;
}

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

// Slash paths.

// The shortest path equivalent to `path` by lexical processing alone: repeated slashes become one, "."
// elements go, a ".." goes with the element before it (at the root of a rooted path it goes alone), and
// no trailing slash stays except for the root itself. The empty path, and any that cleans to nothing,
// is ".".
std::string CleanPath(std::string_view path);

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
// may have two or three characters. False, with *out holding a partial result, for anything else;
// then *bad (when given) receives the offset of the fault: the length for a padded text whose length
// is no multiple of four, the last byte for an unpadded one of a length that no text encodes, else
// the first byte outside the alphabet (padding aside).
[[nodiscard]] bool DecodeBase64(std::string_view in, std::string* out,
                                Base64Alphabet alphabet = Base64Alphabet::kStandard, bool pad = true,
                                size_t* bad = nullptr);
// DecodeBase64 with padding, for text that may be broken into lines: CR and LF are passed over
// wherever they stand, and the text is read group by group, so that *bad (when given) names where it
// stops being base64: a byte outside the alphabet, misplaced padding or anything after the padding,
// or the end of the text for a last group cut short. The unused low bits of the last character need
// not be zero.
[[nodiscard]] bool DecodeBase64Lines(std::string_view in, std::string* out, Base64Alphabet alphabet,
                                     size_t* bad = nullptr);
// Whether `c` is one of the 64 characters of the alphabet (padding is not).
bool IsBase64Char(char c, Base64Alphabet alphabet = Base64Alphabet::kStandard);

}  // namespace ostrel
