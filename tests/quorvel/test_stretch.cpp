// The non-linear stretch effect: the map, its tables and the row routines.
#include "qtest.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace {

// Gives the source position for each of the w destination columns, as computed before any table is
// built.
std::vector<long double> Positions(int w, uint32_t p0, uint32_t p1, uint32_t p2) {
  std::vector<long double> x(w);
  EffectParams p = {{p0, p1, p2}};
  QuorvelStretchPositions(w, p, x.data());
  return x;
}

// Builds a configured stretch effect with one alignment for source and destination. The checks are
// EXPECT because gtest's ASSERT macros return without a value and cannot be used in a function
// that returns one.
std::unique_ptr<CNonlinearStretchEffect> Stretch(uint32_t format, int w, int h, uint32_t p0, uint32_t p1,
                                                 uint32_t p2, int align = 1) {
  std::unique_ptr<CNonlinearStretchEffect> e(new CNonlinearStretchEffect());
  EXPECT_EQ(e->SetFormat(format, w, h, align), 0);
  EXPECT_EQ(e->SetDstAlign(align), 0);
  EffectParams p = {{p0, p1, p2}};
  EXPECT_EQ(e->SetParams(&p), 0);
  return e;
}

TEST(StretchMap, PublishedPositions) {
  auto x = Positions(720, 133, 0, 50);
  // The reference positions have one decimal, hence the tolerance of 0.05.
  EXPECT_NEAR((double)x[419], 438.5, 0.05);
  EXPECT_NEAR((double)x[479], 517.7, 0.05);
  EXPECT_NEAR((double)x[60], 41.6, 0.05);
  EXPECT_NEAR((double)x[660], 678.4, 0.05);
  // Columns 60 and 660 are mirror partners, so their positions add up to the width: 41.6 + 678.4 =
  // 720.
  EXPECT_NEAR((double)(x[60] + x[660]), 720.0, 1e-9);
  auto y = Positions(720, 100, 0, 0);
  EXPECT_EQ((double)y[360], 360.0);
  // The centre scale is 100 / 133 over the linear zone of 145 columns.
  EXPECT_NEAR((double)(x[361] - x[360]), 133.0 / 100, 1e-12);
}

// Checks that columns i and w - i read positions that add up to w.
TEST(StretchMap, MirrorSymmetric) {
  const int widths[] = {720, 352, 1920, 640, 94};
  const uint32_t sets[][3] = {{133, 0, 50}, {100, 0, 0}, {120, 100, 100}, {80, 40, 30}, {133, 100, 0}, {50, 0, 90}};
  for (int w : widths)
    for (const auto &s : sets) {
      auto x = Positions(w, s[0], s[1], s[2]);
      const long double H = w / 2;
      // Counts the pairs that were really compared, so that the skips below cannot leave the test
      // empty.
      int compared = 0;
      // Starts at 1 because the partner of column 0 would be column w, outside the row.
      for (int i = 1; i < w; i++) {
        const long double a = x[i], b = x[w - i];
        // Columns held by the clamp at the centre or the edges are not mirrored.
        if (a <= 0 || a >= w - 1 || b <= 0 || b >= w - 1 || a == H - 1 || a == H || b == H - 1 || b == H)
          continue;
        ASSERT_NEAR((double)(a + b), (double)w, 1e-9) << w << " " << s[0] << "," << s[1] << "," << s[2] << " i " << i;
        compared++;
      }
      EXPECT_GT(compared, w / 2) << w;
    }
}

TEST(StretchMap, SmoothJoinAndEdges) {
  // Outer zones continue the linear zone without a jump and end at the edges.
  auto x = Positions(720, 133, 0, 50);
  for (int i = 1; i < 720; i++) {
    // Positions never run backwards, and a step below 3 source columns rules out a jump where the
    // zones meet.
    EXPECT_GE(x[i], x[i - 1]) << i;
    EXPECT_LT(x[i] - x[i - 1], 3.0L) << i;
  }
  // The first and last columns land within about one and a half pixels of the row's ends, so
  // almost the whole source row stays visible.
  EXPECT_LT(x[0], 1.5L);
  EXPECT_GT(x[719], 717.5L);
}

