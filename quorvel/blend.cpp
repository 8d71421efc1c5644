// Two-tap 7-bit blends of the stretch effect, plain form.
#include "quorvel/kernels.h"

// The weights add up to 128, so f = 0 returns the first sample exactly. Samples 100 and 200 with f
// = 32 give (9600 + 6400) >> 7 = 125.
void QuorvelBlendPlain(uint8_t *dst, const uint8_t *src, int n, const uint16_t *o0, const uint16_t *o1,
                       const uint8_t *f) {
  for (int i = 0; i < n; i++)
    dst[i] = static_cast<uint8_t>((src[o0[i]] * (128 - f[i]) + src[o1[i]] * f[i]) >> 7);
}

// The byte after o0[i] is read even when its weight is 0, so it must exist.
void QuorvelBlendNextPlain(uint8_t *dst, const uint8_t *src, int n, const uint16_t *o0, const uint8_t *f) {
  for (int i = 0; i < n; i++)
    dst[i] = static_cast<uint8_t>((src[o0[i]] * (128 - f[i]) + src[o0[i] + 1] * f[i]) >> 7);
}

namespace {
// Blends one bit field by itself and puts it back in place. With f at most 128 the result never
// exceeds the mask, so it cannot spill into the next field.
inline unsigned Field(unsigned a, unsigned b, unsigned shift, unsigned mask, unsigned f) {
  return ((((a >> shift) & mask) * (128 - f) + ((b >> shift) & mask) * f) >> 7) << shift;
}
} // namespace

void QuorvelBlend16Plain(uint8_t *dst, const uint8_t *src, int n, const uint16_t *o0,
                         const uint16_t *o1, const uint8_t *f, bool rgb565) {
  const unsigned gmask = rgb565 ? 0x3F : 0x1F, bshift = rgb565 ? 11 : 10;
  for (int i = 0; i < n; i++) {
    const uint8_t *pa = src + 2 * o0[i], *pb = src + 2 * o1[i];
    const unsigned a = pa[0] | (pa[1] << 8), b = pb[0] | (pb[1] << 8), w = f[i];
    // The fields do not overlap, so OR joins them.
    const unsigned v = Field(a, b, 0, 0x1F, w) | Field(a, b, 5, gmask, w) | Field(a, b, bshift, 0x1F, w);
    dst[2 * i] = static_cast<uint8_t>(v);
    dst[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
}
