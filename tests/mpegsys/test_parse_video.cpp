// judge: ffmpeg
// The MPEG video parser inside a stream: units, positions and times, checked
// against ffprobe on ffmpeg-made streams and against hand-built sequences.
#include "mpegsys/GEIstream.h"
#include "mpegsys/parse_video.h"
#include "tests/support/testutil.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Drives the video parser with elementary streams that are either written bit by bit or encoded by
// ffmpeg, and compares what it queues with known positions and times. The header writers append to
// a Bits buffer, Fed pushes the bytes through a stream, and the parser leaves its results in three
// queues: access units that open a group, frame units for further pictures and sequence ends, and
// short records giving each picture's decoding time. Most tests feed, signal the end of the stream
// and then copy the queues; one reads the parser's running clocks between pictures. Times are in
// 90 kHz ticks, so 25 frames/s gives a period of 3600.
struct Bits {
  // Holds whole bytes only. Up to seven trailing bits wait in acc until further bits or align()
  // complete them, so a buffer fed after an unaligned header lacks its last partial byte.
  std::vector<uint8_t> b;
  uint64_t acc = 0;
  int n = 0;
  // Writes the low bits of v, most significant first: put(5, 3) appends 1, 0, 1.
  void put(uint32_t v, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      acc = (acc << 1) | ((v >> i) & 1);
      if (++n == 8) {
        b.push_back(uint8_t(acc));
        acc = 0;
        n = 0;
      }
    }
  }
  void align() {
    while (n) put(0, 1);
  }
  // Start codes must begin on a byte boundary, so a header that ends inside a byte is padded with
  // zero bits first.
  void code(uint8_t c) {
    align();
    b.insert(b.end(), {0, 0, 1, c});
  }
};

// rate400 is in units of 400 bits/s, so 15000 means 6000000 bits/s; vbv is in units of 16384 bits.
// Both are cut to the low part of their fields. The fields add up to 64 bits, which leaves the
// writer aligned.
void SeqHeader(Bits &w, int frc, uint32_t rate400, uint32_t vbv) {
  w.code(0xB3);
  w.put(720, 12);
  w.put(576, 12);
  w.put(2, 4);
  w.put(frc, 4);
  w.put(rate400 & 0x3FFFF, 18);
  w.put(1, 1);
  w.put(vbv & 0x3FF, 10);
  w.put(0, 1);
  w.put(0, 2); // no matrices
}

// Its presence is what makes the stream MPEG-2; tests that leave it out produce MPEG-1 syntax.
void SeqExt(Bits &w, int progressive) {
  w.code(0xB5);
  w.put(1, 4);
  w.put(0x48, 8); // main profile, main level
  w.put(progressive, 1);
  w.put(1, 2);
  w.put(0, 2);
  w.put(0, 2);
  w.put(0, 12);
  w.put(1, 1);
  w.put(0, 8);
  w.put(0, 1);
  w.put(0, 2);
  w.put(0, 5);
}

void Gop(Bits &w) {
  w.code(0xB8);
  w.put(0, 25);
  w.put(1, 1);
  w.put(0, 1);
}

// tr is the display position within the group, and type is 1 for I, 2 for P and 3 for B. P
// pictures carry one extra 4-bit motion vector field and B pictures two, so the header length
// depends on the type.
void Picture(Bits &w, int tr, int type, uint32_t vbv_delay = 0xFFFF) {
  w.code(0x00);
  w.put(tr, 10);
  w.put(type, 3);
  w.put(vbv_delay, 16);
  if (type == 2 || type == 3) w.put(0x3, 4);
  if (type == 3) w.put(0x3, 4);
  w.put(0, 1);
}

// structure is 1 for a top field, 2 for a bottom field and 3 for a whole frame. Must follow the
// picture header it extends.
void PicExt(Bits &w, int structure, int tff, int rff, int progressive_frame) {
  w.code(0xB5);
  w.put(8, 4);
  for (int i = 0; i < 4; ++i) w.put(0xF, 4);
  w.put(0, 2);
  w.put(structure, 2);
  w.put(tff, 1);
  w.put(1, 1);
  w.put(0, 1);
  w.put(0, 1);
  w.put(0, 1);
  w.put(0, 1);
  w.put(rff, 1);
  w.put(0, 1);
  w.put(progressive_frame, 1);
  w.put(0, 1);
}

