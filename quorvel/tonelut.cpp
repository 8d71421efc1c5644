// Table look-up rows of the tone effect, plain form.
#include "quorvel/kernels.h"

void QuorvelLut1Plain(uint8_t *dst, const uint8_t *src, int n, const uint8_t *lut) {
  for (int i = 0; i < n; i++) dst[i] = lut[src[i]];
}

void QuorvelLut4Plain(uint8_t *dst, const uint8_t *src, int begin, int end, const uint8_t *const *luts) {
  for (int b = begin; b < end; b++) dst[b] = luts[b & 3][src[b]];
}
