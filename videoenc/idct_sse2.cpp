// Fixed-point inverse DCT: takes transposed coefficients (8u + v), returns
// raster samples, 16-bit saturating arithmetic with a small bias table on the
// top rows. The output is not clamped; the reconstruction kernels clamp.
#include <emmintrin.h>

#include "videoenc/sse2_common.h"
#include "videoenc/transform.h"

namespace {
#define ADD _mm_adds_epi16
#define SUB _mm_subs_epi16
#define MULH _mm_mulhi_epi16

// Offsets in 1/32 of a sample, because they are added before the final shift by 5. Together with
// the rounding 16, the first sample gets 31.
alignas(16) const int16_t kBias[4][8] = {{15, 10, 2, -4, -4, 2, -4, -4},
                                         {-5, -1, 0, 2, 2, 0, 2, 2},
                                         {3, 1, 0, -1, -1, 0, -1, -1},
                                         {-2, -2, -1, 0, 0, 0, 0, 0}};


// Transforms eight lanes at once. O must be E + 2: the constants are scaled by 16384 but MULH
// divides by 65536, so multiplied terms need four times the shift of X[0] and X[4]. R joins X[0]'s
// term, which reaches all eight outputs.
template <int E, int O, int R> inline void Pass(const __m128i X[8], __m128i o[8]) {
  const __m128i K1 = _mm_set1_epi16(22725), K2 = _mm_set1_epi16(21407), K3 = _mm_set1_epi16(19266),
                K5 = _mm_set1_epi16(12873), K6 = _mm_set1_epi16(8867), K7 = _mm_set1_epi16(4520),
                K4 = _mm_set1_epi16(23170);
  __m128i a0 = ADD(_mm_slli_epi16(X[0], E), _mm_set1_epi16(R));
  __m128i a4 = _mm_slli_epi16(X[4], E);
  __m128i e0 = ADD(a0, a4), e1 = SUB(a0, a4);
  __m128i x2 = _mm_slli_epi16(X[2], O), x6 = _mm_slli_epi16(X[6], O);
  __m128i b0 = ADD(MULH(x2, K2), MULH(x6, K6));
  __m128i b1 = SUB(MULH(x2, K6), MULH(x6, K2));
  __m128i t0 = ADD(e0, b0), t3 = SUB(e0, b0), t1 = ADD(e1, b1), t2 = SUB(e1, b1);
  __m128i x1 = _mm_slli_epi16(X[1], O), x3 = _mm_slli_epi16(X[3], O);
  __m128i x5 = _mm_slli_epi16(X[5], O), x7 = _mm_slli_epi16(X[7], O);
  __m128i p4 = SUB(MULH(x1, K7), MULH(x7, K1));
  __m128i p7 = ADD(MULH(x7, K7), MULH(x1, K1));
  __m128i p6 = ADD(MULH(x3, K3), MULH(x5, K5));
  __m128i p5 = SUB(MULH(x5, K3), MULH(x3, K5));
  __m128i q76 = ADD(p7, p6);
  // K4 is 0.7071 x 32768, so the difference is doubled first to suit MULH: 1000 gives 2000 * 23170
  // >> 16 = 707.
  __m128i A = MULH(_mm_slli_epi16(SUB(p7, p6), 1), K4);
  __m128i q45 = ADD(p4, p5);
  __m128i B = MULH(_mm_slli_epi16(SUB(p4, p5), 1), K4);
  __m128i BA = ADD(B, A), AB = SUB(A, B);
  o[0] = ADD(t0, q76);
  o[7] = SUB(t0, q76);
  o[1] = ADD(t1, BA);
  o[6] = SUB(t1, BA);
  o[2] = ADD(t2, AB);
  o[5] = SUB(t2, AB);
  o[3] = ADD(t3, q45);
  o[4] = SUB(t3, q45);
}
} // namespace

void InverseDct_sse2(int16_t *block) {
  __m128i X[8], M[8], o[8];
  for (int r = 0; r < 8; r++) X[r] = _mm_loadu_si128((const __m128i *)(block + 8 * r));
  // Each loaded row holds one u, so this pass runs along u. Without the transpose the second pass
  // would run along u again instead of v.
  Pass<2, 4, 0>(X, M); // M[k] lanes c
  Transpose8(M);       // M[c] lanes k
  // A lone DC of 80 is 320 after the first pass. The first sample is then (320 + 16 + 15) >> 5 =
  // 10.
  Pass<0, 2, 16>(M, o); // o[j] lanes k
  for (int j = 0; j < 8; j++) {
    __m128i v = o[j];
    if (j < 4) v = ADD(v, _mm_load_si128((const __m128i *)kBias[j]));
    _mm_storeu_si128((__m128i *)(block + 8 * j), _mm_srai_epi16(v, 5));
  }
}
