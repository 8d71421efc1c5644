// Polyphase analysis filterbank: window table, response to DC and tones,
// agreement with a direct evaluation, and the 4-wide kernels.
#include "audioenc/rounding.h"
#include "audioenc/subband.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

const double kPi = 3.14159265358979323846;

// Runs the filterbank over n samples of one channel, 32 at a time.
std::vector<std::vector<float>> Analyse(const std::vector<int16_t> &pcm, int ch) {
  std::vector<std::vector<float>> out;
  std::vector<int16_t> buf(pcm);
  int16_t *rp = buf.data();
  for (size_t i = 0; i + 32 <= pcm.size(); i += 32) {
    std::vector<float> s(32);
    int16_t *before = rp;
    window_filter_subband(&rp, s.data(), ch);
    EXPECT_EQ(rp, before + 32);
    out.push_back(s);
  }
  return out;
}

class Paths : public ::testing::TestWithParam<int> {
protected:
  void SetUp() override {
    saved_ = sse_present;
    sse_present = GetParam();
    reset_subband_filter();
  }
  void TearDown() override { sse_present = saved_; }
  int saved_ = 0;
};

} // namespace

TEST(SubbandWindow, KnownValuesAndSymmetry) {
  EXPECT_EQ(subband_window_coef(0), 0.0);
  EXPECT_NEAR(subband_window_coef(256), 0.035780907, 5e-10);
  // A few more entries of the published table.
  EXPECT_NEAR(subband_window_coef(1), -0.000000477, 5e-10);
  EXPECT_NEAR(subband_window_coef(32), -0.000013828, 5e-10);
  EXPECT_NEAR(subband_window_coef(64), 0.000101566, 5e-10);
  EXPECT_NEAR(subband_window_coef(257), 0.035758972, 5e-10);
  EXPECT_NEAR(subband_window_coef(511), 0.000000477, 5e-10);
  for (int i = 1; i < 256; i++) {
    if (i % 64 == 0)
      EXPECT_EQ(subband_window_coef(512 - i), subband_window_coef(i)) << i;
    else
      EXPECT_EQ(subband_window_coef(512 - i), -subband_window_coef(i)) << i;
  }
  // Largest magnitude at the centre.
  for (int i = 0; i < 512; i++) EXPECT_LE(std::fabs(subband_window_coef(i)), subband_window_coef(256));
  const float *w = subband_window();
  for (int i = 0; i < 512; i++)
    EXPECT_FLOAT_EQ(w[i], static_cast<float>(subband_window_coef(i) / 32768.0 * 0.95)) << i;
}

// The prototype low-pass h[n] = c[n] (-1)^(n / 64) is smooth (a typing error
// in the table shows up as a spike in its fourth difference) and its
// polyphase pairs are power complementary to about -90 dB, which makes the
// bank nearly perfectly reconstructing.
TEST(SubbandWindow, PrototypeIsSmoothAndNearlyReconstructing) {
  double h[512];
  for (int n = 0; n < 512; n++) h[n] = subband_window_coef(n) * ((n / 64) % 2 ? -1.0 : 1.0);
  const double unit = 1.0 / 2097152.0;
  for (int n = 0; n + 4 < 512; n++) {
    const double d4 = h[n + 4] - 4 * h[n + 3] + 6 * h[n + 2] - 4 * h[n + 1] + h[n];
    EXPECT_LE(std::fabs(d4), 8.0 * unit) << "at " << n;
  }
  for (int k = 0; k < 32; k++) {
    for (int l = 0; l < 8; l++) {
      double s = 0.0;
      for (int n = 0; n + l < 8; n++) s += h[k + 64 * n] * h[k + 64 * (n + l)] + h[k + 32 + 64 * n] * h[k + 32 + 64 * (n + l)];
      s *= 64.0;
      if (l == 0)
        EXPECT_NEAR(s, 0.125, 1e-5) << k;
      else
        EXPECT_NEAR(s, 0.0, 1e-5) << k << " lag " << l;
    }
  }
}

TEST(SubbandDct, MatchesDirectSum) {
  const int saved = sse_present;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (int iter = 0; iter < 300; iter++) {
    alignas(16) float a[32];
    double mag = 0.0;
    for (int m = 0; m < 32; m++) {
      a[m] = d(rng) * (iter % 3 == 0 ? 30000.0f : 1.0f);
      mag += std::fabs(a[m]);
    }
    float p[32], s[32], dflt[32];
    fast_dct32_plain(a, p);
    fast_dct32_sse(a, s);
    sse_present = iter % 2;
    fast_dct32(a, dflt);
    for (int k = 0; k < 32; k++) {
      double ref = 0.0;
      for (int m = 0; m < 32; m++) ref += a[m] * std::cos((2 * k + 1) * m * kPi / 64.0);
      EXPECT_NEAR(p[k], ref, 1e-6 * mag + 1e-30) << k;
      EXPECT_NEAR(s[k], ref, 1e-6 * mag + 1e-30) << k;
      EXPECT_EQ(dflt[k], iter % 2 ? s[k] : p[k]);
    }
  }
  sse_present = saved;
}

