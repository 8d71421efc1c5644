// 4-wide forms of the filterbank kernels.
#include "audioenc/subband.h"

#include <xmmintrin.h>

const float *subband_cos_matrix();

void subband_window_sum_sse(const float *x, int off, const float *w, float y[64]) {
  if (off & 3) {
    // Lanes would wrap inside a vector; only whole-call offsets are 4-wide.
    subband_window_sum_plain(x, off, w, y);
    return;
  }
  for (int k = 0; k < 64; k += 4) {
    __m128 acc = _mm_setzero_ps();
    for (int j = 0; j < 8; j++) {
      // off is a multiple of 32, so four neighbouring lanes never wrap.
      const __m128 xv = _mm_loadu_ps(x + ((off + k + 64 * j) & 511));
      acc = _mm_add_ps(acc, _mm_mul_ps(xv, _mm_loadu_ps(w + k + 64 * j)));
    }
    _mm_storeu_ps(y + k, acc);
  }
}

void fast_dct32_sse(const float a[32], float out[32]) {
  const float *m = subband_cos_matrix();
  // Eight named accumulators so that they stay in registers.
  __m128 c0 = _mm_setzero_ps(), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0, c6 = c0, c7 = c0;
  for (int r = 0; r < 32; r++) {
    const __m128 av = _mm_set1_ps(a[r]);
    const float *row = m + 32 * r;
    c0 = _mm_add_ps(c0, _mm_mul_ps(av, _mm_load_ps(row + 0)));
    c1 = _mm_add_ps(c1, _mm_mul_ps(av, _mm_load_ps(row + 4)));
    c2 = _mm_add_ps(c2, _mm_mul_ps(av, _mm_load_ps(row + 8)));
    c3 = _mm_add_ps(c3, _mm_mul_ps(av, _mm_load_ps(row + 12)));
    c4 = _mm_add_ps(c4, _mm_mul_ps(av, _mm_load_ps(row + 16)));
    c5 = _mm_add_ps(c5, _mm_mul_ps(av, _mm_load_ps(row + 20)));
    c6 = _mm_add_ps(c6, _mm_mul_ps(av, _mm_load_ps(row + 24)));
    c7 = _mm_add_ps(c7, _mm_mul_ps(av, _mm_load_ps(row + 28)));
  }
  _mm_storeu_ps(out + 0, c0);
  _mm_storeu_ps(out + 4, c1);
  _mm_storeu_ps(out + 8, c2);
  _mm_storeu_ps(out + 12, c3);
  _mm_storeu_ps(out + 16, c4);
  _mm_storeu_ps(out + 20, c5);
  _mm_storeu_ps(out + 24, c6);
  _mm_storeu_ps(out + 28, c7);
}
