// Vector-arithmetic (BT.601) RGB conversions. Whole groups of pixels go
// through 16-bit multiply-add lanes (8 pixels a step), the end of a line that
// does not fill a group through the plain arithmetic.
#include <emmintrin.h>

#include "videoenc/conv_common.h"
#include "videoenc/kernels.h"

using namespace m2vconv;

namespace {

// R, G, B of 8 pixels as 16-bit lanes.
template <RgbKind k> inline void Load8(const uint8_t *p, __m128i &r, __m128i &g, __m128i &b);

// Reads exactly 32 bytes, one double word a pixel, with blue in the lowest byte, then green, then
// red. The fourth byte is masked off and has no effect on the result.
template <> inline void Load8<RGB32>(const uint8_t *p, __m128i &r, __m128i &g, __m128i &b) {
  const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
  const __m128i m = _mm_set1_epi32(0xFF);
  // The mask leaves 0 to 255 in each double word, so the signed pack to 16 bits cannot saturate
  // and keeps the pixel order.
  b = _mm_packs_epi32(_mm_and_si128(a0, m), _mm_and_si128(a1, m));
  g = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(a0, 8), m), _mm_and_si128(_mm_srli_epi32(a1, 8), m));
  r = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(a0, 16), m),
                      _mm_and_si128(_mm_srli_epi32(a1, 16), m));
}

template <> inline void Load8<RGB24>(const uint8_t *p, __m128i &r, __m128i &g, __m128i &b) {
  // The group's 24 bytes as two overlapping loads (bytes 0-15 and 8-23),
  // each pixel's three bytes shifted to the bottom of a double word.
  const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  // Loading at p + 8 ends the read at byte 23, the last byte of the group. A second load at p + 16
  // would run eight bytes past it, which matters at the end of the source buffer.
  const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 8));
  const __m128i q0 = _mm_unpacklo_epi64(_mm_unpacklo_epi32(a0, _mm_srli_si128(a0, 3)),
                                        _mm_unpacklo_epi32(_mm_srli_si128(a0, 6), _mm_srli_si128(a0, 9)));
  // Pixel 4 starts at byte 12 and still lies whole in a0. Pixels 5, 6 and 7 start at bytes 15, 18
  // and 21, which are offsets 7, 10 and 13 in a1.
  const __m128i q1 = _mm_unpacklo_epi64(
      _mm_unpacklo_epi32(_mm_srli_si128(a0, 12), _mm_srli_si128(a1, 7)),
      _mm_unpacklo_epi32(_mm_srli_si128(a1, 10), _mm_srli_si128(a1, 13)));
  const __m128i m = _mm_set1_epi32(0xFF);
  b = _mm_packs_epi32(_mm_and_si128(q0, m), _mm_and_si128(q1, m));
  g = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(q0, 8), m), _mm_and_si128(_mm_srli_epi32(q1, 8), m));
  r = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(q0, 16), m),
                      _mm_and_si128(_mm_srli_epi32(q1, 16), m));
}

template <> inline void Load8<RGB565>(const uint8_t *p, __m128i &r, __m128i &g, __m128i &b) {
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  // Fields are shifted up to 8-bit scale with zeros in the low bits, not with the top bits
  // repeated. Full red or blue therefore becomes 31 * 8 = 248 and full green 63 * 4 = 252, so
  // white stays slightly below 255.
  r = _mm_slli_epi16(_mm_srli_epi16(w, 11), 3);
  g = _mm_slli_epi16(_mm_and_si128(_mm_srli_epi16(w, 5), _mm_set1_epi16(63)), 2);
  b = _mm_slli_epi16(_mm_and_si128(w, _mm_set1_epi16(31)), 3);
}

template <> inline void Load8<RGB555>(const uint8_t *p, __m128i &r, __m128i &g, __m128i &b) {
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i m = _mm_set1_epi16(31);
  // The mask after the shift drops bit 15, which belongs to no colour in this format.
  r = _mm_slli_epi16(_mm_and_si128(_mm_srli_epi16(w, 10), m), 3);
  g = _mm_slli_epi16(_mm_and_si128(_mm_srli_epi16(w, 5), m), 3);
  b = _mm_slli_epi16(_mm_and_si128(w, m), 3);
}

// (c0 x lane pairs) summed in 32 bits: returns 4 dwords a*x + b*y per pair.
inline __m128i Madd(__m128i x, __m128i y, int cx, int cy, bool hi) {
  // Interleaving puts x and y of one pixel side by side, so the multiply-add yields one 32-bit sum
  // a pixel. With hi false these are pixels 0 to 3, otherwise 4 to 7.
  const __m128i xy = hi ? _mm_unpackhi_epi16(x, y) : _mm_unpacklo_epi16(x, y);
  return _mm_madd_epi16(xy, _mm_setr_epi16((short)cx, (short)cy, (short)cx, (short)cy,
                                           (short)cx, (short)cy, (short)cx, (short)cy));
}

