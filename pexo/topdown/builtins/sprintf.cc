// sprintf: printf-style formatting of an array of values. Numbers become 64-bit integers,
// arbitrary-precision integers or 64-bit floats by their text; strings are their content; other
// values their policy text. A mismatch between verb and argument is written into the text, never
// raised.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "internal/core/text.h"
#include "pexo/topdown/builtins/bigint.h"
#include "pexo/topdown/builtins/values.h"

namespace pexo::topdown::builtins {
namespace {

// Turns a format string and an array of policy values into one text. ToArg first sorts each value
// into one of four kinds, then Format walks the string, reads flags, width, precision and verb
// into a Spec, and lets FormatArg render the next argument. FormatArg answers false when a verb
// does not suit the kind, and Format then writes a %! note in its place. Padding to the width
// comes last, in Pad, except for the zero fill of integers, which must go inside the number.
struct BigInt {
  mpz_class z;
};
using Arg = std::variant<int64_t, BigInt, double, std::string>;

// The number's text decides its kind, not its value: 1 becomes an int64, while 1.0 and 1e3 become
// doubles because they contain a point or an exponent. Integers beyond 64 bits become BigInt, and
// a number that fits no kind stays as its text.
Arg ToArg(const ast::Value& v) {
  if (const auto* n = v.As<ast::Number>()) {
    std::string_view t = n->text();
    if (t.find_first_of(".eE") == std::string_view::npos) {
      if (auto i = n->Int64()) return *i;
      auto z = NumberToBigInt(*n);
      if (z) return BigInt{*z};
      return std::string(t);
    }
    if (auto f = n->Float64()) return *f;
    return std::string(t);
  }
  if (const auto* s = v.As<ast::StringValue>()) return std::string(s->text());
  return v.String();
}

// -1 means not given, which differs from 0: "%f" prints six decimals, "%.0f" none.
struct Spec {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
};

// The index follows the order of the alternatives in Arg, so reordering the variant would change
// these names and break the switch in FormatArg.
std::string TypeName(const Arg& a) {
  switch (a.index()) {
    case 0:
      return "int64";
    case 1:
      return "bigint";
    case 2:
      return "float64";
    default:
      return "string";
  }
}

// The shortest round-trip digits of a double at 53 bits and the decimal exponent of the first.
void Shortest(double f, std::string& digits, int& exp) {
  char buf[64];
  // Tries 1, 2, 3 and more significant digits until the text reads back as the same double; 17 are
  // enough for any finite value. 0.1 stops at the first try with digits "1" and exponent -1.
  for (int p = 1; p <= 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*e", p - 1, f);
    if (std::strtod(buf, nullptr) == f) break;
  }
  std::string_view s(buf);
  if (s[0] == '-') s.remove_prefix(1);
  size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  exp = std::atoi(std::string(s.substr(e + 1)).c_str());
}

std::string ExpText(int exp) {
  std::string out = exp < 0 ? "e-" : "e+";
  int a = std::abs(exp);
  // The exponent has at least two digits: 5 gives "e+05".
  if (a < 10) out += '0';
  return out + std::to_string(a);
}

// %g: the digits in exponent form when exp < -4 or exp >= eprec, else positional.
std::string GForm(const std::string& digits, int exp, int eprec, bool upper) {
  std::string out;
  // Digits "15" with exponent 7 and a limit of 6 give "1.5e+07".
  if (exp < -4 || exp >= eprec) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    std::string e = ExpText(exp);
    if (upper) e[0] = 'E';
    return out + e;
  }
  // Digits "5" with exponent -3 get two zeros after the point: "0.005".
  if (exp < 0) return "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  // Too few digits to reach the units place are filled up: "12" with exponent 3 gives "1200".
  if (static_cast<int>(digits.size()) <= exp + 1)
    return digits + std::string(static_cast<size_t>(exp + 1) - digits.size(), '0');
  // The point falls after exp + 1 digits: "1234" with exponent 1 gives "12.34".
  return digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
}

// Formats the magnitude and puts the sign in front at the end; signbit keeps the minus of a
// negative zero. An empty result tells FormatArg that the verb does not apply, which works because
// every supported verb yields at least one character.
std::string FormatFloat(double f, char verb, const Spec& sp) {
  if (std::isinf(f)) return f < 0 ? "-Inf" : (sp.plus ? "+Inf" : "Inf");
  if (std::isnan(f)) return "NaN";
  std::string sign = std::signbit(f) ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  double a = std::fabs(f);
  char buf[512];
  std::string body;
  switch (verb) {
    case 'v':
    case 'g':
    case 'G': {
      std::string digits;
      int exp = 0;
      if (a == 0) {
        digits = "0";
      } else if (sp.prec < 0) {
        Shortest(a, digits, exp);
      } else {
        int p = sp.prec == 0 ? 1 : sp.prec;
        std::snprintf(buf, sizeof buf, "%.*e", p - 1, a);
        std::string_view s(buf);
        size_t e = s.find('e');
        for (char c : s.substr(0, e)) {
          if (c != '.') digits += c;
        }
        exp = std::atoi(buf + e + 1);
        while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
      }
      // Shortest form: exponent form from a decimal exponent of 6; with a precision, from it.
      int eprec = sp.prec < 0 ? 6 : (sp.prec == 0 ? 1 : sp.prec);
      body = GForm(digits, exp, eprec, verb == 'G');
      break;
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F': {
      char fmt[8] = {'%', '.', '*', verb == 'F' ? 'f' : verb, 0};
      int prec = sp.prec < 0 ? 6 : sp.prec;
      // The first call only measures, since a large double under %f can need over 300 digits. The
      // extra byte is for the terminator that snprintf writes, and pop_back drops it again.
      int n = std::snprintf(nullptr, 0, fmt, prec, a);
      body.assign(static_cast<size_t>(n) + 1, '\0');
      std::snprintf(body.data(), body.size(), fmt, prec, a);
      body.pop_back();
      break;
    }
    case 'x':
    case 'X': {
      std::snprintf(buf, sizeof buf, verb == 'x' ? "%a" : "%A", a);
      body = buf;
      size_t p = body.find_first_of("pP");
      // Pads a one-digit exponent to two digits: "0x1p+0" becomes "0x1p+00".
      if (p != std::string::npos && p + 2 < body.size() + 1 && body.size() - p - 2 == 1) body.insert(p + 2, "0");
      break;
    }
    case 'b': {
      int e = 0;
      // frexp gives a fraction from 0.5 up to 1 for nonzero values, so scaling by 2^53 makes the
      // mantissa a whole number. For 1.0 that is 4503599627370496p-52.
      double m = std::frexp(a, &e);
      auto mant = static_cast<int64_t>(std::ldexp(m, 53));
      body = std::to_string(mant) + "p" + (e - 53 >= 0 ? "+" : "") + std::to_string(e - 53);
      break;
    }
    default:
      return "";
  }
  return sign + body;
}

std::string Digits(const mpz_class& z, int base, bool upper) {
  // The sign is taken off here so that the caller can place the prefix between it and the digits:
  // -255 under "%#x" is "-0xff".
  std::string s = mpz_class(abs(z)).get_str(base);
  if (upper) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

// An integer in one of the integer verbs; empty when the verb does not apply.
bool FormatInteger(const mpz_class& z, char verb, const Spec& sp, bool small, std::string& out) {
  std::string sign = z < 0 ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  std::string prefix;
  std::string digits;
  switch (verb) {
    case 'v':
    case 'd':
      digits = Digits(z, 10, false);
      break;
    case 's':
      // %s takes a big integer but refuses one that fits 64 bits, so 5 ends up as "%!s(int64=5)".
      if (small) return false;
      digits = Digits(z, 10, false);
      break;
    case 'b':
      digits = Digits(z, 2, false);
      prefix = sp.sharp ? "0b" : "";
      break;
    case 'o':
      digits = Digits(z, 8, false);
      prefix = sp.sharp ? "0" : "";
      break;
    case 'O':
      digits = Digits(z, 8, false);
      prefix = "0o";
      break;
    case 'x':
      digits = Digits(z, 16, false);
      prefix = sp.sharp ? "0x" : "";
      break;
    case 'X':
      digits = Digits(z, 16, true);
      prefix = sp.sharp ? "0X" : "";
      break;
    default:
      return false;
  }
  // For integers, precision is the least number of digits: "%.3d" of 7 gives "007".
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) {
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  }
  // Zeros go after the sign and prefix, which is why Pad cannot add them: "%06d" of -42 uses 3
  // places and gets 3 zeros, giving "-00042". Left alignment or an explicit precision turns the
  // zero fill off.
  if (sp.zero && !sp.minus && sp.prec < 0 && sp.width > 0) {
    int used = static_cast<int>(sign.size() + prefix.size() + digits.size());
    if (used < sp.width) digits.insert(0, static_cast<size_t>(sp.width - used), '0');
  }
  out = sign + prefix + digits;
  return true;
}

// Goes through a string term, so quoting and escaping are those of policy text.
std::string Quote(std::string_view s) { return ast::StringTerm(s)->String(); }

// The argument in the verb, without padding; false for a verb that does not fit it.
bool FormatArg(const Arg& a, char verb, const Spec& sp, std::string& out) {
  switch (a.index()) {
    case 0: {
      int64_t i = std::get<0>(a);
      if (verb == 'c' || verb == 'q' || verb == 'U') {
        // A value outside the Unicode range has no encoding, so %c and %q show the replacement
        // character.
        auto r = static_cast<char32_t>(i < 0 || i > 0x10FFFF ? 0xFFFD : i);
        std::string ch;
        ostrel::AppendRune(ch, r);
        if (verb == 'c') out = ch;
        if (verb == 'q') out = "'" + ch + "'";
        if (verb == 'U') {
          char buf[32];
          std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(i));
          out = buf;
        }
        return true;
      }
      return FormatInteger(mpz_class(static_cast<long>(i)), verb, sp, true, out);
    }
    case 1:
      return FormatInteger(std::get<1>(a).z, verb, sp, false, out);
    case 2: {
      std::string r = FormatFloat(std::get<2>(a), verb, sp);
      if (r.empty()) return false;
      out = r;
      return true;
    }
    default: {
      const std::string& s = std::get<3>(a);
      switch (verb) {
        case 'v':
        case 's': {
          if (sp.prec < 0) {
            out = s;
          } else {
            // Precision counts characters, not bytes: each step takes a lead byte and its
            // continuation bytes, so a multi-byte character is never cut in half.
            size_t i = 0;
            for (int n = 0; i < s.size() && n < sp.prec; ++n) {
              ++i;
              while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
            }
            out = s.substr(0, i);
          }
          return true;
        }
        case 'q':
          out = Quote(s);
          return true;
        case 'x':
        case 'X': {
          out.clear();
          for (size_t i = 0; i < s.size(); ++i) {
            // With a space each byte stands apart and carries its own prefix; without one a single
            // prefix leads the text. "hi" is "0x68 0x69" under "% #x" and "0x6869" under "%#x".
            if (sp.space && i > 0) out += ' ';
            if (sp.sharp && (sp.space || i == 0)) out += verb == 'x' ? "0x" : "0X";
            ostrel::AppendHexByte(out, static_cast<unsigned char>(s[i]), verb == 'X');
          }
          return true;
        }
        default:
          return false;
      }
    }
  }
}

