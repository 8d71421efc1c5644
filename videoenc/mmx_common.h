#pragma once
// 64-bit register helpers shared by the MMX and integer-SSE kernels. They
// have internal linkage on purpose: each kernel file is built for its own
// instruction set, and one file's copy must never stand in for another's.
#include <mmintrin.h>

#include <cstdint>
#include <cstring>

namespace {
inline __m64 Load8(const uint8_t *p) {
  __m64 v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void Store8(uint8_t *p, __m64 v) { std::memcpy(p, &v, 8); }

// Rounded sums on 16-bit lanes: (a + b + 1) >> 1 and (a + b + c + d + 2) >> 2.
inline __m64 Avg2(__m64 a, __m64 b) {
  const __m64 z = _mm_setzero_si64(), one = _mm_set1_pi16(1);
  __m64 lo = _mm_srli_pi16(_mm_add_pi16(_mm_add_pi16(_mm_unpacklo_pi8(a, z), _mm_unpacklo_pi8(b, z)), one), 1);
  __m64 hi = _mm_srli_pi16(_mm_add_pi16(_mm_add_pi16(_mm_unpackhi_pi8(a, z), _mm_unpackhi_pi8(b, z)), one), 1);
  return _mm_packs_pu16(lo, hi);
}
inline __m64 Avg4(__m64 a, __m64 b, __m64 c, __m64 d) {
  const __m64 z = _mm_setzero_si64(), two = _mm_set1_pi16(2);
  __m64 lo = _mm_add_pi16(_mm_add_pi16(_mm_unpacklo_pi8(a, z), _mm_unpacklo_pi8(b, z)),
                          _mm_add_pi16(_mm_unpacklo_pi8(c, z), _mm_unpacklo_pi8(d, z)));
  __m64 hi = _mm_add_pi16(_mm_add_pi16(_mm_unpackhi_pi8(a, z), _mm_unpackhi_pi8(b, z)),
                          _mm_add_pi16(_mm_unpackhi_pi8(c, z), _mm_unpackhi_pi8(d, z)));
  return _mm_packs_pu16(_mm_srli_pi16(_mm_add_pi16(lo, two), 2), _mm_srli_pi16(_mm_add_pi16(hi, two), 2));
}
} // namespace