// Every parameter set, including a zero centre scale and the sets whose
// outer columns have no real root, gives finite positions inside the row
// and table entries inside the row.
TEST(StretchMap, NoNanAnywhere) {
  const int widths[] = {2, 16, 720, 1918, 1920};
  std::vector<uint32_t> p0s;
  for (uint32_t v = 0; v <= 133; v += 7) p0s.push_back(v);
  p0s.push_back(1);
  p0s.push_back(133);
  for (int w : widths)
    for (uint32_t p0 : p0s)
      for (uint32_t p1 : {0u, 37u, 100u})
        for (uint32_t p2 : {0u, 1u, 50u, 99u, 100u}) {
          auto x = Positions(w, p0, p1, p2);
          for (int i = 0; i < w; i++) {
            ASSERT_TRUE(std::isfinite((double)x[i])) << w << " " << p0 << " " << p1 << " " << p2 << " " << i;
            // A position from 0 to w - 1 can be truncated to a column number without leaving the
            // row.
            ASSERT_GE(x[i], 0.0L);
            ASSERT_LE(x[i], (long double)(w - 1));
          }
        }
  // Sets whose outermost columns lie beyond the curve's reach (no real
  // root): they take the row's edge.
  const struct {
    int w;
    uint32_t p0, p1, p2;
  } beyond[] = {{720, 64, 100, 30}, {1918, 63, 90, 30}, {1920, 84, 10, 85}, {16, 53, 50, 5}};
  for (const auto &b : beyond) {
    auto x = Positions(b.w, b.p0, b.p1, b.p2);
    EXPECT_EQ((double)x[0], 0.0) << b.w << " " << b.p0;
    for (int i = 0; i < b.w; i++) ASSERT_TRUE(std::isfinite((double)x[i]));
    const int h = (b.w * 2 / 3 + 2) & ~1; // below the pass-through ratio
    auto e = Stretch(PixI420, b.w, h, b.p0, b.p1, b.p2);
    const size_t n = qt::FrameSize(PixI420, b.w, h, 0);
    // Blending 90 with 90 at weights that sum to 128 gives 90 x 128 >> 7 = 90. The destination
    // starts at 0, so equality also shows that every byte was written.
    std::vector<uint8_t> src(n, 90), dst(n);
    ASSERT_EQ(e->Process(dst.data(), src.data()), 0);
    EXPECT_EQ(dst, src);
  }
  CNonlinearStretchEffect e;
  ASSERT_EQ(e.SetFormat(PixYUY2, 720, 480, 1), 0);
  // A zero centre scale pins each half to its side of the centre: columns below 360 read source
  // column 359, the others 360.
  EffectParams p = {{0, 0, 0}};
  ASSERT_EQ(e.SetParams(&p), 0);
  for (int j = 0; j < 720; j++) {
    EXPECT_EQ(e.LumaIndex()[j][0], j < 360 ? 359 : 360) << j;
    ASSERT_LE(e.LumaIndex()[j][1], 719);
  }
  for (int j = 0; j < 720; j++)
    for (int k = 0; k < 4; k++) {
      ASSERT_GE(e.PackedRecords()[j][k], 0);
      // 1440 is the length in bytes of a 720-pixel YUY2 row.
      ASSERT_LT(e.PackedRecords()[j][k], 1440);
    }
}

