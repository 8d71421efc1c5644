// The adaptive tone effect: curves, gain tables, luma history, row split.
#include "qtest.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Builds a configured tone effect with unpadded source rows. The middle parameter is fixed at 0;
// the other two are the share of the row that is processed and the chroma gain.
std::unique_ptr<CAdaptiveToneEffect> Tone(uint32_t format, int w, int h, uint32_t p0, uint32_t p2) {
  std::unique_ptr<CAdaptiveToneEffect> e(new CAdaptiveToneEffect());
  EXPECT_EQ(e->SetFormat(format, w, h, 1), 0);
  EffectParams p = {{p0, 0, p2}};
  EXPECT_EQ(e->SetParams(&p), 0);
  return e;
}

// Compares five of the curves with reference outputs at ten inputs. The curves lie one after
// another, 256 bytes each, so curve r starts at 256 r.
TEST(ToneCurves, PublishedValues) {
  const int inputs[10] = {16, 32, 64, 96, 128, 160, 192, 224, 235, 240};
  const struct {
    int curve;
    int out[10];
  } rows[] = {
      {0, {12, 24, 48, 78, 114, 147, 178, 218, 235, 240}},
      {11, {12, 24, 52, 91, 126, 158, 188, 218, 235, 240}},
      {22, {13, 29, 66, 104, 137, 168, 199, 228, 237, 242}},
      {33, {16, 41, 79, 115, 148, 179, 209, 237, 247, 250}},
      {44, {16, 47, 93, 127, 159, 189, 219, 244, 248, 250}},
  };
  const uint8_t *t = QuorvelToneCurves();
  for (const auto &r : rows)
    for (int k = 0; k < 10; k++) EXPECT_EQ(t[r.curve * 256 + inputs[k]], r.out[k]) << r.curve << " " << inputs[k];
}

// Checks the shape of every curve: black and white stay put, no curve ever falls, and each is at
// least as bright as the one before at every input. The curve number therefore works as a
// brightness scale.
TEST(ToneCurves, MonotoneFixedEndsBrightening) {
  const uint8_t *t = QuorvelToneCurves();
  for (int c = 0; c < kToneCurves; c++) {
    const uint8_t *v = t + 256 * c;
    EXPECT_EQ(v[0], 0) << c;
    EXPECT_EQ(v[255], 255) << c;
    for (int x = 1; x < 256; x++) EXPECT_LE(v[x - 1], v[x]) << c << " " << x;
    if (c > 0) {
      for (int x = 0; x < 256; x++) EXPECT_LE(t[256 * (c - 1) + x], v[x]) << c << " " << x;
    }
    if (c == 0) {
      EXPECT_LT(v[128], 128); // the darkest curve lowers the middle
    }
  }
  // At input 64 the brightest curve gives 93 and the darkest 48, a gap of 45.
  EXPECT_GT(t[44 * 256 + 64], t[0 * 256 + 64] + 40);
}

// Maps a mean luma to a curve number: dark frames up to 20 take curve 44, bright ones from 149
// take curve 0, and a falling line joins them.
TEST(ToneTables, CurveIndexRangesAndTheirFormula) {
  auto e = Tone(PixI420, 16, 16, 100, 0);
  const uint8_t *ix = e->CurveIndexTable();
  for (int m = 0; m <= 20; m++) EXPECT_EQ(ix[m], 44);
  for (int m = 149; m < 256; m++) EXPECT_EQ(ix[m], 0);
  // The ranges are the truncated line evaluated in extended precision.
  for (int m = 21; m <= 148; m++) {
    // The precision matters where the line meets a whole number. For 23 it is 50.667 - 7.667,
    // which is 43 on paper, but the constants rounded to double leave it just below and truncation
    // gives 42. For 128 the rounding cancels and 8 stays 8.
    const long double v = static_cast<long double>(m) * static_cast<long double>(-0.3333333333333333) +
                          static_cast<long double>(50.666666666666664);
    EXPECT_EQ(ix[m], static_cast<int>(v)) << m;
  }
  EXPECT_EQ(ix[21], 43);
  EXPECT_EQ(ix[23], 42);
  EXPECT_EQ(ix[122], 9);
  EXPECT_EQ(ix[125], 8);
  EXPECT_EQ(ix[128], 8);
  EXPECT_EQ(ix[129], 7);
  EXPECT_EQ(ix[146], 2);
  EXPECT_EQ(ix[147], 1);
  EXPECT_EQ(ix[100], 17);
}

