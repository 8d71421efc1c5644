// Table look-up rows of the tone effect: 16 look-ups gathered into one
// register and written with one store. The look-ups themselves stay scalar:
// no SSE2 instruction indexes a 256-byte table.
#include "quorvel/kernels.h"

#include <emmintrin.h>

namespace {
inline int Pair(const uint8_t *lut0, const uint8_t *lut1, const uint8_t *s) {
  return lut0[s[0]] | (lut1[s[1]] << 8);
}
} // namespace

void QuorvelLut1Sse2(uint8_t *dst, const uint8_t *src, int n, const uint8_t *lut) {
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const uint8_t *s = src + i;
    __m128i v = _mm_cvtsi32_si128(Pair(lut, lut, s));
    v = _mm_insert_epi16(v, Pair(lut, lut, s + 2), 1);
    v = _mm_insert_epi16(v, Pair(lut, lut, s + 4), 2);
    v = _mm_insert_epi16(v, Pair(lut, lut, s + 6), 3);
    v = _mm_insert_epi16(v, Pair(lut, lut, s + 8), 4);
    v = _mm_insert_epi16(v, Pair(lut, lut, s + 10), 5);
    v = _mm_insert_epi16(v, Pair(lut, lut, s + 12), 6);
    v = _mm_insert_epi16(v, Pair(lut, lut, s + 14), 7);
    // Stored after every look-up of the step, so dst may equal src.
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), v);
  }
  QuorvelLut1Plain(dst + i, src + i, n - i, lut);
}

void QuorvelLut4Sse2(uint8_t *dst, const uint8_t *src, int begin, int end, const uint8_t *const *luts) {
  int b = begin;
  // Up to a multiple of four, so that every step starts on table 0.
  int head = (4 - (b & 3)) & 3;
  if (head > end - b) head = end - b;
  QuorvelLut4Plain(dst, src, b, b + head, luts);
  b += head;
  const uint8_t *l0 = luts[0], *l1 = luts[1], *l2 = luts[2], *l3 = luts[3];
  for (; b + 16 <= end; b += 16) {
    const uint8_t *s = src + b;
    __m128i v = _mm_cvtsi32_si128(Pair(l0, l1, s));
    v = _mm_insert_epi16(v, Pair(l2, l3, s + 2), 1);
    v = _mm_insert_epi16(v, Pair(l0, l1, s + 4), 2);
    v = _mm_insert_epi16(v, Pair(l2, l3, s + 6), 3);
    v = _mm_insert_epi16(v, Pair(l0, l1, s + 8), 4);
    v = _mm_insert_epi16(v, Pair(l2, l3, s + 10), 5);
    v = _mm_insert_epi16(v, Pair(l0, l1, s + 12), 6);
    v = _mm_insert_epi16(v, Pair(l2, l3, s + 14), 7);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + b), v);
  }
  QuorvelLut4Plain(dst, src, b, end, luts);
}
