// Motion vector searches: known translations, windows at the corners, the
// tie order, the shortcuts; the picture kernels in every processor form.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/cpucheck.h"
#include "videoenc/sad.h"
#include "videoenc/search.h"

namespace {
// The pitch is 64 more than the width, so a read one column right of the picture stays in the same
// row. The size makes 16 by 10 macroblocks, which the neighbour table in FindsKnownTranslations
// relies on.
constexpr int W = 256, Hh = 160, LX = 320; // pitch a multiple of 64

// Owns zeroed memory and an aligned pointer into it. The pointer is set once from this object's
// own vector, so hand a Plane on by reference: a copy's pointer would still lead into the first
// one's memory. The two default extra rows leave room for reads just below the picture.
struct Plane {
  std::vector<uint8_t> mem;
  uint8_t *p;
  explicit Plane(int rows = Hh + 2) : mem((size_t)rows * LX + 64) {
    // Rounds up to the next multiple of 64, for example from 0x1005 to 0x1040. That skips at most
    // 63 bytes, which the 64 spare bytes cover.
    p = (uint8_t *)(((uintptr_t)mem.data() + 63) & ~(uintptr_t)63);
  }
  uint8_t &at(int x, int y) { return p[y * LX + x]; }
};

// A smooth random texture: distinct enough that a wrong vector costs.
void Texture(Plane &pl, unsigned seed) {
  std::mt19937 rng(seed);
  // The noise grid is larger than the wrap lengths below: the highest start column is 259 and the
  // 3 x 3 window reaches 261, within 264; rows reach at most 163 within 168.
  std::vector<int> n((size_t)(W + 8) * (Hh + 8));
  for (auto &v : n) v = (int)(rng() % 256);
  for (int y = 0; y < Hh + 2; ++y)
    for (int x = 0; x < LX; ++x) {
      int xs = x % (W + 4), ys = y % (Hh + 4), s = 0;
      for (int dy = 0; dy < 3; ++dy)
        for (int dx = 0; dx < 3; ++dx) s += n[(size_t)(ys + dy) * (W + 8) + xs + dx];
      // Nine samples of at most 255 sum to 2295, so the mean fits a byte without clamping.
      pl.at(x, y) = (uint8_t)(s / 9);
    }
}

struct Forms {
  const char *name;
  t_BlockSad16Fn sad16;
  t_BlockSad8Fn sad8;
};
// The plain row must stay first: the corner and tie tests take kForms[0] and pass null planes,
// which the plain form alone can interpolate. The sse3 row borrows the isse function for 8-wide
// blocks.
const Forms kForms[] = {{"plain", BlockSad16_plain, BlockSad8_plain},
                        {"mmx", BlockSad16_mmx, BlockSad8_mmx},
                        {"isse", BlockSad16_isse, BlockSad8_isse},
                        {"sse3", BlockSad16_sse3, BlockSad8_isse}};

// Replaces the whole search state, so the neighbour and previous-vector pointers are cleared too.
// Set mbi, prev_mv and prev_sad after this call, not before.
void Env(const Forms &f, int halfpel, int pict_type = P_TYPE) {
  g_Search = t_SearchEnv();
  g_Search.sad16 = f.sad16;
  g_Search.sad8 = f.sad8;
  g_Search.bHalfPelSearch = halfpel;
  g_Search.pict_type = pict_type;
  SetSearchPitches(LX, DecimatedPitchFor(LX));
}
} // namespace