TEST(ToneTables, GainValues) {
  auto e = Tone(PixI420, 16, 16, 100, 0);
  // A gain parameter of 0 means a factor of 1, so both tables map every value to itself.
  for (int c = 0; c < 256; c++) {
    EXPECT_EQ(e->UTable()[c], c);
    EXPECT_EQ(e->VTable()[c], c);
  }
  EffectParams p = {{100, 0, 50}};
  ASSERT_EQ(e->SetParams(&p), 0);
  // Gain is applied to the distance from 128. At 50 the U factor is 1.5, so 160 becomes 128 + 32 x
  // 1.5 = 176; the V factor is 1.475, so 32 becomes 47.2, truncated to 47.
  EXPECT_EQ(e->UTable()[160], 176);
  EXPECT_EQ(e->VTable()[160], 175);
  p = {{100, 0, 100}};
  ASSERT_EQ(e->SetParams(&p), 0);
  // At 100 the U factor is 2: 0 would become -128 and is held at 0, while 224 would become 320 and
  // is held at 255.
  EXPECT_EQ(e->UTable()[0], 0);
  EXPECT_EQ(e->UTable()[224], 255);
  // The V factor at 100 is 1.95: 22 x 1.95 = 42.9 is truncated to 42.
  EXPECT_EQ(e->VTable()[150], 170);
  EXPECT_EQ(e->UTable()[128], 128);
  // Above 224 the gentler factors: 1.5 for U, 1.4 for V at 100.
  EXPECT_EQ(e->UTable()[230], 255);
  EXPECT_EQ(e->VTable()[226], 255);
  p = {{100, 0, 40}};
  ASSERT_EQ(e->SetParams(&p), 0);
  // 1 + 0.95 x 0.4 is just below 1.38 in extended precision, so 50 times it
  // truncates to 68 (double arithmetic would give 69).
  EXPECT_EQ(e->VTable()[178], 128 + 68);
  EXPECT_EQ(e->UTable()[178], 128 + 70);
}

// A set with any value above 100 must be refused before it touches the tables or the stored
// parameters.
TEST(ToneParams, RefusedValuesKeepTables) {
  auto e = Tone(PixI420, 16, 16, 100, 50);
  const struct {
    uint32_t p0, p1, p2;
  } bad[] = {{101, 0, 0}, {0, 101, 0}, {0, 0, 101}, {0xFFFFFFFFu, 0, 0}};
  for (const auto &b : bad) {
    EffectParams p = {{b.p0, b.p1, b.p2}};
    EXPECT_EQ(e->SetParams(&p), -2);
    EXPECT_EQ(e->UTable()[160], 176);
    EffectParams g;
    e->GetParams(&g);
    EXPECT_EQ(g.p[2], 50u);
  }
  // 100 is the highest accepted value for all three parameters.
  EffectParams ok = {{100, 100, 100}};
  EXPECT_EQ(e->SetParams(&ok), 0);
  EffectParams g;
  e->GetParams(&g);
  EXPECT_EQ(g.p[1], 100u);
}

// A uniform I420 frame.
std::vector<uint8_t> Uniform420(int w, int h, int y) {
  std::vector<uint8_t> f(w * h * 3 / 2, 128);
  memset(f.data(), y, w * h);
  return f;
}

// Follows the mean through a steady picture, a small change, a jump and a reset.
TEST(ToneHistory, UniformFramesAndJumps) {
  const int w = 64, h = 48;
  auto e = Tone(PixI420, w, h, 100, 0);
  std::vector<uint8_t> out(w * h * 3 / 2);
  auto f100 = Uniform420(w, h, 100);
  ASSERT_EQ(e->Process(out.data(), f100.data()), 0);
  EXPECT_EQ(e->MeanLuma(), 100);
  EXPECT_EQ(e->CurrentCurve(), 17);
  // The very first output already uses the curve for its own mean, so the luma is measured before
  // the rows are mapped.
  EXPECT_EQ(out[0], QuorvelToneCurves()[17 * 256 + 100]);
  // 15 more frames make 16 in all, and the sum is 16 x 100.
  for (int i = 1; i < 16; i++) e->Process(out.data(), f100.data());
  EXPECT_EQ(e->HistorySum(), 1600);
  // A small change goes into the average...
  auto f110 = Uniform420(w, h, 110);
  e->Process(out.data(), f110.data());
  // The new frame replaces one of the 16 entries: 15 x 100 + 110 = 1610. The mean is 1610 / 16 =
  // 100.6, truncated to 100, so the curve does not move.
  EXPECT_EQ(e->HistorySum(), 1610);
  EXPECT_EQ(e->MeanLuma(), 100);
  EXPECT_EQ(e->CurrentCurve(), 17);
  // ...a jump is taken as it is.
  auto e2 = Tone(PixI420, w, h, 100, 0);
  for (int i = 0; i < 16; i++) e2->Process(out.data(), f100.data());
  auto f200 = Uniform420(w, h, 200);
  e2->Process(out.data(), f200.data());
  // Averaged in, the jump would give 1700 / 16 = 106; the mean goes straight to 200 instead, which
  // is in curve 0's range.
  EXPECT_EQ(e2->MeanLuma(), 200);
  EXPECT_EQ(e2->CurrentCurve(), 0);
  // SetParams clears the history but keeps the mean.
  EffectParams p = {{100, 0, 0}};
  e2->SetParams(&p);
  EXPECT_EQ(e2->HistorySum(), 0);
  EXPECT_EQ(e2->MeanLuma(), 200);
}

