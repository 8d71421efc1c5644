// The navigation pack's bytes, its search helpers, and the navigation
// multiplexer's parameters and VOBU decisions, driven without a thread.
#include "mpegsys/GEImuxnav.h"
#include "mpegsys/navpack.h"
#include "mpegsys/psutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Checks the navigation pack byte by byte against one sample record, then the decisions of the
// multiplexer that fills such packs. TestNav opens the inner state of CGEImuxnav, and Prime starts
// a multiplexer without data and returns with its lock held. The tests can then call PostPack,
// SendPack and WriteEndPack themselves while the multiplexer's own thread is kept out. Collect
// receives the packs that leave, and Hold gives the lock back at the end of the scope.
uint32_t Be32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Several values are wider than the fields they go to, so the tests see which bits survive:
// 0x1122334455 is stored as 22334455, VOB id 0x12345 as 23 45 and cell id 0x1FE as FE. Three
// reference ends are filled in but ref_count admits one.
t_VobuInfo SampleInfo() {
  t_VobuInfo i = {};
  i.vobu_s_ptm = 0x1122334455ull;
  i.vobu_e_ptm = 0x0000AABBCCDDull;
  i.vobu_se_e_ptm = 0x01020304ull;
  // 5400000 ticks of the 90 kHz clock are 60 seconds, which the time field shows as 00 01 00 with
  // no frames.
  i.c_eltm = 5400000;
  i.nv_pck_lbn = 0x00123456;
  i.frame_rate_code = 3;
  i.vob_v_s_ptm = 0x0A0B0C0Dull;
  i.vob_v_e_ptm = 0xBBB00000ull;
  i.vob_idn = 0x12345;
  i.c_idn = 0x1FE;
  i.nv_pck_scr = 0x1DEADBEEFull;
  i.vobu_ea = 77;
  i.ref_ea[0] = 11;
  i.ref_ea[1] = 22;
  i.ref_ea[2] = 33;
  i.ref_count = 1;
  i.a_synca[0] = 3;
  i.a_synca[1] = 0x10004;
  i.a_count = 2;
  return i;
}

// The four bytes are hours, minutes, seconds and frames in BCD, with the rate code in the top two
// bits of the last. In the second case 45045 ticks at 3600 per frame are 12 whole frames, and 0x12
// with code 1 on top is 0x52. At code 3 a frame is 3003 ticks, so 29 * 3003 gives 0x29 | 0xC0 =
// 0xE9. Code 2 leaves the frames at zero even though ticks remain.
TEST(NavPack, BcdTimes) {
  struct Case {
    uint64_t t;
    uint8_t code;
    uint8_t want[4];
  } cases[] = {
      {5400000, 3, {0x00, 0x01, 0x00, 0xC0}},
      {90000ull * 3600 + 45045, 1, {0x01, 0x00, 0x00, 0x52}},
      {0, 3, {0x00, 0x00, 0x00, 0xC0}},
      // 23 h 59 min 59 s and 29 frames at 29.97.
      {(86399ull * 90000) + 29 * 3003, 3, {0x23, 0x59, 0x59, 0xE9}},
      {90000 + 3600 * 7, 2, {0x00, 0x00, 0x01, 0x80}},
  };
  for (const Case &c : cases) {
    uint8_t out[4];
    WriteBcdTime(out, c.t, c.code);
    EXPECT_EQ(0, std::memcmp(out, c.want, 4)) << c.t << " code " << int(c.code) << ": " << std::hex
                                              << int(out[0]) << " " << int(out[1]) << " "
                                              << int(out[2]) << " " << int(out[3]);
  }
}

