// The coding-order planner on its own: for GOP shapes of the accepted range
// and of 1 and 10 s at 23.976 to 59.94 frames/s, both layouts and the end of
// input at every awkward place, the planned order is one a decoder can put
// back into display order, every frame is coded once, and the GOP values
// (f0, temporal references, n, np, nb, closed_gop, motion entries) agree
// with the pictures actually planned.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "videoenc/gopplan.h"
#include "videoenc/m2venccore.h"

namespace {

struct Shape {
  const char *name;
  int N, M;
};

// M as the commit leaves it: at most N, and a divisor of N.
Shape Committed(const char *name, int N, int M) {
  if (M > N) M = N;
  while (N % M) --M;
  return {name, N, M};
}

// GOPs of 1 and 10 s at the standard rates (the planner takes any N; the
// parameter id stops at 20) and the accepted range.
std::vector<Shape> Shapes() {
  std::vector<Shape> v;
  static const struct {
    const char *name;
    double fps;
  } rates[] = {{"23976", 24000.0 / 1001}, {"25", 25}, {"2997", 30000.0 / 1001}, {"50", 50}, {"5994", 60000.0 / 1001}};
  static std::vector<std::string> names; // keeps the names alive
  names.reserve(64);
  for (auto &r : rates)
    for (int secs : {1, 10}) {
      const int N = (int)std::lround(r.fps * secs);
      names.push_back(std::string("fps") + r.name + "_" + std::to_string(secs) + "s");
      v.push_back(Committed(names.back().c_str(), N, 3));
    }
  v.push_back(Committed("N1_M1", 1, 1));
  v.push_back(Committed("N2_M2", 2, 2));
  v.push_back(Committed("N6_M2", 6, 2));
  v.push_back(Committed("N12_M3", 12, 3));
  v.push_back(Committed("N12_M4", 12, 4));
  v.push_back(Committed("N15_M3", 15, 3));
  v.push_back(Committed("N15_M1", 15, 1));
  v.push_back(Committed("N20_M4", 20, 4));
  v.push_back(Committed("N7_M1", 7, 3));
  return v;
}

// The order the encode thread codes when `frames` frames are put: it knows
// the end only once a position wants a frame past it (it meets a marker),
// and then plans that position again.
std::vector<t_PlannedPicture> Order(const t_GopShape &s, int frames) {
  std::vector<t_PlannedPicture> out;
  int known = INT_MAX;
  for (int i = 0; i < known;) {
    const t_PlannedPicture p = PlanPicture(s, i, known);
    if (p.display >= frames) {
      known = frames;
      continue;
    }
    out.push_back(p);
    ++i;
  }
  return out;
}

std::string Str(const std::vector<t_PlannedPicture> &v, size_t max = 40) {
  std::string s;
  for (size_t k = 0; k < v.size() && k < max; ++k)
    s += std::string(s.empty() ? "" : " ") + "?IPB"[v[k].type] + std::to_string(v[k].display);
  return s;
}

void CheckOrder(const t_GopShape &s, int frames) {
  const std::vector<t_PlannedPicture> v = Order(s, frames);
  SCOPED_TRACE("N " + std::to_string(s.N) + " M " + std::to_string(s.M) + " layout " + std::to_string(s.layout) +
               " frames " + std::to_string(frames) + ": " + Str(v));
  ASSERT_EQ((int)v.size(), frames);
  if (frames == 0) return;
  ASSERT_EQ(v[0].type, I_TYPE);
  EXPECT_EQ(v[0].display, 0);

  // A decoder shows a B picture at once and a reference when the next
  // reference arrives: that must give every frame once, in display order.
  std::vector<int> shown;
  int held = -1;
  for (const auto &p : v) {
    if (p.type == B_TYPE) {
      shown.push_back(p.display);
    } else {
      if (held >= 0) shown.push_back(held);
      held = p.display;
    }
  }
  shown.push_back(held);
  for (int n = 0; n < frames; ++n) ASSERT_EQ(shown[n], n) << "display position " << n;

  // GOPs in coding order, each from its I picture.
  int fwd = -1, bwd = -1, bs = 0;
  for (size_t k = 0; k < v.size();) {
    const t_PlannedPicture &I = v[k];
    ASSERT_EQ(I.type, I_TYPE) << "coding position " << k;
    EXPECT_EQ(I.closed_gop, k == 0 ? 1 : 0);
    EXPECT_EQ(I.new_chunk, k == 0 ? 0 : 1);
    if (s.layout) EXPECT_EQ(k % s.N, 0u) << "a GOP of the second layout begins at a multiple of N";
    size_t end = k + 1;
    while (end < v.size() && v[end].type != I_TYPE) ++end;
    int np = 0, nb = 0, first = INT_MAX;
    for (size_t j = k; j < end; ++j) {
      const t_PlannedPicture &p = v[j];
      np += p.type == P_TYPE;
      nb += p.type == B_TYPE;
      if (p.display < first) first = p.display;
      EXPECT_EQ(p.gop_first, I.gop_first) << "coding position " << j;
      EXPECT_EQ(p.temporal_reference, p.display - p.gop_first);
      EXPECT_GE(p.temporal_reference, 0);
      if (p.type == B_TYPE) {
        // Between its two references, with the entry of its distance.
        EXPECT_LT(fwd, p.display);
        EXPECT_LT(p.display, bwd);
        EXPECT_EQ(p.motion_entry, p.display - fwd) << "coding position " << j;
        EXPECT_LE(++bs, s.M - 1);
      } else {
        if (p.type == P_TYPE) EXPECT_EQ(p.motion_entry, 0);
        EXPECT_GT(p.display, bwd);
        EXPECT_LE(p.display - bwd, s.M) << "coding position " << j;
        fwd = bwd;
        bwd = p.display;
        bs = 0;
      }
    }
    EXPECT_EQ(I.gop_first, first) << "f0 is the first picture of its GOP in display";
    const int n = (int)(end - k);
    const int full = (!s.layout && k == 0) ? s.N - s.M + 1 : s.N;
    if (end < v.size()) {
      // A whole GOP: its size and counts are the ones planned.
      EXPECT_EQ(n, full) << "GOP at coding position " << k;
      EXPECT_EQ(I.gop_pictures, n);
      EXPECT_EQ(I.gop_p, np);
      EXPECT_EQ(I.gop_b, nb);
    } else {
      // The last GOP may be cut short by an end not yet known.
      EXPECT_LE(n, I.gop_pictures);
      EXPECT_LE(I.gop_pictures, full);
      EXPECT_EQ(I.gop_p + I.gop_b + 1, I.gop_pictures);
    }
    if (s.layout && k == 0) EXPECT_EQ(nb, 0) << "the first GOP of the second layout has no B picture";
    k = end;
  }
}

class GopPlan : public ::testing::TestWithParam<std::tuple<int, Shape>> {};

TEST_P(GopPlan, OrderDecodesAndAgreesWithItsGops) {
  const int layout = std::get<0>(GetParam());
  const Shape sh = std::get<1>(GetParam());
  const t_GopShape s{sh.N, sh.M, layout};
  const int N = sh.N, M = sh.M;
  for (int frames : {0, 1, 2, M, M + 1, N - 1, N, N + 1, N + M - 1, 2 * N - M, 2 * N, 2 * N + 1, 3 * N + M - 1,
                     5 * N + 2})
    if (frames >= 0) CheckOrder(s, frames);
}

INSTANTIATE_TEST_SUITE_P(Shapes, GopPlan, ::testing::Combine(::testing::Values(0, 1), ::testing::ValuesIn(Shapes())),
                         [](const ::testing::TestParamInfo<std::tuple<int, Shape>> &i) {
                           return std::string("layout") + std::to_string(std::get<0>(i.param)) + "_" +
                                  std::get<1>(i.param).name;
                         });

std::string Coded(int layout, int N, int M, int frames) { return Str(Order({N, M, layout}, frames), 1000); }

// Orders written out by hand for the shapes a reader checks first.
TEST(GopPlanOrders, ByHand) {
  EXPECT_EQ(Coded(0, 15, 3, 9), "I0 P3 B1 B2 P6 B4 B5 P8 B7");
  EXPECT_EQ(Coded(0, 15, 3, 8), "I0 P3 B1 B2 P6 B4 B5 P7");
  EXPECT_EQ(Coded(0, 15, 3, 2), "I0 P1");
  EXPECT_EQ(Coded(0, 15, 3, 30), "I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 P12 B10 B11 I15 B13 B14 P18 B16 B17 P21 B19 B20 "
                                 "P24 B22 B23 P27 B25 B26 I29 B28");
  EXPECT_EQ(Coded(1, 15, 3, 21), "I0 P1 P2 P3 P4 P5 P6 P7 P8 P9 P10 P11 P12 P13 P14 I17 B15 B16 P20 B18 B19");
  EXPECT_EQ(Coded(0, 1, 1, 3), "I0 I1 I2");
  // N 12, M 3, 24 frames: the second GOP begins at coding position 10 with
  // the I picture of display 12, temporal reference 2; a third GOP of two
  // pictures (np 0, nb 1) follows.
  const auto v = Order({12, 3, 0}, 24);
  ASSERT_EQ(v.size(), 24u);
  EXPECT_EQ(v[10].type, I_TYPE);
  EXPECT_EQ(v[10].display, 12);
  EXPECT_EQ(v[10].temporal_reference, 2);
  EXPECT_EQ(v[22].type, I_TYPE);
  EXPECT_EQ(v[22].display, 23);
  EXPECT_EQ(v[22].gop_p, 0);
  EXPECT_EQ(v[22].gop_b, 1);
  // The first GOP: N - M + 1 pictures, np 4 and nb 8 at N 15, M 3.
  const auto w = Order({15, 3, 0}, 40);
  EXPECT_EQ(w[0].gop_pictures, 13);
  EXPECT_EQ(w[0].gop_p, 4);
  EXPECT_EQ(w[0].gop_b, 8);
  EXPECT_EQ(w[13].gop_p, 4);
  EXPECT_EQ(w[13].gop_b, 10);
}

} // namespace
