// 4-wide forms of the filterbank kernels.
#include "audioenc/subband.h"

#include <xmmintrin.h>

const float *subband_cos_matrix();

void subband_window_sum_sse(const float *x, int off, const float *w, float y[64]) {
  for (int k = 0; k < 64; k += 4) {
    __m128 acc = _mm_setzero_ps();
    for (int j = 0; j < 8; j++) {
      // off is a multiple of 32, so four neighbouring lanes never wrap.
      const __m128 xv = _mm_load_ps(x + ((off + k + 64 * j) & 511));
      acc = _mm_add_ps(acc, _mm_mul_ps(xv, _mm_load_ps(w + k + 64 * j)));
    }
    _mm_storeu_ps(y + k, acc);
  }
}

void fast_dct32_sse(const float a[32], float out[32]) {
  const float *m = subband_cos_matrix();
  __m128 acc[8];
  for (int g = 0; g < 8; g++) acc[g] = _mm_setzero_ps();
  for (int r = 0; r < 32; r++) {
    const __m128 av = _mm_set1_ps(a[r]);
    const float *row = m + 32 * r;
    for (int g = 0; g < 8; g++) acc[g] = _mm_add_ps(acc[g], _mm_mul_ps(av, _mm_load_ps(row + 4 * g)));
  }
  for (int g = 0; g < 8; g++) _mm_storeu_ps(out + 4 * g, acc[g]);
}