// Values on the limits 133, 100 and 100 are accepted, one above any of them is refused with -2,
// and the refused sets leave the stored one as it was.
TEST(StretchParams, Ranges) {
  CNonlinearStretchEffect e;
  ASSERT_EQ(e.SetFormat(PixI420, 720, 480, 1), 0);
  // 0xFFFFFFFF would read as -1 in a signed comparison and slip under the limit.
  const uint32_t bad[][3] = {{134, 0, 0}, {0, 101, 0}, {0, 0, 101}, {0xFFFFFFFFu, 0, 0}};
  EffectParams good = {{133, 100, 100}};
  ASSERT_EQ(e.SetParams(&good), 0);
  for (const auto &b : bad) {
    EffectParams p = {{b[0], b[1], b[2]}};
    EXPECT_EQ(e.SetParams(&p), -2);
  }
  EffectParams g;
  e.GetParams(&g);
  EXPECT_EQ(g.p[0], 133u);
  EXPECT_EQ(g.p[2], 100u);
}

// Checks the tables that the row routines index without looking back at the map: weights, source
// columns and packed byte offsets.
TEST(StretchTables, WeightsSumTo128AndIndicesStayInside) {
  const uint32_t sets[][3] = {{133, 0, 50}, {100, 0, 0}, {60, 100, 100}, {0, 0, 0}, {113, 20, 75}};
  for (int w : {720, 352, 2, 1920})
    for (const auto &s : sets) {
      auto e = Stretch(PixYUY2, w, 480, s[0], s[1], s[2]);
      for (int j = 0; j < w; j++) {
        // The blend divides by shifting right 7 bits, so weights that did not sum to 128 would
        // change the brightness.
        ASSERT_EQ(e->LumaWeights()[j][0] + e->LumaWeights()[j][1], 128);
        ASSERT_GE(e->LumaIndex()[j][0], 0);
        ASSERT_LE(e->LumaIndex()[j][1], w - 1);
        ASSERT_LE(e->LumaIndex()[j][0], e->LumaIndex()[j][1]);
        for (int k = 0; k < 4; k++) ASSERT_LT(e->PackedRecords()[j][k], 2 * w);
      }
      for (int k = 0; k < w / 2; k++) {
        ASSERT_EQ(e->ChromaWeights()[k][0] + e->ChromaWeights()[k][1], 128);
        ASSERT_LE(e->ChromaIndex()[k][1], w / 2 - 1);
      }
      // The last entry has no right neighbour, so both samples are the same one. In the packed
      // records, entries 0 and 1 are the two luma bytes and 2 and 3 the two chroma bytes.
      EXPECT_EQ(e->ChromaIndex()[w / 2 - 1][0], e->ChromaIndex()[w / 2 - 1][1]);
      EXPECT_EQ(e->PackedRecords()[w - 1][0], e->PackedRecords()[w - 1][1]);
      EXPECT_EQ(e->PackedRecords()[w - 1][2], e->PackedRecords()[w - 1][3]);
    }
}

// Recomputes the YUY2 records from the map and compares them with the effect's own.
TEST(StretchTables, Yuy2RecordsFromTheMap) {
  auto e = Stretch(PixYUY2, 720, 480, 133, 0, 50);
  auto x = Positions(720, 133, 0, 50);
  // Stops before column 719, whose two samples coincide and do not follow the general rule.
  for (int j = 0; j < 719; j++) {
    // The whole part picks the column and the fraction becomes a weight out of 128: 438.5 gives
    // column 438 and weight 64.
    const int v = (int)x[j], f = (int)(128 * (x[j] - v));
    // Both pixels of a pair take their chroma from the even column's position, halved because
    // chroma has half the columns. A position of 41.5 gives 20.75, so q is 20, U is byte 81 and V
    // is byte 83.
    const long double c = x[2 * (j / 2)] * 0.5L;
    const int q = (int)c;
    EXPECT_EQ(e->PackedRecords()[j][0], 2 * v);
    EXPECT_EQ(e->LumaWeights()[j][1], f);
    EXPECT_EQ(e->PackedRecords()[j][2], (j & 1) ? 4 * q + 3 : 4 * q + 1) << j;
    // The second chroma sample is one 4-byte pair further on, which holds only while that next
    // pair ends inside the row.
    if (4 * q + 7 < 1440) {
      EXPECT_EQ(e->PackedRecords()[j][3] - e->PackedRecords()[j][2], 4) << j;
    }
  }
}

