/*
 * Renders printf-style formats, quoted strings and floats into text. AppendFormatList scans the
 * format, gathers flags, width and precision into a Spec, and hands it with the next operand to
 * AppendArg, which builds the body and lets Pad fill it to width. Mistakes in a format do not
 * fail: they show up in the output as "%!" markers. The quoting functions share AppendEscaped, and
 * floats without a precision go through FormatFloat.
 */
#include "internal/core/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/core.h>

#include "internal/core/text.h"

namespace ostrel {
namespace {

// The code points from U+007F up that print as themselves, as ranges in ascending order; generated
// from ICU's Unicode categories when the library is built (internal/core/printable_main.cc).
struct RuneRange {
  // Both ends are inclusive.
  int32_t first, last;
};
// IsPrintRune does a binary search here, so the ranges must stay sorted and must not overlap.
constexpr RuneRange kPrintable[] = {
#include "internal/core/printable_ranges.inc"
};

// Whether a rune prints as itself in quoted text: letters, marks, numbers, punctuation, symbols and the
// ASCII space. Controls, format characters, other spaces, separators, private-use and unassigned code
// points are escaped.
bool IsPrintRune(int32_t r) {
  if (r < 0x7F) return r >= 0x20;
  const RuneRange* end = std::end(kPrintable);
  // Finds the first range that starts beyond r, which leaves the range before it as the sole
  // candidate. With ranges 10-20 and 30-40, r = 25 lands on the second, and the first ends at 20,
  // so the answer is false. If r lies before the first range there is no candidate at all.
  const RuneRange* after = std::upper_bound(std::begin(kPrintable), end, r,
                                            [](int32_t v, const RuneRange& range) { return v < range.first; });
  return after != std::begin(kPrintable) && r <= (after - 1)->last;
}

void AppendHexEscape(std::string& out, unsigned char b) {
  out += "\\x";
  AppendHexByte(out, b);
}

// The escaped text of `s` between quotes of the kind `quote`. Runs of printable ASCII other than the
// quote and the backslash are copied whole.
void AppendEscaped(std::string& out, std::string_view s, bool ascii_only, char quote) {
  auto plain = [quote](unsigned char b) {
    return b >= 0x20 && b < 0x7F && b != static_cast<unsigned char>(quote) && b != '\\';
  };
  for (size_t i = 0; i < s.size();) {
    if (plain(static_cast<unsigned char>(s[i]))) {
      size_t end = i + 1;
      while (end < s.size() && plain(static_cast<unsigned char>(s[end]))) ++end;
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    // A negative rune marks a byte that does not decode. Just that byte is escaped and scanning
    // resumes at the next one, so valid text after a stray byte is still shown as itself.
    if (r < 0) {
      AppendHexEscape(out, static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    if (r == quote || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r < 0x7F) {
      out += static_cast<char>(r);
    } else if (!ascii_only && r >= 0x80 && IsPrintRune(r)) {
      // Copies the n source bytes as they are, since a printable character needs no re-encoding.
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            AppendHexEscape(out, static_cast<unsigned char>(r));
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += HexDigit(static_cast<unsigned>(r >> shift));
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += HexDigit(static_cast<unsigned>(r >> shift));
          }
      }
    }
    i += n;
  }
}

void AppendQuotedImpl(std::string& out, std::string_view s, bool ascii_only, char quote) {
  out += quote;
  AppendEscaped(out, s, ascii_only, quote);
  out += quote;
}

// What stands between the percent sign and the verb, plus the verb. A width or precision of -1
// means none was given, which differs from an explicit 0: "%.0f" prints no decimals, while "%f"
// falls back to six.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// A custom operand is asked for its name through its function pointer, because that name may
// depend on the value; the others carry a fixed one.
std::string_view TypeName(const FormatArg& a) {
  if (a.kind == FormatArg::Kind::kCustom && a.type_name != nullptr) return a.type_name(a.p);
  return a.static_type;
}

// The %v text of an operand.
void AppendDefault(std::string& out, const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::Kind::kBool:
      out += a.b ? "true" : "false";
      break;
    case FormatArg::Kind::kInt:
      out += fmt::format("{}", a.i);
      break;
    case FormatArg::Kind::kUint:
      out += fmt::format("{}", a.u);
      break;
    case FormatArg::Kind::kDouble:
      out += FormatFloat(a.d);
      break;
    case FormatArg::Kind::kString:
      out.append(a.s);
      break;
    case FormatArg::Kind::kCustom:
      a.append(out, a.p);
      break;
    case FormatArg::Kind::kPointer:
      out += fmt::format("0x{:x}", a.u);
      break;
    case FormatArg::Kind::kNull:
      out += "<nil>";
      break;
  }
}

// Shows a verb that does not suit its operand, keeping both type and value visible: "%d" given
// "str" becomes "%!d(string=str)".
void AppendBad(std::string& out, char verb, const FormatArg& a) {
  out += "%!";
  out += verb;
  out += '(';
  out.append(TypeName(a));
  out += '=';
  AppendDefault(out, a);
  out += ')';
}

// Fills body up to the width; a longer body is never cut. The minus flag wins over zero, and zeros
// are used for numeric bodies only.
void Pad(std::string& out, const std::string& body, const Spec& sp, bool numeric) {
  const size_t width = sp.width < 0 ? 0 : static_cast<size_t>(sp.width);
  // Width counts characters, not bytes.
  size_t chars = 0;
  // UTF-8 continuation bytes have the bit pattern 10xxxxxx, so counting the other bytes counts
  // characters.
  for (unsigned char c : body) chars += (c & 0xC0) != 0x80;
  if (chars >= width) {
    out += body;
    return;
  }
  const size_t fill = width - chars;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go between the sign and the digits. For "%05d" with -42 the body has 3 characters and
    // fill is 2, so "-", "00" and "42" give "-0042".
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body, 0, sign);
    out.append(fill, '0');
    out.append(body, sign, std::string::npos);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Plus takes precedence over space, and a negative number already has its sign, so at most one
// sign character is written.
std::string SignedText(int64_t v, const Spec& sp) {
  std::string s = fmt::format("{}", v);
  if (v >= 0 && sp.plus)
    s.insert(s.begin(), '+');
  else if (v >= 0 && sp.space)
    s.insert(s.begin(), ' ');
  return s;
}

std::string FloatText(double d, const Spec& sp) {
  std::string s;
  const int prec = sp.precision;
  switch (sp.verb) {
    case 'f':
    case 'F':
      s = fmt::format("{:.{}f}", d, prec < 0 ? 6 : prec);
      break;
    case 'e':
      s = fmt::format("{:.{}e}", d, prec < 0 ? 6 : prec);
      break;
    case 'E':
      s = fmt::format("{:.{}E}", d, prec < 0 ? 6 : prec);
      break;
    case 'g':
    case 'G':
      // Without a precision %g uses the shortest digits that round-trip, not the six digits of C's
      // printf.
      s = prec < 0 ? FormatFloat(d) : fmt::format("{:.{}g}", d, prec);
      if (sp.verb == 'G') {
        for (char& c : s) c = (c == 'e') ? 'E' : c;
      }
      break;
    default:
      s = FormatFloat(d);
  }
  // Replaces the formatting library's spelling of infinities and NaN, so that they read the same
  // under each float verb.
  if (std::isinf(d) || std::isnan(d)) s = FormatFloat(d);
  if (!s.empty() && s[0] != '-' && sp.plus) s.insert(s.begin(), '+');
  return s;
}

// Builds the text in body and pads it once at the end. A mismatched operand returns early through
// AppendBad, which writes straight to out, so width does not apply to the marker.
void AppendArg(std::string& out, const Spec& sp, const FormatArg& a) {
  std::string body;
  bool numeric = false;
  switch (sp.verb) {
    case 'v':
    case 's':
    case 'w':
      if (a.kind == FormatArg::Kind::kInt) {
        body = SignedText(a.i, sp);
        numeric = true;
      } else if (a.kind == FormatArg::Kind::kDouble) {
        body = FloatText(a.d, sp);
        numeric = true;
      } else {
        AppendDefault(body, a);
        // Precision cuts text by characters. The loop stops at the byte that would begin one
        // character too many, so i lies on a character boundary and a multi-byte character is not
        // split. For "%.3s" with "abcdef" it stops at i = 3, leaving "abc".
        if (sp.precision >= 0 && (a.kind == FormatArg::Kind::kString || a.kind == FormatArg::Kind::kCustom)) {
          size_t chars = 0, i = 0;
          for (; i < body.size(); ++i) {
            if ((static_cast<unsigned char>(body[i]) & 0xC0) != 0x80) {
              if (chars == static_cast<size_t>(sp.precision)) break;
              ++chars;
            }
          }
          body.resize(i);
        }
      }
      break;
    case 'd':
      if (a.kind == FormatArg::Kind::kInt) {
        body = SignedText(a.i, sp);
      } else if (a.kind == FormatArg::Kind::kUint) {
        body = fmt::format("{}", a.u);
      } else {
        return AppendBad(out, 'd', a);
      }
      numeric = true;
      break;
    case 'x':
    case 'X': {
      const bool upper = sp.verb == 'X';
      if (a.kind == FormatArg::Kind::kInt) {
        body = upper ? fmt::format("{:X}", a.i) : fmt::format("{:x}", a.i);
        numeric = true;
      } else if (a.kind == FormatArg::Kind::kUint || a.kind == FormatArg::Kind::kPointer) {
        body = upper ? fmt::format("{:X}", a.u) : fmt::format("{:x}", a.u);
        numeric = true;
      } else if (a.kind == FormatArg::Kind::kString || a.kind == FormatArg::Kind::kCustom) {
        std::string text;
        AppendDefault(text, a);
        // Text is rendered first and then dumped byte by byte, two digits each: "ab" becomes 6162.
        for (unsigned char c : text) AppendHexByte(body, c, upper);
      } else {
        return AppendBad(out, sp.verb, a);
      }
      if (sp.sharp && numeric) body.insert(0, upper ? "0X" : "0x");
      break;
    }
    case 'o':
    case 'b':
      if (a.kind == FormatArg::Kind::kInt) {
        body = sp.verb == 'o' ? fmt::format("{:o}", a.i) : fmt::format("{:b}", a.i);
      } else if (a.kind == FormatArg::Kind::kUint) {
        body = sp.verb == 'o' ? fmt::format("{:o}", a.u) : fmt::format("{:b}", a.u);
      } else {
        return AppendBad(out, sp.verb, a);
      }
      numeric = true;
      break;
    case 'q':
      if (a.kind == FormatArg::Kind::kString || a.kind == FormatArg::Kind::kCustom) {
        std::string text;
        AppendDefault(text, a);
        AppendQuotedImpl(body, text, sp.plus, '"');
      } else if (a.kind == FormatArg::Kind::kInt || a.kind == FormatArg::Kind::kUint) {
        // The cast turns a negative number into a huge unsigned one, so the single comparison with
        // 0x10FFFF below catches both negative and too large values; they are shown as U+FFFD.
        const uint64_t r = a.kind == FormatArg::Kind::kInt ? static_cast<uint64_t>(a.i) : a.u;
        std::string text;
        AppendRune(text, r > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(r));
        AppendQuotedImpl(body, text, sp.plus, '\'');
      } else {
        return AppendBad(out, 'q', a);
      }
      break;
    case 'T':
      body.append(TypeName(a));
      break;
    case 't':
      if (a.kind != FormatArg::Kind::kBool) return AppendBad(out, 't', a);
      body = a.b ? "true" : "false";
      break;
    case 'c':
      if (a.kind == FormatArg::Kind::kInt || a.kind == FormatArg::Kind::kUint) {
        const uint64_t r = a.kind == FormatArg::Kind::kInt ? static_cast<uint64_t>(a.i) : a.u;
        AppendRune(body, r > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(r));
      } else {
        return AppendBad(out, 'c', a);
      }
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (a.kind == FormatArg::Kind::kDouble) {
        body = FloatText(a.d, sp);
      } else if (a.kind == FormatArg::Kind::kInt) {
        return AppendBad(out, sp.verb, a);
      } else {
        return AppendBad(out, sp.verb, a);
      }
      numeric = true;
      break;
    default:
      return AppendBad(out, sp.verb, a);
  }
  Pad(out, body, sp, numeric);
}

}  // namespace

// Walks the format once, with i as the position in it and argi as the next unused operand. Appends
// to out without clearing it, so callers can build up a text in pieces.
void AppendFormatList(std::string& out, std::string_view fmt, const FormatArg* args, size_t n) {
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size();) {
    const char c = fmt[i];
    if (c != '%') {
      const size_t next = fmt.find('%', i);
      const size_t end = next == std::string_view::npos ? fmt.size() : next;
      out.append(fmt.substr(i, end - i));
      i = end;
      continue;
    }
    ++i;
    // A format that ends in a lone percent sign has no verb to apply; the marker is written, and
    // unused operands are still reported after the loop.
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec sp;
    for (; i < fmt.size(); ++i) {
      const char f = fmt[i];
      if (f == '-')
        sp.minus = true;
      else if (f == '+')
        sp.plus = true;
      else if (f == '#')
        sp.sharp = true;
      else if (f == ' ')
        sp.space = true;
      else if (f == '0')
        sp.zero = true;
      else
        break;
    }
    // Reads a width or precision, as digits or as '*'. With neither present dst keeps its value:
    // the width stays -1, and the precision stays at the 0 set after the dot, so "%.f" means no
    // decimals.
    auto read_number = [&](int& dst) {
      if (i < fmt.size() && fmt[i] == '*') {
        ++i;
        // A star consumes an operand only if it is a signed integer; otherwise the operand is left
        // for the verb.
        if (argi < n && args[argi].kind == FormatArg::Kind::kInt) {
          dst = static_cast<int>(args[argi].i);
          ++argi;
        }
        return;
      }
      int v = -1;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        v = (v < 0 ? 0 : v) * 10 + (fmt[i] - '0');
        // Capping at 1048576 on every digit keeps the next multiplication by ten within int,
        // however many digits the format has.
        if (v > 1 << 20) v = 1 << 20;
        ++i;
      }
      if (v >= 0) dst = v;
    };
    read_number(sp.width);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      sp.precision = 0;
      read_number(sp.precision);
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // A verb is one character; multi-byte verbs are not used.
    sp.verb = fmt[i++];
    // Scanning goes on after a missing operand, so the rest of the text still appears: "%d %d"
    // with just 1 gives "1 %!d(MISSING)".
    if (argi >= n) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    AppendArg(out, sp, args[argi++]);
  }
  // Leftover operands are listed rather than dropped: "%d" with 1 and "x" gives "1%!(EXTRA
  // string=x)".
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      out.append(TypeName(args[k]));
      out += '=';
      AppendDefault(out, args[k]);
    }
    out += ')';
  }
}