TEST(NavPack, PciFields) {
  t_VobuInfo info = SampleInfo();
  // The fill value exposes two faults: a byte the writer should have cleared but skipped, and a
  // write beyond the 979 bytes it reports.
  std::vector<uint8_t> pci(NAV_PCI_SIZE + 8, 0xAA);
  ASSERT_EQ(WritePCI(pci.data(), &info), 979);
  EXPECT_EQ(pci[979], 0xAA) << "wrote past the PCI";
  EXPECT_EQ(Be32(&pci[0]), 0x00123456u);
  EXPECT_EQ(Be32(&pci[12]), 0x22334455u) << "low 32 bits of the time";
  EXPECT_EQ(Be32(&pci[16]), 0xAABBCCDDu);
  EXPECT_EQ(Be32(&pci[20]), 0x01020304u);
  const uint8_t eltm[4] = {0x00, 0x01, 0x00, 0xC0};
  EXPECT_EQ(0, std::memcmp(&pci[24], eltm, 4));
  for (uint32_t k = 0; k < 979; ++k) {
    // Skips the fields checked above. The rest, bytes 4 to 11 included, must have been cleared by
    // WritePCI itself, as the buffer came filled with 0xAA.
    if ((k < 4) || (k >= 12 && k < 28)) continue;
    EXPECT_EQ(pci[k], k == 960 ? 1 : 0) << "PCI byte " << k;
  }
  // A missing buffer or record is reported as zero bytes written.
  EXPECT_EQ(WritePCI(nullptr, &info), 0);
  EXPECT_EQ(WritePCI(pci.data(), nullptr), 0);
}

TEST(NavPack, DsiFields) {
  t_VobuInfo info = SampleInfo();
  uint32_t table[42];
  // Each entry carries its own index, so a shifted or swapped table would show.
  for (uint32_t k = 0; k < 42; ++k) table[k] = 0x80000000u | k;
  info.search_table = table;
  // Half of the table counts as valid. Entries 21 to 41 hold data in the source but must come out
  // as 0x3FFFFFFF, the mark for no VOBU.
  info.search_count = 21;
  std::vector<uint8_t> dsi(NAV_DSI_SIZE + 8, 0xAA);
  ASSERT_EQ(WriteDSI(dsi.data(), &info), 1017);
  EXPECT_EQ(dsi[1017], 0xAA) << "wrote past the DSI";
  EXPECT_EQ(Be32(&dsi[0]), 0xDEADBEEFu);
  EXPECT_EQ(Be32(&dsi[4]), 0x00123456u);
  EXPECT_EQ(Be32(&dsi[8]), 77u);
  EXPECT_EQ(Be32(&dsi[12]), 11u);
  EXPECT_EQ(Be32(&dsi[16]), 0u) << "only ref count addresses are written";
  EXPECT_EQ(Be32(&dsi[20]), 0u);
  EXPECT_EQ(dsi[24], 0x23);
  EXPECT_EQ(dsi[25], 0x45);
  EXPECT_EQ(dsi[26], 0);
  EXPECT_EQ(dsi[27], 0xFE);
  const uint8_t eltm[4] = {0x00, 0x01, 0x00, 0xC0};
  EXPECT_EQ(0, std::memcmp(&dsi[28], eltm, 4));
  EXPECT_EQ(Be32(&dsi[44]), 0x0A0B0C0Du);
  EXPECT_EQ(Be32(&dsi[48]), 0xBBB00000u);
  for (uint32_t k = 0; k < 42; ++k)
    EXPECT_EQ(Be32(&dsi[234 + 4 * k]), k < 21 ? (0x80000000u | k) : 0x3FFFFFFFu) << "entry " << k;
  // The audio addresses are 16 bits wide and start at 402, so the second one, 0x10004, is stored
  // as 00 04.
  EXPECT_EQ(dsi[402], 0);
  EXPECT_EQ(dsi[403], 3);
  EXPECT_EQ(dsi[404], 0);
  EXPECT_EQ(dsi[405], 4) << "low 16 bits";
  for (uint32_t k = 406; k < 1017; ++k) ASSERT_EQ(dsi[k], 0) << "DSI byte " << k;
  for (uint32_t k = 52; k < 234; ++k) ASSERT_EQ(dsi[k], 0) << "DSI byte " << k;
  // A count larger than the table is held to the table.
  info.search_count = 1000;
  ASSERT_EQ(WriteDSI(dsi.data(), &info), 1017);
  EXPECT_EQ(Be32(&dsi[234 + 4 * 41]), 0x80000000u | 41);
  info.search_table = nullptr;
  ASSERT_EQ(WriteDSI(dsi.data(), &info), 1017);
  // The count is still 1000 here; without a table it must be ignored and the entries marked as
  // empty.
  EXPECT_EQ(Be32(&dsi[234]), 0x3FFFFFFFu);
  EXPECT_EQ(WriteDSI(nullptr, &info), 0);
}

