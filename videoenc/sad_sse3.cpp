// SSE3 form of BlockSad16: the exact full-pel sum over all 16 columns.
#include <pmmintrin.h>

#include "videoenc/sad.h"

int BlockSad16_sse3(const uint8_t *ref, const uint8_t *cur, int lx, int hx, int hy, int h, int limit) {
  __m128i acc = _mm_setzero_si128();
  for (int r = 0; r + 3 < h; r += 4) {
    // The current block is a macroblock of a 64-byte pitched plane in the
    // encoder, but an unaligned load costs nothing there and keeps the
    // kernel safe for any caller.
    for (int k = 0; k < 4; ++k) {
      __m128i a = _mm_lddqu_si128((const __m128i *)(ref + k * lx));
      __m128i b = _mm_loadu_si128((const __m128i *)(cur + k * lx));
      acc = _mm_add_epi32(acc, _mm_sad_epu8(a, b));
    }
    ref += 4 * lx;
    cur += 4 * lx;
  }
  return _mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8));
}
