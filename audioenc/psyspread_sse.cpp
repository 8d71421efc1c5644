// 4-wide form of the model's spreading: four partitions at a time, each
// lane summing its own partition's terms in the plain form's order.
#include "audioenc/psyspread.h"

#include <xmmintrin.h>

void psy_spread_sse(const float *s3t, int stride, const float *eb, const float *cb, float *ecb,
                    float *ctb, int n) {
  for (int b = 0; b < n; b += 4) {
    __m128 se = _mm_setzero_ps(), sc = _mm_setzero_ps();
    for (int k = 0; k < n; ++k) {
      const __m128 s = _mm_loadu_ps(s3t + k * stride + b);
      se = _mm_add_ps(se, _mm_mul_ps(s, _mm_set1_ps(eb[k])));
      sc = _mm_add_ps(sc, _mm_mul_ps(s, _mm_set1_ps(cb[k])));
    }
    if (b + 4 <= n) {
      _mm_storeu_ps(ecb + b, se);
      _mm_storeu_ps(ctb + b, sc);
    } else {
      alignas(16) float e[4], c[4];
      _mm_store_ps(e, se);
      _mm_store_ps(c, sc);
      for (int j = 0; b + j < n; ++j) {
        ecb[b + j] = e[j];
        ctb[b + j] = c[j];
      }
    }
  }
}