// A navigation pack as the multiplexer lays it out.
std::vector<uint8_t> MakeNavPack(const t_VobuInfo &info) {
  // The first 14 bytes are the pack header with a clock of zero, the other 24 the system header,
  // so the first packet starts at 38.
  static const uint8_t head[38] = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01,
                                   0x01, 0x89, 0xC3, 0xF8, 0x00, 0x00, 0x01, 0xBB, 0x00, 0x12,
                                   0x80, 0xC4, 0xE1, 0x04, 0xE1, 0x7F, 0xB9, 0xE0, 0xE8, 0xB8,
                                   0xC0, 0x20, 0xBD, 0xE0, 0x3A, 0xBF, 0xE0, 0x02};
  std::vector<uint8_t> p(2048, 0);
  std::memcpy(p.data(), head, 38);
  // The length 0x03D4 is 980: the substream byte and 979 bytes of PCI. The packet ends at 38 + 6 +
  // 980 = 1024, exactly where the DSI packet begins. That one has length 0x03FA, 1018, and ends at
  // 2048.
  const uint8_t pci[7] = {0, 0, 1, 0xBF, 0x03, 0xD4, 0x00};
  const uint8_t dsi[7] = {0, 0, 1, 0xBF, 0x03, 0xFA, 0x01};
  std::memcpy(&p[38], pci, 7);
  WritePCI(&p[45], &info);
  std::memcpy(&p[1024], dsi, 7);
  WriteDSI(&p[1031], &info);
  return p;
}

TEST(NavPack, FindingThePackets) {
  t_VobuInfo info = SampleInfo();
  std::vector<uint8_t> p = MakeNavPack(info);
  const uint8_t *b = p.data(), *e = b + p.size();
  EXPECT_TRUE(IsNavigationPack(b, e));
  // The last argument is not the substream number: 1 asks for the PCI packet, whose substream byte
  // is 0, and 0 asks for the DSI packet, whose substream byte is 1.
  EXPECT_EQ(FindNavSubstream(b, e, 1), b + 38);
  EXPECT_EQ(FindNavSubstream(b, e, 0), b + 1024);
  // At 1030 bytes the DSI packet has its six header bytes but no substream byte, so it cannot be
  // identified.
  EXPECT_EQ(FindNavSubstream(b, b + 1030, 0), nullptr) << "DSI cut off";
  uint8_t *dsi = p.data() + 1024;
  // The pointer passed in is the start of the DSI packet, so the offset is 7 bytes of header and
  // substream plus 234. The table ends at 241 + 168 = 409, which is why 300 bytes are too few in
  // the next check.
  EXPECT_EQ(FindVobuSearchTable(dsi, 1024), dsi + 241);
  EXPECT_EQ(FindVobuSearchTable(dsi, 300), nullptr);
  ASSERT_TRUE(WriteNavPackSCR(p.data(), 2048, 0x1CAFEF00Dull));
  // The clock has 33 bits and the field 32, so the leading 1 of 0x1CAFEF00D is dropped.
  EXPECT_EQ(Be32(&p[1031]), 0xCAFEF00Du);
  EXPECT_FALSE(WriteNavPackSCR(p.data(), 1028, 1)) << "no DSI";
  // A pack whose first packet is video is no navigation pack.
  std::vector<uint8_t> v = p;
  // Byte 41 is the stream id of the first packet. The DSI packet at 1024 is still intact, yet the
  // search for it must fail as well.
  v[41] = 0xE0;
  EXPECT_EQ(FindNavSubstream(v.data(), v.data() + v.size(), 0), nullptr);
  EXPECT_EQ(FindNavSubstream(v.data(), v.data() + v.size(), 1), nullptr);
  // A length field that runs past the end stops the walk.
  std::vector<uint8_t> w = p;
  // With a length of 0xFFFF the next packet would start at 38 + 6 + 65535, far outside the 2048
  // bytes.
  w[42] = 0xFF;
  w[43] = 0xFF;
  EXPECT_EQ(FindNavSubstream(w.data(), w.data() + w.size(), 0), nullptr);
  EXPECT_FALSE(WriteNavPackSCR(w.data(), 2048, 5));
  EXPECT_EQ(FindNavSubstream(nullptr, nullptr, 0), nullptr);
}

