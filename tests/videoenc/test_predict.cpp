// Motion-compensated prediction: kernels in every processor form, frame,
// field, 16x8 and dual-prime prediction, the chrominance vector rule and the
// dual-prime vector arithmetic.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "videoenc/predict.h"

namespace {
constexpr int LX = 128, WI = 128, HE = 96; // luma pitch, picture size

struct Frame {
  std::vector<uint8_t> mem[3];
  uint8_t *p[3];
  explicit Frame(unsigned seed) {
    std::mt19937 rng(seed);
    for (int c = 0; c < 3; ++c) {
      const int pitch = c ? LX / 2 : LX, rows = c ? HE / 2 : HE;
      mem[c].assign((size_t)pitch * (rows + 2) + 64, 0);
      p[c] = (uint8_t *)(((uintptr_t)mem[c].data() + 63) & ~(uintptr_t)63);
      for (int i = 0; i < pitch * rows; ++i) p[c][i] = (uint8_t)(rng() % 256);
    }
  }
  int Y(int x, int y) const { return p[0][y * LX + x]; }
  int C(int c, int x, int y) const { return p[c][y * (LX / 2) + x]; }
};

// Half-pel sample of a plane, the decoder's way.
int Sample(const uint8_t *pl, int pitch, int X, int Y) {
  const uint8_t *s = pl + (Y >> 1) * pitch + (X >> 1);
  const int a = s[0], b = s[1], c = s[pitch], d = s[pitch + 1];
  if ((X & 1) && (Y & 1)) return (a + b + c + d + 2) >> 2;
  if (X & 1) return (a + b + 1) >> 1;
  if (Y & 1) return (a + c + 1) >> 1;
  return a;
}

struct Buffers {
  alignas(16) uint8_t y[1024];
  alignas(16) uint8_t cb[1024];
  alignas(16) uint8_t cr[1024];
  uint8_t *d[3] = {y, cb, cr};
  Buffers() {
    std::fill(y, y + 1024, 0);
    std::fill(cb, cb + 1024, 0);
    std::fill(cr, cr + 1024, 0);
  }
};

void FrameEnv(int type) {
  g_Predict = t_PredictEnv();
  g_Predict.pict_type = type;
  g_Predict.pict_struct = FRAME_PICTURE;
  g_Predict.lx = LX;
}
} // namespace

TEST(Predict, KernelFormsMatchPlain) {
  g_Predict = t_PredictEnv();
  const t_PredictFn comp[] = {PredictComponent_mmx, PredictComponent_isse};
  const t_PredictFn copy[] = {CopyPrediction_mmx, CopyPrediction_isse, CopyPrediction_sse2, CopyPrediction_sse3};
  for (int seed = 0; seed < 200; ++seed) {
    std::mt19937 rng(seed);
    Frame f(seed);
    const int w = (seed & 1) ? 16 : 8, h = (seed & 2) ? 16 : ((seed & 4) ? 8 : 4);
    const int x = 16 + (int)(rng() % 64), y = 8 + (int)(rng() % 48);
    const int dx = (int)(rng() % 21) - 10, dy = (int)(rng() % 15) - 7;
    const int avg = rng() & 1;
    Buffers a, b;
    for (int i = 0; i < 1024; ++i) a.y[i] = b.y[i] = (uint8_t)rng();
    PredictComponent_plain(f.p[0], a.y, LX, 16, w, h, x, y, dx, dy, avg);
    for (auto fn : comp) {
      std::copy(b.y, b.y + 1024, a.cb);
      fn(f.p[0], a.cb, LX, 16, w, h, x, y, dx, dy, avg);
      for (int i = 0; i < 1024; ++i) ASSERT_EQ(a.cb[i], a.y[i]) << seed;
    }
    // Against the decoder's sample rule.
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        int p = Sample(f.p[0], LX, 2 * (x + c) + dx, 2 * (y + r) + dy);
        int want = avg ? (b.y[r * 16 + c] + p + 1) >> 1 : p;
        ASSERT_EQ(a.y[r * 16 + c], want);
      }
    Buffers c0;
    for (int i = 0; i < 1024; ++i) c0.y[i] = b.y[i];
    CopyPrediction_plain(f.p[0], c0.y, LX, 16, 16, 16, x, y, dx, dy, avg);
    for (auto fn : copy) {
      Buffers c1;
      for (int i = 0; i < 1024; ++i) c1.y[i] = b.y[i];
      fn(f.p[0], c1.y, LX, 16, 16, 16, x, y, dx, dy, avg);
      for (int i = 0; i < 1024; ++i) ASSERT_EQ(c1.y[i], c0.y[i]) << seed;
    }
  }
}