// Frame helpers: a frame whose every pixel is the same.
std::vector<uint8_t> UniformFrame(uint32_t f, int w, int h, std::mt19937 &rng) {
  const size_t n = qt::FrameSize(f, w, h, 0);
  std::vector<uint8_t> v(n);
  uint8_t c[4];
  for (auto &b : c) b = static_cast<uint8_t>(rng());
  // The stretch writes RGB555 with bit 15 clear, so a source with that bit set could not come back
  // equal.
  if (f == PixRGB555) c[1] &= 0x7F;
  // Both pixels of a 4:2:2 pair carry the same luma.
  if (f == PixYUY2) c[2] = c[0];
  if (f == PixUYVY) c[3] = c[1];
  const int bpp = f == PixRGB32 ? 4 : f == PixRGB24 ? 3 : 2;
  if (f <= 3) {
    for (size_t i = 0; i < n; i++) v[i] = c[i % bpp];
  } else if (f <= 5) {
    for (size_t i = 0; i < n; i++) v[i] = c[i % 4];
  } else {
    const size_t luma = (size_t)w * h;
    // After the luma plane, the NV formats alternate two chroma bytes, while the planar ones
    // switch value after a quarter of the luma size. At 720 x 480, luma ends at 345600 and the
    // second chroma plane starts at 432000.
    for (size_t i = 0; i < n; i++) v[i] = i < luma ? c[0] : (f >= PixNV12 ? c[1 + (i & 1)] : c[1 + ((i - luma) >= luma / 4)]);
  }
  return v;
}

class StretchFormat : public ::testing::TestWithParam<uint32_t> {};

TEST_P(StretchFormat, UniformFramesUnchanged) {
  const uint32_t f = GetParam();
  std::mt19937 rng(f + 3);
  for (const auto &s : {std::array<uint32_t, 3>{133, 0, 50}, std::array<uint32_t, 3>{70, 100, 20},
                        std::array<uint32_t, 3>{0, 0, 0}})
    for (int w : {720, 98}) {
      // The 4:2:0 formats need an even height; the others get an odd one.
      const int h = f >= PixYV12 ? 480 : 477;
      auto e = Stretch(f, w, h, s[0], s[1], s[2]);
      auto src = UniformFrame(f, w, h, rng);
      std::vector<uint8_t> dst(src.size(), 0);
      ASSERT_EQ(e->Process(dst.data(), src.data()), 0);
      ASSERT_EQ(dst, src) << qt::FormatName(f) << " " << w;
    }
}

// Passing the source as destination and passing a null destination must both give what a separate
// destination gets. A routine that stored a pixel before its last use as a source would fail here.
TEST_P(StretchFormat, InPlaceEqualsOutOfPlace) {
  const uint32_t f = GetParam();
  std::mt19937 rng(f * 31 + 1);
  for (int align : {1, 16}) {
    const int w = 350, h = 240;
    auto e = Stretch(f, w, h, 133, 30, 50, align);
    const size_t n = qt::FrameSize(f, w, h, qt::Pad(e.get(), align, w));
    std::vector<uint8_t> src(n);
    qt::Fill(src.data(), n, rng);
    // A separate destination that starts as a copy, so its padding bytes
    // match the in-place runs'.
    std::vector<uint8_t> out = src, same = src, nul = src;
    ASSERT_EQ(e->Process(out.data(), src.data()), 0);
    ASSERT_EQ(e->Process(same.data(), same.data()), 0);
    ASSERT_EQ(e->Process(nullptr, nul.data()), 0);
    // Without a visible change, the two comparisons below would hold for an effect that does
    // nothing.
    EXPECT_NE(out, src);
    EXPECT_EQ(same, out) << qt::FormatName(f) << " align " << align;
    EXPECT_EQ(nul, out) << qt::FormatName(f) << " align " << align;
  }
}

