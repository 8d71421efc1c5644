// System clock: pack duration, SCR split, advancing, the next SCR and the
// alignment of the streams' time bases.
#include "mpegsys/GEIstream.h"
#include "mpegsys/SSBaseTime.h"

#include <gtest/gtest.h>

namespace {

void Ready(CESBaseTime &tb, int32_t rate, int32_t delay, double fps, int64_t start) {
  tb.Reset();
  tb.bit_rate = rate;
  tb.delay = delay;
  tb.frame_rate = fps;
  tb.start_time = start;
}

TEST(Clock, PackDuration) {
  CSSBaseTime c;
  c.SetBitRate(10080000);
  c.SetPackSize(2048);
  EXPECT_EQ(c.GetPackDuration(), 43886u);
  // A zero rate leaves the duration as it was.
  c.SetBitRate(0);
  c.SetPackSize(4096);
  EXPECT_EQ(c.GetPackDuration(), 43886u);
}

TEST(Clock, TypeDefaults) {
  struct Row {
    int type;
    uint32_t rate;
    uint64_t duration;
  } rows[] = {{0, 10080000, 43886}, {1, 10080000, 43886}, {4, 10080000, 43886},
              {2, 1411200, 360000}, {3, 2788800, 182169}};
  for (const Row &r : rows) {
    CSSBaseTime c;
    EXPECT_EQ(c.SetTypeDefaults(r.type), r.rate);
    EXPECT_EQ(c.GetBitRate(), r.rate);
    EXPECT_EQ(c.GetPackDuration(), r.duration) << "type " << r.type;
  }
  CSSBaseTime c;
  EXPECT_EQ(c.SetTypeDefaults(9), 0u);
}

TEST(Clock, SplitScr) {
  uint64_t b, e;
  CSSBaseTime::SplitSCR(27000000, &b, &e);
  EXPECT_EQ(b, 90000u);
  EXPECT_EQ(e, 0u);
  CSSBaseTime::SplitSCR(27000299, &b, &e);
  EXPECT_EQ(b, 90000u);
  EXPECT_EQ(e, 299u);
  // The base wraps at 33 bits.
  CSSBaseTime::SplitSCR((0x200000000ull + 5) * 300 + 7, &b, &e);
  EXPECT_EQ(b, 5u);
  EXPECT_EQ(e, 7u);
}

TEST(Clock, AdvanceAndNextScr) {
  CSSBaseTime c;
  c.SetTypeDefaults(1);
  c.Advance(1000);
  EXPECT_EQ(c.GetSCR(), 1000u);
  EXPECT_EQ(c.GetStartOffset(), 1000u);
  EXPECT_TRUE(c.SetNextSCR(0));
  EXPECT_EQ(c.GetNextSCR(), 1000u + 43886u);
  EXPECT_TRUE(c.SetNextSCR(100));
  EXPECT_EQ(c.GetNextSCR(), 1000u + (100ull * 216000000ull + 10080000ull - 1) / 10080000ull);
  // Large byte counts do not overflow.
  EXPECT_TRUE(c.SetNextSCR(0xFFFFFFFFu));
  EXPECT_EQ(c.GetNextSCR(), 1000u + (0xFFFFFFFFull * 216000000ull + 10079999ull) / 10080000ull);
  // Without a rate there is no transmission time and no division.
  c.SetBitRate(0);
  EXPECT_FALSE(c.SetNextSCR(100));
  EXPECT_EQ(c.GetNextSCR(), c.GetSCR());
}

TEST(Clock, StreamTableAndNotReady) {
  CSSBaseTime c;
  CESBaseTime a, v;
  EXPECT_EQ(c.SetStreamTimeBase(0, &a), 0); // no table yet
  c.SetStreamCount(2);
  EXPECT_EQ(c.SetStreamTimeBase(0, &v), 1);
  EXPECT_EQ(c.SetStreamTimeBase(2, &a), 0);
  EXPECT_EQ(c.Sync(true), 0); // entry 1 missing
  EXPECT_EQ(c.SetStreamTimeBase(1, &a), 1);
  EXPECT_EQ(c.Sync(true), 0); // neither time base is ready
  EXPECT_FALSE(c.IsSynchronised());
  Ready(v, 6000000, 9000, 25.0, 0);
  Ready(a, 192000, 15360, 0.0, 0);
  EXPECT_EQ(c.Sync(true), 1);
  EXPECT_TRUE(c.IsSynchronised());
  EXPECT_EQ(c.GetFramePeriod(), 3600u);
}

TEST(Clock, SyncAlignsStreamsOnTheFrameGrid) {
  CSSBaseTime c;
  c.SetStreamCount(2);
  CESBaseTime v, a;
  Ready(v, 6000000, 18000, 29.97, 1000);
  Ready(a, 192000, 15360, 0.0, 2800); // 1800 ticks later
  c.SetStreamTimeBase(0, &v);
  c.SetStreamTimeBase(1, &a);
  c.Advance(300 * 500); // SCR moved before the first stream pack
  ASSERT_EQ(c.Sync(true), 1);
  EXPECT_EQ(c.GetFramePeriod(), 3003u);
  EXPECT_EQ(c.GetDelay(), 18000u);
  // Before rounding: 500 + 18000 + 0 and 500 + 18000 + 1800.
  auto up = [](uint64_t x) { return ((x - 1) / 3003 + 1) * 3003; };
  EXPECT_EQ(v.dts_offset, up(18500));
  EXPECT_EQ(a.dts_offset, up(20300));
  EXPECT_EQ(v.pts_offset, v.dts_offset);
  EXPECT_EQ(a.pts_offset, a.dts_offset);
  EXPECT_EQ(v.delivery_start, (v.dts_offset - 18000) * 300);
  EXPECT_EQ(a.delivery_start, (a.dts_offset - 15360) * 300);

  // Without decode offsets the delivery starts are 0; unawaited streams are
  // not rounded.
  CSSBaseTime d;
  d.SetStreamCount(2);
  a.awaited = 0;
  d.SetStreamTimeBase(0, &v);
  d.SetStreamTimeBase(1, &a);
  ASSERT_EQ(d.Sync(false), 1);
  EXPECT_EQ(a.dts_offset, 18000u + 1800u);
  EXPECT_EQ(a.delivery_start, 0u);
  EXPECT_EQ(v.dts_offset, up(18000));
}

TEST(Clock, ExcludedStreamDoesNotHoldTheOthers) {
  CSSBaseTime c;
  c.SetStreamCount(2);
  CESBaseTime v, a;
  Ready(v, 6000000, 9000, 25.0, 0);
  c.SetStreamTimeBase(0, &v);
  c.SetStreamTimeBase(1, &a); // never becomes ready
  EXPECT_EQ(c.Sync(true), 0);
  c.ExcludeStream(1);
  EXPECT_EQ(c.Sync(true), 1);
}

TEST(Clock, ResetKeepsRateAndFramePeriod) {
  CSSBaseTime c;
  c.SetTypeDefaults(1);
  c.Advance(5000);
  c.SetNextSCR(0);
  c.Reset();
  EXPECT_EQ(c.GetSCR(), 0u);
  EXPECT_EQ(c.GetNextSCR(), 0u);
  EXPECT_FALSE(c.IsSynchronised());
  EXPECT_EQ(c.GetBitRate(), 10080000u);
  EXPECT_EQ(c.GetFramePeriod(), 3003u);
}

} // namespace
