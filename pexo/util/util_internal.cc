/*
 * Measures decimal texts without converting them to numbers, and bounds walks over nested
 * containers by depth and by a set of the containers now open.
 */
#include "pexo/util/util_internal.h"

#include "internal/core/format.h"
#include "pexo/util/json.h"

namespace pexo::util::detail {

namespace {
constexpr int kCycleCheckDepth = 1000;
constexpr int kMaxDepth = 10000;
}  // namespace

DecimalShape ShapeOf(std::string_view t) {
  DecimalShape out;
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  int64_t int_len = 0, lead = -1, index = 0;
  double scale = 1;
  int mant_digits = 0;
  // Leading zeros advance index but add nothing to the mantissa, so the first non-zero digit
  // always lands in the units place.
  auto take = [&](char c) {
    if (lead < 0 && c != '0') lead = index;
    if (lead >= 0 && mant_digits < 17) {
      out.mantissa += (c - '0') * scale;
      scale /= 10;
      ++mant_digits;
    }
    ++index;
  };
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++int_len) take(t[i]);
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) take(t[i]);
  }
  if (lead < 0) return out;
  int64_t exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      // The test comes before the multiplication, so exp stays below 10^13 and cannot overflow,
      // however many digits follow.
      if (exp < 1000000000000LL) exp = exp * 10 + (t[i] - '0');
    }
    if (neg) exp = -exp;
  }
  out.zero = false;
  // For "0.00123e5", int_len is 1, lead is 3 and exp is 5, which gives 2: the value is 1.23 ×
  // 10^2.
  out.adjusted = int_len - 1 - lead + exp;
  return out;
}

ostrel::Status ContainerGuard::Enter(const void* storage, const Native& v, int depth) {
  if (depth >= kMaxDepth) {
    return ostrel::Unexpected(NewLimitError(ostrel::Format("json: exceeded max depth of %d", kMaxDepth)));
  }
  if (depth < kCycleCheckDepth) return ostrel::OkStatus();
  if (seen_ == nullptr) seen_ = std::make_unique<std::unordered_set<const void*>>();
  // After a failed Enter, Leave must not be called: it would erase the entry of the outer
  // container still being walked.
  if (!seen_->insert(storage).second) {
    return ostrel::Unexpected(ostrel::Errorf("json: unsupported value: encountered a cycle via %T", v));
  }
  return ostrel::OkStatus();
}

void ContainerGuard::Leave(const void* storage, int depth) {
  // Needs the depth given to Enter. Erasing here lets one container appear twice side by side
  // without counting as a cycle.
  if (depth >= kCycleCheckDepth) seen_->erase(storage);
}

}  // namespace pexo::util::detail
