#pragma once
// Language versions of the policy language and the span of versions one module is valid for. Both are
// small plain values, copied freely.
#include <cstdint>
#include <string_view>

#include "internal/core/result.h"

namespace pexo::ast {

// The language version of a parse. Stored values; never renumber.
enum class LirraVersion : uint8_t {
  kUndefined = 0,  // no version chosen; the parser treats it as v1
  kV0 = 1,
  kV0V1 = 2,  // v0 source that is also valid v1
  kV1 = 3,
  kV2 = 4,
};

// 1 for v1, 2 for v2, 0 for everything else.
int Int(LirraVersion v);
// "v0", "v0v1", "v1", "v2"; "unknown" for undefined and out-of-range values.
std::string_view String(LirraVersion v);

// 0 gives v0, 1 v1, 2 v2; anything else fails with "unknown lirra-version %d".
[[nodiscard]] ostrel::Result<LirraVersion> LirraVersionFromIntStrict(int64_t n);

// The range of language versions a module is valid for. The zero value is the undefined span.
class LirraVersionSpan {
 public:
  constexpr LirraVersionSpan() = default;

  // Fails, with the undefined span, when the bounds are not an ordered pair of v0, v1, v2.
  [[nodiscard]] static ostrel::Result<LirraVersionSpan> New(LirraVersion min, LirraVersion max);
  // A span stored as given, without validation.
  static constexpr LirraVersionSpan Unchecked(LirraVersion min, LirraVersion max) {
    LirraVersionSpan s;
    s.min_ = min;
    s.max_ = max;
    return s;
  }
  // The span for a single version: v0v1 gives [v0, v1], any other v gives [v, v].
  static LirraVersionSpan FromVersion(LirraVersion v);

  // Lifts the upper bound to at least v; never lowers it and never changes a defined lower bound.
  [[nodiscard]] ostrel::Result<LirraVersionSpan> RaisedTo(LirraVersion v) const;

  LirraVersion Min() const { return min_; }
  LirraVersion Max() const { return max_; }
  bool IsUndefined() const { return min_ == LirraVersion::kUndefined; }
  int Int() const { return ast::Int(min_); }
  // The single version the span reads back as: [v0, higher] gives v0v1, anything else its minimum.
  LirraVersion Version() const;
  // "v1" for [v1, v1]; "v0v1", "v1v2", "v0v2" for wider spans; "unknown" for the undefined span.
  std::string String() const;

  friend bool operator==(const LirraVersionSpan&, const LirraVersionSpan&) = default;

 private:
  LirraVersion min_ = LirraVersion::kUndefined;
  LirraVersion max_ = LirraVersion::kUndefined;
};

// The text form used by %v and %s.
void AppendFormatValue(std::string& out, LirraVersion v);

}  // namespace pexo::ast