std::string FormatList(std::string_view fmt, const FormatArg* args, size_t n) {
  std::string out;
  // A rough guess of 16 bytes per operand to spare reallocations; the result may grow past it.
  out.reserve(fmt.size() + 16 * n);
  AppendFormatList(out, fmt, args, n);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuotedImpl(out, s, false, '"');
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) { AppendQuotedImpl(out, s, false, '"'); }

void AppendQuotedBody(std::string& out, std::string_view s) { AppendEscaped(out, s, false, '"'); }

std::string QuoteASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuotedImpl(out, s, true, '"');
  return out;
}

// Lets to_chars find the shortest digits in scientific form, then moves the decimal point itself
// when the exponent is in the plain range.
std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Ample room: the shortest form has at most 17 significant digits plus signs, point and
  // exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp = 0;
  // from_chars accepts a minus sign but not a plus sign, so a plus has to be stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 21) return std::string(sci);
  bool neg = false;
  if (!mant.empty() && mant[0] == '-') {
    neg = true;
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  const int point = exp + 1;  // digits before the decimal point
  // The value is below 1, so zeros go in after the point. 0.0001 arrives as "1e-04": point is -3,
  // and "0." with three zeros and "1" gives 0.0001.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    // No digits lie beyond the point, so zeros fill the integer part: 1e20 has the one digit "1"
    // and point 21, hence 20 zeros.
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // The point falls inside the digits: 123456789.125 has point 9, so nine digits precede it and
    // "125" follows.
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

}  // namespace ostrel
