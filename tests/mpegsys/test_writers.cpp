// Packet writers: golden bytes, header sizes against the bytes the writers
// emit, and time stamps beyond 32 bits.
#include "mpegsys/GMIwriters.h"
#include "mpegsys/psutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Copies a stretch of a buffer so that it can be compared with a golden list and printed byte by
// byte on a mismatch.
std::vector<uint8_t> Bytes(const uint8_t *p, int n) { return std::vector<uint8_t>(p, p + n); }

TEST(Writers, Mpeg2AndDvdScrGoldenBytes) {
  uint8_t b[6];
  EXPECT_EQ(WriteSCR2(b, 0x1FFFFFFFFull, 299), 6);
  // The 33-bit base is all ones, so only the extension shows. 299 is 100101011 in binary: its top
  // two bits end the byte 0xFE, and the other seven with a marker bit give 0x57.
  EXPECT_EQ(Bytes(b, 6), (std::vector<uint8_t>{0x7F, 0xFF, 0xFF, 0xFF, 0xFE, 0x57}));
  EXPECT_EQ(WriteDvdSCR(b, 0x1FFFFFFFFull, 299), 6);
  // The DVD form differs in the first byte alone, 0x5F against 0x7F: bit 32 of the base is written
  // as 0.
  EXPECT_EQ(Bytes(b, 6), (std::vector<uint8_t>{0x5F, 0xFF, 0xFF, 0xFF, 0xFE, 0x57}));
  // Zero: only the marker bits.
  WriteSCR2(b, 0, 0);
  EXPECT_EQ(Bytes(b, 6), (std::vector<uint8_t>{0x44, 0x00, 0x04, 0x00, 0x04, 0x01}));
}

TEST(Writers, Mpeg1ScrAndTimeStampsKeepBit32) {
  // Values above 32 bits must survive: the shifts work on 64-bit values.
  const uint64_t values[] = {0, 1, 90000, 0xFFFFFFFFull, 0x100000000ull, 0x1FFFFFFFFull,
                             0x123456789ull};
  // Each value is written and decoded again, so a shift done in 32 bits would lose the top bit and
  // fail for the values from 0x100000000 up.
  for (uint64_t v : values) {
    uint8_t t[5];
    EXPECT_EQ(WriteTimeStamp(t, v), 5);
    EXPECT_EQ(DecodeTimeStamp(t), v);
    // The marker bits close the groups of 3, 15 and 15 bits, in bytes 0, 2 and 4.
    EXPECT_EQ(t[0] & 1, 1);
    EXPECT_EQ(t[2] & 1, 1);
    EXPECT_EQ(t[4] & 1, 1);
    EXPECT_EQ(WriteSCR1(t, v), 5);
    // The mask covers the prefix 0010 and the marker but leaves out the three top time bits, which
    // vary with the value.
    EXPECT_EQ(t[0] & 0xF1, 0x21);
    EXPECT_EQ(DecodeTimeStamp(t), v);
  }
}

TEST(Writers, DvdSystemHeaderGoldenBytes) {
  // One record for video and one for audio. The last two members are the buffer scale and size:
  // scale 1 with 232 comes out as E0 E8, scale 0 with 32 as C0 20.
  t_PStdInfo info[2] = {{0xE0, 0, 1, 232}, {0xC0, 0, 0, 32}};
  uint8_t b[64];
  std::memset(b, 0xAA, sizeof b);
  int n = WritePackHeader2(b, 2, info, GMI_TYPE_DVD, 0, 25200);
  // A pack header of 14 bytes and a system header of 12 plus four entries of 3. DVD lists four
  // fixed ids, B9, B8, BD and BF, although just two records were passed.
  ASSERT_EQ(n, 14 + 24);
  const std::vector<uint8_t> want = {0x00, 0x00, 0x01, 0xBB, 0x00, 0x12, 0x80, 0xC4,
                                     0xE1, 0x04, 0xE1, 0x7F, 0xB9, 0xE0, 0xE8, 0xB8,
                                     0xC0, 0x20, 0xBD, 0xE0, 0x3A, 0xBF, 0xE0, 0x02};
  EXPECT_EQ(Bytes(b + 14, 24), want);
  // Pack header: mux rate 25200 and no stuffing.
  EXPECT_EQ(Bytes(b + 10, 4), (std::vector<uint8_t>{0x01, 0x89, 0xC3, 0xF8}));
  uint8_t d[64];
  EXPECT_EQ(WriteDvdPackHeader(d, 2, info, 0, 1), n);
  // The comparison starts at byte 10, behind the start code and the clock reference, and covers
  // the rate bytes and the whole system header.
  EXPECT_EQ(Bytes(d + 10, 28), Bytes(b + 10, 28));
}

