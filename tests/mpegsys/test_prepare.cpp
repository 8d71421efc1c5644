// judge: ffmpeg
// Stream packet preparation: which units a packet carries, its time stamps,
// the decode-unit lists for the buffer model, and the limits of its budget.
#include "mpegsys/GEImux.h"
#include "mpegsys/GEIstream.h"
#include "tests/support/testutil.h"

#include <gtest/gtest.h>
#include <numeric>
#include <vector>

namespace {

std::vector<uint8_t> AudioFrames(int n, int mode = 0) {
  std::vector<uint8_t> v;
  for (int i = 0; i < n; ++i) {
    const uint8_t h[4] = {0xFF, 0xFD, 0xA4, uint8_t(mode << 6)}; // 48 kHz 192k: 576 bytes
    v.insert(v.end(), h, h + 4);
    for (int k = 4; k < 576; ++k) v.push_back(uint8_t((i + k) & 0x3F));
  }
  return v;
}

// Groups of pictures of the given sizes, each opened by a sequence header.
std::vector<uint8_t> Groups(int groups, int pictures, size_t slice) {
  std::vector<uint8_t> v;
  auto code = [&](uint8_t c) { v.insert(v.end(), {0, 0, 1, c}); };
  for (int g = 0; g < groups; ++g) {
    code(0xB3);
    v.insert(v.end(), {0x2D, 0x02, 0x40, 0x23, 0x0E, 0xA6, 0x23, 0x80});
    code(0xB8);
    v.insert(v.end(), {0x00, 0x08, 0x00, 0x40});
    for (int p = 0; p < pictures; ++p) {
      code(0x00);
      const int type = p == 0 ? 1 : 2;
      uint32_t w = (uint32_t(p) << 22) | (uint32_t(type) << 19) | (0xFFFFu << 3);
      v.insert(v.end(), {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w), 0x30});
      code(0x01);
      for (size_t k = 0; k < slice; ++k) v.push_back(uint8_t(0x40 + (k % 50)));
    }
  }
  return v;
}

struct Packet {
  uint32_t payload;
  uint8_t flags;
  CGEIdata pack;
};

struct Runner {
  CGEIstream s;
  int type;
  explicit Runner(uint32_t id, int type_ = 1, CGEImux *owner = nullptr) : type(type_) {
    t_StreamDesc d = {id, 0, 0, nullptr};
    EXPECT_EQ(0, s.Init(0, &d, owner));
    s.SetParam(GEI_P_TYPE, type);
  }
  void Feed(const std::vector<uint8_t> &v) {
    CGEIdata blk;
    blk.data = const_cast<uint8_t *>(v.data());
    blk.length = uint32_t(v.size());
    EXPECT_EQ(0, s.Input(&blk));
    blk.data = nullptr;
  }
  void End() {
    CGEIcontrol c(GEI_CTRL_EOS);
    s.Control(&c);
  }
  // Packets until the stream is empty, in packs of 2048 with a 14-byte pack
  // header; the payload bytes are collected.
  std::vector<uint8_t> Drain(std::vector<Packet *> &packets) {
    std::vector<uint8_t> out;
    for (;;) {
      s.Update(1);
      if (s.AvailableBytes(1) == 0) break;
      auto *p = new Packet;
      p->pack.Init(2048);
      p->pack.used = 14;
      uint32_t size = 0;
      if (!s.PreparePacket(&p->pack, &size, &p->flags)) {
        delete p;
        ADD_FAILURE() << "bytes left but no packet";
        break;
      }
      const uint32_t header = GetPESHeaderSize(s.GetStreamId(), 0, p->flags, type, 0);
      EXPECT_LE(size, 2048u - 14u);
      p->payload = size - header;
      std::vector<uint8_t> tmp(p->payload);
      EXPECT_EQ(s.ReadPayload(tmp.data(), p->payload), p->payload);
      out.insert(out.end(), tmp.begin(), tmp.end());
      p->pack.Free();
      packets.push_back(p);
    }
    return out;
  }
};

