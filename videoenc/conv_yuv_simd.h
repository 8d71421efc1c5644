/*
 * Converts packed and planar YUV pictures to planar 4:2:0 through MMX registers.
 * M2V_DEFINE_YUV_VARIANT stamps out the entry points for one suffix, which call PackedGroups or
 * PlanarGroups. PackedGroups sends whole 16-pixel groups to PackedGroup16 and leaves the rest of
 * each line to PackedLuma and PackedChroma; PlanarGroups copies its rows with CopyRow16. The
 * template arguments steer the groups and the PackedLayout steers the line ends, so both must
 * describe the same format. Each picture function ends with _mm_empty, once its MMX work is over.
 */
#pragma once
// The 16-pixel-group YUV conversions shared by the MMX and the integer-SSE
// variants (their results are the plain ones byte for byte). Included only
// by conv_yuv_mmx.cpp and conv_yuv_isse.cpp, which are compiled with MMX.
#include <mmintrin.h>

#include "videoenc/conv_common.h"

// Internal linkage: the plain files and the files built with vector
// instructions include these, and must not share (weak) copies of them.
namespace m2vconv {
namespace {

// 16 pixels of one packed line: 32 source bytes -> 16 luma bytes and, when
// cb is given, 8 bytes of each chroma component.
template <bool kLumaHigh, int kCbWord>
inline void PackedGroup16(const uint8_t *s, uint8_t *y, uint8_t *cb, uint8_t *cr) {
  const __m64 *p = reinterpret_cast<const __m64 *>(s);
  __m64 a0, a1, a2, a3;
  // The loads go through memcpy because the source line need not be aligned to 8 bytes; p serves
  // only to step in units of 8.
  std::memcpy(&a0, p + 0, 8);
  std::memcpy(&a1, p + 1, 8);
  std::memcpy(&a2, p + 2, 8);
  std::memcpy(&a3, p + 3, 8);
  const __m64 lowmask = _mm_set1_pi16(0x00FF);
  __m64 l0, l1, l2, l3, c0, c1, c2, c3;
  // The first byte in memory is the low half of a 16-bit word. Luma is thus in the high half for U
  // Y V Y and in the low half for Y U Y V, with chroma in the other.
  if (kLumaHigh) {
    l0 = _mm_srli_pi16(a0, 8); l1 = _mm_srli_pi16(a1, 8);
    l2 = _mm_srli_pi16(a2, 8); l3 = _mm_srli_pi16(a3, 8);
    c0 = _mm_and_si64(a0, lowmask); c1 = _mm_and_si64(a1, lowmask);
    c2 = _mm_and_si64(a2, lowmask); c3 = _mm_and_si64(a3, lowmask);
  } else {
    l0 = _mm_and_si64(a0, lowmask); l1 = _mm_and_si64(a1, lowmask);
    l2 = _mm_and_si64(a2, lowmask); l3 = _mm_and_si64(a3, lowmask);
    c0 = _mm_srli_pi16(a0, 8); c1 = _mm_srli_pi16(a1, 8);
    c2 = _mm_srli_pi16(a2, 8); c3 = _mm_srli_pi16(a3, 8);
  }
  // The words hold at most 255 after the shift or mask, so the saturating pack only narrows them.
  __m64 y0 = _mm_packs_pu16(l0, l1), y1 = _mm_packs_pu16(l2, l3);
  std::memcpy(y, &y0, 8);
  std::memcpy(y + 8, &y1, 8);
  if (!cb) return;
  // Chroma sequence: 16 bytes C0 C1 C0 C1 ... (C0 the first chroma byte of
  // each pair).
  __m64 cs0 = _mm_packs_pu16(c0, c1), cs1 = _mm_packs_pu16(c2, c3);
  // A second split by low and high byte separates the components. For YUY2, cs0 holds U0 V0 U1 V1
  // U2 V2 U3 V3, so e0 collects U0 to U7 and o0 collects V0 to V7.
  __m64 e0 = _mm_packs_pu16(_mm_and_si64(cs0, lowmask), _mm_and_si64(cs1, lowmask));
  __m64 o0 = _mm_packs_pu16(_mm_srli_pi16(cs0, 8), _mm_srli_pi16(cs1, 8));
  // kCbWord is the place of Cb within a chroma pair: 0 when it comes first, 1 when Cr does, as in
  // VYUY.
  if (kCbWord == 0) {
    std::memcpy(cb, &e0, 8);
    std::memcpy(cr, &o0, 8);
  } else {
    std::memcpy(cb, &o0, 8);
    std::memcpy(cr, &e0, 8);
  }
}

template <bool kLumaHigh, int kCbWord>
inline void PackedGroups(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                         uint32_t lp, uint32_t cp, const PackedLayout &L) {
  // Lines are taken in pairs, so an odd last line is left out.
  const uint32_t H = AbsHeight(height) & ~1u;
  const uint32_t n = width < lp ? width : lp;
  // Only pixels that fit both the source width and the luma pitch count. For n = 724 there are 45
  // groups covering 720 pixels, and the last four go to the plain helpers.
  const uint32_t groups = n / 16;
  const size_t stride = (size_t)width * 2;
  for (uint32_t k = 0; k < H / 2; ++k) {
    const uint8_t *l0 = src + (size_t)(2 * k) * stride;
    const uint8_t *l1 = l0 + stride;
    uint8_t *y0 = planes[0] + (size_t)(2 * k) * lp;
    uint8_t *y1 = y0 + lp;
    uint8_t *cb = planes[1] + (size_t)k * cp;
    uint8_t *cr = planes[2] + (size_t)k * cp;
    for (uint32_t g = 0; g < groups; ++g) {
      PackedGroup16<kLumaHigh, kCbWord>(l0 + 32 * g, y0 + 16 * g, cb + 8 * g, cr + 8 * g);
      // Null chroma pointers make the group stop after luma, because the line pair takes its
      // chroma from l0.
      PackedGroup16<kLumaHigh, kCbWord>(l1 + 32 * g, y1 + 16 * g, nullptr, nullptr);
    }
    // groups * 8 is the number of two-pixel pairs already converted, the point where the plain
    // helpers take over.
    PackedLuma(l0, y0, groups * 8, n, width, L);
    PackedLuma(l1, y1, groups * 8, n, width, L);
    PackedChroma(l0, cb, cr, groups * 8, n, width, L);
  }
  // MMX registers share storage with the x87 stack, so this must follow the last MMX instruction;
  // without it, later x87 floating-point code could give wrong results.
  _mm_empty();
}

// Copies 16 bytes a step and the remainder singly: n = 40 takes two steps and then 8 single bytes.
// It never touches bytes beyond n, and leaves _mm_empty to the caller.
inline void CopyRow16(uint8_t *d, const uint8_t *s, uint32_t n) {
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m64 a, b;
    std::memcpy(&a, s + i, 8);
    std::memcpy(&b, s + i + 8, 8);
    std::memcpy(d + i, &a, 8);
    std::memcpy(d + i + 8, &b, 8);
  }
  for (; i < n; ++i) d[i] = s[i];
}

inline void PlanarGroups(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                         uint32_t lp, uint32_t cp, bool swap_chroma) {
  const uint32_t H = AbsHeight(height) & ~1u;
  const uint32_t n = width < lp ? width : lp;
  for (uint32_t r = 0; r < H; ++r)
    CopyRow16(planes[0] + (size_t)r * lp, src + (size_t)r * width, n);
  const uint32_t cw = width / 2;
  const uint32_t cn = cw < cp ? cw : cp;
  // The source planes lie back to back with no padding. For 720 x 480 the first chroma plane
  // starts at 345600 and the second at 345600 + 360 * 240 = 432000.
  const uint8_t *c1 = src + (size_t)H * width;
  const uint8_t *c2 = c1 + (size_t)(H / 2) * cw;
  // The flag redirects the outputs and leaves the source order alone: YV12 stores Cr first, so its
  // first chroma plane goes to planes[2].
  uint8_t *d1 = swap_chroma ? planes[2] : planes[1];
  uint8_t *d2 = swap_chroma ? planes[1] : planes[2];
  for (uint32_t k = 0; k < H / 2; ++k) {
    CopyRow16(d1 + (size_t)k * cp, c1 + (size_t)k * cw, cn);
    CopyRow16(d2 + (size_t)k * cp, c2 + (size_t)k * cw, cn);
  }
  _mm_empty();
}

} // namespace
} // namespace m2vconv