TEST(Writers, VcdRateBytes) {
  uint8_t b[32];
  EXPECT_EQ(WriteVcdPackHeader(b, 1234, 0), 12);
  // The bytes 1B 91 without the closing marker bit are 3528. In units of 50 bytes per second that
  // is 176400 bytes, or 1411200 bits, the rate GetStreamDefaults gives for this type.
  EXPECT_EQ(Bytes(b + 9, 3), (std::vector<uint8_t>{0x80, 0x1B, 0x91}));
  EXPECT_EQ(DecodeTimeStamp(b + 4), 1234u);
  EXPECT_EQ(WriteVcdPackHeader(b, -1, 0), 12);
  // A clock value of -1 fills the five clock bytes with 0xFF instead of encoding a time.
  EXPECT_EQ(Bytes(b + 4, 5), (std::vector<uint8_t>(5, 0xFF)));
  t_PStdInfo info[2] = {{0xE0, 0, 1, 46}, {0xC0, 0, 0, 32}};
  // The second argument picks the record and with it the counts. For 0 the header announces no
  // audio and one video stream (01 E1), for 1 one audio and no video stream (05 E0).
  EXPECT_EQ(WriteVcdSystemHeader(b, 0, info), 15);
  EXPECT_EQ(Bytes(b, 15), (std::vector<uint8_t>{0x00, 0x00, 0x01, 0xBB, 0x00, 0x09, 0x80, 0x1B,
                                                0x91, 0x01, 0xE1, 0xFF, 0xE0, 0xE0, 0x2E}));
  EXPECT_EQ(WriteVcdSystemHeader(b, 1, info), 15);
  EXPECT_EQ(Bytes(b + 9, 6), (std::vector<uint8_t>{0x05, 0xE0, 0xFF, 0xC0, 0xC0, 0x20}));
}

TEST(Writers, Mpeg1PackAndSystemHeader) {
  t_PStdInfo info[2] = {{0xE0, 0, 1, 46}, {0xC0, 0, 0, 32}};
  uint8_t b[64];
  int n = WritePackHeader1(b, 2, info, 25200);
  // Pack header, fixed part of the system header and two entries of 3 bytes.
  ASSERT_EQ(n, 12 + 12 + 6);
  EXPECT_EQ(b[9], 0x80);
  // Puts the 22-bit rate together again from 7, 8 and 7 bits, leaving out the marker bits at both
  // ends.
  EXPECT_EQ((uint32_t(b[9] & 0x7F) << 15 | uint32_t(b[10]) << 7 | b[11] >> 1), 25200u);
  EXPECT_TRUE(IsSystemHeader(b + 12));
  // The length field does not count the six bytes up to and including itself, so an 18-byte header
  // states 12.
  EXPECT_EQ(b[12 + 4] * 256 + b[12 + 5], 18 - 6);
  EXPECT_EQ(b[12 + 11], 0xFF); // packet rate restriction set for MPEG-1
  EXPECT_EQ(Bytes(b + 24, 6), (std::vector<uint8_t>{0xE0, 0xE0, 0x2E, 0xC0, 0xC0, 0x20}));
}

