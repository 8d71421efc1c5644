// MMX forms of the half-pel plane and half-resolution picture kernels:
// eight columns at a time on 16-bit lanes, the same values as the plain forms.
#include <mmintrin.h>

#include <cstring>

#include "videoenc/search.h"

#include "videoenc/mmx_common.h"

void HalfPelPlanes_mmx(const uint8_t *ref, uint8_t *H, uint8_t *V, uint8_t *D, int width, int height) {
  const int lx = SearchPitch();
  if (width <= 0 || height <= 0 || lx < width) return;
  // The vector loop covers the columns whose right neighbour lies inside the
  // row and the rows that have a row below; the plain form fills the edges.
  HalfPelPlanes_plain(ref + (size_t)(height - 1) * lx, H + (size_t)(height - 1) * lx,
                      V + (size_t)(height - 1) * lx, D + (size_t)(height - 1) * lx, width, 1);
  for (int y = 0; y + 1 < height; ++y) {
    const size_t o = (size_t)y * lx;
    const uint8_t *a = ref + o, *c = a + lx;
    int x = 0;
    for (; x + 9 <= width; x += 8) {
      __m64 va = Load8(a + x), vb = Load8(a + x + 1), vc = Load8(c + x), vd = Load8(c + x + 1);
      Store8(H + o + x, Avg2(va, vb));
      Store8(V + o + x, Avg2(va, vc));
      Store8(D + o + x, Avg4(va, vb, vc, vd));
    }
    for (; x < width; ++x) {
      const int x1 = (x + 1 < width) ? x + 1 : x;
      H[o + x] = (uint8_t)((a[x] + a[x1] + 1) >> 1);
      V[o + x] = (uint8_t)((a[x] + c[x] + 1) >> 1);
      D[o + x] = (uint8_t)((a[x] + a[x1] + c[x] + c[x1] + 2) >> 2);
    }
  }
  _mm_empty();
}

void Decimate2x2_mmx(const uint8_t *src, uint8_t *dst, int width, int height) {
  const int lx = SearchPitch(), dl = DecimatedPitch();
  if (width <= 0 || height <= 0) return;
  const __m64 mask = _mm_set1_pi16(0x00FF), one = _mm_set1_pi16(1);
  for (int y = 0; 2 * y < height; ++y) {
    const uint8_t *p0 = src + (size_t)(2 * y) * lx;
    const uint8_t *p1 = (2 * y + 1 < height) ? p0 + lx : p0;
    uint8_t *o = dst + (size_t)y * dl;
    int x = 0;
    for (; 2 * x + 16 <= width; x += 8) {
      __m64 r[2][2];
      for (int k = 0; k < 2; ++k) {
        const uint8_t *p = k ? p1 : p0;
        for (int half = 0; half < 2; ++half) {
          __m64 v = Load8(p + 2 * x + 8 * half);
          __m64 e = _mm_and_si64(v, mask), od = _mm_srli_pi16(v, 8);
          r[k][half] = _mm_srli_pi16(_mm_add_pi16(_mm_add_pi16(e, od), one), 1);
        }
      }
      __m64 lo = _mm_srli_pi16(_mm_add_pi16(_mm_add_pi16(r[0][0], r[1][0]), one), 1);
      __m64 hi = _mm_srli_pi16(_mm_add_pi16(_mm_add_pi16(r[0][1], r[1][1]), one), 1);
      Store8(o + x, _mm_packs_pu16(lo, hi));
    }
    for (; 2 * x < width; ++x) {
      const int c0 = 2 * x, c1 = (2 * x + 1 < width) ? 2 * x + 1 : 2 * x;
      const int A = (p0[c0] + p0[c1] + 1) >> 1, B = (p1[c0] + p1[c1] + 1) >> 1;
      o[x] = (uint8_t)((A + B + 1) >> 1);
    }
  }
  _mm_empty();
}
