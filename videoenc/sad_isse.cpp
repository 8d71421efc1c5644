// Integer-SSE forms of the block-matching measures (psadbw, pavgb on the
// 64-bit registers). BlockSad8 skips row 2 of every four; BlockSad16 measures
// the left half of even rows and the right half of odd rows and doubles.
#include <xmmintrin.h>

#include <cstring>

#include "videoenc/sad.h"
#include "videoenc/sad_loads.h"

namespace {
// Sums come from psadbw, which leaves one total in the low word and zeros above, so a 32-bit
// accumulator read through Low32 is enough. The public block-matching forms ask SchemeFor how the
// reference row lies in its cache line and hand matching load objects to the Sad8 and Sad16
// templates, so the choice is made once per block and not per row. Results are copied out of the
// MMX registers before _mm_empty, which must run before floating-point code follows.
inline int Low32(__m64 v) {
  uint32_t w[2];
  std::memcpy(w, &v, 8);
  return (int)w[0];
}
inline int Lanes32(__m64 v) {
  uint32_t w[2];
  std::memcpy(w, &v, 8);
  return (int)(w[0] + w[1]);
}
} // namespace

namespace {
template <class Load>
int Sad8(const uint8_t *ref, const uint8_t *cur, int lx, int h, int limit, Load load) {
  __m64 acc = _mm_setzero_si64();
  // Only complete groups of four rows are measured: h = 8 gives two groups, and h = 10 gives the
  // same two.
  for (int r = 0; r + 3 < h; r += 4) {
    acc = _mm_add_pi32(acc, _mm_sad_pu8(load(ref), Load8(cur)));
    acc = _mm_add_pi32(acc, _mm_sad_pu8(load(ref + lx), Load8(cur + lx)));
    acc = _mm_add_pi32(acc, _mm_sad_pu8(load(ref + 3 * lx), Load8(cur + 3 * lx)));
    ref += 4 * lx;
    cur += 4 * lx;
    // Larger limits skip the early test and get the sum over all groups, which the caller can
    // compare just as well.
    if (limit <= 511) {
      int s = Low32(acc);
      if (s >= limit) {
        _mm_empty();
        return s;
      }
    }
  }
  int s = Low32(acc);
  _mm_empty();
  return s;
}

// LoadA fetches columns 0 to 7 of a reference row (even rows), LoadB
// columns 8 to 15 (odd rows).
template <class LoadA, class LoadB>
int Sad16(const uint8_t *ref, const uint8_t *cur, int lx, int h, int limit, LoadA la, LoadB lb) {
  // The stop is taken when the doubled sum reaches the limit, so an early
  // result is never below the limit, odd limits included.
  const int half = (int)(((int64_t)limit + 1) >> 1);
  __m64 acc = _mm_setzero_si64();
  for (int r = 0; r + 3 < h; r += 4) {
    acc = _mm_add_pi32(acc, _mm_sad_pu8(la(ref), Load8(cur)));
    acc = _mm_add_pi32(acc, _mm_sad_pu8(lb(ref + lx + 8), Load8(cur + lx + 8)));
    acc = _mm_add_pi32(acc, _mm_sad_pu8(la(ref + 2 * lx), Load8(cur + 2 * lx)));
    acc = _mm_add_pi32(acc, _mm_sad_pu8(lb(ref + 3 * lx + 8), Load8(cur + 3 * lx + 8)));
    ref += 4 * lx;
    cur += 4 * lx;
    int s = Low32(acc);
    // With limit 101, half is 51 and a stop returns at least 102; a half rounded down to 50 could
    // return 100, below the limit. The 64-bit addition above keeps a limit of INT_MAX from
    // overflowing.
    if (s >= half) {
      _mm_empty();
      return 2 * s;
    }
  }
  int s = 2 * Low32(acc);
  _mm_empty();
  return s;
}
} // namespace

int BlockSad8_isse(const uint8_t *ref, const uint8_t *cur, int lx, int h, int limit) {
  int k;
  // A kSplitSecond result concerns columns 8 to 15, which this measure never reads, so it falls
  // through to the direct load.
  if (SchemeFor(ref, &k) == kSplitFirst) return Sad8(ref, cur, lx, h, limit, SplitLoad(k));
  return Sad8(ref, cur, lx, h, limit, DirectLoad());
}