TEST(Writers, PesHeaderGoldenSizes) {
  uint8_t b[256];
  uint8_t *end = b + 200;
  // The packet size comes from the two pointers: 200 bytes in all, so the length field holds 194.
  // The header is 9 fixed bytes plus 5 for each time stamp.
  int n = WritePESHeader2(b, end, 0xE0, 3, 1000, 900, 0, 0, nullptr);
  EXPECT_EQ(n, 19);
  EXPECT_EQ(b[8], 10);
  EXPECT_EQ(b[4] * 256 + b[5], 194);
  // A PTS followed by a DTS has the prefix 3 and the DTS the prefix 1; a PTS alone would have the
  // prefix 2.
  EXPECT_EQ(b[9] >> 4, 3);
  EXPECT_EQ(b[14] >> 4, 1);
  EXPECT_EQ(DecodeTimeStamp(b + 9), 1000u);
  EXPECT_EQ(DecodeTimeStamp(b + 14), 900u);

  n = WritePESHeader1(b, end, 0xBE, 0, 0, 0, 0);
  EXPECT_EQ(n, 7);
  // In MPEG-1 a header without time stamps still ends with the byte 0x0F, which makes it 6 + 1
  // bytes.
  EXPECT_EQ(b[6], 0x0F);
  EXPECT_EQ(b[3], 0xBE);
}

// Independent reading of the header length the writer produced.
int MeasuredHeader(const uint8_t *p, int type) {
  uint8_t id = p[3];
  // An MPEG-1 header states no length, so it is walked: stuffing bytes 0xFF, two buffer bytes if
  // the top bits are 01, then 5 or 10 time stamp bytes or a single closing byte. A video packet
  // with buffer size, PTS and DTS gives 6 + 2 + 10 = 18.
  if (type == GMI_TYPE_MPEG1 || type == GMI_TYPE_VCD) {
    if (id == 0xBF) return 6;
    int q = 6;
    while (p[q] == 0xFF) ++q;
    if ((p[q] & 0xC0) == 0x40) q += 2;
    if ((p[q] >> 4) == 2) return q + 5;
    if ((p[q] >> 4) == 3) return q + 10;
    return q + 1;
  }
  int q = 6;
  if (id != 0xBF && id != 0xBE) q = 9 + p[8];
  // Private streams carry a sub-stream id behind the header, and the writer counts it in. Ids 0xA0
  // to 0xA7 have six more bytes and 0x80 to 0x87 three: private stream 1 with a PTS and id 0xA0
  // gives 9 + 5 + 1 + 6 = 21.
  if (id == 0xBF || id == 0xBD) {
    uint8_t sub = p[q];
    q += 1;
    if ((sub & 0xF8) == 0xA0) q += 6;
    else if ((sub & 0xF8) == 0x80) q += 3;
  }
  return q;
}

TEST(Writers, HeaderSizeMatchesTheWrittenBytes) {
  struct Id {
    uint32_t id, sub;
  } ids[] = {{0xE0, 0}, {0xC0, 0}, {0xBD, 0x80}, {0xBD, 0xA0}, {0xBD, 0x20}, {0xBD, 0x88},
             {0xBF, 0x00}, {0xBF, 0x05}, {0xBE, 0}};
  uint8_t b[256];
  for (int type = 0; type <= 4; ++type)
    for (const Id &s : ids)
      for (uint32_t flags : {0u, 2u, 3u})
        for (int pstd = 0; pstd <= 1; ++pstd) {
          // The other writers take no P-STD argument, so the second pass would repeat the first.
          if (pstd && type != GMI_TYPE_DVD) continue;
          t_PStdInfo rec;
          GetStreamDefaults(s.id, s.sub, type, &rec, nullptr);
          // Clears what the previous combination left, since stale bytes could be read as stuffing
          // or as a sub-stream id.
          std::memset(b, 0, sizeof b);
          int n;
          switch (type) {
          case 0: n = WritePESHeader1(b, b + 200, s.id, flags, 5, 4, 0); break;
          case 2: n = WritePESHeaderVcd(b, b + 200, s.id, flags, 5, 4, 0); break;
          case 4:
            n = WritePESHeaderDvd(b, b + 200, s.id, flags, 5, 4, s.sub, 0, pstd, &rec, nullptr);
            break;
          default: n = WritePESHeader2(b, b + 200, s.id, flags, 5, 4, 0, s.sub, nullptr); break;
          }
          SCOPED_TRACE(::testing::Message() << "type " << type << " id " << std::hex << s.id
                                            << " sub " << s.sub << " flags " << flags
                                            << " pstd " << pstd);
          EXPECT_GT(n, 0);
          // Three results have to agree: the size predicted without writing, the size the writer
          // returns and the size read back from its bytes. A caller that reserves room by the
          // prediction relies on this.
          EXPECT_EQ(GetPESHeaderSize(s.id, s.sub, flags, type, pstd), uint32_t(n));
          EXPECT_EQ(MeasuredHeader(b, type), n);
        }
}

