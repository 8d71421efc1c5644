// judge: ffmpeg mpg123
// Layer II coding: quantiser, scalefactors, transmission patterns, the
// carried-over allocation, and what a decoder hears.
#include <gtest/gtest.h>

#include <cstring>

#include "audioenc/layer2.h"
#include "audioenc/pipeline.h"
#include "tests/audioenc/aenc_helpers.h"

namespace {

TEST(AencLayer2, ThreeLevelQuantiser) {
  EXPECT_EQ(quantise_value(0.0, 0, 3, 1), 1u);
  EXPECT_EQ(quantise_value(0.9, 0, 3, 1), 2u);
  EXPECT_EQ(quantise_value(-0.9, 0, 3, 1), 0u);
  // Every code stays inside its quantiser, even at exactly full scale.
  const uint32_t levels[17] = {3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535};
  for (int c = 0; c < 17; ++c) {
    int n = 0;
    while ((1u << (n + 1)) < levels[c])
      ++n;
    for (double x = -1.0; x <= 1.0; x += 1.0 / 64)
      ASSERT_LT(quantise_value(x, c, levels[c], n), levels[c]) << "class " << c << " x " << x;
    EXPECT_EQ(quantise_value(0.0, c, levels[c], n), (levels[c] - 1) / 2) << "zero is the middle code";
  }
  uint32_t word = 2 + 3 * 2 + 9 * 2;
  EXPECT_LT(word, 27u);
}

TEST(AencLayer2, ScalefactorOfPeak) {
  EXPECT_EQ(scalefactor_of_peak(2.5), 0u);
  EXPECT_EQ(scalefactor_of_peak(2.0), 0u);
  EXPECT_EQ(scalefactor_of_peak(1.0), 3u);
  EXPECT_EQ(scalefactor_of_peak(0.0), 62u);
  for (int j = 0; j < 63; ++j) {
    EXPECT_EQ(scalefactor_of_peak(scale_values[j]), (uint32_t)j);
    if (j > 0)
      EXPECT_EQ(scalefactor_of_peak(scale_values[j] * 1.0001), (uint32_t)(j - 1));
  }
  EXPECT_DOUBLE_EQ(scale_values[63], 1E-20);
}

TEST(AencLayer2, TransmissionPatterns) {
  struct {
    uint32_t in[3];
    uint32_t scfsi;
    uint32_t out[3];
  } cases[] = {
      {{10, 20, 30}, 0, {10, 20, 30}}, // 0x123
      {{10, 20, 21}, 3, {10, 20, 20}}, // 0x122: block 2 takes block 1's
      {{30, 20, 20}, 3, {30, 20, 20}}, // 0x122
      {{10, 11, 11}, 2, {10, 10, 10}}, // 0x111
      {{10, 11, 40}, 1, {10, 10, 40}}, // 0x113
      {{20, 20, 25}, 2, {20, 20, 20}}, // 0x111
      {{20, 21, 25}, 1, {20, 20, 25}}, // 0x113
      {{22, 20, 21}, 2, {20, 20, 20}}, // 0x222
      {{20, 20, 19}, 2, {19, 19, 19}}, // 0x333
      {{20, 22, 21}, 2, {20, 20, 20}}, // 0x444: the smaller of blocks 0 and 2
      {{21, 22, 20}, 2, {20, 20, 20}}, // 0x444
      {{20, 21, 10}, 1, {20, 20, 10}}, // 0x113
      {{10, 20, 19}, 3, {10, 19, 19}}, // 0x133
  };
  for (auto &c : cases) {
    uint32_t sf[2][3][32] = {};
    uint32_t scfsi[2][32] = {};
    for (int b = 0; b < 3; ++b)
      sf[0][b][0] = c.in[b];
    frame_header h{};
    frame_params fr{};
    fr.header = &h;
    fr.channel_count = 1;
    fr.sblimit = 1;
    layer2_scfsi_pattern(sf, scfsi, &fr);
    EXPECT_EQ(scfsi[0][0], c.scfsi) << c.in[0] << " " << c.in[1] << " " << c.in[2];
    for (int b = 0; b < 3; ++b)
      EXPECT_EQ(sf[0][b][0], c.out[b]) << c.in[0] << " " << c.in[1] << " " << c.in[2] << " block " << b;
  }
}

// A steady tone settles to one allocation that repeats frame after frame,
// and every frame has exactly its slot length.
TEST(AencLayer2, SteadyToneKeepsItsAllocation) {
  aenc::Config c;
  ASSERT_EQ(aenc::OpenWith(c), 0);
  std::vector<int16_t> pcm = aenc::Tone(44100, 1378.125 * 2, 0.5, 1152 * 30, 2);
  std::vector<uint8_t> out(4096);
  uint32_t last[2][32];
  int same = 0;
  for (int f = 0; f < 30; ++f) {
    int consumed = 0, ob = (int)out.size();
    ASSERT_EQ(mpega_encode(1, &pcm[(size_t)f * 2304], 4608, &consumed, out.data(), &ob), 0);
    ASSERT_EQ(consumed, 4608);
    ASSERT_TRUE(ob == 522 || ob == 523) << ob;
    if (f > 10 && std::memcmp(last, mpega_core::allocation, sizeof last) == 0)
      ++same;
    std::memcpy(last, mpega_core::allocation, sizeof last);
    for (int sb = 27; sb < 32; ++sb)
      EXPECT_EQ(mpega_core::allocation[0][sb], 0u);
  }
  EXPECT_GE(same, 15);
  mpega_close(1);
}

struct ContentCase {
  aenc::Config c;
  double snr_floor;
};

// What a decoder hears: a -6 dBFS 1 kHz tone comes back at its level with
// a stated SNR floor, silence is exact zero, a left-only input leaves the
// right channel silent, and every frame decodes to 1152 samples.
TEST(AencLayer2, DecodedContent) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("mpg123");
  tu::TempDir d;
  const ContentCase cases[] = {
      {{2, 160, 44100, 0}, 40.0}, {{2, 192, 48000, 3}, 40.0}, {{2, 128, 44100, 1}, 35.0},
      {{2, 256, 32000, 2}, 40.0}, {{2, 64, 32000, 3}, 25.0},  {{2, 384, 48000, 0}, 40.0},
  };
  for (const ContentCase &cc : cases) {
    const aenc::Config &c = cc.c;
    const int ch = c.mode == 3 ? 1 : 2;
    const int frames_in = 40;
    std::vector<int16_t> tone = aenc::Tone(c.rate, 1000, 0.5, 1152 * frames_in, ch);
    std::vector<uint8_t> s = aenc::Encode(c, tone);
    const size_t nframes = aenc::ParseFrames(s).size();
    EXPECT_EQ(nframes, (size_t)frames_in + 2);
    std::string f = aenc::WriteTemp(d, "tone.mp2", s);
    int dch = 0;
    std::vector<int16_t> dec = aenc::Decode(f, &dch);
    ASSERT_EQ(dch, ch);
    // Both decoders give every frame's samples: joint stereo keeps the mode
    // bits of its first two frames equal, so ffmpeg's reader keeps the first.
    EXPECT_EQ(aenc::Mpg123SampleCount(f), (long)(nframes * 1152 * ch))
        << "samples per frame, " << c.kbits << " kbit/s mode " << c.mode << " rate " << c.rate;
    EXPECT_EQ(dec.size(), nframes * 1152 * ch) << c.kbits << " kbit/s mode " << c.mode;
    for (int k = 0; k < ch; ++k) {
      aenc::ToneFit t = aenc::FitTone(dec, ch, k, c.rate, 1000, 2000, 1152 * (frames_in - 2));
      EXPECT_NEAR(t.amplitude_db, -6.02, 1.0) << c.kbits << " kbit/s mode " << c.mode;
      EXPECT_GT(t.snr_db, cc.snr_floor) << c.kbits << " kbit/s mode " << c.mode << " rate " << c.rate;
    }

    std::vector<int16_t> silence((size_t)1152 * 10 * ch, 0);
    f = aenc::WriteTemp(d, "silence.mp2", aenc::Encode(c, silence));
    dec = aenc::Decode(f);
    ASSERT_FALSE(dec.empty());
    size_t nonzero = 0;
    for (int16_t v : dec)
      nonzero += v != 0;
    EXPECT_EQ(nonzero, 0u) << "silence, mode " << c.mode;

    if (ch == 2 && c.mode != 1) {
      std::vector<int16_t> left = aenc::Tone(c.rate, 1000, 0.5, 1152 * 12, 2, true, false);
      f = aenc::WriteTemp(d, "left.mp2", aenc::Encode(c, left));
      dec = aenc::Decode(f);
      size_t right_nonzero = 0, left_nonzero = 0;
      for (size_t i = 0; i + 1 < dec.size(); i += 2) {
        left_nonzero += dec[i] != 0;
        right_nonzero += dec[i + 1] != 0;
      }
      EXPECT_EQ(right_nonzero, 0u) << "mode " << c.mode;
      EXPECT_GT(left_nonzero, dec.size() / 4);
    }
  }
}

} // namespace
