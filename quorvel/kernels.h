#pragma once
// Row kernels of both effects. Each processor variant has a plain twin that
// writes the same bytes; the effects reach them only through this table.
#include <cstdint>

struct QuorvelKernels {
  const char *name;
  // dst[i] = lut[src[i]] for i < n.
  void (*Lut1)(uint8_t *dst, const uint8_t *src, int n, const uint8_t *lut);
  // Bytes begin..end-1 of a row; byte b goes through luts[b & 3].
  void (*Lut4)(uint8_t *dst, const uint8_t *src, int begin, int end, const uint8_t *const *luts);
  // dst[i] = (src[o0[i]] * (128 - f[i]) + src[o1[i]] * f[i]) >> 7 for i < n.
  void (*Blend)(uint8_t *dst, const uint8_t *src, int n, const uint16_t *o0, const uint16_t *o1,
                const uint8_t *f);
  // The same where every second sample is the byte after the first
  // (o1[i] = o0[i] + 1), as in planar rows: one load gives both.
  void (*BlendNext)(uint8_t *dst, const uint8_t *src, int n, const uint16_t *o0, const uint8_t *f);
  // The same for n little-endian 16-bit pixels, field by field: RGB555 (bit
  // 15 cleared) or, with rgb565 set, RGB565. o0 and o1 are pixel indices.
  void (*Blend16)(uint8_t *dst, const uint8_t *src, int n, const uint16_t *o0, const uint16_t *o1,
                  const uint8_t *f, bool rgb565);
};

extern const QuorvelKernels kQuorvelPlain;
extern const QuorvelKernels kQuorvelSse2;

// "plain" or "sse2"; null for another name. For the tests and the benchmark.
const QuorvelKernels *QuorvelKernelsByName(const char *name);
// The kernels an effect uses for a processor feature word: the SSE2 set when
// the word has MMX and SSE2, else the plain set.
const QuorvelKernels *QuorvelKernelsFor(uint32_t features);

// Plain kernels, also the tails of the SSE2 ones.
void QuorvelLut1Plain(uint8_t *dst, const uint8_t *src, int n, const uint8_t *lut);
void QuorvelLut4Plain(uint8_t *dst, const uint8_t *src, int begin, int end, const uint8_t *const *luts);
void QuorvelBlendPlain(uint8_t *dst, const uint8_t *src, int n, const uint16_t *o0, const uint16_t *o1,
                       const uint8_t *f);
void QuorvelBlendNextPlain(uint8_t *dst, const uint8_t *src, int n, const uint16_t *o0, const uint8_t *f);
void QuorvelBlendNextSse2(uint8_t *dst, const uint8_t *src, int n, const uint16_t *o0, const uint8_t *f);
void QuorvelBlend16Plain(uint8_t *dst, const uint8_t *src, int n, const uint16_t *o0,
                         const uint16_t *o1, const uint8_t *f, bool rgb565);
void QuorvelLut1Sse2(uint8_t *dst, const uint8_t *src, int n, const uint8_t *lut);
void QuorvelLut4Sse2(uint8_t *dst, const uint8_t *src, int begin, int end, const uint8_t *const *luts);
void QuorvelBlendSse2(uint8_t *dst, const uint8_t *src, int n, const uint16_t *o0, const uint16_t *o1,
                      const uint8_t *f);
void QuorvelBlend16Sse2(uint8_t *dst, const uint8_t *src, int n, const uint16_t *o0,
                        const uint16_t *o1, const uint8_t *f, bool rgb565);