TEST(SubbandKernels, WindowSumFormsAgree) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-32768.0f, 32767.0f);
  const float *w = subband_window();
  alignas(16) float wbuf[512 + 4];
  for (int seed = 0; seed < 50; seed++) {
    // Odd placements of both arrays as well as aligned ones.
    const int shift = seed % 4;
    alignas(16) float xbuf[512 + 4];
    float *x = xbuf + shift;
    for (int i = 0; i < 512; i++) x[i] = d(rng);
    float *wa = wbuf + (seed / 4) % 4;
    for (int i = 0; i < 512; i++) wa[i] = w[i];
    for (int off = 0; off < 512; off += 32) {
      alignas(16) float yp[64], ys[64];
      subband_window_sum_plain(x, off, wa, yp);
      subband_window_sum_sse(x, off, wa, ys);
      for (int k = 0; k < 64; k++) {
        double mag = 0.0, ref = 0.0;
        for (int j = 0; j < 8; j++) {
          const double t = static_cast<double>(x[(off + k + 64 * j) & 511]) * w[k + 64 * j];
          mag += std::fabs(t);
          ref += t;
        }
        EXPECT_NEAR(yp[k], ys[k], 1e-6 * mag) << off << " " << k;
        EXPECT_NEAR(yp[k], ref, 1e-6 * mag) << off << " " << k;
      }
    }
  }
}

TEST_P(Paths, SilenceGivesExactZero) {
  std::vector<int16_t> pcm(32 * 40, 0);
  for (const auto &s : Analyse(pcm, 0))
    for (float v : s) ASSERT_EQ(v, 0.0f);
}

TEST_P(Paths, DcSettlesAfterSixteenCalls) {
  std::vector<int16_t> pcm(32 * 40, 32767);
  const auto out = Analyse(pcm, 0);
  const std::vector<float> &settled = out[15];
  EXPECT_NEAR(settled[0], 0.9500, 5e-5);
  for (int k = 1; k < 32; k++) EXPECT_LT(std::fabs(settled[k]), 1e-5) << k;
  // The first 15 calls still see part of the zero history.
  for (int c = 0; c < 15; c++) EXPECT_GT(std::fabs(out[c][0] - settled[0]), 1e-6) << c;
  for (size_t c = 16; c < out.size(); c++)
    for (int k = 0; k < 32; k++) EXPECT_NEAR(out[c][k], settled[k], 2e-6) << c << " " << k;
}

// A sine at the centre of subband k, (k + 1/2) fs / 64, puts its energy into
// subband k; the neighbours get only the stop-band leakage.
TEST_P(Paths, ToneLandsInItsSubband) {
  const int ks[] = {0, 1, 2, 3, 7, 12, 15, 16, 21, 26, 30, 31};
  for (int k : ks) {
    reset_subband_filter();
    std::vector<int16_t> pcm(32 * 96);
    for (size_t n = 0; n < pcm.size(); n++)
      pcm[n] = static_cast<int16_t>(std::lround(16000.0 * std::sin(2 * kPi * (k + 0.5) / 64.0 * n + 0.3)));
    const auto out = Analyse(pcm, 1);
    double e[32] = {0};
    for (size_t c = 16; c < out.size(); c++)
      for (int b = 0; b < 32; b++) e[b] += static_cast<double>(out[c][b]) * out[c][b];
    double total = 0.0;
    for (double v : e) total += v;
    EXPECT_GT(e[k] / total, 0.9999) << "subband " << k;
    for (int b = 0; b < 32; b++)
      if (b != k) {
        EXPECT_LT(e[b] / e[k], 1e-6) << "tone " << k << " leaks into " << b;
      }
    // Amplitude 16000 / 32768 * 0.95, spread over cosine and sine phases.
    const double rms = std::sqrt(e[k] / (out.size() - 16));
    EXPECT_NEAR(rms, 16000.0 / 32768.0 * 0.95 / std::sqrt(2.0), 0.01) << k;
  }
}

// Against the textbook evaluation in double: window, partial sums over the
// eight 64-sample blocks, and the matrixing cos((2k + 1)(i - 16) pi / 64).
TEST_P(Paths, MatchesDirectEvaluation) {
  std::mt19937 rng(GetParam() + 3);
  std::uniform_int_distribution<int> d(-32768, 32767);
  std::vector<int16_t> pcm(32 * 60);
  for (auto &v : pcm) v = static_cast<int16_t>(d(rng));
  const auto out = Analyse(pcm, 0);
  for (size_t c = 0; c < out.size(); c++) {
    // x[i]: sample i counted backwards from the newest of call c.
    double y[64] = {0};
    for (int i = 0; i < 512; i++) {
      const long idx = static_cast<long>(c) * 32 + 31 - i;
      const double x = idx >= 0 ? pcm[idx] : 0.0;
      y[i % 64] += x * subband_window_coef(i) * 0.95 / 32768.0;
    }
    for (int k = 0; k < 32; k++) {
      double s = 0.0;
      for (int i = 0; i < 64; i++) s += std::cos((2 * k + 1) * (i - 16) * kPi / 64.0) * y[i];
      ASSERT_NEAR(out[c][k], s, 2e-5) << "call " << c << " subband " << k;
    }
  }
}

TEST_P(Paths, ChannelsKeepSeparateHistoriesAndResetClears) {
  std::vector<int16_t> loud(32 * 20, 20000), quiet(32 * 20, 0);
  Analyse(loud, 0);
  for (const auto &s : Analyse(quiet, 1))
    for (float v : s) ASSERT_EQ(v, 0.0f);
  reset_subband_filter();
  for (const auto &s : Analyse(quiet, 0))
    for (float v : s) ASSERT_EQ(v, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(PlainAndSse, Paths, ::testing::Values(0, 1));
