// judge: ffmpeg
// The LPCM parser (frames, times, payload alignment, and 16-bit 48 kHz
// stereo through the DVD-Video multiplexer decoded by ffmpeg's pcm_dvd to the
// input samples) and the sub-picture parser (hand-made units split across
// inputs at every offset).
#include "mpegsys/GEIstream.h"
#include "mpegsys/parse_lpcm.h"
#include "tests/mpegsys/muxrun.h"
#include "tests/support/testutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Checks two parsers that share the 0xBD stream id and differ by sub-stream: LPCM, which needs a
// sample format, and sub-pictures, which take none. Fed opens the stream and keeps Init's result
// so that a refusal can be tested, then passes bytes in and copies out the queued units. LPCM is
// also multiplexed and decoded by ffmpeg back to its samples. Sub-picture units are built by Unit
// or written by hand, then cut or damaged to show that each one still ends where it should.
struct Fed {
  CGEIstream s;
  int init;
  Fed(uint32_t sub, const t_PcmFormat *f) {
    t_StreamDesc d = {0xBD, sub, 0, f};
    init = s.Init(0, &d, nullptr);
  }
  void Feed(const uint8_t *p, size_t n) {
    CGEIdata blk;
    blk.data = const_cast<uint8_t *>(p);
    blk.length = uint32_t(n);
    s.Input(&blk);
    blk.data = nullptr;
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
};

TEST(LpcmParser, FramesTimesAndAlignment) {
  const t_PcmFormat f = {2, 48000, 16, 0};
  Fed fed(0xA0, &f);
  ASSERT_EQ(fed.init, 0);
  CGEIparser *p = fed.s.GetParser();
  EXPECT_EQ(p->GetPayloadAlignment(), 8u);
  // A frame is 1/600 s: 80 samples x 2 channels x 2 bytes = 320 bytes, or 150 ticks at 90 kHz.
  EXPECT_EQ(p->GetMinParseBytes(), 320);
  Bytes b(3200, 0x11);
  // 1000 bytes hold three frames and 40 bytes of a fourth, which must be completed by the next
  // input.
  fed.Feed(b.data(), 1000);
  fed.Feed(b.data() + 1000, 2200);
  // No end of stream is sent: 3200 bytes are exactly ten frames, and the last must not wait for
  // more data.
  const auto aus = fed.Aus();
  ASSERT_EQ(aus.size(), 10u);
  for (size_t i = 0; i < aus.size(); ++i) {
    EXPECT_EQ(aus[i].position, 320 * i);
    EXPECT_EQ(aus[i].pts, 150 * (i + 1));
    EXPECT_EQ(aus[i].type, 6u);
  }
  EXPECT_EQ(fed.s.GetTimeBase()->bit_rate.load(), 1536000);

  const t_PcmFormat mono96 = {1, 96000, 24, 0};
  CPCMparser q(&mono96);
  // The frame still lasts 1/600 s, now 160 mono samples of 3 bytes. The alignment of 6 is two such
  // samples, as 8 was two 16-bit stereo ones.
  EXPECT_EQ(q.FrameBytes(), 160u * 3);
  EXPECT_EQ(q.GetPayloadAlignment(), 6u);
  CPCMparser none;
  EXPECT_EQ(none.SetStream(nullptr), -1);
  // Without a format the frame size cannot be worked out, so Init has to fail.
  Fed refused(0xA0, nullptr);
  EXPECT_EQ(refused.init, -1);
}

TEST(LpcmParser, DecodesWithPcmDvdToTheInputSamples) {
  REQUIRE_TOOL("ffmpeg");
  tu::TempDir dir;
  const std::string v = dir.file("v.m2v"), raw = dir.file("a.raw"), out = dir.file("o.vob"),
                    back = dir.file("b.raw");
  std::string log;
  // The right channel is the left inverted and halved, so swapped channels would show up in the
  // comparison.
  ASSERT_EQ(tu::Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -t 4 "
                    "-c:v mpeg2video -b:v 5M -maxrate 5M -minrate 5M -bufsize 1835008 -g 12 -bf 2 "
                    "-f mpeg2video " + tu::Q(v) + " -f lavfi -i "
                    "'sine=frequency=440:sample_rate=48000,aeval=val(0)|-val(0)/2:c=stereo' -t 4 "
                    "-f s16be " + tu::Q(raw),
                    &log),
            0)
      << log;
  const Bytes pcm = tu::ReadFile(raw);
  // Four seconds x 48000 samples x 4 bytes; a short file would weaken the comparison below.
  ASSERT_EQ(pcm.size(), 4u * 48000 * 4);
  const t_PcmFormat f = {2, 48000, 16, 0};
  t_StreamDesc ad = {0xBD, 0xA0, 0, &f};
  const Bytes ps = muxrun::MuxType4(tu::ReadFile(v), pcm, ad);
  ASSERT_FALSE(ps.empty());
  ASSERT_TRUE(tu::WriteFile(out, ps.data(), ps.size()));
  // With -xerror a decoding error fails the run instead of passing as a gap in the output.
  ASSERT_EQ(tu::Run("ffmpeg -nostdin -v error -y -xerror -i " + tu::Q(out) +
                        " -map 0:a -c:a pcm_s16be -f s16be " + tu::Q(back),
                    &log),
            0)
      << log;
  std::string probe;
  tu::Run("ffprobe -v error -select_streams a -show_entries stream=codec_name,sample_rate,channels "
          "-of csv=p=0 " + tu::Q(out),
          &probe);
  // Trailing newlines are cut off. If the probe printed nothing, npos + 1 wraps to 0 and an empty
  // string is compared, which fails cleanly.
  EXPECT_EQ(probe.substr(0, probe.find_last_not_of("\n") + 1), "pcm_dvd,48000,2");
  const Bytes got = tu::ReadFile(back);
  EXPECT_EQ(got.size(), pcm.size());
  EXPECT_TRUE(got == pcm);
}

