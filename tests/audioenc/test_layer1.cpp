// judge: ffmpeg mpg123
// Layer I coding: allocation from zero each frame, never above 14, frame
// sizes, and what a decoder hears.
#include <gtest/gtest.h>

#include <cstring>

#include "audioenc/layer1.h"
#include "audioenc/pipeline.h"
#include "tests/audioenc/aenc_helpers.h"

namespace {

TEST(AencLayer1, AllocationStopsAtFourteen) {
  // Very high ratios everywhere and a generous budget: every subband climbs
  // to the top allocation the layer produces, and no further.
  frame_header h{};
  h.layer = 1;
  h.mode = 0;
  frame_params fr{};
  fr.header = &h;
  fr.channel_count = 2;
  fr.joint_bound = 32;
  fr.sblimit = 32;
  fr.channel_mode = 0;
  reset_layer1();
  float smr[2][32];
  for (int ch = 0; ch < 2; ++ch)
    for (int sb = 0; sb < 32; ++sb)
      smr[ch][sb] = 200.0f;
  uint32_t alloc[2][32];
  int32_t bits = 1 << 20;
  layer1_allocate_bits(smr, alloc, &bits, &fr);
  for (int ch = 0; ch < 2; ++ch)
    for (int sb = 0; sb < 32; ++sb)
      EXPECT_EQ(alloc[ch][sb], 14u) << ch << " " << sb;
  // Header, CRC-less allocation fields and 64 x (24 + 6 + 13 x 12) bits.
  EXPECT_EQ(bits, (1 << 20) - 32 - 256 - 64 * (24 + 6 + 13 * 12));
}

TEST(AencLayer1, JointStereoNarrowsTheBound) {
  frame_header h{};
  h.layer = 1;
  h.mode = 1;
  frame_params fr{};
  fr.header = &h;
  fr.channel_count = 2;
  fr.joint_bound = 32;
  fr.sblimit = 32;
  fr.channel_mode = 1;
  reset_layer1();
  float smr[2][32];
  for (int ch = 0; ch < 2; ++ch)
    for (int sb = 0; sb < 32; ++sb)
      smr[ch][sb] = 30.0f;
  uint32_t alloc[2][32];
  int32_t bits = 2000;
  layer1_allocate_bits(smr, alloc, &bits, &fr);
  EXPECT_EQ(h.mode, 1);
  EXPECT_EQ(fr.joint_bound, 4) << "no extension fits, so the last one tried";
  EXPECT_EQ(h.mode_ext, 0);
  for (int sb = 4; sb < 32; ++sb)
    EXPECT_EQ(alloc[0][sb], alloc[1][sb]) << sb;
  EXPECT_GE(bits, 0);
  // The second frame repeats the first one's mode bits even with room to
  // spare, so that decoders lock on at the first frame; from the third on,
  // a frame with room stays plain stereo.
  h.mode = 0;
  bits = 12000;
  layer1_allocate_bits(smr, alloc, &bits, &fr);
  EXPECT_EQ(h.mode, 1);
  EXPECT_EQ(fr.joint_bound, 16) << "the widest bound that fits";
  bits = 12000;
  layer1_allocate_bits(smr, alloc, &bits, &fr);
  EXPECT_EQ(h.mode, 0);
  EXPECT_EQ(fr.joint_bound, 32);
}

TEST(AencLayer1, FrameSizesAndSampleCount) {
  REQUIRE_TOOL("mpg123");
  tu::TempDir d;
  struct {
    int kbits, rate, mode;
  } cases[] = {{384, 48000, 0}, {448, 44100, 0}, {32, 32000, 3}, {192, 44100, 1}};
  for (auto &k : cases) {
    aenc::Config c;
    c.layer = 1;
    c.kbits = k.kbits;
    c.rate = k.rate;
    c.mode = k.mode;
    const int ch = c.mode == 3 ? 1 : 2;
    std::vector<uint8_t> s = aenc::Encode(c, aenc::Tone(c.rate, 500, 0.3, 384 * 50, ch));
    auto frames = aenc::ParseFrames(s);
    ASSERT_EQ(frames.size(), 52u) << k.kbits;
    size_t total = 0;
    for (auto &f : frames) {
      const double slots = 12.0 * k.kbits * 1000 / k.rate;
      EXPECT_EQ((int)f.size, ((int)slots + f.padding) * 4);
      total += f.size;
    }
    EXPECT_EQ(total, s.size());
    std::string f = aenc::WriteTemp(d, "l1.mp1", s);
    EXPECT_EQ(aenc::Mpg123SampleCount(f), 52L * 384 * ch) << k.kbits;
  }
}

TEST(AencLayer1, DecodedContent) {
  REQUIRE_TOOL("ffmpeg");
  tu::TempDir d;
  struct {
    aenc::Config c;
    double floor;
  } cases[] = {{{1, 384, 48000, 0}, 40.0}, {{1, 192, 44100, 3}, 40.0}, {{1, 256, 32000, 2}, 40.0},
               {{1, 128, 44100, 0}, 25.0}};
  for (auto &cc : cases) {
    const aenc::Config &c = cc.c;
    const int ch = c.mode == 3 ? 1 : 2;
    std::vector<uint8_t> s = aenc::Encode(c, aenc::Tone(c.rate, 1000, 0.5, 384 * 100, ch));
    std::string f = aenc::WriteTemp(d, "tone.mp1", s);
    int dch = 0;
    std::vector<int16_t> dec = aenc::Decode(f, &dch);
    ASSERT_EQ(dch, ch);
    EXPECT_EQ(dec.size(), aenc::ParseFrames(s).size() * 384 * ch);
    for (int k = 0; k < ch; ++k) {
      aenc::ToneFit t = aenc::FitTone(dec, ch, k, c.rate, 1000, 2000, 384 * 96);
      EXPECT_NEAR(t.amplitude_db, -6.02, 1.0) << c.kbits;
      EXPECT_GT(t.snr_db, cc.floor) << c.kbits << " kbit/s mode " << c.mode;
    }
    std::vector<int16_t> silence((size_t)384 * 20 * ch, 0);
    dec = aenc::Decode(aenc::WriteTemp(d, "silence.mp1", aenc::Encode(c, silence)));
    ASSERT_FALSE(dec.empty());
    size_t nonzero = 0;
    for (int16_t v : dec)
      nonzero += v != 0;
    EXPECT_EQ(nonzero, 0u);
    if (ch == 2) {
      dec = aenc::Decode(aenc::WriteTemp(
          d, "left.mp1", aenc::Encode(c, aenc::Tone(c.rate, 1000, 0.5, 384 * 30, 2, true, false))));
      size_t right = 0;
      for (size_t i = 1; i < dec.size(); i += 2)
        right += dec[i] != 0;
      EXPECT_EQ(right, 0u);
    }
  }
}

// Layer I state does not leak into a following Layer II encoding.
TEST(AencLayer1, LayerTwoAfterLayerOneIsUnchanged) {
  std::vector<int16_t> pcm = aenc::Tone(44100, 1234, 0.4, 1152 * 12, 2);
  aenc::Config l2;
  std::vector<uint8_t> alone = aenc::Encode(l2, pcm);
  aenc::Config l1;
  l1.layer = 1;
  l1.kbits = 256;
  aenc::Encode(l1, pcm);
  std::vector<uint8_t> after = aenc::Encode(l2, pcm);
  EXPECT_EQ(alone, after);
}

} // namespace
