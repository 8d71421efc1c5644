// MMX forms of the block-matching measures. BlockSad8 and BlockSad16 measure
// a fixed half of the pixels (alternate columns, swapped on alternate rows);
// the other measures are exact.
#include <mmintrin.h>

#include <cstring>

#include "videoenc/sad.h"
#include "videoenc/sad_loads.h"

namespace {
// Plain MMX has no psadbw, so absolute differences are built from two saturating subtractions, of
// which at least one is zero: for 10 and 13 they give 0 and 3, and the OR gives 3. The differences
// are gathered in four 16-bit lanes that Lanes16 folds into an int. Sad8 and Sad16 receive load
// objects chosen by SchemeFor, while the remaining measures load directly. The helpers leave the
// MMX registers in use, and the functions that return a measure clear them last.
inline __m64 AbsDiff(__m64 a, __m64 b) { return _mm_or_si64(_mm_subs_pu8(a, b), _mm_subs_pu8(b, a)); }
// Sum of the four unsigned 16-bit lanes.
inline int Lanes16(__m64 v) {
  uint16_t w[4];
  std::memcpy(w, &v, 8);
  return w[0] + w[1] + w[2] + w[3];
}
} // namespace

extern bool g_SadHaveMmx;

void ClearMmxState() {
  // The flag stays false until InitDistanceTables sees the MMX feature bit, so the instruction is
  // not issued on a processor without it.
  if (g_SadHaveMmx) _mm_empty();
}

namespace {
template <class Load>
int Sad8(const uint8_t *ref, const uint8_t *cur, int lx, int h, int limit, Load load) {
  const __m64 mask = _mm_set1_pi16(0x00FF);
  __m64 acc = _mm_setzero_si64();
  int s = 0;
  for (int r = 0; r + 1 < h; r += 2) {
    // The mask keeps the low byte of each 16-bit lane, columns 0, 2, 4 and 6. The shift on the
    // next row keeps the high byte, columns 1, 3, 5 and 7, so the measured pixels form a
    // checkerboard.
    __m64 d0 = _mm_and_si64(AbsDiff(load(ref), Load8(cur)), mask);
    __m64 d1 = _mm_srli_pi16(AbsDiff(load(ref + lx), Load8(cur + lx)), 8);
    acc = _mm_adds_pu16(acc, _mm_adds_pu16(d0, d1));
    ref += 2 * lx;
    cur += 2 * lx;
    // Folding the lanes goes through memory, so it is done per row pair only for limits up to 255;
    // otherwise once at the end. The sum is not doubled here, unlike in Sad16.
    if (limit <= 255) {
      s = Lanes16(acc);
      if (s >= limit) {
        _mm_empty();
        return s;
      }
    }
  }
  s = Lanes16(acc);
  _mm_empty();
  return s;
}

// LoadA fetches columns 0 to 7 of a reference row, LoadB columns 8 to 15.
template <class LoadA, class LoadB>
int Sad16(const uint8_t *ref, const uint8_t *cur, int lx, int h, int limit, LoadA la, LoadB lb) {
  const __m64 mask = _mm_set1_pi16(0x00FF);
  __m64 acc = _mm_setzero_si64();
  for (int r = 0; r + 1 < h; r += 2) {
    __m64 e0 = _mm_and_si64(AbsDiff(la(ref), Load8(cur)), mask);
    __m64 e1 = _mm_and_si64(AbsDiff(lb(ref + 8), Load8(cur + 8)), mask);
    __m64 o0 = _mm_srli_pi16(AbsDiff(la(ref + lx), Load8(cur + lx)), 8);
    __m64 o1 = _mm_srli_pi16(AbsDiff(lb(ref + lx + 8), Load8(cur + lx + 8)), 8);
    // Each lane gains two differences per row, at most 16 x 2 x 255 = 8160 for 16 rows, so
    // saturation does not come into play at that height.
    acc = _mm_adds_pu16(acc, _mm_adds_pu16(_mm_adds_pu16(e0, e1), _mm_adds_pu16(o0, o1)));
    ref += 2 * lx;
    cur += 2 * lx;
    if (limit < 4095) {
      // Doubling comes before the comparison, so an early result is never below the limit: with
      // limit 101, a lane sum of 50 goes on and 51 returns 102.
      int s = 2 * Lanes16(acc);
      if (s >= limit) {
        _mm_empty();
        return s;
      }
    }
  }
  int s = 2 * Lanes16(acc);
  _mm_empty();
  return s;
}
} // namespace

