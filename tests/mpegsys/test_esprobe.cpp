// The look at an input's start that lets a host refuse what a type cannot
// carry: kinds, headers, and the checks against each type.
#include "mpegsys/esprobe.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A sequence header (720x576, 25 frames/s, 6 Mbit/s), then groups of the
// given numbers of pictures.
Bytes Video(std::vector<int> gops) {
  Bytes v = {0, 0, 1, 0xB3, 0x2D, 0x02, 0x40, 0x23, 0x3A, 0x98, 0x20, 0xE0};
  // bit_rate_value 15000 (6 Mbit/s): 18 bits after the frame rate code.
  const uint32_t rate = 15000;
  v[8] = uint8_t(rate >> 10);
  v[9] = uint8_t(rate >> 2);
  v[10] = uint8_t(((rate & 3) << 6) | 0x20);
  for (int g : gops) {
    Bytes gop = {0, 0, 1, 0xB8, 0, 8, 0, 0};
    v.insert(v.end(), gop.begin(), gop.end());
    for (int i = 0; i < g; ++i) {
      Bytes pic = {0, 0, 1, 0x00, 0, 0x0F, 0xFF, 0xF8, 0, 0, 1, 0x01, 0x55, 0x55};
      v.insert(v.end(), pic.begin(), pic.end());
    }
  }
  return v;
}

// Layer II frames at 192 kbit/s, 48 kHz, stereo: 576 bytes each.
Bytes Audio(int frames, uint8_t sampling_index = 1) {
  Bytes a;
  for (int i = 0; i < frames; ++i) {
    Bytes f(sampling_index == 0 ? 626 : 576, 0x55);
    f[0] = 0xFF;
    f[1] = 0xFD;
    f[2] = uint8_t(0xA0 | (sampling_index << 2));
    f[3] = 0x00;
    a.insert(a.end(), f.begin(), f.end());
  }
  return a;
}

TEST(EsProbe, Kinds) {
  EXPECT_EQ(ClassifyEs(nullptr, 0), ES_EMPTY);
  Bytes zeros(100, 0);
  EXPECT_EQ(ClassifyEs(zeros.data(), zeros.size()), ES_UNKNOWN);
  EXPECT_FALSE(ProbeVideoEs(zeros.data(), zeros.size(), nullptr));
  Bytes prefix = {0, 0, 1};
  EXPECT_FALSE(ProbeVideoEs(prefix.data(), prefix.size(), nullptr));
  Bytes v = Video({12, 12});
  EXPECT_EQ(ClassifyEs(v.data(), v.size()), ES_MPEG_VIDEO);
  Bytes a = Audio(4);
  EXPECT_EQ(ClassifyEs(a.data(), a.size()), ES_MPEG_AUDIO);
  Bytes ps = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8};
  EXPECT_EQ(ClassifyEs(ps.data(), ps.size()), ES_PROGRAM);
  Bytes ts(376, 0);
  ts[0] = ts[188] = 0x47;
  EXPECT_EQ(ClassifyEs(ts.data(), ts.size()), ES_TRANSPORT);
  // Video is not audio, and audio is not video.
  EXPECT_FALSE(ProbeAudioEs(v.data(), v.size(), nullptr));
  EXPECT_FALSE(ProbeVideoEs(a.data(), a.size(), nullptr));
}

TEST(EsProbe, VideoHeaderAndLongestGroup) {
  Bytes v = Video({12, 15, 9});
  t_VideoProbe p;
  ASSERT_TRUE(ProbeVideoEs(v.data(), v.size(), &p));
  EXPECT_EQ(p.width, 720u);
  EXPECT_EQ(p.height, 576u);
  EXPECT_DOUBLE_EQ(p.frame_rate, 25.0);
  EXPECT_EQ(p.bit_rate, 6000000u);
  EXPECT_EQ(p.longest_gop, 15u);
  // A header cut short is no video.
  EXPECT_FALSE(ProbeVideoEs(v.data(), 8, &p));
}

TEST(EsProbe, AudioFramesAfterATag) {
  Bytes a = Audio(3);
  Bytes tagged = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 20};
  tagged.resize(30, 0);
  tagged.insert(tagged.end(), a.begin(), a.end());
  t_AudioProbe p;
  ASSERT_TRUE(ProbeAudioEs(tagged.data(), tagged.size(), &p));
  EXPECT_EQ(p.first_frame, 30u);
  EXPECT_EQ(p.layer, 2u);
  EXPECT_EQ(p.sampling_rate, 48000u);
  EXPECT_EQ(p.bit_rate, 192000u);
  // One header alone, followed by something else, is no audio.
  Bytes one = Audio(1);
  one.resize(2000, 0x11);
  EXPECT_FALSE(ProbeAudioEs(one.data(), one.size(), nullptr));
}

TEST(EsProbe, ChecksAgainstTheType) {
  t_VideoProbe v;
  v.frame_rate = 25;
  v.bit_rate = 6000000;
  v.longest_gop = 12;
  t_AudioProbe a;
  a.sampling_rate = 48000;
  a.bit_rate = 192000;
  EXPECT_EQ(CheckInputsForType(4, v, &a), "");
  EXPECT_EQ(CheckInputsForType(1, v, &a), "");
  t_AudioProbe a44 = a;
  a44.sampling_rate = 44100;
  EXPECT_NE(CheckInputsForType(4, v, &a44).find("48 kHz"), std::string::npos);
  EXPECT_EQ(CheckInputsForType(1, v, &a44), "");
  t_VideoProbe long_gop = v;
  long_gop.longest_gop = 16;
  EXPECT_NE(CheckInputsForType(4, long_gop, &a).find("15 pictures"), std::string::npos);
  long_gop.frame_rate = 30000.0 / 1001;
  EXPECT_EQ(CheckInputsForType(4, long_gop, &a), ""); // 18 at 29.97
  // The standard VCD and SVCD rates fit; a little more does not.
  t_VideoProbe vcd = v;
  vcd.bit_rate = 1150000;
  t_AudioProbe a224 = a;
  a224.bit_rate = 224000;
  a224.sampling_rate = 44100;
  EXPECT_EQ(CheckInputsForType(2, vcd, &a224), "");
  vcd.bit_rate = 1177600;
  EXPECT_NE(CheckInputsForType(2, vcd, &a224).find("packs a second"), std::string::npos);
  t_VideoProbe svcd = v;
  svcd.bit_rate = 2500000;
  EXPECT_EQ(CheckInputsForType(3, svcd, &a224), "");
  EXPECT_NE(CheckInputsForType(2, v, &a224).find("kbit/s"), std::string::npos);
  EXPECT_NE(CheckInputsForType(9, v, &a), "");
}

} // namespace
