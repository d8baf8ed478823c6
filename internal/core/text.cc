#include "internal/core/text.h"

namespace ostrel {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

void AppendU4(std::string& out, uint32_t c) {
  out += "\\u";
  out += kLowerHex[(c >> 12) & 0xF];
  out += kLowerHex[(c >> 8) & 0xF];
  out += kLowerHex[(c >> 4) & 0xF];
  out += kLowerHex[c & 0xF];
}

// Bytes copied unchanged: printable ASCII other than the quote, the backslash and, when HTML-safe,
// <, > and &.
bool PlainByte(unsigned char c, bool html_safe) {
  if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  if (html_safe && (c == '<' || c == '>' || c == '&')) return false;
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

const char* Base64Chars(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::kURL ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                          : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

int Base64Value(char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const bool url = alphabet == Base64Alphabet::kURL;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, const JSONStringOptions& opts) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t start = 0;  // start of the pending run of bytes copied unchanged
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (PlainByte(c, opts.html_safe)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          if (opts.short_escapes) {
            out += "\\b";
          } else {
            AppendU4(out, c);
          }
          break;
        case '\f':
          if (opts.short_escapes) {
            out += "\\f";
          } else {
            AppendU4(out, c);
          }
          break;
        default:
          AppendU4(out, c);
          break;
      }
      start = ++i;
      continue;
    }
    const auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      if (opts.keep_invalid_utf8) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end a JavaScript string literal.
    if (opts.escape_line_separators && (r == 0x2028 || r == 0x2029)) {
      out.append(s.substr(start, i - start));
      AppendU4(out, static_cast<uint32_t>(r));
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out += '"';
}

std::string JSONString(std::string_view s, const JSONStringOptions& opts) {
  std::string out;
  AppendJSONString(out, s, opts);
  return out;
}

bool IsJSONNumber(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  auto digit = [&](size_t k) { return k < n && IsDigit(s[k]); };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char HexDigit(unsigned v, bool upper) { return (upper ? kUpperHex : kLowerHex)[v & 0xF]; }

void AppendHexByte(std::string& out, unsigned char b, bool upper) {
  out += HexDigit(b >> 4, upper);
  out += HexDigit(b, upper);
}

int32_t ParseHex4(std::string_view s) {
  if (s.size() < 4) return -1;
  int32_t r = 0;
  for (size_t i = 0; i < 4; ++i) {
    const int h = HexDigitValue(s[i]);
    if (h < 0) return -1;
    r = r * 16 + h;
  }
  return r;
}

std::string ASCIILower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ASCIIToLower(c);
  return out;
}

std::string ASCIIUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ASCIIToUpper(c);
  return out;
}

bool EqualsIgnoreASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ASCIIToLower(a[i]) != ASCIIToLower(b[i])) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

void AppendBase64(std::string& out, std::string_view in, Base64Alphabet alphabet, bool pad) {
  const char* chars = Base64Chars(alphabet);
  out.reserve(out.size() + (in.size() + 2) / 3 * 4);
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += chars[v >> 18];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    out += chars[v & 63];
  }
  const size_t rest = in.size() - i;
  if (rest == 0) return;
  uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += chars[v >> 18];
  out += chars[(v >> 12) & 63];
  if (rest == 2) {
    out += chars[(v >> 6) & 63];
  } else if (pad) {
    out += '=';
  }
  if (pad) out += '=';
}

std::string EncodeBase64(std::string_view in, Base64Alphabet alphabet, bool pad) {
  std::string out;
  AppendBase64(out, in, alphabet, pad);
  return out;
}

bool DecodeBase64(std::string_view in, std::string* out, Base64Alphabet alphabet, bool pad) {
  size_t end = in.size();
  if (pad) {
    if (in.size() % 4 != 0) return false;
    // One or two "=" may end the last group.
    if (end > 0 && in[end - 1] == '=') --end;
    if (end > 0 && in[end - 1] == '=' && end % 4 == 3) --end;
  } else if (in.size() % 4 == 1) {
    return false;
  }
  out->reserve(out->size() + end / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    const int v = Base64Value(in[i], alphabet);
    if (v < 0) return false;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

}  // namespace ostrel