TEST(ToneHistory, SampledBytesOnly) {
  // Only rows 0, 16, 32... and bytes 0, L/16, 2L/16... count; UYVY starts at
  // its second byte.
  const int w = 64, h = 40;
  auto e = Tone(PixUYVY, w, h, 100, 0);
  // Bytes that must not be sampled hold 255, so one stray sample would pull the mean above 60.
  std::vector<uint8_t> f(w * 2 * h, 255), out(f.size());
  // L is 128 and the step 8, so the sampled bytes are 1, 9, 17 and so on up to 121 in rows 0, 16
  // and 32.
  const int L = w * 2, step = L / 16;
  for (int r = 0; r < h; r += 16)
    for (int o = 1; o < L; o += step) f[r * L + o] = 60;
  e->Process(out.data(), f.data());
  EXPECT_EQ(e->MeanLuma(), 60);
  auto y = Tone(PixYUY2, w, h, 100, 0);
  y->Process(out.data(), f.data()); // the same bytes read from offset 0: all 255
  EXPECT_EQ(y->MeanLuma(), 255);
}

TEST(ToneHistory, NarrowAndEmptyFrames) {
  // Rows narrower than 16 bytes are sampled byte by byte; an empty frame
  // measures nothing.
  auto e = Tone(PixI420, 4, 2, 100, 0);
  // With 4 bytes in a row, L / 16 is 0 and cannot serve as a step.
  std::vector<uint8_t> f = Uniform420(4, 2, 90), out(f.size());
  EXPECT_EQ(e->Process(out.data(), f.data()), 0);
  EXPECT_EQ(e->MeanLuma(), 90);
  auto z = Tone(PixYUY2, 0, 0, 100, 0);
  // The pointers must be valid but no byte lies behind a 0 x 0 frame, and a mean over no samples
  // must not divide by zero.
  uint8_t dummy = 0;
  EXPECT_EQ(z->Process(&dummy, &dummy), 0);
  EXPECT_EQ(z->HistorySum(), 0);
}

struct SplitCase {
  uint32_t format;
  uint32_t p0;
};

class ToneSplit : public ::testing::TestWithParam<SplitCase> {};

