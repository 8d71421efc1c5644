// Float-to-integer conversions and the processor probe of the audio encoder.
#include "audioenc/rounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cpuid.h>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

TEST(Rounding, TableOfCases) {
  struct Case {
    float x;
    int32_t even, away;
  };
  // 0.49999997f is the float just below one half: adding 0.5f in single precision gives 1.0, so
  // the expected 0 rules out that shortcut. 8388607.5f is the largest float with a fraction,
  // 2147483520.0f the largest below 2^31; from 2^31 up the result is held at INT32_MAX.
  const Case cases[] = {
      {0.0f, 0, 0},        {0.5f, 0, 1},         {1.5f, 2, 2},       {2.5f, 2, 3},
      {3.5f, 4, 4},        {-0.5f, 0, -1},       {-1.5f, -2, -2},    {-2.5f, -2, -3},
      {0.49999997f, 0, 0}, {-0.49999997f, 0, 0}, {1.4999999f, 1, 1}, {2.5000002f, 3, 3},
      {7.2f, 7, 7},        {-7.8f, -8, -8},      {8388607.5f, 8388608, 8388608},
      {16777216.0f, 16777216, 16777216},
      {3.0e9f, INT32_MAX, INT32_MAX}, {-3.0e9f, INT32_MIN, INT32_MIN},
      {2147483520.0f, 2147483520, 2147483520}, {-2147483648.0f, INT32_MIN, INT32_MIN},
      {2147483648.0f, INT32_MAX, INT32_MAX}, {1e-30f, 0, 0}, {-1e-30f, 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(round_even(c.x), c.even) << c.x;
    EXPECT_EQ(round_away(c.x), c.away) << c.x;
  }
  // NaN gives 0 in both, not a saturated limit.
  EXPECT_EQ(round_even(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(round_away(std::numeric_limits<float>::quiet_NaN()), 0);
}

TEST(Rounding, DifferOnlyAtHalves) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-70000.0f, 70000.0f);
  for (int i = 0; i < 200000; i++) {
    // Through memory, so that x holds a true float on x87 too.
    volatile float xv = d(rng);
    const float x = xv;
    const long double lx = x;
    // The wider type keeps the sum with one half exact, so truncation alone decides the result.
    const int32_t away = static_cast<int32_t>(x >= 0 ? std::truncl(lx + 0.5L) : std::truncl(lx - 0.5L));
    EXPECT_EQ(round_away(x), away);
    // Under the default rounding mode nearbyint takes ties to even.
    EXPECT_EQ(round_even(x), static_cast<int32_t>(std::nearbyint(static_cast<double>(x))));
    const float frac = std::fabs(x - std::trunc(x));
    if (frac != 0.5f) {
      ASSERT_EQ(round_even(x), round_away(x)) << x;
    }
  }
  // Every exact half up to 2^22 in both directions.
  for (int32_t n = -4096; n <= 4096; n++) {
    const float x = n + 0.5f;
    EXPECT_EQ(round_away(x), x >= 0 ? n + 1 : n);
    // For n = -3, x is -2.5: away gives -3, which is n, and even gives -2, which is n + 1.
    EXPECT_EQ(round_even(x), (n % 2 == 0) ? n : n + 1);
  }
}

TEST(Rounding, ProbeReadsCpuid) {
  // A probe stores 0 or 1, so -1 left behind would show a flag it never wrote.
  sse_present = mmx_present = -1;
  probe_simd_flags();
  unsigned a = 0, b = 0, c = 0, d = 0;
  ASSERT_TRUE(__get_cpuid(1, &a, &b, &c, &d));
  EXPECT_EQ(mmx_present, static_cast<int32_t>((d >> 23) & 1));
  EXPECT_EQ(sse_present, static_cast<int32_t>((d >> 25) & 1));
#if defined(__x86_64__)
  EXPECT_EQ(sse_present, 1);
#endif
}

TEST(Rounding, SseMaskBlock) {
  std::memset(sse_mask_block, 0, sizeof sse_mask_block);
  load_sse_masks();
  // Aligned 16-byte SSE loads fault on any other placement.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(sse_mask_block) % 16, 0u);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(sse_mask_block[i], 0x7FFFFFFFu);
    EXPECT_EQ(sse_mask_block[4 + i], 1u);
    EXPECT_EQ(sse_mask_block[8 + i], 0x80000000u);
    float f;
    // Copying the bytes reads the stored bits as a float without breaking the aliasing rules.
    std::memcpy(&f, &sse_mask_block[12 + i], 4);
    EXPECT_EQ(f, 0.70710677f);
  }
}
