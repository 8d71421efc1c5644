// Integer-SSE forms of the half-pel plane and half-resolution picture
// kernels. pavgb gives the two-sample rounded averages exactly; the
// four-sample value needs the 16-bit lanes, since two stacked byte averages
// would round twice.
#include <xmmintrin.h>

#include <cstring>

#include "videoenc/search.h"

#include "videoenc/mmx_common.h"

namespace {
inline void Row(const uint8_t *a, const uint8_t *c, uint8_t *H, uint8_t *V, uint8_t *D, int width) {
  int x = 0;
  for (; x + 9 <= width; x += 8) {
    __m64 va = Load8(a + x), vb = Load8(a + x + 1), vc = Load8(c + x), vd = Load8(c + x + 1);
    Store8(H + x, _mm_avg_pu8(va, vb));
    Store8(V + x, _mm_avg_pu8(va, vc));
    Store8(D + x, Avg4(va, vb, vc, vd));
  }
  for (; x < width; ++x) {
    const int x1 = (x + 1 < width) ? x + 1 : x;
    H[x] = (uint8_t)((a[x] + a[x1] + 1) >> 1);
    V[x] = (uint8_t)((a[x] + c[x] + 1) >> 1);
    D[x] = (uint8_t)((a[x] + a[x1] + c[x] + c[x1] + 2) >> 2);
  }
}
} // namespace

void HalfPelPlanes_isse(const uint8_t *ref, uint8_t *H, uint8_t *V, uint8_t *D, int width, int height) {
  const int lx = SearchPitch();
  if (width <= 0 || height <= 0 || lx < width) return;
  int y = 0;
  // Two rows at a time; the middle row is loaded once for both.
  for (; y + 2 < height; y += 2) {
    const size_t o = (size_t)y * lx;
    Row(ref + o, ref + o + lx, H + o, V + o, D + o, width);
    Row(ref + o + lx, ref + o + 2 * lx, H + o + lx, V + o + lx, D + o + lx, width);
  }
  for (; y < height; ++y) {
    const size_t o = (size_t)y * lx;
    Row(ref + o, (y + 1 < height) ? ref + o + lx : ref + o, H + o, V + o, D + o, width);
  }
  _mm_empty();
}

void Decimate2x2_isse(const uint8_t *src, uint8_t *dst, int width, int height) {
  const int lx = SearchPitch(), dl = DecimatedPitch();
  if (width <= 0 || height <= 0) return;
  const __m64 mask = _mm_set1_pi16(0x00FF);
  for (int y = 0; 2 * y < height; ++y) {
    const uint8_t *p0 = src + (size_t)(2 * y) * lx;
    const uint8_t *p1 = (2 * y + 1 < height) ? p0 + lx : p0;
    uint8_t *o = dst + (size_t)y * dl;
    int x = 0;
    for (; 2 * x + 16 <= width; x += 8) {
      __m64 r[2];
      for (int k = 0; k < 2; ++k) {
        const uint8_t *p = (k ? p1 : p0) + 2 * x;
        __m64 v0 = Load8(p), v1 = Load8(p + 8);
        // Even and odd samples of the 16 inputs, packed to 8 bytes each.
        __m64 e = _mm_packs_pu16(_mm_and_si64(v0, mask), _mm_and_si64(v1, mask));
        __m64 od = _mm_packs_pu16(_mm_srli_pi16(v0, 8), _mm_srli_pi16(v1, 8));
        r[k] = _mm_avg_pu8(e, od);
      }
      Store8(o + x, _mm_avg_pu8(r[0], r[1]));
    }
    for (; 2 * x < width; ++x) {
      const int c0 = 2 * x, c1 = (2 * x + 1 < width) ? 2 * x + 1 : 2 * x;
      const int A = (p0[c0] + p0[c1] + 1) >> 1, B = (p1[c0] + p1[c1] + 1) >> 1;
      o[x] = (uint8_t)((A + B + 1) >> 1);
    }
  }
  _mm_empty();
}
