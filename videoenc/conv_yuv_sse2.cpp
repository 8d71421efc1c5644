// SSE2 YUY2 conversion: chroma averaged over each line pair (rounded half
// up), luma as in the other variants. Widths that are not a multiple of 8
// take the integer-SSE result.
#include <emmintrin.h>

#include "videoenc/conv_common.h"
#include "videoenc/kernels.h"

using namespace m2vconv;

int ConvertYUY2_sse2(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                     uint32_t lp, uint32_t cp) {
  if (width % 8) return ConvertYUY2_isse(planes, src, width, height, lp, cp);
  const uint32_t H = AbsHeight(height) & ~1u;
  const uint32_t n = width < lp ? width : lp; // a multiple of 8 here
  const size_t stride = (size_t)width * 2;
  const __m128i lowmask = _mm_set1_epi16(0x00FF);
  const __m128i wordmask = _mm_set1_epi32(0x0000FFFF);
  for (uint32_t k = 0; k < H / 2; ++k) {
    const uint8_t *l0 = src + (size_t)(2 * k) * stride;
    const uint8_t *l1 = l0 + stride;
    uint8_t *y0 = planes[0] + (size_t)(2 * k) * lp;
    uint8_t *y1 = y0 + lp;
    uint8_t *cb = planes[1] + (size_t)k * cp;
    uint8_t *cr = planes[2] + (size_t)k * cp;
    for (uint32_t i = 0; i < n; i += 8) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(l0 + 2 * i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(l1 + 2 * i));
      const __m128i ya = _mm_and_si128(a, lowmask);
      const __m128i yb = _mm_and_si128(b, lowmask);
      const __m128i yy = _mm_packus_epi16(ya, yb);
      _mm_storel_epi64(reinterpret_cast<__m128i *>(y0 + i), yy);
      _mm_storel_epi64(reinterpret_cast<__m128i *>(y1 + i), _mm_srli_si128(yy, 8));
      // Words Cb0 Cr0 Cb1 Cr1 ... of the averaged lines.
      const __m128i c = _mm_srli_epi16(_mm_avg_epu8(a, b), 8);
      const __m128i cbw = _mm_and_si128(c, wordmask);
      const __m128i crw = _mm_srli_epi32(c, 16);
      const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(cbw, crw), _mm_setzero_si128());
      const uint32_t cbv = (uint32_t)_mm_cvtsi128_si32(packed);
      const uint32_t crv = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(packed, 4));
      std::memcpy(cb + i / 2, &cbv, 4);
      std::memcpy(cr + i / 2, &crv, 4);
    }
  }
  return 0;
}