// The filler byte is never zero, so no false start code can appear in the payload. It ends on a
// byte boundary, so the buffer is complete after a slice.
void Slice(Bits &w) {
  w.code(0x01);
  for (int i = 0; i < 40; ++i) w.put(0x5A, 8);
}

struct Unit {
  uint32_t pos;
  uint32_t type;
  bool au;
};

// A stream with no multiplexer behind it, fed from memory.
struct Fed {
  CGEIstream s;
  explicit Fed(uint32_t id = 0xE0) {
    t_StreamDesc d = {id, 0, 0, nullptr};
    init = s.Init(0, &d, nullptr);
  }
  // Result of Init, kept for the test to check because gtest's fatal assertions cannot be used in
  // a constructor.
  int init;
  // Small chunks make headers and start codes straddle calls. A failed assertion here leaves only
  // this method, and the calling test goes on.
  void Feed(const std::vector<uint8_t> &v, size_t chunk = 4096) {
    for (size_t i = 0; i < v.size(); i += chunk) {
      CGEIdata blk;
      blk.data = const_cast<uint8_t *>(v.data() + i);
      blk.length = uint32_t(std::min(chunk, v.size() - i));
      ASSERT_EQ(0, s.Input(&blk));
      // The bytes belong to the vector, so the block gives up its pointer before it is destroyed.
      blk.data = nullptr;
    }
  }
  // The last group has no successor to bound it, so a test that compares its size calls this
  // first.
  void End() {
    CGEIcontrol c(GEI_CTRL_EOS);
    s.Control(&c);
  }
  // The cast is unchecked and valid only while the stream id selects the video parser, as the
  // default 0xE0 does.
  CMPEGVparser *parser() { return static_cast<CMPEGVparser *>(s.GetParser()); }
  // Copies the entries without taking them off the queue, so a test may ask again and get the same
  // answer.
  std::vector<CGEIstream::t_AccessUnitData> Aus() {
    std::vector<CGEIstream::t_AccessUnitData> r;
    for (uint32_t i = 0; i < s.QueuedAccessUnits(); ++i) r.push_back(*s.PeekAccessUnit(i));
    return r;
  }
  std::vector<CGEIstream::t_FrameUnitData> Fus() {
    std::vector<CGEIstream::t_FrameUnitData> r;
    for (uint32_t i = 0; i < s.QueuedFrameUnits(); ++i) r.push_back(*s.PeekFrameUnit(i));
    return r;
  }
  std::vector<CGEIstream::t_AccessUnitShort> Shorts() {
    std::vector<CGEIstream::t_AccessUnitShort> r;
    for (uint32_t i = 0; i < s.QueuedShortUnits(); ++i) r.push_back(*s.PeekShortUnit(i));
    return r;
  }
};

// Drops blank lines and lines without a comma, which cannot hold the two or more fields the
// callers split.
std::vector<std::string> Lines(const std::string &out) {
  std::vector<std::string> r;
  std::istringstream is(out);
  std::string l;
  while (std::getline(is, l))
    if (!l.empty() && l.find(',') != std::string::npos) r.push_back(l);
  return r;
}

struct Fixture {
  const char *lavfi;
  int gop;
  // One frame in 90 kHz ticks: 90000 / 25 = 3600, and 90000 * 1001 / 30000 = 3003.
  uint32_t period;
  // The value the parser reports, compared as an exact double: 29.97 for 30000/1001, not the full
  // quotient.
  double rate;
  // Serves as both the encoder name and the output format name in the ffmpeg command.
  const char *codec;
  bool mpeg2;
};

class VideoFixture : public ::testing::TestWithParam<Fixture> {};

