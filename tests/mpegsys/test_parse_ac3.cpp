// judge: ffmpeg ffprobe
// The AC-3 parser: the frame size table, frames found in ffmpeg's AC-3 at
// each sampling rate, frames cut across inputs, garbage and bad headers, and
// AC-3 through the DVD-Video multiplexer back out byte for byte.
#include "mpegsys/GEIstream.h"
#include "mpegsys/parse_ac3.h"
#include "tests/mpegsys/muxrun.h"
#include "tests/support/testutil.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds AC-3 bytes into a stream object and checks the access units its parser queues: position,
// size, type and time. The constructor opens the stream, Feed pushes bytes in pieces of a chosen
// length, End signals end of stream, and Aus copies out what is queued so far. Input is either
// ffmpeg output, with ffprobe's packet sizes as reference, or frames built by Frame. The last test
// instead sends a whole file through the multiplexer and has ffmpeg extract it again.
struct Fed {
  CGEIstream s;
  int init;
  Fed() {
    t_StreamDesc d = {0xBD, 0x80, 0, nullptr};
    init = s.Init(0, &d, nullptr);
  }
  void Feed(const uint8_t *p, size_t n) {
    CGEIdata blk;
    blk.data = const_cast<uint8_t *>(p);
    blk.length = uint32_t(n);
    s.Input(&blk);
    // The block only borrows the caller's bytes, so it lets go of them before it is destroyed.
    blk.data = nullptr;
  }
  void Feed(const Bytes &v, size_t chunk = 4096) {
    // The last piece is shorter when chunk does not divide the size: 250 bytes at 97 go in as 97,
    // 97 and 56. A chunk of 0 would loop forever.
    for (size_t i = 0; i < v.size(); i += chunk) Feed(v.data() + i, std::min(chunk, v.size() - i));
  }
  void End() {
    CGEIcontrol c(GEI_CTRL_EOS);
    s.Control(&c);
  }
  // Peeking leaves the queue intact, so repeated calls return a growing list from the first unit
  // on, not just the new ones.
  std::vector<CGEIstream::t_AccessUnitData> Aus() {
    std::vector<CGEIstream::t_AccessUnitData> r;
    for (uint32_t i = 0; i < s.QueuedAccessUnits(); ++i) r.push_back(*s.PeekAccessUnit(i));
    return r;
  }
};

// A sync frame header and zeros up to the frame's size.
void Frame(Bytes &out, uint32_t fscod, uint32_t code, uint32_t size = 0) {
  // Reserved codes have no table entry and give 0 words, so callers must pass a size for them; it
  // has to cover the five header bytes written below.
  if (!size) size = CAC3parser::FrameWords(fscod, code) * 2;
  const size_t at = out.size();
  out.resize(at + size, 0);
  out[at] = 0x0B;
  out[at + 1] = 0x77;
  // The rate code takes the top two bits and the size code the low six: fscod 2 with code 0x0A
  // gives 0x8A.
  out[at + 4] = uint8_t(fscod << 6 | code);
}

TEST(Ac3Table, RowsFollowTheStandardsRates) {
  const uint32_t kbps[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
  // Codes come in pairs that share a bit rate, hence code / 2 for 19 rates.
  for (uint32_t code = 0; code < 38; ++code) {
    SCOPED_TRACE(code);
    const uint32_t r = kbps[code / 2];
    EXPECT_EQ(CAC3parser::BitRateKbps(code), r);
    // 1536 samples a frame: words = kbit/s x 1536 / kHz / 16.
    EXPECT_EQ(CAC3parser::FrameWords(0, code), r * 2);
    EXPECT_EQ(CAC3parser::FrameWords(2, code), r * 3);
    // 44.1 kHz does not divide evenly, so the odd code of a pair is one word longer: 192 kbit/s
    // gives 417.96, truncated to 417 for 0x14 and raised to 418 for 0x15.
    EXPECT_EQ(CAC3parser::FrameWords(1, code), r * 1536000 / 44100 / 16 + (code & 1));
  }
  EXPECT_EQ(CAC3parser::FrameWords(1, 0x14), 417u);
  EXPECT_EQ(CAC3parser::FrameWords(1, 0x15), 418u);
  EXPECT_EQ(CAC3parser::FrameWords(2, 0x0A), 240u);
  // 0x26 is 38, the first code past the table.
  EXPECT_EQ(CAC3parser::BitRateKbps(0x26), 0u);
  EXPECT_EQ(CAC3parser::FrameWords(3, 0), 0u);
}

struct Ac3Case {
  int rate;
  int kbps;
};

class Ac3Fixture : public ::testing::TestWithParam<Ac3Case> {};

TEST_P(Ac3Fixture, FramesMatchTheProbe) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("ffprobe");
  const Ac3Case c = GetParam();
  tu::TempDir dir;
  const std::string f = dir.file("a.ac3");
  std::string log;
  ASSERT_EQ(tu::Run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=" +
                        std::to_string(c.rate) + " -t 2 -ac 2 -c:a ac3 -b:a " + std::to_string(c.kbps) +
                        "k -f ac3 " + tu::Q(f),
                    &log),
            0)
      << log;
  std::string probe;
  tu::Run("ffprobe -v error -show_entries packet=size -of csv=p=0 " + tu::Q(f), &probe);
  std::vector<uint32_t> sizes;
  std::istringstream in(probe);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) sizes.push_back(uint32_t(std::stoul(line)));
  // The probe's exit status is not checked; a failed run leaves too few sizes and stops here.
  ASSERT_GT(sizes.size(), 10u);
  const Bytes es = tu::ReadFile(f);
  // Garbage in front, and inputs that cut frames anywhere.
  Bytes in_bytes = {0x0B, 0x00, 0x77, 0x12};
  in_bytes.insert(in_bytes.end(), es.begin(), es.end());
  Fed fed;
  ASSERT_EQ(fed.init, 0);
  fed.Feed(in_bytes, 1000);
  fed.End();
  const auto aus = fed.Aus();
  ASSERT_EQ(aus.size(), sizes.size());
  // The first frame sits behind the four garbage bytes, which still count in positions.
  uint32_t pos = 4;
  uint64_t pts = 0;
  for (size_t i = 0; i < aus.size(); ++i) {
    EXPECT_EQ(aus[i].position, pos) << i;
    EXPECT_EQ(aus[i].size, sizes[i]) << i;
    EXPECT_EQ(aus[i].type, 6u);
    // 720000 is 8 bits x 90000 ticks. Each frame's duration is truncated before it is added, as
    // 834 bytes at 192 kbit/s give 3127, not 3127.5, so one division over the total would drift
    // from the parser. Adding before the comparison makes each time the end of its frame.
    pts += 720000ull * sizes[i] / (uint64_t(c.kbps) * 1000);
    EXPECT_EQ(aus[i].pts, pts) << i;
    pos += sizes[i];
  }
  EXPECT_EQ(fed.s.GetTimeBase()->bit_rate.load(), c.kbps * 1000);
}

