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
  // 2^23 + the first index that gives more than 0: every smaller sum is an
  // index whose table value is 0.
  const __m128 zero_below = _mm_set1_ps(8388608.0f + (float)l3_quant_zero_limit());
  const __m128 low = bits(0x7FFu);
  alignas(16) int32_t k[4];
  uint32_t m = 0;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 p = _mm_mul_ps(_mm_andnot_ps(sign, _mm_loadu_ps(xr + i)), scaled);
    const int inside = _mm_movemask_ps(_mm_cmplt_ps(p, limit));
    if (inside != 15) {
      for (int j = 0; j < 4; ++j) {
        const uint32_t v = l3_quantize_line(xr[i + j], s);
        ix[i + j] = v;
        m = v > m ? v : m;
      }
      continue;
    }
    const __m128 t = _mm_add_ps(p, magic);
    if (_mm_movemask_ps(_mm_cmplt_ps(t, zero_below)) == 15) {
      ix[i] = ix[i + 1] = ix[i + 2] = ix[i + 3] = 0;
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
  return m;
}
