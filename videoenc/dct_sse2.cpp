// Fixed-point forward DCT: 16-bit saturating arithmetic, eight lanes at a
// time. The output is transposed (index 8u + v) and keeps a gain per
// frequency that the quantiser tables remove.
#include <emmintrin.h>

#include "videoenc/sse2_common.h"
#include "videoenc/transform.h"

namespace {

// Transforms an 8 x 8 block in place by running Pass over the columns, transposing, and running
// Pass over the other direction. WeightCoefficients_sse2 is a separate step that scales 64
// coefficients by the shared WeightTable and weight_shift, which must hold the wanted values
// before the call.
#define ADD _mm_adds_epi16
#define SUB _mm_subs_epi16
#define MULH _mm_mulhi_epi16

template <bool Vertical> inline void Pass(const __m128i x[8], __m128i y[8]) {
  // MULH keeps the top 16 bits of a product, so each constant acts as a fraction of 65536; KA is
  // about 0.354.
  const __m128i KA = _mm_set1_epi16(23170), KB = _mm_set1_epi16(30288), KC = _mm_set1_epi16(12537);
  __m128i s07 = ADD(x[0], x[7]), d07 = SUB(x[0], x[7]);
  __m128i s16 = ADD(x[1], x[6]), d16 = SUB(x[1], x[6]);
  __m128i s25 = ADD(x[2], x[5]), d25 = SUB(x[2], x[5]);
  __m128i s34 = ADD(x[3], x[4]), d34 = SUB(x[3], x[4]);
  __m128i t10 = ADD(s07, s34), t13 = SUB(s07, s34);
  __m128i t11 = ADD(s16, s25), t12 = SUB(s16, s25);
  __m128i z1, T;
  // The first pass scales up to keep precision and the second scales down to stay within 16 bits.
  // A flat block of 100 gives 800 * 2 = 1600 here, then 8 * 1600 >> 3 = 1600 in the second pass.
  if (Vertical) {
    y[0] = _mm_slli_epi16(ADD(t10, t11), 1);
    y[4] = _mm_slli_epi16(SUB(t10, t11), 1);
    z1 = MULH(_mm_slli_epi16(ADD(t12, t13), 4), KA);
    T = _mm_slli_epi16(t13, 3);
    y[2] = _mm_srai_epi16(ADD(T, z1), 2);
    y[6] = _mm_srai_epi16(SUB(T, z1), 1);
  } else {
    y[0] = _mm_srai_epi16(ADD(t10, t11), 3);
    y[4] = _mm_srai_epi16(SUB(t10, t11), 3);
    z1 = _mm_slli_epi16(MULH(ADD(t12, t13), KA), 1);
    T = t13;
    y[2] = _mm_srai_epi16(ADD(T, z1), 3);
    y[6] = _mm_srai_epi16(SUB(T, z1), 2);
  }
  __m128i u10 = ADD(d34, d25), u11 = ADD(d25, d16), u12 = ADD(d16, d07), D;
  if (Vertical) {
    u10 = _mm_slli_epi16(u10, 4);
    u11 = _mm_slli_epi16(u11, 4);
    u12 = _mm_slli_epi16(u12, 4);
    // D must carry the same scale as the products it meets: 8 times the input here, half of it in
    // the other pass.
    D = _mm_slli_epi16(d07, 3);
  } else {
    D = _mm_srai_epi16(d07, 1);
  }
  __m128i z3 = MULH(u11, KA);
  __m128i z2 = SUB(MULH(u10, KB), MULH(u12, KC));
  __m128i z4 = ADD(MULH(u12, KB), MULH(u10, KC));
  __m128i z11 = ADD(z3, D), z13 = SUB(D, z3);
  y[1] = _mm_srai_epi16(ADD(z11, z4), 2);
  y[7] = SUB(z11, z4);
  y[5] = _mm_srai_epi16(ADD(z13, z2), 1);
  y[3] = _mm_srai_epi16(SUB(z13, z2), 2);
}
} // namespace

void ForwardDct_sse2(int16_t *block) {
  __m128i x[8], a[8], y[8];
  for (int r = 0; r < 8; r++) x[r] = _mm_loadu_si128((const __m128i *)(block + 8 * r));
  Pass<true>(x, a); // a[k] lanes c = A[k][c]
  Transpose8(a);    // a[c] lanes k
  Pass<false>(a, y); // y[m] lanes k -> block[8m + k]
  for (int m = 0; m < 8; m++) _mm_storeu_si128((__m128i *)(block + 8 * m), y[m]);
}

void WeightCoefficients_sse2(int16_t *block) {
  const __m128i sh = _mm_cvtsi32_si128(weight_shift);
  for (int i = 0; i < 64; i += 8) {
    __m128i b = _mm_loadu_si128((const __m128i *)(block + i));
    __m128i w0 = _mm_loadu_si128((const __m128i *)(WeightTable + i));
    __m128i w1 = _mm_loadu_si128((const __m128i *)(WeightTable + i + 4));
    // Shifting up and back sign-extends the low half of each weight, so the pack cannot saturate.
    // A weight must fit a signed 16-bit value to act in full.
    __m128i w = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(w0, 16), 16),
                                _mm_srai_epi32(_mm_slli_epi32(w1, 16), 16)); // low 16 bits
    // Interleaving the low and high halves rebuilds the full 32-bit products, so nothing is lost
    // before the shift. The shift rounds down: -5 * 3 >> 2 gives -4.
    __m128i lo = _mm_mullo_epi16(b, w), hi = _mm_mulhi_epi16(b, w);
    __m128i p0 = _mm_sra_epi32(_mm_unpacklo_epi16(lo, hi), sh);
    __m128i p1 = _mm_sra_epi32(_mm_unpackhi_epi16(lo, hi), sh);
    _mm_storeu_si128((__m128i *)(block + i), _mm_packs_epi32(p0, p1));
  }
}
