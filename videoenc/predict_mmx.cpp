// MMX forms of the prediction kernels: eight columns at a time on 16-bit
// lanes; the same samples as the plain forms.
#include <mmintrin.h>

#include <cstring>

#include "videoenc/predict.h"

#include "videoenc/mmx_common.h"

// Builds predictions eight bytes a step, interpolating at half-sample positions or copying whole
// samples, and optionally averages the result into what dst already holds. Widths that are not a
// multiple of 8 go to the plain kernels.
M2V_DECLARE_PREDICT(PredictComponent_mmx) {
  if (w % 8) return PredictComponent_plain(src, dst, lx, lx2, w, h, x, y, dx, dy, average);
  // Vectors are in half samples and the shift rounds down: dx = -3 gives -2 whole samples plus a
  // half, which is -1.5.
  const uint8_t *s = src + (x + (dx >> 1)) + (ptrdiff_t)(y + (dy >> 1)) * lx;
  uint8_t *d = g_Predict.worker ? dst + x + (ptrdiff_t)y * lx2 : dst;
  const int xh = dx & 1, yh = dy & 1;
  for (int r = 0; r < h; ++r, s += lx, d += lx2)
    for (int c = 0; c < w; c += 8) {
      __m64 p = Load8(s + c);
      if (xh && yh)
        p = Avg4(p, Load8(s + c + 1), Load8(s + c + lx), Load8(s + c + lx + 1));
      else if (xh)
        p = Avg2(p, Load8(s + c + 1));
      else if (yh)
        p = Avg2(p, Load8(s + c + lx));
      if (average) p = Avg2(Load8(d + c), p);
      Store8(d + c, p);
    }
  // MMX shares its registers with the x87 unit, so they must be released before any floating-point
  // code runs.
  _mm_empty();
}

M2V_DECLARE_PREDICT(CopyPrediction_mmx) {
  if (w % 8) return CopyPrediction_plain(src, dst, lx, lx2, w, h, x, y, dx, dy, average);
  const uint8_t *s = src + (x + (dx >> 1)) + (ptrdiff_t)(y + (dy >> 1)) * lx;
  // In worker mode dst is the plane's start and needs the block offset; otherwise it already
  // points at the block.
  uint8_t *d = g_Predict.worker ? dst + x + (ptrdiff_t)y * lx2 : dst;
  for (int r = 0; r < h; ++r, s += lx, d += lx2)
    for (int c = 0; c < w; c += 8) {
      __m64 p = Load8(s + c);
      if (average) p = Avg2(Load8(d + c), p);
      Store8(d + c, p);
    }
  _mm_empty();
}
