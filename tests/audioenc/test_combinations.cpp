// judge: ffmpeg
// The bit-rate and mode pairs of the MPEG-1 rates: the pairs ISO/IEC 11172-3
// forbids for Layer II (a single channel above 192 kbit/s; two channels at
// 32, 48, 56 and 80), and the Layer I rates too small for a two-channel
// frame's header and allocation, are refused with a message naming the
// rates the mode takes; every accepted pair decodes in ffmpeg to every
// frame's samples.
#include <gtest/gtest.h>

#include "tests/audioenc/aenc_helpers.h"

namespace {

struct PairCase {
  int layer, rate, mode;
};

class AencPairs : public ::testing::TestWithParam<PairCase> {};

const char *const kModeNames[4] = {"stereo", "joint stereo", "dual channel", "single channel"};

bool Allowed(int layer, int rate, int mode, int kbits) {
  const int ch = mode == 3 ? 1 : 2;
  if (layer == 2)
    return mode == 3 ? kbits <= 192 : kbits >= 64 && kbits != 80;
  // Layer I: 12 x rate-dependent slots of 32 bits hold the header and 4-bit
  // allocation fields of 32 subbands per channel.
  return 32 * (12 * kbits * 1000 / rate) >= 32 + 128 * ch;
}

TEST_P(AencPairs, RefusedWithTheirRatesOrDecodedWhole) {
  REQUIRE_TOOL("ffmpeg");
  const PairCase &k = GetParam();
  tu::TempDir d;
  const int ch = k.mode == 3 ? 1 : 2;
  const int spf = k.layer == 1 ? 384 : 1152;
  std::vector<int> allowed;
  for (int i = 1; i <= 14; ++i) {
    const int kb = aenc::StdBitrate(1, k.layer, i);
    if (Allowed(k.layer, k.rate, k.mode, kb))
      allowed.push_back(kb);
  }
  std::string list;
  for (size_t i = 0; i < allowed.size(); ++i)
    list += (i ? (i + 1 == allowed.size() ? " and " : ", ") : "") + std::to_string(allowed[i]);
  const std::string message = std::string("Layer ") + (k.layer == 1 ? "I " : "II ") + kModeNames[k.mode] + " at " +
                              std::to_string(k.rate) + " Hz takes " + list + " kbit/s\nSet Property error: -2\n";
  const std::vector<int16_t> pcm = aenc::Tone(k.rate, 1000, 0.4, 6 * 1152, ch);
  for (int i = 1; i <= 14; ++i) {
    aenc::Config c;
    c.layer = k.layer;
    c.rate = k.rate;
    c.mode = k.mode;
    c.kbits = aenc::StdBitrate(1, k.layer, i);
    const std::string what = "layer " + std::to_string(k.layer) + " " + std::to_string(k.rate) + " Hz " +
                             kModeNames[k.mode] + " " + std::to_string(c.kbits) + " kbit/s";
    if (!Allowed(k.layer, k.rate, k.mode, c.kbits)) {
      aenc::StdoutCapture cap;
      EXPECT_EQ(aenc::OpenWith(c), -22) << what;
      EXPECT_EQ(cap.Take(), message) << what;
      mpega_close(1);
      continue;
    }
    const std::vector<uint8_t> s = aenc::Encode(c, pcm);
    const auto frames = aenc::ParseFrames(s);
    ASSERT_EQ(frames.size(), 6u * 1152 / spf + 2) << what;
    if (k.mode == 1)
      EXPECT_EQ(frames[0].mode, frames[1].mode) << what << ": the first two frames agree";
    const std::string f = aenc::WriteTemp(d, "p.mpa", s);
    int rc = 0;
    std::string log;
    const std::vector<int16_t> dec = aenc::StrictDecode(f, true, &rc, &log);
    EXPECT_EQ(rc, 0) << what << "\n" << log;
    EXPECT_EQ(log, "") << what;
    EXPECT_EQ(dec.size(), frames.size() * spf * ch) << what << ": ffmpeg decodes every frame";
  }
}

std::vector<PairCase> Cases() {
  std::vector<PairCase> v;
  for (int layer : {1, 2})
    for (int rate : {32000, 44100, 48000})
      for (int mode : {0, 1, 2, 3})
        v.push_back({layer, rate, mode});
  return v;
}

const char *const kShort[4] = {"Stereo", "Joint", "Dual", "Mono"};

INSTANTIATE_TEST_SUITE_P(Mpeg1, AencPairs, ::testing::ValuesIn(Cases()), [](const auto &info) {
  return "Layer" + std::to_string(info.param.layer) + "_" + std::to_string(info.param.rate) + "_" +
         kShort[info.param.mode];
});

// A joint-stereo stream whose first frame is quiet and fits plain stereo,
// while the noise after it needs joint coding: ffmpeg's reader dropped such a
// first frame as junk, because its mode bits differed from the second
// frame's. The second frame now repeats them.
TEST(AencJointStart, FirstFrameKept) {
  REQUIRE_TOOL("ffmpeg");
  tu::TempDir d;
  for (int rate : {32000, 44100, 48000}) {
    const std::vector<int16_t> pcm = aenc::Lavfi("aevalsrc=if(lt(t\\,0.03)\\,0\\,0.3*random(0))|if(lt(t\\,0.03)\\,0\\,0.3*random(1)):s=" +
                                                     std::to_string(rate) + ":d=0.5",
                                                 2);
    for (int kb : {64, 96, 160, 192}) {
      aenc::Config c;
      c.rate = rate;
      c.kbits = kb;
      c.mode = 1;
      const std::vector<uint8_t> s = aenc::Encode(c, pcm);
      const auto frames = aenc::ParseFrames(s);
      ASSERT_GT(frames.size(), 4u);
      EXPECT_EQ(frames[0].mode, frames[1].mode) << rate << " " << kb;
      const std::string f = aenc::WriteTemp(d, "j.mp2", s);
      EXPECT_EQ(aenc::Decode(f).size(), frames.size() * 1152 * 2) << rate << " Hz " << kb << " kbit/s";
    }
  }
}

} // namespace
