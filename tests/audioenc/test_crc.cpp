// judge: ffmpeg
// CRC-16 engine, the protected fields of each layer, and a flipped
// allocation bit caught by the decoder's CRC check.
#include <gtest/gtest.h>

#include <cstring>

#include "audioenc/common.h"
#include "audioenc/formatBitstream.h"
#include "tests/audioenc/aenc_helpers.h"

namespace {

TEST(AencCrc, CheckValueOfTheEngine) {
  uint32_t crc = 0xFFFF;
  for (const char *p = "123456789"; *p; ++p)
    crc16_update((uint8_t)*p, 8, &crc);
  EXPECT_EQ(crc, 0xAEE7u);
  uint32_t big = 0x12345678u;
  crc16_update(0, 0, &big);
  EXPECT_EQ(big, 0x5678u) << "no bits only masks to 16 bits";
  uint32_t a = 0xFFFF, b = 0xFFFF;
  crc16_update(0xABCD, 16, &a);
  crc16_update(0xAB, 8, &b);
  crc16_update(0xCD, 8, &b);
  EXPECT_EQ(a, b);
  uint8_t buf[2];
  bit_stream_struc bs;
  open_bit_writer(&bs, buf, 2);
  write_crc(0x1AEE7u, &bs);
  EXPECT_EQ(buf[0], 0xAE);
  EXPECT_EQ(buf[1], 0xE7);
}

// Every frame of every protected stream carries the CRC of its header bits
// and allocation (and, for Layer II, its selection information), checked by
// a reader written from the standard's rules.
TEST(AencCrc, EveryFrameCarriesTheRightWord) {
  const aenc::Config cases[] = {
      {2, 160, 44100, 0, 1}, {2, 64, 32000, 1, 1}, {2, 384, 48000, 2, 1}, {2, 96, 44100, 3, 1},
      {2, 128, 48000, 1, 1}, {1, 384, 48000, 0, 1}, {1, 128, 44100, 1, 1}, {1, 96, 32000, 3, 1},
  };
  for (const aenc::Config &c : cases) {
    const int ch = c.mode == 3 ? 1 : 2;
    std::vector<int16_t> pcm = aenc::Tone(c.rate, 440, 0.4, c.rate / 4, ch);
    for (size_t i = 0; i < pcm.size(); i += 7)
      pcm[i] = (int16_t)(pcm[i] + (int)(i % 2000) - 1000);
    std::vector<uint8_t> s = aenc::Encode(c, pcm);
    auto frames = aenc::ParseFrames(s);
    ASSERT_GT(frames.size(), 5u);
    for (const auto &f : frames) {
      ASSERT_TRUE(f.protection);
      ASSERT_TRUE(aenc::FrameCrcOk(s, f)) << "layer " << c.layer << " mode " << c.mode << " frame at "
                                          << f.offset;
    }
  }
}

// A flipped bit inside the allocation fields must make the decoder's CRC
// check fail, for both layers.
TEST(AencCrc, FlippedAllocationBitFailsTheCheck) {
  REQUIRE_TOOL("ffmpeg");
  tu::TempDir d;
  const aenc::Config cases[] = {{2, 160, 44100, 0, 1}, {2, 192, 48000, 3, 1}, {1, 384, 48000, 0, 1}};
  for (const aenc::Config &c : cases) {
    const int ch = c.mode == 3 ? 1 : 2;
    std::vector<uint8_t> s = aenc::Encode(c, aenc::Tone(c.rate, 1000, 0.5, c.rate / 4, ch));
    std::string good = aenc::WriteTemp(d, "good.mpa", s);
    aenc::Judged j = aenc::FfmpegCheck(good);
    EXPECT_EQ(j.rc, 0) << j.log;
    EXPECT_EQ(j.log, "");
    auto frames = aenc::ParseFrames(s);
    ASSERT_GT(frames.size(), 3u);
    // Bit 48 of the frame is the first allocation bit of subband 0.
    std::vector<uint8_t> bad = s;
    bad[frames[2].offset + 6] ^= 0x80;
    EXPECT_FALSE(aenc::FrameCrcOk(bad, frames[2]));
    std::string badf = aenc::WriteTemp(d, "bad.mpa", bad);
    j = aenc::FfmpegCheck(badf);
    EXPECT_NE(j.rc, 0) << "layer " << c.layer;
    EXPECT_NE(j.log.find("CRC mismatch"), std::string::npos) << j.log;
  }
}

} // namespace
