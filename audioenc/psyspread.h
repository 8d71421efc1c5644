#pragma once
// The spreading of the Layer III model: for b < n,
//   ecb[b] = sum_k s3t[k stride + b] eb[k],  ctb[b] = sum_k s3t[k stride + b] cb[k],
// each summed in order of k from 0 to n - 1; s3t is the spreading function
// stored by columns (s3t[k stride + b] spreads partition k into b), stride
// a multiple of 4, at least n rounded up to 4, with zeros in the rows'
// padding. The 4-wide form gives the plain form's floats on an SSE build
// and agrees within rounding with an x87 one.
void psy_spread_plain(const float *s3t, int stride, const float *eb, const float *cb, float *ecb,
                      float *ctb, int n);
void psy_spread_sse(const float *s3t, int stride, const float *eb, const float *cb, float *ecb,
                    float *ctb, int n);
