// The "format" checks of the JSON Schema validator: dates and times (RFC 3339), e-mail addresses,
// host names, IP addresses, URIs and IRIs (RFC 3986/3987), URI templates, JSON pointers and regular
// expressions.
#include <arpa/inet.h>
#include <re2/re2.h>

#include <cctype>
#include <string>

#include "pexo/topdown/builtins/jsonschema_internal.h"

namespace pexo::topdown::builtins {
namespace {

// Decides whether a string satisfies a named JSON Schema format. MatchesFormat picks the check by
// name, and the larger checks split their input and pass the pieces on: DateTime to FullDate and
// FullTime, Email to Hostname, IPv4 or IPv6, and URIReference to ComponentChars and IPv6. The
// checks keep no state between calls and report failure by returning false. Digits, or a scan of
// the same kind, has to run before Num converts a range.
bool Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Does not look at what it converts: a non-digit would give a meaningless value, and a range past
// the end would be read out of bounds. The callers here pass at most four digits, so int cannot
// overflow.
int Num(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

bool FullDate(std::string_view s) {
  // The size test comes first in the chain, which is what makes the fixed indexes 4 and 7
  // readable.
  if (s.size() != 10 || !Digits(s, 0, 4) || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' || !Digits(s, 8, 2)) {
    return false;
  }
  const int y = Num(s, 0, 4), m = Num(s, 5, 2), d = Num(s, 8, 2);
  // The month has to be within 1 to 12 before it is used as an index into kDays.
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // 2020-02-29 passes because 2020 is a leap year and the limit becomes 28 + 1; 2021-02-29 fails
  // against 28. By the century rule 1900 is not a leap year and 2000 is.
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// hh:mm:ss[.frac] followed by Z or an offset ±hh:mm.
bool FullTime(std::string_view s) {
  // Nine characters are hh:mm:ss plus at least one for the zone, so s[8] can be read below without
  // another test.
  if (s.size() < 9 || !Digits(s, 0, 2) || s[2] != ':' || !Digits(s, 3, 2) || s[5] != ':' || !Digits(s, 6, 2)) {
    return false;
  }
  const int h = Num(s, 0, 2), mi = Num(s, 3, 2), sec = Num(s, 6, 2);
  // Second 60 is let through for now; it can only be judged once the offset is known.
  if (h > 23 || mi > 59 || sec > 60) return false;
  size_t i = 8;
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    // A dot needs at least one digit after it, so "08:30:06.Z" fails.
    if (i == start) return false;
  }
  if (i >= s.size()) return false;
  int offset_minutes = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    if (i + 1 != s.size()) return false;
  } else if (s[i] == '+' || s[i] == '-') {
    // An offset is exactly six characters and must end the string, so "+01:00x" is rejected.
    if (s.size() != i + 6 || !Digits(s, i + 1, 2) || s[i + 3] != ':' || !Digits(s, i + 4, 2)) return false;
    const int oh = Num(s, i + 1, 2), om = Num(s, i + 4, 2);
    if (oh > 23 || om > 59) return false;
    offset_minutes = (oh * 60 + om) * (s[i] == '+' ? 1 : -1);
  } else {
    return false;
  }
  if (sec == 60) {
    // A leap second is only ever the last second of a day in UTC.
    int utc = ((h * 60 + mi - offset_minutes) % 1440 + 1440) % 1440;
    // 15:59:60-08:00 gives 959 + 480 = 1439, which is 23:59, and passes. 00:59:60+01:00 gives 59 -
    // 60 = -1, which the double modulo above wraps to 1439 as well. 23:59:60+01:00 gives 1379 and
    // fails.
    if (utc != 23 * 60 + 59) return false;
  }
  return true;
}

bool DateTime(std::string_view s) {
  // The size test guards the read of s[10]. With exactly 11 characters FullTime gets an empty
  // string and rejects it.
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't')) return false;
  return FullDate(s.substr(0, 10)) && FullTime(s.substr(11));
}

