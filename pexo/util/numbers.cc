/*
 * Writes floats as text in two steps: Shortest gets the fewest digits that read back to the same
 * value, together with the place of the decimal point, and AppendE or AppendF lays them out with
 * or without an exponent. The public functions differ in when they choose the exponent form.
 * Special must run first, because NaN and infinity have no digits to split.
 */
#include "pexo/util/numbers.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace pexo::util {

namespace {

// The shortest digits of |v|: value = 0.d1d2…dn × 10^point.
struct Digits {
  // A double needs at most 17 significant digits, so the buffer has room to spare.
  char d[32];
  int n = 0;
  // May exceed n or be negative: 1500 is the digits 15 with point 4, and 0.0015 is 15 with point
  // -2.
  int point = 0;
  bool neg = false;
};

Digits Shortest(double v, int bits) {
  Digits out;
  out.neg = std::signbit(v);
  char buf[64];
  std::to_chars_result r;
  // Narrowing first selects the float overload; the float nearest 0.1, formatted as a double,
  // would print as 0.10000000149011612.
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof(buf), std::fabs(static_cast<float>(v)), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof(buf), std::fabs(v), std::chars_format::scientific);
  }
  const char* p = buf;
  const char* end = r.ptr;
  int exp = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') out.d[out.n++] = *p;
    ++p;
  }
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  if (p < end) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  // Zero has the single digit 0; strip trailing zeros of others ("1e+21" is already minimal).
  while (out.n > 1 && out.d[out.n - 1] == '0') --out.n;
  out.point = out.d[0] == '0' ? 1 : exp + 1;
  return out;
}

bool Special(double v, std::string& out) {
  if (std::isnan(v)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out = v > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

void AppendE(std::string& out, const Digits& g) {
  if (g.neg) out += '-';
  out += g.d[0];
  if (g.n > 1) {
    out += '.';
    out.append(g.d + 1, static_cast<size_t>(g.n - 1));
  }
  int exp = g.d[0] == '0' ? 0 : g.point - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  // The exponent has at least two digits, as in 1.5e+06.
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

void AppendF(std::string& out, const Digits& g) {
  if (g.neg) out += '-';
  if (g.point > 0) {
    const int whole = g.point < g.n ? g.point : g.n;
    out.append(g.d, static_cast<size_t>(whole));
    for (int i = whole; i < g.point; ++i) out += '0';
  } else {
    out += '0';
  }
  // For 0.0015 this is 2 + 2 = 4 decimals: k runs from -2 to 1, giving two zeros and then the
  // digits 1 and 5.
  const int decimals = g.n - g.point;
  if (decimals > 0) {
    out += '.';
    for (int i = 0; i < decimals; ++i) {
      const int k = g.point + i;
      out += k < 0 ? '0' : g.d[k];
    }
  }
}

std::string General(double v, int bits, int eprec) {
  std::string out;
  if (Special(v, out)) return out;
  const Digits g = Shortest(v, bits);
  const int exp = g.point - 1;
  // With 1500000 exp is 6, so a threshold of 6 gives 1.5e+06 and one of 21 gives 1500000.
  if (g.d[0] != '0' && (exp < -4 || exp >= eprec)) {
    AppendE(out, g);
  } else {
    AppendF(out, g);
  }
  return out;
}

}  // namespace

std::string FormatFloatPositional(double v, int bits) {
  std::string out;
  if (Special(v, out)) return out;
  AppendF(out, Shortest(v, bits));
  return out;
}

std::string FormatFloatGeneral(double v, int bits) { return General(v, bits, 6); }

std::string FormatFloatDefault(double v, int bits) { return General(v, bits, 21); }

std::string FormatFloatJSON(double v, int bits) {
  std::string out;
  if (Special(v, out)) return out;
  const double a = std::fabs(v);
  bool e = false;
  if (a != 0) {
    if (bits == 32) {
      const float f = static_cast<float>(a);
      // The limits are floats too: 1e-6f lies slightly below the double 1e-6 and would wrongly
      // take the exponent form if compared as a double.
      e = f < 1e-6f || f >= 1e21f;
    } else {
      e = a < 1e-6 || a >= 1e21;
    }
  }
  const Digits g = Shortest(v, bits);
  if (!e) {
    AppendF(out, g);
    return out;
  }
  AppendE(out, g);
  // "e-07" becomes "e-7", "e+21" stays.
  const size_t n = out.size();
  // In 1e-07 the e is fourth from the end and the padding zero second from it; 1e-10 has a 1 there
  // and is kept.
  if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    out[n - 2] = out[n - 1];
    out.pop_back();
  }
  return out;
}

}  // namespace pexo::util
