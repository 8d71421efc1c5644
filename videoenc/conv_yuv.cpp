// Plain YUV input conversions into planar 4:2:0.
#include "videoenc/conv_common.h"
#include "videoenc/kernels.h"

using namespace m2vconv;

namespace {
// Packed sources are converted two lines at a time: both lines supply luma, but chroma comes from
// the first line alone, which halves the vertical chroma resolution without averaging. The
// PackedLayout argument is what separates the three packed entry points, while the two planar ones
// go to PlanarCopy and differ in its last flag. Every entry point returns 0.
void Packed(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height, uint32_t lp,
            uint32_t cp, const PackedLayout &L) {
  // Clearing the low bit drops an odd last line, since lines are consumed in pairs: 481 becomes
  // 480, or 240 passes.
  const uint32_t H = AbsHeight(height) & ~1u;
  // A destination pitch smaller than the width crops the line on the right; the source stride
  // still covers the full width.
  const uint32_t n = width < lp ? width : lp;
  const size_t stride = (size_t)width * 2;
  for (uint32_t k = 0; k < H / 2; ++k) {
    const uint8_t *l0 = src + (size_t)(2 * k) * stride;
    const uint8_t *l1 = l0 + stride;
    PackedLuma(l0, planes[0] + (size_t)(2 * k) * lp, 0, n, width, L);
    PackedLuma(l1, planes[0] + (size_t)(2 * k + 1) * lp, 0, n, width, L);
    PackedChroma(l0, planes[1] + (size_t)k * cp, planes[2] + (size_t)k * cp, 0, n, width, L);
  }
}
} // namespace

int ConvertI420_plain(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                      uint32_t lp, uint32_t cp) {
  PlanarCopy(planes, src, width, height, lp, cp, false);
  return 0;
}
int ConvertYV12_plain(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                      uint32_t lp, uint32_t cp) {
  PlanarCopy(planes, src, width, height, lp, cp, true);
  return 0;
}
int ConvertYUY2_plain(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                      uint32_t lp, uint32_t cp) {
  Packed(planes, src, width, height, lp, cp, kYUY2);
  return 0;
}
int ConvertUYVY_plain(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                      uint32_t lp, uint32_t cp) {
  Packed(planes, src, width, height, lp, cp, kUYVY);
  return 0;
}
int ConvertVYUY_plain(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                      uint32_t lp, uint32_t cp) {
  Packed(planes, src, width, height, lp, cp, kVYUY);
  return 0;
}
