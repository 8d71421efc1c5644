// The offered facilities: the text tuning-file reader on Debian's
// dtv-scan-tables, the LNB table, BCD and the local-time adjustment.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <string>

#include "testutil.h"
#include "tuners/dvb/dvbfacilities.h"
#include "tuners/dvb/linuxtvctrl.h"

namespace {
// Checks helpers that need no adapter. LoadTuningFile fills the tuningEntries of the controller it
// is given, first from a folder of real files and then from a short text with known results. The
// lookups, BCD and bit functions are checked on fixed values, and the time adjustment runs one
// test body over a table of cases.
const char *const kLegacy = "/usr/share/dvb/dvb-legacy/dvb-t";

TEST(TuningFile, ReadsTheDvbTFilesOfDtvScanTables) {
  DIR *d = opendir(kLegacy);
  ASSERT_NE(d, nullptr) << "judge missing: dtv-scan-tables (" << kLegacy << ")";
  size_t files = 0, entries = 0, tLines = 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string(kLegacy) + "/" + e->d_name;
    std::ifstream in(path);
    std::string line;
    // Counts the lines the reader should turn into entries; a T2 line is left out because its
    // second character is not a space.
    size_t t = 0;
    while (std::getline(in, line)) t += line.size() > 2 && line[0] == 'T' && line[1] == ' ';
    // A new controller for each file, so the entries counted belong to that file alone.
    CDVBTunerLinuxTVCtrl c(nullptr);
    ASSERT_EQ(LoadTuningFile(&c, path.c_str()), 0) << path;
    EXPECT_EQ(c.tuningEntries.size(), t) << path;
    for (const DVBTuningEntry &x : c.tuningEntries) {
      EXPECT_EQ(x.Type, 2u);
      EXPECT_GT(x.Frequency, 40000000u) << path;
      EXPECT_LE(x.SymbolRateOrBandwidth, 3u);
    }
    ++files;
    entries += c.tuningEntries.size();
    tLines += t;
  }
  closedir(d);
  // Without this an empty folder would pass, as 0 entries equal 0 lines.
  EXPECT_GT(files, 100u);
  EXPECT_EQ(entries, tLines);
}

TEST(TuningFile, LineFormatsAndOtherSystems) {
  tu::TempDir dir;
  const std::string f = dir.file("t");
  // Four of the seven tuning lines give entries: the two full T lines, the S line and the C line.
  // The T2 and S2 lines and the T line with too few fields are dropped.
  const std::string text = "# comment\n\nT 530000000 8MHz 2/3 NONE QAM64 8k 1/8 NONE\n"
                           "T2 602000000 8MHz AUTO AUTO AUTO AUTO AUTO AUTO 0\n"
                           "T 191500000 7MHz 3/4 1/2 QAM16 2k 1/32 4\n"
                           "S 11836000 H 27500000 3/4\nS2 11836000 V 27500000 3/4 AUTO QPSK\n"
                           "C 362000000 6900000 NONE QAM256\nT 1 2\n";
  ASSERT_TRUE(tu::WriteFile(f, text.data(), text.size()));
  CDVBTunerLinuxTVCtrl c(nullptr);
  ASSERT_EQ(LoadTuningFile(&c, f.c_str()), 0);
  ASSERT_EQ(c.tuningEntries.size(), 4u);
  const DVBTuningEntry &a = c.tuningEntries[0];
  EXPECT_EQ(a.Frequency, 530000000u);
  // Keywords are stored as table positions, not as values: 8MHz is 0, 2/3 is 2, QAM64 is 3.
  EXPECT_EQ(a.SymbolRateOrBandwidth, 0u);
  EXPECT_EQ(a.Fec, 2u);
  EXPECT_EQ(a.ModulationOrFecLP, 0u);
  EXPECT_EQ(a.Modulation, 3u);
  EXPECT_EQ(a.TransmissionMode, 1u);
  EXPECT_EQ(a.GuardInterval, 2u);
  EXPECT_EQ(a.Hierarchy, 0u);
  // The line has no inversion field, so this value comes from the reader.
  EXPECT_EQ(a.Inversion, 2u);
  const DVBTuningEntry &b = c.tuningEntries[1];
  EXPECT_EQ(b.SymbolRateOrBandwidth, 1u);
  EXPECT_EQ(b.ModulationOrFecLP, 1u);
  EXPECT_EQ(b.Modulation, 1u);
  EXPECT_EQ(b.TransmissionMode, 0u);
  EXPECT_EQ(b.GuardInterval, 0u);
  EXPECT_EQ(b.Hierarchy, 3u);
  const DVBTuningEntry &s = c.tuningEntries[2];
  EXPECT_EQ(s.Type, 0u);
  // For S lines this is the symbol rate as written, where T lines hold a bandwidth position.
  EXPECT_EQ(s.SymbolRateOrBandwidth, 27500000u);
  EXPECT_EQ(s.Fec, 3u);
  EXPECT_EQ(s.Polarisation, 0u);
  const DVBTuningEntry &k = c.tuningEntries[3];
  EXPECT_EQ(k.Type, 1u);
  EXPECT_EQ(k.Fec, 0u);
  // On a C line this field holds the modulation, on a T line the second code rate.
  EXPECT_EQ(k.ModulationOrFecLP, 5u);
  EXPECT_EQ(LoadTuningFile(&c, nullptr), int(0x80000008u));
  EXPECT_EQ(LoadTuningFile(&c, dir.file("absent").c_str()), int(0x80000008u));
}

