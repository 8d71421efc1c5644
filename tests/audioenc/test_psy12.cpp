// Layer I/II perceptual model: tables, tone and silence responses, quality
// settings and the handling of the save buffer.
#include "audioenc/psy12.h"
#include "audioenc/rounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

const double kPi = 3.14159265358979323846;
const double kTop = 60776765194240.0;

struct Config {
  int lay = 2;
  int level = 3;
  int loops = 2;
  float rate = 44100.0f;
};

// Encoder-side view: a fresh model, then one call per frame and channel.
class Model {
public:
  explicit Model(const Config &c) : c_(c) {
    psy2_max_unpredictability = c.level;
    psy2_loops = c.loops;
    reset_L12psycho();
    for (auto &s : save_) s.assign(1344, 0.0f);
    for (auto &b : buf_) b.assign(1152, 0);
  }
  // Feeds the next frame of channel ch from gen(n), n counting that
  // channel's samples; returns the 32 ratios.
  template <class G> std::vector<float> Frame(int ch, G gen) {
    const int n = c_.lay == 1 ? 384 : 1152;
    std::vector<int16_t> &b = buf_[ch];
    if (c_.lay == 1) {
      // The frame reader keeps the previous frame's last 64 samples first.
      for (int i = 0; i < 64; i++) b[i] = b[384 + i];
      for (int i = 0; i < n; i++) b[64 + i] = gen(pos_[ch] + i);
    } else {
      for (int i = 0; i < n; i++) b[i] = gen(pos_[ch] + i);
    }
    pos_[ch] += n;
    std::vector<float> smr(32, -999.0f);
    L12psycho_anal(b.data(), save_[ch].data(), ch, c_.lay, smr.data(), c_.rate);
    return smr;
  }

private:
  Config c_;
  std::vector<float> save_[2];
  std::vector<int16_t> buf_[2];
  long pos_[2] = {0, 0};
};

auto Tone(double hz, double amp, double rate = 44100.0) {
  return [=](long n) { return static_cast<int16_t>(std::lround(amp * std::sin(2 * kPi * hz * n / rate))); };
}
auto Silence() {
  return [](long) { return static_cast<int16_t>(0); };
}

// What digital silence must give: every line has the floor power 0.0005 and
// the threshold in quiet is the threshold.
std::vector<double> SilenceRatios(int ri) {
  std::vector<double> r(32);
  for (int sb = 0; sb < 32; sb++) {
    double mn = 1e300, sum = 0.0;
    for (int j = 16 * sb; j <= 16 * sb + 16; j++) {
      const double t = L12psycho_quiet_threshold(ri, j);
      mn = std::min(mn, t);
      sum += t;
    }
    r[sb] = sb < 13 ? 10.0 * std::log10(17 * 0.0005 / (17 * mn)) : 10.0 * std::log10(17 * 0.0005 / sum);
  }
  return r;
}

} // namespace

TEST(Psy12Tables, ThresholdInQuiet) {
  const double line0[3] = {1.016e10, 4.884e8, 2.476e8};
  const int lowest[3] = {104, 76, 68};
  const int top[3] = {480, 464, 428};
  for (int ri = 0; ri < 3; ri++) {
    EXPECT_NEAR(L12psycho_quiet_threshold(ri, 0) / line0[ri], 1.0, 0.003) << ri;
    int at = 0;
    for (int j = 0; j < 513; j++)
      if (L12psycho_quiet_threshold(ri, j) < L12psycho_quiet_threshold(ri, at)) at = j;
    EXPECT_NEAR(10.0 * std::log10(L12psycho_quiet_threshold(ri, at)), 36.9, 0.15) << ri;
    EXPECT_LE(std::abs(at - lowest[ri]), 4) << ri << " lowest at " << at;
    for (int j = top[ri]; j < 513; j++) EXPECT_EQ(L12psycho_quiet_threshold(ri, j), 60776765194240.0f) << j;
    for (int j = 0; j < 513; j++) EXPECT_LE(L12psycho_quiet_threshold(ri, j), kTop * 1.0000001);
  }
  // The low sampling frequencies follow the same curve on their finer line
  // grid, and end below the frequencies where it reaches the top value.
  for (int ri = 3; ri < 6; ri++) {
    int at = 0;
    for (int j = 0; j < 513; j++)
      if (L12psycho_quiet_threshold(ri, j) < L12psycho_quiet_threshold(ri, at)) at = j;
    EXPECT_NEAR(10.0 * std::log10(L12psycho_quiet_threshold(ri, at)), 36.9, 0.2) << ri;
    EXPECT_LT(L12psycho_quiet_threshold(ri, 512), 60776765194240.0f * 0.01f) << ri;
  }
  EXPECT_EQ(L12psycho_quiet_threshold(6, 0), 0.0f);
  EXPECT_EQ(L12psycho_quiet_threshold(0, 513), 0.0f);
}

