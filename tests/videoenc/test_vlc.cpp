// Code tables: every table is prefix-free, with its escape and end codes,
// and the codes the macroblock coder relies on are where they should be.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "videoenc/vlc.h"

namespace {
// Codes are turned into strings of '0' and '1', most significant bit first, so that prefix clashes
// become string comparisons and failures are readable. The table tests gather a whole code set,
// add the sign, escape and end codes that belong with it, and hand it to ExpectPrefixFree; further
// checks pin single entries by index. The last test treats the scan orders as permutations and
// checks each transposed order against its plain one. A zero length yields an empty string, a
// prefix of everything, so entries without a code must be left out first.
std::string Bits(uint32_t code, int len) {
  std::string s;
  for (int i = len - 1; i >= 0; i--) s += (code >> i) & 1 ? '1' : '0';
  return s;
}

// No code is a prefix of another (equal codes count as a clash).
void ExpectPrefixFree(const std::vector<std::string> &codes, const char *name) {
  // Ordered pairs are compared, so each code is tried as the prefix of every other; "10" beside
  // "101" fails. The assertion ends only this helper, and the calling test carries on.
  for (size_t i = 0; i < codes.size(); i++)
    for (size_t j = 0; j < codes.size(); j++) {
      if (i == j) continue;
      const std::string &a = codes[i], &b = codes[j];
      ASSERT_FALSE(b.compare(0, a.size(), a) == 0 && a.size() <= b.size())
          << name << ": " << a << " is a prefix of " << b;
    }
}

// Table entries leave out the sign bit that follows the code in the stream, so both signed forms
// are added: "011" becomes "0110" and "0111".
void AddSigned(std::vector<std::string> &v, t_VLC e) {
  v.push_back(Bits(e.code, e.len) + "0");
  v.push_back(Bits(e.code, e.len) + "1");
}

TEST(Vlc, AddressIncrementPrefixFree) {
  std::vector<std::string> v;
  for (auto e : AddrIncTable) v.push_back(Bits(e.code, e.len));
  v.push_back(Bits(ADDRINC_ESCAPE, ADDRINC_ESCAPE_LEN));
  ExpectPrefixFree(v, "B-1");
  // The index is the address increment less one: entry 0 codes an increment of 1, entry 32 one of
  // 33.
  EXPECT_EQ(Bits(AddrIncTable[0].code, AddrIncTable[0].len), "1");
  EXPECT_EQ(Bits(AddrIncTable[32].code, AddrIncTable[32].len), "00000011000");
}

TEST(Vlc, MacroblockTypesPrefixFree) {
  // Codes in use for I, P and B pictures, in that order. Entries of length 0 stand for
  // combinations that have no code.
  const int counts[3] = {2, 7, 11};
  for (int t = 0; t < 3; t++) {
    std::vector<std::string> v;
    for (auto e : MbTypeTable[t])
      if (e.len) v.push_back(Bits(e.code, e.len));
    EXPECT_EQ((int)v.size(), counts[t]);
    ExpectPrefixFree(v, "B-2..4");
  }
  EXPECT_EQ(Bits(MbTypeTable[1][8].code, MbTypeTable[1][8].len), "001");
  EXPECT_EQ(Bits(MbTypeTable[2][12].code, MbTypeTable[2][12].len), "10");
}

TEST(Vlc, PatternMotionDcPrefixFree) {
  std::vector<std::string> cbp;
  for (auto e : CbpTable) cbp.push_back(Bits(e.code, e.len));
  ExpectPrefixFree(cbp, "B-9");
  // Zero motion has no sign bit, so its one-bit code goes in as it is; the other sixteen need both
  // signs.
  std::vector<std::string> mv{Bits(MotionCodeTable[0].code, 1)};
  for (int i = 1; i <= 16; i++) AddSigned(mv, MotionCodeTable[i]);
  ExpectPrefixFree(mv, "B-10");
  ExpectPrefixFree({"0", "10", "11"}, "B-11");
  std::vector<std::string> l, c;
  for (auto e : DcLumTable) l.push_back(Bits(e.code, e.len));
  for (auto e : DcChromTable) c.push_back(Bits(e.code, e.len));
  ExpectPrefixFree(l, "B-12");
  ExpectPrefixFree(c, "B-13");
  // The index is the DC size, so size 2 has the shortest luminance code while size 0 takes three
  // bits.
  EXPECT_EQ(l[2], "01");
  EXPECT_EQ(c[2], "10");
  EXPECT_EQ(l[0], "100");
  EXPECT_EQ(c[0], "00");
}

TEST(Vlc, CoefficientTablesPrefixFree) {
  for (int t = 0; t < 2; t++) {
    std::vector<std::string> v;
    int n = 0;
    for (int run = 0; run < 32; run++)
      for (int level = 1; level <= 40; level++) {
        // A length of 0 means that the pair has no code of its own and needs the escape.
        t_VLC e = CoefCode(t, run, level);
        if (!e.len) continue;
        AddSigned(v, e);
        n++;
      }
    // Counted before the signs are added, so the set holds 222 coefficient strings plus the end
    // and escape codes.
    EXPECT_EQ(n, 111);
    v.push_back(t ? "0110" : "10"); // end of block
    v.push_back(Bits(COEF_ESCAPE, COEF_ESCAPE_LEN));
    ExpectPrefixFree(v, t ? "B-15" : "B-14");
  }
  // A first coefficient of run 0, level 1 is "1s" in table zero; with end of
  // block absent at that point the set stays decodable.
  std::vector<std::string> first{"10", "11"};
  for (int run = 0; run < 32; run++)
    for (int level = 1; level <= 40; level++) {
      // This pair is already present in its short form as "10" and "11"; its usual longer code
      // would begin with "11" and clash.
      if (run == 0 && level == 1) continue;
      t_VLC e = CoefCode(0, run, level);
      if (e.len) AddSigned(first, e);
    }
  first.push_back("000001");
  ExpectPrefixFree(first, "B-14 first");
  // These pin the ends of the level ranges in table zero: run 1 stops at level 18 and run 0 at 40.
  // The lengths leave out the sign bit.
  EXPECT_EQ(CoefCode(0, 1, 18).len, 16);
  EXPECT_EQ(CoefCode(0, 1, 19).len, 0);
  EXPECT_EQ(CoefCode(0, 0, 41).len, 0);
  EXPECT_EQ(CoefCode(0, 31, 1).len, 16);
  EXPECT_EQ(CoefCode(0, 2, 6).len, 0);
}

// The first index picks zigzag or alternate scan, the second the transposed form; values are
// raster positions in an 8x8 block.
TEST(Vlc, ScanOrders) {
  const uint8_t zz[10] = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24};
  const uint8_t zzT[8] = {0, 8, 1, 2, 9, 16, 24, 17};
  const uint8_t alt[8] = {0, 8, 16, 24, 1, 9, 2, 10};
  const uint8_t altT[12] = {0, 1, 2, 3, 8, 9, 16, 17, 10, 11, 4, 5};
  for (int i = 0; i < 10; i++) EXPECT_EQ(ScanOrder[0][0][i], zz[i]);
  for (int i = 0; i < 8; i++) EXPECT_EQ(ScanOrder[0][1][i], zzT[i]);
  for (int i = 0; i < 8; i++) EXPECT_EQ(ScanOrder[1][0][i], alt[i]);
  for (int i = 0; i < 12; i++) EXPECT_EQ(ScanOrder[1][1][i], altT[i]);
  EXPECT_EQ(ScanOrder[0][0][61], 55);
  EXPECT_EQ(ScanOrder[0][0][62], 62);
  EXPECT_EQ(ScanOrder[0][1][60], 61);
  EXPECT_EQ(ScanOrder[0][1][61], 62);
  EXPECT_EQ(ScanOrder[0][1][62], 55);
  EXPECT_EQ(ScanOrder[1][0][61], 47);
  for (int a = 0; a < 2; a++)
    for (int t = 0; t < 2; t++) {
      // Sixty-four values without a repeat, so no position is coded twice.
      bool seen[64] = {};
      for (int i = 0; i < 64; i++) {
        const int p = ScanOrder[a][t][i];
        ASSERT_FALSE(seen[p]);
        seen[p] = true;
        // Transposing swaps row and column: position 1 becomes 8, and 55 (row 6, column 7) becomes
        // 62.
        if (t) EXPECT_EQ(p, 8 * (ScanOrder[a][0][i] % 8) + ScanOrder[a][0][i] / 8);
      }
      EXPECT_EQ(ScanOrder[a][t][63], 63);
    }
}
} // namespace