// Runs one frame, switches through all ten formats, returns to the first and expects the same
// bytes. SetParams is not called again, so the tables must survive the switches or be rebuilt from
// the stored parameters.
TEST_P(StretchFormat, FormatChangesKeepEachOthersTables) {
  const uint32_t f = GetParam();
  const int w = 352, h = 288;
  std::mt19937 rng(f + 77);
  auto e = Stretch(f, w, h, 120, 10, 60);
  const size_t n = qt::FrameSize(f, w, h, 0);
  std::vector<uint8_t> src(n), first(n), again(n);
  qt::Fill(src.data(), n, rng);
  ASSERT_EQ(e->Process(first.data(), src.data()), 0);
  // Frames of every other format in between, at the same width.
  for (uint32_t g = 0; g <= 9; g++) {
    ASSERT_EQ(e->SetFormat(g, w, h, 1), 0);
    const size_t m = qt::FrameSize(g, w, h, 0);
    std::vector<uint8_t> s(m), d(m);
    qt::Fill(s.data(), m, rng);
    ASSERT_EQ(e->Process(d.data(), s.data()), 0);
  }
  ASSERT_EQ(e->SetFormat(f, w, h, 1), 0);
  ASSERT_EQ(e->Process(again.data(), src.data()), 0);
  EXPECT_EQ(first, again) << qt::FormatName(f);
}

// The map depends on the width, so SetFormat alone has to bring the tables up to date. Tables left
// from 720 would name columns up to 719, far beyond a row of 352.
TEST_P(StretchFormat, WidthChangeRebuildsTheTables) {
  const uint32_t f = GetParam();
  std::mt19937 rng(f + 5);
  auto e = Stretch(f, 720, 480, 133, 0, 50);
  ASSERT_EQ(e->SetFormat(f, 352, 288, 1), 0); // no SetParams after it
  auto fresh = Stretch(f, 352, 288, 133, 0, 50);
  const size_t n = qt::FrameSize(f, 352, 288, 0);
  qt::Buffer src(n, 0), a(n, 0), b(n, 0);
  qt::Fill(src.data, n, rng);
  ASSERT_EQ(e->Process(a.data, src.data), 0);
  ASSERT_EQ(fresh->Process(b.data, src.data), 0);
  EXPECT_EQ(a.bytes(), b.bytes());
  EXPECT_TRUE(a.Intact());
}

// At 1280 x 720, a ratio of about 1.78, Process copies the frame and returns 1.
TEST_P(StretchFormat, PassThroughAboveRatio) {
  const uint32_t f = GetParam();
  std::mt19937 rng(f);
  auto e = Stretch(f, 1280, 720, 133, 0, 50);
  const size_t n = qt::FrameSize(f, 1280, 720, 0);
  std::vector<uint8_t> src(n), dst(n, 0);
  qt::Fill(src.data(), n, rng);
  EXPECT_EQ(e->Process(dst.data(), src.data()), 1);
  EXPECT_EQ(dst, src);
  std::vector<uint8_t> keep = src;
  // With a null destination the frame is already in place, so the copy must leave it untouched.
  EXPECT_EQ(e->Process(nullptr, src.data()), 1);
  EXPECT_EQ(src, keep);
  // 720 x 480 (1.5) is resampled.
  auto r = Stretch(f, 720, 480, 133, 0, 50);
  const size_t m = qt::FrameSize(f, 720, 480, 0);
  std::vector<uint8_t> s2(m), d2(m);
  qt::Fill(s2.data(), m, rng);
  EXPECT_EQ(r->Process(d2.data(), s2.data()), 0);
  EXPECT_NE(d2, s2);
}

INSTANTIATE_TEST_SUITE_P(All, StretchFormat, ::testing::Range(0u, 10u),
                         [](const auto &i) { return std::string(qt::FormatName(i.param)); });

