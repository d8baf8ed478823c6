#pragma once
// The pieces of the compact encoding that the builder (doc.cc) and the JSON text reader (doc_json.cc),
// which writes into the builder's buffers itself, both write: lengths and container tables.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pexo::util::doc_detail {

// The most bytes that WriteTable writes beyond the table, and entries that it reads beyond its last.
inline constexpr size_t kTableOverrun = 16;

// A length (LEB128) at p; the place after it.
[[gnu::always_inline]] inline uint8_t* PutLength(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

// The table of a container at p: per entry, header - offs[i] in `width` (1, 2 or 4) bytes, which holds
// every such distance of the container. Works 16 bytes at a time: up to kTableOverrun bytes after the
// table are overwritten, and up to kTableOverrun entries after the n-th are read.
[[gnu::always_inline]] inline void WriteTable(uint8_t* p, uint32_t header, const uint32_t* offs, size_t n,
                                              size_t width) {
#if defined(__SSE2__)
  const __m128i h = _mm_set1_epi32(static_cast<int>(header));
  auto at = [&](size_t i) { return _mm_sub_epi32(h, _mm_loadu_si128(reinterpret_cast<const __m128i*>(offs + i))); };
  switch (width) {
    case 1:
      // Distances of up to 0xFF: packing with saturation keeps them.
      for (size_t i = 0; i < n; i += 16) {
        const __m128i lo = _mm_packs_epi32(at(i), at(i + 4));
        const __m128i hi = _mm_packs_epi32(at(i + 8), at(i + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), _mm_packus_epi16(lo, hi));
      }
      return;
    case 2: {
      // Distances of up to 0xFFFF, moved into the signed range for the packing and back.
      const __m128i bias32 = _mm_set1_epi32(0x8000);
      const __m128i bias16 = _mm_set1_epi16(static_cast<int16_t>(0x8000));
      for (size_t i = 0; i < n; i += 8) {
        const __m128i x = _mm_packs_epi32(_mm_sub_epi32(at(i), bias32), _mm_sub_epi32(at(i + 4), bias32));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 2 * i), _mm_xor_si128(x, bias16));
      }
      return;
    }
    default:
      for (size_t i = 0; i < n; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 4 * i), at(i));
      return;
  }
#else
  for (size_t i = 0; i < n; ++i) {
    const uint32_t v = header - offs[i];
    if (width == 1) {
      p[i] = static_cast<uint8_t>(v);
    } else if (width == 2) {
      const auto x = static_cast<uint16_t>(v);
      std::memcpy(p + 2 * i, &x, 2);
    } else {
      std::memcpy(p + 4 * i, &v, 4);
    }
  }
#endif
}

}  // namespace pexo::util::doc_detail
