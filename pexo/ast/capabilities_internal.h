#pragma once
// Helpers of the capabilities record that only the catalogue and its tests use.
#include <string>

namespace pexo::ast::detail {

// A semantic version: major, minor and patch numbers and an optional pre-release text.
struct SemVer {
  int Major = 0;
  int Minor = 0;
  int Patch = 0;
  std::string PreRelease;

  // Semantic Versioning 2.0.0 precedence: -1, 0 or 1. A pre-release sorts before its release;
  // pre-release identifiers compare numerically when both are digits, else byte-wise, and numeric ones
  // sort first.
  int Compare(const SemVer& other) const;
  // "1.12.0", "0.25.0-rc2".
  std::string String() const;
};

}  // namespace pexo::ast::detail
