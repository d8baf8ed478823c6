// Semantic version built-ins: semver.compare orders two versions by Semantic Versioning 2.0.0
// precedence (build metadata ignored), semver.is_valid tells whether a value is a version.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexo/topdown/builtins/values.h"
#include "pexo/topdown/support/builtins.h"

namespace pexo::topdown::builtins {
namespace {

using ast::TermPtr;
using ostrel::Status;

// Parses version strings into three numbers plus pre-release and metadata text, then orders them
// or reports whether they are valid. Both built-ins go through ParseSemVer, so they accept the
// same strings. The text fields are views into the operand's string, which must outlive the
// struct; nothing is copied. Comparison relies on what parsing has already enforced: identifiers
// are not empty, and numeric ones in a pre-release have no leading zeros.
struct SemVer {
  uint64_t Major = 0;
  uint64_t Minor = 0;
  uint64_t Patch = 0;
  std::string_view PreRelease;
  std::string_view Metadata;
};

// True for an empty string, so callers must rule that out first.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// One or more dot-separated identifiers of ASCII letters, digits and "-"; in a pre-release no
// numeric identifier may have a leading zero.
bool ValidIdentifiers(std::string_view s, bool preRelease) {
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches a leading, trailing or doubled dot: in "a..b" the second identifier is empty.
    if (id.empty()) return false;
    for (char c : id) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    // "01" is refused in a pre-release, while "0" and "0a" pass; in build metadata "01" passes
    // too.
    if (preRelease && id.size() > 1 && id[0] == '0' && AllDigits(id)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Nothing but plain decimal digits gets through: no sign, no blank, no leading zero except "0"
// itself. A value past 64 bits, such as 18446744073709551616, makes the version invalid instead of
// wrapping.
std::optional<uint64_t> ParseComponent(std::string_view s) {
  if (s.empty() || !AllDigits(s)) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

std::optional<SemVer> ParseSemVer(std::string_view s) {
  SemVer v;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  // The plus must be cut off before the dash is looked for, since metadata may contain dashes:
  // "1.0.0+a-b" has metadata "a-b" and no pre-release.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    v.Metadata = s.substr(plus + 1);
    if (!ValidIdentifiers(v.Metadata, false)) return std::nullopt;
    s = s.substr(0, plus);
  }
  // The first dash ends the numbers and later ones belong to the pre-release, so "1.0.0-a-b"
  // yields "a-b".
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    v.PreRelease = s.substr(dash + 1);
    if (!ValidIdentifiers(v.PreRelease, true)) return std::nullopt;
    s = s.substr(0, dash);
  }
  size_t d1 = s.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  size_t d2 = s.find('.', d1 + 1);
  if (d2 == std::string_view::npos || s.find('.', d2 + 1) != std::string_view::npos) return std::nullopt;
  auto major = ParseComponent(s.substr(0, d1));
  auto minor = ParseComponent(s.substr(d1 + 1, d2 - d1 - 1));
  auto patch = ParseComponent(s.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.Major = *major;
  v.Minor = *minor;
  v.Patch = *patch;
  return v;
}

// string_view::compare promises only the sign of its result, while callers hand on -1, 0 or 1.
int Sign(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

// Numeric identifiers by full value (any length: shorter without leading zeros is smaller).
int CompareIdentifier(std::string_view a, std::string_view b) {
  bool an = AllDigits(a), bn = AllDigits(b);
  if (an && bn) {
    // Without leading zeros the longer number is larger, so "9" sorts before "10"; at equal
    // length, text order is numeric order. No conversion is needed, so length cannot overflow
    // anything.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return Sign(a.compare(b));
  }
  // A numeric identifier sorts before one with letters or dashes: "1" before "alpha".
  if (an) return -1;
  if (bn) return 1;
  return Sign(a.compare(b));
}

int ComparePreRelease(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return 0;
    return a.empty() ? 1 : -1;  // a version without pre-release orders after one with
  }
  for (;;) {
    size_t da = a.find('.'), db = b.find('.');
    int c = CompareIdentifier(a.substr(0, da), b.substr(0, db));
    if (c != 0) return c;
    // All shared identifiers were equal, so the side that runs out first is smaller: "alpha"
    // before "alpha.1". The two positions can be equal here only when both sides have ended.
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) return 0;
      return da == std::string_view::npos ? -1 : 1;
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

// Metadata is left out, so "1.0.0+a" and "1.0.0+b" compare as 0.
int CompareSemVer(const SemVer& a, const SemVer& b) {
  if (a.Major != b.Major) return a.Major < b.Major ? -1 : 1;
  if (a.Minor != b.Minor) return a.Minor < b.Minor ? -1 : 1;
  if (a.Patch != b.Patch) return a.Patch < b.Patch ? -1 : 1;
  return ComparePreRelease(a.PreRelease, b.PreRelease);
}

Status BuiltinSemVerCompare(const BuiltinContext&, std::span<const TermPtr> ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view a, StringOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(std::string_view b, StringOperand(*ops[1]->get(), 2));
  auto va = ParseSemVer(a);
  if (!va) {
    return ostrel::Unexpected(ostrel::Error("operand 1: string " + ops[0]->String() + " is not a valid SemVer"));
  }
  auto vb = ParseSemVer(b);
  if (!vb) {
    return ostrel::Unexpected(ostrel::Error("operand 2: string " + ops[1]->String() + " is not a valid SemVer"));
  }
  return iter(ast::IntNumberTerm(CompareSemVer(*va, *vb)));
}

Status BuiltinSemVerIsValid(const BuiltinContext&, std::span<const TermPtr> ops, BuiltinIter iter) {
  const auto* s = ops[0]->get()->As<ast::StringValue>();
  // A value that is not a string gives false here, whereas semver.compare raises an operand error
  // for it.
  return iter(ast::BooleanTerm(s != nullptr && ParseSemVer(s->text()).has_value()));
}

}  // namespace

void RegisterSemVerBuiltins() {
  RegisterBuiltinFunc("semver.compare", BuiltinSemVerCompare);
  RegisterBuiltinFunc("semver.is_valid", BuiltinSemVerIsValid);
}

}  // namespace pexo::topdown::builtins
