// judge: ffmpeg
// The MPEG audio parser inside a stream: frames, positions, sizes and times,
// checked against ffprobe on ffmpeg-made Layer II and against built headers.
#include "mpegsys/GEIstream.h"
#include "mpegsys/parse_audio.h"
#include "tests/support/testutil.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Fed {
  CGEIstream s;
  int init;
  explicit Fed(uint32_t id = 0xC0) {
    t_StreamDesc d = {id, 0, 0, nullptr};
    init = s.Init(0, &d, nullptr);
  }
  int Feed(const std::vector<uint8_t> &v, size_t chunk = 4096, uint32_t flags = 0,
           uint64_t pts = 0) {
    int r = 0;
    for (size_t i = 0; i < v.size(); i += chunk) {
      CGEIdata blk;
      blk.data = const_cast<uint8_t *>(v.data() + i);
      blk.length = uint32_t(std::min(chunk, v.size() - i));
      blk.flags = i == 0 ? flags : 0;
      blk.pts = pts;
      r |= s.Input(&blk);
      blk.data = nullptr;
    }
    return r;
  }
  void End() {
    CGEIcontrol c(GEI_CTRL_EOS);
    s.Control(&c);
  }
  std::vector<CGEIstream::t_AccessUnitData> Aus() {
    std::vector<CGEIstream::t_AccessUnitData> r;
    for (uint32_t i = 0; i < s.QueuedAccessUnits(); ++i) r.push_back(*s.PeekAccessUnit(i));
    return r;
  }
  CMPEGAparser *parser() { return static_cast<CMPEGAparser *>(s.GetParser()); }
};

// One frame: the header, an optional CRC word and zero bytes up to its size.
void Frame(std::vector<uint8_t> &out, int layer, int rate_index, int sf, int padding, int mode,
           bool crc = false, uint32_t size = 0) {
  if (size == 0) size = CMPEGAparser::FrameBytes(layer, rate_index, sf, padding);
  if (size < 8) size = 8;
  uint32_t h = 0xFFF00000u | (1u << 19) | (uint32_t(layer) << 17) | ((crc ? 0u : 1u) << 16) |
               (uint32_t(rate_index) << 12) | (uint32_t(sf) << 10) | (uint32_t(padding) << 9) |
               (uint32_t(mode) << 6);
  size_t at = out.size();
  out.resize(at + size, 0);
  out[at] = uint8_t(h >> 24);
  out[at + 1] = uint8_t(h >> 16);
  out[at + 2] = uint8_t(h >> 8);
  out[at + 3] = uint8_t(h);
}

struct Fixture {
  int rate;
  int channels;
  int kbps;
  uint32_t duration; // 90 kHz per frame, truncated
  uint32_t type;
};

class AudioFixture : public ::testing::TestWithParam<Fixture> {};

TEST_P(AudioFixture, FramesMatchTheProbe) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("ffprobe");
  const Fixture fx = GetParam();
  tu::TempDir dir;
  const std::string f = dir.file("a.mp2");
  ASSERT_EQ(0, tu::Run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=" +
                       std::to_string(fx.rate) + " -t 1.5 -ac " + std::to_string(fx.channels) +
                       " -c:a mp2 -b:a " + std::to_string(fx.kbps) + "k -f mp2 " + tu::Q(f)));
  std::vector<uint8_t> es = tu::ReadFile(f);
  std::string out;
  ASSERT_EQ(0, tu::Run("ffprobe -v error -show_entries packet=pos,size -of csv=p=0 " + tu::Q(f),
                       &out));
  std::vector<std::pair<uint32_t, uint32_t>> probe; // pos, size
  std::istringstream is(out);
  std::string l;
  while (std::getline(is, l)) {
    if (l.find(',') == std::string::npos) continue;
    // size,pos
    uint32_t size = uint32_t(std::stoul(l.substr(0, l.find(','))));
    uint32_t pos = uint32_t(std::stoul(l.substr(l.find(',') + 1)));
    probe.push_back({pos, size});
  }
  ASSERT_GT(probe.size(), 30u);

  Fed fed;
  ASSERT_EQ(0, fed.init);
  fed.Feed(es, 1000);
  fed.End();
  auto aus = fed.Aus();
  ASSERT_EQ(aus.size(), probe.size());
  for (size_t i = 0; i < aus.size(); ++i) {
    EXPECT_EQ(aus[i].position, probe[i].first) << i;
    EXPECT_EQ(aus[i].size, probe[i].second) << i;
    EXPECT_EQ(aus[i].type, fx.type);
    // Times come from the sample count: the first frame ends one frame in.
    uint64_t want = (i + 1) * 1152ull * 90000 / fx.rate;
    EXPECT_EQ(aus[i].pts, want) << i;
    EXPECT_EQ(aus[i].dts, aus[i].pts);
    EXPECT_EQ(aus[i].ptm, aus[i].pts);
  }
  EXPECT_EQ(aus[0].pts, fx.duration);
  CESBaseTime *tb = fed.s.GetTimeBase();
  EXPECT_EQ(tb->bit_rate.load(), fx.kbps * 1000);
  EXPECT_EQ(tb->frame_rate.load(), 0.0);
  EXPECT_EQ(tb->frame_duration_offset.load(), 1152ull * 27000000 / fx.rate);
  EXPECT_GT(tb->delay.load(), 0); // from the 4096-byte buffer at the bit rate
  EXPECT_EQ(tb->delay.load(), int32_t(4096ll * 720000 / (fx.kbps * 1000)));
  EXPECT_EQ(fed.parser()->FramesParsed(), int32_t(aus.size()));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AudioFixture,
                         ::testing::Values(Fixture{44100, 2, 192, 2351, 6},
                                           Fixture{48000, 2, 192, 2160, 6},
                                           Fixture{48000, 1, 64, 2160, 5},
                                           Fixture{32000, 2, 128, 3240, 6}));

