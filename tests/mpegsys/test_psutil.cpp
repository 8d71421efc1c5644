// Program-stream predicates, stream classification and pack inspection.
#include "mpegsys/GMIwriters.h"
#include "mpegsys/psutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Checks stream predicates, pack and packet walkers, PES header readers and stream classifiers
// against short byte arrays whose right answer can be worked out by hand. Some arrays are typed in
// as literals; others come from the header writers, so writer and reader are tested as a pair.
// Each range is probed at or near its edges, and the walkers are called again with an earlier end
// pointer to show that cut-off data yields null or -1. Buffers are reused between checks, so the
// statements within a test depend on their order.
TEST(Predicates, StartCodesAndPacketKinds) {
  const uint8_t pack2[] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8};
  const uint8_t pack1[] = {0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0, 1};
  EXPECT_TRUE(IsStartCodePrefix(pack2));
  EXPECT_TRUE(IsPackHeader(pack2));
  EXPECT_TRUE(IsPackStartCode(pack2));
  EXPECT_TRUE(IsMpeg2PackHeader(pack2));
  EXPECT_FALSE(IsMpeg1PackHeader(pack2));
  EXPECT_TRUE(IsMpeg1PackHeader(pack1));
  EXPECT_FALSE(IsMpeg2PackHeader(pack1));
  EXPECT_FALSE(IsPesStartCode(pack2));

  // Byte 6 separates the two PES forms: 0x81 has the top bits 10 of an MPEG-2 header. The 0x80
  // after it announces a PTS, and the 5 is the length of the header data that holds it.
  uint8_t v[] = {0, 0, 1, 0xE0, 0, 10, 0x81, 0x80, 5, 0, 0, 0, 0, 0};
  EXPECT_TRUE(IsPesStartCode(v));
  EXPECT_TRUE(IsVideoPacket(v));
  EXPECT_FALSE(IsAudioPacket(v));
  EXPECT_TRUE(IsMpeg2Pes(v));
  EXPECT_FALSE(IsMpeg1Pes(v));
  EXPECT_TRUE(IsMpeg2PesWithHeader(v));
  EXPECT_TRUE(IsMpeg2PesHeader(v));
  v[6] = 0x0F; // MPEG-1 form
  EXPECT_TRUE(IsMpeg1Pes(v));
  EXPECT_TRUE(IsMpeg1PesWithPayload(v));
  EXPECT_FALSE(IsMpeg2Pes(v));

  // Padding and private stream 2 packets have no PES header after the length field, so their byte
  // 6 is plain data and must not be taken for one.
  uint8_t pad[] = {0, 0, 1, 0xBE, 0, 2, 0xFF, 0xFF};
  EXPECT_TRUE(IsPaddingPacket(pad));
  EXPECT_FALSE(IsMpeg2Pes(pad));
  EXPECT_FALSE(IsMpeg2PesWithoutHeader(pad));
  uint8_t ps2[] = {0, 0, 1, 0xBF, 0, 2, 0x00, 0x00};
  EXPECT_TRUE(IsPrivateStream2Packet(ps2));
  EXPECT_FALSE(IsMpeg2Pes(ps2));
  // Stream id 0xF0 has the same bare layout, yet it counts as an MPEG-2 packet without header
  // while padding does not.
  uint8_t ecm[] = {0, 0, 1, 0xF0, 0, 2, 0x00, 0x00};
  EXPECT_TRUE(IsMpeg2PesWithoutHeader(ecm));
  uint8_t ps1[] = {0, 0, 1, 0xBD, 0, 2, 0x81, 0x00};
  EXPECT_TRUE(IsPrivateStream1Packet(ps1));
  EXPECT_EQ(GetStreamIdByte(ps1), 0xBDu);
}