TEST_P(VideoFixture, UnitsMatchTheProbe) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("ffprobe");
  const Fixture fx = GetParam();
  tu::TempDir dir;
  const std::string f = dir.file("v.m2v");
  // Equal target, minimum and maximum rates put 6000000 in the sequence header, and the buffer of
  // 327680 bits is 20 units of 16384; both numbers are checked at the end of the test.
  ASSERT_EQ(0, tu::Run("ffmpeg -v error -y -f lavfi -i " + std::string(fx.lavfi) +
                       " -frames:v 40 -c:v " + fx.codec + " -g " + std::to_string(fx.gop) +
                       " -bf 2 -b:v 6M -maxrate 6M -minrate 6M -bufsize 327680 -f " + fx.codec + " " +
                       tu::Q(f)));
  std::vector<uint8_t> es = tu::ReadFile(f);
  ASSERT_GT(es.size(), 1000u);

  // ffprobe: packets in decode order (pos, key) and picture types by position.
  std::string out;
  ASSERT_EQ(0, tu::Run("ffprobe -v error -show_entries packet=pos,flags,dts -of csv=p=0 " + tu::Q(f),
                       &out));
  std::vector<uint32_t> pos_all, pos_key;
  std::vector<int64_t> dts_probe;
  for (auto &l : Lines(out)) {
    // dts,pos,flags
    std::stringstream ss(l);
    std::string a, b, c;
    std::getline(ss, a, ',');
    std::getline(ss, b, ',');
    std::getline(ss, c, ',');
    pos_all.push_back(uint32_t(std::stoul(b)));
    // An unknown DTS becomes -1 and is skipped in the comparison further down.
    dts_probe.push_back(a == "N/A" ? -1 : std::stoll(a));
    if (c.find('K') != std::string::npos) pos_key.push_back(uint32_t(std::stoul(b)));
  }
  out.clear();
  ASSERT_EQ(0, tu::Run("ffprobe -v error -show_entries frame=pkt_pos,pict_type -of csv=p=0 " +
                           tu::Q(f),
                       &out));
  std::map<uint32_t, char> type_at;
  for (auto &l : Lines(out)) {
    std::stringstream ss(l);
    std::string a, b;
    std::getline(ss, a, ',');
    std::getline(ss, b, ',');
    if (!b.empty()) type_at[uint32_t(std::stoul(a))] = b[0];
  }
  ASSERT_EQ(pos_all.size(), 40u);

  Fed fed;
  ASSERT_EQ(0, fed.init);
  fed.Feed(es, 1000);
  fed.End();

  auto aus = fed.Aus();
  auto fus = fed.Fus();
  ASSERT_EQ(aus.size(), pos_key.size());
  for (size_t i = 0; i < aus.size(); ++i) {
    EXPECT_EQ(aus[i].position, pos_key[i]);
    EXPECT_EQ(aus[i].type, 1u);
    // The groups tile the stream.
    uint32_t end = i + 1 < aus.size() ? aus[i + 1].position : uint32_t(es.size());
    EXPECT_EQ(aus[i].size, end - aus[i].position) << i;
  }
  std::vector<uint32_t> ours;
  for (auto &a : aus) ours.push_back(a.position);
  for (auto &u : fus) {
    ASSERT_GE(u.type, 2u);
    ASSERT_LE(u.type, 3u);
    ours.push_back(u.position);
    // Checked before the lookup, since indexing the map with an unknown position would insert an
    // empty entry.
    ASSERT_TRUE(type_at.count(u.position)) << u.position;
    EXPECT_EQ(type_at[u.position], u.type == 2 ? 'P' : 'B') << u.position;
  }
  // Merging both queues and comparing with the probe shows that each picture lands in exactly one
  // of them, with none lost or doubled.
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, pos_all);

  // One short record per picture, in decode order, one frame period apart;
  // where ffprobe knows a DTS (1/1200000 s) it is the same time.
  auto shorts = fed.Shorts();
  ASSERT_EQ(shorts.size(), pos_all.size());
  for (size_t i = 0; i < shorts.size(); ++i) {
    EXPECT_EQ(shorts[i].position, pos_all[i]);
    EXPECT_EQ(shorts[i].dts, i * fx.period);
    if (dts_probe[i] >= 0) {
      // Multiplying first keeps the division exact: a 25 frames/s step of 48000 becomes 3600, and
      // a 30000/1001 step of 40040 becomes 3003.
      int64_t probe90 = dts_probe[i] * 90000 / 1200000;
      EXPECT_EQ(uint64_t(probe90), shorts[i].dts) << i;
    }
  }
  // The I picture's PTS: its display slot within the group, plus one period.
  for (auto &a : aus) EXPECT_GT(a.pts, a.dts);
  EXPECT_EQ(aus[0].pts, aus[0].dts + fx.period); // closed first group: tr 0
  EXPECT_EQ(aus[0].ptm, aus[0].dts + fx.period);

  CESBaseTime *tb = fed.s.GetTimeBase();
  EXPECT_EQ(tb->bit_rate.load(), 6000000);
  EXPECT_DOUBLE_EQ(tb->frame_rate.load(), fx.rate);
  EXPECT_GT(tb->delay.load(), 0);
  EXPECT_EQ(fed.parser()->IsMpeg2() != 0, fx.mpeg2);
  if (fx.mpeg2) {
    EXPECT_EQ(fed.parser()->Profile(), 4);
    EXPECT_EQ(fed.parser()->Level(), 8);
  }
  EXPECT_EQ(fed.parser()->VbvBufferSize(), 20);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, VideoFixture,
                         ::testing::Values(Fixture{"testsrc=size=720x576:rate=25", 12, 3600, 25.0,
                                                   "mpeg2video", true},
                                           Fixture{"testsrc=size=720x480:rate=30000/1001", 15,
                                                   3003, 29.97, "mpeg2video", true},
                                           Fixture{"testsrc=size=352x288:rate=25", 12, 3600, 25.0,
                                                   "mpeg1video", false}));

