#pragma once
// A fast hash of short texts (type names, ids, relation names) for the in-memory tables of checks: a
// few multiplies per eight bytes, with fixed-size loads only; and their comparison, inline.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace ostrel::azm::hash {

inline uint64_t Mix(uint64_t h, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // Loads of fixed sizes only: the last (overlapping) eight, four or the first, middle and last bytes.
  auto load8 = [](const unsigned char* q) {
    uint64_t v;
    std::memcpy(&v, q, 8);
    return v;
  };
  auto load4 = [](const unsigned char* q) {
    uint32_t v;
    std::memcpy(&v, q, 4);
    return uint64_t{v};
  };
  uint64_t v;
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      h = (h ^ load8(p + i)) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    v = load8(p + n - 8);
  } else if (n >= 4) {
    v = load4(p) << 32 | load4(p + n - 4);
  } else if (n > 0) {
    v = uint64_t{p[0]} << 16 | uint64_t{p[n >> 1]} << 8 | p[n - 1];
  } else {
    v = 0;
  }
  // The length goes in after a round of its own: texts of different lengths whose loads agree (the
  // short forms repeat bytes) still part.
  h = (h ^ v) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 31) ^ n) * 0x94D049BB133111EBull;
  return h ^ (h >> 29);
}

// The hash of a sequence of texts (a text's length takes part, so ("ab", "c") and ("a", "bc") differ).
template <class... S>
uint64_t Of(const S&... parts) {
  uint64_t h = 0;
  ((h = Mix(h, parts)), ...);
  return h ^ (h >> 32);
}

// Whether two texts are equal: for the short names and ids of checks, without a call into the C
// library for each comparison.
[[gnu::always_inline]] inline bool Equal(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (a.data() == b.data()) return true;
  const char* p = a.data();
  const char* q = b.data();
  // Loads of fixed sizes only, as in Mix: eight bytes at a time and the last (overlapping) eight;
  // the first and last four; or single bytes.
  auto same8 = [](const char* x, const char* y) {
    uint64_t u, v;
    std::memcpy(&u, x, 8);
    std::memcpy(&v, y, 8);
    return u == v;
  };
  auto same4 = [](const char* x, const char* y) {
    uint32_t u, v;
    std::memcpy(&u, x, 4);
    std::memcpy(&v, y, 4);
    return u == v;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (!same8(p + i, q + i)) return false;
    }
    return same8(p + n - 8, q + n - 8);
  }
  if (n >= 4) return same4(p, q) && same4(p + n - 4, q + n - 4);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

}  // namespace ostrel::azm::hash
