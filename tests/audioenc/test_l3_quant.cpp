// The Layer III quantiser's fast way beyond its table gives the integers of
// the power itself, at and beside every rounding point and up to the cap.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "audioenc/common.h"
#include "audioenc/l3quant.h"
#include "audioenc/loop.h"

namespace {

class LargeLines : public ::testing::TestWithParam<int> {};

TEST_P(LargeLines, FollowThePowerAtEveryRoundingPoint) {
  init_quant_table();
  const float s = pow_2_quart(GetParam());
  int checked = 0;
  // y^(3/4) - 0.0946 = k + 0.5 at y = (k + 0.5946)^(4/3): the lines just
  // below, at and above each such point, for every value a stream can code
  // and around the cap.
  auto around = [&](double y) {
    float x = (float)(y / s);
    for (int u = 0; u < 6; ++u)
      x = std::nextafter(x, 0.0f);
    for (int u = 0; u < 13; ++u, x = std::nextafter(x, INFINITY)) {
      if (32.0f * s * x < 2047.5f)
        continue; // the table's lines
      ASSERT_EQ(l3_quantize_line(x, s), l3_quantize_line_by_power(x, s)) << "x " << x << " s " << s;
      ++checked;
    }
  };
  for (int k = 21; k <= 8300; ++k)
    around(std::pow(k + 0.5946, 4.0 / 3.0));
  for (int k = 99990; k <= 100010; ++k)
    around(std::pow(k + 0.5946, 4.0 / 3.0));
  std::mt19937 rng(GetParam() + 1000);
  std::uniform_real_distribution<double> d(std::log(64.0), std::log(1e8));
  for (int i = 0; i < 20000; ++i) {
    const float x = (float)(std::exp(d(rng)) / s);
    if (32.0f * s * x < 2047.5f)
      continue;
    ASSERT_EQ(l3_quantize_line(x, s), l3_quantize_line_by_power(x, s)) << "x " << x << " s " << s;
    ++checked;
  }
  EXPECT_GT(checked, 100000);
}

// Steps from the finest to the coarsest the loop uses, and the products
// that are exact and inexact in single precision.
INSTANTIATE_TEST_SUITE_P(Steps, LargeLines, ::testing::Values(-100, -45, -3, 0, 1, 2, 3, 17, 100, 216));

} // namespace
