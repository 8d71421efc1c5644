// Frequency tables by dialling code, and the service-name text decoding,
// with BIG5 names judged by iconv.
// judge: iconv
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testutil.h"
#include "tuners/dvb/dvbrecords.h"

// Checks the frequency table lookup and the service text conversions by calling them directly,
// with no controller or device. Value-parameterized tests feed rows of inputs and expected results
// through one body each, while plain tests cover single table entries, refused arguments and field
// bounds. The tests share no state, so they can run in any order.
struct CountCase {
  int code;
  uint32_t entries;
  uint32_t firstKHz;
};

class FreqCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(FreqCount, EntriesAndFirst) {
  uint32_t n = 0;
  const DVBFreqEntry *t = nullptr;
  ASSERT_TRUE(GetDVBFreqTable(GetParam().code, &n, &t));
  EXPECT_EQ(n, GetParam().entries);
  EXPECT_EQ(t[0].FrequencyKHz, GetParam().firstKHz);
}

// Codes without a table of their own, such as 0, 999 and -1, get the 116-entry table instead of a
// failure. Equal rows do not mean equal tables: 49 and 43 agree here but differ in bandwidth at
// index 8.
INSTANTIATE_TEST_SUITE_P(
    Codes, FreqCount,
    ::testing::Values(CountCase{886, 9, 533000}, CountCase{61, 80, 46250}, CountCase{49, 162, 50500},
                      CountCase{43, 162, 50500}, CountCase{45, 162, 50500}, CountCase{30, 162, 50500},
                      CountCase{32, 160, 50500}, CountCase{1, 68, 55250}, CountCase{372, 68, 55250},
                      CountCase{500, 69, 474166}, CountCase{33, 68, 474000}, CountCase{44, 99, 474000},
                      CountCase{852, 99, 474000}, CountCase{36, 61, 49750}, CountCase{972, 62, 50500},
                      CountCase{353, 10, 45750}, CountCase{39, 34, 53750}, CountCase{64, 11, 45250},
                      CountCase{358, 61, 50500}, CountCase{0, 116, 48500}, CountCase{999, 116, 48500},
                      CountCase{-1, 116, 48500}));

TEST(FreqTable, PublishedEntries) {
  // Both are set by each successful lookup, so the checks below always concern the latest call.
  uint32_t n;
  const DVBFreqEntry *t;
  ASSERT_TRUE(GetDVBFreqTable(886, &n, &t));
  EXPECT_EQ(t[0].Channel, 24u);
  EXPECT_EQ(t[0].BandwidthMHz, 6u);
  // Nine entries span channels 24 to 35, so a channel number cannot be worked out from the index.
  EXPECT_EQ(t[8].Channel, 35u);
  EXPECT_EQ(t[8].FrequencyKHz, 599000u);
  ASSERT_TRUE(GetDVBFreqTable(44, &n, &t));
  EXPECT_EQ(t[60].Channel, 51u);
  EXPECT_EQ(t[60].FrequencyKHz, 770166u);
  EXPECT_EQ(t[98].FrequencyKHz, 1018166u);
  ASSERT_TRUE(GetDVBFreqTable(32, &n, &t));
  EXPECT_EQ(t[83].Channel, 84u);
  // Off the raster of its neighbours: halfway between 657833 and 673833 would be 665833. The exact
  // value is expected, so the table cannot be replaced by a formula.
  EXPECT_EQ(t[83].FrequencyKHz, 666000u);
  EXPECT_EQ(t[81].FrequencyKHz, 657833u);
  EXPECT_EQ(t[85].Channel, 86u);
  EXPECT_EQ(t[85].FrequencyKHz, 673833u);
  EXPECT_EQ(t[159].Channel, 160u);
  EXPECT_EQ(t[159].FrequencyKHz, 866167u);
  ASSERT_TRUE(GetDVBFreqTable(49, &n, &t));
  EXPECT_EQ(t[8].Channel, 9u);
  EXPECT_EQ(t[8].BandwidthMHz, 7u);
  EXPECT_EQ(t[12].FrequencyKHz, 473833u);
  EXPECT_EQ(t[161].FrequencyKHz, 866167u);
  EXPECT_EQ(t[161].Channel, 162u);
  ASSERT_TRUE(GetDVBFreqTable(43, &n, &t));
  EXPECT_EQ(t[8].BandwidthMHz, 8u);
  ASSERT_TRUE(GetDVBFreqTable(36, &n, &t));
  EXPECT_EQ(t[7].Channel, 8u);
  // Channel 8 appears twice, at indexes 7 and 8, which is why index 60 is channel 60 and not 61.
  EXPECT_EQ(t[8].Channel, 8u);
  EXPECT_EQ(t[8].FrequencyKHz, 199250u);
  EXPECT_EQ(t[60].Channel, 60u);
  ASSERT_TRUE(GetDVBFreqTable(999, &n, &t));
  // The same frequency as entry 0, so this table is neither sorted nor free of repeats.
  EXPECT_EQ(t[60].FrequencyKHz, 48500u);
  EXPECT_EQ(t[60].BandwidthMHz, 7u);
  EXPECT_EQ(t[115].FrequencyKHz, 529500u + 41 * 7000);
  ASSERT_TRUE(GetDVBFreqTable(61, &n, &t));
  EXPECT_EQ(t[79].FrequencyKHz, 814250u);
  ASSERT_TRUE(GetDVBFreqTable(39, &n, &t));
  EXPECT_EQ(t[11].BandwidthMHz, 8u);
  EXPECT_EQ(t[12].BandwidthMHz, 7u);
  EXPECT_EQ(t[33].FrequencyKHz, 850000u);
}