int BlockSad8_mmx(const uint8_t *ref, const uint8_t *cur, int lx, int h, int limit) {
  int k;
  if (SchemeFor(ref, &k) == kSplitFirst) return Sad8(ref, cur, lx, h, limit, SplitLoad(k));
  return Sad8(ref, cur, lx, h, limit, DirectLoad());
}

int BlockSad16_mmx(const uint8_t *ref, const uint8_t *cur, int lx, int hx, int hy, int h, int limit) {
  int k;
  // Offsets that split one half leave the other inside its line, so at most one of the two loads
  // pays for the split.
  switch (SchemeFor(ref, &k)) {
  case kSplitFirst:
    return Sad16(ref, cur, lx, h, limit, SplitLoad(k), DirectLoad());
  case kSplitSecond:
    return Sad16(ref, cur, lx, h, limit, DirectLoad(), SplitLoad(k));
  default:
    return Sad16(ref, cur, lx, h, limit, DirectLoad(), DirectLoad());
  }
}

int BlockSadAvg16_mmx(const uint8_t *a, const uint8_t *b, const uint8_t *cur, int lx, int h) {
  const __m64 zero = _mm_setzero_si64();
  const __m64 one = _mm_set1_pi16(1);
  __m64 acc = zero;
  for (int r = 0; r < h; ++r) {
    for (int half = 0; half < 16; half += 8) {
      __m64 va = Load8(a + half), vb = Load8(b + half), vc = Load8(cur + half);
      // Rounded average on 16-bit lanes, packed back to bytes.
      __m64 lo = _mm_srli_pi16(
          _mm_add_pi16(_mm_add_pi16(_mm_unpacklo_pi8(va, zero), _mm_unpacklo_pi8(vb, zero)), one), 1);
      __m64 hi = _mm_srli_pi16(
          _mm_add_pi16(_mm_add_pi16(_mm_unpackhi_pi8(va, zero), _mm_unpackhi_pi8(vb, zero)), one), 1);
      // An average never exceeds (255 + 255 + 1) >> 1 = 255, so packing loses nothing.
      __m64 avg = _mm_packs_pu16(lo, hi);
      __m64 d = AbsDiff(avg, vc);
      // The byte differences are widened before adding, as byte lanes would overflow after a few
      // rows.
      acc = _mm_add_pi16(acc, _mm_add_pi16(_mm_unpacklo_pi8(d, zero), _mm_unpackhi_pi8(d, zero)));
    }
    a += lx;
    b += lx;
    cur += lx;
  }
  // 16 rows x 4 values per lane x 255 stays below 65536.
  int s = Lanes16(acc);
  _mm_empty();
  return s;
}

namespace {
// Sum of the samples of a w-wide block (w 8 or 16) of n rows.
inline int SumBlock(const uint8_t *p, int lx, int w, int n) {
  const __m64 zero = _mm_setzero_si64();
  __m64 acc = zero;
  for (int r = 0; r < n; ++r, p += lx)
    for (int c = 0; c < w; c += 8) {
      __m64 v = Load8(p + c);
      // For a 16x16 block a lane collects 64 samples, at most 16320, so the wrapping add cannot
      // wrap.
      acc = _mm_add_pi16(acc, _mm_add_pi16(_mm_unpacklo_pi8(v, zero), _mm_unpackhi_pi8(v, zero)));
    }
  return Lanes16(acc);
}
inline int DevBlock(const uint8_t *p, int lx, int w, int n, int m) {
  const __m64 zero = _mm_setzero_si64();
  // AbsDiff subtracts unsigned bytes, so means above 127 survive the cast to char unchanged in
  // their bits.
  const __m64 vm = _mm_set1_pi8((char)m);
  __m64 acc = zero;
  for (int r = 0; r < n; ++r, p += lx)
    for (int c = 0; c < w; c += 8) {
      __m64 d = AbsDiff(Load8(p + c), vm);
      acc = _mm_add_pi16(acc, _mm_add_pi16(_mm_unpacklo_pi8(d, zero), _mm_unpackhi_pi8(d, zero)));
    }
  return Lanes16(acc);
}
} // namespace

int BlockMeanDev16_mmx(const uint8_t *blk, int lx) {
  // The mean must be complete before the second pass can measure against it, so the block is read
  // twice. Both passes run before the single _mm_empty.
  int m = SumBlock(blk, lx, 16, 16) >> 8;
  int s = DevBlock(blk, lx, 16, 16, m);
  _mm_empty();
  return s;
}

int BlockMeanDev8_mmx(const uint8_t *blk, int lx) {
  int m = SumBlock(blk, lx, 8, 8) >> 6;
  int s = DevBlock(blk, lx, 8, 8, m);
  _mm_empty();
  return s;
}
