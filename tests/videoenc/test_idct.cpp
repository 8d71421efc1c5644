// Inverse transform: the IEEE 1180 accuracy test of the plain path, and the
// fixed-point path's published values and arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "tests/videoenc/fixedref.h"
#include "videoenc/transform.h"

namespace {
// The pseudo-random generator of the IEEE 1180 test procedure.
struct IeeeRand {
  // The seed is fixed, so each new generator replays the same sequence; the unsigned product wraps
  // modulo 2^32 by definition.
  uint32_t x = 1;
  int operator()(int L, int H) {
    x = x * 1103515245u + 12345u;
    const uint32_t i = x & 0x7ffffffe;
    // The mask keeps i at most 0x7ffffffe, so this quotient stays below 1 and (int)v never reaches
    // L + H + 1. The result lies in -L..H: with L = 256 and H = 255, v is 0..511 after truncation
    // and the return value -256..255. L is passed as a positive magnitude.
    double v = (double)i / (double)0x7fffffff;
    v *= (L + H + 1);
    return (int)v - L;
  }
};

const double kPi = 3.14159265358979323846;
// These weights make the 8-point basis orthonormal, so the same table serves the forward and the
// inverse reference.
double C(int k) { return k ? 0.5 : std::sqrt(0.125); }

// cosTab[k][n] = C(k) cos((2n + 1) k pi / 16)
struct CosTab {
  double c[8][8];
  CosTab() {
    for (int k = 0; k < 8; k++)
      for (int n = 0; n < 8; n++) c[k][n] = C(k) * std::cos((2 * n + 1) * k * kPi / 16);
  }
};
const CosTab kCos;

// Separable double-precision transforms of the test procedure.
void RefFdct(const int16_t *in, double *out) {
  // Rows first, then columns. The result is left unrounded; the caller rounds. out[8 * v + u]
  // holds vertical frequency v and horizontal frequency u.
  double t[64];
  for (int y = 0; y < 8; y++)
    for (int u = 0; u < 8; u++) {
      double s = 0;
      for (int x = 0; x < 8; x++) s += kCos.c[u][x] * in[8 * y + x];
      t[8 * y + u] = s;
    }
  for (int v = 0; v < 8; v++)
    for (int u = 0; u < 8; u++) {
      double s = 0;
      for (int y = 0; y < 8; y++) s += kCos.c[v][y] * t[8 * y + u];
      out[8 * v + u] = s;
    }
}

void RefIdct(const int16_t *in, int16_t *out) {
  double t[64];
  for (int v = 0; v < 8; v++)
    for (int x = 0; x < 8; x++) {
      double s = 0;
      for (int u = 0; u < 8; u++) s += kCos.c[u][x] * in[8 * v + u];
      t[8 * v + x] = s;
    }
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      double s = 0;
      for (int v = 0; v < 8; v++) s += kCos.c[v][y] * t[8 * v + x];
      // Halves round upwards, also for negatives: -2.5 becomes -2. A cast alone would truncate
      // towards zero and bias the mean error.
      int r = (int)std::floor(s + 0.5);
      out[8 * y + x] = (int16_t)(r < -256 ? -256 : r > 255 ? 255 : r);
    }
}

struct Stats {
  // pmse and pme hold plain sums while blocks are being run and become per-position means only in
  // the last loop of RunIeee.
  int peak = 0;
  double pmse[64] = {}, pme[64] = {};
  double omse = 0, ome = 0, worstPmse = 0, worstPme = 0;
};