TEST(Predicates, StreamIdClasses) {
  EXPECT_TRUE(IsVideoStreamId(0xE0));
  EXPECT_TRUE(IsVideoStreamId(0xEF));
  EXPECT_FALSE(IsVideoStreamId(0xF0));
  EXPECT_TRUE(IsVideoStreamIdOf(0xE3, 0x99));
  EXPECT_TRUE(IsAudioStreamId(0xC0));
  EXPECT_TRUE(IsAudioStreamId(0xDF));
  EXPECT_FALSE(IsAudioStreamId(0xE0));
  // Sub-stream ids 0x87 and 0x88 lie on either side of the border between AC-3 and DTS, so an
  // off-by-one in either range shows here.
  EXPECT_TRUE(IsAc3SubStream(0xBD, 0x87));
  EXPECT_FALSE(IsAc3SubStream(0xBD, 0x88));
  EXPECT_TRUE(IsDtsSubStream(0xBD, 0x88));
  EXPECT_TRUE(IsSddsSubStream(0xBD, 0x90));
  EXPECT_TRUE(IsLpcmSubStream(0xBD, 0xA7));
  EXPECT_FALSE(IsLpcmSubStream(0xBE, 0xA0));
  EXPECT_TRUE(IsSubPictureSubStream(0xBD, 0x3F));
  EXPECT_TRUE(IsPrivateAudioSubStream(0xBD, 0x90));
  EXPECT_TRUE(IsPrivateAudioSubStream(0xC1, 0));
  EXPECT_FALSE(IsPrivateAudioSubStream(0xBD, 0x20));
}

TEST(Predicates, LengthsAndSteps) {
  const uint8_t three[] = {0, 0, 1};
  // The prefix alone is not a find: the byte that follows it must also lie before the end pointer.
  EXPECT_EQ(FindStartCodePrefix(three, three + 3), nullptr);
  const uint8_t four[] = {0, 0, 1, 0xE0};
  EXPECT_EQ(FindStartCodePrefix(four, four + 4), four);
  EXPECT_EQ(GetPesPacketLength(four, four + 4), -1);
  // The length field counts the bytes after itself, so the whole packet is 6 + 4 = 10 bytes. With
  // the end at pkt + 9 the last byte is missing and the skip fails.
  uint8_t pkt[20] = {0, 0, 1, 0xE0, 0, 4, 0x81, 0, 0, 0};
  EXPECT_EQ(GetPesPacketLength(pkt, pkt + 20), 10);
  EXPECT_EQ(SkipPesPacket(pkt, pkt + 20), pkt + 10);
  EXPECT_EQ(SkipPesPacket(pkt, pkt + 9), nullptr);
}

TEST(Predicates, SkipPackHeaderWithStuffingAndSystemHeader) {
  uint8_t b[64] = {0};
  t_PStdInfo info[2] = {{0xE0, 0, 1, 232}, {0xC0, 0, 0, 32}};
  // Three stuffing bytes stretch the 14-byte MPEG-2 pack header to 17, which is why the system
  // header is written at b + 17.
  WritePackHeader2(b, 0, nullptr, 1, 3, 25200);
  WriteSCR2(b + 4, 0, 0);
  // System header with length field 12 (two stream entries).
  int n = WriteSystemHeader(b + 17, 0, 2, info, 1);
  // Each stream entry takes 3 bytes after 6 fixed ones, so the length field is 6 + 2 * 3 = 12, and
  // the 6 bytes of start code and length make 18.
  ASSERT_EQ(n, 18);
  ASSERT_EQ(b[17 + 5], 12);
  b[35] = 0;
  b[36] = 0;
  b[37] = 1;
  b[38] = 0xE0;
  EXPECT_EQ(SkipPackHeader(b, b + 64), b + 17 + 18);
  EXPECT_EQ(SkipPackHeader(b, b + 30), nullptr); // system header cut short
  // With true the system header is stepped over, 17 + 18 = 35; with false it counts as the first
  // packet itself.
  EXPECT_EQ(FirstPacket(b, b + 64, true), b + 35);
  EXPECT_EQ(FirstPacket(b, b + 64, false), b + 17);
  EXPECT_TRUE(StartsWithSystemHeader(b + 17, b + 64));
  // MPEG-1 pack without system header.
  uint8_t m[20] = {0};
  WritePackHeader1(m, 0, nullptr, 100);
  WriteSCR1(m + 4, 0);
  m[12] = 0;
  m[13] = 0;
  m[14] = 1;
  m[15] = 0xC0;
  EXPECT_EQ(SkipPackHeader(m, m + 20), m + 12);
  EXPECT_EQ(SkipPackHeader(m, m + 14), nullptr);
}

