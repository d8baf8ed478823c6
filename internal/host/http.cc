/*
 * Holds the header list, URL unescaping, query splitting and the plain-text error answer used by
 * HTTP handlers. Header fields sit in one vector in the order they were added: names are put in
 * canonical form when stored and compared without case when looked up, so each lookup is a linear
 * scan. The path and query decoders share one routine, as do the lenient and the strict query
 * parser, and a flag selects the rules.
 */
#include "internal/host/http.h"

#include <algorithm>
#include <cctype>

#include "internal/core/text.h"

namespace ostrel::host {

namespace {
Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the percent sign. In "a%4" i is 1 and i + 2 equals the size 3,
      // so this fails before s[i + 2] would be read past the end.
      if (i + 2 >= s.size()) {
        return Unexpected(Errorf("invalid URL escape %q", std::string(s.substr(i))));
      }
      int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Unexpected(Errorf("invalid URL escape %q", std::string(s.substr(i, 3))));
      // "%2F" gives 2 * 16 + 15 = 47, a slash. Decoded bytes are not scanned again, so "%2541"
      // becomes "%41" and not "A".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}
}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    c = upper ? ASCIIToUpper(c) : ASCIIToLower(c);
    // Only the letter after a hyphen, or the first one, is upper case: "WWW-authenticate" becomes
    // "Www-Authenticate".
    upper = c == '-';
  }
  return out;
}

namespace {

// A request's or an answer's usual number of fields: room for them before the first is added.
constexpr size_t kUsualFields = 8;

}  // namespace

void Headers::Set(std::string_view name, std::string_view value) {
  // Removes every field of that name, so one value remains and it moves to the end of the list.
  Del(name);
  Add(name, value);
}
void Headers::Add(std::string_view name, std::string_view value) {
  if (entries_.capacity() == 0) entries_.reserve(kUsualFields);
  entries_.emplace_back(CanonicalHeaderKey(name), value);
}
void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return EqualsIgnoreASCIICase(e.first, name); });
}
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& e : entries_) {
    // The view points into the stored entry and must not be used after the fields change.
    if (EqualsIgnoreASCIICase(e.first, name)) return e.second;
  }
  // A missing field and one with an empty value look the same here; Has tells them apart.
  return {};
}
bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return EqualsIgnoreASCIICase(e.first, name); });
}
std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (EqualsIgnoreASCIICase(e.first, name)) out.push_back(e.second);
  }
  return out;
}

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

namespace {
// The pairs of q; a malformed one is skipped, or with `strict` ends the parse with its error.
Result<std::vector<std::pair<std::string, std::string>>> SplitQuery(std::string_view q, bool strict) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    // q moves on before the empty-part check below; otherwise "a=1&&b=2" would loop forever on its
    // empty part.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first "=" splits: "a=b=c" is "a" with "b=c", and a bare "a" gets an empty value.
    size_t eq = part.find('=');
    auto k = QueryUnescape(part.substr(0, eq));
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (strict && (!k || !v)) return Unexpected(!k ? k.error() : v.error());
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  // Without strict, SplitQuery has no path that returns an error, so the result is dereferenced
  // unchecked.
  return std::move(*SplitQuery(q, false));
}

Result<std::vector<std::pair<std::string, std::string>>> ParseQueryStrict(std::string_view q) {
  return SplitQuery(q, true);
}

std::vector<std::string> HttpRequest::Query(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : ParseQuery(raw_query)) {
    if (k == name) out.push_back(std::move(v));
  }
  return out;
}

void WriteTextError(HttpResponse& resp, int status, std::string_view text) {
  resp.status = status;
  // Set replaces a content type the handler chose earlier; its other header fields stay.
  resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  resp.body = std::string(text) + "\n";
}

}  // namespace ostrel::host
