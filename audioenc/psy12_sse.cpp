// 4-wide form of the model's per-line unpredictability.
#include "audioenc/psy12.h"

#include <xmmintrin.h>

// Works on four lines at a time, with masks in place of the plain form's two zero tests. Products
// are grouped as in the plain expression; regrouping them could change the rounding and break the
// equality of the two forms.
void psy12_unpredictability_sse(const PsyLines &L, int n) {
  const __m128 two = _mm_set1_ps(2.0f), zero = _mm_setzero_ps();
  // -0.0 has just the sign bit set, so andnot with it yields the absolute value.
  const __m128 sign = _mm_set1_ps(-0.0f);
  int j = 0;
  for (; j + 4 <= n; j += 4) {
    // The loads come before the stores below because rn, ren and imn may be the age 2 arrays.
    const __m128 E = _mm_loadu_ps(L.power + j);
    const __m128 xr = _mm_loadu_ps(L.xr + j), xi = _mm_loadu_ps(L.xi + j);
    const __m128 a1 = _mm_loadu_ps(L.r1 + j), b2 = _mm_loadu_ps(L.r2 + j);
    const __m128 p = _mm_loadu_ps(L.re1 + j), q = _mm_loadu_ps(L.im1 + j);
    const __m128 p2 = _mm_loadu_ps(L.re2 + j), q2 = _mm_loadu_ps(L.im2 + j);
    const __m128 rp = _mm_sub_ps(_mm_mul_ps(two, a1), b2);
    const __m128 A = _mm_sub_ps(_mm_mul_ps(p, p), _mm_mul_ps(q, q));
    const __m128 B = _mm_mul_ps(_mm_mul_ps(two, p), q);
    const __m128 den = _mm_mul_ps(_mm_mul_ps(a1, a1), b2);
    const __m128 dot = _mm_add_ps(_mm_mul_ps(xr, _mm_add_ps(_mm_mul_ps(A, p2), _mm_mul_ps(B, q2))),
                                  _mm_mul_ps(xi, _mm_sub_ps(_mm_mul_ps(B, p2), _mm_mul_ps(A, q2))));
    const __m128 quot = _mm_div_ps(_mm_mul_ps(_mm_mul_ps(two, rp), dot), den);
    __m128 D = _mm_sub_ps(_mm_add_ps(_mm_mul_ps(rp, rp), E), quot);
    // A zero divisor leaves infinity or NaN in quot; the mask turns such lanes into 0.
    D = _mm_and_ps(D, _mm_cmpneq_ps(den, zero));
    const __m128 sE = _mm_sqrt_ps(E);
    const __m128 dd = _mm_add_ps(sE, _mm_andnot_ps(sign, rp));
    const __m128 u = _mm_div_ps(_mm_sqrt_ps(_mm_andnot_ps(sign, D)), dd);
    _mm_storeu_ps(L.unpred + j, _mm_and_ps(u, _mm_cmpneq_ps(dd, zero)));
    _mm_storeu_ps(L.ren + j, xr);
    _mm_storeu_ps(L.imn + j, xi);
    _mm_storeu_ps(L.rn + j, sE);
  }
  // Up to three lines remain: n = 10 means two blocks and two lines. The pointers must follow the
  // field order of PsyLines.
  if (j < n) {
    PsyLines rest = {L.power + j, L.xr + j, L.xi + j, L.r1 + j, L.re1 + j, L.im1 + j, L.r2 + j, L.re2 + j,
                     L.im2 + j, L.rn + j, L.ren + j, L.imn + j, L.unpred + j};
    psy12_unpredictability_plain(rest, n - j);
  }
}
