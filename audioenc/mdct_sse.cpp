// 4-wide form of the long block's transform: lane j of each sum holds the
// plain form's partial sum j, so the results are the same floats.
#include "audioenc/mdct.h"

#include <xmmintrin.h>

void mdct_long_sse(const float in[36], const float win[36], const float *cos, float out[18]) {
  __m128 z[9];
  for (int j = 0; j < 9; ++j)
    z[j] = _mm_mul_ps(_mm_loadu_ps(in + 4 * j), _mm_loadu_ps(win + 4 * j));
  for (int m = 0; m < 18; ++m) {
    const float *c = cos + 36 * m;
    __m128 acc = _mm_setzero_ps();
    for (int j = 0; j < 9; ++j)
      acc = _mm_add_ps(acc, _mm_mul_ps(z[j], _mm_loadu_ps(c + 4 * j)));
    // (s0 + s1) + (s2 + s3)
    const __m128 pairs = _mm_add_ps(acc, _mm_shuffle_ps(acc, acc, _MM_SHUFFLE(2, 3, 0, 1)));
    _mm_store_ss(out + m, _mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
  }
}