// Every byte checked against the rule: the copied part unchanged, the rest
// through the curve or the gain table of its component.
TEST_P(ToneSplit, ByteByByte) {
  const SplitCase c = GetParam();
  // A width of 102 is no multiple of 4 or 16, so rows end in the middle of a vector and of a group
  // of four table positions.
  const int w = 102, h = 34;
  auto e = Tone(c.format, w, h, c.p0, 70);
  std::mt19937 rng(c.format * 1000 + c.p0);
  const size_t n = qt::FrameSize(c.format, w, h, 0);
  std::vector<uint8_t> src(n), dst(n);
  qt::Fill(src.data(), n, rng);
  ASSERT_EQ(e->Process(dst.data(), src.data()), 0);
  // These are read after Process, because the frame itself decides the curve.
  const uint8_t *Y = QuorvelToneCurves() + 256 * e->CurrentCurve(), *U = e->UTable(), *V = e->VTable();
  // The first parameter is the processed percentage; the rest of each row, at its left, is copied.
  const int share = 100 - c.p0;
  auto check = [&](size_t at, int b, int copied, const uint8_t *lut) {
    const int want = b < copied ? src[at] : lut[src[at]];
    ASSERT_EQ(dst[at], want) << "byte " << at;
  };
  if (c.format == PixYUY2 || c.format == PixUYVY) {
    const bool uyvy = c.format == PixUYVY;
    // That percentage of a row of 2w bytes, truncated. At 1 it is 99 x 102 / 50 = 201, an odd
    // count, so the border can fall inside a pixel.
    const int copied = share * w / 50;
    for (int r = 0; r < h; r++)
      for (int b = 0; b < 2 * w; b++) {
        // YUY2 has luma at even bytes, U at 1 and V at 3 of each four; UYVY swaps the luma and
        // chroma positions.
        const uint8_t *lut = !uyvy ? ((b & 1) == 0 ? Y : (b & 3) == 1 ? U : V)
                                   : ((b & 1) ? Y : (b & 3) == 0 ? U : V);
        check(r * 2 * w + b, b, copied, lut);
      }
    return;
  }
  const int copied = share * w / 100;
  for (int r = 0; r < h; r++)
    for (int b = 0; b < w; b++) check(r * w + b, b, copied, Y);
  const size_t luma = (size_t)w * h;
  if (c.format == PixNV12 || c.format == PixNV21) {
    for (int r = 0; r < h / 2; r++)
      for (int b = 0; b < w; b++) {
        // NV12 has U at even bytes and NV21 at odd ones. The interleaved chroma row is w bytes
        // long, so it shares the luma's border.
        const bool u = (b & 1) == (c.format == PixNV21);
        check(luma + r * w + b, b, copied, u ? U : V);
      }
    return;
  }
  // Planar chroma rows are half as long and truncate on their own: at 33 the border is byte 68 in
  // luma and byte 34 in chroma.
  const int cc = share * w / 200;
  // YV12 stores the V plane before U, I420 the other way round.
  const uint8_t *second = c.format == PixYV12 ? V : U, *third = c.format == PixYV12 ? U : V;
  for (int r = 0; r < h / 2; r++)
    for (int b = 0; b < w / 2; b++) {
      check(luma + r * (w / 2) + b, b, cc, second);
      check(luma + luma / 4 + r * (w / 2) + b, b, cc, third);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToneSplit,
                         ::testing::Values(SplitCase{PixYUY2, 100}, SplitCase{PixYUY2, 37},
                                           SplitCase{PixUYVY, 50}, SplitCase{PixUYVY, 1},
                                           SplitCase{PixYV12, 60}, SplitCase{PixI420, 100},
                                           SplitCase{PixI420, 33}, SplitCase{PixNV12, 45},
                                           SplitCase{PixNV21, 100}, SplitCase{PixNV21, 77}),
                         [](const auto &i) {
                           return std::string(qt::FormatName(i.param.format)) + "_" +
                                  std::to_string(i.param.p0);
                         });

// With a processed share of 0 the full chroma gain has no effect on the output, yet the frame's
// luma still enters the history.
TEST(ToneSplit, ZeroShareCopiesWhileHistoryAdvances) {
  for (uint32_t f : {PixYUY2, PixUYVY, PixYV12, PixI420, PixNV12, PixNV21}) {
    auto e = Tone(f, 64, 32, 0, 100);
    std::mt19937 rng(f);
    const size_t n = qt::FrameSize(f, 64, 32, 0);
    std::vector<uint8_t> src(n), dst(n);
    qt::Fill(src.data(), n, rng);
    ASSERT_EQ(e->Process(dst.data(), src.data()), 0);
    EXPECT_EQ(dst, src) << qt::FormatName(f);
    EXPECT_GT(e->HistorySum(), 0) << qt::FormatName(f);
  }
}

// The tone effect copies RGB frames whatever its parameters are, and measures no luma from them.
TEST(ToneRgb, CopiedRowByRow) {
  for (uint32_t f : {PixRGB555, PixRGB565, PixRGB24, PixRGB32}) {
    auto e = Tone(f, 100, 2, 100, 100);
    ASSERT_EQ(e->SetDstAlign(f == PixRGB32 ? 32 : 1), 0);
    const int bpp = f == PixRGB32 ? 4 : f == PixRGB24 ? 3 : 2;
    // A row of 100 RGB32 pixels is 400 bytes, padded to 416 for an alignment of 32.
    const int dstride = f == PixRGB32 ? 416 : 100 * bpp;
    // The second row is the last and needs no padding behind it, so the buffer ends with its
    // pixels.
    std::vector<uint8_t> src(200 * bpp), dst(dstride + 100 * bpp, 0xEE);
    std::mt19937 rng(f);
    qt::Fill(src.data(), src.size(), rng);
    ASSERT_EQ(e->Process(dst.data(), src.data()), 0);
    EXPECT_EQ(0, memcmp(dst.data(), src.data(), 100 * bpp));
    EXPECT_EQ(0, memcmp(dst.data() + dstride, src.data() + 100 * bpp, 100 * bpp));
    if (f == PixRGB32) {
      // Byte 400 is the first padding byte after row 0 and must keep its fill value.
      EXPECT_EQ(dst[400], 0xEE);
    }
    EXPECT_EQ(e->HistorySum(), 0);
  }
}

} // namespace
