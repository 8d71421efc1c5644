// Two-tap 7-bit blends of the stretch effect: the samples of 16 bytes (8
// pixels for the 16-bit formats) are gathered into registers and blended
// with 16-bit multiplies. Every product and sum fits 16 bits (255 x 128), so
// the result is the plain one exactly.
#include "quorvel/kernels.h"

#include <emmintrin.h>

#include <cstring>

namespace {
// Joins two samples into one word, the first in the low byte, because SSE2 can insert 16-bit words
// but not single bytes.
inline int Pair(const uint8_t *src, const uint16_t *o) { return src[o[0]] | (src[o[1]] << 8); }

// Eight word inserts fill the register so that byte k holds src[o[k]], the order in which the
// results are stored.
inline __m128i Gather16(const uint8_t *src, const uint16_t *o) {
  __m128i v = _mm_cvtsi32_si128(Pair(src, o));
  v = _mm_insert_epi16(v, Pair(src, o + 2), 1);
  v = _mm_insert_epi16(v, Pair(src, o + 4), 2);
  v = _mm_insert_epi16(v, Pair(src, o + 6), 3);
  v = _mm_insert_epi16(v, Pair(src, o + 8), 4);
  v = _mm_insert_epi16(v, Pair(src, o + 10), 5);
  v = _mm_insert_epi16(v, Pair(src, o + 12), 6);
  v = _mm_insert_epi16(v, Pair(src, o + 14), 7);
  return v;
}

// The two bytes at scale x i: a 16-bit pixel (scale 2) or a sample and the
// byte after it (scale 1).
inline int Word(const uint8_t *src, unsigned at) {
  uint16_t v;
  memcpy(&v, src + at, 2); // little-endian, any alignment
  return v;
}

// The offsets are multiplied by scale to get byte positions: pixel index 5 reads bytes 10 and 11
// at scale 2, and sample 5 reads bytes 5 and 6 at scale 1.
inline __m128i GatherPixels(const uint8_t *src, const uint16_t *o, unsigned scale = 2) {
  __m128i v = _mm_cvtsi32_si128(Word(src, scale * o[0]));
  v = _mm_insert_epi16(v, Word(src, scale * o[1]), 1);
  v = _mm_insert_epi16(v, Word(src, scale * o[2]), 2);
  v = _mm_insert_epi16(v, Word(src, scale * o[3]), 3);
  v = _mm_insert_epi16(v, Word(src, scale * o[4]), 4);
  v = _mm_insert_epi16(v, Word(src, scale * o[5]), 5);
  v = _mm_insert_epi16(v, Word(src, scale * o[6]), 6);
  v = _mm_insert_epi16(v, Word(src, scale * o[7]), 7);
  return v;
}

// (a * (128 - f) + b * f) >> 7 on 16-bit lanes.
inline __m128i Mix(__m128i a, __m128i b, __m128i f, __m128i w0) {
  // The low half of each product is enough: with weights adding up to 128, even the sum is at most
  // 255 x 128 = 32640. This needs f to be at most 128, as w0 would otherwise go negative.
  return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(a, w0), _mm_mullo_epi16(b, f)), 7);
}
} // namespace

void QuorvelBlendSse2(uint8_t *dst, const uint8_t *src, int n, const uint16_t *o0, const uint16_t *o1,
                      const uint8_t *f) {
  const __m128i zero = _mm_setzero_si128(), c128 = _mm_set1_epi16(128);
  int i = 0;
  // Runs only while 16 whole samples remain, so neither the weight load nor the store passes the
  // end of its row.
  for (; i + 16 <= n; i += 16) {
    const __m128i a = Gather16(src, o0 + i), b = Gather16(src, o1 + i);
    const __m128i ff = _mm_loadu_si128(reinterpret_cast<const __m128i *>(f + i));
    // Interleaving with zero widens the bytes to 16-bit lanes, eight in each half, which gives the
    // products room.
    const __m128i flo = _mm_unpacklo_epi8(ff, zero), fhi = _mm_unpackhi_epi8(ff, zero);
    const __m128i lo = Mix(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), flo,
                           _mm_sub_epi16(c128, flo));
    const __m128i hi = Mix(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), fhi,
                           _mm_sub_epi16(c128, fhi));
    // Both halves hold values of at most 255, so the saturating pack changes none of them and
    // restores the sample order.
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_packus_epi16(lo, hi));
  }
  // The output, offsets and weights move on by i, but src does not, because the offsets count from
  // its start. With n = 20, 16 samples are done above and 4 here; with n below 16, all are done
  // here.
  QuorvelBlendPlain(dst + i, src, n - i, o0 + i, o1 + i, f + i);
}

