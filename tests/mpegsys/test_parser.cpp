// The parser interface: time-sync points and the choice of parser by stream.
#include "mpegsys/GEIparser.h"
#include "mpegsys/GEIstream.h"
#include "mpegsys/parse_audio.h"
#include "mpegsys/parse_video.h"

#include <gtest/gtest.h>
#include <memory>

namespace {

TEST(Parser, TimeSyncPointsQueueUpToFive) {
  CMPEGAparser p;
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(p.AddTimeSyncPoint(100 * (i + 1), 1000 + i), 0);
  EXPECT_EQ(p.AddTimeSyncPoint(600, 9999), -1); // the sixth is refused and lost
  EXPECT_EQ(p.QueuedTimeSyncPoints(), 5u);
  // Due when the oldest point lies at or before the position asked about.
  EXPECT_EQ(p.IsTimeSyncDue(99), -1);
  EXPECT_EQ(p.IsTimeSyncDue(100), 0);
  EXPECT_EQ(p.IsTimeSyncDue(5000), 0);
  p.Reset();
  EXPECT_EQ(p.QueuedTimeSyncPoints(), 0u);
  EXPECT_EQ(p.IsTimeSyncDue(0xFFFFFFFFu), -1);
  // The five records are reused once points have left the queue.
  for (int round = 0; round < 3; ++round) {
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(p.AddTimeSyncPoint(i, i), 0) << round;
    EXPECT_EQ(p.AddTimeSyncPoint(9, 9), -1);
    p.Reset();
  }
}

TEST(Parser, BaseSlots) {
  CMPEGVparser v;
  CMPEGAparser a;
  EXPECT_EQ(v.GetMinParseBytes(), 1);
  EXPECT_EQ(a.GetMinParseBytes(), 4);
  EXPECT_EQ(v.GetPayloadAlignment(), 0u);
  EXPECT_EQ(a.GetPayloadAlignment(), 0u);
  EXPECT_EQ(v.Close(), 0);
  EXPECT_EQ(a.Close(), 0);
  // Without a stream a parser has nothing to read.
  EXPECT_EQ(v.Parse(), -1);
  EXPECT_EQ(a.Parse(), -1);
}

struct Choice {
  uint32_t id, sub;
  bool video, audio, refused;
  uint32_t ring;
};

class StreamChoice : public ::testing::TestWithParam<Choice> {};

TEST_P(StreamChoice, ParserAndRingByIds) {
  const Choice c = GetParam();
  std::unique_ptr<CGEIparser> p(CreateParser(c.id, c.sub));
  EXPECT_EQ(dynamic_cast<CMPEGVparser *>(p.get()) != nullptr, c.video);
  EXPECT_EQ(dynamic_cast<CMPEGAparser *>(p.get()) != nullptr, c.audio);
  CGEIstream s;
  t_StreamDesc d = {c.id, c.sub, 0, nullptr};
  EXPECT_EQ(s.Init(0, &d, nullptr), c.refused ? -1 : 0);
  if (!c.refused) {
    EXPECT_EQ(s.RingSize(), c.ring);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ids, StreamChoice,
    ::testing::Values(Choice{0xE0, 0, true, false, false, 4194304},
                      Choice{0xEF, 0, true, false, false, 4194304},
                      Choice{0xC0, 0, false, true, false, 1572864},
                      Choice{0xDF, 0, false, true, false, 1572864},
                      Choice{0xBD, 0x90, true, false, false, 4194304}, // SDDS
                      Choice{0x12, 0, true, false, false, 4194304},    // unknown id
                      Choice{0xBD, 0x88, false, false, true, 0},       // DTS
                      Choice{0xBD, 0x80, false, false, false, 1572864}, // AC-3
                      Choice{0xBD, 0xA0, false, false, true, 0},        // LPCM without format
                      Choice{0xBD, 0x20, false, false, false, 1572864})); // sub-picture

TEST(Parser, NullDescriptionIsRefused) {
  CGEIstream s;
  EXPECT_EQ(s.Init(0, nullptr, nullptr), -1);
  CGEIdata blk;
  EXPECT_EQ(s.Input(&blk), -1); // no ring: nothing to write into
  EXPECT_EQ(s.Input(nullptr), -1);
  EXPECT_EQ(s.NextTime(), -1);
  EXPECT_EQ(s.AvailableBytes(1), 0u);
}

} // namespace