// The plain forms are checked against arithmetic written out here, then the other forms against
// the plain result. Height 33 leaves a last row without a partner for decimation, and height 2 is
// a single pair.
TEST(Search, PictureKernelsEveryFormEveryColumn) {
  InitDistanceTables(CPU_MMX);
  SetSearchPitches(LX, DecimatedPitchFor(LX));
  for (int w : {256, 48, 16}) {
    for (int h : {160, 33, 2}) {
      Plane ref;
      Texture(ref, (unsigned)(w * h));
      Plane h0, v0, d0;
      HalfPelPlanes_plain(ref.p, h0.p, v0.p, d0.p, w, h);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          // Neighbours past the right or bottom edge are replaced by the edge sample. In the
          // bottom right corner all four are equal, so the diagonal value is (4a + 2) >> 2 = a.
          int a = ref.at(x, y), b = ref.at(x + 1 < w ? x + 1 : x, y);
          int c = ref.at(x, y + 1 < h ? y + 1 : y), d = ref.at(x + 1 < w ? x + 1 : x, y + 1 < h ? y + 1 : y);
          ASSERT_EQ(h0.at(x, y), (a + b + 1) >> 1);
          ASSERT_EQ(v0.at(x, y), (a + c + 1) >> 1);
          ASSERT_EQ(d0.at(x, y), (a + b + c + d + 2) >> 2);
        }
      for (auto fn : {HalfPelPlanes_mmx, HalfPelPlanes_isse}) {
        Plane h1, v1, d1;
        fn(ref.p, h1.p, v1.p, d1.p, w, h);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            ASSERT_EQ(h1.at(x, y), h0.at(x, y)) << w << "x" << h << " " << x << "," << y;
            ASSERT_EQ(v1.at(x, y), v0.at(x, y));
            ASSERT_EQ(d1.at(x, y), d0.at(x, y));
          }
      }
      const int dl = DecimatedPitchFor(LX);
      // The tallest picture decimates to 80 rows, so 100 are enough.
      std::vector<uint8_t> dec0((size_t)dl * 100), dec1(dec0.size()), dec2(dec0.size());
      Decimate2x2_plain(ref.p, dec0.data(), w, h);
      Decimate2x2_mmx(ref.p, dec1.data(), w, h);
      Decimate2x2_isse(ref.p, dec2.data(), w, h);
      for (int y = 0; 2 * y < h; ++y)
        for (int x = 0; 2 * x < w; ++x) {
          // Rows are averaged first and then combined, rounding up both times. Samples 0, 1 over
          // 0, 0 give A = 1, B = 0 and a result of 1, while one rounded mean of all four would
          // give 0.
          int A = (ref.at(2 * x, 2 * y) + ref.at(2 * x + 1, 2 * y) + 1) >> 1;
          int B = (ref.at(2 * x, 2 * y + 1) + ref.at(2 * x + 1, 2 * y + 1) + 1) >> 1;
          // With 33 rows, output row 16 has just source row 32, which then counts twice. The
          // widths are even, so columns need no such case.
          if (2 * y + 1 >= h) B = A;
          ASSERT_EQ(dec0[(size_t)y * dl + x], (A + B + 1) >> 1);
          ASSERT_EQ(dec1[(size_t)y * dl + x], dec0[(size_t)y * dl + x]);
          ASSERT_EQ(dec2[(size_t)y * dl + x], dec0[(size_t)y * dl + x]);
        }
    }
  }
}