TEST(Predict, EdgeCasesOfTheRules) {
  Frame f(1);
  FrameEnv(P_TYPE);
  // A not-compensated P macroblock is the co-located block.
  std::vector<mbinfo> mbi(1);
  mbi[0] = mbinfo();
  mbi[0].motion_type = MC_FRAME;
  Buffers b;
  PredictMacroblockPlanes(32, 16, 0, f.p, f.p, b.d, mbi.data());
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) ASSERT_EQ(b.y[r * 16 + c], f.Y(32 + c, 16 + r));
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) ASSERT_EQ(b.cb[r * 8 + c], f.C(1, 16 + c, 8 + r));

  // -3 starts one sample left and averages samples -2 and -1.
  Buffers n;
  PredictComponent_plain(f.p[0], n.y, LX, 16, 16, 1, 40, 10, -3, 0, 0);
  EXPECT_EQ(n.y[0], (f.Y(38, 10) + f.Y(39, 10) + 1) >> 1);

  // Chrominance vectors: luma -1 -> 0 (full pel), -3 -> -1 (half pel).
  for (int v : {-1, -3, 5, 3}) {
    Buffers c;
    mbi[0].mb_type = MB_FORWARD;
    mbi[0].MV[0][0][0] = v;
    mbi[0].MV[0][0][1] = v;
    PredictMacroblockPlanes(32, 32, 0, f.p, f.p, c.d, mbi.data());
    const int cv = v / 2;
    for (int r = 0; r < 8; ++r)
      for (int cc = 0; cc < 8; ++cc)
        ASSERT_EQ(c.cb[r * 8 + cc], Sample(f.p[1], LX / 2, 2 * (16 + cc) + cv, 2 * (16 + r) + cv)) << v;
  }

  // Interpolated B: (f + b + 1) >> 1 of the two predictions.
  Frame g(2);
  FrameEnv(B_TYPE);
  mbi[0] = mbinfo();
  mbi[0].mb_type = MB_FORWARD | MB_BACKWARD;
  mbi[0].motion_type = MC_FRAME;
  mbi[0].MV[0][0][0] = 3;
  mbi[0].MV[0][0][1] = -2;
  mbi[0].MV[0][1][0] = -4;
  mbi[0].MV[0][1][1] = 1;
  Buffers ib;
  PredictMacroblockPlanes(48, 32, 0, f.p, g.p, ib.d, mbi.data());
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      int pf = Sample(f.p[0], LX, 2 * (48 + c) + 3, 2 * (32 + r) - 2);
      int pb = Sample(g.p[0], LX, 2 * (48 + c) - 4, 2 * (32 + r) + 1);
      ASSERT_EQ(ib.y[r * 16 + c], (pf + pb + 1) >> 1);
    }

  // Field prediction in a frame picture: alternate rows, bottom one down;
  // each field from its selected reference field.
  FrameEnv(P_TYPE);
  mbi[0] = mbinfo();
  mbi[0].mb_type = MB_FORWARD;
  mbi[0].motion_type = MC_FIELD;
  mbi[0].mv_field_sel[0][0] = 1; // top from bottom field
  mbi[0].mv_field_sel[1][0] = 0; // bottom from top field
  mbi[0].MV[0][0][0] = 2;
  mbi[0].MV[0][0][1] = 4; // frame units: field vertical 2 half-pels
  mbi[0].MV[1][0][0] = -1;
  mbi[0].MV[1][0][1] = -2;
  Buffers fb;
  PredictMacroblockPlanes(32, 32, 0, f.p, f.p, fb.d, mbi.data());
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 16; ++c) {
      // Field-line picture of the reference: top field row k = frame row 2k.
      int top = Sample(f.p[0] + LX, 2 * LX, 2 * (32 + c) + 2, 2 * (16 + r) + 2);
      int bot = Sample(f.p[0], 2 * LX, 2 * (32 + c) - 1, 2 * (16 + r) - 1);
      ASSERT_EQ(fb.y[(2 * r) * 16 + c], top);
      ASSERT_EQ(fb.y[(2 * r + 1) * 16 + c], bot);
    }
}