TEST(Psy12Tables, PartitionsAndRates) {
  EXPECT_EQ(L12psycho_partition_count(32000), 59);
  EXPECT_EQ(L12psycho_partition_count(44100), 63);
  EXPECT_EQ(L12psycho_partition_count(48000), 63);
  EXPECT_EQ(L12psycho_partition_count(16000), 57);
  EXPECT_EQ(L12psycho_partition_count(22050), 61);
  EXPECT_EQ(L12psycho_partition_count(24000), 61);
  EXPECT_EQ(L12psycho_partition_count(11025), 0);
  for (int r : {16000, 22050, 24000, 32000, 44100, 48000}) EXPECT_TRUE(L12psycho_rate_supported(r));
  for (int r : {11025, 8000, 0, -1}) EXPECT_FALSE(L12psycho_rate_supported(r));
}

TEST(Psy12, SilenceGivesThresholdInQuietResult) {
  const float rates[3] = {32000.0f, 44100.0f, 48000.0f};
  for (int lay : {1, 2}) {
    for (int loops : {1, 2}) {
      for (int ri = 0; ri < 3; ri++) {
        Config c;
        c.lay = lay, c.loops = loops, c.rate = rates[ri];
        Model m(c);
        const std::vector<double> want = SilenceRatios(ri);
        for (int f = 0; f < 3; f++) {
          for (int ch = 0; ch < 2; ch++) {
            const std::vector<float> got = m.Frame(ch, Silence());
            for (int sb = 0; sb < 32; sb++) {
              ASSERT_TRUE(std::isfinite(got[sb]));
              ASSERT_NEAR(got[sb], want[sb], 0.01) << "lay " << lay << " rate " << rates[ri] << " sb " << sb;
            }
          }
        }
      }
    }
  }
}

// A -6 dBFS 1 kHz tone at 44.1 kHz lies in subband 1 (689..1378 Hz).
TEST(Psy12, ToneGivesHighRatioInItsSubband) {
  for (int lay : {1, 2}) {
    for (int loops : {1, 2}) {
      Config c;
      c.lay = lay, c.loops = loops;
      Model m(c);
      std::vector<float> smr;
      for (int f = 0; f < 6; f++) smr = m.Frame(0, Tone(1000.0, 16384.0));
      int best = 0;
      for (int sb = 0; sb < 32; sb++)
        if (smr[sb] > smr[best]) best = sb;
      EXPECT_EQ(best, 1) << "lay " << lay;
      EXPECT_GT(smr[1], 30.0) << "lay " << lay;
      for (int sb = 8; sb < 32; sb++) EXPECT_LT(smr[sb], 0.0) << sb;
    }
  }
  // Tones in other subbands of every rate.
  const float rates[3] = {32000.0f, 44100.0f, 48000.0f};
  for (float rate : rates) {
    for (int sb : {0, 3, 6, 10}) {
      Config c;
      c.rate = rate;
      Model m(c);
      const double hz = (sb + 0.5) * rate / 64.0;
      std::vector<float> smr;
      for (int f = 0; f < 4; f++) smr = m.Frame(1, Tone(hz, 8000.0, rate));
      int best = 0;
      for (int b = 0; b < 32; b++)
        if (smr[b] > smr[best]) best = b;
      EXPECT_EQ(best, sb) << rate << " Hz rate, tone " << hz;
      // Subband 10 lies above level 3's unpredictability cut-off: counted as
      // half tonal, it masks more.
      EXPECT_GT(smr[sb], sb < 10 ? 20.0 : 10.0) << rate << " " << sb;
    }
  }
}