int BlockSad16_isse(const uint8_t *ref, const uint8_t *cur, int lx, int hx, int hy, int h, int limit) {
  int k;
  switch (SchemeFor(ref, &k)) {
  case kSplitFirst:
    return Sad16(ref, cur, lx, h, limit, SplitLoad(k), DirectLoad());
  case kSplitSecond:
    return Sad16(ref, cur, lx, h, limit, DirectLoad(), SplitLoad(k));
  default:
    return Sad16(ref, cur, lx, h, limit, DirectLoad(), DirectLoad());
  }
}

int BlockSadAvg16_isse(const uint8_t *a, const uint8_t *b, const uint8_t *cur, int lx, int h) {
  __m64 acc = _mm_setzero_si64();
  for (int r = 0; r < h; ++r) {
    // pavgb rounds up, (a + b + 1) >> 1, exactly as the plain form does.
    acc = _mm_add_pi32(acc, _mm_sad_pu8(_mm_avg_pu8(Load8(a), Load8(b)), Load8(cur)));
    acc = _mm_add_pi32(acc, _mm_sad_pu8(_mm_avg_pu8(Load8(a + 8), Load8(b + 8)), Load8(cur + 8)));
    a += lx;
    b += lx;
    cur += lx;
  }
  int s = Low32(acc);
  _mm_empty();
  return s;
}

int BlockVariance16_isse(const uint8_t *blk, int lx) {
  const __m64 zero = _mm_setzero_si64();
  __m64 sum = zero, sq = zero;
  for (int r = 0; r < 16; ++r, blk += lx)
    for (int c = 0; c < 16; c += 8) {
      __m64 v = Load8(blk + c);
      sum = _mm_add_pi32(sum, _mm_sad_pu8(v, zero));
      __m64 lo = _mm_unpacklo_pi8(v, zero), hi = _mm_unpackhi_pi8(v, zero);
      // Multiplying the widened samples by themselves yields sums of two squares per 32-bit lane.
      // Each lane gathers 128 squares, at most 8323200, and Lanes32 joins the two.
      sq = _mm_add_pi32(sq, _mm_add_pi32(_mm_madd_pi16(lo, lo), _mm_madd_pi16(hi, hi)));
    }
  uint32_t S = (uint32_t)Low32(sum), Q = (uint32_t)Lanes32(sq);
  _mm_empty();
  return (int)(Q - ((S * S) >> 8));
}

namespace {
// Leaves the MMX state in use; the caller runs _mm_empty after its last helper. The width w must
// be a multiple of 8.
inline int SumBlock(const uint8_t *p, int lx, int w, int n) {
  const __m64 zero = _mm_setzero_si64();
  __m64 acc = zero;
  for (int r = 0; r < n; ++r, p += lx)
    for (int c = 0; c < w; c += 8) acc = _mm_add_pi32(acc, _mm_sad_pu8(Load8(p + c), zero));
  return Low32(acc);
}
inline int DevBlock(const uint8_t *p, int lx, int w, int n, int m) {
  // The cast keeps the bit pattern, and psadbw reads bytes as unsigned: a mean of 200 becomes -56
  // as a signed char but is still compared as 200.
  const __m64 vm = _mm_set1_pi8((char)m);
  __m64 acc = _mm_setzero_si64();
  for (int r = 0; r < n; ++r, p += lx)
    for (int c = 0; c < w; c += 8) acc = _mm_add_pi32(acc, _mm_sad_pu8(Load8(p + c), vm));
  return Low32(acc);
}
} // namespace

int BlockMeanDev16_isse(const uint8_t *blk, int lx) {
  int s = DevBlock(blk, lx, 16, 16, SumBlock(blk, lx, 16, 16) >> 8);
  _mm_empty();
  return s;
}

int BlockMeanDev8_isse(const uint8_t *blk, int lx) {
  // An 8x8 block has 64 samples, hence the shift by 6 for the mean.
  int s = DevBlock(blk, lx, 8, 8, SumBlock(blk, lx, 8, 8) >> 6);
  _mm_empty();
  return s;
}