struct Owned {
  std::vector<Packet *> v;
  ~Owned() {
    for (auto *p : v) delete p;
  }
};

TEST(Prepare, NothingQueuedNothingDue) {
  Runner r(0xE0);
  EXPECT_EQ(r.s.NextTime(), -1);
  CGEIdata pack;
  pack.Init(2048);
  uint32_t size = 99;
  uint8_t flags = 9;
  EXPECT_EQ(r.s.PreparePacket(&pack, &size, &flags), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(r.s.PreparePacket(nullptr, &size, &flags), 0);
}

struct AudioCase {
  int type;
  bool several;
  bool spans; // frames run on into the next packet (VCD, SVCD, DVD)
};

class AudioPackets : public ::testing::TestWithParam<AudioCase> {};

TEST_P(AudioPackets, UnitsPerPacket) {
  const AudioCase c = GetParam();
  Runner r(0xC0, c.type);
  auto es = AudioFrames(40);
  r.Feed(es);
  r.End();
  Owned pk;
  auto out = r.Drain(pk.v);
  EXPECT_EQ(out, es);
  size_t units = 0;
  bool saw_two = false;
  for (auto *p : pk.v) {
    const int n = p->pack.au_count[6];
    units += n;
    if (c.several) {
      saw_two |= n >= 2;
    } else {
      EXPECT_LE(n, 1);
    }
    // Every packet holds an access unit start here, so it carries a PTS
    // equal to the DTS, and the payload starts at that unit.
    EXPECT_EQ(p->flags, 2);
    EXPECT_TRUE(p->pack.flags & GEI_F_AU_START);
    if (!c.spans) EXPECT_EQ(p->pack.first_au, 1u);
    else EXPECT_GE(p->pack.first_au, 1u);
    EXPECT_EQ(p->pack.pts, p->pack.dts);
    // The decode-unit list accounts for every payload byte and ends in 0.
    uint32_t sum = 0, k = 0;
    for (; k < 32 && p->pack.au_bytes[k]; ++k) sum += p->pack.au_bytes[k];
    ASSERT_LT(k, 32u);
    EXPECT_EQ(sum, p->payload);
    for (uint32_t j = 1; j < k; ++j) EXPECT_GT(p->pack.au_time[j], p->pack.au_time[j - 1]);
  }
  EXPECT_EQ(units, 40u);
  EXPECT_EQ(saw_two, c.several);
  // A unit is never split across packets when it may not continue; where
  // it may, every packet but the last is full.
  if (!c.several) {
    EXPECT_EQ(pk.v.size(), 40u);
  }
  if (c.spans) {
    for (size_t i = 0; i + 1 < pk.v.size(); ++i)
      EXPECT_EQ(pk.v[i]->payload + GetPESHeaderSize(0xC0, 0, 2, c.type, 0), 2048u - 14u) << i;
  }
  // The first packet's PTS is the first frame's.
  EXPECT_EQ(pk.v[0]->pack.pts, 2160u);
}

INSTANTIATE_TEST_SUITE_P(Types, AudioPackets,
                         ::testing::Values(AudioCase{1, true, false}, AudioCase{0, true, false},
                                           AudioCase{4, true, true}, AudioCase{3, true, true}));

TEST(Prepare, GroupStartsAlwaysOpenAPacket) {
  // Small groups: several would fit in one pack, but each opens its own
  // packet, and its PTS and DTS go with it.
  Runner r(0xE0);
  auto es = Groups(12, 3, 150);
  r.Feed(es);
  r.End();
  Owned pk;
  auto out = r.Drain(pk.v);
  EXPECT_EQ(out, es);
  int groups = 0, pictures = 0;
  for (auto *p : pk.v) {
    EXPECT_LE(p->pack.au_count[1], 1);
    if (p->pack.au_count[1]) {
      ++groups;
      EXPECT_EQ(p->pack.first_au, 1u);
      EXPECT_EQ(p->flags, 3); // video: DTS before PTS
      EXPECT_GT(p->pack.pts, p->pack.dts);
    }
    pictures += p->pack.au_count[1] + p->pack.au_count[2];
  }
  EXPECT_EQ(groups, 12);
  EXPECT_EQ(pictures, 12 * 3);
  EXPECT_EQ(pk.v.size(), 12u);
}

TEST(Prepare, LargeGroupsSpanPacketsAndCountTheirPictures) {
  Runner r(0xE0);
  auto es = Groups(3, 5, 3000);
  r.Feed(es);
  r.End();
  Owned pk;
  auto out = r.Drain(pk.v);
  EXPECT_EQ(out, es);
  int p_pictures = 0, stamped = 0;
  for (auto *p : pk.v) {
    p_pictures += p->pack.au_count[2];
    if (p->flags) {
      ++stamped;
    } else {
      EXPECT_FALSE(p->pack.flags & GEI_F_AU_START);
    }
    if (p->pack.au_count[2] && !p->pack.au_count[1]) {
      EXPECT_GE(p->pack.first_au, 1u);
    }
  }
  EXPECT_EQ(p_pictures, 3 * 4);
  EXPECT_EQ(stamped, 3);
}

TEST(Prepare, OutsideTheFinalDrainOnlyWholeUnitsAreAvailable) {
  Runner r(0xE0);
  auto es = Groups(4, 3, 800);
  r.Feed(es);
  ASSERT_EQ(r.s.QueuedAccessUnits(), 4u);
  const uint32_t newest = r.s.PeekAccessUnit(3)->position;
  EXPECT_EQ(r.s.AvailableBytes(0), newest);
  EXPECT_EQ(r.s.AvailableBytes(1), r.s.ParsedBytes());
  EXPECT_GT(r.s.AvailableBytes(1), newest);
  EXPECT_TRUE(r.s.HasParsedBytes());
}

TEST(Prepare, BudgetNeverGoesNegative) {
  Runner r(0xC0);
  auto es = AudioFrames(10);
  r.Feed(es);
  r.End();
  const uint32_t h0 = GetPESHeaderSize(0xC0, 0, 0, 1, 0);
  const uint32_t h2 = GetPESHeaderSize(0xC0, 0, 2, 1, 0);
  struct {
    uint32_t used;
    int result;
    uint32_t payload;
    uint8_t flags;
  } cases[] = {
      {2048, 0, 0, 0},          // full pack
      {2047, 0, 0, 0},          // less room than a header
      {2048 - h0, 0, 0, 0},     // room for the bare header only
      {2048 - h2 - 1, 1, 1, 2}, // one byte behind a stamped header
      {2048 - h2 - 10, 1, 15, 0}, // the unit goes on: no stamp, a bare header
  };
  for (auto &c : cases) {
    CGEIdata pack;
    pack.Init(2048);
    pack.used = c.used;
    uint32_t size = 0;
    uint8_t flags = 0;
    EXPECT_EQ(r.s.PreparePacket(&pack, &size, &flags), c.result) << c.used;
    if (c.result) {
      EXPECT_EQ(flags, c.flags) << c.used;
      const uint32_t h = flags ? h2 : h0;
      EXPECT_EQ(size, h + c.payload) << c.used;
      EXPECT_EQ(size, 2048 - c.used) << c.used; // exactly the room, never more
      uint8_t buf[32];
      ASSERT_EQ(r.s.ReadPayload(buf, size - h), c.payload);
    }
  }
  // The unit taken in part is still queued and completes later.
  Owned pk;
  std::vector<uint8_t> out = r.Drain(pk.v);
  EXPECT_EQ(out.size(), es.size() - 16);
}

TEST(Prepare, DueTimeTheModelCannotPlaceLeavesTheClockAlone) {
  // With a multiplexer whose buffer model has not been built, the model has
  // no queue for the stream: the stream is not due, and preparing its packet
  // must not move the pack's SCR to the end of time.
  CGEImux mux;
  Runner r(0xC0, 1, &mux);
  auto es = AudioFrames(10);
  r.Feed(es);
  EXPECT_EQ(r.s.NextTime(), INT64_MAX);
  CGEIdata pack;
  pack.Init(2048);
  pack.used = 14;
  pack.scr = 12345;
  uint32_t size = 0;
  uint8_t flags = 0;
  EXPECT_EQ(r.s.PreparePacket(&pack, &size, &flags), 1);
  EXPECT_EQ(pack.scr, 12345u);
  // Once the model knows the stream and has room, the DTS tells the time.
  const t_PStdInfo *rec = r.s.GetPStdInfo();
  mux.GetBufModel()->SetStreams(1, &rec);
  EXPECT_EQ(r.s.NextTime(), int64_t(r.s.PeekShortUnit(0)->dts * 300));
}

TEST(Prepare, WithoutTheModelTheUnitTimePlusDeliveryStart) {
  CGEImux mux;
  ASSERT_EQ(0, mux.SetParam(GEIMUX_PARAM_NO_MODEL, 1));
  Runner r(0xC0, 1, &mux);
  auto es = AudioFrames(10);
  r.Feed(es);
  ASSERT_GT(r.s.QueuedAccessUnits(), 2u);
  r.s.GetTimeBase()->delivery_start = 1000;
  const uint64_t fdo = r.s.GetTimeBase()->frame_duration_offset.load();
  EXPECT_EQ(fdo, 648000u);
  auto *u = r.s.PeekAccessUnit(0);
  EXPECT_EQ(r.s.NextTime(), int64_t(u->dts27 + 1000 + fdo));
  // Half a unit taken: half its duration later.
  CGEIdata pack;
  pack.Init(2048);
  pack.used = 2048 - GetPESHeaderSize(0xC0, 0, 2, 1, 0) - 288;
  uint32_t size = 0;
  uint8_t flags = 0;
  ASSERT_EQ(r.s.PreparePacket(&pack, &size, &flags), 1);
  std::vector<uint8_t> buf(288);
  ASSERT_EQ(r.s.ReadPayload(buf.data(), 288), 288u);
  EXPECT_EQ(r.s.NextTime(), int64_t(u->dts27 + u->duration / 2 + 1000 + fdo));
}

TEST(Prepare, FfmpegStreamsComeOutWhole) {
  REQUIRE_TOOL("ffmpeg");
  tu::TempDir dir;
  const std::string v = dir.file("v.m2v"), a = dir.file("a.mp2");
  ASSERT_EQ(0, tu::Run("ffmpeg -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -frames:v 30 "
                       "-c:v mpeg2video -g 15 -bf 2 -b:v 4M -f mpeg2video " +
                       tu::Q(v)));
  ASSERT_EQ(0, tu::Run("ffmpeg -v error -y -f lavfi -i sine=sample_rate=44100 -t 1 -ac 2 -c:a mp2 "
                       "-b:a 192k -f mp2 " +
                       tu::Q(a)));
  for (const std::string &f : {v, a}) {
    const bool video = f == v;
    Runner r(video ? 0xE0 : 0xC0);
    auto es = tu::ReadFile(f);
    r.Feed(es);
    r.End();
    Owned pk;
    auto out = r.Drain(pk.v);
    EXPECT_TRUE(out == es) << f;
    // The payloads written out are a stream the judge decodes.
    const std::string back = dir.file(video ? "back.m2v" : "back.mp2");
    ASSERT_TRUE(tu::WriteFile(back, out.data(), out.size()));
    std::string log;
    EXPECT_EQ(0, tu::Run("ffmpeg -v error -xerror -i " + tu::Q(back) + " -f null -", &log)) << log;
    EXPECT_EQ(log, "");
  }
}

} // namespace