TEST(Writers, HeaderSizeTable) {
  // Rows where the plain table and the writers agree.
  struct Row {
    int type;
    uint32_t id, sub;
    // Sizes for the flags 0, 2 and 3: no time stamp, PTS, PTS with DTS. In the MPEG-1 row for
    // video these are 6 + 1, 6 + 5 and 6 + 10. For DVD private stream 1 the last two are equal, as
    // no DTS is written there.
    uint32_t s0, s2, s3;
  } rows[] = {
      {0, 0xE0, 0, 7, 11, 16},  {0, 0xC0, 0, 7, 11, 16},  {1, 0xE0, 0, 9, 14, 19},
      {1, 0xC0, 0, 9, 14, 19},  {3, 0xE0, 0, 9, 14, 19},  {2, 0xC0, 0, 13, 13, 13},
      {2, 0xE0, 0, 8, 14, 18},  {4, 0xBF, 0, 7, 7, 7},    {4, 0xE0, 0, 9, 14, 19},
      {4, 0xBD, 0x20, 10, 15, 15}, {4, 0xBD, 0xA0, 16, 21, 21}, {4, 0xBD, 0x80, 13, 18, 18},
      // Private stream 1 in an MPEG-2 stream carries its sub-stream bytes too.
      {1, 0xBD, 0x80, 13, 18, 23}, {1, 0xBD, 0xA0, 16, 21, 26},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(::testing::Message() << "type " << r.type << " id " << std::hex << r.id);
    EXPECT_EQ(GetPESHeaderSize(r.id, r.sub, 0, r.type, 0), r.s0);
    EXPECT_EQ(GetPESHeaderSize(r.id, r.sub, 2, r.type, 0), r.s2);
    EXPECT_EQ(GetPESHeaderSize(r.id, r.sub, 3, r.type, 0), r.s3);
  }
  // The P-STD extension adds 3 in DVD headers, not for private stream 2.
  EXPECT_EQ(GetPESHeaderSize(0xE0, 0, 2, 4, 1), 17u);
  EXPECT_EQ(GetPESHeaderSize(0xBF, 0, 0, 4, 1), 7u);
  // MPEG audio with a DTS: the writer writes it, so the size has it.
  EXPECT_EQ(GetPESHeaderSize(0xC0, 0, 3, 4, 0), 19u);
}

TEST(Writers, DvdPesHeader) {
  uint8_t b[64];
  t_PStdInfo rec = {0xE0, 0, 1, 232};
  int n = WritePESHeaderDvd(b, b + 60, 0xE0, 2, 0x1FFFFFFFFull, 0, 0, 2, 1, &rec, nullptr);
  // Fixed part, PTS, P-STD extension and two stuffing bytes.
  ASSERT_EQ(n, 9 + 5 + 3 + 2);
  // The upper two bits announce a PTS alone, and the lowest bit announces the extension that holds
  // the P-STD values.
  EXPECT_EQ(b[7], 0x81);
  EXPECT_EQ(b[8], n - 9);
  EXPECT_EQ(b[9] & 0x0E, 0x0E & 0x06); // PTS bit 32 written as 0
  EXPECT_EQ(b[14], 0x1E);
  // The bits 01, scale 1 and the size 232 in 13 bits: 0x60 0xE8.
  EXPECT_EQ(b[15], 0x60);
  EXPECT_EQ(b[16], 0xE8);
  EXPECT_EQ(b[17], 0xFF);
  EXPECT_EQ(WritePESHeaderDvd(nullptr, b + 60, 0xE0, 2, 0, 0, 0, 0, 0, nullptr, nullptr), 0);
  // Navigation packets keep their fixed lengths.
  EXPECT_EQ(WritePESHeaderDvd(b, b + 60, 0xBF, 0, 0, 0, 1, 0, 0, nullptr, nullptr), 7);
  // The length is 1018 although the pointers span 60 bytes, so for this stream it does not follow
  // from the end pointer.
  EXPECT_EQ(b[4] * 256 + b[5], 0x3FA);
  // Private stream 1: PTS only, then the AC-3 sub-stream header.
  t_SubStreamHeader sh = {2, 0, 0x123, 0, 2};
  // The flags ask for a DTS too, but the result has room for one time stamp, and the flag bits
  // checked below read 2, PTS alone.
  n = WritePESHeaderDvd(b, b + 60, 0xBD, 3, 100, 50, 0x80, 0, 0, nullptr, &sh);
  EXPECT_EQ(n, 9 + 5 + 1 + 3);
  EXPECT_EQ(b[7] >> 6, 2);
  EXPECT_EQ(b[14], 0x80);
  EXPECT_EQ(b[15], 2);
  EXPECT_EQ(b[16], 0x01);
  EXPECT_EQ(b[17], 0x23);
}