// Exposes the state the checks below look at.
class TestNav : public CGEImuxnav {
public:
  using CGEImuxnav::info_;
  using CGEImuxnav::pack_;
  using CGEImuxnav::pending_;
  using CGEImuxnav::unresolved_;
  using CGEImuxnav::first_after_nav_;
  using CGEImuxnav::InsertPStd;
  using CGEImuxnav::Lock;
  using CGEImuxnav::Unlock;
  // The pointer may still be null, which these two helpers report as a count of zero.
  uint32_t VobuCount() const { return vobus_ ? vobus_->Count() : 0; }
  uint32_t LookCount() const { return look_ ? look_->Count() : 0; }
};

// Releases a lock it did not take: Prime locks, Hold unlocks. It must be declared after the
// TestNav, so that it is destroyed first and the lock is free before the multiplexer is torn down.
struct Hold {
  explicit Hold(TestNav *n) : n(n) {}
  ~Hold() { n->Unlock(); }
  TestNav *n;
};

// Keeps a copy of each pack, so the contents can be read after the multiplexer has moved on. It
// has no mutex; the tests read packs while Hold keeps the multiplexer's thread out. They declare
// it before the TestNav so that it outlives it.
class Collect : public IGEIinput {
public:
  int32_t Input(CGEIdata *d) override {
    packs.emplace_back(d->data, d->data + d->length);
    return 0;
  }
  int32_t Control(CGEIcontrol *) override { return 0; }
  std::vector<std::vector<uint8_t>> packs;
};

// Values out of range are moved to the nearest limit and not refused: cell ids stay within 1 to
// 254, a search range is at least 2, and a switch turns any nonzero value into 1.
TEST(MuxNav, Parameters) {
  TestNav n;
  struct Case {
    uint32_t id;
    intptr_t value;
    int32_t want;
  } cases[] = {
      {GEIMUX_PARAM_CELL_ID, 0, 1},        {GEIMUX_PARAM_CELL_ID, 300, 254},
      {GEIMUX_PARAM_CELL_ID, 17, 17},      {GEIMUX_PARAM_CELL_ID, -5, 1},
      {GEIMUX_PARAM_VOB_ID, 9, 9},         {GEIMUX_PARAM_SEARCH_RANGE, 2, 2},
      {GEIMUX_PARAM_SEARCH_RANGE, -3, 2},  {GEIMUX_PARAM_PSTD_INSERTION, 5, 1},
      {GEIMUX_PARAM_PSTD_INSERTION, 0, 0},
  };
  for (const Case &c : cases) {
    // The call reports success even when the value was changed, so a caller learns the real value
    // from GetParam alone.
    EXPECT_EQ(n.SetParam(c.id, c.value), 0) << std::hex << c.id;
    EXPECT_EQ(n.GetParam(c.id), c.want) << std::hex << c.id << " " << std::dec << c.value;
  }
  EXPECT_EQ(n.GetParam(GEIMUX_PARAM_TYPE), 1);
  EXPECT_FALSE(n.NavigationOn());
  n.SetParam(GEIMUX_PARAM_TYPE, 4);
  EXPECT_TRUE(n.NavigationOn());
  EXPECT_EQ(n.GetPoolSize(), 2300u);
  n.SetParam(GEIMUX_PARAM_TYPE, 1);
  EXPECT_FALSE(n.NavigationOn());
  EXPECT_EQ(n.GetParam(0x20A), -1);
  // The start puts the ids back to 1.
  n.SetParam(GEIMUX_PARAM_CELL_ID, 30);
  n.Start();
  EXPECT_EQ(n.GetParam(GEIMUX_PARAM_CELL_ID), 1);
  EXPECT_EQ(n.GetParam(GEIMUX_PARAM_VOB_ID), 1);
}