TEST(VideoParser, PictureWithoutHeadersIsOneUnitFromTheStart) {
  Bits w;
  w.b = {0x12, 0x34}; // junk before the first start code
  Picture(w, 0, 1);
  Slice(w);
  Picture(w, 1, 2);
  Slice(w);
  Fed fed;
  fed.Feed(w.b);
  fed.End();
  auto aus = fed.Aus();
  ASSERT_EQ(aus.size(), 1u);
  EXPECT_EQ(aus[0].position, 0u);
  ASSERT_EQ(fed.Fus().size(), 1u);
  EXPECT_EQ(fed.Fus()[0].type, 2u);
}

TEST(VideoParser, TimesFollowTemporalReferences) {
  // Group I2 B0 B1 P5 at 25 frames/s: the I picture's PTS is D + 3T, the
  // running PTS then grows by T per picture.
  const uint64_t T = 3600;
  Fed fed;
  Bits w;
  SeqHeader(w, 3, 15000, 112);
  SeqExt(w, 0);
  Gop(w);
  fed.Feed(w.b);
  const int trs[4] = {2, 0, 1, 5};
  const int types[4] = {1, 3, 3, 2};
  const uint64_t pts_after[4] = {3 * T, 4 * T, 5 * T, 6 * T};
  for (int i = 0; i < 4; ++i) {
    Bits p;
    Picture(p, trs[i], types[i], 9000);
    PicExt(p, 3, 1, 0, 0);
    Slice(p);
    fed.Feed(p.b);
    EXPECT_EQ(fed.parser()->RunningPTS(), pts_after[i]) << i;
    // The running DTS already points at the next picture once one has been parsed.
    EXPECT_EQ(fed.parser()->RunningDTS(), (i + 1) * T) << i;
  }
  auto aus = fed.Aus();
  ASSERT_EQ(aus.size(), 1u);
  EXPECT_EQ(aus[0].position, 0u); // at the sequence header
  EXPECT_EQ(aus[0].pts, 3 * T);
  EXPECT_EQ(aus[0].dts, 0u);
  // Unlike the PTS, this time ignores reordering: one period after the DTS, 3600 rather than
  // 10800.
  EXPECT_EQ(aus[0].ptm, T);
  // Taken from the vbv_delay of 9000 written into the picture headers.
  EXPECT_EQ(fed.s.GetTimeBase()->delay.load(), 9000);
  EXPECT_EQ(fed.s.GetTimeBase()->bit_rate.load(), 6000000);
}

