// Fixed-point quantisers: multiplications by 15-bit reciprocals with the
// forward DCT's gains folded in, on the transposed coefficient layout. The
// inverse quantisers give exactly the plain results.
#include <emmintrin.h>

#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include "videoenc/quant.h"

namespace {
inline int Sat16(int v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; }
inline int Mulh(int a, int k) { return (a * k) >> 16; } // both fit 16 bits
inline int Mag(int x) { return x < -2047 || x > 2047 ? 2047 : std::abs(x); }
inline int Limit(int y) {
  if (QuantMode.mpeg1) return y > 255 ? 255 : y;
  return y > 2047 ? 2047 : y;
}
inline int Sign(int x, int y) { return x < 0 ? -y : y; }

// Plain arithmetic on a fixed-point block: the gains are taken out first.
// Used where the reciprocal tables cannot represent the matrix.
inline int Unscaled(int x, int i) { return (int)std::lround(x * GainProduct[i]); }

int g_flatShift = 14;
// The scale NonIntraMul holds the default matrix's tables for, 0 for none:
// neighbouring macroblocks mostly share a scale, and the tables cost more
// to build than a block to quantise.
int g_flatScale = 0;
} // namespace

void PrepareFlatScale(int q) {
  if (q < 1) q = 1;
  if (q > 127) q = 127;
  if (q == g_flatScale) return;
  g_flatScale = q;
  const int r = Recip[q];
  for (int i = 0; i < 64; i++) NonIntraMul[i] = (int16_t)Mulh(GainProduct16[i], r);
  g_flatShift = RecipShift[q] - 1;
}

void BuildQuantTablesFor(const uint16_t *m, int load_intra, int load_non_intra, int mpeg1) {
  QuantMode.mpeg1 = mpeg1;
  QuantMode.load_intra_matrix = load_intra;
  QuantMode.load_non_intra_matrix = load_non_intra;
  QuantMode.non_intra_fallback = 0;
  if (!load_non_intra || !m) return;
  g_flatScale = 0;
  for (int i = 0; i < 64; i++) {
    QuantMode.non_intra_matrix[i] = m[i];
    if (m[i] < 1 || m[i] > 127) QuantMode.non_intra_fallback = 1;
  }
  if (QuantMode.non_intra_fallback) return;
  for (int g = 0; g < 16; g++) {
    int s[4], r[4], S = 99;
    for (int k = 0; k < 4; k++) {
      const int j = 4 * g + k;
      s[k] = RecipShift[m[j]] + 1;
      r[k] = (int)(int16_t)(int)(Recip[m[j]] * 2.0 * GainProduct[j] + 0.5);
      if (s[k] < S) S = s[k];
    }
    NonIntraShift[g] = (int16_t)S;
    for (int k = 0; k < 4; k++) NonIntraMul[4 * g + k] = (int16_t)(r[k] >> (s[k] - S));
  }
}

int QuantIntra_sse2(int16_t *src, int16_t *dst, int dc_prec, const uint16_t *matrix, int q) {
  dc_prec &= 3;
  if (q < 1) q = 1;
  if (q > 127) q = 127;
  const int x0 = src[0];
  const int d = 8 >> dc_prec;
  int dc = (std::abs(x0) + d) >> (4 - dc_prec);
  if (dc > 2047) dc = 2047;
  if (QuantMode.load_intra_matrix) {
    // IntraMultiplier stands only for the default matrix; a loaded one is
    // quantised with the plain arithmetic on the unscaled coefficients.
    const int rr = (3 * q + 2) / 4, q2 = 2 * q;
    for (int i = 1; i < 64; i++) {
      const int x = Unscaled(src[i], i), Q = matrix[i] ? matrix[i] : 1;
      int y = (32 * std::abs(x) + Q / 2) / Q;
      dst[i] = (int16_t)Sign(x, Limit((y + rr) / q2));
    }
  } else {
    const int r = Recip[q], s = RecipShift[q];
    const int R0 = 1536 >> (24 - s);
    const __m128i vr = _mm_set1_epi16((int16_t)r), vR0 = _mm_set1_epi16((int16_t)R0), two = _mm_set1_epi16(2);
    const __m128i sh = _mm_cvtsi32_si128(s - 12), lim = _mm_set1_epi16(2047), top = _mm_set1_epi16(255);
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 8) {
      const __m128i x = _mm_loadu_si128((const __m128i *)(src + i));
      const __m128i a = _mm_min_epi16(_mm_max_epi16(x, _mm_subs_epi16(zero, x)), lim);
      __m128i t = _mm_mulhi_epi16(_mm_slli_epi16(a, 3), _mm_loadu_si128((const __m128i *)(IntraMultiplier + i)));
      t = _mm_adds_epi16(t, two);
      t = _mm_adds_epi16(t, t);
      t = _mm_adds_epi16(_mm_mulhi_epi16(t, vr), vR0);
      __m128i y = _mm_sra_epi16(t, sh);
      if (QuantMode.mpeg1) y = _mm_min_epi16(y, top);
      const __m128i neg = _mm_srai_epi16(x, 15);
      _mm_storeu_si128((__m128i *)(dst + i), _mm_sub_epi16(_mm_xor_si128(y, neg), neg));
    }
  }
  dst[0] = (int16_t)Sign(x0, dc);
  return 1;
}

