// 4-wide form of the Layer III quantiser. The index of the table is found
// without leaving the vector unit: adding 2^23 to a product below 2^22
// rounds it to an integer in the current rounding mode, exactly as the
// conversion of the plain form does, and leaves that integer in the low
// mantissa bits.
#include "audioenc/l3quant.h"

#include <cstring>
#include <xmmintrin.h>

namespace {
inline __m128 bits(uint32_t v) {
  float f;
  std::memcpy(&f, &v, sizeof f);
  return _mm_set1_ps(f);
}
} // namespace

uint32_t l3_quantize_sse(const float *xr, uint32_t *ix, int n, float s) {
  const int32_t *table = l3_quant_table();
  const __m128 scaled = _mm_set1_ps(32.0f * s);
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128 limit = _mm_set1_ps(2047.5f);
  const __m128 magic = _mm_set1_ps(8388608.0f);
  // 2^23 + the first index that quantises to 1, 2, 3 and 4: below the
  // fourth, a value is the count of the first three that it reaches.
  const __m128 to1 = _mm_set1_ps(8388608.0f + (float)l3_quant_value_limit(1));
  const __m128 to2 = _mm_set1_ps(8388608.0f + (float)l3_quant_value_limit(2));
  const __m128 to3 = _mm_set1_ps(8388608.0f + (float)l3_quant_value_limit(3));
  const __m128 to4 = _mm_set1_ps(8388608.0f + (float)l3_quant_value_limit(4));
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 low = bits(0x7FFu);
  alignas(16) int32_t k[4];
  __m128 small_max = _mm_setzero_ps();
  uint32_t m = 0;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 p = _mm_mul_ps(_mm_andnot_ps(sign, _mm_loadu_ps(xr + i)), scaled);
    const int inside = _mm_movemask_ps(_mm_cmplt_ps(p, limit));
    const __m128 t = _mm_add_ps(p, magic);
    if (inside != 15) {
      // Lanes past the table take the power path; the others still read it.
      _mm_store_ps(reinterpret_cast<float *>(k), _mm_and_ps(t, low));
      for (int j = 0; j < 4; ++j) {
        const uint32_t v = (inside >> j) & 1 ? (uint32_t)table[k[j]] : l3_quantize_line(xr[i + j], s);
        ix[i + j] = v;
        m = v > m ? v : m;
      }
      continue;
    }
    if (_mm_movemask_ps(_mm_cmplt_ps(t, to1)) == 15) {
      ix[i] = ix[i + 1] = ix[i + 2] = ix[i + 3] = 0;
      continue;
    }
    if (_mm_movemask_ps(_mm_cmplt_ps(t, to4)) == 15) {
      const __m128 v = _mm_add_ps(_mm_add_ps(_mm_and_ps(_mm_cmpge_ps(t, to1), one), _mm_and_ps(_mm_cmpge_ps(t, to2), one)),
                                  _mm_and_ps(_mm_cmpge_ps(t, to3), one));
      small_max = _mm_max_ps(small_max, v);
      // 0..3 as integers, in the low mantissa bits of 2^23 + v.
      _mm_storeu_ps(reinterpret_cast<float *>(ix + i), _mm_and_ps(_mm_add_ps(v, magic), low));
      continue;
    }
    _mm_store_ps(reinterpret_cast<float *>(k), _mm_and_ps(t, low));
    for (int j = 0; j < 4; ++j) {
      const uint32_t v = (uint32_t)table[k[j]];
      ix[i + j] = v;
      m = v > m ? v : m;
    }
  }
  for (; i < n; ++i) {
    const uint32_t v = l3_quantize_line(xr[i], s);
    ix[i] = v;
    m = v > m ? v : m;
  }
  small_max = _mm_max_ps(small_max, _mm_movehl_ps(small_max, small_max));
  small_max = _mm_max_ss(small_max, _mm_shuffle_ps(small_max, small_max, _MM_SHUFFLE(1, 1, 1, 1)));
  const uint32_t sm = (uint32_t)_mm_cvtss_f32(small_max);
  return sm > m ? sm : m;
}