TEST(VideoParser, SecondIPictureInAGroupIsAFrameUnit) {
  Fed fed;
  Bits w;
  SeqHeader(w, 3, 15000, 112);
  Gop(w);
  Picture(w, 0, 1);
  Slice(w);
  Picture(w, 1, 1);
  Slice(w);
  Gop(w);
  Picture(w, 0, 1);
  Slice(w);
  fed.Feed(w.b);
  fed.End();
  auto fus = fed.Fus();
  ASSERT_EQ(fed.Aus().size(), 2u);
  ASSERT_EQ(fus.size(), 1u);
  EXPECT_EQ(fus[0].type, 1u);
  EXPECT_FALSE(fed.parser()->IsMpeg2());
}

struct RffCase {
  int progressive_sequence;
  int tff;
  uint64_t extra; // added to the next picture's DTS
};

class RepeatFirstField : public ::testing::TestWithParam<RffCase> {};

// A repeat flag lengthens the display of its own picture, so the extra time appears in the DTS of
// the next one. It is added once: the third picture keeps the same offset because the second
// repeats nothing.
TEST_P(RepeatFirstField, DelaysTheNextPicture) {
  const uint64_t T = 3600;
  const RffCase c = GetParam();
  Fed fed;
  Bits w;
  SeqHeader(w, 3, 15000, 112);
  SeqExt(w, c.progressive_sequence);
  Gop(w);
  Picture(w, 0, 1);
  PicExt(w, 3, c.tff, 1, 1);
  Slice(w);
  Picture(w, 1, 2);
  PicExt(w, 3, 0, 0, 1);
  Slice(w);
  Picture(w, 2, 2);
  Slice(w);
  fed.Feed(w.b);
  fed.End();
  auto sh = fed.Shorts();
  ASSERT_EQ(sh.size(), 3u);
  EXPECT_EQ(sh[0].dts, 0u);
  EXPECT_EQ(sh[1].dts, T + c.extra);
  EXPECT_EQ(sh[2].dts, 2 * T + c.extra);
}

// In an interlaced sequence the repeat adds one field, 3600 / 2 = 1800. In a progressive sequence
// it adds whole frames: one when tff is 0, two (7200) when it is 1.
INSTANTIATE_TEST_SUITE_P(Cases, RepeatFirstField,
                         ::testing::Values(RffCase{0, 1, 1800}, RffCase{1, 0, 3600},
                                           RffCase{1, 1, 7200}));

// Two fields of one frame share temporal reference 0, yet each gets a short record and advances
// the clock by a full period, so the P picture decodes at 7200.
TEST(VideoParser, FieldPicturesCountAsFrames) {
  const uint64_t T = 3600;
  Fed fed;
  Bits w;
  SeqHeader(w, 3, 15000, 112);
  SeqExt(w, 0);
  Gop(w);
  Picture(w, 0, 1);
  PicExt(w, 1, 1, 0, 0); // top field
  Slice(w);
  Picture(w, 0, 1);
  PicExt(w, 2, 1, 0, 0); // bottom field
  Slice(w);
  Picture(w, 1, 2);
  Slice(w);
  fed.Feed(w.b);
  fed.End();
  auto sh = fed.Shorts();
  ASSERT_EQ(sh.size(), 3u);
  EXPECT_EQ(sh[1].dts, T);
  EXPECT_EQ(sh[2].dts, 2 * T);
}

// A sequence end code before any picture yields no unit; after a picture it yields a frame unit of
// type 8 placed at the start code itself.
TEST(VideoParser, SequenceEndNeedsARunningClock) {
  {
    Fed fed;
    Bits w;
    w.code(0xB7);
    fed.Feed(w.b);
    fed.End();
    EXPECT_EQ(fed.Fus().size(), 0u);
  }
  {
    Fed fed;
    Bits w;
    SeqHeader(w, 3, 15000, 112);
    Gop(w);
    Picture(w, 0, 1);
    Slice(w);
    // The slice left the writer aligned, so no padding comes between this offset and the end code.
    const uint32_t end_at = uint32_t(w.b.size());
    w.code(0xB7);
    fed.Feed(w.b);
    fed.End();
    auto fus = fed.Fus();
    ASSERT_EQ(fus.size(), 1u);
    EXPECT_EQ(fus[0].type, 8u);
    EXPECT_EQ(fus[0].position, end_at);
  }
}

