/*
 * Both sums for b are stored before the next b reads eb and cb, so outputs must not overlap
 * inputs.
 */
#include "audioenc/psyspread.h"

void psy_spread_plain(const float *s3t, int stride, const float *eb, const float *cb, float *ecb,
                      float *ctb, int n) {
  for (int b = 0; b < n; ++b) {
    float se = 0.0f, sc = 0.0f;
    for (int k = 0; k < n; ++k) {
      se += s3t[k * stride + b] * eb[k];
      sc += s3t[k * stride + b] * cb[k];
    }
    ecb[b] = se;
    ctb[b] = sc;
  }
}