inline __m128i Luma8(__m128i r, __m128i g, __m128i b) {
  // The weights are scaled by 1024, and 16896 is 16 * 1024 + 512: the luma offset of 16 plus one
  // half for rounding. Black gives 16896 >> 10 = 16; white gives (255 * 879 + 16896) >> 10 = 235.
  const __m128i zero = _mm_setzero_si128(), k = _mm_set1_epi32(16896);
  __m128i lo = _mm_add_epi32(Madd(r, g, 263, 516, false), Madd(b, zero, 100, 0, false));
  __m128i hi = _mm_add_epi32(Madd(r, g, 263, 516, true), Madd(b, zero, 100, 0, true));
  lo = _mm_srai_epi32(_mm_add_epi32(lo, k), 10);
  hi = _mm_srai_epi32(_mm_add_epi32(hi, k), 10);
  return _mm_packus_epi16(_mm_packs_epi32(lo, hi), zero);
}

// Cb and Cr of the even pixels of the 8 (4 each).
inline void Chroma8(__m128i r, __m128i g, __m128i b, uint8_t *cb, uint8_t *cr) {
  const __m128i m = _mm_set1_epi32(0xFFFF), zero = _mm_setzero_si128();
  // 131584 is 128 * 1024 + 512, the chroma centre plus one half. Each set of weights sums to zero,
  // so a grey pixel gives exactly 128, while pure blue gives Cb (255 * 450 + 131584) >> 10 = 240.
  const __m128i k = _mm_set1_epi32(131584);
  // Clearing the odd lanes leaves one even pixel in each double word, so the multiply-add returns
  // that pixel's product alone. The odd pixels do not contribute to chroma.
  const __m128i re = _mm_and_si128(r, m), ge = _mm_and_si128(g, m), be = _mm_and_si128(b, m);
  auto coef = [](int c) { return _mm_set1_epi32(c & 0xFFFF); };
  __m128i u = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(re, coef(-152)), _mm_madd_epi16(ge, coef(-298))),
                            _mm_add_epi32(_mm_madd_epi16(be, coef(450)), k));
  __m128i v = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(re, coef(450)), _mm_madd_epi16(ge, coef(-377))),
                            _mm_add_epi32(_mm_madd_epi16(be, coef(-73)), k));
  u = _mm_srai_epi32(u, 10);
  v = _mm_srai_epi32(v, 10);
  // Bytes 0 to 3 now hold the Cb samples and bytes 4 to 7 the Cr samples.
  const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(u, v), zero);
  const uint32_t ub = (uint32_t)_mm_cvtsi128_si32(packed);
  const uint32_t vb = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(packed, 4));
  std::memcpy(cb, &ub, 4);
  std::memcpy(cr, &vb, 4);
}

template <RgbKind k>
void Vector(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height, uint32_t lp,
            uint32_t cp) {
  // RgbPicture walks the picture and calls the lambda with a line and its outputs. A null cb marks
  // a line that yields luma only.
  RgbPicture(planes, src, width, height, lp, cp, k,
             [](const uint8_t *row, uint8_t *y, uint8_t *cb, uint8_t *cr, uint32_t cols) {
               const uint32_t g = cb ? ChromaGroup(k) : LumaGroup(k);
               // Rounds the line down to whole groups. With a group of 8, 722 columns give end =
               // 720 and leave two for PlainRowT; a line shorter than one group goes there
               // entirely. The loop steps by 8, so the group sizes must be multiples of 8 or it
               // would run past end.
               const uint32_t end = cols / g * g;
               const int bpp = BytesPerPixel(k);
               for (uint32_t i = 0; i < end; i += 8) {
                 __m128i r, gg, b;
                 Load8<k>(row + (size_t)i * bpp, r, gg, b);
                 _mm_storel_epi64(reinterpret_cast<__m128i *>(y + i), Luma8(r, gg, b));
                 if (cb) Chroma8(r, gg, b, cb + i / 2, cr + i / 2);
               }
               PlainRowT<k>(row, y, cb, cr, end, cols);
             });
}
} // namespace

int ConvertRGB24_sse2(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                     uint32_t lp, uint32_t cp) {
  Vector<RGB24>(planes, src, width, height, lp, cp);
  return 0;
}
int ConvertRGB32_sse2(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                     uint32_t lp, uint32_t cp) {
  Vector<RGB32>(planes, src, width, height, lp, cp);
  return 0;
}
int ConvertRGB565_sse2(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                      uint32_t lp, uint32_t cp) {
  Vector<RGB565>(planes, src, width, height, lp, cp);
  return 0;
}
int ConvertRGB555_sse2(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                      uint32_t lp, uint32_t cp) {
  Vector<RGB555>(planes, src, width, height, lp, cp);
  return 0;
}
