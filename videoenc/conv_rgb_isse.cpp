// Integer-SSE RGB conversions: the same bytes as the MMX variants, which
// they use.
#include "videoenc/kernels.h"

// Each entry point passes its arguments straight to the _sse2 function for the same pixel format
// and returns what that function returns. It follows that these need a processor with SSE2, and
// that a change to rounding or group size in the SSE2 kernels changes their output as well.
int ConvertRGB24_isse(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                      uint32_t lp, uint32_t cp) {
  return ConvertRGB24_sse2(planes, src, width, height, lp, cp);
}
int ConvertRGB32_isse(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                      uint32_t lp, uint32_t cp) {
  return ConvertRGB32_sse2(planes, src, width, height, lp, cp);
}
int ConvertRGB565_isse(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                       uint32_t lp, uint32_t cp) {
  return ConvertRGB565_sse2(planes, src, width, height, lp, cp);
}
int ConvertRGB555_isse(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                       uint32_t lp, uint32_t cp) {
  return ConvertRGB555_sse2(planes, src, width, height, lp, cp);
}
