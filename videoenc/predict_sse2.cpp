// SSE2 form of CopyPrediction: a 16 x 16 block to a 16-byte aligned
// destination; other shapes take the plain form.
#include <emmintrin.h>

#include <cstdint>

#include "videoenc/predict.h"

M2V_DECLARE_PREDICT(CopyPrediction_sse2) {
  uint8_t *d = g_Predict.worker ? dst + x + (ptrdiff_t)y * lx2 : dst;
  if (w != 16 || h != 16 || ((uintptr_t)d & 15) || (lx2 & 15))
    return CopyPrediction_plain(src, dst, lx, lx2, w, h, x, y, dx, dy, average);
  const uint8_t *s = src + (x + (dx >> 1)) + (ptrdiff_t)(y + (dy >> 1)) * lx;
  for (int r = 0; r < 16; ++r, s += lx, d += lx2) {
    __m128i p = _mm_loadu_si128((const __m128i *)s);
    if (average) p = _mm_avg_epu8(_mm_load_si128((const __m128i *)d), p);
    _mm_store_si128((__m128i *)d, p);
  }
}