// The range is capped at 242, and the buffer pool has to follow it because packs are held until
// the VOBUs ahead are known. The size asked for, 37087, is half the limit of 74175, rounded down.
// Going back to a range of 7 must undo the growth.
TEST(MuxNav, WideRangeGrowsThePool) {
  TestNav n;
  n.SetParam(GEIMUX_PARAM_TYPE, 4);
  EXPECT_EQ(n.SetParam(GEIMUX_PARAM_SEARCH_RANGE, 500), 0);
  EXPECT_EQ(n.GetParam(GEIMUX_PARAM_SEARCH_RANGE), 242);
  EXPECT_GE(n.GetPoolSize(), 37087u);
  EXPECT_EQ(n.GetPoolLimit(), 74175u);
  n.SetParam(GEIMUX_PARAM_SEARCH_RANGE, 7);
  EXPECT_EQ(n.GetPoolLimit(), 7000u);
  EXPECT_LE(n.GetPoolSize(), 7000u);
}

// An open, started navigation multiplexer with a video and an audio stream
// that never get data, its first VOBU reserved at vobu_s_ptm = 90000. The
// caller holds the multiplexer lock (Hold) so that its thread stays out.
void Prime(TestNav *n, Collect *sink) {
  // A failed ASSERT_ leaves Prime, not the test that called it.
  ASSERT_EQ(n->Open(sink), 0);
  n->SetParam(GEIMUX_PARAM_TYPE, 4);
  n->SetParam(GEIMUX_PARAM_FIXED_PACKS, 1);
  t_StreamDesc vd = {0xE0, 0, 0, nullptr}, ad = {0xC0, 0, 0, nullptr};
  ASSERT_EQ(n->AddStream(&vd), 0);
  ASSERT_EQ(n->AddStream(&ad), 1);
  n->Start();
  // The lock is still held on return; the caller's Hold gives it back.
  n->Lock();
  n->pack_.Reset();
  n->PostPack(0); // reserves the first navigation pack
  // One entry in the look-ahead and nothing pending show that PostPack has met the request for a
  // first navigation pack.
  ASSERT_EQ(n->LookCount(), 1u);
  ASSERT_EQ(n->pending_, 0u);
  // No data arrive to set the times, so the VOBU is given a start and an end at one second by
  // hand.
  n->info_.vobu_s_ptm = 90000;
  n->info_.vobu_e_ptm = 90000;
}

// In the 90 kHz clock the three steps are 0.5, 0.3 and 1.2 seconds. The first and last close the
// VOBU and the middle one is too short, which puts the limit between 27000 and 45000 ticks. The
// end of the closed VOBU becomes the start of the next, so the two leave no gap.
TEST(MuxNav, VobuClosesOnTimeStampedVideo) {
  struct Case {
    uint64_t delta;
    bool closes;
    uint64_t want_end; // vobu_s_ptm of the next VOBU
  } cases[] = {
      {45000, true, 90000 + 45000},
      {27000, false, 0},
      {108000, true, 90000 + 95000}, // the largest ptm seen stays the end
  };
  for (const Case &c : cases) {
    Collect sink;
    TestNav n;
    Prime(&n, &sink);
    Hold hold(&n);
    // Earlier packs of the VOBU reached 1.05 s.
    if (c.delta > 90000) n.info_.vobu_e_ptm = 90000 + 95000;
    n.pack_.flags = GEI_F_AU_START;
    n.pack_.ptm = 90000 + c.delta;
    n.PostPack(0);
    // The flag is used up whether or not the VOBU closes.
    EXPECT_EQ(n.pack_.flags & GEI_F_AU_START, 0u);
    EXPECT_EQ(n.VobuCount(), c.closes ? 1u : 0u) << c.delta;
    if (c.closes) {
      EXPECT_EQ(n.info_.vobu_s_ptm, c.want_end) << c.delta;
    }
  }
}