struct SizeCase {
  int layer, index, sf, padding;
  uint32_t bytes;
};

class FrameSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FrameSize, FromTheHeader) {
  const SizeCase c = GetParam();
  EXPECT_EQ(CMPEGAparser::FrameBytes(c.layer, c.index, c.sf, c.padding), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrameSize,
    ::testing::Values(SizeCase{2, 10, 1, 0, 576},  // Layer II 192k 48 kHz
                      SizeCase{2, 10, 0, 0, 626},  // 44.1 kHz
                      SizeCase{2, 10, 0, 1, 627},  // padded
                      SizeCase{2, 14, 2, 0, 1728}, // 384k 32 kHz
                      SizeCase{1, 9, 0, 0, 417},   // Layer III 128k 44.1 kHz
                      SizeCase{1, 14, 1, 1, 961},  // 320k 48 kHz padded
                      SizeCase{3, 14, 2, 0, 672},  // Layer I 448k 32 kHz
                      SizeCase{3, 4, 0, 1, 140},   // Layer I 128k 44.1 kHz padded
                      SizeCase{2, 0, 0, 0, 0},     // free format
                      SizeCase{2, 15, 0, 1, 0},    // bad index
                      SizeCase{2, 10, 3, 0, 0},    // reserved sampling frequency
                      SizeCase{0, 10, 0, 0, 0}));  // reserved layer

TEST(AudioParser, RunningSampleCountDoesNotDrift) {
  // 2000 frames at 44.1 kHz: whole-frame ticks (2351 each) would lose 40
  // ticks; the sample count keeps the exact time.
  std::vector<uint8_t> es;
  for (int i = 0; i < 2000; ++i) Frame(es, 2, 6, 0, i % 3 == 0, 0); // 96k
  Fed fed;
  fed.Feed(es, 65536);
  fed.End();
  auto aus = fed.Aus();
  ASSERT_EQ(aus.size(), 2000u);
  EXPECT_EQ(aus.back().pts, 2000ull * 1152 * 90000 / 44100);
  EXPECT_EQ(aus.back().pts, 4702040u);
  for (size_t i = 1; i < aus.size(); ++i) {
    uint64_t d = aus[i].pts - aus[i - 1].pts;
    EXPECT_TRUE(d == 2351 || d == 2352) << i;
    EXPECT_EQ(aus[i].size, 313u + (i % 3 == 0)) << i;
  }
}

TEST(AudioParser, SyncWordOffTheByteGrid) {
  // One stray nibble shifts the whole stream by four bits.
  std::vector<uint8_t> aligned;
  for (int i = 0; i < 8; ++i) Frame(aligned, 2, 10, 1, 0, 3);
  std::vector<uint8_t> es(aligned.size() + 1, 0);
  for (size_t i = 0; i < aligned.size(); ++i) {
    es[i] |= aligned[i] >> 4;
    es[i + 1] |= uint8_t(aligned[i] << 4);
  }
  Fed fed;
  fed.Feed(es);
  fed.End();
  auto aus = fed.Aus();
  ASSERT_EQ(aus.size(), 8u);
  EXPECT_EQ(aus[0].position, 0u); // two bytes before the read position
  EXPECT_EQ(aus[0].type, 5u);
  EXPECT_EQ(aus[1].position, 576u);
  EXPECT_EQ(aus[0].pts, 2160u);
}

TEST(AudioParser, FreeFormatAndReservedCodesAreSkippedWithoutDividing) {
  std::vector<uint8_t> es;
  Frame(es, 2, 10, 1, 0, 0);           // good
  Frame(es, 2, 0, 1, 0, 0, false, 40); // free format
  Frame(es, 2, 15, 1, 1, 0, false, 40); // bad index, padded
  Frame(es, 2, 10, 3, 0, 0, false, 40); // sampling frequency 3
  Frame(es, 0, 10, 1, 0, 0, false, 40); // reserved layer
  Frame(es, 2, 10, 1, 0, 0);           // good
  Frame(es, 2, 10, 1, 0, 0, true);     // good, with CRC
  Frame(es, 2, 10, 1, 0, 0);
  Fed fed;
  fed.Feed(es);
  fed.End();
  auto aus = fed.Aus();
  ASSERT_EQ(aus.size(), 4u);
  EXPECT_EQ(aus[0].position, 0u);
  EXPECT_EQ(aus[1].position, 576u + 160u);
  EXPECT_EQ(aus[2].position, 2 * 576u + 160u);
  EXPECT_EQ(aus[3].position, 3 * 576u + 160u);
  // The skipped headers still count as frames but give no unit.
  EXPECT_EQ(fed.parser()->FramesParsed(), 8);
}

TEST(AudioParser, LastFrameCutShortAtEndOfStream) {
  std::vector<uint8_t> es;
  for (int i = 0; i < 5; ++i) Frame(es, 2, 10, 1, 0, 0);
  es.resize(es.size() - 300);
  Fed fed;
  fed.Feed(es);
  // Before the end, fewer than 2048 bytes wait: nothing beyond the first
  // frames that had 2048 bytes behind them is parsed.
  EXPECT_LT(fed.Aus().size(), 5u);
  fed.End();
  auto aus = fed.Aus();
  ASSERT_EQ(aus.size(), 5u);
  EXPECT_EQ(aus[4].size, 576u - 300u); // closed at the end of the data
  EXPECT_EQ(fed.s.UnparsedBytes(), 0u);
}

TEST(AudioParser, FrameDurationOffsetIsSetOnce) {
  std::vector<uint8_t> es;
  for (int i = 0; i < 4; ++i) Frame(es, 2, 10, 1, 0, 0); // 48 kHz
  for (int i = 0; i < 4; ++i) Frame(es, 2, 10, 2, 0, 0); // then 32 kHz
  Fed fed;
  fed.Feed(es);
  fed.End();
  EXPECT_EQ(fed.s.GetTimeBase()->frame_duration_offset.load(), 648000u);
  auto aus = fed.Aus();
  ASSERT_EQ(aus.size(), 8u);
  EXPECT_EQ(aus[3].pts, 4 * 2160u);
  EXPECT_EQ(aus[4].pts, 4 * 2160u + 3240u); // the clock rebases on the rate change
}

TEST(AudioParser, TimeSyncPointOverridesTheRunningClock) {
  std::vector<uint8_t> a, b;
  for (int i = 0; i < 10; ++i) Frame(a, 2, 10, 1, 0, 0);
  for (int i = 0; i < 10; ++i) Frame(b, 2, 10, 1, 0, 0);
  Fed fed;
  ASSERT_EQ(0, fed.s.SetParam(GEI_P_TIMESYNC, 0));
  ASSERT_EQ(0, fed.s.SetParam(GEI_P_ZERO_BASE, 0));
  fed.Feed(a, a.size(), GEI_F_TIME, 1000);
  EXPECT_EQ(fed.s.BaseTime(), 1000);
  fed.Feed(b, b.size(), GEI_F_TIME | GEI_F_SYNC, 1000 + 500000);
  fed.End();
  auto aus = fed.Aus();
  ASSERT_EQ(aus.size(), 20u);
  EXPECT_EQ(aus[9].pts, 10 * 2160u);
  EXPECT_EQ(aus[10].pts, 500000u); // relative to the base time
  EXPECT_EQ(aus[11].pts, 500000u + 2160u);
}

} // namespace