// The current picture is the reference moved by a known vector (in half
// pels, read from the half-pel planes); interior macroblocks must find it.
TEST(Search, FindsKnownTranslations) {
  InitDistanceTables(CPU_MMX);
  SetSearchPitches(LX, DecimatedPitchFor(LX));
  Plane ref;
  Texture(ref, 7);
  Plane H, V, D;
  HalfPelPlanes_plain(ref.p, H.p, V.p, D.p, W, Hh);
  const int dl = DecimatedPitchFor(LX);
  std::vector<uint8_t> dref((size_t)dl * Hh), dcur((size_t)dl * Hh);
  Decimate2x2_plain(ref.p, dref.data(), W, Hh);
  // Units are half pels: 6, -4 means three pels right and two up, while odd components fall
  // between samples. The vectors reaching 10 and 22 skip the small full searches and exercise the
  // wider ones.
  const int vecs[][2] = {{6, -4}, {-3, 5}, {1, 0}, {-10, -7}, {0, 2}, {22, 12}};
  for (auto &v : vecs) {
    Plane cur;
    // cur(x, y) = reference at half-pel (2x + vx, 2y + vy)
    for (int y = 0; y < Hh; ++y)
      for (int x = 0; x < W; ++x) {
        int X = 2 * x + v[0], Y = 2 * y + v[1];
        // Positions outside the reference become black. The block under test never includes them:
        // the longest vector moves it 11 pels, so its last column is 96 + 15 + 11 = 122.
        if (X < 0 || Y < 0 || X > 2 * (W - 1) || Y > 2 * (Hh - 1)) {
          cur.at(x, y) = 0;
          continue;
        }
        // The low bit of a coordinate selects the plane and the shift gives the sample. For vector
        // -3, 5 at pixel 96, 64 the position is 189, 133: both odd, so the diagonal plane is read
        // at 94, 66.
        const Plane &pl = (X & 1) ? ((Y & 1) ? D : H) : ((Y & 1) ? V : ref);
        cur.at(x, y) = pl.p[(Y >> 1) * LX + (X >> 1)];
      }
    Decimate2x2_plain(cur.p, dcur.data(), W, Hh);
    for (const Forms &f : kForms) {
      Env(f, 1);
      const int i = 96, j = 64; // interior macroblock
      const uint8_t *blk = cur.p + j * LX + i;
      int x, y, d;
      // Eight half pels are four full pels, the radius of the smaller search below.
      const int full = std::abs(v[0]) <= 8 && std::abs(v[1]) <= 8;
      // Exhaustive with planes (ranges 4 and 8 walk the rings).
      if (full) {
        // The search returns absolute half-pel positions, so the vector is the result minus twice
        // the block position. The distance must be exactly 0 because the block was copied from
        // these same planes.
        d = FullSearch(ref.p, blk, LX, i, j, 8, 8, 16, W, Hh, &x, &y, H.p, V.p, D.p, 0);
        EXPECT_EQ(x - 2 * i, v[0]) << f.name;
        EXPECT_EQ(y - 2 * j, v[1]) << f.name;
        EXPECT_EQ(d, 0) << f.name;
      }
      // Without planes only the plain form interpolates.
      if (full && f.sad16 == BlockSad16_plain) {
        d = FullSearch(ref.p, blk, LX, i, j, 4, 4, 16, W, Hh, &x, &y, nullptr, nullptr, nullptr, 0);
        EXPECT_EQ(x - 2 * i, v[0]);
        EXPECT_EQ(y - 2 * j, v[1]);
      }
      // Half resolution then +-1 refinement, as motion estimation runs it.
      {
        int cx, cy;
        // The block pointer is in half-resolution samples, but position, range and result are in
        // full-resolution pels. The result therefore goes straight in as the next search centre,
        // while the block pointer stays at i, j.
        FullSearchHalfRes(dref.data(), dcur.data() + (j / 2) * dl + i / 2, dl, i, j, 26, 26, 16, W, Hh,
                          &cx, &cy);
        d = FullSearch(ref.p, blk, LX, cx, cy, 1, 1, 16, W, Hh, &x, &y, H.p, V.p, D.p, 0);
        EXPECT_EQ(x - 2 * i, v[0]) << f.name << " halfres";
        EXPECT_EQ(y - 2 * j, v[1]) << f.name << " halfres";
      }
      // Predictive: with the neighbours holding the true vector.
      {
        std::vector<mbinfo> mbi(16 * 10);
        for (auto &r : mbi) {
          r = mbinfo();
          r.motion_type = MC_FRAME;
          r.MV[0][0][0] = v[0];
          r.MV[0][0][1] = v[1];
        }
        // The state borrows this vector, and later prev_mv and prev_sad, which end with this
        // block. Env must run again before another search so that it does not follow the old
        // pointers.
        g_Search.mbi = mbi.data();
        g_Search.mb_width = 16;
        // Macroblock index in raster order: row 4 of 16 columns plus column 6 gives 70.
        const int k = (j / 16) * 16 + i / 16;
        // The predictive searches take the distance at zero displacement from the caller. The
        // value 65536 lies above the largest possible 16 x 16 sum, 256 * 255 = 65280.
        int sad0 = f.sad16(ref.p + j * LX + i, blk, LX, 0, 0, 16, 65536);
        d = PredictiveSearch(ref.p, blk, LX, i, j, 24, 24, 16, W, Hh, sad0, &x, &y, H.p, V.p, D.p, k, 0);
        EXPECT_EQ(x - 2 * i, v[0]) << f.name << " predictive";
        EXPECT_EQ(y - 2 * j, v[1]) << f.name << " predictive";
        // Two ints per macroblock, x then y, seen through prev_mv as an array of pairs. The zeros
        // and 65536 stand for a previous picture with no useful match.
        std::vector<int> pmv(2 * mbi.size(), 0), psad(mbi.size(), 65536);
        g_Search.prev_mv = (int(*)[2])pmv.data();
        g_Search.prev_sad = psad.data();
        g_Search.n_mb = (int)mbi.size();
        if (std::abs(v[0]) <= 30 && std::abs(v[1]) <= 30) {
          d = FastPredictiveSearch(ref.p, blk, LX, i, j, 16, 16, 16, W, Hh, sad0, &x, &y, H.p, V.p, D.p, k, 0);
          if (std::abs(v[0]) <= 32 && std::abs(v[1]) <= 32) {
            EXPECT_EQ(x - 2 * i, v[0]) << f.name << " fast";
            EXPECT_EQ(y - 2 * j, v[1]) << f.name << " fast";
            // The stored vector is in full pels, so doubling it may miss an odd half-pel result by
            // one: for -3, both -1 and -2 pass.
            EXPECT_LE(std::abs(2 * pmv[2 * k] - (x - 2 * i)), 1); // full-pel before refinement
          }
        }
        int cx, cy;
        PredictiveSearchHalfRes(dref.data(), dcur.data() + (j / 2) * dl + i / 2, dl, i, j, 30, 30, 16, W,
                                Hh, &cx, &cy, k, 0);
        d = FullSearch(ref.p, blk, LX, cx, cy, 1, 1, 16, W, Hh, &x, &y, H.p, V.p, D.p, 0);
        EXPECT_EQ(x - 2 * i, v[0]) << f.name << " predictive halfres";
        EXPECT_EQ(y - 2 * j, v[1]) << f.name << " predictive halfres";
      }
    }
  }
}