// An end time must lie clearly after the start. A span of one frame, 3003, is raised to 36036,
// twelve frames at 29.97 frames/s or just over 0.4 seconds. A span of zero becomes 87087, 29 such
// frames. A span of 40040 is long enough and stays as it is.
TEST(MuxNav, ShortVobuIsStretched) {
  struct Case {
    uint64_t span;
    uint64_t want;
  } cases[] = {{3003, 36036}, {0, 87087}, {40040, 40040}};
  for (const Case &c : cases) {
    Collect sink;
    TestNav n;
    Prime(&n, &sink);
    Hold hold(&n);
    n.info_.vobu_e_ptm = 90000 + c.span;
    n.WriteEndPack(); // closes the VOBU and releases everything
    ASSERT_FALSE(sink.packs.empty());
    const std::vector<uint8_t> &p = sink.packs[0];
    ASSERT_EQ(p.size(), 2048u);
    ASSERT_TRUE(IsNavigationPack(p.data(), p.data() + p.size()));
    EXPECT_EQ(Be32(&p[45 + 12]), 90000u);
    EXPECT_EQ(Be32(&p[45 + 16]), 90000u + c.want) << c.span;
    EXPECT_EQ(Be32(&p[1031 + 4]), 0u) << "nv_pck_lbn";
  }
}

// A held video pack: pack header, one video packet with a PTS ending gap
// bytes before the end, and whatever follows it.
std::vector<uint8_t> HeldVideoPack(uint32_t gap, bool padding_after) {
  std::vector<uint8_t> p(2048, 0);
  const uint8_t head[14] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8};
  std::memcpy(p.data(), head, 14);
  uint32_t end = 2048 - gap;
  // The length field does not count the 14-byte pack header or the packet's own first 6 bytes.
  // With a gap of 20 the packet ends at 2028 and the length is 2008.
  uint32_t len = end - 14 - 6;
  // A video packet with a PTS and no extension. The five bytes 21 00 05 BF 21 hold 65536 + 24448 +
  // 16 = 90000, one second.
  const uint8_t pes[14] = {0, 0, 1, 0xE0, uint8_t(len >> 8), uint8_t(len), 0x81, 0x80, 0x05,
                           0x21, 0x00, 0x05, 0xBF, 0x21};
  std::memcpy(&p[14], pes, 14);
  // The pattern repeats after 256 bytes, so a payload moved by a few bytes too many or too few
  // does not match.
  for (uint32_t k = 28; k < end; ++k) p[k] = uint8_t(k * 7);
  // A padding packet needs six bytes for its start code and length. A smaller gap stays filled
  // with zeros.
  if (padding_after && gap >= 6) {
    p[end + 2] = 1;
    p[end + 3] = 0xBE;
    p[end + 4] = uint8_t((gap - 6) >> 8);
    p[end + 5] = uint8_t(gap - 6);
    std::memset(&p[end + 6], 0xFF, gap - 6);
  } else if (!padding_after && gap >= 6) {
    p[end + 2] = 1;
    p[end + 3] = 0xE0; // a second packet: must not be overwritten
  }
  return p;
}