// The unpredictability measure makes a steady tone mask less than noise of
// the same energy: its ratio is higher. Level 0 computes no unpredictability
// (every partition counts as c = 0.3), so the tone's ratio drops.
TEST(Psy12, TonalityRaisesTheRatio) {
  auto run = [](int level, bool noise) {
    Config c;
    c.level = level;
    Model m(c);
    std::mt19937 rng(1);
    std::normal_distribution<double> nd(0.0, 1.0);
    std::vector<double> nz(1152 * 8);
    // Noise confined to subband 1 by summing random-phase lines inside it.
    if (noise) {
      std::vector<double> ph(64);
      for (double &p : ph) p = 2 * kPi * (nd(rng) + 3.0);
      for (size_t n = 0; n < nz.size(); n++) {
        double s = 0.0;
        for (int l = 0; l < 64; l++) s += std::sin(2 * kPi * (760.0 + l * 9.5) * n / 44100.0 + ph[l]);
        nz[n] = s * 16384.0 / 8.0;
      }
    }
    std::vector<float> smr;
    for (int f = 0; f < 6; f++) {
      if (noise)
        smr = m.Frame(0, [&](long n) { return static_cast<int16_t>(std::lround(nz[n])); });
      else
        smr = m.Frame(0, Tone(1000.0, 16384.0));
    }
    return smr[1];
  };
  const float tone3 = run(3, false), noise3 = run(3, true), tone0 = run(0, false);
  EXPECT_GT(tone3, noise3 + 10.0) << tone3 << " vs " << noise3;
  EXPECT_GT(tone3, tone0 + 5.0) << tone3 << " vs " << tone0;

  // With one pass per frame every frame predicts from the two before it, so
  // a steady tone is found tonal in every frame, not only in every other.
  for (int loops : {1, 2}) {
    Config c;
    c.loops = loops;
    Model m(c);
    for (int f = 0; f < 9; f++) {
      const float r = m.Frame(0, Tone(1000.0, 16384.0))[1];
      if (f >= 3) {
        EXPECT_GT(r, tone0 + 5.0) << "loops " << loops << " frame " << f;
      }
    }
  }
}

// Level 0 keeps no spectral history in the ratios: two runs that differ only
// before the last 480 samples of the previous frame agree on the next frame.
TEST(Psy12, LevelZeroIgnoresSpectralHistory) {
  auto run = [](int level, double hz) {
    Config c;
    c.level = level;
    Model m(c);
    auto mixed = [&](long n) {
      // Different content until sample 672 of frame 0, the same afterwards.
      const double f = n < 672 ? hz : 1500.0;
      return static_cast<int16_t>(std::lround(9000.0 * std::sin(2 * kPi * f * n / 44100.0)));
    };
    m.Frame(0, mixed);
    return m.Frame(0, [&](long n) { return mixed(n); });
  };
  EXPECT_EQ(run(0, 300.0), run(0, 5000.0));
  EXPECT_NE(run(3, 300.0), run(3, 5000.0));
}

TEST(Psy12, QualityOutOfRangeReportsAndUsesDefaults) {
  auto run = [](int level, int loops, std::string *out) {
    Config c;
    c.level = level, c.loops = loops;
    Model m(c);
    testing::internal::CaptureStdout();
    std::vector<float> r = m.Frame(0, Tone(3000.0, 12000.0));
    *out = testing::internal::GetCapturedStdout();
    r = m.Frame(0, Tone(3000.0, 12000.0));
    return r;
  };
  std::string o1, o2, o3;
  const auto ref = run(3, 2, &o1);
  EXPECT_EQ(o1, "");
  EXPECT_EQ(run(3, 3, &o2), ref);
  EXPECT_EQ(o2, "error: quality_psy2_loops not in range\n");
  EXPECT_EQ(psy2_loops, 2);
  EXPECT_EQ(run(9, 0, &o3), ref);
  EXPECT_EQ(o3, "error: quality_psy2_max_unpredictability not in range\n"
                "error: quality_psy2_loops not in range\n");
  EXPECT_EQ(psy2_max_unpredictability, 3);
}