// transposed: feed the kernel coefficients at index 8u + v.
Stats RunIeee(void (*idct)(int16_t *), int L, int H, int sign, bool transposed, int blocks) {
  // A fresh generator per run, so both signs of a range see the same blocks, one negated:
  // -256..255 with sign -1 becomes -255..256.
  IeeeRand rnd;
  Stats st;
  for (int n = 0; n < blocks; n++) {
    int16_t in[64], coef[64], ref[64], test[64];
    for (int i = 0; i < 64; i++) in[i] = (int16_t)(rnd(L, H) * sign);
    double f[64];
    RefFdct(in, f);
    for (int i = 0; i < 64; i++) {
      int c = (int)std::floor(f[i] + 0.5);
      // Coefficients are limited to 12 bits, -2048..2047, before both transforms see them, so
      // reference and kernel start from identical input.
      coef[i] = (int16_t)(c < -2048 ? -2048 : c > 2047 ? 2047 : c);
    }
    RefIdct(coef, ref);
    // Only the input order changes with transposed; the kernel works in place and its output is
    // compared in raster order either way.
    for (int v = 0; v < 8; v++)
      for (int u = 0; u < 8; u++) test[transposed ? 8 * u + v : 8 * v + u] = coef[8 * v + u];
    idct(test);
    for (int i = 0; i < 64; i++) {
      const int e = test[i] - ref[i];
      st.peak = std::max(st.peak, std::abs(e));
      st.pmse[i] += e * e;
      // Signed on purpose: errors of +1 and -1 cancel here, which exposes a systematic bias that
      // the squared sum cannot show.
      st.pme[i] += e;
    }
  }
  for (int i = 0; i < 64; i++) {
    // The overall figures take the raw sums, so they must be added before the division two lines
    // down.
    st.omse += st.pmse[i];
    st.ome += st.pme[i];
    st.pmse[i] /= blocks;
    st.pme[i] /= blocks;
    st.worstPmse = std::max(st.worstPmse, st.pmse[i]);
    st.worstPme = std::max(st.worstPme, std::fabs(st.pme[i]));
  }
  st.omse /= 64.0 * blocks;
  st.ome /= 64.0 * blocks;
  return st;
}

struct Range { int L, H; };
const Range kRanges[] = {{256, 255}, {5, 5}, {300, 300}};

TEST(InverseDct, PlainMeetsIeee1180) {
  for (auto r : kRanges)
    for (int sign : {1, -1}) {
      Stats s = RunIeee(InverseDct_plain, r.L, r.H, sign, false, 10000);
      printf("plain IDCT  range -%d..%d sign %+d: peak %d, worst pmse %.4f, omse %.4f, worst pme %.4f, ome %.5f\n",
             r.L, r.H, sign, s.peak, s.worstPmse, s.omse, s.worstPme, s.ome);
      EXPECT_LE(s.peak, 1);
      EXPECT_LE(s.worstPmse, 0.06);
      EXPECT_LE(s.omse, 0.02);
      EXPECT_LE(s.worstPme, 0.015);
      // ome keeps its sign, unlike worstPme, hence the fabs.
      EXPECT_LE(std::fabs(s.ome), 0.0015);
    }
  int16_t z[64] = {};
  InverseDct_plain(z);
  for (int v : z) EXPECT_EQ(v, 0);
}

TEST(InverseDct, FixedPointStatisticsOnTheSameData) {
  // The fixed-point form does not meet the limits; its figures are shown
  // and the peak error checked against what the design gives.
  for (int sign : {1, -1}) {
    Stats s = RunIeee(InverseDct_sse2, 256, 255, sign, true, 10000);
    printf("fixed IDCT  range -256..255 sign %+d: peak %d, worst pmse %.4f, omse %.4f, worst pme %.4f, ome %.5f\n",
           sign, s.peak, s.worstPmse, s.omse, s.worstPme, s.ome);
    EXPECT_LE(s.peak, sign > 0 ? 1 : 2);
  }
}

TEST(InverseDct, FixedPointPublishedValues) {
  // A lone DC gives DC / 8 everywhere: 8 gives 1 and 1016 gives 127. For 1 and 2 the exact values
  // are 0.125 and 0.25, and the outcome depends on the position: one or two leading samples become
  // 1, the others 0.
  struct Case { int dc; int at00, at01, rest; } cases[] = {{1, 1, 0, 0}, {2, 1, 1, 0}, {8, 1, 1, 1}, {1016, 127, 127, 127}};
  for (auto c : cases) {
    int16_t b[64] = {};
    b[0] = (int16_t)c.dc;
    InverseDct_sse2(b);
    EXPECT_EQ(b[0], c.at00) << c.dc;
    EXPECT_EQ(b[1], c.at01) << c.dc;
    if (c.dc == 1 || c.dc == 2)
      for (int i = 2; i < 64; i++) EXPECT_EQ(b[i], 0) << c.dc << " " << i;
    if (c.dc >= 8)
      for (int i = 0; i < 64; i++) EXPECT_EQ(b[i], c.rest) << c.dc << " " << i;
  }
  int16_t z[64] = {};
  InverseDct_sse2(z);
  for (int v : z) EXPECT_EQ(v, 0);
}

