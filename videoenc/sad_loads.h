#pragma once
// Reference-row loads of the MMX and integer-SSE block-matching kernels:
// direct, or split so that no 8-byte load crosses a cache line. Internal
// linkage, as in mmx_common.h.
#include "videoenc/mmx_common.h"
#include "videoenc/sad.h"

namespace {
// The two ways a reference row's 8 bytes are fetched. A direct load reads
// them where they stand. A split load assembles them from the two aligned
// 8-byte words that hold them, so that no load crosses a cache line; it
// reads up to 7 bytes before and after the 8 inside those same aligned
// words, which stay inside any allocation that starts on an 8-byte boundary
// and has a size that is a multiple of 8 (the encoder's planes are page- or
// 32-byte aligned with a pitch that is a multiple of 64).
struct DirectLoad {
  __m64 operator()(const uint8_t *p) const { return Load8(p); }
};
struct SplitLoad {
  uintptr_t k;      // p AND 7, 1..7: a row that starts on a word needs no split
  __m64 down, up;   // 8k and 64 - 8k bits
  explicit SplitLoad(int k_) : k((uintptr_t)k_), down(_mm_cvtsi32_si64(8 * k_)), up(_mm_cvtsi32_si64(64 - 8 * k_)) {}
  __m64 operator()(const uint8_t *p) const {
    const uint8_t *w = (const uint8_t *)((uintptr_t)p - k);
    return _mm_or_si64(_mm_srl_si64(Load8(w), down), _mm_sll_si64(Load8(w + 8), up));
  }
};

// Which 8-byte halves of a reference row are split-loaded, from where the
// first row lies in its cache line; every row lies there alike, since lx is
// a multiple of 8.
enum SplitScheme { kSplitNone, kSplitFirst, kSplitSecond };
inline SplitScheme SchemeFor(const uint8_t *ref, int *k) {
  const int o = (int)((uintptr_t)ref & (uintptr_t)(unsigned)CacheLineMask);
  *k = o & 7;
  if (*k == 0) return kSplitNone;
  if (o > CacheSplitHigh) return kSplitFirst;
  if (o > CacheSplitLow && o < CacheSplitHigh) return kSplitSecond;
  return kSplitNone;
}
} // namespace