int QuantNonIntra_sse2(int16_t *src, int16_t *dst, const uint16_t *matrix, int q) {
  if (q < 1) q = 1;
  if (q > 127) q = 127;
  int nz = 0;
  if (!QuantMode.load_non_intra_matrix) {
    // Eight coefficients a step: |x| clamped to 2047, times 8, high half of
    // the product with the per-scale multiplier, shifted, sign restored.
    const __m128i sh = _mm_cvtsi32_si128(g_flatShift - 13);
    const __m128i lim = _mm_set1_epi16(2047), top = _mm_set1_epi16(255), zero = _mm_setzero_si128();
    __m128i any = zero;
    for (int i = 0; i < 64; i += 8) {
      const __m128i x = _mm_loadu_si128((const __m128i *)(src + i));
      __m128i a = _mm_min_epi16(_mm_max_epi16(x, _mm_subs_epi16(zero, x)), lim);
      __m128i y = _mm_sra_epi16(_mm_mulhi_epi16(_mm_slli_epi16(a, 3), _mm_loadu_si128((const __m128i *)(NonIntraMul + i))), sh);
      if (QuantMode.mpeg1) y = _mm_min_epi16(y, top);
      any = _mm_or_si128(any, y);
      const __m128i neg = _mm_srai_epi16(x, 15);
      _mm_storeu_si128((__m128i *)(dst + i), _mm_sub_epi16(_mm_xor_si128(y, neg), neg));
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi16(any, zero)) != 0xFFFF;
  }
  const int r = Recip[q], s = RecipShift[q];
  for (int g = 0; g < 16; g++) {
    const int S = NonIntraShift[g];
    const bool plain = QuantMode.non_intra_fallback || S + s < 32;
    const int rt = 32 >> (24 - S);
    for (int k = 0; k < 4; k++) {
      const int j = 4 * g + k;
      const int x = src[j];
      int y;
      if (plain) {
        // Outside the reach of the shared shifts: plain arithmetic.
        const int Q = matrix[j] ? matrix[j] : 1;
        y = Limit(((32 * std::abs(Unscaled(x, j)) + Q / 2) / Q) / (2 * q));
      } else {
        int t = Sat16(Mulh(8 * Mag(x), NonIntraMul[j]) + rt);
        t = Mulh(Sat16(2 * t), r);
        y = t >> (S + s - 32);
        if (QuantMode.mpeg1 && y > 255) y = 255;
      }
      dst[j] = (int16_t)Sign(x, y);
      nz |= y;
    }
  }
  return nz != 0;
}