// The two textures are unrelated, so no particular vector is expected. The checks are that results
// stay where a whole 16 x 16 block fits in the picture, at most 480 across and 288 down in half
// pels.
TEST(Search, CornersAndWindows) {
  InitDistanceTables(0);
  Plane ref, cur;
  Texture(ref, 3);
  Texture(cur, 4);
  Plane H, V, D;
  SetSearchPitches(LX, DecimatedPitchFor(LX));
  HalfPelPlanes_plain(ref.p, H.p, V.p, D.p, W, Hh);
  Env(kForms[0], 1);
  const int corners[][2] = {{0, 0}, {W - 16, 0}, {0, Hh - 16}, {W - 16, Hh - 16}};
  for (auto &c : corners) {
    const uint8_t *blk = cur.p + c[1] * LX + c[0];
    for (int r : {1, 2, 3, 7, 15}) {
      int x, y;
      FullSearch(ref.p, blk, LX, c[0], c[1], r, r, 16, W, Hh, &x, &y, H.p, V.p, D.p, 0);
      EXPECT_GE(x, 0);
      EXPECT_GE(y, 0);
      EXPECT_LE(x, 2 * (W - 16));
      EXPECT_LE(y, 2 * (Hh - 16));
      // A range of r full pels may gain one half-pel step: r = 7 allows 15.
      EXPECT_LE(std::abs(x - 2 * c[0]), 2 * r + 1);
      FullSearch(ref.p, blk, LX, c[0], c[1], r, r, 16, W, Hh, &x, &y, nullptr, nullptr, nullptr, 0);
      EXPECT_GE(x, 0);
      EXPECT_LE(y, 2 * (Hh - 16));
      int sad0 = BlockSad16_plain(ref.p + c[1] * LX + c[0], blk, LX, 0, 0, 16, 65536);
      PredictiveSearch(ref.p, blk, LX, c[0], c[1], r, r, 16, W, Hh, sad0, &x, &y, H.p, V.p, D.p, 0, 0);
      EXPECT_GE(x, 0);
      EXPECT_GE(y, 0);
      EXPECT_LE(x, 2 * (W - 16));
      EXPECT_LE(y, 2 * (Hh - 16));
    }
  }
  // Ranges (0, 0): only the own position, no half-pel stage.
  int x, y;
  FullSearch(ref.p, cur.p + 32 * LX + 32, LX, 32, 32, 0, 0, 16, W, Hh, &x, &y, H.p, V.p, D.p, 0);
  EXPECT_EQ(x, 64);
  EXPECT_EQ(y, 64);
}

