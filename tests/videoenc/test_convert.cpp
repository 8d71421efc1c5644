// Input conversions: every format and processor variant against a model of
// the expected bytes, over a table of sizes, plus the published values.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "videoenc/kernels.h"
#include "videoenc/m2venccore.h"

namespace {
// Checks the input picture converters byte for byte against simple scalar models of their expected
// output. Check fills a picture with random bytes, runs one converter into a Planes frame and the
// matching model into a second one, then compares all three planes. Both frames start filled with
// a sentinel, so a byte written where the model leaves it alone also shows. Separate tests compare
// variants with each other, pin down fixed colour values and verify bottom-up placement. The
// frame's height reaches the converters through the static coded_height, which is set before RGB
// conversions.
typedef std::vector<uint8_t> Bytes;
const uint8_t kSentinel = 0x5A;

struct Planes {
  uint32_t lp, cp, H;
  Bytes y, cb, cr;
  // Pointers into the three vectors in the form the converters take; they stay valid because the
  // vectors are never resized, but a copied Planes would point into the original.
  uint8_t *p[3];
  Planes(uint32_t pitch, uint32_t lines)
      : lp(pitch), cp(pitch / 2), H(lines), y((size_t)pitch * lines, kSentinel),
        cb((size_t)(pitch / 2) * (lines / 2), kSentinel), cr(cb) {
    p[0] = y.data();
    p[1] = cb.data();
    p[2] = cr.data();
  }
};

// ---- models ----
uint32_t AbsH(int32_t h) { return (uint32_t)(h < 0 ? -(int64_t)h : h); }

// The order matters: IsRgb takes everything from RGB24 on as RGB, and kNames is indexed by these
// values.
enum Kind { I420, YV12, YUY2, UYVY, VYUY, RGB24, RGB32, RGB565, RGB555 };
const char *kNames[] = {"I420", "YV12", "YUY2", "UYVY", "VYUY", "RGB24", "RGB32", "RGB565", "RGB555"};

// Rows are packed without padding. A packed YUV row of odd width ends in half a pair: 5 pixels
// take 10 bytes, not 12.
size_t PictureBytes(Kind k, uint32_t w, uint32_t rows) {
  switch (k) {
  case I420:
  case YV12: return (size_t)w * rows + 2 * (size_t)(w / 2) * (rows / 2);
  case YUY2:
  case UYVY:
  case VYUY: return (size_t)w * 2 * rows;
  case RGB24: return (size_t)w * 3 * rows;
  case RGB32: return (size_t)w * 4 * rows;
  default: return (size_t)w * 2 * rows;
  }
}

void ModelYuv(Kind k, Planes &m, const uint8_t *src, uint32_t w, int32_t h, bool average) {
  // An odd last row is dropped, so 7 rows count as 6 and 1 row as none. The sign of h does not
  // flip YUV pictures. Columns beyond the pitch are cut, as with 800 into 768, while the source is
  // still stepped by the full w.
  const uint32_t H = AbsH(h) & ~1u, n = w < m.lp ? w : m.lp;
  if (k == I420 || k == YV12) {
    for (uint32_t r = 0; r < H; ++r)
      for (uint32_t x = 0; x < n; ++x) m.y[r * m.lp + x] = src[r * w + x];
    const uint32_t cw = w / 2, cn = cw < m.cp ? cw : m.cp;
    // Chroma starts after the even number of luma rows: with h = 7 that is 6 * w bytes in.
    const uint8_t *c1 = src + H * w, *c2 = c1 + (H / 2) * cw;
    // The first chroma plane in the source is Cb for I420 and Cr for YV12.
    Bytes &d1 = k == I420 ? m.cb : m.cr, &d2 = k == I420 ? m.cr : m.cb;
    for (uint32_t r = 0; r < H / 2; ++r)
      for (uint32_t x = 0; x < cn; ++x) {
        d1[r * m.cp + x] = c1[r * cw + x];
        d2[r * m.cp + x] = c2[r * cw + x];
      }
    return;
  }
  int oy0, ocb, oy1, ocr;
  if (k == YUY2) oy0 = 0, ocb = 1, oy1 = 2, ocr = 3;
  else if (k == UYVY) oy0 = 1, ocb = 0, oy1 = 3, ocr = 2;
  else oy0 = 1, ocb = 2, oy1 = 3, ocr = 0;
  const uint32_t line = 2 * w;
  for (uint32_t r = 0; r < H; ++r) {
    const uint8_t *s = src + (size_t)r * line;
    for (uint32_t x = 0; x < n; ++x) {
      const uint32_t off = 4 * (x / 2) + (x & 1 ? oy1 : oy0);
      if (off < line) m.y[r * m.lp + x] = s[off];
    }
    // Chroma has half the lines, so it is written on even rows; the odd row contributes just in
    // the averaging case below.
    if (r & 1) continue;
    for (uint32_t j = 0; 2 * j < n; ++j) {
      const uint32_t ob = 4 * j + ocb, orr = 4 * j + ocr;
      // Averages a row with the next, rounding up: 10 and 13 give (10 + 13 + 1) >> 1 = 12. The
      // next row exists because H is even. Check asks for this at widths divisible by 8, so no
      // half pair can occur here.
      if (average) {
        m.cb[(r / 2) * m.cp + j] = (uint8_t)((s[ob] + s[ob + line] + 1) >> 1);
        m.cr[(r / 2) * m.cp + j] = (uint8_t)((s[orr] + s[orr + line] + 1) >> 1);
      } else {
        // At an odd width the last pair is cut in two. For YUY2 with w = 5, line is 10: Cb at
        // offset 9 is taken, Cr at 11 lies outside, and its output keeps the sentinel.
        if (ob < line) m.cb[(r / 2) * m.cp + j] = s[ob];
        if (orr < line) m.cr[(r / 2) * m.cp + j] = s[orr];
      }
    }
  }
}

void Rgb(Kind k, const uint8_t *p, int &r, int &g, int &b) {
  if (k == RGB24 || k == RGB32) {
    b = p[0], g = p[1], r = p[2];
  } else {
    // The 16-bit pixels are little-endian. Widening by shifts leaves the low bits 0, so full red
    // becomes 248, not 255, and the top bit of RGB555 is ignored.
    const int v = p[0] | (p[1] << 8);
    if (k == RGB565) r = ((v >> 11) & 31) << 3, g = ((v >> 5) & 63) << 2, b = (v & 31) << 3;
    else r = ((v >> 10) & 31) << 3, g = ((v >> 5) & 31) << 3, b = (v & 31) << 3;
  }
}
void PlainYCC(int r, int g, int b, uint8_t &y, uint8_t &cb, uint8_t &cr) {
  // The weights add up to 1024, so s is the luma times 1024. 16896 and 131584 below are 16.5 and
  // 128.5 times 1024: the offset plus a half for rounding.
  const int s = 306 * r + 601 * g + 117 * b;
  // The inner shift must stay a step of its own to match the bytes. White has s = 261120, which
  // gives 223380 + 16896 = 240276, and >> 10 leaves 234.
  y = (uint8_t)((((219 * s) >> 8) + 16896) >> 10);
  int t = (577 * (1024 * b - s) + 512) >> 10;
  cb = (uint8_t)((((224 * t) >> 8) + 131584) >> 10);
  t = (730 * (1024 * r - s) + 512) >> 10;
  cr = (uint8_t)((((224 * t) >> 8) + 131584) >> 10);
}
void VecYCC(int r, int g, int b, uint8_t &y, uint8_t &cb, uint8_t &cr) {
  // One weighted sum and one shift, so results can differ by one from PlainYCC: white gives 879 *
  // 255 + 16896 = 241041, and >> 10 is 235. Each chroma row of weights adds up to 0, which keeps
  // grey at 128.
  y = (uint8_t)((263 * r + 516 * g + 100 * b + 16896) >> 10);
  cb = (uint8_t)((-152 * r - 298 * g + 450 * b + 131584) >> 10);
  cr = (uint8_t)((450 * r - 377 * g - 73 * b + 131584) >> 10);
}

void ModelRgb(Kind k, Planes &m, const uint8_t *src, uint32_t w, int32_t h, bool vector) {
  const int bpp = k == RGB24 ? 3 : (k == RGB32 ? 4 : 2);
  uint32_t rows = AbsH(h) & ~1u;
  if (rows > m.H) rows = m.H;
  const uint32_t cols = w < m.lp ? w : m.lp;
  for (uint32_t s = 0; s < rows; ++s) {
    const bool chroma_row = !(s & 1);
    // A positive h means the source is stored bottom-up, so its first row goes to the frame's last
    // line. Counting from m.H rather than from the picture's height leaves any spare lines at the
    // top.
    const uint32_t line = h > 0 ? m.H - 1 - s : s;
    const uint32_t cline = h > 0 ? m.H / 2 - 1 - s / 2 : s / 2;
    // Vector code works in whole groups and leaves the rest to the plain arithmetic. At 40 columns
    // of RGB24, a chroma row has 32 vector and 8 plain pixels, while the row after it has 40
    // vector ones.
    uint32_t group = chroma_row ? 16 : ((k == RGB24 || k == RGB32) ? 8 : 16);
    const uint32_t vend = vector ? cols / group * group : 0;
    for (uint32_t i = 0; i < cols; ++i) {
      int r, g, b;
      Rgb(k, src + (size_t)s * w * bpp + (size_t)i * bpp, r, g, b);
      uint8_t y, cb, cr;
      if (i < vend) VecYCC(r, g, b, y, cb, cr);
      else PlainYCC(r, g, b, y, cb, cr);
      m.y[line * m.lp + i] = y;
      // Chroma comes from the left pixel of each pair on even source rows, with no averaging.
      if (chroma_row && !(i & 1)) {
        m.cb[cline * m.cp + i / 2] = cb;
        m.cr[cline * m.cp + i / 2] = cr;
      }
    }
  }
}

struct Variant {
  Kind kind;
  // Used in messages, and by the pair test to find the "mmx" rows; the RGB rows with that name
  // hold the _sse2 functions.
  const char *name;
  t_ConvertFn fn;
  bool average; // SSE2 YUY2
  bool vector;  // BT.601 arithmetic
};
// The rows of a kind must stay together with "isse" right after "mmx", because the pair test
// compares neighbours.
const Variant kVariants[] = {
    {I420, "plain", ConvertI420_plain, false, false},
    {I420, "mmx", ConvertI420_mmx, false, false},
    {I420, "isse", ConvertI420_isse, false, false},
    {YV12, "plain", ConvertYV12_plain, false, false},
    {YV12, "mmx", ConvertYV12_mmx, false, false},
    {YV12, "isse", ConvertYV12_isse, false, false},
    {YUY2, "plain", ConvertYUY2_plain, false, false},
    {YUY2, "mmx", ConvertYUY2_mmx, false, false},
    {YUY2, "isse", ConvertYUY2_isse, false, false},
    {YUY2, "sse2", ConvertYUY2_sse2, true, false},
    {UYVY, "plain", ConvertUYVY_plain, false, false},
    {UYVY, "mmx", ConvertUYVY_mmx, false, false},
    {UYVY, "isse", ConvertUYVY_isse, false, false},
    {VYUY, "plain", ConvertVYUY_plain, false, false},
    {VYUY, "mmx", ConvertVYUY_mmx, false, false},
    {VYUY, "isse", ConvertVYUY_isse, false, false},
    {RGB24, "plain", ConvertRGB24_plain, false, false},
    {RGB24, "mmx", ConvertRGB24_sse2, false, true},
    {RGB24, "isse", ConvertRGB24_isse, false, true},
    {RGB32, "plain", ConvertRGB32_plain, false, false},
    {RGB32, "mmx", ConvertRGB32_sse2, false, true},
    {RGB32, "isse", ConvertRGB32_isse, false, true},
    {RGB565, "plain", ConvertRGB565_plain, false, false},
    {RGB565, "mmx", ConvertRGB565_sse2, false, true},
    {RGB565, "isse", ConvertRGB565_isse, false, true},
    {RGB555, "plain", ConvertRGB555_plain, false, false},
    {RGB555, "mmx", ConvertRGB555_sse2, false, true},
    {RGB555, "isse", ConvertRGB555_isse, false, true},
};

bool IsRgb(Kind k) { return k >= RGB24; }

struct Size {
  uint32_t w;
  int32_t h;
  uint32_t pitch, lines;
};
// Beyond ordinary sizes this covers a width above the pitch (800), odd and negative heights, and
// heights 1 and 0, which must leave the frame untouched.
const Size kSizes[] = {
    {2, 2, 64, 16},     {4, 6, 64, 16},      {6, 4, 64, 16},    {8, 8, 64, 16},
    {10, 2, 64, 16},    {14, 4, 64, 16},     {16, 16, 64, 16},  {24, 6, 64, 16},
    {36, 4, 64, 16},    {40, 4, 64, 16},     {720, 32, 768, 32}, {800, 8, 768, 16},
    {352, 7, 384, 16},  {720, -32, 768, 32}, {352, -5, 384, 16}, {46, 1, 64, 16},
    {720, 0, 768, 16},
    // Odd widths: the last half pair never reads past the picture.
    {5, 4, 64, 16},     {17, 4, 64, 16},     {721, 4, 768, 16},
};

void Check(const Variant &v, const Size &sz, unsigned seed) {
  const bool rgb = IsRgb(v.kind);
  // The call passes no frame height, so bottom-up placement depends on this static matching the
  // lines of the two Planes.
  CM2VEncCore::coded_height = (int)sz.lines;
  const uint32_t rows = AbsH(sz.h) > sz.lines ? sz.lines : AbsH(sz.h);
  // Exactly the picture's bytes: any overread shows under the sanitizer.
  std::vector<uint8_t> pic(PictureBytes(v.kind, sz.w, rgb ? rows : AbsH(sz.h)));
  std::mt19937 rng(seed);
  for (auto &b : pic) b = (uint8_t)rng();
  Planes got(sz.pitch, sz.lines), want(sz.pitch, sz.lines);
  const uint8_t *src = pic.empty() ? nullptr : pic.data();
  static const uint8_t dummy[1] = {0};
  // A height of 0 gives an empty picture; the converter still gets a valid pointer and must return
  // 0.
  if (!src) src = dummy;
  EXPECT_EQ(v.fn(got.p, src, sz.w, sz.h, sz.pitch, sz.pitch / 2), 0);
  if (rgb)
    ModelRgb(v.kind, want, src, sz.w, sz.h, v.vector);
  else
    ModelYuv(v.kind, want, src, sz.w, sz.h, v.average && sz.w % 8 == 0);
  const std::string what = std::string(kNames[v.kind]) + "_" + v.name + " " + std::to_string(sz.w) +
                           "x" + std::to_string(sz.h);
  EXPECT_EQ(got.y, want.y) << what << " Y";
  EXPECT_EQ(got.cb, want.cb) << what << " Cb";
  EXPECT_EQ(got.cr, want.cr) << what << " Cr";
}

TEST(Convert, EveryFormatAndVariantOverASizeTable) {
  for (const Variant &v : kVariants)
    for (const Size &sz : kSizes) {
      if (sz.w % 2 && (v.kind == I420 || v.kind == YV12)) continue;
      // The seed does not depend on the variant, so all variants of a format see the same picture
      // at a given size.
      for (unsigned seed = 1; seed <= 2; ++seed) Check(v, sz, seed * 31 + sz.w);
    }
}

TEST(Convert, MmxAndIntegerSseGiveTheSameBytes) {
  for (size_t i = 0; i + 2 < sizeof kVariants / sizeof kVariants[0]; ++i) {
    // The loop bound keeps i + 2 inside the table. Row 0 is never taken as a, which is fine
    // because it is a "plain" row.
    const Variant &a = kVariants[i + 1], &b = kVariants[i + 2];
    if (a.kind != b.kind || std::string(a.name) != "mmx") continue;
    // 50 is no multiple of 8 or 16, so it also compares the columns left after the last full
    // group.
    for (uint32_t w : {16u, 48u, 50u, 720u}) {
      CM2VEncCore::coded_height = 16;
      std::vector<uint8_t> pic(PictureBytes(a.kind, w, 16));
      std::mt19937 rng(w);
      for (auto &x : pic) x = (uint8_t)rng();
      Planes pa(768, 16), pb(768, 16);
      a.fn(pa.p, pic.data(), w, IsRgb(a.kind) ? 16 : 16, 768, 384);
      b.fn(pb.p, pic.data(), w, IsRgb(a.kind) ? 16 : 16, 768, 384);
      EXPECT_EQ(pa.y, pb.y) << kNames[a.kind] << " " << w;
      EXPECT_EQ(pa.cb, pb.cb) << kNames[a.kind] << " " << w;
    }
  }
}

TEST(Convert, PublishedYuy2ChromaAverage) {
  // Two chroma bytes 10 and 13 in lines 0 and 1.
  std::vector<uint8_t> pic(16 * 2 * 2);
  for (size_t i = 0; i < pic.size(); i += 4) {
    const bool second = i >= 32;
    pic[i] = 100;
    pic[i + 1] = second ? 13 : 10;
    pic[i + 2] = 101;
    pic[i + 3] = second ? 13 : 10;
  }
  for (auto fn : {ConvertYUY2_plain, ConvertYUY2_mmx, ConvertYUY2_isse, ConvertYUY2_sse2}) {
    Planes p(64, 16);
    fn(p.p, pic.data(), 16, 2, 64, 32);
    const uint8_t want = fn == ConvertYUY2_sse2 ? 12 : 10;
    EXPECT_EQ(p.cb[0], want);
    EXPECT_EQ(p.cr[7], want);
    EXPECT_EQ(p.y[0], 100);
    EXPECT_EQ(p.y[64 + 1], 101);
  }
}

struct Pixel {
  Kind kind;
  std::vector<uint8_t> bytes;
  // Y, Cb and Cr expected from the plain and the vector arithmetic. A 0 means that the value is
  // not checked.
  uint8_t plain[3], vec[3];
};

TEST(Convert, PublishedRgbValues) {
  const Pixel px[] = {
      {RGB24, {0xFF, 0xFF, 0xFF}, {234, 128, 128}, {235, 128, 128}},
      {RGB24, {0, 0, 0}, {16, 128, 128}, {16, 128, 128}},
      {RGB24, {0xFF, 0, 0}, {0, 239, 0}, {0, 240, 0}},
      {RGB24, {0, 0xFF, 0}, {0, 0, 35}, {0, 0, 34}},
      {RGB32, {0xFF, 0xFF, 0xFF, 0}, {234, 128, 128}, {235, 128, 128}},
      {RGB565, {0xFF, 0xFF}, {230, 127, 127}, {231, 127, 127}},
      {RGB555, {0xFF, 0x7F}, {228, 128, 128}, {229, 128, 128}},
      {RGB555, {0xFF, 0xFF}, {228, 128, 128}, {229, 128, 128}},
  };
  for (const Pixel &p : px) {
    // A 16 x 2 picture of the one colour: vector groups in the vector variants.
    std::vector<uint8_t> pic;
    for (int i = 0; i < 32; ++i) pic.insert(pic.end(), p.bytes.begin(), p.bytes.end());
    for (const Variant &v : kVariants) {
      if (v.kind != p.kind) continue;
      CM2VEncCore::coded_height = 2;
      Planes out(64, 2);
      // The negative height makes the picture top-down, and 16 columns are one full group, so the
      // first output byte comes from vector code where there is any.
      v.fn(out.p, pic.data(), 16, -2, 64, 32);
      const uint8_t *want = v.vector ? p.vec : p.plain;
      if (want[0]) {
        EXPECT_EQ(out.y[0], want[0]) << kNames[p.kind] << " " << v.name;
      }
      if (want[1]) {
        EXPECT_EQ(out.cb[0], want[1]) << kNames[p.kind] << " " << v.name;
      }
      if (want[2]) {
        EXPECT_EQ(out.cr[0], want[2]) << kNames[p.kind] << " " << v.name;
      }
    }
  }
}

TEST(Convert, BottomUpMirrorsTopDown) {
  const uint32_t w = 64, h = 480;
  std::vector<uint8_t> pic(w * 3 * h);
  std::mt19937 rng(5);
  for (auto &b : pic) b = (uint8_t)rng();
  for (auto fn : {ConvertRGB24_plain, ConvertRGB24_isse}) {
    CM2VEncCore::coded_height = (int)h;
    Planes up(64, h), down(64, h);
    fn(up.p, pic.data(), w, (int32_t)h, 64, 32);
    fn(down.p, pic.data(), w, -(int32_t)h, 64, 32);
    // Picture and frame are equally high, so line r of one result must be line h - 1 - r of the
    // other. Chroma mirrors too, since both directions sample the same source rows.
    for (uint32_t r = 0; r < h; ++r)
      ASSERT_EQ(0, memcmp(&up.y[r * 64], &down.y[(h - 1 - r) * 64], 64)) << r;
    for (uint32_t r = 0; r < h / 2; ++r)
      ASSERT_EQ(0, memcmp(&up.cb[r * 32], &down.cb[(h / 2 - 1 - r) * 32], 32)) << r;
  }
  // 1080 bottom-up rows into frames of 1088 lines fill lines 8..1087.
  CM2VEncCore::coded_height = 1088;
  // Grey 0x40 converts to luma 71 and chroma 128, neither equal to the sentinel 90, so written and
  // untouched lines can be told apart.
  std::vector<uint8_t> tall(16 * 3 * 1080, 0x40);
  Planes p(64, 1088);
  ConvertRGB24_plain(p.p, tall.data(), 16, 1080, 64, 32);
  EXPECT_EQ(p.y[7 * 64], kSentinel);
  EXPECT_NE(p.y[8 * 64], kSentinel);
  EXPECT_EQ(p.cb[3 * 32], kSentinel);
  EXPECT_NE(p.cb[4 * 32], kSentinel);
  Planes q(64, 1088);
  ConvertRGB24_plain(q.p, tall.data(), 16, -1080, 64, 32);
  EXPECT_NE(q.y[1079 * 64], kSentinel);
  EXPECT_EQ(q.y[1080 * 64], kSentinel);
}
} // namespace
