// Quantisers and inverse quantisers on both paths, with their tables.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "videoenc/quant.h"
#include "videoenc/transform.h"

namespace {
// The plain quantisers take this matrix row by row, entry 8 * v + u. It is not symmetric (entry 4
// is 26, entry 32 is 22), so a mix-up of rows and columns changes the levels.
const uint16_t kIntra[64] = {8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
                             19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
                             22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
                             26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};
// Holds zeros until a test fills it with 16. A test that passes it must fill it first, because a
// quantiser divides by its entries.
uint16_t kFlat[64];
uint16_t IntraT(int i) { return kIntra[8 * (i % 8) + i / 8]; }

// The quantiser tables are global, so a test holds a Mode for as long as it needs one standard's
// tables. The destructor also runs when an ASSERT leaves the test early and puts the MPEG-2
// default tables back for the next one.
struct Mode {
  Mode(int mpeg1) { BuildQuantTablesFor(nullptr, 0, 0, mpeg1); }
  ~Mode() { BuildQuantTablesFor(nullptr, 0, 0, 0); }
};

TEST(QuantTables, PublishedValues) {
  EXPECT_EQ(NonLinearScale[0], 0);
  EXPECT_EQ(NonLinearScale[1], 1);
  EXPECT_EQ(NonLinearScale[9], 10);
  EXPECT_EQ(NonLinearScale[31], 112);
  // The inverse lookup also accepts scales that have no code of their own: 11 gives code 9, whose
  // scale is 10.
  EXPECT_EQ(NonLinearScaleCode[9], 8);
  EXPECT_EQ(NonLinearScaleCode[91], 29);
  EXPECT_EQ(NonLinearScaleCode[32], 18);
  EXPECT_EQ(NonLinearScaleCode[11], 9);
  EXPECT_EQ(NonLinearScaleCode[112], 31);
  for (int q = 0; q <= 112; q++) {
    const int c = NonLinearScaleCode[q];
    ASSERT_LE(c, 31);
    // Code 0 stands for scale 0, which would mean a division by zero, so a positive scale must not
    // land on it.
    if (q > 0) ASSERT_GE(c, 1);
  }
  // Only this direction is exact. Going from scale to code and back can change the scale, as 11
  // becoming 10 shows.
  for (int c = 0; c < 32; c++) EXPECT_EQ(NonLinearScaleCode[NonLinearScale[c]], c) << c;
  // Recip[d] is 2^RecipShift[d] / d rounded up: 65536 / 3 gives 21846, and 2^21 / 127 gives 16514.
  // Entry 0 has no reciprocal and holds 0.
  EXPECT_EQ(RecipShift[0], 21);
  EXPECT_EQ(Recip[0], 0);
  EXPECT_EQ(RecipShift[1], 14);
  EXPECT_EQ(RecipShift[2], 15);
  EXPECT_EQ(RecipShift[3], 16);
  EXPECT_EQ(RecipShift[4], 16);
  EXPECT_EQ(RecipShift[5], 17);
  EXPECT_EQ(RecipShift[8], 17);
  EXPECT_EQ(RecipShift[65], 21);
  EXPECT_EQ(RecipShift[127], 21);
  EXPECT_EQ(Recip[3], 21846);
  EXPECT_EQ(Recip[127], 16514);
  // With the top bit at 2^14 the reciprocals keep as much precision as a positive signed 16-bit
  // word allows. A value of 32768 would turn negative in a signed multiply.
  for (int d = 1; d < 128; d++) {
    ASSERT_GE(Recip[d], 16384);
    ASSERT_LE(Recip[d], 32767);
  }
  // These are in the transposed order of the fixed-point path: entry 4 is about 2^19 / 22, and 22
  // is kIntra[32], while kIntra[4] is 26.
  const int first[8] = {16384, 23624, 21120, 20267, 23831, 12833, 18630, 17595};
  for (int i = 0; i < 8; i++) EXPECT_EQ(IntraMultiplier[i], first[i]) << i;
  EXPECT_EQ(IntraMultiplier[63], 5186);
  EXPECT_EQ(GainProduct16[0], 16384);
  for (int i = 0; i < 64; i++) EXPECT_DOUBLE_EQ(GainProduct[i], fdct_scale[i / 8] * fdct_scale[i % 8]);
  for (int i = 0; i < 8; i++) EXPECT_NEAR(fdct_scale[i], 1.0 / kFdctGain[i], 1e-8);
}

TEST(QuantPlain, EdgeCases) {
  Mode m(0);
  for (auto &v : kFlat) v = 16;
  int16_t b[64] = {}, o[64];
  // The DC level ignores the scale: 1020 / 8 = 127.5 rounds up to 128.
  b[0] = 1020;
  b[1] = 7;
  QuantIntra_plain(b, o, 0, kIntra, 2);
  EXPECT_EQ(o[0], 128);
  EXPECT_EQ(o[1], 4); // (224 + 8) / 16 = 14, (14 + 2) / 4 = 4
  int16_t n[64] = {};
  // Non-intra levels truncate in the last division. For 7, (224 + 8) / 16 = 14 and 14 / 4 = 3; for
  // -3 the magnitude gives 104 / 16 = 6 and 6 / 4 = 1, then the sign returns.
  n[0] = 7;
  n[1] = -3;
  EXPECT_EQ(QuantNonIntra_plain(n, o, kFlat, 2), 1);
  EXPECT_EQ(o[0], 3);
  EXPECT_EQ(o[1], -1);
  int16_t s[64];
  // Inputs of -1, 0 and 1 all fall in the dead zone: (32 + 8) / 16 = 2 and 2 / 4 = 0. The output
  // still holds 3 and -1 from the call before, so this also proves that zeros are written.
  for (int i = 0; i < 64; i++) s[i] = (int16_t)(i % 3 - 1);
  EXPECT_EQ(QuantNonIntra_plain(s, o, kFlat, 2), 0);
  for (int v : o) EXPECT_EQ(v, 0);
  // Levels are bounded.
  int16_t big[64];
  for (auto &v : big) v = 32767;
  QuantNonIntra_plain(big, o, kFlat, 1);
  EXPECT_EQ(o[5], 2047);
  {
    // The inner Mode lowers the bound from 2047 to 255 for this block only; its destructor brings
    // the MPEG-2 tables back.
    Mode m1(1);
    QuantNonIntra_plain(big, o, kFlat, 1);
    EXPECT_EQ(o[5], 255);
    QuantIntra_plain(big, o, 0, kIntra, 1);
    EXPECT_EQ(o[5], 255);
  }
}

TEST(QuantFixed, DcAndPublishedCases) {
  Mode m(0);
  int16_t b[64] = {}, o[64];
  // The DC coefficient here is twice the plain path's, so 2040 matches 1020 there: (2040 + 8) >> 4
  // = 128.
  b[0] = 2040;
  QuantIntra_sse2(b, o, 0, nullptr, 2);
  EXPECT_EQ(o[0], 128);
  // Rounding works on the magnitude. Shifting the signed value instead would give (-2040 + 8) >> 4
  // = -127.
  b[0] = -2040;
  QuantIntra_sse2(b, o, 0, nullptr, 2);
  EXPECT_EQ(o[0], -128);
  int16_t big[64];
  // The magnitude of -32768 does not fit a signed 16-bit word, so this input shows whether the
  // level is bounded or wraps.
  for (auto &v : big) v = -32768;
  QuantIntra_sse2(big, o, 0, nullptr, 1);
  for (int v : o) ASSERT_GE(v, -2047);
  // With a null matrix the non-intra quantiser works from the multipliers prepared here, so this
  // call must come first and use the same scale.
  PrepareFlatScale(1);
  QuantNonIntra_sse2(big, o, nullptr, 1);
  for (int v : o) ASSERT_GE(v, -2047);
}

// Both paths quantise the same pictures' blocks: the fixed-point levels
// (transposed) differ from the plain ones by at most one, on a minority.
TEST(QuantFixed, LevelsWithinOneOfPlain) {
  for (int mpeg1 = 0; mpeg1 < 2; mpeg1++) {
    Mode m(mpeg1);
    for (auto &v : kFlat) v = 16;
    std::mt19937 rng(11 + mpeg1);
    long total = 0, differ = 0;
    for (int n = 0; n < 3000; n++) {
      // MPEG-1 scales are even, 2 to 62; MPEG-2 runs through 1 to 112.
      const int q = mpeg1 ? 2 * (1 + n % 31) : 1 + n % 112;
      int16_t s[64], p[64], f[64];
      std::uniform_int_distribution<int> d(-128, 127);
      int base = d(rng);
      // A common base plus noise whose spread shrinks with n % 4 gives both busy and nearly flat
      // blocks, clamped to the range of signed 8-bit samples.
      for (int i = 0; i < 64; i++) s[i] = (int16_t)std::max(-128, std::min(127, base + d(rng) / (1 + n % 4)));
      // Both transforms work in place, so each needs its own copy of the samples.
      for (int i = 0; i < 64; i++) p[i] = f[i] = s[i];
      ForwardDct_plain(p);
      ForwardDct_sse2(f);
      int16_t lp[64], lf[64];
      const bool intra = n % 2 == 0;
      if (intra) {
        QuantIntra_plain(p, lp, 0, kIntra, q);
        QuantIntra_sse2(f, lf, 0, nullptr, q);
      } else {
        QuantNonIntra_plain(p, lp, kFlat, q);
        PrepareFlatScale(q);
        QuantNonIntra_sse2(f, lf, nullptr, q);
      }
      for (int v = 0; v < 8; v++)
        for (int u = 0; u < 8; u++) {
          // The fixed-point transform leaves its coefficients transposed, so row v, column u is
          // read at 8 * u + v.
          const int a = lp[8 * v + u], b = lf[8 * u + v];
          ASSERT_LE(std::abs(a - b), 1) << "q " << q << " intra " << intra << " at " << v << "," << u;
          total++;
          differ += a != b;
        }
    }
    printf("mpeg1 %d: %ld of %ld levels differ by one\n", mpeg1, differ, total);
    EXPECT_LT(differ * 5, total);
  }
}

TEST(QuantFixed, LoadedMatricesStayWithinOneOfPlain) {
  uint16_t nim[64], nimT[64], im[64], imT[64];
  for (int i = 0; i < 64; i++) {
    nim[i] = (uint16_t)(1 + (i * 37) % 250); // includes values beyond 127 and below 5
    im[i] = (uint16_t)(8 + (i * 13) % 90);
  }
  // The fixed-point quantisers pair matrix and coefficients index by index, so their matrices must
  // be transposed like their blocks.
  for (int v = 0; v < 8; v++)
    for (int u = 0; u < 8; u++) nimT[8 * u + v] = nim[8 * v + u], imT[8 * u + v] = im[8 * v + u];
  uint16_t mid[64], midT[64];
  for (int i = 0; i < 64; i++) mid[i] = (uint16_t)(10 + (i * 7) % 100);
  for (int v = 0; v < 8; v++)
    for (int u = 0; u < 8; u++) midT[8 * u + v] = mid[8 * v + u];
  struct Set { const uint16_t *m, *mT; } sets[] = {{nim, nimT}, {mid, midT}};
  std::mt19937 rng(5);
  for (auto set : sets) {
    BuildQuantTablesFor(set.mT, 1, 1, 0);
    long total = 0, differ = 0;
    for (int n = 0; n < 2000; n++) {
      const int q = 1 + n % 62;
      int16_t s[64], p[64], f[64], lp[64], lf[64];
      std::uniform_int_distribution<int> d(-128, 127);
      for (int i = 0; i < 64; i++) s[i] = (int16_t)d(rng);
      for (int i = 0; i < 64; i++) p[i] = f[i] = s[i];
      ForwardDct_plain(p);
      ForwardDct_sse2(f);
      if (n % 2) {
        QuantNonIntra_plain(p, lp, set.m, q);
        QuantNonIntra_sse2(f, lf, set.mT, q);
      } else {
        QuantIntra_plain(p, lp, 0, im, q);
        QuantIntra_sse2(f, lf, 0, imT, q);
      }
      for (int v = 0; v < 8; v++)
        for (int u = 0; u < 8; u++) {
          const int a = lp[8 * v + u], b = lf[8 * u + v];
          // A coefficient differs by up to one unit between the paths, which
          // is about 16 / (Q q) levels for a matrix value Q.
          const int Q = n % 2 ? set.m[8 * v + u] : im[8 * v + u];
          // Integer division drops the extra allowance once Q * q exceeds 16. At Q = 8, q = 1 the
          // tolerance is 3; at Q = 1, q = 1 it is 17.
          const int tol = 1 + 16 / (Q * q);
          ASSERT_LE(std::abs(a - b), tol) << "q " << q << " n " << n << " at " << v << "," << u;
          total++;
          differ += a != b;
        }
    }
    EXPECT_LT(differ * 5, total);
  }
  // This test builds its tables without a Mode, so it puts the default ones back itself.
  BuildQuantTablesFor(nullptr, 0, 0, 0);
}

TEST(Dequant, EdgeCasesBothForms) {
  for (auto &v : kFlat) v = 16;
  for (int form = 0; form < 2; form++) {
    auto dqi = form ? DequantIntra_sse2 : DequantIntra_plain;
    auto dqn = form ? DequantNonIntra_sse2 : DequantNonIntra_plain;
    {
      Mode m(0);
      int16_t b[64] = {}, o[64];
      // A level of 1 gives (2 * 1 + 1) * 2 * 16 / 32 = 3. The sum of the block is odd, so MPEG-2
      // mismatch control leaves the last coefficient alone.
      b[0] = 1;
      dqn(b, o, kFlat, 2);
      EXPECT_EQ(o[0], 3);
      EXPECT_EQ(o[63], 0);
      b[0] = 2;
      dqn(b, o, kFlat, 2);
      EXPECT_EQ(o[0], 5);
      EXPECT_EQ(o[63], 0);
      int16_t c[64] = {};
      // The DC level is multiplied by 8, giving 128. That sum is even, so mismatch control flips
      // the lowest bit of the last coefficient to 1.
      c[0] = 16;
      dqi(c, o, 0, kIntra, 2);
      EXPECT_EQ(o[0], 128);
      EXPECT_EQ(o[63], 1);
      int16_t e[64] = {};
      e[5] = -341;
      dqn(e, o, kFlat, 3);
      EXPECT_EQ(o[5], -1024);
    }
    {
      Mode m(1);
      int16_t e[64] = {}, o[64];
      // MPEG-1 has no sum rule; it makes each even value odd by moving it one towards zero. The
      // magnitude 683 * 3 * 16 / 32 truncates to 1024, so -1024 above becomes -1023 here.
      e[5] = -341;
      dqn(e, o, kFlat, 3);
      EXPECT_EQ(o[5], -1023);
      e[5] = 2047;
      dqn(e, o, kFlat, 62);
      EXPECT_EQ(o[5], 2047);
      int16_t c[64] = {};
      c[3] = 8; // 8 * 22 * 2 / 16 = 22 -> 21
      dqi(c, o, 0, kIntra, 2);
      EXPECT_EQ(o[3], 21);
    }
  }
}

// Equality is exact, with no tolerance. Neither form transposes anything: levels and matrix are
// paired index by index, so both take the same arrays.
TEST(Dequant, FixedFormsEqualPlain) {
  std::mt19937 rng(9);
  for (int mpeg1 = 0; mpeg1 < 2; mpeg1++) {
    Mode m(mpeg1);
    for (int n = 0; n < 5000; n++) {
      // The three ranges exercise saturation, middling levels and the very small ones.
      const int lim = n % 3 == 0 ? 2047 : n % 3 == 1 ? 40 : 3;
      std::uniform_int_distribution<int> d(-lim, lim);
      int16_t s[64], a[64], b[64];
      uint16_t mat[64];
      for (int i = 0; i < 64; i++) {
        // Six blocks in seven have values only at every third position, as sparse as real blocks
        // tend to be; the seventh is dense.
        s[i] = (int16_t)(n % 7 ? d(rng) * (i % 3 == 0) : d(rng));
        if (i == 0 && n % 2) s[0] = (int16_t)(s[0] & 255); // intra DC levels of 8-bit precision
        mat[i] = (uint16_t)(1 + (n * 31 + i * 17) % 255);
      }
      const int q = 1 + n % 112;
      if (n % 2) {
        DequantIntra_plain(s, a, 0, mat, q);
        DequantIntra_sse2(s, b, 0, mat, q);
      } else {
        DequantNonIntra_plain(s, a, mat, q);
        DequantNonIntra_sse2(s, b, mat, q);
      }
      for (int i = 0; i < 64; i++) ASSERT_EQ(a[i], b[i]) << n << " " << i;
    }
  }
}

// The plain quantisers against their divisions written out, for every
// scale, random matrices and the whole input range.
TEST(QuantPlain, MatchesItsDivisions) {
  std::mt19937 rng(31);
  for (int mpeg1 = 0; mpeg1 < 2; mpeg1++) {
    Mode m(mpeg1);
    for (int q = 1; q <= 112; q++)
      for (int n = 0; n < 12; n++) {
        uint16_t mat[64];
        int16_t s[64], o[64];
        std::uniform_int_distribution<int> mv(1, 255), d(-32768, 32767), sm(-300, 300);
        for (int i = 0; i < 64; i++) {
          mat[i] = (uint16_t)(n % 3 == 0 ? 16 : mv(rng));
          s[i] = (int16_t)(n % 2 ? d(rng) : sm(rng));
        }
        const int lim = mpeg1 ? 255 : 2047;
        QuantNonIntra_plain(s, o, mat, q);
        for (int i = 0; i < 64; i++) {
          const int Q = mat[i];
          // Two divisions in a row, the first rounded and the second truncated. For 100 with Q =
          // 16 and q = 3: 3208 / 16 = 200, then 200 / 6 = 33. Merging them into one would change
          // some levels.
          const int y = std::min(((32 * std::abs((int)s[i]) + Q / 2) / Q) / (2 * q), lim);
          ASSERT_EQ(o[i], s[i] < 0 ? -y : y) << q << " " << i;
        }
        QuantIntra_plain(s, o, 0, mat, q);
        // Starts at 1 because the DC level does not depend on the matrix or the scale.
        for (int i = 1; i < 64; i++) {
          const int Q = mat[i];
          int y = (32 * std::abs((int)s[i]) + Q / 2) / Q;
          // The added term is about 3/8 of the divisor: q = 4 adds 3 before dividing by 8.
          y = std::min((y + (3 * q + 2) / 4) / (2 * q), lim);
          ASSERT_EQ(o[i], s[i] < 0 ? -y : y) << q << " " << i;
        }
      }
  }
}

// The default-matrix non-intra quantiser against its arithmetic written out.
TEST(QuantFixed, FlatScaleMatchesItsArithmetic) {
  std::mt19937 rng(21);
  for (int mpeg1 = 0; mpeg1 < 2; mpeg1++) {
    Mode m(mpeg1);
    for (int q = 1; q <= 112; q++) {
      PrepareFlatScale(q);
      const int S = RecipShift[q] - 1;
      for (int n = 0; n < 40; n++) {
        const int range = n % 4 == 0 ? 32768 : n % 4 == 1 ? 4000 : n % 4 == 2 ? 300 : 8;
        std::uniform_int_distribution<int> d(-range, range - 1);
        int16_t s[64], o[64];
        for (auto &v : s) v = (int16_t)d(rng);
        // Random draws could miss the two extremes, so they are set by hand.
        if (n == 0) s[3] = -32768, s[4] = 32767;
        const int nz = QuantNonIntra_sse2(s, o, nullptr, q);
        int any = 0;
        for (int i = 0; i < 64; i++) {
          // Bounding the input at 2047 keeps 8 * a at 16376 or less, inside a signed 16-bit word.
          const int a = std::min(std::abs((int)s[i]), 2047);
          // The shift by 16 is the high half of a 16-bit multiply. At q = 1, S is 13 and the
          // second shift is zero, so it does not go negative for any scale tested.
          int y = ((8 * a * NonIntraMul[i]) >> 16) >> (S - 13);
          if (mpeg1) y = std::min(y, 255);
          ASSERT_EQ(o[i], s[i] < 0 ? -y : y) << "q " << q << " i " << i;
          any |= y;
        }
        ASSERT_EQ(nz, any != 0);
      }
    }
  }
}

// The fixed-point intra quantiser against its arithmetic written out.
TEST(QuantFixed, IntraMatchesItsArithmetic) {
  // Models the saturation of signed 16-bit additions.
  auto S16 = [](int v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; };
  std::mt19937 rng(41);
  for (int mpeg1 = 0; mpeg1 < 2; mpeg1++) {
    Mode m(mpeg1);
    for (int q = 1; q <= 112; q++) {
      // R0 is 3/8 of a level at the final shift of sh - 12: for q = 3, sh is 16, R0 is 6 and the
      // shift divides by 16. At q = 1 truncation leaves 1 out of 4.
      const int r = Recip[q], sh = RecipShift[q], R0 = 1536 >> (24 - sh);
      for (int n = 0; n < 30; n++) {
        const int range = n % 3 == 0 ? 32768 : n % 3 == 1 ? 2100 : 60;
        std::uniform_int_distribution<int> d(-range, range - 1);
        int16_t s[64], o[64];
        for (auto &v : s) v = (int16_t)d(rng);
        if (n == 0) s[5] = -32768, s[6] = 32767, s[0] = -32768;
        QuantIntra_sse2(s, o, 0, nullptr, q);
        // The bound matters at the extreme: (32768 + 8) >> 4 = 2048 becomes 2047.
        const int dc = std::min((std::abs((int)s[0]) + 8) >> 4, 2047);
        ASSERT_EQ(o[0], s[0] < 0 ? -dc : dc);
        for (int i = 1; i < 64; i++) {
          const int a = std::min(std::abs((int)s[i]), 2047);
          int t = (8 * a * IntraMultiplier[i]) >> 16;
          t = S16(2 * S16(t + 2));
          t = S16(((t * r) >> 16) + R0);
          int y = t >> (sh - 12);
          if (mpeg1) y = std::min(y, 255);
          ASSERT_EQ(o[i], s[i] < 0 ? -y : y) << "q " << q << " i " << i;
        }
      }
    }
  }
}

TEST(QuantTables, ValidateMatrix) {
  uint16_t m[64];
  for (int i = 0; i < 64; i++) m[i] = (uint16_t)(i * 7);
  // The result counts the entries that had to be changed: the zero at index 0 becomes 1, and the
  // 27 entries from index 37 (259) on are cut to 255. Index 36 holds 252 and stays.
  EXPECT_EQ(ValidateMatrix(m), 1 + 27);
  EXPECT_EQ(m[0], 1);
  EXPECT_EQ(m[63], 255);
}
} // namespace