// Recomputes luma samples from the positions alone, without using the effect's tables.
TEST(StretchRows, PlanarLumaFromTheMap) {
  const int w = 720, h = 480;
  auto e = Stretch(PixI420, w, h, 133, 0, 50);
  auto x = Positions(w, 133, 0, 50);
  std::mt19937 rng(9);
  const size_t n = qt::FrameSize(PixI420, w, h, 0);
  std::vector<uint8_t> src(n), dst(n);
  qt::Fill(src.data(), n, rng);
  ASSERT_EQ(e->Process(dst.data(), src.data()), 0);
  // A step of 97 takes rows 0, 97, 194, 291 and 388, which is enough since the map is the same for
  // each row.
  for (int r = 0; r < h; r += 97)
    for (int i = 0; i < w; i++) {
      // The last column has no right neighbour and is blended with itself.
      const int v = (int)x[i], f = (int)(128 * (x[i] - v)), v1 = v + 1 < w ? v + 1 : v;
      const uint8_t *s = src.data() + r * w;
      // The sum is truncated, not rounded: samples 10 and 20 at weight 64 give (640 + 1280) >> 7 =
      // 15.
      ASSERT_EQ(dst[r * w + i], (s[v] * (128 - f) + s[v1] * f) >> 7) << r << " " << i;
    }
}

TEST(StretchRows, Rgb32FourthByteKept) {
  const int w = 96, h = 64;
  auto e = Stretch(PixRGB32, w, h, 133, 0, 50);
  std::mt19937 rng(4);
  std::vector<uint8_t> src(w * h * 4), dst(src.size());
  qt::Fill(src.data(), src.size(), rng);
  ASSERT_EQ(e->Process(dst.data(), src.data()), 0);
  for (int r = 0; r < h; r++)
    for (int i = 0; i < w; i++) {
      // The fourth byte is taken whole from the first of the two source pixels, while the colour
      // bytes are blended.
      const int v = e->LumaIndex()[i][0];
      ASSERT_EQ(dst[(r * w + i) * 4 + 3], src[(r * w + v) * 4 + 3]) << r << " " << i;
    }
}

TEST(StretchRows, Rgb16FieldsBlendApart) {
  // Two source pixels of extreme fields, blended at the weights of the map:
  // no field leaks into its neighbour, and bit 15 of RGB555 is clear.
  for (uint32_t f : {PixRGB555, PixRGB565}) {
    const int w = 64, h = 48;
    auto e = Stretch(f, w, h, 133, 0, 100);
    std::vector<uint8_t> src(w * h * 2), dst(src.size());
    for (int i = 0; i < w * h; i++) {
      // The width is even, so a pixel's parity is also its column's parity in each row. 0x8000 has
      // only the top bit set: the top of red in RGB565, but no colour field at all in RGB555.
      const uint16_t p = (i & 1) ? 0xFFFF : 0x8000;
      src[2 * i] = p & 0xFF;
      src[2 * i + 1] = p >> 8;
    }
    ASSERT_EQ(e->Process(dst.data(), src.data()), 0);
    for (int i = 0; i < w; i++) {
      const unsigned p = dst[2 * i] | (dst[2 * i + 1] << 8);
      const int v = e->LumaIndex()[i][0], v1 = e->LumaIndex()[i][1], wt = e->LumaWeights()[i][1];
      const unsigned a = (v & 1) ? 0xFFFF : 0x8000, b = (v1 & 1) ? 0xFFFF : 0x8000;
      // Blends one field alone and puts it back in place. Red 16 and 31 at weight 32 give (16 x 96
      // + 31 x 32) >> 7 = 19.
      auto fld = [&](unsigned s, unsigned m) { return ((((a >> s) & m) * (128 - wt) + ((b >> s) & m) * wt) >> 7) << s; };
      // The RGB555 fields cover bits 0 to 14 only, so the expected value has bit 15 clear.
      const unsigned want = f == PixRGB565 ? fld(0, 31) | fld(5, 63) | fld(11, 31) : fld(0, 31) | fld(5, 31) | fld(10, 31);
      ASSERT_EQ(p, want) << qt::FormatName(f) << " " << i;
    }
  }
}

} // namespace
