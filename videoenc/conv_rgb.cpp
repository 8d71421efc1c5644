// Plain RGB input conversions (the plain colour arithmetic).
#include "videoenc/conv_common.h"
#include "videoenc/kernels.h"

using namespace m2vconv;

// Each entry point hands its arguments unchanged to PlainVariant with the tag of its own source
// format, then returns 0 whatever the picture was. The four differ in that tag alone, so a change
// to the arithmetic or the line walk belongs in PlainVariant, where it reaches them together.
int ConvertRGB24_plain(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                       uint32_t lp, uint32_t cp) {
  PlainVariant(planes, src, width, height, lp, cp, RGB24);
  return 0;
}
int ConvertRGB32_plain(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                       uint32_t lp, uint32_t cp) {
  PlainVariant(planes, src, width, height, lp, cp, RGB32);
  return 0;
}
int ConvertRGB565_plain(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                        uint32_t lp, uint32_t cp) {
  PlainVariant(planes, src, width, height, lp, cp, RGB565);
  return 0;
}
int ConvertRGB555_plain(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                        uint32_t lp, uint32_t cp) {
  PlainVariant(planes, src, width, height, lp, cp, RGB555);
  return 0;
}