TEST(Search, TieOrderAndShortcuts) {
  InitDistanceTables(0);
  SetSearchPitches(LX, DecimatedPitchFor(LX));
  Plane flat, cur;
  for (int y = 0; y < Hh + 2; ++y)
    for (int x = 0; x < LX; ++x) {
      flat.at(x, y) = 50;
      cur.at(x, y) = 60;
    }
  Env(kForms[0], 0);
  int x, y;
  // Raster order, x outer: the first window position wins every tie.
  int d = FullSearch(flat.p, cur.p + 64 * LX + 64, LX, 64, 64, 2, 2, 16, W, Hh, &x, &y, nullptr, nullptr,
                     nullptr, 0);
  // All 256 pixels differ by 10 at any position, so the winner is decided by visiting order alone.
  EXPECT_EQ(d, 2560);
  EXPECT_EQ(x, 2 * 62);
  EXPECT_EQ(y, 2 * 62);
  // Rings: the centre is scored first and keeps every tie; the half-pel
  // stage cannot beat it either.
  Env(kForms[0], 1);
  FullSearch(flat.p, cur.p + 64 * LX + 64, LX, 64, 64, 6, 6, 16, W, Hh, &x, &y, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(x, 128);
  EXPECT_EQ(y, 128);
  // A B-picture zero vector below 512 comes back unrefined.
  Env(kForms[0], 1, B_TYPE);
  // The true distance here is 2560, but 511 is passed in and comes back unchanged, which shows
  // that the shortcut acts on the caller's value without scoring again.
  d = PredictiveSearch(flat.p, cur.p, LX, 16, 16, 10, 10, 16, W, Hh, 511, &x, &y, nullptr, nullptr, nullptr, 0,
                       1);
  EXPECT_EQ(d, 511);
  EXPECT_EQ(x, 32);
  EXPECT_EQ(y, 32);
  // Half resolution: below 128 the own position.
  Plane same;
  // Raising column 40 by one raises decimated column 20 from 50 to 51. The half-size block covers
  // columns 16 to 23, so its distance is small but not zero.
  for (int yy = 0; yy < Hh; ++yy)
    for (int xx = 0; xx < W; ++xx) same.at(xx, yy) = flat.at(xx, yy) + (xx == 40 ? 1 : 0);
  const int dl = DecimatedPitchFor(LX);
  std::vector<uint8_t> a((size_t)dl * Hh), b((size_t)dl * Hh);
  Decimate2x2_plain(flat.p, a.data(), W, Hh);
  Decimate2x2_plain(same.p, b.data(), W, Hh);
  // The odd position 33 maps to half-resolution sample 16, where the block starts, and comes back
  // doubled as 32.
  PredictiveSearchHalfRes(a.data(), b.data() + 16 * dl + 16, dl, 33, 33, 30, 30, 16, W, Hh, &x, &y, 0, 0);
  EXPECT_EQ(x, 32);
  EXPECT_EQ(y, 32);
}

TEST(Search, PredictorsAndDiamonds) {
  std::vector<mbinfo> mbi(9);
  for (auto &r : mbi) r = mbinfo();
  // 3 x 3 macroblocks; k = 4 is the centre.
  mbi[3].motion_type = MC_FRAME;
  // The second MV index selects forward (0) or backward (1), the third x or y. For field motion
  // the first index selects the field. The predictors come out as x, y pairs for left, above and
  // above right.
  mbi[3].MV[0][0][0] = -7;
  mbi[3].MV[0][0][1] = 5;
  mbi[1].motion_type = MC_FIELD; // combines both vectors
  mbi[1].MV[0][0][0] = 4;
  mbi[1].MV[1][0][0] = 7;
  mbi[1].MV[0][1][1] = -9;
  mbi[1].MV[1][1][1] = -4;
  mbi[2].motion_type = MC_FRAME;
  mbi[2].MV[0][1][0] = 11;
  g_Search = t_SearchEnv();
  g_Search.mbi = mbi.data();
  g_Search.mb_width = 3;
  int p[6];
  GetForwardPredictors(4, p);
  // The shift rounds towards minus infinity, so -7 gives -4 where a division would give -3.
  EXPECT_EQ(p[0], -4); // -7 >> 1
  EXPECT_EQ(p[1], 2);
  // Both field vectors are halved first: 4 and 7 become 2 and 3. An odd sum then forces the low
  // bit of the mean to one, so 5 gives 2 | 1 = 3.
  EXPECT_EQ(p[2], (2 + 3) >> 1 | ((2 + 3) & 1)); // c(2, 3) = 3
  EXPECT_EQ(p[3], 0);
  EXPECT_EQ(p[4], 0);
  GetBackwardPredictors(4, p);
  EXPECT_EQ(p[3], ((-5 + -2) >> 1) | ((-5 + -2) & 1)); // -4 | 1 = -3
  EXPECT_EQ(p[4], 5);
  // Absent neighbours: the corner macroblock sees (0, 0) everywhere.
  GetForwardPredictors(0, p);
  for (int n = 0; n < 6; ++n) EXPECT_EQ(p[n], 0);
  // The index above right would be 5 - 3 + 1 = 3, which is the left macroblock of the middle row.
  // Without the column check its vector would leak in as -4, 2.
  GetForwardPredictors(5, p); // right column: no top-right
  EXPECT_EQ(p[4], 0);
  EXPECT_EQ(p[5], 0);

  t_Visited v;
  ClearVisited(&v);
  EXPECT_FALSE(IsVisited(&v, 3, -2));
  MarkVisited(&v, 3, -2);
  EXPECT_TRUE(IsVisited(&v, 3, -2));
  // The swapped pair must stay unmarked, which catches a map that mixes up its two coordinates.
  EXPECT_FALSE(IsVisited(&v, -2, 3));
  MarkVisited(&v, 40, 0); // outside the map: ignored
  EXPECT_FALSE(IsVisited(&v, 40, 0));
}
