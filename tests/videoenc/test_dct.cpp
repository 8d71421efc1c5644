// Forward transform on both arithmetic paths and the coefficient weighting.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tests/videoenc/fixedref.h"
#include "videoenc/transform.h"

namespace {
// The unrounded coefficient F(v, u) from the definition.
void ExactDct(const int16_t *in, double *out) {
  const double pi = 3.14159265358979323846;
  for (int v = 0; v < 8; v++)
    for (int u = 0; u < 8; u++) {
      double s = 0;
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
          s += in[8 * y + x] * std::cos((2 * x + 1) * u * pi / 16) * std::cos((2 * y + 1) * v * pi / 16);
      // These factors make the transform orthonormal. A flat block of 1 sums to 64 and is scaled
      // by 0.125 to 8, the plain DC value the flat-block test expects.
      out[8 * v + u] = s * (u ? 0.5 : std::sqrt(0.125)) * (v ? 0.5 : std::sqrt(0.125));
    }
}

// The first argument is the frequency and the second the sample position. The pair (1, 0) would
// give 0.3536 instead of about 0.4904 if the two were swapped.
TEST(ForwardDct, BasisValues) {
  EXPECT_DOUBLE_EQ(DctBasis(0, 3), 0.3535533905932738);
  EXPECT_NEAR(DctBasis(1, 0), 0.5 * std::cos(3.14159265358979323846 / 16), 1e-15);
  EXPECT_NEAR(DctBasis(7, 7), 0.5 * std::cos(7 * 7.5 * 3.14159265358979323846 / 8), 1e-14);
}

TEST(ForwardDct, FlatAndZeroBlocks) {
  // A flat block has only a DC term: 8 * a on the plain path and 16 * a on the fixed-point one, so
  // 127 gives 1016 and 2032. The fixed-point output keeps a gain that a later test divides out.
  struct Case { int a, plain, fixed; } cases[] = {{0, 0, 0}, {1, 8, 16}, {127, 1016, 2032}, {-128, -1024, -2048}, {-5, -40, -80}};
  for (auto c : cases) {
    int16_t p[64], f[64];
    for (int i = 0; i < 64; i++) p[i] = f[i] = (int16_t)c.a;
    ForwardDct_plain(p);
    ForwardDct_sse2(f);
    EXPECT_EQ(p[0], c.plain) << c.a;
    EXPECT_EQ(f[0], c.fixed) << c.a;
    for (int i = 1; i < 64; i++) {
      EXPECT_EQ(p[i], 0) << c.a << " " << i;
      EXPECT_EQ(f[i], 0) << c.a << " " << i;
    }
  }
}

TEST(ForwardDct, PlainRoundsTheDefinition) {
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> d(-255, 255);
  for (int n = 0; n < 2000; n++) {
    int16_t b[64];
    double e[64];
    for (auto &v : b) v = (int16_t)d(rng);
    // The reference must be computed first, because the transform overwrites b in place.
    ExactDct(b, e);
    ForwardDct_plain(b);
    // Rounding to the nearest integer is off by at most 0.5; the 1e-6 absorbs double error near
    // ties.
    for (int i = 0; i < 64; i++) ASSERT_NEAR(b[i], e[i], 0.5 + 1e-6) << i;
  }
}

TEST(ForwardDct, FixedPointMatchesItsArithmeticAndGains) {
  std::mt19937 rng(2);
  double maxErr = 0, sumErr[64] = {};
  const int kBlocks = 4000;
  for (int n = 0; n < kBlocks; n++) {
    // Even blocks use -256..255 and are checked only bit for bit against the reference arithmetic.
    // Odd blocks use -128..127 and are also measured against the exact transform.
    const int range = n % 2 ? 128 : 256;
    std::uniform_int_distribution<int> d(-range, range - 1);
    int16_t b[64], r[64];
    double e[64];
    for (int i = 0; i < 64; i++) r[i] = b[i] = (int16_t)d(rng);
    if (n % 2) ExactDct(b, e); // samples within -128..127: no saturation
    ForwardDct_sse2(b);
    fxref::Fdct(r);
    for (int i = 0; i < 64; i++) ASSERT_EQ(b[i], r[i]) << "block " << n << " index " << i;
    if (n % 2) {
      for (int u = 0; u < 8; u++)
        for (int v = 0; v < 8; v++) {
          // The fixed-point output is transposed: u = 1, v = 0 is read from b[8] but compared with
          // e[1]. Dividing by both gains brings it back to the scale of the definition.
          const double got = b[8 * u + v] / (kFdctGain[u] * kFdctGain[v]);
          const double err = got - e[8 * v + u];
          maxErr = std::max(maxErr, std::fabs(err));
          sumErr[8 * u + v] += err;
        }
    }
  }
  double maxMean = 0;
  // Only the odd blocks were summed, hence kBlocks / 2. The sums are signed, so random errors
  // cancel and a steady bias in one coefficient remains.
  for (double s : sumErr) maxMean = std::max(maxMean, std::fabs(s / (kBlocks / 2)));
  printf("fixed-point forward DCT: peak error %.3f, largest mean error %.3f\n", maxErr, maxMean);
  EXPECT_LT(maxErr, 1.0);
  EXPECT_LT(maxMean, 0.5);
}

// The weights and shift the rate control owns, put back however a test ends.
struct WeightsScope {
  int32_t table[64];
  // Read before the constructor body runs, so it holds the value from before the test changed it.
  int shift = weight_shift;
  WeightsScope() {
    for (int i = 0; i < 64; i++) table[i] = WeightTable[i];
  }
  ~WeightsScope() {
    for (int i = 0; i < 64; i++) WeightTable[i] = table[i];
    weight_shift = shift;
  }
};

TEST(WeightCoefficients, BothFormsAgreeForAttenuationWeights) {
  std::mt19937 rng(3);
  // With the largest attenuation weight, 16, products run from -32768 to 32752 and still fit 16
  // bits before the shift.
  std::uniform_int_distribution<int> d(-2048, 2047);
  WeightsScope weights;
  for (int mode = 0; mode < 3; mode++) {
    for (int j = 0; j < 64; j++) {
      if (mode == 0) WeightTable[j] = 1;
      // No weight exceeds 1 << weight_shift, so no coefficient grows. Here the weights fall from
      // 16 at j = 0 to 2 at j = 63, over a shift of 4.
      if (mode == 1) WeightTable[j] = 16 - (j % 8) - j / 8;
      if (mode == 2) WeightTable[j] = std::max(0, 8 - (j % 8) - j / 8);
    }
    weight_shift = mode == 0 ? 0 : mode == 1 ? 4 : 3;
    for (int n = 0; n < 500; n++) {
      int16_t a[64], b[64];
      for (int i = 0; i < 64; i++) a[i] = b[i] = (int16_t)d(rng);
      int16_t orig[64];
      for (int i = 0; i < 64; i++) orig[i] = a[i];
      WeightCoefficients_plain(a);
      WeightCoefficients_sse2(b);
      for (int i = 0; i < 64; i++) {
        ASSERT_EQ(a[i], b[i]);
        // The shift rounds towards minus infinity: -3 * 15 = -45, and -45 >> 4 is -3, not -2.
        ASSERT_EQ(a[i], (int16_t)((orig[i] * WeightTable[i]) >> weight_shift));
      }
    }
  }
  // Beyond 16 bits the vector form saturates while the plain one wraps.
  for (int j = 0; j < 64; j++) WeightTable[j] = 100;
  weight_shift = 0;
  int16_t a[64], b[64];
  for (int i = 0; i < 64; i++) a[i] = b[i] = 1000;
  WeightCoefficients_plain(a);
  WeightCoefficients_sse2(b);
  EXPECT_EQ(b[5], 32767);
  // 100000 - 2 * 65536 = -31072 is what remains after the wrap.
  EXPECT_EQ(a[5], (int16_t)100000);
}
} // namespace