INSTANTIATE_TEST_SUITE_P(Rates, Ac3Fixture,
                         ::testing::Values(Ac3Case{48000, 192}, Ac3Case{44100, 192},
                                           Ac3Case{32000, 80}, Ac3Case{48000, 640},
                                           Ac3Case{44100, 32}, Ac3Case{48000, 448}));

TEST(Ac3Parser, PartlyPresentFrameIsReportedAtOnceAndSkippedLater) {
  Bytes b;
  Frame(b, 0, 0x14);
  Frame(b, 0, 0x14);
  Fed fed;
  fed.Feed(b.data(), 100);
  auto aus = fed.Aus();
  ASSERT_EQ(aus.size(), 1u);
  EXPECT_EQ(aus[0].pts, 2880u); // 768 bytes at 192 kbit/s
  // 768 bytes less the 100 already seen.
  EXPECT_EQ(static_cast<CAC3parser *>(fed.s.GetParser())->PendingSkip(), 668u);
  // These bring the total to 700, still 68 short of the frame's end, so no second header has
  // arrived.
  fed.Feed(b.data() + 100, 600);
  EXPECT_EQ(fed.Aus().size(), 1u);
  fed.Feed(b.data() + 700, b.size() - 700);
  fed.End();
  aus = fed.Aus();
  ASSERT_EQ(aus.size(), 2u);
  EXPECT_EQ(aus[1].position, 768u);
  EXPECT_EQ(aus[1].pts, 5760u);
}

TEST(Ac3Parser, ReservedCodesGiveNoUnitAndTheSearchEndsAtTheData) {
  Bytes b;
  // Both bad frames are given the size of a valid 192 kbit/s frame, which puts the good one at
  // 1536.
  Frame(b, 3, 0x14, 768);   // fscod 3
  Frame(b, 0, 0x26, 768);   // frmsizecod 0x26
  Frame(b, 2, 0x0A);        // 80 kbit/s at 32 kHz: 480 bytes
  b.insert(b.end(), 333, 0x5A); // no sync word up to the end
  Fed fed;
  fed.Feed(b, 97);
  fed.End();
  const auto aus = fed.Aus();
  ASSERT_EQ(aus.size(), 1u);
  EXPECT_EQ(aus[0].position, 1536u);
  // 4320 ticks, one frame's worth: the two rejected headers must not advance the clock.
  EXPECT_EQ(aus[0].pts, 720000u * 480 / 80000);
}

TEST(Ac3Parser, ComesBackByteIdenticalFromTheDvdMultiplexer) {
  REQUIRE_TOOL("ffmpeg");
  tu::TempDir dir;
  const std::string v = dir.file("v.m2v"), a = dir.file("a.ac3"), out = dir.file("o.vob"),
                    back = dir.file("b.ac3");
  std::string log;
  ASSERT_EQ(tu::Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -t 4 "
                    "-c:v mpeg2video -b:v 5M -maxrate 5M -minrate 5M -bufsize 1835008 -g 12 -bf 2 "
                    "-f mpeg2video " + tu::Q(v) + " -f lavfi -i sine=frequency=440:sample_rate=48000 "
                    "-t 4 -ac 2 -c:a ac3 -b:a 192k -f ac3 " + tu::Q(a),
                    &log),
            0)
      << log;
  const Bytes ac3 = tu::ReadFile(a);
  t_StreamDesc ad = {0xBD, 0x80, 0, nullptr};
  const Bytes ps = muxrun::MuxType4(tu::ReadFile(v), ac3, ad);
  ASSERT_FALSE(ps.empty());
  ASSERT_TRUE(tu::WriteFile(out, ps.data(), ps.size()));
  // Stream copy avoids re-encoding, so the bytes can be compared directly.
  ASSERT_EQ(tu::Run("ffmpeg -nostdin -v error -y -i " + tu::Q(out) + " -map 0:a -c copy -f ac3 " + tu::Q(back), &log), 0)
      << log;
  const Bytes got = tu::ReadFile(back);
  // Comparing sizes first shows how much was lost; the equality check alone would only report
  // false.
  EXPECT_EQ(got.size(), ac3.size());
  EXPECT_TRUE(got == ac3);
}

} // namespace