TEST(Psy12, LayerOneIgnoresLoops) {
  std::vector<float> a, b;
  {
    Config c;
    c.lay = 1, c.loops = 1;
    Model m(c);
    for (int f = 0; f < 5; f++) a = m.Frame(0, Tone(440.0, 10000.0));
  }
  {
    Config c;
    c.lay = 1, c.loops = 2;
    Model m(c);
    for (int f = 0; f < 5; f++) b = m.Frame(0, Tone(440.0, 10000.0));
  }
  EXPECT_EQ(a, b);
}

TEST(Psy12, EveryLevelGivesFiniteRatios) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> d(-20000, 20000);
  std::vector<int16_t> noise(1152 * 4);
  for (auto &v : noise) v = static_cast<int16_t>(d(rng));
  for (int level = 0; level <= 7; level++) {
    for (float rate : {32000.0f, 44100.0f, 48000.0f}) {
      Config c;
      c.level = level, c.rate = rate;
      Model m(c);
      for (int f = 0; f < 4; f++) {
        const auto smr = m.Frame(f % 2, [&](long n) { return static_cast<int16_t>(noise[n % noise.size()] / 2 + Tone(2000, 8000, rate)(n)); });
        for (float v : smr) ASSERT_TRUE(std::isfinite(v)) << level << " " << rate;
      }
    }
  }
}

TEST(Psy12, OtherLayersAndRatesLeaveRatiosAlone) {
  std::vector<int16_t> buf(1152, 1000);
  std::vector<float> save(1344, 0.0f), smr(32, 7.0f);
  psy2_max_unpredictability = 3;
  psy2_loops = 2;
  reset_L12psycho();
  L12psycho_anal(buf.data(), save.data(), 0, 3, smr.data(), 44100.0f);
  for (float v : smr) EXPECT_EQ(v, 7.0f);
  reset_L12psycho();
  L12psycho_anal(buf.data(), save.data(), 0, 2, smr.data(), 11025.0f);
  for (float v : smr) EXPECT_EQ(v, 7.0f);
  // After the refusal the model still initialises for a supported rate.
  L12psycho_anal(buf.data(), save.data(), 0, 2, smr.data(), 48000.0f);
  EXPECT_NE(smr[0], 7.0f);
}

// A silent second channel is analysed on its own: the tone of the first
// channel does not leak into it.
TEST(Psy12, ChannelsAreIndependent) {
  Config c;
  Model m(c);
  const std::vector<double> want = SilenceRatios(1);
  for (int f = 0; f < 4; f++) {
    m.Frame(0, Tone(1000.0, 16384.0));
    const auto r = m.Frame(1, Silence());
    for (int sb = 0; sb < 32; sb++) ASSERT_NEAR(r[sb], want[sb], 0.01);
  }
}

