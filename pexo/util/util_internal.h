#pragma once
// Helpers shared by the files of the utility package.

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "internal/core/result.h"
#include "pexo/util/native.h"

namespace pexo::util::detail {

// The shape of a decimal text (an optional sign, digits with an optional fraction, an optional
// exponent; the grammar is not checked): zero or not, and for non-zero values the exponent of the
// leading digit (value = m × 10^adjusted, 1 ≤ m < 10) and m from up to 17 leading digits. Exponents
// saturate far beyond any bound of interest.
struct DecimalShape {
  bool zero = true;
  int64_t adjusted = 0;
  double mantissa = 0;
};
DecimalShape ShapeOf(std::string_view text);

// Guards a walk over nested lists and maps: ends it with an error beyond 10000 levels, and from depth
// 1000 on checks each container against those being walked, so that a container holding itself ends
// with "json: unsupported value: encountered a cycle via %T". Ordinary documents pay for no set.
class ContainerGuard {
 public:
  [[nodiscard]] ostrel::Status Enter(const void* storage, const Native& v, int depth);
  void Leave(const void* storage, int depth);

 private:
  std::unique_ptr<std::unordered_set<const void*>> seen_;
};

}  // namespace pexo::util::detail
