// Frame header, bit writer, tables and their look-ups.
#include <gtest/gtest.h>

#include <cstring>

#include "audioenc/common.h"
#include "audioenc/formatBitstream.h"

namespace {

frame_header DefaultHeader() {
  frame_header h;
  std::memset(&h, 0, sizeof(h));
  h.version = 1;
  h.layer = 2;
  h.bitrate_index = 9; // 160 kbit/s
  h.sampling_frequency = 0;
  h.mode = 4; // automatic, written as stereo
  return h;
}

TEST(AencHeader, BitWriterWritesMostSignificantFirst) {
  uint8_t buf[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  bit_stream_struc bs;
  open_bit_writer(&bs, buf, sizeof buf);
  write_bits(&bs, 0xFFF, 12);
  EXPECT_EQ(bits_written(&bs), 12);
  EXPECT_EQ(buf[0], 0xFF);
  // The 12 bits fill byte 0 and the top half of byte 1, and the unused low half reads as zero
  // although the buffer began as 0xAA.
  EXPECT_EQ(buf[1], 0xF0);
  write_bit(&bs, 1);
  // A zero-width write must add no bits, or the next three would land one place off.
  write_bits(&bs, 0, 0);
  write_bits(&bs, 0x5, 3);
  // 0xF0 gains 1 at bit 3 and 101 below it: 0xF0 + 0x08 + 0x05 = 0xFD.
  EXPECT_EQ(buf[1], 0xFD);
  write_bits(&bs, 0x12345678u, 32);
  // The count runs on past the end: 12 + 1 + 0 + 3 + 32 = 48, though the buffer holds 32 bits.
  EXPECT_EQ(bits_written(&bs), 48);
  EXPECT_EQ(buf[2], 0x12);
  EXPECT_EQ(buf[3], 0x34);
  EXPECT_TRUE(bs.overflow) << "bytes past the capacity must be flagged";
}

TEST(AencHeader, BitWriterNeverWritesPastCapacity) {
  uint8_t buf[8];
  std::memset(buf, 0x77, sizeof buf);
  bit_stream_struc bs;
  // The stated capacity is 3 of 8 bytes, so bytes 3 to 7 act as a guard that must keep 0x77.
  open_bit_writer(&bs, buf, 3);
  for (int i = 0; i < 20; ++i)
    write_bits(&bs, 0xFFFFFFFFu, 32);
  EXPECT_EQ(bits_written(&bs), 640);
  EXPECT_EQ(buf[2], 0xFF);
  for (int i = 3; i < 8; ++i)
    EXPECT_EQ(buf[i], 0x77) << i;
  EXPECT_TRUE(bs.overflow);
}

TEST(AencHeader, DefaultHeaderBytes) {
  // Byte 1 ends in the version bit, two layer bits and a protection bit that is 0 when a CRC
  // follows, hence 0xFD without and 0xFC with it. Byte 2 is index 9 in the top four bits, then the
  // rate index and padding: 0x90, or 0x92 when padded.
  struct Case {
    int padding, protection;
    uint8_t bytes[4];
  } cases[] = {
      {0, 0, {0xFF, 0xFD, 0x90, 0x00}},
      {1, 0, {0xFF, 0xFD, 0x92, 0x00}},
      {0, 1, {0xFF, 0xFC, 0x90, 0x00}},
  };
  for (const Case &c : cases) {
    frame_header h = DefaultHeader();
    h.padding = c.padding;
    h.error_protection = c.protection;
    frame_params fr;
    std::memset(&fr, 0, sizeof(fr));
    fr.header = &h;
    uint8_t buf[8] = {};
    bit_stream_struc bs;
    open_bit_writer(&bs, buf, sizeof buf);
    write_frame_header(&fr, &bs);
    EXPECT_EQ(bits_written(&bs), 32);
    EXPECT_EQ(0, std::memcmp(buf, c.bytes, 4)) << "padding " << c.padding << " crc " << c.protection;
  }
}

TEST(AencHeader, RateLookups) {
  int32_t v = 7;
  EXPECT_EQ(sample_rate_to_index(11025, &v), -1);
  // A rate that is not found must leave the caller's version alone, so the 7 stays.
  EXPECT_EQ(v, 7);
  struct {
    int hz, index, version;
  } rates[] = {{44100, 0, 1}, {48000, 1, 1}, {32000, 2, 1}, {22050, 0, 0}, {24000, 1, 0}, {16000, 2, 0}};
  for (auto &r : rates) {
    EXPECT_EQ(sample_rate_to_index(r.hz, &v), r.index) << r.hz;
    EXPECT_EQ(v, r.version) << r.hz;
  }
  // A rate between two entries takes the next higher one: 130 lies between 128 and 160, so index
  // 10 comes back. Above the top entry there is nothing to round to, and the result is -1.
  EXPECT_EQ(bitrate_to_index(3, 130, 1), 10);
  EXPECT_EQ(bitrate_table[1][2][10], 160);
  EXPECT_EQ(bitrate_to_index(2, 400, 1), -1);
  EXPECT_EQ(bitrate_to_index(2, 160, 1), 9);
  EXPECT_EQ(bitrate_to_index(1, 448, 1), 14);
  EXPECT_EQ(bitrate_to_index(2, 160, 0), 14);
  EXPECT_EQ(bitrate_to_index(1, 256, 0), 14);
  EXPECT_EQ(bitrate_to_index(4, 128, 1), -1);
}

TEST(AencHeader, JointBound) {
  const int expect[3][4] = {{4, 8, 12, 16}, {4, 8, 12, 16}, {0, 4, 8, 16}};
  for (int l = 1; l <= 3; ++l)
    for (int e = 0; e < 4; ++e)
      EXPECT_EQ(joint_bound_of(l, e), expect[l - 1][e]);
  // Out-of-range input is an error result, not the end of the process.
  EXPECT_EQ(joint_bound_of(0, 0), -1);
  EXPECT_EQ(joint_bound_of(2, 4), -1);
}

TEST(AencHeader, AllocationTableSelection) {
  // The choice goes by bit rate per channel, so 96 kbit/s mono picks the same table as 192 stereo
  // at 48 kHz. Version 0 gives table 4 at either rate tried.
  struct Case {
    int kbits, sf_index, mode, version, table, sblimit;
  } cases[] = {
      {64, 0, 0, 1, 2, 8},    {128, 0, 0, 1, 0, 27},  {256, 0, 0, 1, 1, 30},
      {64, 2, 0, 1, 3, 12},   {160, 0, 4, 1, 0, 27},  {192, 1, 0, 1, 0, 27},
      {96, 1, 3, 1, 0, 27},   {96, 0, 3, 1, 1, 30},   {48, 1, 3, 1, 2, 8},
      {48, 2, 3, 1, 3, 12},   {160, 0, 0, 0, 4, 30},  {8, 2, 3, 0, 4, 30},
  };
  for (const Case &c : cases) {
    frame_header h;
    std::memset(&h, 0, sizeof(h));
    h.version = c.version;
    h.layer = 2;
    h.sampling_frequency = c.sf_index;
    h.mode = c.mode;
    h.bitrate_index = bitrate_to_index(2, c.kbits, c.version);
    frame_params fr;
    std::memset(&fr, 0, sizeof(fr));
    fr.header = &h;
    // No table has number -1, so a match below proves that the call set the field.
    fr.alloc_table = -1;
    derive_frame_params(&fr);
    EXPECT_EQ(fr.alloc_table, c.table) << c.kbits << " kbit/s, rate index " << c.sf_index;
    EXPECT_EQ(fr.sblimit, c.sblimit) << c.kbits;
    // No case uses joint stereo (mode 1), so the bound sits at the subband limit.
    EXPECT_EQ(fr.joint_bound, fr.sblimit);
    EXPECT_EQ(fr.channel_count, c.mode == 3 ? 1 : 2);
  }
}

TEST(AencHeader, AllocationTablesHaveTheirShapes) {
  // nbal per subband and the classes reachable at the top of each table.
  alloc_table_t t;
  // The first index is the subband, the second the allocation code. Entry 0 carries the width of
  // that code: 4 bits give entries up to 15, 3 bits up to 7, 2 bits up to 3. Each later read
  // refills t, so the checks belong to the nearest read above them.
  EXPECT_EQ(read_bit_alloc(0, t), 27);
  EXPECT_EQ(t[0][0].code_bits, 4u);
  EXPECT_EQ(t[0][15].levels, 65535u);
  EXPECT_EQ(t[0][1].levels, 3u);
  EXPECT_EQ(t[0][2].levels, 7u);
  EXPECT_EQ(t[3][2].levels, 5u);
  EXPECT_EQ(t[3][14].levels, 8191u);
  EXPECT_EQ(t[3][15].levels, 65535u);
  EXPECT_EQ(t[11][0].code_bits, 3u);
  EXPECT_EQ(t[11][7].levels, 65535u);
  EXPECT_EQ(t[23][0].code_bits, 2u);
  EXPECT_EQ(t[23][3].levels, 65535u);
  EXPECT_EQ(t[1][1].grouping, 1u);
  // Grouping packs three samples into one code: 3 * 3 * 3 = 27 values need 5 bits, and 9 * 9 * 9 =
  // 729 need 10.
  EXPECT_EQ(t[1][1].code_bits, 5u);
  EXPECT_EQ(t[3][4].grouping, 1u); // 9 levels
  EXPECT_EQ(t[3][4].code_bits, 10u);
  EXPECT_EQ(t[3][3].grouping, 3u); // 7 levels are not grouped
  EXPECT_EQ(read_bit_alloc(1, t), 30);
  EXPECT_EQ(t[29][0].code_bits, 2u);
  EXPECT_EQ(read_bit_alloc(2, t), 8);
  EXPECT_EQ(t[1][15].levels, 32767u);
  EXPECT_EQ(t[2][0].code_bits, 3u);
  EXPECT_EQ(t[7][7].levels, 127u);
  EXPECT_EQ(read_bit_alloc(3, t), 12);
  EXPECT_EQ(t[11][0].code_bits, 3u);
  EXPECT_EQ(read_bit_alloc(4, t), 30);
  EXPECT_EQ(t[3][15].levels, 16383u);
  EXPECT_EQ(t[4][0].code_bits, 3u);
  EXPECT_EQ(t[10][7].levels, 127u);
  EXPECT_EQ(t[11][0].code_bits, 2u);
  EXPECT_EQ(t[29][3].levels, 9u);
  EXPECT_EQ(read_bit_alloc(9, t), 27) << "numbers above 4 give table 0";
}

TEST(AencHeader, PowTwoQuarter) {
  EXPECT_FLOAT_EQ(pow_2_quart(0), 1.0f);
  EXPECT_FLOAT_EQ(pow_2_quart(4), 2.0f);
  EXPECT_FLOAT_EQ(pow_2_quart(-4), 0.5f);
  // Arguments above 200 are held at 200, which is 2 to the power 50.
  EXPECT_FLOAT_EQ(pow_2_quart(250), pow_2_quart(200));
  EXPECT_FLOAT_EQ(pow_2_quart(200), 1125899906842624.0f);
}

TEST(AencHeader, BitMasksAndHelpers) {
  // Width 32 is a case of its own because shifting a 32-bit value by 32 is undefined in C++.
  for (int k = 0; k <= 32; ++k)
    EXPECT_EQ(bit_masks[k], k == 32 ? 0xFFFFFFFFu : ((1u << k) - 1u)) << k;
  uint16_t w[2] = {0x1234, 0xABCD};
  EXPECT_EQ(swap_word_bytes(w, 2), 2);
  EXPECT_EQ(w[0], 0x3412);
  EXPECT_EQ(w[1], 0xCDAB);
  EXPECT_EQ(host_byte_order(), 2);
  void *p = alloc_zeroed(64);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<unsigned char *>(p)[63], 0);
  free_and_clear(&p);
  EXPECT_EQ(p, nullptr);
  // A second call on the cleared pointer must do no harm.
  free_and_clear(&p);
}

TEST(AencHeader, ElementwiseRoutines) {
  float a[5] = {1, -2, 3, -4, 0.5f}, b[5] = {2, 2, 2, 2, 2}, o[5];
  vec_product(a, b, o, 5);
  EXPECT_FLOAT_EQ(o[3], -8.0f);
  int16_t s[5] = {-32768, -1, 0, 1, 32767};
  vec_convert(s, o, 5);
  EXPECT_FLOAT_EQ(o[0], -32768.0f);
  vec_window_convert(s, b, o, 5);
  EXPECT_FLOAT_EQ(o[4], 65534.0f);
  // Entry 1 is (-2) * (-2) + 2 * 2 = 8.
  vec_energy(a, b, o, 5);
  EXPECT_FLOAT_EQ(o[1], 8.0f);
  float m[5];
  int32_t sign[5];
  vec_abs_sign(a, m, sign, 5);
  EXPECT_FLOAT_EQ(m[1], 2.0f);
  EXPECT_EQ(sign[1], 1);
  EXPECT_EQ(sign[0], 0);
  float l[2] = {1, 1}, r[2] = {1, -1};
  // Works in place: l becomes (l + r) / sqrt(2) and r becomes (l - r) / sqrt(2), both from the old
  // values.
  vec_ms_rotate(l, r, 2);
  EXPECT_FLOAT_EQ(l[0], 2 * 0.70710677f);
  EXPECT_FLOAT_EQ(r[0], 0.0f);
  EXPECT_FLOAT_EQ(r[1], 2 * 0.70710677f);
  EXPECT_FLOAT_EQ(vec_sum(a, 5), -1.5f);
  EXPECT_FLOAT_EQ(vec_abs_diff_sum(a, b, 5), 1 + 4 + 1 + 6 + 1.5f);
}

} // namespace