TEST(FreqTable, NullOutputs) {
  uint32_t n = 77;
  const DVBFreqEntry *t = nullptr;
  EXPECT_FALSE(GetDVBFreqTable(886, nullptr, &t));
  EXPECT_FALSE(GetDVBFreqTable(886, &n, nullptr));
  // A refused call must leave the other output as it was; 77 is only a marker.
  EXPECT_EQ(n, 77u);
  EXPECT_EQ(t, nullptr);
}

// Strings rather than char pointers, because two-byte text holds zero bytes. The result is the
// length in bytes without the terminator.
struct TextCase {
  std::string in, out;
  int result;
};

class Text : public ::testing::TestWithParam<TextCase> {};

TEST_P(Text, Decodes) {
  char field[256];
  std::memset(field, 0, sizeof field);
  const TextCase &c = GetParam();
  EXPECT_EQ(DecodeDVBText(reinterpret_cast<const uint8_t *>(c.in.data()), int(c.in.size()), field),
            c.result);
  EXPECT_EQ(std::string(field, c.out.size()), c.out);
  // Terminated after what was written.
  EXPECT_EQ(field[c.out.size()], 0);
}

// Selector bytes and the marks 0x86 and 0x87 vanish, and 0x8a becomes CR LF, so five bytes AB 8a
// CD give six. In two-byte text the break is e08a; that case returns 8, while its expected string
// also holds the two terminating zeros. Literals such as "\x05" "ABC" are split because the hex
// escape would swallow the letters.
INSTANTIATE_TEST_SUITE_P(
    Cases, Text,
    ::testing::Values(TextCase{"\x05" "ABC", "ABC", 3}, TextCase{"AB\x8a" "CD", "AB\r\nCD", 6},
                      TextCase{"\x86" "Name\x87", "Name", 4},
                      TextCase{std::string("\x11\x00\x41\xe0\x8a\x00\x42", 7),
                               std::string("\x00\x41\x00\x0d\x00\x0a\x00\x42\x00\x00", 10), 8},
                      TextCase{std::string("\x10\x00\x03" "AB", 5), "AB", 2},
                      TextCase{"\x15" "x", "x", 1}));

TEST(Text, RefusesEmptyAndNull) {
  char field[256];
  std::memset(field, 0x55, sizeof field);
  const uint8_t b[1] = {0x41};
  EXPECT_EQ(DecodeDVBText(b, 0, field), -1);
  EXPECT_EQ(DecodeDVBText(nullptr, 1, field), -1);
  EXPECT_EQ(DecodeDVBText(b, 1, nullptr), -1);
  EXPECT_EQ(uint8_t(field[0]), 0x55);
}

TEST(Text, LineBreaksStayInsideTheField) {
  // 255 line breaks would expand to 510 bytes.
  std::string in(255, '\x8a');
  char field[300];
  std::memset(field, 0x55, sizeof field);
  // Zeroes only the 256-byte field; the 0x55 bytes behind it remain as a guard that shows any
  // write past the end.
  std::memset(field, 0, 256);
  const int n = DecodeDVBText(reinterpret_cast<const uint8_t *>(in.data()), 255, field);
  EXPECT_LE(n, 255);
  EXPECT_EQ(field[n], 0);
  EXPECT_EQ(uint8_t(field[256]), 0x55);
  std::string wide = "\x11";
  // 1 + 127 * 2 = 255 input bytes, which would expand to 508. The result may be at most 254,
  // leaving room for a two-byte terminator inside 256.
  for (int i = 0; i < 127; ++i) wide += std::string("\x00\x8a", 2);
  std::memset(field, 0, 256);
  const int w = DecodeDVBText(reinterpret_cast<const uint8_t *>(wide.data()), int(wide.size()), field);
  EXPECT_LE(w, 254);
  EXPECT_EQ(field[w], 0);
  EXPECT_EQ(field[w + 1], 0);
  EXPECT_EQ(uint8_t(field[256]), 0x55);
}

TEST(Text, WideCharToUTF16BE) {
  const wchar_t w[] = {0x4e2d, 0x41, 0x1f600, 0};
  char out[16] = {};
  // A length of -1 converts up to and including the terminating zero, hence 4. Counts and capacity
  // are in 16-bit units, so 8 units fill the 16 bytes.
  EXPECT_EQ(WideCharToUTF16BE(w, -1, out, 8), 4);
  // Each wide character yields one unit holding its low 16 bits: 0x1f600 becomes f600, not a
  // surrogate pair.
  EXPECT_EQ(std::string(out, 8), std::string("\x4e\x2d\x00\x41\xf6\x00\x00\x00", 8));
  // Capacity 0 asks for the number of units needed; a capacity that is too small, as on the next
  // line, gives the number that fit.
  EXPECT_EQ(WideCharToUTF16BE(w, 3, out, 0), 3);
  EXPECT_EQ(WideCharToUTF16BE(w, 3, out, 2), 2);
  // Converting a buffer onto itself is refused with 0.
  EXPECT_EQ(WideCharToUTF16BE(w, 3, reinterpret_cast<char *>(const_cast<wchar_t *>(w)), 8), 0);
}