// With idn set, bytes from 0x80 up are accepted as they stand, without decoding, so the limits of
// 63 and 253 count bytes rather than characters.
bool Hostname(std::string_view s, bool idn) {
  // One trailing dot, the DNS root, is dropped. "a.." still fails, because "a." is left and ends
  // in an empty label.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  // The <= matters: after a final dot start equals the size, and one more pass is needed to see
  // the empty label and reject it.
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label) {
      if (std::isalnum(c) || c == '-' || (idn && c >= 0x80)) continue;
      return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool IPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    const size_t n = i - start;
    // The length test comes before Num and keeps the value to three digits. A lone "0" is fine,
    // but "087" is refused for its leading zero.
    if (n == 0 || n > 3 || (n > 1 && s[start] == '0') || Num(s, start, n) > 255) return false;
    ++parts;
    if (i == s.size()) break;
    // After the fourth part nothing may follow, so 127.0.0.0.1 stops here at its fourth dot.
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

bool IPv6(std::string_view s) {
  // The longest text form is six groups of four hex digits, each with a colon, plus a dotted IPv4
  // tail: 6 * 5 + 15 = 45.
  if (s.empty() || s.size() > 45) return false;
  for (unsigned char c : s) {
    // This also keeps out NUL bytes, which would cut the C string short for inet_pton, and the %
    // of a zone suffix.
    if (!std::isxdigit(c) && c != ':' && c != '.') return false;
  }
  unsigned char buf[16];
  return inet_pton(AF_INET6, std::string(s).c_str(), buf) == 1;
}

bool Email(std::string_view s, bool idn) {
  const size_t at = s.rfind('@');
  // Both sides of the last @ are non-empty from here on, so front() and back() below are valid. An
  // earlier @ stays in the local part and fails there, as kSpecials does not hold it.
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  if (local.size() > 64 || local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) {
    return false;
  }
  static constexpr std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~.";
  for (unsigned char c : local) {
    if (std::isalnum(c) || kSpecials.find(static_cast<char>(c)) != std::string_view::npos || (idn && c >= 0x80))
      continue;
    return false;
  }
  // A bracketed domain is an address literal: "[IPv6:::1]" is checked as "::1", while one without
  // the IPv6: tag has to be an IPv4 address.
  if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') {
    std::string_view lit = domain.substr(1, domain.size() - 2);
    if (lit.starts_with("IPv6:")) return IPv6(lit.substr(5));
    return IPv4(lit);
  }
  return Hostname(domain, idn);
}

bool IsUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// The characters of one URI component: unreserved, sub-delimiters, the extra ones given, and
// percent-escapes; with `iri`, every non-ASCII byte too.
bool ComponentChars(std::string_view s, std::string_view extra, bool iri) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both hex digits must lie inside this component, so "%4" at its end fails.
      if (i + 2 >= s.size()) return false;
      if (!std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return false;
      }
      // Skips the two hex digits; the loop's own increment steps past the percent sign.
      i += 2;
      continue;
    }
    if (IsUnreserved(c) || IsSubDelim(c) || extra.find(static_cast<char>(c)) != std::string_view::npos) continue;
    if (iri && c >= 0x80) continue;
    return false;
  }
  return true;
}

