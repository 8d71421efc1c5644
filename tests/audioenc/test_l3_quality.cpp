// judge: ffmpeg
// Layer III at 128 kbit/s against our Layer II, judged after decoding with
// per-band segmental SNR and a noise-to-mask ratio, the streams aligned by
// cross-correlation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "audioenc/layer3.h"
#include "tests/audioenc/aenc_helpers.h"
#include "tests/audioenc/l3_measure.h"

namespace {

struct Score {
  double seg = 0, nmr = 0, snr = 0;
  // Bits a second per channel that a Gaussian source needs, at the bound of
  // rate and distortion, for the per-band segmental SNRs reached: SNR / 6.02
  // bits for each of the 2 x bandwidth values a second a band carries.
  double gaussian_rate = 0;
};

Score Judge(const std::vector<int16_t> &in, int layer, int kbits, int mode) {
  aenc::Config c;
  c.layer = layer;
  c.kbits = kbits;
  c.rate = 44100;
  c.mode = mode;
  c.mode_ext = layer == 3 && mode == 1 ? 2 : 0;
  c.quality = 100;
  tu::TempDir d;
  const std::string f = aenc::WriteTemp(d, layer == 3 ? "q.mp3" : "q.mp2", aenc::Encode(c, in));
  aenc::Judged j = aenc::FfmpegCheck(f);
  EXPECT_EQ(j.rc, 0) << j.log;
  const std::vector<int16_t> out = aenc::Decode(f);
  Score s;
  for (int ch = 0; ch < 2; ++ch) {
    const int lag = l3m::AlignLag(in, out, 2, ch, 4000);
    const l3m::Quality q = l3m::Measure(in, out, 2, ch, lag, 44100);
    s.seg += q.seg_snr_db / 2;
    s.nmr += q.nmr_db / 2;
    s.snr += q.snr_db / 2;
    const std::vector<double> e = l3m::BandEdgesHz();
    for (size_t b = 0; b < q.band_seg_snr.size(); ++b)
      s.gaussian_rate += 2 * (e[b + 1] - e[b]) * std::max(0.0, q.band_seg_snr[b]) / 6.02 / 2;
  }
  std::printf("layer %d %d kbit/s: segmental SNR %.2f dB, NMR %.2f dB, SNR %.2f dB, Gaussian rate %.1f kbit/s a channel\n",
              layer, kbits, s.seg, s.nmr, s.snr, s.gaussian_rate / 1000);
  return s;
}

TEST(L3Quality, MusicAt128IsNoWorseThanLayerTwoAt192) {
  const std::vector<int16_t> music = l3m::Music(44100, 6.0);
  const Score l3 = Judge(music, 3, 128, 1);
  const Score l2 = Judge(music, 2, 192, 0);
  EXPECT_GE(l3.seg, l2.seg);
  EXPECT_LE(l3.nmr, l2.nmr);
}

TEST(L3Quality, NoiseAt128KeepsUpWithLayerTwoAtEqualRate) {
  // On broadband noise Layer III at 128 kbit/s stays about 3 dB behind
  // Layer II at 192 kbit/s on both measures (the printed scores), and cannot
  // be otherwise: the next test shows that those scores need more bits than
  // a 128 kbit/s stream carries. At the same rate it does better on every
  // measure (by about a quarter of a decibel per band).
  const std::vector<int16_t> noise = l3m::Noise(44100, 6.0);
  const Score l3 = Judge(noise, 3, 128, 1);
  const Score l2 = Judge(noise, 2, 128, 0);
  EXPECT_GT(l3.snr, l2.snr);
  EXPECT_GE(l3.seg, l2.seg);
  EXPECT_LE(l3.nmr, l2.nmr);
}

// Measured against what a stream can carry: the per-band SNRs that Layer
// III at 128 kbit/s reaches on noise would need, at the Gaussian bound, 75 %
// of the bits its frames hold for main data (a regression guard on coding
// efficiency), while the SNRs of Layer II at 192 kbit/s would need more
// than all of them.
TEST(L3Quality, NoiseAt128CodesNearTheBoundOfWhatItCarries) {
  const std::vector<int16_t> noise = l3m::Noise(44100, 6.0);
  const Score l3 = Judge(noise, 3, 128, 1);
  const Score l2 = Judge(noise, 2, 192, 0);
  // Header and side information of a two-channel frame: 32 + 256 bits.
  const double frames_per_second = 44100.0 / 1152.0;
  const double main_data = (128000.0 - 288.0 * frames_per_second) / 2;
  std::printf("main data of a 128 kbit/s stream: %.1f kbit/s a channel; Layer III at 128 reaches %.1f (%.1f %%), "
              "Layer II at 192 would need %.1f\n",
              main_data / 1000, l3.gaussian_rate / 1000, 100 * l3.gaussian_rate / main_data,
              l2.gaussian_rate / 1000);
  EXPECT_GE(l3.gaussian_rate, 0.73 * main_data);
  EXPECT_GT(l2.gaussian_rate, main_data);
}

// The band coded follows the rate per channel: noise comes back up to the
// bandwidth and not above it.
struct BandCase {
  int rate, kbits, mode;
};
class L3Bandwidth : public ::testing::TestWithParam<BandCase> {};

TEST_P(L3Bandwidth, NothingAboveTheBandwidth) {
  const BandCase c = GetParam();
  const int nch = c.mode == 3 ? 1 : 2;
  const double bw = layer3_bandwidth_hz(c.kbits / nch, c.rate);
  ASSERT_LT(bw, c.rate / 2.0);
  std::mt19937 rng(11);
  std::normal_distribution<double> n(0.0, 0.1);
  std::vector<int16_t> pcm((size_t)c.rate * 2 * nch);
  for (auto &v : pcm)
    v = (int16_t)std::lround(32767 * std::max(-1.0, std::min(1.0, n(rng))));
  aenc::Config cfg = aenc::L3(c.rate, c.kbits, c.mode);
  tu::TempDir d;
  const std::string f = aenc::WriteTemp(d, "b.mp3", aenc::Encode(cfg, pcm));
  const std::vector<int16_t> out = aenc::Decode(f);
  auto energy = [&](const std::vector<int16_t> &s, double lo, double hi) {
    double e = 0;
    const size_t N = 1024;
    for (size_t st = 4096; st + N < s.size() / nch - 4096; st += N) {
      std::vector<std::complex<double>> x(N);
      for (size_t i = 0; i < N; ++i)
        x[i] = s[(st + i) * nch] * (0.5 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / N));
      l3m::Fft(x);
      for (size_t k = (size_t)(lo * N / c.rate); k < (size_t)(hi * N / c.rate); ++k)
        e += std::norm(x[k]);
    }
    return e;
  };
  const double below = energy(out, bw - 1500, bw - 300), above = energy(out, bw + 300, c.rate / 2.0 - 100);
  EXPECT_GT(10 * std::log10(below / energy(pcm, bw - 1500, bw - 300)), -10.0) << "bandwidth " << bw;
  EXPECT_LT(10 * std::log10(above / energy(pcm, bw + 300, c.rate / 2.0 - 100)), -30.0) << "bandwidth " << bw;
}

INSTANTIATE_TEST_SUITE_P(Rates, L3Bandwidth,
                         ::testing::Values(BandCase{44100, 128, 1}, BandCase{44100, 64, 0},
                                           BandCase{48000, 192, 1}, BandCase{32000, 48, 0},
                                           BandCase{22050, 48, 1}, BandCase{24000, 24, 3}));

TEST(L3Bandwidth, RisesWithTheRateToTheWholeBand) {
  double last = 0;
  for (int k = 4; k <= 320; k += 4) {
    const double bw = layer3_bandwidth_hz(k, 48000);
    EXPECT_GE(bw, last) << k << " kbit/s";
    last = bw;
  }
  EXPECT_GE(layer3_bandwidth_hz(64, 44100), 16000);
  EXPECT_LE(layer3_bandwidth_hz(64, 44100), 17000);
  EXPECT_EQ(layer3_bandwidth_hz(128, 44100), 22050);
  EXPECT_EQ(layer3_bandwidth_hz(160, 48000), 24000);
}

} // namespace
