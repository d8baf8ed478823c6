#pragma once
// Text equality for the lookups on the evaluator's hot paths: two texts that share their storage (one
// value reached twice) are equal without a comparison, and short texts are compared in place rather
// than through a library call.
#include <cstdint>
#include <cstring>
#include <string_view>

namespace pexo::ast {

namespace same_text_detail {
inline uint64_t Word(const char* p) {
  uint64_t w = 0;
  std::memcpy(&w, p, 8);
  return w;
}
inline uint32_t Half(const char* p) {
  uint32_t w = 0;
  std::memcpy(&w, p, 4);
  return w;
}
}  // namespace same_text_detail

inline bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  using same_text_detail::Half;
  using same_text_detail::Word;
  const char* x = a.data();
  const char* y = b.data();
  if (x == y) return true;
  const size_t n = a.size();
  if (n > 32) return std::memcmp(x, y, n) == 0;
  if (n >= 8) {
    // Whole words, then the last word (which may overlap the one before).
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (Word(x + i) != Word(y + i)) return false;
    }
    return Word(x + n - 8) == Word(y + n - 8);
  }
  if (n >= 4) return Half(x) == Half(y) && Half(x + n - 4) == Half(y + n - 4);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

}  // namespace pexo::ast