// The extension takes three bytes from the gap, and what is left decides how the pack is filled. A
// gap of 20 leaves 17 for a new padding packet and 11 leaves 8, but 10 leaves 7, which go into the
// header as stuffing. A gap of 3 fits exactly and 2 is too small. Where another packet follows the
// video, nothing may be inserted.
TEST(MuxNav, PStdInsertionIntoHeldPacks) {
  struct Case {
    uint32_t gap;
    bool padding;
    bool inserted;
    uint32_t stuffing;      // header stuffing added after the extension
    uint32_t padding_after; // size of the padding packet that closes the pack
  } cases[] = {
      {20, true, true, 0, 17}, {10, true, true, 7, 0}, {11, true, true, 0, 8},
      {3, false, true, 0, 0},  {2, false, false, 0, 0}, {20, false, false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("gap " + std::to_string(c.gap));
    TestNav n;
    std::vector<uint8_t> orig = HeldVideoPack(c.gap, c.padding);
    CGEIdata d;
    ASSERT_EQ(d.Alloc(2048), 0);
    std::memcpy(d.data, orig.data(), 2048);
    d.length = d.used = 2048;
    n.first_after_nav_[0] = n.first_after_nav_[1] = n.first_after_nav_[2] = 1;
    n.InsertPStd(&d);
    // The flag goes even when there was no room: the first video pack after a navigation pack is
    // the one chance for the insertion.
    EXPECT_EQ(n.first_after_nav_[1], 0u) << "the video flag is used up";
    EXPECT_EQ(n.first_after_nav_[0], 1u);
    const uint8_t *q = d.data + 14;
    if (!c.inserted) {
      EXPECT_EQ(0, std::memcmp(d.data, orig.data(), 2048));
      continue;
    }
    EXPECT_EQ(q[7], 0x81);
    // The header length covers 5 bytes of PTS, 3 of extension and the stuffing, so a gap of 10
    // gives 15.
    EXPECT_EQ(q[8], 5 + 3 + c.stuffing);
    // 0x1E announces a P-STD buffer field. The next two bytes, 60 E8, set the scale to units of
    // 1024 bytes and the size to 232, so the buffer is 237568 bytes.
    EXPECT_EQ(q[14], 0x1E);
    EXPECT_EQ(q[15], 0x60);
    EXPECT_EQ(q[16], 0xE8);
    for (uint32_t k = 0; k < c.stuffing; ++k) EXPECT_EQ(q[17 + k], 0xFF);
    uint32_t len = (uint32_t(q[4]) << 8) | q[5];
    uint32_t old_len = (uint32_t(orig[18]) << 8) | orig[19];
    EXPECT_EQ(len, old_len + 3 + c.stuffing);
    // The payload moved back whole.
    EXPECT_EQ(0, std::memcmp(q + 17 + c.stuffing, &orig[28], old_len - 8));
    const uint8_t *pend = q + 6 + len;
    if (c.padding_after) {
      EXPECT_EQ(pend[3], 0xBE);
      EXPECT_EQ(6u + ((uint32_t(pend[4]) << 8) | pend[5]), c.padding_after);
      // Whichever way the rest is filled, the pack must still end exactly at 2048.
      EXPECT_EQ(pend + c.padding_after, d.data + 2048);
    } else if (c.stuffing) {
      EXPECT_EQ(pend, d.data + 2048);
    }
    // A second pack of the same kind is left alone.
    std::memcpy(d.data, orig.data(), 2048);
    n.InsertPStd(&d);
    EXPECT_EQ(0, std::memcmp(d.data, orig.data(), 2048));
  }
}

// A 2048-byte video pack as the multiplexer hands it to its sender.
void FakeVideoPack(CGEIdata *d, uint64_t ptm) {
  // Allocates when there is no buffer yet, so a test can refill the same CGEIdata for each pack it
  // sends.
  if (!d->data) d->Alloc(2048);
  std::vector<uint8_t> p = HeldVideoPack(0, false);
  std::memcpy(d->data, p.data(), 2048);
  d->length = d->used = 2048;
  d->stream_id = 0xE0;
  d->ptm = d->pts = ptm;
  d->au_count[1] = 1;
}

// Follows 19 packs through the look-ahead. VOBUs of 5, 3, 4 and 3 video packs, each led by a
// navigation pack, put the navigation packs at 0, 6, 10 and 15. A navigation pack can leave once
// the addresses it must name are known, and packs behind it wait so that the order is kept.
TEST(MuxNav, HeldPacksLeaveAfterTheRange) {
  Collect sink;
  TestNav n;
  Prime(&n, &sink);
  Hold hold(&n);
  n.SetParam(GEIMUX_PARAM_SEARCH_RANGE, 2);
  CGEIdata v;
  auto store = [&](int count) {
    for (int i = 0; i < count; ++i) {
      size_t before = sink.packs.size();
      FakeVideoPack(&v, 90000);
      ASSERT_EQ(n.SendPack(&v), 0);
      EXPECT_LE(sink.packs.size() - before, 2u) << "at most two held packs per stored pack";
    }
  };
  auto close = [&]() {
    n.pack_.Reset();
    // The pending bit makes PostPack close the VOBU and reserve the next navigation pack without a
    // time-stamped picture; pack_ was emptied just before, so no video is involved.
    n.pending_ |= 1;
    n.PostPack(0);
  };
  store(5);
  close();
  store(3);
  EXPECT_EQ(sink.packs.size(), 0u) << "nothing leaves before the next VOBU is closed";
  close();
  // The navigation pack at 0 and the first video pack behind it leave. The other packs wait for
  // later calls, which spreads the output.
  ASSERT_EQ(sink.packs.size(), 2u);
  const std::vector<uint8_t> &nav = sink.packs[0];
  ASSERT_TRUE(IsNavigationPack(nav.data(), nav.data() + nav.size()));
  const uint8_t *sri = nav.data() + 1024 + 241;
  for (uint32_t j = 0; j < 21; ++j) {
    uint32_t e = Be32(sri + 4 * j);
    // Bit 30 of the distance-1 entry: the VOBU before that one held video.
    uint32_t want = j == 19 ? 0xC0000006u : (j == 0 || j == 20) ? 0x80000006u : 0x3FFFFFFFu;
    EXPECT_EQ(e, want) << "entry " << j;
  }
  EXPECT_EQ(Be32(nav.data() + 1031 + 8), 5u) << "vobu_ea";
  // One VOBU is left unresolved: below the range, nothing more leaves.
  store(4);
  EXPECT_EQ(sink.packs.size(), 2u);
  close();
  EXPECT_EQ(sink.packs.size(), 4u);
  store(3);
  // Two held packs leave with each stored one until the second navigation
  // pack has gone and the unresolved VOBUs fall below the range.
  EXPECT_EQ(sink.packs.size(), 8u);
  n.WriteEndPack();
  // The end pack releases whatever is still held, whatever the range, so all 19 packs must have
  // come out.
  ASSERT_EQ(sink.packs.size(), 1u + 5 + 1 + 3 + 1 + 4 + 1 + 3);
  std::vector<size_t> navs;
  for (size_t i = 0; i < sink.packs.size(); ++i)
    if (IsNavigationPack(sink.packs[i].data(), sink.packs[i].data() + 2048)) navs.push_back(i);
  ASSERT_EQ(navs, (std::vector<size_t>{0, 6, 10, 15}));
  for (size_t k = 0; k < navs.size(); ++k)
    EXPECT_EQ(Be32(sink.packs[navs[k]].data() + 1031 + 4), uint32_t(navs[k])) << "nv_pck_lbn";
  // The previous VOBU seen from the last one.
  const uint8_t *last = sink.packs[15].data() + 1024 + 241;
  // From pack 15 the way back is 5 to pack 10, 9 to pack 6 and 15 to pack 0. Entries 21 and 22
  // agree because the previous VOBU is also the one at distance 1. The mask removes the two flag
  // bits.
  EXPECT_EQ(Be32(last + 4 * 21) & 0x3FFFFFFF, 5u);
  EXPECT_EQ(Be32(last + 4 * 22) & 0x3FFFFFFF, 5u);
  EXPECT_EQ(Be32(last + 4 * 23) & 0x3FFFFFFF, 9u);
  EXPECT_EQ(Be32(last + 4 * 24) & 0x3FFFFFFF, 15u);
  EXPECT_EQ(Be32(last + 4 * 20), 0x3FFFFFFFu) << "no VOBU after the last";
}

} // namespace