// The result of FormatArg can be ignored because v is accepted for all four kinds.
std::string ValueText(const Arg& a) {
  std::string out;
  FormatArg(a, 'v', Spec{}, out);
  return out;
}

// Width counts characters by skipping UTF-8 continuation bytes. An absent width is -1, which is
// below any count, so the text goes out unpadded.
void Pad(std::string& out, const std::string& s, const Spec& sp) {
  int n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  if (sp.width <= n) {
    out += s;
    return;
  }
  std::string pad(static_cast<size_t>(sp.width - n), ' ');
  out += sp.minus ? s + pad : pad + s;
}

// The position in the format (i) and the next argument (next) are shared with the two helpers
// below, which move them on as they read.
std::string Format(std::string_view f, const std::vector<Arg>& args) {
  std::string out;
  size_t next = 0;
  bool reordered = false;
  size_t i = 0;
  auto readIndex = [&](bool& bad) {
    // "[n]" at f[i]
    size_t close = f.find(']', i);
    // Without a closing bracket the rest of the format is used up, so the directive ends as
    // "%!(NOVERB)".
    if (close == std::string_view::npos) {
      bad = true;
      i = f.size();
      return;
    }
    std::string_view num = f.substr(i + 1, close - i - 1);
    char* end = nullptr;
    std::string ns(num);
    long n = std::strtol(ns.c_str(), &end, 10);
    // Indexes count from 1. A bad one leaves next where it was, and the BADINDEX note is written
    // once the verb is known.
    if (ns.empty() || *end != '\0' || n < 1 || static_cast<size_t>(n) > args.size()) {
      bad = true;
    } else {
      next = static_cast<size_t>(n - 1);
    }
    reordered = true;
    i = close + 1;
  };
  // Takes a width or precision from the arguments. An argument of the wrong kind is still
  // consumed, so the verb does not pick it up instead; values beyond a million either way are
  // refused.
  auto star = [&](int& into, bool& bad) {
    if (next >= args.size() || args[next].index() != 0) {
      bad = true;
      if (next < args.size()) ++next;
      return;
    }
    int64_t v = std::get<0>(args[next++]);
    if (v < -1000000 || v > 1000000) {
      bad = true;
      return;
    }
    into = static_cast<int>(v);
  };
  while (i < f.size()) {
    if (f[i] != '%') {
      size_t p = f.find('%', i);
      if (p == std::string_view::npos) p = f.size();
      out += f.substr(i, p - i);
      i = p;
      continue;
    }
    ++i;
    Spec sp;
    // Flags may come in any order and repeat. A leading 0 is taken here, so "%08d" means zero fill
    // with width 8.
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '+')
        sp.plus = true;
      else if (c == '-')
        sp.minus = true;
      else if (c == '#')
        sp.sharp = true;
      else if (c == ' ')
        sp.space = true;
      else if (c == '0')
        sp.zero = true;
      else
        break;
    }
    bool badIndex = false;
    bool badWidth = false;
    bool badPrec = false;
    if (i < f.size() && f[i] == '[') readIndex(badIndex);
    if (i < f.size() && f[i] == '*') {
      ++i;
      star(sp.width, badWidth);
      // A negative width from an argument means left alignment: "%*s" with -5 and "a" gives "a"
      // and four spaces.
      if (sp.width < 0 && !badWidth) {
        sp.minus = true;
        sp.width = -sp.width;
      }
    } else {
      // The bound is tested before each digit, so the width ends at 9999999 at most and cannot
      // overflow an int.
      while (i < f.size() && f[i] >= '0' && f[i] <= '9' && sp.width < 1000000) {
        sp.width = (sp.width < 0 ? 0 : sp.width * 10) + (f[i++] - '0');
      }
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      if (i < f.size() && f[i] == '[') readIndex(badIndex);
      if (i < f.size() && f[i] == '*') {
        ++i;
        star(sp.prec, badPrec);
        // A negative precision from an argument counts as not given.
        if (sp.prec < 0) sp.prec = -1;
      } else {
        // A point without digits means precision 0, so "%.f" prints no decimals.
        sp.prec = 0;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9' && sp.prec < 1000000) sp.prec = sp.prec * 10 + (f[i++] - '0');
      }
    }
    if (i < f.size() && f[i] == '[') readIndex(badIndex);
    if (badWidth) out += "%!(BADWIDTH)";
    if (badPrec) out += "%!(BADPREC)";
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb: one UTF-8 character.
    size_t vlen = 1;
    while (i + vlen < f.size() && (static_cast<unsigned char>(f[i + vlen]) & 0xC0) == 0x80) ++vlen;
    std::string verbText(f.substr(i, vlen));
    // No multi-byte character is a verb, so it becomes a zero byte, which leads to the mismatch
    // note with the whole character in it.
    char verb = vlen == 1 ? f[i] : '\0';
    i += vlen;
    // Must come before the argument checks: "%%" uses no argument and has to work with an empty
    // array.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (badIndex) {
      out += "%!" + verbText + "(BADINDEX)";
      continue;
    }
    if (next >= args.size()) {
      out += "%!" + verbText + "(MISSING)";
      continue;
    }
    // The argument is consumed even when the verb does not fit: "%d" with "a" gives
    // "%!d(string=a)" and the next directive moves on.
    const Arg& a = args[next++];
    std::string text;
    if (verb != '\0' && FormatArg(a, verb, sp, text)) {
      Pad(out, text, sp);
    } else {
      out += "%!" + verbText + "(" + TypeName(a) + "=" + ValueText(a) + ")";
    }
  }
  // "%d" with [1, 2] gives "1%!(EXTRA int64=2)". Once a bracketed index has been read, leftovers
  // are not reported, since next no longer tells which arguments were used.
  if (!reordered && next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += (args[k].index() == 1 ? std::string("*bigint") : TypeName(args[k])) + "=" + ValueText(args[k]);
    }
    out += ")";
  }
  return out;
}

Status Sprintf(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view f, StringOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(const ast::Array* a, ArrayOperand(*ops[1]->get(), 2));
  // Shortcut for a lone integer under a bare "%d", with the same text the general path would give.
  // Numbers with a point or exponent, and those beyond 64 bits, fall through to it.
  if (f == "%d" && a->Len() == 1) {
    if (const auto* n = a->Elem(0)->get()->As<ast::Number>()) {
      if (n->text().find_first_of(".eE") == std::string_view::npos) {
        if (auto i = n->Int64()) return iter(ast::InternedIntegerString(*i));
      }
    }
  }
  std::vector<Arg> args;
  args.reserve(a->Len());
  for (const TermPtr& e : a->Elems()) args.push_back(ToArg(*e->get()));
  return iter(ast::InternedTerm(std::string_view(Format(f, args))));
}

}  // namespace

void RegisterSprintf() { RegisterBuiltinFunc("sprintf", Sprintf); }

}  // namespace pexo::topdown::builtins