// A sub-picture unit with n control sequences after data bytes of pixels.
Bytes Unit(size_t pixels, int sequences, uint8_t fill) {
  Bytes u(4 + pixels, fill);
  const size_t first = u.size();
  for (int k = 0; k < sequences; ++k) {
    const size_t here = u.size();
    // Each sequence holds the offset of the next, counted from the unit's start; the last points
    // to itself, which marks the end.
    const size_t next = k + 1 < sequences ? here + 6 : here;
    u.insert(u.end(), {0x00, uint8_t(k * 10), uint8_t(next >> 8), uint8_t(next), 0x01, 0xFF});
  }
  // The header is filled in last, when the total is known. Unit(300, 2, 0x00) has its sequences at
  // 304 and 310 and a size of 316. Both fields are 16 bits wide, so a unit must stay below 65536
  // bytes.
  u[0] = uint8_t(u.size() >> 8);
  u[1] = uint8_t(u.size());
  u[2] = uint8_t(first >> 8);
  u[3] = uint8_t(first);
  return u;
}

TEST(SubPictureParser, UnitsSplitAtEveryOffsetAreReportedOnceEach) {
  const Bytes units[3] = {Unit(20, 1, 0xAA), Unit(300, 2, 0x00), Unit(7, 3, 0x55)};
  Bytes all;
  std::vector<uint32_t> starts;
  for (const Bytes &u : units) {
    starts.push_back(uint32_t(all.size()));
    all.insert(all.end(), u.begin(), u.end());
  }
  // Cuts at 0 and at the full size send everything in one input; the guards below skip the empty
  // half.
  for (size_t cut = 0; cut <= all.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Fed fed(0x20, nullptr);
    ASSERT_EQ(fed.init, 0);
    if (cut) fed.Feed(all.data(), cut);
    if (cut < all.size()) fed.Feed(all.data() + cut, all.size() - cut);
    fed.End();
    const auto aus = fed.Aus();
    ASSERT_EQ(aus.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(aus[i].position, starts[i]);
      EXPECT_EQ(aus[i].size, units[i].size());
      EXPECT_EQ(aus[i].type, 7u);
    }
    // State 0 after the last unit means the parser is waiting for a new header, with nothing left
    // half read.
    EXPECT_EQ(static_cast<CSPICparser *>(fed.s.GetParser())->State(), 0);
  }
  // One byte at a time.
  Fed fed(0x20, nullptr);
  for (uint8_t b : all) fed.Feed(&b, 1);
  // The third unit must be queued on its last byte, as no end of stream is sent here.
  EXPECT_EQ(fed.Aus().size(), 3u);
  EXPECT_EQ(fed.s.GetTimeBase()->bit_rate.load(), 2450000);
}

TEST(SubPictureParser, DamagedOffsetsStillEndTheUnit) {
  // Offsets behind the cursor, beyond the unit, and a unit size below its
  // header: each unit ends and the next one is found after it.
  Bytes a = {0x00, 0x10, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The first sequence, at 4, names 0x7FFF as the next, far outside the 12-byte unit.
  Bytes b = {0x00, 0x0C, 0x00, 0x04, 0x00, 0x00, 0x7F, 0xFF, 9, 9, 9, 9};
  // A size of 1 is less than the four header bytes, so the unit takes up just those four.
  Bytes c = {0x00, 0x01, 0xFF, 0xFF};
  Bytes d = Unit(10, 2, 0x33);
  Bytes all;
  for (const Bytes *u : {&a, &b, &c, &d}) all.insert(all.end(), u->begin(), u->end());
  Fed fed(0x20, nullptr);
  fed.Feed(all.data(), all.size());
  fed.End();
  const auto aus = fed.Aus();
  ASSERT_EQ(aus.size(), 4u);
  // The intact unit starts at 16 + 12 + 4 = 32; an earlier unit ending in the wrong place would
  // move it.
  EXPECT_EQ(aus[3].position, uint32_t(a.size() + b.size() + c.size()));
}

} // namespace
