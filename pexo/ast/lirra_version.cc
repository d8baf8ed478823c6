/*
 * Converts language versions to and from numbers and texts, and builds and widens version spans.
 * New checks bounds by their Ordinal, because the stored enum values put v0v1 between v0 and v1
 * although it cannot be a bound. RaisedTo settles the special targets first, then leaves the
 * remaining checks and errors to New.
 */
#include "pexo/ast/lirra_version.h"

#include <string>

#include "internal/core/error.h"

namespace pexo::ast {
namespace {

// Position of a version among valid span bounds; -1 for everything that is not v0, v1 or v2.
int Ordinal(LirraVersion v) {
  switch (v) {
    case LirraVersion::kV0:
      return 0;
    case LirraVersion::kV1:
      return 1;
    case LirraVersion::kV2:
      return 2;
    default:
      return -1;
  }
}

}  // namespace

int Int(LirraVersion v) {
  switch (v) {
    case LirraVersion::kV1:
      return 1;
    case LirraVersion::kV2:
      return 2;
    default:
      return 0;
  }
}

std::string_view String(LirraVersion v) {
  switch (v) {
    case LirraVersion::kV0:
      return "v0";
    case LirraVersion::kV0V1:
      return "v0v1";
    case LirraVersion::kV1:
      return "v1";
    case LirraVersion::kV2:
      return "v2";
    default:
      return "unknown";
  }
}

void AppendFormatValue(std::string& out, LirraVersion v) { out += String(v); }

ostrel::Result<LirraVersion> LirraVersionFromIntStrict(int64_t n) {
  // The number is a version, not a stored enum value: 1 gives kV1, which is stored as 3.
  switch (n) {
    case 0:
      return LirraVersion::kV0;
    case 1:
      return LirraVersion::kV1;
    case 2:
      return LirraVersion::kV2;
    default:
      return ostrel::Unexpected(ostrel::Errorf("unknown lirra-version %d", n));
  }
}

ostrel::Result<LirraVersionSpan> LirraVersionSpan::New(LirraVersion min, LirraVersion max) {
  if (min == LirraVersion::kUndefined) {
    if (max == LirraVersion::kUndefined) return LirraVersionSpan();
    return ostrel::Unexpected(
        ostrel::Errorf("invalid lirra-version span [%s, %s]: undefined min", ast::String(min), ast::String(max)));
  }
  // Must come before the Ordinal check, which would reject the undefined maximum as -1.
  if (max == LirraVersion::kUndefined) max = min;
  if (Ordinal(min) < 0 || Ordinal(max) < 0) {
    return ostrel::Unexpected(ostrel::Errorf("invalid lirra-version span [%s, %s]: bounds must be v0, v1 or v2",
                                             ast::String(min), ast::String(max)));
  }
  if (Ordinal(max) < Ordinal(min)) {
    return ostrel::Unexpected(
        ostrel::Errorf("invalid lirra-version span [%s, %s]: min > max", ast::String(min), ast::String(max)));
  }
  return Unchecked(min, max);
}

LirraVersionSpan LirraVersionSpan::FromVersion(LirraVersion v) {
  if (v == LirraVersion::kV0V1) return Unchecked(LirraVersion::kV0, LirraVersion::kV1);
  return Unchecked(v, v);
}

ostrel::Result<LirraVersionSpan> LirraVersionSpan::RaisedTo(LirraVersion v) const {
  if (v == LirraVersion::kUndefined) return *this;
  if (v == LirraVersion::kV0V1) {
    if (IsUndefined()) return Unchecked(LirraVersion::kV0, LirraVersion::kV1);
    // From v0, a v0v1 target asks for no more than v1. Any other minimum keeps v0v1 as it is, and
    // New then refuses it.
    if (min_ == LirraVersion::kV0) v = LirraVersion::kV1;
  }
  if (IsUndefined()) return New(v, v);
  // Without this step the -1 would compare as lower than a valid maximum, and a bad target would
  // return the span unchanged instead of an error.
  if (Ordinal(v) < 0) return New(min_, v);
  if (Ordinal(max_) > Ordinal(v)) return *this;
  return New(min_, v);
}

LirraVersion LirraVersionSpan::Version() const {
  // Only a minimum of v0 with a different maximum goes on to v0v1, so [v0, v2] reads back as v0v1
  // and its upper bound is lost.
  if (min_ == max_ || min_ != LirraVersion::kV0) return min_;
  return LirraVersion::kV0V1;
}

std::string LirraVersionSpan::String() const {
  if (min_ == max_) return std::string(ast::String(min_));
  return std::string(ast::String(min_)) + std::string(ast::String(max_));
}

}  // namespace pexo::ast
