// Vector prediction-error and reconstruction kernels: one row of eight
// samples per step, 16-bit saturating arithmetic, unsigned saturation when
// narrowing back to samples.
#include <emmintrin.h>

#include "videoenc/recon.h"

namespace {
// Each kernel takes one row of eight samples per step, widens it to 16-bit lanes with Load8 and
// stores eight results, for eight rows. Two of them turn samples into block values and two turn
// block values back into samples. Block rows lie eight values apart without gaps, and the
// unaligned loads and stores put no 16-byte alignment demand on the block or the planes.
inline __m128i Load8(const uint8_t *p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)p), _mm_setzero_si128());
}
} // namespace

void SubPrediction_sse2(const uint8_t *pred, const uint8_t *cur, int curStep, int predPitch, int16_t *block) {
  for (int y = 0; y < 8; y++, cur += curStep, pred += predPitch, block += 8)
    _mm_storeu_si128((__m128i *)block, _mm_subs_epi16(Load8(cur), Load8(pred)));
}

void AddPrediction_sse2(const uint8_t *pred, uint8_t *cur, int curStep, int predPitch, int16_t *block) {
  for (int y = 0; y < 8; y++, cur += curStep, pred += predPitch, block += 8) {
    // Saturation matters for extreme block values: 32767 + 255 stays 32767 and narrows to 255,
    // where a wrapping add would turn negative and give 0.
    __m128i v = _mm_adds_epi16(_mm_loadu_si128((const __m128i *)block), Load8(pred));
    // Both halves of the packed register hold the same row; only the low eight bytes are written,
    // so neighbouring columns stay untouched.
    _mm_storel_epi64((__m128i *)cur, _mm_packus_epi16(v, v));
  }
}

void LoadIntraBlock_sse2(const uint8_t *cur, int curStep, int16_t *block) {
  const __m128i k128 = _mm_set1_epi16(128);
  for (int y = 0; y < 8; y++, cur += curStep, block += 8)
    _mm_storeu_si128((__m128i *)block, _mm_sub_epi16(Load8(cur), k128));
}

void StoreIntraBlock_sse2(uint8_t *cur, int curStep, const int16_t *block) {
  const __m128i k128 = _mm_set1_epi16(128);
  for (int y = 0; y < 8; y++, cur += curStep, block += 8) {
    __m128i v = _mm_adds_epi16(_mm_loadu_si128((const __m128i *)block), k128);
    _mm_storel_epi64((__m128i *)cur, _mm_packus_epi16(v, v));
  }
}