void QuorvelBlendNextSse2(uint8_t *dst, const uint8_t *src, int n, const uint16_t *o0, const uint8_t *f) {
  const __m128i zero = _mm_setzero_si128(), c128 = _mm_set1_epi16(128), low = _mm_set1_epi16(0xFF);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    // Each 16-bit lane holds a sample pair: the first in its low byte.
    const __m128i p0 = GatherPixels(src, o0 + i, 1), p1 = GatherPixels(src, o0 + i + 8, 1);
    const __m128i ff = _mm_loadu_si128(reinterpret_cast<const __m128i *>(f + i));
    const __m128i flo = _mm_unpacklo_epi8(ff, zero), fhi = _mm_unpackhi_epi8(ff, zero);
    // The mask keeps the first sample of each pair and the shift brings down the second, so one
    // gather feeds both inputs of the blend.
    const __m128i lo = Mix(_mm_and_si128(p0, low), _mm_srli_epi16(p0, 8), flo, _mm_sub_epi16(c128, flo));
    const __m128i hi = Mix(_mm_and_si128(p1, low), _mm_srli_epi16(p1, 8), fhi, _mm_sub_epi16(c128, fhi));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_packus_epi16(lo, hi));
  }
  // Finishes the last n - i samples; as above, src stays put because o0 holds absolute positions.
  QuorvelBlendNextPlain(dst + i, src, n - i, o0 + i, f + i);
}

void QuorvelBlend16Sse2(uint8_t *dst, const uint8_t *src, int n, const uint16_t *o0,
                        const uint16_t *o1, const uint8_t *f, bool rgb565) {
  const __m128i zero = _mm_setzero_si128(), c128 = _mm_set1_epi16(128);
  // Green has six bits in RGB565 and five in RGB555; the other two fields have five in both.
  const __m128i m5 = _mm_set1_epi16(0x1F), mg = _mm_set1_epi16(rgb565 ? 0x3F : 0x1F);
  const int bshift = rgb565 ? 11 : 10;
  int i = 0;
  // Eight pixels fill a register, at two bytes each.
  for (; i + 8 <= n; i += 8) {
    const __m128i a = GatherPixels(src, o0 + i), b = GatherPixels(src, o1 + i);
    // Loads just the eight weights this step uses; a full 16-byte load could read past the end of
    // f on the last step.
    const __m128i ff = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(f + i)), zero);
    const __m128i w0 = _mm_sub_epi16(c128, ff);
    // The lowest field needs no shift. Each field is blended in its own lanes, so no carry can
    // reach a neighbouring field.
    const __m128i r = Mix(_mm_and_si128(a, m5), _mm_and_si128(b, m5), ff, w0);
    const __m128i g = Mix(_mm_and_si128(_mm_srli_epi16(a, 5), mg), _mm_and_si128(_mm_srli_epi16(b, 5), mg), ff, w0);
    const __m128i bl = Mix(_mm_and_si128(_mm_srli_epi16(a, bshift), m5),
                           _mm_and_si128(_mm_srli_epi16(b, bshift), m5), ff, w0);
    // The top field's shift depends on the format, so its count is passed in a register, while the
    // middle field always returns to bit 5.
    const __m128i v = _mm_or_si128(_mm_or_si128(r, _mm_slli_epi16(g, 5)),
                                   _mm_sll_epi16(bl, _mm_cvtsi32_si128(bshift)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 2 * i), v);
  }
  // The output moves by two bytes per finished pixel, while offsets and weights move by one entry.
  QuorvelBlend16Plain(dst + 2 * i, src, n - i, o0 + i, o1 + i, f + i, rgb565);
}