TEST(Predicates, PesHeaderReaders) {
  uint8_t b[64];
  t_TimeStamp ts;
  int n = WritePESHeader2(b, b + 40, 0xE0, 0, 0, 0, 0, 0, nullptr);
  EXPECT_EQ(ParseMpeg2PesHeader(b, b + 40, &ts), b + n);
  EXPECT_EQ(ts.value, -1);
  // This PTS needs all 33 bits, so a reader that kept it in 32 would lose the top one.
  WritePESHeader2(b, b + 40, 0xC0, 2, 0x1A2B3C4D5ull, 0, 0, 0, nullptr);
  EXPECT_EQ(ParseMpeg2PesHeader(b, b + 40, &ts), b); // audio: the packet start
  EXPECT_EQ(ts.value, int64_t(0x1A2B3C4D5ull));
  // PTS and DTS differ on purpose: the reader has to report 12345, the PTS, and not 12000.
  n = WritePESHeaderVcd(b, b + 40, 0xE0, 3, 12345, 12000, 0);
  EXPECT_EQ(ParseMpeg1PesHeader(b, b + 40, &ts), b + n);
  EXPECT_EQ(ts.value, 12345);
  n = WritePESHeader1(b, b + 40, 0xC0, 0, 0, 0, 2);
  EXPECT_EQ(ParseMpeg1PesHeader(b, b + 40, &ts), b + n);
  EXPECT_EQ(ts.value, -1);
  // Stuffing that runs to the end is not read past.
  std::memset(b, 0xFF, sizeof b);
  // Bytes 4 and 5 stay 0xFF, so the length field reads 65535 and gives no useful limit; the end
  // pointer at b + 20 has to stop the scan.
  b[0] = 0;
  b[1] = 0;
  b[2] = 1;
  b[3] = 0xE0;
  b[6] = 0xFF;
  EXPECT_EQ(ParseMpeg1PesHeader(b, b + 20, &ts), nullptr);
}

TEST(Classification, StreamIds) {
  // One expected answer per classifier; -1 in anum or snum means that the stream has no such
  // number. Numbers count from the start of the format's own range: 0x8A is DTS number 0x8A - 0x88
  // = 2. Id 0xD2 gives 2 and not 18, so MPEG audio numbers are not simply the distance from 0xC0.
  struct Row {
    uint32_t id, sub;
    bool ac3, dts, lpcm, spu, mpa, audio, video, nostd;
    int anum, snum;
  } rows[] = {
      {0xBD, 0x81, 1, 0, 0, 0, 0, 1, 0, 0, 1, -1}, {0xBD, 0x8A, 0, 1, 0, 0, 0, 1, 0, 0, 2, -1},
      {0xBD, 0xA3, 0, 0, 1, 0, 0, 1, 0, 0, 3, -1}, {0xBD, 0x25, 0, 0, 0, 1, 0, 0, 0, 0, -1, 5},
      {0xC5, 0, 0, 0, 0, 0, 1, 1, 0, 0, 5, -1},    {0xD2, 0, 0, 0, 0, 0, 1, 1, 0, 1, 2, -1},
      {0xE1, 0, 0, 0, 0, 0, 0, 0, 1, 0, -1, -1},   {0xBE, 0, 0, 0, 0, 0, 0, 0, 0, 1, -1, -1},
      {0xBD, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.id << "/" << r.sub);
    EXPECT_EQ(IsAc3Stream(r.id, r.sub), r.ac3);
    EXPECT_EQ(IsDtsStream(r.id, r.sub), r.dts);
    EXPECT_EQ(IsLpcmStream(r.id, r.sub), r.lpcm);
    EXPECT_EQ(IsSubPictureStream(r.id, r.sub), r.spu);
    EXPECT_EQ(IsMpegAudioStream(r.id), r.mpa);
    EXPECT_EQ(IsAudioStream(r.id, r.sub), r.audio);
    EXPECT_EQ(IsVideoStream(r.id), r.video);
    EXPECT_EQ(IsVcdNoStdStream(r.id), r.nostd);
    EXPECT_EQ(AudioStreamNumber(r.id, r.sub), r.anum);
    EXPECT_EQ(SubPictureNumber(r.id, r.sub), r.snum);
  }
}

