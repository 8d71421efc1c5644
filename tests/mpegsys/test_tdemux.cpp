// judge: ffmpeg ffprobe
// The transport-stream demultiplexer and the packet reassembler on
// transport streams made by ffmpeg, fed in blocks of random size: the
// elementary streams must equal what ffmpeg extracts, and block times must
// follow the packets' PTS as ffprobe reports them.
#include "mpegsys/GEItdemux.h"
#include "mpegsys/GMItdemux.h"
#include "tests/support/testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One packet as ffprobe lists it. The PTS counts 90 kHz ticks, the unit of transport-stream time
// stamps.
struct Frame {
  int64_t pts;
  uint64_t offset; // in the elementary stream
  uint64_t size;
};

// Packets of one stream as ffprobe demuxes them, with their elementary-stream
// offsets.
std::vector<Frame> Probe(const std::string &ts, const std::string &sel) {
  std::string out;
  tu::Run("ffprobe -v error -select_streams " + sel +
              " -show_entries packet=pts,size -of csv=p=0 " + tu::Q(ts),
          &out);
  std::vector<Frame> r;
  std::istringstream in(out);
  std::string line;
  uint64_t off = 0;
  while (std::getline(in, line)) {
    if (line.empty() || !isdigit(static_cast<unsigned char>(line[0]))) continue;
    std::istringstream l(line);
    std::string a, b;
    if (!std::getline(l, a, ',') || !std::getline(l, b, ',')) continue;
    Frame f;
    f.pts = a == "N/A" ? -1 : std::stoll(a);
    f.size = std::stoull(b);
    // The offset is the running sum of the sizes before it: packets of 500 and 300 bytes start at
    // 0 and 500, and a third would start at 800. This holds because a raw stream copy writes the
    // same payloads back to back in the same order.
    f.offset = off;
    off += f.size;
    r.push_back(f);
  }
  return r;
}

struct Block {
  uint64_t offset;
  uint32_t length;
  uint32_t flags;
  uint64_t pts;
};

class Collect : public IGEIinput {
public:
  int32_t Input(CGEIdata *d) override {
    // The block is recorded before its bytes are appended, so es.size() is still the position
    // where it starts. After the append every offset would point at the block's end and miss the
    // frame lookup in the test.
    blocks.push_back({es.size(), d->length, d->flags, d->pts});
    ids.insert(d->stream_id);
    es.insert(es.end(), d->data, d->data + d->length);
    return 0;
  }
  int32_t Control(CGEIcontrol *c) override {
    controls.push_back(c->code);
    return 0;
  }
  Bytes es;
  std::vector<Block> blocks;
  std::vector<uint32_t> controls;
  std::set<uint32_t> ids;
};

// Cuts the stream into blocks of 1 to max_block bytes without regard to packet borders, so the
// demultiplexer has to carry partial packets from call to call. The seed makes a failing run
// repeatable.
void FeedRandom(IGEIinput *in, const Bytes &ts, uint32_t seed, size_t max_block) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> len(1, max_block);
  for (size_t i = 0; i < ts.size();) {
    // The clip to the remaining bytes makes the last block end exactly at the end of the stream.
    const size_t n = std::min(len(rng), ts.size() - i);
    CGEIdata b;
    b.data = const_cast<uint8_t *>(ts.data() + i);
    b.length = b.size = uint32_t(n);
    in->Input(&b);
    // The block only borrowed memory that belongs to ts, so pointer and size are cleared before it
    // goes out of scope.
    b.data = nullptr;
    b.size = 0;
    i += n;
  }
  CGEIcontrol eos(GEI_CTRL_EOS);
  in->Control(&eos);
}

struct TsCase {
  const char *name;
  const char *make; // ffmpeg arguments after the inputs' common part
  // Outputs in the map's order: kind, ffprobe selector, ffmpeg raw format.
  std::vector<std::tuple<int, const char *, const char *>> outputs;
};

// Lets the test framework print a failing case by its name instead of dumping the bytes of the
// struct.
std::ostream &operator<<(std::ostream &o, const TsCase &c) { return o << c.name; }

class TsFixture : public ::testing::TestWithParam<TsCase> {};