TEST(Writers, LpcmSubStreamHeader) {
  uint8_t b[64];
  // Without a sub-stream header the writer fills in default values, so the size stays the same as
  // with one.
  int n = WritePESHeader2(b, b + 60, 0xBD, 0, 0, 0, 0, 0xA0, nullptr);
  EXPECT_EQ(n, 9 + 1 + 6);
  EXPECT_EQ(Bytes(b + 9, 7), (std::vector<uint8_t>{0xA0, 0, 0, 0, 0, 1, 0x80}));
  t_SubStreamHeader sh = {3, 0, 0x0204, 0x25, 2};
  WritePESHeader2(b, b + 60, 0xBD, 0, 0, 0, 0, 0xA1, &sh);
  // The 16-bit member is written high byte first, and 0x25 is cut to 0x05 by its narrower field.
  EXPECT_EQ(Bytes(b + 9, 7), (std::vector<uint8_t>{0xA1, 3, 0x02, 0x04, 0x05, 1, 0x80}));
}

TEST(Writers, VcdPesHeaders) {
  uint8_t b[64];
  // Audio headers all have the same size.
  EXPECT_EQ(WritePESHeaderVcd(b, b + 60, 0xC0, 0, 0, 0, 0), 13);
  // Two buffer bytes and a PTS make 6 + 2 + 5 = 13, and a header without a PTS is brought to the
  // same size.
  EXPECT_EQ(WritePESHeaderVcd(b, b + 60, 0xC0, 2, 7, 0, 0), 13);
  EXPECT_EQ(b[6], 0x40);
  EXPECT_EQ(b[7], 0x20);
  EXPECT_EQ(b[8] >> 4, 2);
  EXPECT_EQ(WritePESHeaderVcd(b, b + 60, 0xE0, 3, 7, 6, 0), 18);
  // Buffer scale 1 with size 46, where the audio header above has scale 0 with size 32.
  EXPECT_EQ(b[6], 0x60);
  EXPECT_EQ(b[7], 0x2E);
  EXPECT_EQ(b[8] >> 4, 3);
  EXPECT_EQ(WritePESHeaderVcd(b, b + 60, 0xBE, 0, 0, 0, 0), 7);
  EXPECT_EQ(WritePESHeaderVcd(b, b + 60, 0xBF, 0, 0, 0, 0), 6);
}

TEST(Writers, RefusesPacketsThatDoNotFit) {
  // Large enough for the 70000-byte packet below, so that its end pointer stays inside the array.
  uint8_t b[80000];
  EXPECT_EQ(WritePESHeader2(b, b + 10, 0xE0, 3, 0, 0, 0, 0, nullptr), 0);
  // The length field has 16 bits, and 70000 - 6 = 69994 is above 65535.
  EXPECT_EQ(WritePESHeader2(b, b + 70000, 0xE0, 0, 0, 0, 0, 0, nullptr), 0);
  EXPECT_EQ(WritePESHeader1(b, b, 0xE0, 0, 0, 0, 0), 0);
  EXPECT_EQ(WritePESHeaderVcd(b, b + 5, 0xE0, 0, 0, 0, 0), 0);
  EXPECT_EQ(WritePESHeader2(nullptr, b + 10, 0xE0, 0, 0, 0, 0, 0, nullptr), 0);
}