namespace {
// (a x b) / 2^shift, truncated toward zero, for eight 16-bit a and positive
// 16-bit b; then the MPEG-1 odd rule and the clamp to -2048..2047.
inline __m128i ScaleRow(__m128i a, __m128i b, int shift, bool mpeg1) {
  const __m128i lo = _mm_mullo_epi16(a, b), hi = _mm_mulhi_epi16(a, b);
  __m128i p0 = _mm_unpacklo_epi16(lo, hi), p1 = _mm_unpackhi_epi16(lo, hi);
  const __m128i bias = _mm_set1_epi32((1 << shift) - 1);
  const __m128i sc = _mm_cvtsi32_si128(shift);
  p0 = _mm_sra_epi32(_mm_add_epi32(p0, _mm_and_si128(_mm_srai_epi32(p0, 31), bias)), sc);
  p1 = _mm_sra_epi32(_mm_add_epi32(p1, _mm_and_si128(_mm_srai_epi32(p1, 31), bias)), sc);
  if (mpeg1) {
    // An even value other than 0 moves one step toward zero.
    const __m128i one = _mm_set1_epi32(1), zero = _mm_setzero_si128();
    for (__m128i *p : {&p0, &p1}) {
      const __m128i even = _mm_cmpeq_epi32(_mm_and_si128(*p, one), zero);
      const __m128i nonzero = _mm_xor_si128(_mm_cmpeq_epi32(*p, zero), _mm_set1_epi32(-1));
      const __m128i step = _mm_or_si128(_mm_srai_epi32(*p, 31), one); // sign: +1 or -1
      *p = _mm_sub_epi32(*p, _mm_and_si128(_mm_and_si128(even, nonzero), step));
    }
  }
  __m128i v = _mm_packs_epi32(p0, p1);
  return _mm_max_epi16(_mm_min_epi16(v, _mm_set1_epi16(2047)), _mm_set1_epi16(-2048));
}

// Mismatch control: the parity of the sum is the parity of the low bits.
inline void Mismatch(__m128i x, int16_t *dst) {
  x = _mm_xor_si128(x, _mm_srli_si128(x, 8));
  x = _mm_xor_si128(x, _mm_srli_si128(x, 4));
  x = _mm_xor_si128(x, _mm_srli_si128(x, 2));
  if ((_mm_cvtsi128_si32(x) & 1) == 0) dst[63] ^= 1;
}
} // namespace

void DequantIntra_sse2(int16_t *src, int16_t *dst, int dc_prec, const uint16_t *matrix, int q) {
  // The vector form clamps the DC too (no change at 8-bit DC precision).
  int dc = src[0] * (1 << (3 - (dc_prec & 3)));
  dc = dc < -2048 ? -2048 : dc > 2047 ? 2047 : dc;
  const bool mpeg1 = QuantMode.mpeg1 != 0;
  __m128i parity = _mm_setzero_si128();
  for (int i = 0; i < 64; i += 8) {
    const __m128i m = _mm_loadu_si128((const __m128i *)(matrix + i));
    const __m128i b = _mm_mullo_epi16(m, _mm_set1_epi16((int16_t)q));
    __m128i v = ScaleRow(_mm_loadu_si128((const __m128i *)(src + i)), b, 4, mpeg1);
    if (i == 0) v = _mm_insert_epi16(v, dc, 0);
    parity = _mm_xor_si128(parity, v);
    _mm_storeu_si128((__m128i *)(dst + i), v);
  }
  if (!mpeg1) Mismatch(parity, dst);
}

void DequantNonIntra_sse2(int16_t *src, int16_t *dst, const uint16_t *matrix, int q) {
  const bool mpeg1 = QuantMode.mpeg1 != 0;
  const __m128i zero = _mm_setzero_si128();
  __m128i parity = zero;
  for (int i = 0; i < 64; i += 8) {
    const __m128i x = _mm_loadu_si128((const __m128i *)(src + i));
    const __m128i sgn = _mm_sub_epi16(_mm_cmplt_epi16(x, zero), _mm_cmpgt_epi16(x, zero));
    const __m128i a = _mm_adds_epi16(_mm_adds_epi16(x, x), sgn);
    const __m128i m = _mm_loadu_si128((const __m128i *)(matrix + i));
    const __m128i b = _mm_mullo_epi16(m, _mm_set1_epi16((int16_t)q));
    const __m128i v = ScaleRow(a, b, 5, mpeg1);
    parity = _mm_xor_si128(parity, v);
    _mm_storeu_si128((__m128i *)(dst + i), v);
  }
  if (!mpeg1) Mismatch(parity, dst);
}