TEST(Classification, PackInspection) {
  std::vector<uint8_t> pack(2048, 0xFF);
  t_PStdInfo info[1] = {{0xE0, 0, 1, 232}};
  int n = WritePackHeader2(pack.data(), 1, info, 1, 0, 25200);
  WriteSCR2(pack.data() + 4, 0, 0);
  int h = WritePESHeader2(pack.data() + n, pack.data() + 2048, 0xBD, 2, 1, 0, 0, 0x22, nullptr);
  ASSERT_GT(h, 0);
  const uint8_t *b = pack.data(), *e = b + 2048;
  const uint8_t *first = FirstPacket(b, e, true);
  ASSERT_EQ(first, b + n);
  EXPECT_EQ(PacketStreamId(first, e), 0xBDu);
  EXPECT_EQ(PacketSubStreamId(first, e), 0x22u);
  EXPECT_TRUE(PackStartsWithSubPicture(b, e));
  EXPECT_FALSE(PackStartsWithAudio(b, e));
  EXPECT_FALSE(PackStartsWithVideo(b, e));
  // Only the PES header is overwritten. The pack header stays and the vector is not resized, so b,
  // e and first remain valid.
  WritePESHeader2(pack.data() + n, pack.data() + 2048, 0xE0, 0, 0, 0, 0, 0, nullptr);
  EXPECT_TRUE(PackStartsWithVideo(b, e));
  EXPECT_EQ(PacketSubStreamId(first, e), 0u);
  WritePESHeader2(pack.data() + n, pack.data() + 2048, 0xBD, 0, 0, 0, 0, 0x80, nullptr);
  EXPECT_TRUE(PackStartsWithAudio(b, e));
  // Short buffers give nothing.
  EXPECT_FALSE(PackStartsWithVideo(b, b + 10));
  EXPECT_EQ(FirstPacket(b, b + 5, true), nullptr);
  EXPECT_FALSE(IsNavigationPack(b, e));

  // A navigation pack is recognised by its two packet starts.
  std::vector<uint8_t> nav(2048, 0);
  // The two lengths fill a 2048-byte sector exactly: 38 + 6 + 0x3D4 (980) = 1024, where the second
  // packet starts, and 1024 + 6 + 0x3FA (1018) = 2048.
  const uint8_t pci[6] = {0, 0, 1, 0xBF, 0x03, 0xD4}, dsi[6] = {0, 0, 1, 0xBF, 0x03, 0xFA};
  std::memcpy(nav.data() + 38, pci, 6);
  std::memcpy(nav.data() + 1024, dsi, 6);
  EXPECT_TRUE(IsNavigationPack(nav.data(), nav.data() + 2048));
  // The second packet start occupies bytes 1024 to 1029, so an end pointer at 1029 cuts off its
  // last byte.
  EXPECT_FALSE(IsNavigationPack(nav.data(), nav.data() + 1029));
}

TEST(Classification, ByteReversal) {
  const uint8_t s[4] = {1, 2, 3, 4};
  uint8_t d[4];
  CopyReversed32(d, s);
  EXPECT_EQ(d[0], 4);
  EXPECT_EQ(d[3], 1);
  // Only d[0] and d[1] are checked here, since the 16-bit copy reverses a single pair.
  CopyReversed16(d, s);
  EXPECT_EQ(d[0], 2);
  EXPECT_EQ(d[1], 1);
}

} // namespace