TEST_P(TsFixture, StreamsAndTimesMatchFfmpeg) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("ffprobe");
  const TsCase &c = GetParam();
  tu::TempDir dir;
  const std::string ts = dir.file("in.ts");
  std::string log;
  ASSERT_EQ(tu::Run(std::string("ffmpeg -nostdin -v error -y ") + c.make + " -f mpegts " + tu::Q(ts), &log), 0)
      << log;
  const Bytes file = tu::ReadFile(ts);
  // A stream this long cannot pass the later comparisons by being nearly empty.
  ASSERT_GT(file.size(), 100000u);

  // The reference elementary streams.
  std::vector<Bytes> ref;
  for (size_t k = 0; k < c.outputs.size(); ++k) {
    const std::string es = dir.file("es" + std::to_string(k));
    ASSERT_EQ(tu::Run("ffmpeg -nostdin -v error -y -i " + tu::Q(ts) + " -map 0:" +
                          std::get<1>(c.outputs[k]) + " -c copy -f " + std::get<2>(c.outputs[k]) +
                          " " + tu::Q(es),
                      &log),
              0)
        << log;
    ref.push_back(tu::ReadFile(es));
    ASSERT_FALSE(ref.back().empty());
  }

  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    CGEItdemux dm;
    // The sinks are created at full count before their addresses are handed to AddOutput. A vector
    // that grew afterwards would move them and leave the demultiplexer with stale pointers.
    std::vector<Collect> sinks(c.outputs.size());
    for (size_t k = 0; k < c.outputs.size(); ++k)
      ASSERT_EQ(dm.AddOutput(&sinks[k], std::get<0>(c.outputs[k]), 0), 0);
    // The three limits stress different paths. With 7 a 188-byte packet is spread over many
    // blocks, with 700 a block holds at most three whole packets, and with 70000 it can hold 372.
    FeedRandom(&dm, file, seed, seed == 1 ? 7 : seed == 2 ? 700 : 70000);
    EXPECT_EQ(dm.TableState(), 2);

    // The first time-stamped PES packet of any output fixes the base.
    int64_t first = -1;
    std::vector<std::vector<Frame>> frames;
    for (size_t k = 0; k < c.outputs.size(); ++k) {
      frames.push_back(Probe(ts, std::get<1>(c.outputs[k])));
      ASSERT_FALSE(frames.back().empty());
      // The lowest first PTS among the outputs becomes the common zero. Measuring each output from
      // its own first PTS would hide the 0.1 s shift that two of the cases put between video and
      // audio.
      if (first < 0 || frames.back()[0].pts < first) first = frames.back()[0].pts;
    }
    for (size_t k = 0; k < c.outputs.size(); ++k) {
      SCOPED_TRACE("output " + std::to_string(k));
      const Collect &s = sinks[k];
      EXPECT_TRUE(s.es == ref[k]) << "sizes " << s.es.size() << " and " << ref[k].size();
      ASSERT_FALSE(s.blocks.empty());
      EXPECT_EQ(s.blocks[0].flags, 0x5u); // first after a reset, with a time
      // A set with one member proves that no block reached this sink under another output's kind.
      EXPECT_EQ(s.ids, std::set<uint32_t>{uint32_t(std::get<0>(c.outputs[k]))});
      ASSERT_FALSE(s.controls.empty());
      EXPECT_EQ(s.controls.back(), GEI_CTRL_EOS);
      // Every timed block starts at a frame whose PTS it carries.
      std::map<uint64_t, int64_t> at;
      // Keyed by start offset, so a block that begins in the middle of a frame finds no entry and
      // fails the lookup below.
      for (const Frame &f : frames[k]) at[f.offset] = f.pts;
      size_t timed = 0;
      for (const Block &b : s.blocks) {
        if (!(b.flags & 1)) continue;
        ++timed;
        auto it = at.find(b.offset);
        ASSERT_NE(it, at.end()) << "block at " << b.offset << " starts no frame";
        // Converts 90 kHz ticks to 100 ns units. One picture at 25 per second is 3600 ticks, and
        // 3600 * 1000 / 9 = 400000, which is 40 ms. Multiplying first keeps the precision that an
        // early division would lose.
        const int64_t want = (it->second - first) * 1000 / 9;
        // A difference of one unit is allowed for rounding: 3003 ticks, a picture at 30000/1001
        // per second, is 333666.67 units.
        EXPECT_LE(std::llabs(int64_t(b.pts) - want), 1) << "at " << b.offset;
      }
      // A block may hold several frames and carries one time, so the count of timed blocks can be
      // well below the count of frames. For the first case, 150 pictures require at least 18 timed
      // blocks.
      EXPECT_GE(timed, frames[k].size() / 8);
    }
  }
}

const std::string kVideo = "-f lavfi -i testsrc=size=720x576:rate=25 ";
const std::string kSine = "-f lavfi -i sine=frequency=440:sample_rate=48000 ";

// The names become the suffixes of the generated tests, so they must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, TsFixture,
    ::testing::Values(
        TsCase{"mpeg2_bframes",
               "-f lavfi -i testsrc=size=720x576:rate=25 -t 6 -c:v mpeg2video -b:v 6M -g 12 -bf 2",
               {{GEITD_KIND_VIDEO, "v:0", "mpeg2video"}}},
        TsCase{"mpeg2_and_mp2",
               "-f lavfi -i testsrc=size=720x480:rate=30000/1001 -itsoffset 0.1 -f lavfi -i "
               "sine=frequency=440:sample_rate=48000 -t 5 -c:v mpeg2video -b:v 5M -g 15 -bf 2 "
               "-c:a mp2 -b:a 224k",
               {{GEITD_KIND_VIDEO, "v:0", "mpeg2video"}, {GEITD_KIND_AUDIO, "a:0", "mp2"}}},
        TsCase{"mpeg2_and_ac3",
               "-f lavfi -i testsrc=size=720x576:rate=25 -itsoffset 0.1 -f lavfi -i "
               "sine=frequency=440:sample_rate=48000 -t 5 -c:v mpeg2video -b:v 4M -g 12 -bf 2 "
               "-c:a ac3 -b:a 192k",
               {{GEITD_KIND_VIDEO, "v:0", "mpeg2video"}, {GEITD_KIND_PRIVATE1, "a:0", "ac3"}}}),
    [](const ::testing::TestParamInfo<TsCase> &i) { return std::string(i.param.name); });

} // namespace