// The 4-wide unpredictability against its plain twin on random histories,
// with zero magnitudes and zero powers mixed in, odd lengths and offsets.
TEST(Psy12Kernels, FourWideUnpredictabilityMatchesPlain) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> d(-1e6f, 1e6f);
  std::uniform_int_distribution<int> pick(0, 9);
  for (int seed = 0; seed < 60; seed++) {
    const int n = 1 + seed * 7 % 300, off = seed % 5;
    std::vector<float> in[9];
    for (auto &v : in) {
      v.resize(n + off + 4);
      for (float &x : v) x = pick(rng) == 0 ? 0.0f : d(rng);
    }
    for (float &x : in[0]) x = std::fabs(x);           // power
    for (float &x : in[3]) x = std::fabs(x);           // r1
    for (float &x : in[6]) x = std::fabs(x);           // r2
    std::vector<float> out[2][4];
    for (int form = 0; form < 2; form++) {
      for (auto &v : out[form]) v.assign(n + off + 4, -7.0f);
      const PsyLines L = {in[0].data() + off, in[1].data() + off, in[2].data() + off, in[3].data() + off,
                          in[4].data() + off, in[5].data() + off, in[6].data() + off, in[7].data() + off,
                          in[8].data() + off, out[form][0].data() + off, out[form][1].data() + off,
                          out[form][2].data() + off, out[form][3].data() + off};
      if (form)
        psy12_unpredictability_sse(L, n);
      else
        psy12_unpredictability_plain(L, n);
    }
    for (int k = 0; k < 4; k++) {
      for (int j = 0; j < n + off + 4; j++) {
        const float a = out[0][k][j], b = out[1][k][j];
        ASSERT_TRUE(std::isfinite(b)) << seed << " " << k << " " << j;
        if (j < off || j >= off + n) {
          ASSERT_EQ(b, -7.0f); // nothing outside the lines asked for
          continue;
        }
#if defined(__x86_64__)
        ASSERT_EQ(a, b) << seed << " " << k << " " << j;
#endif
        // The unpredictability subtracts nearly equal terms; with the x87's
        // wider intermediates the two forms then part in the fourth digit.
        const double tol = k == 3 ? 1e-3 * std::fabs(a) + 1e-6 : 1e-6 * std::fabs(a) + 1e-30;
        ASSERT_NEAR(a, b, tol) << seed << " " << k << " " << j;
      }
    }
  }
  // The new age may be stored over the oldest one: each line is read first.
  std::vector<float> pw(9, 4.0f), xr(9, 1.0f), xi(9, 2.0f), r1(9, 1.0f), re1(9, 0.5f), im1(9, 0.5f);
  std::vector<float> r2a(9, 1.0f), re2a(9, 0.25f), im2a(9, 0.75f), u1(9), u2(9);
  std::vector<float> r2b = r2a, re2b = re2a, im2b = im2a;
  PsyLines A = {pw.data(), xr.data(), xi.data(), r1.data(), re1.data(), im1.data(), r2a.data(), re2a.data(),
                im2a.data(), r2a.data(), re2a.data(), im2a.data(), u1.data()};
  PsyLines B = {pw.data(), xr.data(), xi.data(), r1.data(), re1.data(), im1.data(), r2b.data(), re2b.data(),
                im2b.data(), r2b.data(), re2b.data(), im2b.data(), u2.data()};
  psy12_unpredictability_plain(A, 9);
  psy12_unpredictability_sse(B, 9);
  for (int j = 0; j < 9; j++) EXPECT_NEAR(u1[j], u2[j], 1e-6);
  EXPECT_EQ(r2a, r2b);
  EXPECT_EQ(r2a[0], 2.0f);
  EXPECT_EQ(re2a[4], 1.0f);
}

// The whole model on either path: equal ratios where floats are floats.
TEST(Psy12Kernels, ModelOnBothPaths) {
  const int saved = sse_present;
  std::vector<float> r[2];
  for (int path = 0; path < 2; path++) {
    sse_present = path;
    Config c;
    c.level = 5;
    Model m(c);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> d(-3000, 3000);
    for (int f = 0; f < 5; f++) {
      const auto a = m.Frame(0, [&](long n) { return static_cast<int16_t>(d(rng) + Tone(700.0, 9000.0)(n)); });
      r[path].insert(r[path].end(), a.begin(), a.end());
    }
  }
  sse_present = saved;
  for (size_t i = 0; i < r[0].size(); i++) {
#if defined(__x86_64__)
    ASSERT_EQ(r[0][i], r[1][i]) << i;
#endif
    ASSERT_NEAR(r[0][i], r[1][i], 0.01) << i;
  }
}

// Masking spreads further up in frequency than down: a loud tone in subband 8
// raises the threshold (lowers the noise's ratio) two subbands above it much
// more than two subbands below it.
TEST(Psy12, MaskingSpreadsUpward) {
  auto run = [](bool tone) {
    Config c;
    Model m(c);
    std::mt19937 rng(12);
    std::normal_distribution<double> nd(0.0, 60.0);
    std::vector<double> noise(1152 * 6);
    for (double &v : noise) v = nd(rng);
    const double hz = 8.5 * 44100.0 / 64.0;
    std::vector<float> smr;
    for (int f = 0; f < 5; f++)
      smr = m.Frame(0, [&](long n) {
        const double t = tone ? 16000.0 * std::sin(2 * kPi * hz * n / 44100.0) : 0.0;
        return static_cast<int16_t>(std::lround(t + noise[n]));
      });
    return smr;
  };
  const std::vector<float> quiet = run(false), loud = run(true);
  const double below = quiet[6] - loud[6], above = quiet[10] - loud[10];
  EXPECT_GT(above, below + 10.0) << "drop below " << below << ", above " << above;
  EXPECT_GT(quiet[9] - loud[9], quiet[7] - loud[7]);
  EXPECT_GT(above, 10.0);
}

