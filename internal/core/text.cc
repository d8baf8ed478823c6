#include "internal/core/text.h"

#include <vector>

namespace ostrel {
namespace {

// Callers pass an ASCII byte, U+2028 or U+2029, so four digits suffice and no surrogate pair is
// needed.
void AppendU4(std::string& out, uint32_t c) {
  out += "\\u";
  out += HexDigit(c >> 12);
  out += HexDigit(c >> 8);
  out += HexDigit(c >> 4);
  out += HexDigit(c);
}

// Which bytes AppendJSONString copies unchanged: printable ASCII other than the quote, the backslash
// and, when HTML-safe, <, > and &; DEL unless it is escaped. One table per combination of the two
// options, indexed by html_safe + 2 * escape_del.
struct PlainBytes {
  bool plain[4][256] = {};
  constexpr PlainBytes() {
    for (int t = 0; t < 4; ++t) {
      // Entries outside 0x20 to 0x7f stay false, so control bytes and the bytes of multi-byte
      // UTF-8 leave the fast path.
      for (int c = 0x20; c < 0x80; ++c) {
        bool p = c != '"' && c != '\\';
        if ((t & 1) != 0 && (c == '<' || c == '>' || c == '&')) p = false;
        if ((t & 2) != 0 && c == 0x7f) p = false;
        plain[t][c] = p;
      }
    }
  }
};
constexpr PlainBytes kPlainBytes;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

const char* Base64Chars(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::kURL ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                          : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// The value 0 to 63 of c, or -1 for any other character. "=" and line breaks also give -1, so
// decoders must deal with them first.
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

// Copies unchanged bytes in runs: s[start, i) is pending and is flushed just before an escape is
// written, after which start moves past the escaped input. For a"b the run "a" is flushed at i =
// 1, the quote is escaped, start becomes 2, and the final append writes "b". s must not view out's
// own buffer, since growing out may move it.
void AppendJSONString(std::string& out, std::string_view s, const JSONStringOptions& opts) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const bool* plain = kPlainBytes.plain[(opts.html_safe ? 1 : 0) + (opts.escape_del ? 2 : 0)];
  size_t start = 0;  // start of the pending run of bytes copied unchanged
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain[c]) {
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
        // start stays put, so the invalid byte is copied with the pending run.
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      // Only one byte is skipped, so decoding resumes at the next byte and valid text after a bad
      // byte is kept.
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

UEscape ReadUEscape(std::string_view s) {
  UEscape e;
  const int32_t r = ParseHex4(s);
  if (r < 0) return e;
  e.rune = r;
  e.len = 4;
  if (r >= 0xDC00 && r < 0xE000) {
    e.lone_surrogate = true;
  } else if (r >= 0xD800 && r < 0xDC00) {
    const int32_t lo = s.size() >= 10 && s[4] == '\\' && s[5] == 'u' ? ParseHex4(s.substr(6)) : -1;
    if (lo >= 0xDC00 && lo < 0xE000) {
      // Each half carries 10 bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      e.rune = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
      e.len = 10;
    } else {
      // len stays 4, so whatever follows the high half is left for the caller to read by itself.
      e.lone_surrogate = true;
    }
  }
  return e;
}

bool IsJSONNumber(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  auto digit = [&](size_t k) { return k < n && IsDigit(s[k]); };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    // Nothing but a fraction or exponent may follow a leading zero: "01" stops here with i = 1 and
    // fails the final i == n test.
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

void AppendHexString(std::string& out, std::string_view bytes, bool upper) {
  out.reserve(out.size() + bytes.size() * 2);
  for (char c : bytes) AppendHexByte(out, static_cast<unsigned char>(c), upper);
}

std::string HexString(std::string_view bytes, bool upper) {
  std::string out;
  AppendHexString(out, bytes, upper);
  return out;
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

// Works on the text alone and never consults the file system, so symbolic links are not
// considered.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j;
    // A trailing slash leaves an empty element here.
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the element before it, unless that is itself a kept "..". With nothing to
      // remove it is kept in a relative path and dropped at the root: "a/../.." gives ".." and
      // "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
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
  // The leftover bytes sit at the top of the 24-bit group with zeros below. "M" (77) yields
  // indexes 19 and 16, hence "TQ", then "==" when padded.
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

// Appends the decoded bytes to out; those decoded before an error stay there. bad may be null and
// is written only on failure.
bool DecodeBase64(std::string_view in, std::string* out, Base64Alphabet alphabet, bool pad, size_t* bad) {
  auto fail = [&](size_t at) {
    if (bad != nullptr) *bad = at;
    return false;
  };
  size_t end = in.size();
  if (pad) {
    if (in.size() % 4 != 0) return fail(in.size());
    // One or two "=" may end the last group.
    if (end > 0 && in[end - 1] == '=') --end;
    // After one "=" is dropped, end % 4 is 3, and a second may go too. A third remains in range
    // and fails as an invalid character.
    if (end > 0 && in[end - 1] == '=' && end % 4 == 3) --end;
  } else if (in.size() % 4 == 1) {
    // A single leftover character holds 6 bits, too few for a byte.
    return fail(in.size() - 1);
  }
  out->reserve(out->size() + end / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    const int v = Base64Value(in[i], alphabet);
    if (v < 0) return fail(i);
    // Older bits fall off the top of acc harmlessly, as only the lowest bits not yet written are
    // read.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

// Skips CR and LF anywhere, even inside a group or its padding, and requires padding on a short
// last group.
bool DecodeBase64Lines(std::string_view in, std::string* out, Base64Alphabet alphabet, size_t* bad) {
  auto fail = [&](size_t at) {
    if (bad != nullptr) *bad = at;
    return false;
  };
  out->reserve(out->size() + in.size() / 4 * 3);
  size_t i = 0;
  auto skip = [&] {
    while (i < in.size() && (in[i] == '\r' || in[i] == '\n')) ++i;
  };
  for (;;) {
    skip();
    if (i >= in.size()) return true;
    uint32_t v = 0;
    int n = 0;
    for (; n < 4; ++n) {
      skip();
      if (i >= in.size()) {
        if (n == 0) return true;
        return fail(i);
      }
      if (in[i] == '=') {
        // Padding: "xx==" or "xxx=" ends the text.
        if (n < 2) return fail(i);
        ++i;
        if (n == 2) {
          skip();
          if (i >= in.size()) return fail(in.size());
          if (in[i] != '=') return fail(i);
          ++i;
        }
        skip();
        if (i < in.size()) return fail(i);
        break;
      }
      const int d = Base64Value(in[i], alphabet);
      if (d < 0) return fail(i);
      v = v << 6 | static_cast<uint32_t>(d);
      ++i;
    }
    if (n == 4) {
      out->push_back(static_cast<char>(v >> 16));
      out->push_back(static_cast<char>(v >> 8));
      out->push_back(static_cast<char>(v));
      continue;
    }
    // Shifts a short group to where a full one would sit: "TQ==" has n = 2 and v = 1232, which
    // becomes 5046272, and its top byte is 77, "M".
    v <<= 6 * (4 - n);
    out->push_back(static_cast<char>(v >> 16));
    if (n == 3) out->push_back(static_cast<char>(v >> 8));
    return true;
  }
}

bool IsBase64Char(char c, Base64Alphabet alphabet) { return Base64Value(c, alphabet) >= 0; }

}  // namespace ostrel
