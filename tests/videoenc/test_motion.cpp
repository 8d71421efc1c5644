// Motion estimation decisions on synthetic pictures: every strategy finds a
// known motion, and the mode rules of frame and field pictures hold.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "platform/cpucheck.h"
#include "videoenc/motion.h"
#include "videoenc/sad.h"
#include "videoenc/search.h"

namespace {
constexpr int W = 192, H = 128, LX = 192;

struct Pic {
  std::vector<uint8_t> mem;
  uint8_t *p;
  Pic() : mem((size_t)LX * (H + 2) + 64, 0) { p = (uint8_t *)(((uintptr_t)mem.data() + 63) & ~(uintptr_t)63); }
  uint8_t &at(int x, int y) { return p[y * LX + x]; }
};

// Smooth texture at (x + ox, y + oy) of an endless pattern: coarse noise
// interpolated over 8 samples, with a little fine detail on top, so that the
// distance falls towards the true vector like that of a real picture.
void Texture(Pic &pic, int ox, int oy, unsigned seed = 11) {
  static std::vector<int> coarse, fine;
  if (coarse.empty()) {
    std::mt19937 rng(seed);
    coarse.resize(64 * 64);
    fine.resize(512 * 512);
    for (auto &v : coarse) v = (int)(rng() % 200) + 28;
    for (auto &v : fine) v = (int)(rng() % 17) - 8;
  }
  for (int y = 0; y < H + 2; ++y)
    for (int x = 0; x < LX; ++x) {
      const int X = x + ox + 256, Y = y + oy + 256;
      const int cx = X >> 3, cy = Y >> 3, fx = X & 7, fy = Y & 7;
      auto C = [&](int a, int b) { return coarse[(size_t)(b & 63) * 64 + (a & 63)]; };
      const int top = C(cx, cy) * (8 - fx) + C(cx + 1, cy) * fx;
      const int bot = C(cx, cy + 1) * (8 - fx) + C(cx + 1, cy + 1) * fx;
      int v = (top * (8 - fy) + bot * fy) / 64 + fine[(size_t)(Y & 511) * 512 + (X & 511)];
      pic.at(x, y) = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

void SetupSeq(int range, int M, int frame_pred = 1, uint32_t features = 0) {
  g_MotionEnv = t_MotionEnv();
  t_MotionEnv &e = g_MotionEnv;
  e.width = W;
  e.height = H;
  e.height2 = H;
  e.lx = LX;
  e.mb_width = W / 16;
  e.M = M;
  e.N = 12;
  e.frame_pred_dct = frame_pred;
  // The strategy flags as the commit sets them from the P ranges.
  e.bPredictiveSearch = range > 7;
  e.bDecimatedSearch = e.bPredictiveSearch ? range > 17 : range > 4;
  e.bHalfPelSearch = range > 2;
  e.bInterpolatedB = e.bPredictiveSearch;
  SetSearchPitches(LX, DecimatedPitchFor(LX));
  ASSERT_TRUE(MotionAllocate((W / 16) * (H / 16), features));
}

void RunPic(int type, Pic &cur, Pic *fwd, Pic *bwd, int range, std::vector<mbinfo> &mbi, int structure = FRAME_PICTURE) {
  g_MotionEnv.pict_type = type;
  g_MotionEnv.pict_struct = structure;
  const int r[2] = {range, range};
  MotionEstimationPlanes(cur.p, cur.p, 0, fwd ? fwd->p : nullptr, bwd ? bwd->p : nullptr, r, r, mbi.data(), 0);
}

bool Interior(int k) {
  const int mw = W / 16, row = k / mw, col = k % mw;
  return row >= 2 && row < H / 16 - 2 && col >= 2 && col < mw - 2;
}
} // namespace

// Every strategy of the range table, frame-only prediction, P then B.
TEST(Motion, EveryStrategyFindsTheMotion) {
  const int vx = 3, vy = -2; // full pels per picture
  for (int range : {2, 4, 6, 12, 24}) {
    for (uint32_t feat : {0u, (uint32_t)(CPU_MMX | CPU_MMXEXT)}) {
      SetupSeq(range, 2, 1, feat);
      if (feat) {
        g_MotionEnv.sad16 = BlockSad16_isse;
        g_MotionEnv.sad8 = BlockSad8_isse;
      }
      Pic i0, b1, p2;
      Texture(i0, 0, 0);
      Texture(b1, vx, vy);
      Texture(p2, 2 * vx, 2 * vy);
      std::vector<mbinfo> mbi((W / 16) * (H / 16));
      RunPic(I_TYPE, i0, nullptr, nullptr, range, mbi);
      for (auto &m : mbi) EXPECT_EQ(m.mb_type, MB_INTRA);
      const int pr = range; // the P picture sees twice the motion
      RunPic(P_TYPE, p2, &i0, nullptr, pr, mbi);
      const bool reach_p = 2 * std::abs(vx) <= range && 2 * std::abs(vy) <= range;
      int found = 0, interior = 0;
      for (size_t k = 0; k < mbi.size(); ++k) {
        if (!Interior((int)k)) continue;
        ++interior;
        if (mbi[k].mb_type == MB_FORWARD && mbi[k].MV[0][0][0] == 4 * vx && mbi[k].MV[0][0][1] == 4 * vy) ++found;
      }
      if (reach_p) EXPECT_EQ(found, interior) << "P range " << range << " feat " << feat;
      // B between them: forward (vx, vy), backward (-vx, -vy).
      RunPic(B_TYPE, b1, &i0, &p2, range, mbi);
      found = 0;
      for (size_t k = 0; k < mbi.size(); ++k) {
        if (!Interior((int)k)) continue;
        const mbinfo &m = mbi[k];
        if (range < 8) EXPECT_NE(m.mb_type, MB_FORWARD | MB_BACKWARD) << range;
        bool f = (m.mb_type & MB_FORWARD) && m.MV[0][0][0] == 2 * vx && m.MV[0][0][1] == 2 * vy;
        bool b = (m.mb_type & MB_BACKWARD) && m.MV[0][1][0] == -2 * vx && m.MV[0][1][1] == -2 * vy;
        if ((m.mb_type & MB_FORWARD ? f : true) && (m.mb_type & MB_BACKWARD ? b : true) && (m.mb_type & 12)) ++found;
      }
      if (std::abs(vx) <= range && std::abs(vy) <= range)
        EXPECT_EQ(found, interior) << "B range " << range << " feat " << feat;
      MotionRelease();
    }
  }
}

TEST(Motion, ZeroVectorIntraAndPreviousEntries) {
  SetupSeq(12, 1);
  Pic a, b;
  Texture(a, 0, 0);
  Texture(b, 0, 0);
  // One macroblock replaced by something unrelated (a scene cut there):
  // flat, so its deviation is far below any matching distance.
  for (int y = 32; y < 48; ++y)
    for (int x = 48; x < 64; ++x) b.at(x, y) = 250;
  std::vector<mbinfo> mbi((W / 16) * (H / 16));
  RunPic(I_TYPE, a, nullptr, nullptr, 12, mbi);
  for (size_t k = 0; k < mbi.size(); ++k) {
    EXPECT_EQ(mbi[k].mb_type, MB_INTRA);
    EXPECT_EQ(mbi[k].dist, BlockMeanDev16_plain(a.p + (k / 12) * 16 * LX + (k % 12) * 16, LX));
  }
  for (auto &m : mbi) m.MV[0][0][0] = 99; // stale values from an older picture
  RunPic(P_TYPE, b, &a, nullptr, 12, mbi);
  const int cut = 2 * 12 + 3;
  for (size_t k = 0; k < mbi.size(); ++k) {
    if ((int)k == cut) {
      EXPECT_EQ(mbi[k].mb_type, MB_INTRA);
      EXPECT_EQ(mbi[k].motion_type, MC_FRAME);
      EXPECT_EQ(mbi[k].MV[0][0][0], 0);
      continue;
    }
    EXPECT_EQ(mbi[k].mb_type, 0) << k; // static: not motion compensated
    EXPECT_EQ(mbi[k].MV[0][0][0], 0);
    EXPECT_EQ(mbi[k].MV[0][0][1], 0);
    EXPECT_EQ(g_Motion.prev_mv[k][0], 0);
    EXPECT_EQ(g_Motion.prev_sad[k], mbi[k].dist);
  }
  EXPECT_EQ(g_Motion.last_ref_was_p, 1);
  MotionRelease();
}

// Frame pictures with field and dual-prime prediction, and field pictures.
TEST(Motion, InterlacedDecisions) {
  // Field-structured motion: the two fields of the current frame move
  // differently, so field prediction beats frame prediction.
  SetupSeq(6, 2, 0);
  Pic a, c;
  Texture(a, 0, 0);
  Pic t1, t2;
  Texture(t1, 2, 0);
  Texture(t2, -2, 0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < LX; ++x) c.at(x, y) = (y & 1) ? t2.at(x, y) : t1.at(x, y);
  std::vector<mbinfo> mbi((W / 16) * (H / 16));
  RunPic(I_TYPE, a, nullptr, nullptr, 6, mbi);
  RunPic(P_TYPE, c, &a, nullptr, 6, mbi);
  int field = 0;
  for (size_t k = 0; k < mbi.size(); ++k)
    if (Interior((int)k) && mbi[k].mb_type == MB_FORWARD && mbi[k].motion_type == MC_FIELD) {
      ++field;
      EXPECT_EQ(mbi[k].MV[0][0][0], 4);
      EXPECT_EQ(mbi[k].MV[1][0][0], -4);
      EXPECT_EQ(mbi[k].mv_field_sel[0][0], 0);
      EXPECT_EQ(mbi[k].mv_field_sel[1][0], 1);
    }
  EXPECT_GT(field, 0);
  MotionRelease();

  // M = 1 allows dual prime; on static content the decisions stay sound
  // and any dual-prime differential lies in -1..1.
  SetupSeq(6, 1, 0);
  Pic m0, m1;
  Texture(m0, 0, 0);
  Texture(m1, 1, 2);
  RunPic(I_TYPE, m0, nullptr, nullptr, 6, mbi);
  RunPic(P_TYPE, m1, &m0, nullptr, 6, mbi);
  for (size_t k = 0; k < mbi.size(); ++k) {
    const mbinfo &m = mbi[k];
    if (m.mb_type == MB_FORWARD && m.motion_type == MC_DMV) {
      EXPECT_LE(std::abs(m.dmvector[0]), 1);
      EXPECT_LE(std::abs(m.dmvector[1]), 1);
    }
    EXPECT_TRUE(m.mb_type == 0 || m.mb_type == MB_FORWARD || m.mb_type == MB_INTRA);
  }
  MotionRelease();

  // Field pictures: a top field of a translated frame finds its vector;
  // the second field of an I frame (ipflag) is always compensated from the
  // first field and never uses dual prime.
  SetupSeq(6, 1, 0);
  g_MotionEnv.height2 = H / 2;
  Pic f0, f1;
  Texture(f0, 0, 0);
  Texture(f1, 2, 2); // two frame lines = one field line
  std::vector<mbinfo> fm((W / 16) * (H / 32));
  g_MotionEnv.pict_type = P_TYPE;
  g_MotionEnv.pict_struct = TOP_FIELD;
  const int r[2] = {6, 6};
  MotionEstimationPlanes(f1.p, f1.p, 0, f0.p, f1.p, r, r, fm.data(), 0);
  int ok = 0, n = 0;
  for (size_t k = 0; k < fm.size(); ++k) {
    const int row = (int)k / 12, col = (int)k % 12;
    if (row < 1 || row > 2 || col < 1 || col > 10) continue;
    ++n;
    const mbinfo &m = fm[k];
    if (m.mb_type == MB_FORWARD && m.motion_type == MC_FIELD && m.mv_field_sel[0][0] == 0 && m.MV[0][0][0] == 4 &&
        m.MV[0][0][1] == 2)
      ++ok;
  }
  EXPECT_EQ(ok, n);
  // Bottom second field of an I frame.
  g_MotionEnv.pict_struct = BOTTOM_FIELD;
  MotionEstimationPlanes(f1.p, f1.p, 1, f0.p, f1.p, r, r, fm.data(), 1);
  for (auto &m : fm) {
    EXPECT_NE(m.motion_type == MC_DMV && m.mb_type == MB_FORWARD, true);
    if (m.mb_type != MB_INTRA) {
      EXPECT_EQ(m.mb_type, MB_FORWARD);
      // Only the top field (the first field) may be referenced.
      EXPECT_EQ(m.mv_field_sel[0][0], 0);
      if (m.motion_type == MC_16X8) EXPECT_EQ(m.mv_field_sel[1][0], 0);
    }
  }
  MotionRelease();
}

// M = 1 after a P reference: the fast predictive search keeps the motion
// and its previous-P entries.
TEST(Motion, FastPredictiveAfterAPReference) {
  SetupSeq(12, 1);
  Pic p0, p1, p2;
  Texture(p0, 0, 0);
  Texture(p1, 4, 3);
  Texture(p2, 8, 6);
  std::vector<mbinfo> mbi((W / 16) * (H / 16));
  RunPic(I_TYPE, p0, nullptr, nullptr, 12, mbi);
  RunPic(P_TYPE, p1, &p0, nullptr, 12, mbi);
  ASSERT_EQ(g_Motion.last_ref_was_p, 1);
  RunPic(P_TYPE, p2, &p1, nullptr, 12, mbi);
  int found = 0, interior = 0;
  for (size_t k = 0; k < mbi.size(); ++k) {
    if (!Interior((int)k)) continue;
    ++interior;
    if (mbi[k].mb_type == MB_FORWARD && mbi[k].MV[0][0][0] == 8 && mbi[k].MV[0][0][1] == 6) ++found;
    EXPECT_EQ(g_Motion.prev_mv[k][0], 4);
    EXPECT_EQ(g_Motion.prev_mv[k][1], 3);
  }
  EXPECT_EQ(found, interior);
  MotionRelease();
}