// Dual-prime vectors of the standard for both field orders and both field
// parities (values worked out by hand from the rounding rules).
TEST(Predict, DualPrimeVectorFixtures) {
  struct {
    int structure, tff, vx, vy, ex, ey;
    int dmv[2][2];
  } cases[] = {
      // r(a) = (a + (a > 0)) >> 1, t(a) = (3a + (a > 0)) >> 1
      {FRAME_PICTURE, 1, 5, -3, 1, 0, {{4, -3}, {9, -4}}},   // r(5)=3 r(-3)=-2 t(5)=8 t(-3)=-5
      {FRAME_PICTURE, 1, 0, 0, -1, 1, {{-1, 0}, {-1, 2}}},
      {FRAME_PICTURE, 0, 5, -3, 1, 0, {{9, -6}, {4, -1}}},
      {FRAME_PICTURE, 0, -4, 7, 0, -1, {{-6, 9}, {-2, 4}}}, // t(-4)=-6 t(7)=11 r(-4)=-2 r(7)=4
      {TOP_FIELD, 1, 7, 2, 1, -1, {{5, -1}, {5, -1}}},      // r(7)=4 r(2)=1
      {BOTTOM_FIELD, 1, -7, 2, -1, 1, {{-5, 3}, {-5, 3}}},  // r(-7)=-4
  };
  for (auto &c : cases) {
    g_Predict = t_PredictEnv();
    g_Predict.pict_struct = c.structure;
    g_Predict.top_field_first = c.tff;
    int DMV[2][2];
    const int e[2] = {c.ex, c.ey};
    DualPrimeVectors(DMV, e, c.vx, c.vy);
    EXPECT_EQ(DMV[0][0], c.dmv[0][0]) << c.structure << " " << c.vx;
    EXPECT_EQ(DMV[0][1], c.dmv[0][1]) << c.structure << " " << c.vy;
    if (c.structure == FRAME_PICTURE) {
      EXPECT_EQ(DMV[1][0], c.dmv[1][0]);
      EXPECT_EQ(DMV[1][1], c.dmv[1][1]);
    }
  }
}

TEST(Predict, DualPrimeAndFieldPictures) {
  Frame ref(3), cur(4);
  // Frame picture dual prime: same-parity predictions averaged with the
  // opposite-parity ones at DMV.
  FrameEnv(P_TYPE);
  g_Predict.top_field_first = 1;
  std::vector<mbinfo> mbi(1);
  mbi[0] = mbinfo();
  mbi[0].mb_type = MB_FORWARD;
  mbi[0].motion_type = MC_DMV;
  mbi[0].MV[0][0][0] = 3;
  mbi[0].MV[0][0][1] = 4; // field vertical 2
  mbi[0].dmvector[0] = 1;
  mbi[0].dmvector[1] = -1;
  Buffers b;
  PredictMacroblockPlanes(32, 32, 0, ref.p, ref.p, b.d, mbi.data());
  int DMV[2][2];
  DualPrimeVectors(DMV, mbi[0].dmvector, 3, 2);
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 16; ++c) {
      int X = 2 * (32 + c), Y = 2 * (16 + r);
      int tt = Sample(ref.p[0], 2 * LX, X + 3, Y + 2), tb = Sample(ref.p[0] + LX, 2 * LX, X + DMV[0][0], Y + DMV[0][1]);
      int bb = Sample(ref.p[0] + LX, 2 * LX, X + 3, Y + 2), bt = Sample(ref.p[0], 2 * LX, X + DMV[1][0], Y + DMV[1][1]);
      ASSERT_EQ(b.y[2 * r * 16 + c], (tt + tb + 1) >> 1);
      ASSERT_EQ(b.y[(2 * r + 1) * 16 + c], (bb + bt + 1) >> 1);
    }

  // Second field of an I frame coded as P (bottom field): a select naming
  // the top field predicts from the current frame's own first field.
  g_Predict = t_PredictEnv();
  g_Predict.pict_type = P_TYPE;
  g_Predict.pict_struct = BOTTOM_FIELD;
  g_Predict.secondfield = 1;
  g_Predict.lx = LX;
  mbi[0] = mbinfo();
  mbi[0].mb_type = MB_FORWARD;
  mbi[0].motion_type = MC_FIELD;
  mbi[0].mv_field_sel[0][0] = 0;
  mbi[0].MV[0][0][0] = 2;
  mbi[0].MV[0][0][1] = -2;
  Buffers fp;
  PredictMacroblockPlanes(16, 16, 0, ref.p, cur.p, fp.d, mbi.data());
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c)
      ASSERT_EQ(fp.y[(2 * r + 1) * 16 + c], Sample(cur.p[0], 2 * LX, 2 * (16 + c) + 2, 2 * (16 + r) - 2));
  // 16x8: the lower half from its own select and vector, 8 field lines on.
  mbi[0].motion_type = MC_16X8;
  mbi[0].mv_field_sel[1][0] = 1;
  mbi[0].MV[1][0][0] = -3;
  mbi[0].MV[1][0][1] = 1;
  Buffers h8;
  PredictMacroblockPlanes(16, 16, 0, ref.p, cur.p, h8.d, mbi.data());
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 16; ++c) {
      ASSERT_EQ(h8.y[(2 * r + 1) * 16 + c], Sample(cur.p[0], 2 * LX, 2 * (16 + c) + 2, 2 * (16 + r) - 2));
      // same parity (bottom) from the forward frame
      ASSERT_EQ(h8.y[(2 * (r + 8) + 1) * 16 + c], Sample(ref.p[0] + LX, 2 * LX, 2 * (16 + c) - 3, 2 * (24 + r) + 1));
    }
  // A motion type the structure does not allow predicts nothing.
  mbi[0].motion_type = 0;
  Buffers none;
  PredictMacroblockPlanes(16, 16, 0, ref.p, cur.p, none.d, mbi.data());
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(none.y[i], 0);
}
