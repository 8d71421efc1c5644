// judge: ffmpeg mpg123
// The low sampling frequencies with the psychoacoustic model: every layer,
// mode and bit rate of the low-rate rows, with and without CRC, decodes with
// no message in ffmpeg with CRC checking and in mpg123, to every frame's
// samples and to the tone at its level. One case per layer, rate and mode,
// so that the matrix runs in parallel.
#include <gtest/gtest.h>

#include "tests/audioenc/aenc_helpers.h"

namespace {

struct LsfCase {
  int layer, rate, mode;
};

class AencLowRates : public ::testing::TestWithParam<LsfCase> {};

TEST_P(AencLowRates, EveryBitRateDecodesCleanly) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("mpg123");
  const LsfCase &k = GetParam();
  tu::TempDir d;
  const int ch = k.mode == 3 ? 1 : 2;
  const int spf = k.layer == 1 ? 384 : 1152;
  const int in_frames = 13824 / spf; // about 0.6 to 0.9 s
  // The centre of subband 2, where the allocation fields are widest.
  const double hz = k.rate / 64.0 * 2.5;
  std::vector<int16_t> pcm = aenc::Tone(k.rate, hz, 0.5, in_frames * spf, ch);
  // A fade-in over the first 1152 samples: an abrupt full-scale start makes
  // the first frame's ratios broadband, and at the lowest rates the
  // allocation, which starts each frame from the previous one, can keep that
  // frame's subbands and leave no room for the tone's.
  for (int i = 0; i < 1152; ++i)
    for (int c2 = 0; c2 < ch; ++c2)
      pcm[(size_t)i * ch + c2] = (int16_t)std::lround(pcm[(size_t)i * ch + c2] * (0.5 - 0.5 * std::cos(M_PI * i / 1152.0)));
  for (int index = 1; index <= 14; ++index) {
    for (int crc = 0; crc < 2; ++crc) {
      aenc::Config c;
      c.layer = k.layer;
      c.rate = k.rate;
      c.mode = k.mode;
      c.crc = crc;
      c.kbits = mpega_front_bitrate(0, k.layer, index);
      const std::string what = "layer " + std::to_string(k.layer) + " " + std::to_string(k.rate) + " Hz mode " +
                               std::to_string(k.mode) + " " + std::to_string(c.kbits) + " kbit/s" + (crc ? " crc" : "");
      const std::vector<uint8_t> s = aenc::Encode(c, pcm);
      const auto frames = aenc::ParseFrames(s);
      ASSERT_EQ((int)frames.size(), in_frames + 2) << what;
      size_t total = 0;
      for (const auto &f : frames) {
        EXPECT_EQ(f.version, 0) << what;
        EXPECT_EQ(aenc::StdRate(f.version, f.sf_index), k.rate) << what;
        EXPECT_EQ(aenc::StdBitrate(f.version, f.layer, f.bitrate_index), c.kbits) << what;
        EXPECT_EQ(f.protection, crc) << what;
        if (crc)
          EXPECT_TRUE(aenc::FrameCrcOk(s, f)) << what << " frame at " << f.offset;
        total += f.size;
      }
      EXPECT_EQ(total, s.size()) << what;
      if (k.mode == 1)
        EXPECT_EQ(frames[0].mode, frames[1].mode) << what << ": the first two frames agree";
      const std::string f = aenc::WriteTemp(d, "lsf.mpa", s);
      // ffmpeg's Layer I CRC check covers a fixed length and so rejects
      // correctly protected joint-stereo frames; those CRC words are checked
      // above from the standard's rules.
      const bool crccheck = !(k.layer == 1 && k.mode == 1);
      int rc = 0;
      std::string log;
      const std::vector<int16_t> dec = aenc::StrictDecode(f, crccheck, &rc, &log);
      EXPECT_EQ(rc, 0) << what << "\n" << log;
      EXPECT_EQ(log, "") << what;
      EXPECT_EQ(dec.size(), frames.size() * spf * ch) << what << ": every frame decoded";
      aenc::Judged j = aenc::Mpg123Check(f);
      EXPECT_EQ(j.rc, 0) << what << "\n" << j.log;
      EXPECT_EQ(j.log, "") << what;
      if (dec.size() < (size_t)in_frames * spf * ch)
        continue;
      for (int c2 = 0; c2 < ch; ++c2) {
        const aenc::ToneFit t = aenc::FitTone(dec, ch, c2, k.rate, hz, 2 * spf > 2304 ? 2 * spf : 2304,
                                              (in_frames - 1) * spf);
        EXPECT_NEAR(t.amplitude_db, -6.02, 1.0) << what << " channel " << c2;
      }
    }
  }
}

std::vector<LsfCase> Cases() {
  std::vector<LsfCase> v;
  for (int layer : {1, 2})
    for (int rate : {16000, 22050, 24000})
      for (int mode : {0, 1, 2, 3})
        v.push_back({layer, rate, mode});
  return v;
}

const char *const kModes[4] = {"Stereo", "Joint", "Dual", "Mono"};

INSTANTIATE_TEST_SUITE_P(Matrix, AencLowRates, ::testing::ValuesIn(Cases()), [](const auto &info) {
  return "Layer" + std::to_string(info.param.layer) + "_" + std::to_string(info.param.rate) + "_" +
         kModes[info.param.mode];
});

} // namespace
