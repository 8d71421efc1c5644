// Integer-SSE forms of the prediction kernels: pavgb for the two-sample and
// destination averages, 16-bit lanes for the four-sample value (two stacked
// byte averages would round twice). Two rows at a time.
#include <xmmintrin.h>

#include <cstring>

#include "videoenc/predict.h"

#include "videoenc/mmx_common.h"

namespace {
inline void Row(const uint8_t *s, uint8_t *d, int w, int lx, int xh, int yh, int average) {
  for (int c = 0; c < w; c += 8) {
    __m64 p = Load8(s + c);
    if (xh && yh)
      p = Avg4(p, Load8(s + c + 1), Load8(s + c + lx), Load8(s + c + lx + 1));
    else if (xh)
      p = _mm_avg_pu8(p, Load8(s + c + 1));
    else if (yh)
      p = _mm_avg_pu8(p, Load8(s + c + lx));
    if (average) p = _mm_avg_pu8(Load8(d + c), p);
    Store8(d + c, p);
  }
}
} // namespace

M2V_DECLARE_PREDICT(PredictComponent_isse) {
  if (w % 8) return PredictComponent_plain(src, dst, lx, lx2, w, h, x, y, dx, dy, average);
  const uint8_t *s = src + (x + (dx >> 1)) + (ptrdiff_t)(y + (dy >> 1)) * lx;
  uint8_t *d = g_Predict.worker ? dst + x + (ptrdiff_t)y * lx2 : dst;
  const int xh = dx & 1, yh = dy & 1;
  int r = 0;
  for (; r + 1 < h; r += 2, s += 2 * lx, d += 2 * lx2) {
    Row(s, d, w, lx, xh, yh, average);
    Row(s + lx, d + lx2, w, lx, xh, yh, average);
  }
  if (r < h) Row(s, d, w, lx, xh, yh, average);
  _mm_empty();
}

M2V_DECLARE_PREDICT(CopyPrediction_isse) {
  if (w % 8) return CopyPrediction_plain(src, dst, lx, lx2, w, h, x, y, dx, dy, average);
  const uint8_t *s = src + (x + (dx >> 1)) + (ptrdiff_t)(y + (dy >> 1)) * lx;
  uint8_t *d = g_Predict.worker ? dst + x + (ptrdiff_t)y * lx2 : dst;
  for (int r = 0; r < h; ++r, s += lx, d += lx2) Row(s, d, w, lx, 0, 0, average);
  _mm_empty();
}
