// 4-wide form of the psychoacoustic transform: the same butterflies as the
// plain form, four at a time.
#include "audioenc/psyfft.h"

#include <xmmintrin.h>

namespace {

// One butterfly on four lanes: t = y w; x' = x - t; y' = x + t.
inline void bfly(__m128 &xr, __m128 &xi, __m128 &yr, __m128 &yi, __m128 wr, __m128 wi) {
  const __m128 tr = _mm_sub_ps(_mm_mul_ps(yr, wr), _mm_mul_ps(yi, wi));
  const __m128 ti = _mm_add_ps(_mm_mul_ps(yr, wi), _mm_mul_ps(yi, wr));
  const __m128 ar = xr, ai = xi;
  xr = _mm_sub_ps(ar, tr);
  xi = _mm_sub_ps(ai, ti);
  yr = _mm_add_ps(ar, tr);
  yi = _mm_add_ps(ai, ti);
}

} // namespace

void psy_fft_core_sse(float *re, float *im, int N, int signal_type) {
  const float *c, *s;
  if (!psy_fft_twiddles(N, &c, &s)) return;
  const int q = N / 4;
  const __m128 z = _mm_setzero_ps();
  for (int n = 0; n < q; n += 4) {
    // Real parts a..d and imaginary parts e..h of the four quarters; a real
    // input (type 0) has no imaginary part, a purely imaginary one (type 1)
    // no real part.
    __m128 a = z, b = z, cc = z, d = z, e = z, f = z, gg = z, h = z;
    if (signal_type != 1) {
      a = _mm_loadu_ps(re + n), b = _mm_loadu_ps(re + n + q);
      cc = _mm_loadu_ps(re + n + 2 * q), d = _mm_loadu_ps(re + n + 3 * q);
    }
    if (signal_type == 1 || signal_type == 2) {
      e = _mm_loadu_ps(im + n), f = _mm_loadu_ps(im + n + q);
      gg = _mm_loadu_ps(im + n + 2 * q), h = _mm_loadu_ps(im + n + 3 * q);
    }
    const __m128 ac = _mm_add_ps(a, cc), bd = _mm_add_ps(b, d);
    const __m128 amc = _mm_sub_ps(a, cc), bmd = _mm_sub_ps(b, d);
    const __m128 eg = _mm_add_ps(e, gg), fh = _mm_add_ps(f, h);
    const __m128 emg = _mm_sub_ps(e, gg), fmh = _mm_sub_ps(f, h);
    // x0 = a + b + c + d; x1 = (a + c) - (b + d); x2 = (a - c) + i (b - d);
    // x3 = (a - c) - i (b - d), on complex a..d.
    _mm_storeu_ps(re + n, _mm_add_ps(ac, bd));
    _mm_storeu_ps(im + n, _mm_add_ps(eg, fh));
    _mm_storeu_ps(re + n + q, _mm_sub_ps(ac, bd));
    _mm_storeu_ps(im + n + q, _mm_sub_ps(eg, fh));
    _mm_storeu_ps(re + n + 2 * q, _mm_sub_ps(amc, fmh));
    _mm_storeu_ps(im + n + 2 * q, _mm_add_ps(emg, bmd));
    _mm_storeu_ps(re + n + 3 * q, _mm_add_ps(amc, fmh));
    _mm_storeu_ps(im + n + 3 * q, _mm_sub_ps(emg, bmd));
  }
  int groups = 4;
  int h = N / 8;
  for (; h >= 4; h /= 2, groups *= 2) {
    for (int g = 0; g < groups; g++) {
      const __m128 wr = _mm_set1_ps(c[g]), wi = _mm_set1_ps(s[g]);
      float *r0 = re + g * 2 * h, *i0 = im + g * 2 * h;
      for (int p = 0; p < h; p += 4) {
        __m128 xr = _mm_loadu_ps(r0 + p), xi = _mm_loadu_ps(i0 + p);
        __m128 yr = _mm_loadu_ps(r0 + h + p), yi = _mm_loadu_ps(i0 + h + p);
        bfly(xr, xi, yr, yi, wr, wi);
        _mm_storeu_ps(r0 + p, xr);
        _mm_storeu_ps(i0 + p, xi);
        _mm_storeu_ps(r0 + h + p, yr);
        _mm_storeu_ps(i0 + h + p, yi);
      }
    }
  }
  // Half-size 2: two groups of four values per pair of vectors.
  for (int g = 0; g < groups; g += 2) {
    float *r = re + 4 * g, *i = im + 4 * g;
    const __m128 ra = _mm_loadu_ps(r), rb = _mm_loadu_ps(r + 4);
    const __m128 ia = _mm_loadu_ps(i), ib = _mm_loadu_ps(i + 4);
    __m128 xr = _mm_shuffle_ps(ra, rb, _MM_SHUFFLE(1, 0, 1, 0));
    __m128 yr = _mm_shuffle_ps(ra, rb, _MM_SHUFFLE(3, 2, 3, 2));
    __m128 xi = _mm_shuffle_ps(ia, ib, _MM_SHUFFLE(1, 0, 1, 0));
    __m128 yi = _mm_shuffle_ps(ia, ib, _MM_SHUFFLE(3, 2, 3, 2));
    const __m128 wr = _mm_setr_ps(c[g], c[g], c[g + 1], c[g + 1]);
    const __m128 wi = _mm_setr_ps(s[g], s[g], s[g + 1], s[g + 1]);
    bfly(xr, xi, yr, yi, wr, wi);
    _mm_storeu_ps(r, _mm_shuffle_ps(xr, yr, _MM_SHUFFLE(1, 0, 1, 0)));
    _mm_storeu_ps(r + 4, _mm_shuffle_ps(xr, yr, _MM_SHUFFLE(3, 2, 3, 2)));
    _mm_storeu_ps(i, _mm_shuffle_ps(xi, yi, _MM_SHUFFLE(1, 0, 1, 0)));
    _mm_storeu_ps(i + 4, _mm_shuffle_ps(xi, yi, _MM_SHUFFLE(3, 2, 3, 2)));
  }
  // Last stage on neighbouring pairs: even and odd entries split apart.
  for (int k = 0; k < N / 2; k += 4) {
    float *r = re + 2 * k, *i = im + 2 * k;
    const __m128 ra = _mm_loadu_ps(r), rb = _mm_loadu_ps(r + 4);
    const __m128 ia = _mm_loadu_ps(i), ib = _mm_loadu_ps(i + 4);
    __m128 xr = _mm_shuffle_ps(ra, rb, _MM_SHUFFLE(2, 0, 2, 0));
    __m128 yr = _mm_shuffle_ps(ra, rb, _MM_SHUFFLE(3, 1, 3, 1));
    __m128 xi = _mm_shuffle_ps(ia, ib, _MM_SHUFFLE(2, 0, 2, 0));
    __m128 yi = _mm_shuffle_ps(ia, ib, _MM_SHUFFLE(3, 1, 3, 1));
    bfly(xr, xi, yr, yi, _mm_loadu_ps(c + k), _mm_loadu_ps(s + k));
    _mm_storeu_ps(r, _mm_unpacklo_ps(xr, yr));
    _mm_storeu_ps(r + 4, _mm_unpackhi_ps(xr, yr));
    _mm_storeu_ps(i, _mm_unpacklo_ps(xi, yi));
    _mm_storeu_ps(i + 4, _mm_unpackhi_ps(xi, yi));
  }
}
