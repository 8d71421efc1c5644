// judge: ffmpeg mpg123
// Layer III block switching: short windows at attacks and long ones
// elsewhere, in valid start/short/stop sequences; every rate and mode
// decodes cleanly and the same in both decoders; counted bits equal written
// bits in short and mixed granules; short windows lower the pre-echo.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <tuple>

#include "audioenc/l3bitstream.h"
#include "audioenc/l3huffman.h"
#include "audioenc/layer3.h"
#include "audioenc/loop.h"
#include "tests/audioenc/aenc_helpers.h"
#include "tests/audioenc/l3_measure.h"
#include "tests/audioenc/l3_stream.h"

namespace {

// Castanet-like clicks over a quiet tone: bursts of noise that rise within
// a few samples and decay in about 20 ms, at irregular instants so that
// they fall at every phase of the granule grid.
struct Clicks {
  std::vector<int16_t> pcm;
  std::vector<long> attacks; // sample frames
};

Clicks MakeClicks(int rate, double seconds, int channels, unsigned seed = 3) {
  Clicks c;
  const long n = (long)(rate * seconds);
  c.pcm.assign((size_t)n * channels, 0);
  for (double t = 0.25; t < seconds - 0.2; t += 0.29 + 0.07 * (c.attacks.size() % 3))
    c.attacks.push_back((long)(t * rate));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (long i = 0; i < n; ++i) {
    double burst = 0.0;
    for (long a : c.attacks)
      if (i >= a && i < a + rate / 10)
        burst += std::exp(-(double)(i - a) / (0.02 * rate)) * (1.0 - std::exp(-(double)(i - a) / 4.0));
    const double noise = u(rng);
    for (int ch = 0; ch < channels; ++ch) {
      const double tone = 0.01 * std::sin(2 * M_PI * (ch ? 523.0 : 440.0) * i / rate);
      c.pcm[(size_t)i * channels + ch] = (int16_t)std::lround((tone + 0.6 * burst * noise) * 32767.0);
    }
  }
  return c;
}

std::vector<uint8_t> EncodeWith(const aenc::Config &c, const std::vector<int16_t> &pcm, bool switching,
                                bool mixed) {
  layer3_set_block_switching(switching);
  layer3_set_mixed_blocks(mixed);
  std::vector<uint8_t> es = aenc::Encode(c, pcm);
  layer3_set_block_switching(true);
  layer3_set_mixed_blocks(false);
  return es;
}

// Block types of every coded granule, [granule][channel], in stream order.
std::vector<std::array<int, 2>> BlockTypes(const std::vector<l3s::Frame> &frames, int *mixed = nullptr,
                                           int *gained = nullptr) {
  std::vector<std::array<int, 2>> v;
  for (const l3s::Frame &f : frames)
    for (int g = 0; g < (f.version ? 2 : 1); ++g) {
      v.push_back({f.block_type[g][0], f.channels == 2 ? f.block_type[g][1] : 0});
      for (int c = 0; c < f.channels; ++c) {
        if (mixed)
          *mixed += f.block_type[g][c] == 2 && f.mixed[g][c];
        if (gained)
          *gained += f.subblock_gain[g][c][0] + f.subblock_gain[g][c][1] + f.subblock_gain[g][c][2] > 0;
      }
    }
  return v;
}

// A start window is followed by a short one, a short one by a short or a
// stop window, and only a start or short window comes before a short one.
void ExpectValidSequences(const std::vector<std::array<int, 2>> &types, int channels, const std::string &what) {
  for (int c = 0; c < channels; ++c)
    for (size_t i = 1; i < types.size(); ++i) {
      const int a = types[i - 1][c], b = types[i][c];
      const bool ok = a == 1 ? b == 2 : a == 2 ? (b == 2 || b == 3) : (b == 0 || b == 1);
      EXPECT_TRUE(ok) << what << ": channel " << c << " granule " << i << " type " << b << " after " << a;
    }
}

using aenc::Mpg123Decode;

// Signal-to-difference ratio of two decodings of one stream, aligned.
double AgreementDb(const std::vector<int16_t> &a, const std::vector<int16_t> &b, int nch) {
  const int lag_ab = l3m::AlignLag(a, b, nch, 0, 1200), lag_ba = l3m::AlignLag(b, a, nch, 0, 1200);
  const std::vector<int16_t> &x = lag_ab <= lag_ba ? a : b, &y = lag_ab <= lag_ba ? b : a;
  const int lag = lag_ab <= lag_ba ? lag_ab : lag_ba;
  const size_t n = std::min(x.size() / nch, y.size() / nch - lag);
  double s = 0, d = 0;
  for (size_t i = 0; i < n * nch; ++i) {
    const double e = (double)x[i] - y[i + (size_t)lag * nch];
    s += (double)x[i] * x[i];
    d += e * e;
  }
  return 10.0 * std::log10((s + 1.0) / (d + 1.0));
}

// ---------------------------------------------------------------------------
// Short windows stand at the attacks and long ones elsewhere.
class L3Attacks : public ::testing::TestWithParam<int> {};

TEST_P(L3Attacks, ShortAtTheAttacksLongElsewhere) {
  const int rate = GetParam();
  const bool mpeg1 = aenc::is_mpeg1_rate(rate);
  const Clicks k = MakeClicks(rate, 3.0, 2);
  const std::vector<uint8_t> es = EncodeWith(aenc::L3(rate, mpeg1 ? 128 : 64, 1), k.pcm, true, false);
  const std::vector<l3s::Frame> frames = l3s::Parse(es);
  const std::vector<std::array<int, 2>> types = BlockTypes(frames);
  ASSERT_FALSE(types.empty());
  ExpectValidSequences(types, 2, std::to_string(rate));
  // Coded granule G is transformed from input granules G - 2 and G - 1,
  // behind the analysis filter's delay: the middle of its window stands
  // about 240 samples before input granule G - 1.
  auto centre = [](size_t G) { return 576.0 * ((double)G - 1.0) - 240.0; };
  for (long a : k.attacks) {
    bool found = false;
    for (size_t G = 0; G < types.size(); ++G)
      if (types[G][0] == 2 && std::fabs(centre(G) - (double)a) <= 1152.0)
        found = true;
    EXPECT_TRUE(found) << rate << " Hz: no short granule at the attack at sample " << a;
  }
  int far = 0;
  for (size_t G = 0; G < types.size(); ++G) {
    double nearest = 1e9;
    for (long a : k.attacks)
      nearest = std::min(nearest, std::fabs(centre(G) - (double)a));
    if (nearest > 1800.0 && centre(G) > 1800.0) {
      ++far;
      EXPECT_EQ(types[G][0], 0) << rate << " Hz: granule " << G << " is " << nearest << " samples from any attack";
    }
  }
  EXPECT_GT(far, (int)types.size() / 3);
  tu::TempDir d;
  const std::string f = aenc::WriteTemp(d, "c.mp3", es);
  const aenc::Judged j = aenc::FfmpegCheck(f);
  EXPECT_EQ(j.rc, 0) << j.log;
  EXPECT_EQ(j.log, "");
}

INSTANTIATE_TEST_SUITE_P(Rates, L3Attacks, ::testing::Values(32000, 44100, 48000, 16000, 22050, 24000));

TEST(L3Attacks, SteadySignalsStayLong) {
  // A steady tone mix and loud steady noise: no granule after the start.
  const std::vector<int16_t> noise = l3m::Noise(44100, 2.0);
  const std::vector<int16_t> tone = aenc::Tone(44100, 1000.0, 0.5, 44100 * 2, 2);
  for (const std::vector<int16_t> *s : {&noise, &tone}) {
    const std::vector<l3s::Frame> frames = l3s::Parse(EncodeWith(aenc::L3(44100, 128, 1), *s, true, false));
    const std::vector<std::array<int, 2>> types = BlockTypes(frames);
    int shorts = 0;
    for (size_t G = 4; G < types.size(); ++G)
      shorts += types[G][0] == 2 || types[G][1] == 2;
    EXPECT_EQ(shorts, 0) << (s == &noise ? "noise" : "tone");
  }
}

// ---------------------------------------------------------------------------
// Every rate and mode (stereo, joint, dual, mono), short and mixed, at a low
// and a middle bit rate.
class L3BlockMatrix : public ::testing::TestWithParam<std::tuple<int, int, bool>> {};

TEST_P(L3BlockMatrix, DecodesCleanlyAndAlikeInBothDecoders) {
  const int rate = std::get<0>(GetParam()), mode = std::get<1>(GetParam());
  const bool mixed = std::get<2>(GetParam());
  const bool mpeg1 = aenc::is_mpeg1_rate(rate);
  const int nch = mode == 3 ? 1 : 2;
  const Clicks k = MakeClicks(rate, 1.6, nch, 11);
  tu::TempDir d;
  for (int kbits : mpeg1 ? std::vector<int>{64, 192} : std::vector<int>{32, 96}) {
    const std::string what = std::to_string(rate) + " Hz mode " + std::to_string(mode) + (mixed ? " mixed " : " ") +
                             std::to_string(kbits) + " kbit/s";
    aenc::Config c = aenc::L3(rate, kbits, mode);
    c.crc = mode == 0 || mode == 2; // the CRC covers the switched side information
    const std::vector<uint8_t> es = EncodeWith(c, k.pcm, true, mixed);
    ASSERT_FALSE(es.empty()) << what;
    EXPECT_EQ(III_stuffed_bits(), 0) << what << ": granule bits counted beyond those written";
    const std::vector<l3s::Frame> frames = l3s::Parse(es);
    size_t covered = 0;
    for (const l3s::Frame &f : frames)
      covered += f.size;
    EXPECT_EQ(covered, es.size()) << what;
    std::string why;
    EXPECT_TRUE(l3s::MainDataLaidOut(frames, &why)) << what << ": " << why;
    int nmixed = 0;
    const std::vector<std::array<int, 2>> types = BlockTypes(frames, &nmixed);
    ExpectValidSequences(types, nch, what);
    int shorts = 0, starts = 0, stops = 0;
    for (const auto &t : types)
      for (int c = 0; c < nch; ++c) {
        shorts += t[c] == 2;
        starts += t[c] == 1;
        stops += t[c] == 3;
      }
    EXPECT_GT(shorts, 0) << what;
    EXPECT_GT(starts, 0) << what;
    EXPECT_GT(stops, 0) << what;
    EXPECT_EQ(nmixed > 0, mixed) << what;
    const std::string f = aenc::WriteTemp(d, "s.mp3", es);
    int rc = 0;
    std::string log;
    const std::vector<int16_t> a = aenc::StrictDecode(f, true, &rc, &log);
    EXPECT_EQ(rc, 0) << what << ": " << log;
    EXPECT_EQ(log, "") << what;
    const aenc::Judged m = aenc::Mpg123Check(f);
    EXPECT_EQ(m.rc, 0) << what << ": " << m.log;
    // Both decoders read the same regions, windows and gains. Not at
    // 24 kHz: there the two part already on streams of long windows only,
    // wherever long band 18 (lines 330 to 332) holds anything.
    if (rate != 24000) {
      EXPECT_GT(AgreementDb(a, Mpg123Decode(f), nch), 40.0) << what;
    }
    // And what they read is the input: at the higher rate these noise
    // bursts keep a few decibels of SNR, where a misplaced window or band
    // would leave none.
    if (kbits == (mpeg1 ? 192 : 96)) {
      const int lag = l3m::AlignLag(k.pcm, a, nch, 0, 3000);
      double s = 0, e = 0;
      for (size_t i = 0; i + (size_t)lag * nch < a.size() && i < k.pcm.size(); ++i) {
        const double x = k.pcm[i], y = a[i + (size_t)lag * nch];
        s += x * x;
        e += (x - y) * (x - y);
      }
      std::printf("%s: SNR %.2f dB\n", what.c_str(), 10.0 * std::log10(s / (e + 1.0)));
      EXPECT_GT(10.0 * std::log10(s / (e + 1.0)), 3.0) << what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RatesModes, L3BlockMatrix,
                         ::testing::Combine(::testing::Values(32000, 44100, 48000, 16000, 22050, 24000),
                                            ::testing::Values(0, 1, 2, 3), ::testing::Bool()));

// ---------------------------------------------------------------------------
// Intensity stereo goes on in the long granules of a frame that holds a
// short one (without mid/side); the short granule decodes as plain stereo.
TEST(L3BlockIntensity, LongGranulesBesideAShortOneCarryPositions) {
  const Clicks k = MakeClicks(44100, 2.0, 2, 5);
  aenc::Config c = aenc::L3(44100, 64, 1);
  c.mode_ext = 1; // intensity stereo only, which this rate uses from band 19
  const std::vector<uint8_t> es = EncodeWith(c, k.pcm, true, false);
  const std::vector<l3s::Frame> frames = l3s::Parse(es);
  int mixed_frames = 0;
  for (const l3s::Frame &f : frames)
    if (f.mode_ext & 1)
      for (int g = 0; g < 2; ++g)
        mixed_frames += f.block_type[g][0] == 2;
  EXPECT_GT(mixed_frames, 0) << "no intensity frame holds a short granule";
  tu::TempDir d;
  const std::string f = aenc::WriteTemp(d, "i.mp3", es);
  int rc = 0;
  std::string log;
  const std::vector<int16_t> a = aenc::StrictDecode(f, true, &rc, &log);
  EXPECT_EQ(rc, 0) << log;
  EXPECT_EQ(log, "");
  EXPECT_EQ(aenc::Mpg123Check(f).rc, 0);
  EXPECT_GT(AgreementDb(a, Mpg123Decode(f), 2), 40.0);
  // The bursts are alike on both channels, and stay so.
  const int lag = l3m::AlignLag(k.pcm, a, 2, 0, 3000);
  double in[2] = {0, 0}, out[2] = {0, 0};
  for (long at : k.attacks)
    for (long i = at; i < at + 2000; ++i)
      for (int ch = 0; ch < 2; ++ch) {
        in[ch] += (double)k.pcm[(size_t)i * 2 + ch] * k.pcm[(size_t)i * 2 + ch];
        out[ch] += (double)a[(size_t)(i + lag) * 2 + ch] * a[(size_t)(i + lag) * 2 + ch];
      }
  EXPECT_NEAR(10.0 * std::log10((out[1] / in[1]) / (out[0] / in[0])), 0.0, 1.0);
}

// ---------------------------------------------------------------------------
// The bit counter of the loops and the writer agree on switched granules.
class L3SwitchedBits : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(L3SwitchedBits, CountedBitsEqualWrittenBits) {
  const int version = std::get<0>(GetParam()) / 3, sf = std::get<0>(GetParam()) % 3;
  const int kind = std::get<1>(GetParam()); // 0 start, 1 stop, 2 short, 3 mixed
  InitHuffmanTables();
  select_sfb_bounds(version, sf);
  std::mt19937 rng(100 + std::get<0>(GetParam()) * 4 + kind);
  for (int trial = 0; trial < 40; ++trial) {
    uint32_t ix[576];
    int32_t sign[576];
    const int top = 60 + (int)(rng() % 516);
    const int big = trial % 4 == 0 ? 9000 : trial % 4 == 1 ? 40 : trial % 4 == 2 ? 3 : 1;
    for (int i = 0; i < 576; ++i) {
      ix[i] = i < top ? (uint32_t)(rng() % (uint32_t)(1 + big * (576 - i) / 576)) : 0u;
      if (ix[i] > 8191)
        ix[i] = 8191;
      sign[i] = (int32_t)(rng() & 1);
    }
    gr_info gi = {};
    gi.window_switching_flag = 1;
    gi.block_type = kind == 0 ? 1 : kind == 1 ? 3 : 2;
    gi.mixed_block_flag = kind == 3;
    init_granule_band_limits(&gi);
    if (is_short_granule(&gi))
      for (int i = 3 * sfb_bounds->s[12]; i < 576; ++i)
        ix[i] = 0;
    const int counted = count_granule_bits(ix, &gi);
    ASSERT_LT(counted, 100000);
    EXPECT_EQ(III_huffman_bits_written(ix, sign, &gi), counted) << "trial " << trial;
    if (gi.big_values) {
      EXPECT_EQ(gi.address1, gi.block_type == 2 ? 36u : (uint32_t)sfb_bounds->l[8]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RatesKinds, L3SwitchedBits,
                         ::testing::Combine(::testing::Range(0, 6), ::testing::Range(0, 4)));

// ---------------------------------------------------------------------------
// Short windows hold the coding noise to the attack: the error in the few
// milliseconds before each attack is lower than with long windows only.
// Measured over the 310 samples that end 220 samples before the attack
// (12 to 5 ms at 44.1 kHz): closer in, the analysis filter and the short
// window around the attack spread its noise with either kind of window.
class L3PreEcho : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(L3PreEcho, LowerBeforeTheAttacksThanWithLongWindowsOnly) {
  const int rate = std::get<0>(GetParam()), kbits = std::get<1>(GetParam());
  const Clicks k = MakeClicks(rate, 3.0, 2);
  tu::TempDir d;
  double pre[2] = {0, 0};
  int gained = 0;
  for (int s = 0; s < 2; ++s) {
    const std::vector<uint8_t> es = EncodeWith(aenc::L3(rate, kbits, 1), k.pcm, s == 0, false);
    if (s == 0)
      BlockTypes(l3s::Parse(es), nullptr, &gained);
    const std::string f = aenc::WriteTemp(d, "p.mp3", es);
    const std::vector<int16_t> out = aenc::Decode(f);
    const int lag = l3m::AlignLag(k.pcm, out, 2, 0, 3000);
    const long span = 310;
    double e = 0;
    for (long a : k.attacks)
      for (long i = a - 530; i < a - 220; ++i)
        for (int c = 0; c < 2; ++c) {
          const double x = k.pcm[(size_t)i * 2 + c], y = out[(size_t)(i + lag) * 2 + c];
          e += (x - y) * (x - y);
        }
    pre[s] = 10.0 * std::log10(e / (double)(k.attacks.size() * span * 2) + 1e-9);
  }
  std::printf("%d Hz %d kbit/s: error before the attacks %.1f dB with short windows, %.1f dB long only\n", rate,
              kbits, pre[0], pre[1]);
  EXPECT_LT(pre[0], pre[1] - 5.0);
  // The windows before an attack are quantised more finely.
  EXPECT_GT(gained, 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, L3PreEcho,
                         ::testing::Values(std::make_tuple(44100, 128), std::make_tuple(48000, 192),
                                           std::make_tuple(32000, 96), std::make_tuple(22050, 64)));

} // namespace