TEST(Facilities, LnbBcdBits) {
  ASSERT_NE(EnumLNB(0), nullptr);
  EXPECT_STREQ(EnumLNB(0)->name, "UNIVERSAL");
  EXPECT_EQ(EnumLNB(0)->lowMHz, 9750u);
  EXPECT_EQ(EnumLNB(0)->highMHz, 10600u);
  EXPECT_EQ(EnumLNB(0)->switchMHz, 11700u);
  EXPECT_STREQ(EnumLNB(4)->name, "C-BAND");
  EXPECT_EQ(EnumLNB(4)->lowMHz, 5150u);
  EXPECT_EQ(EnumLNB(5), nullptr);
  // As unsigned, -1 is the largest index, so it must fail like any other index past the end.
  EXPECT_EQ(EnumLNB(unsigned(-1)), nullptr);
  // Each byte holds two decimal digits, the most significant byte first.
  EXPECT_EQ(DecodeBCD32(0x12, 0x34, 0x56, 0x78), 12345678u);
  EXPECT_EQ(DecodeBCD32(0x00, 0x00, 0x00, 0x09), 9u);
  EXPECT_EQ(DecodeBCD32(0x99, 0x99, 0x99, 0x99), 99999999u);
  uint8_t b[2] = {0, 0};
  // Bits count from the lowest of each byte: 9 is byte 1, bit 1, which gives the value 2.
  SetBit(b, 9);
  EXPECT_EQ(b[1], 2);
  EXPECT_EQ(GetBit(b, 9), 1);
  EXPECT_EQ(GetBit(b, 8), 0);
  EXPECT_EQ(LookupTuningKeyword("QAM256", TuningModulationTable(), 6), 5u);
  // Lookup is case-sensitive, and a miss returns the table size, here 6.
  EXPECT_EQ(LookupTuningKeyword("qam256", TuningModulationTable(), 6), 6u);
}

// The offset is in minutes and is subtracted: 10:15 with -480 becomes 18:15.
struct TimeCase {
  DVBDateTime in;
  int offset, flag;
  DVBDateTime out;
};
class LocalTime : public ::testing::TestWithParam<TimeCase> {};
TEST_P(LocalTime, Adjusts) {
  DVBDateTime t = GetParam().in;
  AdjustLocalTime(&t, GetParam().offset, GetParam().flag);
  const DVBDateTime &o = GetParam().out;
  EXPECT_EQ(t.year, o.year);
  EXPECT_EQ(t.month, o.month);
  EXPECT_EQ(t.day, o.day);
  EXPECT_EQ(t.weekday, o.weekday);
  EXPECT_EQ(t.hour, o.hour);
  EXPECT_EQ(t.minute, o.minute);
}
// The weekday steps with the day and wraps from 7 to 1; it is not worked out from the date. With
// flag 1 the offset of -120 moves 22:00 by one hour to 23:00, without it by two, into the next
// day.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalTime,
    ::testing::Values(TimeCase{{2024, 3, 10, 7, 10, 15}, -480, 0, {2024, 3, 10, 7, 18, 15}},
                      TimeCase{{2024, 12, 31, 7, 20, 45}, -480, 0, {2025, 1, 1, 1, 4, 45}},
                      TimeCase{{2024, 2, 28, 3, 23, 50}, -30, 0, {2024, 2, 29, 4, 0, 20}},
                      TimeCase{{2023, 2, 28, 3, 23, 50}, -30, 0, {2023, 3, 1, 4, 0, 20}},
                      TimeCase{{2024, 4, 30, 2, 22, 0}, -120, 1, {2024, 4, 30, 2, 23, 0}},
                      TimeCase{{2024, 4, 30, 2, 22, 0}, -120, 0, {2024, 5, 1, 3, 0, 0}},
                      TimeCase{{2024, 3, 1, 5, 1, 0}, 120, 0, {2024, 2, 29, 4, 23, 0}}));
} // namespace