TEST(VideoParser, StartCodesSplitAcrossInputsAreFound) {
  Bits w;
  SeqHeader(w, 3, 15000, 112);
  Gop(w);
  for (int i = 0; i < 6; ++i) {
    Picture(w, i, i == 0 ? 1 : 2);
    Slice(w);
  }
  // Feed one byte at a time: every prefix is split somewhere.
  Fed fed;
  fed.Feed(w.b, 1);
  fed.End();
  EXPECT_EQ(fed.Aus().size(), 1u);
  EXPECT_EQ(fed.Fus().size(), 5u);
  auto sh = fed.Shorts();
  ASSERT_EQ(sh.size(), 6u);
  EXPECT_EQ(sh[5].dts, 5 * 3600u);
}

// The first group starts at 0 although its block carries 5000. The second takes 900000 from its
// sync point instead of continuing at 2 * 3600 = 7200, and later pictures count on from there.
TEST(VideoParser, TimeSyncPointSetsTheGroupsDecodingTime) {
  Fed fed;
  ASSERT_EQ(0, fed.s.SetParam(GEI_P_TIMESYNC, 0));
  Bits a;
  SeqHeader(a, 3, 15000, 112);
  Gop(a);
  Picture(a, 0, 1);
  Slice(a);
  Picture(a, 1, 2);
  Slice(a);
  Bits b;
  Gop(b);
  Picture(b, 0, 1);
  Slice(b);
  Picture(b, 1, 2);
  Slice(b);
  // Each block goes in whole, so the second block's time applies to the group that starts at its
  // first byte.
  auto send = [&](const std::vector<uint8_t> &v, uint32_t flags, uint64_t pts) {
    CGEIdata blk;
    blk.data = const_cast<uint8_t *>(v.data());
    blk.length = uint32_t(v.size());
    blk.flags = flags;
    blk.pts = pts;
    EXPECT_EQ(0, fed.s.Input(&blk));
    blk.data = nullptr;
  };
  send(a.b, GEI_F_TIME, 5000);
  send(b.b, GEI_F_TIME | GEI_F_SYNC, 900000);
  fed.End();
  auto aus = fed.Aus();
  ASSERT_EQ(aus.size(), 2u);
  EXPECT_EQ(aus[0].dts, 0u);
  EXPECT_EQ(aus[1].position, uint32_t(a.b.size()));
  EXPECT_EQ(aus[1].dts, 900000u); // the base time is 0: zero base time is on
  EXPECT_EQ(aus[1].pts, 900000u + 3600u);
  auto sh = fed.Shorts();
  ASSERT_EQ(sh.size(), 4u);
  EXPECT_EQ(sh[3].dts, 900000u + 3600u);
}

TEST(VideoParser, ReservedFrameRateGivesNoPeriod) {
  EXPECT_EQ(CMPEGVparser::FramePeriod(0), 0u);
  EXPECT_EQ(CMPEGVparser::FramePeriod(9), 0u);
  EXPECT_EQ(CMPEGVparser::FramePeriod(15), 0u);
  EXPECT_EQ(CMPEGVparser::FramePeriod(4), 3003u);
  // 24000/1001 frames/s gives 3753.75 ticks, rounded up.
  EXPECT_EQ(CMPEGVparser::FramePeriod(1), 3754u);
  EXPECT_EQ(CMPEGVparser::FrameRate(8), 60.0);
  // A stream with a reserved code parses without dividing by anything.
  Fed fed;
  Bits w;
  // Frame rate code 0 and bit rate 0 together: the group must still be found, and the stored bit
  // rate stays 0.
  SeqHeader(w, 0, 0, 0);
  Gop(w);
  Picture(w, 0, 1);
  Slice(w);
  Picture(w, 1, 2);
  Slice(w);
  fed.Feed(w.b);
  fed.End();
  EXPECT_EQ(fed.Aus().size(), 1u);
  EXPECT_EQ(fed.s.GetTimeBase()->bit_rate.load(), 0);
}

} // namespace