// Layer I pre-echo control: an attack after silence may not be masked by
// more than 32 times the previous frame's threshold (and at least 0.00316 of
// its own). Two runs whose seventh analysis window is the same sound, one
// after silence and one after a loud passage that only the sixth window saw:
// the attack after silence keeps the higher ratios. Level 0 keeps the
// spectral history out of the comparison.
TEST(Psy12, LayerOnePreEchoControl) {
  auto run = [](bool loud_before) {
    Config c;
    c.lay = 1, c.level = 0;
    Model m(c);
    std::mt19937 rng(4);
    std::normal_distribution<double> nd(0.0, 8000.0);
    std::vector<double> noise(4000);
    for (double &v : noise) v = nd(rng);
    auto gen = [&](long n) {
      double v = 0.0;
      if (loud_before && n >= 1280 && n < 1664) v = noise[n];
      if (n >= 2304) v = 12000.0 * std::sin(2 * kPi * 2000.0 * n / 44100.0);
      return static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, v))));
    };
    std::vector<float> smr;
    for (int f = 0; f < 7; f++) smr = m.Frame(0, gen);
    return smr;
  };
  const std::vector<float> after_silence = run(false), after_loud = run(true);
  double most = 0.0;
  for (int sb = 0; sb < 32; sb++) {
    EXPECT_GE(after_silence[sb], after_loud[sb] - 1e-3) << sb;
    most = std::max(most, static_cast<double>(after_silence[sb] - after_loud[sb]));
  }
  // A strong attack reaches the floor of 0.00316 times its own threshold:
  // 25 dB, and never more.
  EXPECT_NEAR(most, -10.0 * std::log10(0.00316), 0.01);
}

// The spectral ages are shared by both channels; they advance so that each
// channel predicts from its own last two spectra. A second channel with the
// same sound therefore changes nothing: both channels give the ratios of a
// single-channel run, with one pass and with two.
TEST(Psy12, SecondChannelKeepsTheAgesInStep) {
  for (int loops : {1, 2}) {
    auto gen = [](long n) {
      return static_cast<int16_t>(std::lround(9000.0 * std::sin(2 * kPi * 1234.0 * n / 44100.0) +
                                              3000.0 * std::sin(2 * kPi * 345.0 * n / 44100.0)));
    };
    Config c;
    c.loops = loops;
    std::vector<std::vector<float>> mono, left, right;
    {
      Model m(c);
      for (int f = 0; f < 6; f++) mono.push_back(m.Frame(0, gen));
    }
    {
      Model m(c);
      for (int f = 0; f < 6; f++) {
        left.push_back(m.Frame(0, gen));
        right.push_back(m.Frame(1, gen));
      }
    }
    EXPECT_EQ(left, mono) << "loops " << loops;
    EXPECT_EQ(right, mono) << "loops " << loops;
  }
}

// Layer II carries exactly the tail it needs into the next call: 480 samples
// with two passes, 192 with one. (Level 0, so that only samples matter.)
TEST(Psy12, LayerTwoCarriesItsTail) {
  for (int loops : {1, 2}) {
    const long tail = loops == 2 ? 480 : 192;
    auto second = [&](long change_before, double hz) {
      Config c;
      c.level = 0, c.loops = loops;
      Model m(c);
      auto gen = [&](long n) {
        const double f = n < change_before ? hz : 1500.0;
        return static_cast<int16_t>(std::lround(9000.0 * std::sin(2 * kPi * f * n / 44100.0)));
      };
      m.Frame(0, gen);
      return m.Frame(0, gen);
    };
    EXPECT_EQ(second(1152 - tail, 300.0), second(1152 - tail, 5000.0)) << loops;
    EXPECT_NE(second(1152 - tail + 16, 300.0), second(1152 - tail + 16, 5000.0)) << loops;
  }
}
