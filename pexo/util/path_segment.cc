/*
 * Percent-encodes bytes for URL paths and decodes them again. Both escaping functions run Escape
 * and differ only in whether comma, slash and semicolon pass through. The percent sign is itself
 * escaped, so PathSegmentUnescape restores the original bytes from either form.
 */
#include "pexo/util/path_segment.h"

#include <algorithm>

#include "internal/core/error.h"
#include "internal/core/text.h"

namespace pexo::util {
namespace {

bool KeepInSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

std::string Escape(std::string_view s, bool whole_path) {
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that bytes from 0x80 up do not turn negative; 0xff is written as %FF.
  for (unsigned char c : s) {
    if (KeepInSegment(c) || (whole_path && (c == ',' || c == '/' || c == ';'))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      ostrel::AppendHexByte(out, c, true);
    }
  }
  return out;
}

}  // namespace

std::string PathSegmentEscape(std::string_view s) { return Escape(s, false); }

std::string PathEscape(std::string_view s) { return Escape(s, true); }

ostrel::Result<std::string> PathSegmentUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The length test must come first, as it keeps the digit reads in range: in "ab%4" i is 2 and
    // i + 2 equals the size, 4.
    if (i + 2 >= s.size() || ostrel::HexDigitValue(s[i + 1]) < 0 || ostrel::HexDigitValue(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
      return ostrel::Unexpected(ostrel::Errorf("invalid URL escape %q", bad));
    }
    out += static_cast<char>(ostrel::HexDigitValue(s[i + 1]) * 16 + ostrel::HexDigitValue(s[i + 2]));
    // Skips the two digits; the loop's own increment passes the percent sign.
    i += 2;
  }
  return out;
}

}  // namespace pexo::util