// An RFC 3986 URI reference (or RFC 3987 IRI reference); `absolute` asks for a scheme.
bool URIReference(std::string_view s, bool absolute, bool iri) {
  std::string_view rest = s;
  size_t colon = s.find(':');
  size_t delim = s.find_first_of("/?#");
  // A colon ends a scheme only if it comes before the first slash, question mark or hash. "a/b:c"
  // therefore has no scheme, while "urn:isbn:0451450523" has the scheme "urn".
  bool has_scheme = colon != std::string_view::npos && (delim == std::string_view::npos || colon < delim);
  if (has_scheme) {
    std::string_view scheme = s.substr(0, colon);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    for (unsigned char c : scheme) {
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    rest = s.substr(colon + 1);
  } else if (absolute) {
    return false;
  }
  std::string_view fragment, query;
  // The fragment is cut off before the query because a question mark may occur inside a fragment:
  // in "#a?b" it does not start a query.
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
    if (!ComponentChars(fragment, ":@/?", iri)) return false;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (!ComponentChars(query, ":@/?", iri)) return false;
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // Query and fragment are gone by now, so the authority can end only at a slash or at the end
    // of the string; in the latter case the path is empty.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      // The split is at the last @, and @ is not among the characters allowed here, so user
      // information with a raw @ in it is rejected.
      if (!ComponentChars(authority.substr(0, at), ":", iri)) return false;
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority, port;
    if (!host.empty() && host[0] == '[') {
      const size_t close = host.find(']');
      if (close == std::string_view::npos) return false;
      std::string_view lit = host.substr(1, close - 1);
      const bool future = lit.size() > 1 && (lit[0] == 'v' || lit[0] == 'V');
      if (!future && !IPv6(lit)) return false;
      std::string_view after = host.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return false;
        port = after.substr(1);
      }
    } else {
      // With "a:b:80" the port is "80" and the host "a:b", which then fails because a host may not
      // contain a raw colon.
      if (size_t pc = host.rfind(':'); pc != std::string_view::npos) {
        port = host.substr(pc + 1);
        host = host.substr(0, pc);
      }
      if (!ComponentChars(host, "", iri)) return false;
    }
    for (unsigned char c : port) {
      if (!std::isdigit(c)) return false;
    }
  } else if (!has_scheme) {
    // A relative path may not have a colon in its first segment.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return false;
  }
  return ComponentChars(rest, ":@/", iri);
}

// Braces have to pair up and may not nest; the text between them gets the same character test as
// the text outside.
bool URITemplate(std::string_view s) {
  bool open = false;
  for (unsigned char c : s) {
    if (c == '{') {
      if (open) return false;
      open = true;
    } else if (c == '}') {
      if (!open) return false;
      open = false;
    } else if (c <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
               c == '|') {
      return false;
    }
  }
  return !open;
}

bool JSONPointer(std::string_view s) {
  // The empty pointer refers to the whole document and is valid.
  if (s.empty()) return true;
  if (s[0] != '/') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // A tilde must start ~0 (for ~) or ~1 (for /), so "/foo/baz~" fails on its last character.
    if (s[i] == '~' && (i + 1 >= s.size() || (s[i + 1] != '0' && s[i + 1] != '1'))) return false;
  }
  return true;
}

bool RelativeJSONPointer(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  // The leading count needs at least one digit and no extra zero: "0/foo" passes, "01/foo" and
  // "/foo" do not.
  if (i == 0 || (i > 1 && s[0] == '0')) return false;
  std::string_view rest = s.substr(i);
  return rest == "#" || JSONPointer(rest);
}

bool Regex(std::string_view s) {
  // Validity here means what RE2 can compile, so patterns with lookahead or backreferences do not
  // match the format. Quiet stops RE2 from logging patterns it cannot parse.
  RE2 re(std::string(s), RE2::Quiet);
  return re.ok();
}

}  // namespace

// Names are compared exactly, case included. The "-reference" formats differ from their plain
// forms only in not requiring a scheme, and the iri and idn forms only in also admitting non-ASCII
// bytes.
bool MatchesFormat(std::string_view format, std::string_view s) {
  if (format == "date-time") return DateTime(s);
  if (format == "date") return FullDate(s);
  if (format == "time") return FullTime(s);
  if (format == "email") return Email(s, false);
  if (format == "idn-email") return Email(s, true);
  if (format == "hostname") return Hostname(s, false);
  if (format == "idn-hostname") return Hostname(s, true);
  if (format == "ipv4") return IPv4(s);
  if (format == "ipv6") return IPv6(s);
  if (format == "uri") return URIReference(s, true, false);
  if (format == "uri-reference") return URIReference(s, false, false);
  if (format == "iri") return URIReference(s, true, true);
  if (format == "iri-reference") return URIReference(s, false, true);
  if (format == "uri-template") return URITemplate(s);
  if (format == "json-pointer") return JSONPointer(s);
  if (format == "relative-json-pointer") return RelativeJSONPointer(s);
  if (format == "regex") return Regex(s);
  return true;
}

}  // namespace pexo::topdown::builtins