// Blocks far outside the accuracy test's range (every coefficient at the
// 16-bit limits, sign patterns that add up in one output, single extreme
// coefficients, random full-range data): the arithmetic stays defined (the
// sanitizer build stops on any signed overflow) and every output is a
// clamped sample difference.
TEST(InverseDct, PlainIsDefinedOnExtremeBlocks) {
  std::vector<std::vector<int16_t>> blocks;
  for (int16_t v : {(int16_t)32767, (int16_t)-32768, (int16_t)2047, (int16_t)-2048}) {
    blocks.emplace_back(64, v);
    std::vector<int16_t> checker(64), rows(64), cols(64);
    for (int k = 0; k < 64; ++k) {
      // -(-32768) does not fit in 16 bits, so 32767 stands in for it.
      checker[k] = ((k / 8 + k % 8) & 1) ? v : (int16_t)(v == -32768 ? 32767 : -v);
      rows[k] = (k / 8) & 1 ? v : 0;
      cols[k] = (k % 8) & 1 ? v : (int16_t)(-v / 2);
    }
    blocks.push_back(checker);
    blocks.push_back(rows);
    blocks.push_back(cols);
    for (int k = 0; k < 64; ++k) {
      std::vector<int16_t> one(64, 0);
      one[k] = v;
      blocks.push_back(one);
    }
  }
  // Signs that line up with the basis functions of output (0, 0) and (7, 7).
  for (int out : {0, 7}) {
    std::vector<int16_t> aligned(64);
    for (int u = 0; u < 8; ++u)
      for (int v = 0; v < 8; ++v) {
        const double c = std::cos((2 * out + 1) * u * kPi / 16) * std::cos((2 * out + 1) * v * kPi / 16);
        // Each product of coefficient and basis value is then non-negative, so the sum is as large
        // as it can get. For output 7 the signs alternate with u + v; for output 0 they are all
        // positive.
        aligned[8 * v + u] = c >= 0 ? 32767 : -32768;
      }
    blocks.push_back(aligned);
  }
  std::mt19937 rng(1180);
  std::uniform_int_distribution<int> any(-32768, 32767);
  for (int n = 0; n < 2000; ++n) {
    std::vector<int16_t> b(64);
    for (auto &x : b) x = (int16_t)any(rng);
    blocks.push_back(b);
  }
  // The index in a failure message identifies the block: 68 per value of v (constant, checker,
  // rows, cols, then 64 single coefficients), so 0..271, then 272 and 273 for the aligned ones and
  // 274 onwards for random data.
  for (size_t n = 0; n < blocks.size(); ++n) {
    int16_t b[64];
    std::copy(blocks[n].begin(), blocks[n].end(), b);
    InverseDct_plain(b);
    for (int k = 0; k < 64; ++k) {
      ASSERT_GE(b[k], -256) << "block " << n << " output " << k;
      ASSERT_LE(b[k], 255) << "block " << n << " output " << k;
    }
  }
}

TEST(InverseDct, PlainRowOfDcAndClamp) {
  int16_t b[64] = {};
  // 2047 / 8 = 255.875 would round to 256, one above the upper limit.
  b[0] = 2047; // far beyond the sample range: clamped to 255
  InverseDct_plain(b);
  for (int v : b) EXPECT_EQ(v, 255);
  int16_t c[64] = {};
  // -2048 / 8 is exactly -256, the lower limit itself.
  c[0] = -2048;
  InverseDct_plain(c);
  for (int v : c) EXPECT_EQ(v, -256);
  int16_t d[64] = {};
  d[0] = 80; // 80 * 8 = 640, (640 + 32) >> 6 = 10
  InverseDct_plain(d);
  for (int v : d) EXPECT_EQ(v, 10);
}

TEST(InverseDct, FixedPointMatchesItsArithmetic) {
  std::mt19937 rng(7);
  for (int n = 0; n < 20000; n++) {
    const int range = n % 3 == 0 ? 2048 : n % 3 == 1 ? 300 : 20;
    std::uniform_int_distribution<int> d(-range, range - 1);
    int16_t a[64], b[64];
    // Every fifth block is zero from index 20 on, which covers sparse input. As 3 and 5 share no
    // factor, each of the three ranges gets such blocks: n = 0, 5 and 10 have ranges 2048, 20 and
    // 300.
    for (int i = 0; i < 64; i++) a[i] = b[i] = (int16_t)(i < 20 || n % 5 ? d(rng) : 0);
    InverseDct_sse2(a);
    fxref::Idct(b);
    // Equality is exact, with no tolerance, and both transforms take the coefficients in the same
    // order.
    for (int i = 0; i < 64; i++) ASSERT_EQ(a[i], b[i]) << n << " " << i;
  }
}
} // namespace