TEST(Writers, VcdEndCode) {
  uint8_t b[64];
  std::memset(b, 0xAA, sizeof b);
  uint8_t *end = b + 64;
  // A negative result means the bytes were put in front of the pointer: a 4-byte end code followed
  // by 20 zero bytes.
  EXPECT_EQ(WriteVcdEndCode(end, 0xC0, 1, 1), -24);
  EXPECT_EQ(Bytes(end - 24, 4), (std::vector<uint8_t>{0, 0, 1, 0xB7}));
  EXPECT_EQ(Bytes(end - 20, 20), std::vector<uint8_t>(20, 0));
  // The 24 bytes begin at index 40, so index 39 must still hold the fill value.
  EXPECT_EQ(b[39], 0xAA);
  std::memset(b, 0xAA, sizeof b);
  EXPECT_EQ(WriteVcdEndCode(b, 0xE0, 0, 1), 4);
  EXPECT_EQ(Bytes(b, 5), (std::vector<uint8_t>{0, 0, 1, 0xB7, 0xAA}));
  // With the last argument 0 the end code is left out and the 20 zero bytes remain.
  EXPECT_EQ(WriteVcdEndCode(b + 30, 0xC0, 1, 0), -20);
  EXPECT_EQ(WriteVcdEndCode(nullptr, 0xC0, 1, 1), 0);
}

TEST(Writers, StreamDefaults) {
  struct Row {
    uint32_t id, sub;
    int type;
    uint8_t scale;
    uint16_t size;
    uint32_t pack, rate;
  } rows[] = {
      {0xE0, 0, 1, 1, 232, 2048, 10080000}, {0xC0, 0, 1, 0, 32, 2048, 10080000},
      {0xBD, 0x80, 1, 1, 58, 2048, 10080000}, {0xBF, 0, 4, 1, 2, 2048, 10080000},
      {0xE0, 0, 2, 1, 46, 2352, 1411200},   {0xC0, 0, 2, 0, 32, 2352, 1411200},
      {0xBD, 0x80, 2, 0, 32, 2352, 1411200}, {0xE0, 0, 3, 1, 230, 2352, 2788800},
      {0xC0, 0, 3, 0, 32, 2352, 2788800},   {0xE0, 0, 0, 1, 232, 2048, 10080000},
  };
  // The rates agree with the mux rates used elsewhere, which count 50 bytes per second: 10080000 /
  // 400 = 25200 and 1411200 / 400 = 3528.
  for (const Row &r : rows) {
    // The record starts without values, so the fields compared below must have been filled by the
    // call.
    t_PStdInfo rec;
    uint32_t pack = 0;
    EXPECT_EQ(GetStreamDefaults(r.id, r.sub, r.type, &rec, &pack), r.rate);
    EXPECT_EQ(rec.stream_id, r.id);
    EXPECT_EQ(rec.scale, r.scale) << std::hex << r.id << " type " << r.type;
    EXPECT_EQ(rec.size, r.size) << std::hex << r.id << " type " << r.type;
    EXPECT_EQ(pack, r.pack);
  }
  // An unknown type gives rate 0, and both output pointers may be null.
  EXPECT_EQ(GetStreamDefaults(0xE0, 0, 7, nullptr, nullptr), 0u);
}

TEST(Writers, PacketSizeAndStartCode) {
  const uint8_t b[] = {0xFF, 0x00, 0x00, 0x01, 0xE0, 0x01, 0x02, 0x00, 0x00, 0x01};
  EXPECT_EQ(FindStartCode(b, b + sizeof b), b + 1);
  // The length field follows the four bytes of start code and id and reads 01 02, which is 258.
  // With the six bytes before the payload count the packet size is 264; the function gets no end
  // pointer, so it cannot compare this with the data at hand.
  EXPECT_EQ(GetPESPacketSize(b + 1), 0x0102u + 6);
  // A prefix with fewer than 4 bytes before the end is not found.
  EXPECT_EQ(FindStartCode(b + 2, b + sizeof b), nullptr);
  EXPECT_EQ(FindStartCode(b + 7, b + sizeof b), nullptr);
}

} // namespace