// Defines the five entry points of one variant.
#define M2V_DEFINE_YUV_VARIANT(sfx)                                                                \
  int ConvertI420_##sfx(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,      \
                        uint32_t lp, uint32_t cp) {                                                \
    m2vconv::PlanarGroups(planes, src, width, height, lp, cp, false);                              \
    return 0;                                                                                      \
  }                                                                                                \
  int ConvertYV12_##sfx(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,      \
                        uint32_t lp, uint32_t cp) {                                                \
    m2vconv::PlanarGroups(planes, src, width, height, lp, cp, true);                               \
    return 0;                                                                                      \
  }                                                                                                \
  int ConvertYUY2_##sfx(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,      \
                        uint32_t lp, uint32_t cp) {                                                \
    m2vconv::PackedGroups<false, 0>(planes, src, width, height, lp, cp, m2vconv::kYUY2);           \
    return 0;                                                                                      \
  }                                                                                                \
  int ConvertUYVY_##sfx(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,      \
                        uint32_t lp, uint32_t cp) {                                                \
    m2vconv::PackedGroups<true, 0>(planes, src, width, height, lp, cp, m2vconv::kUYVY);            \
    return 0;                                                                                      \
  }                                                                                                \
  int ConvertVYUY_##sfx(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,      \
                        uint32_t lp, uint32_t cp) {                                                \
    m2vconv::PackedGroups<true, 1>(planes, src, width, height, lp, cp, m2vconv::kVYUY);            \
    return 0;                                                                                      \
  }
