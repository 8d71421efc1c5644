// Every processor kernel against its plain twin, and whole frames of both
// effects in every format through both kernel sets: the same bytes.
#include "qtest.h"

#include "platform/cpucheck.h"

#include <gtest/gtest.h>

namespace {

const QuorvelKernels *Plain() { return QuorvelKernelsByName("plain"); }
const QuorvelKernels *Simd() { return QuorvelKernelsByName("sse2"); }

TEST(QuorvelKernels, ByName) {
  ASSERT_NE(Plain(), nullptr);
  ASSERT_NE(Simd(), nullptr);
  // Unknown names and a null name both give null rather than a default set.
  EXPECT_EQ(QuorvelKernelsByName("avx"), nullptr);
  EXPECT_EQ(QuorvelKernelsByName(nullptr), nullptr);
  // The SSE2 bit decides: MMX alone still selects the plain set.
  EXPECT_EQ(QuorvelKernelsFor(CPU_MMX | CPU_SSE2 | CPU_SSE), Simd());
  EXPECT_EQ(QuorvelKernelsFor(CPU_MMX), Plain());
  // The tests below call the SSE2 kernels directly, so the machine has to support them.
  ASSERT_TRUE(CCPUCheck().m_Features & CPU_SSE2) << "this machine reports no SSE2";
}

// Lengths sit on and beside multiples of 8, 16 and 32, where a vector loop hands over to its tail;
// 0 checks the empty row, and 719 and 2881 leave a tail after a long run.
const int kSizes[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 63, 100, 719, 1440, 2881, 7680};

class KernelSeed : public ::testing::TestWithParam<int> {};

// Runs the plain and SSE2 table lookups on the same random rows and compares whole buffers, not
// just the n bytes asked for.
TEST_P(KernelSeed, LutRows) {
  std::mt19937 rng(GetParam());
  uint8_t luts[4][256];
  for (auto &l : luts) qt::Fill(l, 256, rng);
  const uint8_t *lp[4] = {luts[0], luts[1], luts[2], luts[3]};
  for (int n : kSizes)
    for (int shift = 0; shift < 16; shift += 1 + (int)(rng() % 5)) {
      // Both outputs start as 0x5A with 32 spare bytes. At the largest shift, 15, there are 17
      // bytes left behind the row, so a stray write by one kernel shows up as a difference.
      std::vector<uint8_t> src(n + 32), a(n + 32, 0x5A), b(n + 32, 0x5A);
      qt::Fill(src.data(), src.size(), rng);
      // The xor gives source and destination different alignments: shift 0 reads from 3, shift 4
      // reads from 7.
      Plain()->Lut1(a.data() + shift, src.data() + (shift ^ 3), n, lp[1]);
      Simd()->Lut1(b.data() + shift, src.data() + (shift ^ 3), n, lp[1]);
      ASSERT_EQ(a, b) << "Lut1 n " << n << " shift " << shift;
      // An empty row needs its own case, since a remainder by zero is undefined.
      const int begin = n ? (int)(rng() % n) : 0;
      Plain()->Lut4(a.data() + shift, src.data() + shift, begin, n, lp);
      Simd()->Lut4(b.data() + shift, src.data() + shift, begin, n, lp);
      ASSERT_EQ(a, b) << "Lut4 n " << n << " begin " << begin;
      // In place.
      std::vector<uint8_t> c = src, d = src;
      // With source and destination the same, a kernel that reads a byte again after storing over
      // it gives a different result.
      Plain()->Lut4(c.data(), c.data(), begin, n, lp);
      Simd()->Lut4(d.data(), d.data(), begin, n, lp);
      ASSERT_EQ(c, d);
    }
}

// Compares the blend kernels on random offsets and weights, then ties BlendNext to Blend and
// repeats the comparison for 16-bit pixels.
TEST_P(KernelSeed, BlendRows) {
  std::mt19937 rng(GetParam() + 100);
  for (int n : kSizes)
    for (int shift = 0; shift < 16; shift += 1 + (int)(rng() % 5)) {
      // The row is at least n + 1 bytes, so for every n above 0 it has two or more and the
      // remainder by rowBytes - 1 below is defined.
      const int rowBytes = n + 1 + (int)(rng() % 64);
      std::vector<uint8_t> src(rowBytes + 16), a(n + 32, 0x11), b(n + 32, 0x11), f(n + 16);
      std::vector<uint16_t> o0(n + 16), o1(n + 16);
      qt::Fill(src.data(), src.size(), rng);
      for (int i = 0; i < n; i++) {
        o0[i] = (uint16_t)(rng() % rowBytes);
        o1[i] = (uint16_t)(rng() % rowBytes);
        f[i] = (uint8_t)(rng() % 129); // 128 too: the whole second sample
      }
      Plain()->Blend(a.data() + shift, src.data() + (shift & 7), n, o0.data(), o1.data(), f.data());
      Simd()->Blend(b.data() + shift, src.data() + (shift & 7), n, o0.data(), o1.data(), f.data());
      ASSERT_EQ(a, b) << "Blend n " << n << " shift " << shift;
      // Second samples next to the first ones, up to the row's last byte.
      std::vector<uint16_t> on(n + 16);
      // Offsets stop at rowBytes - 2, so the neighbour at offset + 1 is at most the row's last
      // byte.
      for (int i = 0; i < n; i++) on[i] = (uint16_t)(rng() % (rowBytes - 1));
      std::vector<uint8_t> e(n + 32, 0x33), g(n + 32, 0x33), h(n + 32, 0x33);
      std::vector<uint16_t> on1(n + 16);
      for (int i = 0; i < n; i++) on1[i] = on[i] + 1;
      Plain()->BlendNext(e.data() + shift, src.data() + (shift & 7), n, on.data(), f.data());
      Simd()->BlendNext(g.data() + shift, src.data() + (shift & 7), n, on.data(), f.data());
      // BlendNext must equal Blend with each second offset one above the first; the plain Blend is
      // the reference for that.
      Plain()->Blend(h.data() + shift, src.data() + (shift & 7), n, on.data(), on1.data(), f.data());
      ASSERT_EQ(e, g) << "BlendNext n " << n << " shift " << shift;
      ASSERT_EQ(e, h) << "BlendNext against Blend, n " << n;
      for (bool rgb565 : {false, true}) {
        const int pixels = n / 2;
        std::vector<uint16_t> p0(pixels + 8), p1(pixels + 8);
        for (int i = 0; i < pixels; i++) {
          // The index can equal rowBytes / 2. For a row of 20 bytes, pixel 10 covers bytes 20 and
          // 21, or 21 and 22 at the odd shift, which is inside the 16 spare bytes of src.
          p0[i] = (uint16_t)(rng() % (rowBytes / 2 + 1));
          p1[i] = (uint16_t)(rng() % (rowBytes / 2 + 1));
        }
        std::vector<uint8_t> c(n + 32, 0x22), d(n + 32, 0x22);
        // The source shift is 0 or 1, so 16-bit pixels are also read from odd addresses.
        Plain()->Blend16(c.data() + shift, src.data() + (shift & 1), pixels, p0.data(), p1.data(), f.data(), rgb565);
        Simd()->Blend16(d.data() + shift, src.data() + (shift & 1), pixels, p0.data(), p1.data(), f.data(), rgb565);
        ASSERT_EQ(c, d) << "Blend16 " << rgb565 << " n " << pixels << " shift " << shift;
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, KernelSeed, ::testing::Range(1, 25));

struct FrameCase {
  int type;
  uint32_t format;
};

class EffectVariants : public ::testing::TestWithParam<FrameCase> {};

// Random frames, widths, alignments and parameters: plain and SSE2 effects
// give the same destination bytes (padding included) and the same state.
TEST_P(EffectVariants, SameBytes) {
  const FrameCase c = GetParam();
  // Formats stay below 100, so each type and format pair has its own seed, and a failing case
  // repeats with the same data.
  std::mt19937 rng(c.type * 100 + c.format);
  const int widths[] = {2, 6, 34, 98, 350, 720, 1918};
  for (int w : widths) {
    // Heights are even for the 4:2:0 formats. 1918 x 1082 is a ratio of about 1.773, just under
    // that of 1280 x 720.
    const int h = w == 1918 ? 1082 : (w < 8 ? 4 : (w * 2 / 3 + 2) & ~1);
    for (int trial = 0; trial < (w >= 720 ? 2 : 4); trial++) {
      const int srcAlign = 1 + (int)(rng() % 32), dstAlign = 1 + (int)(rng() % 32);
      const int shiftS = (int)(rng() % 16), shiftD = (int)(rng() % 16);
      EffectParams p;
      // The first value may reach 133 for the stretch but only 100 for the tone effect, which
      // would refuse more.
      if (c.type == 11)
        p = {{(uint32_t)(rng() % 134), (uint32_t)(rng() % 101), (uint32_t)(rng() % 101)}};
      else
        p = {{(uint32_t)(rng() % 101), (uint32_t)(rng() % 101), (uint32_t)(rng() % 101)}};
      auto a = qt::Make(c.type), b = qt::Make(c.type);
      // The two effects differ only in their kernels; every later call is made on both with the
      // same arguments.
      qt::UseKernels(a.get(), Plain());
      qt::UseKernels(b.get(), Simd());
      for (auto *e : {a.get(), b.get()}) {
        ASSERT_EQ(e->SetFormat(c.format, w, h, srcAlign), 0);
        ASSERT_EQ(e->SetDstAlign(dstAlign), 0);
        ASSERT_EQ(e->SetParams(&p), 0);
      }
      // Padding is taken from one effect and used for both, since their formats, widths and
      // alignments agree.
      const size_t ns = qt::FrameSize(c.format, w, h, qt::Pad(a.get(), srcAlign, w));
      const size_t nd = qt::FrameSize(c.format, w, h, qt::Pad(a.get(), dstAlign, w));
      // The two destinations share a shift, so a difference between them comes from the kernels
      // and not from the address.
      qt::Buffer src(ns, shiftS), da(nd, shiftD), db(nd, shiftD);
      // Three frames: the tone effect's history moves between them.
      for (int frame = 0; frame < 3; frame++) {
        qt::Fill(src.data, ns, rng);
        ASSERT_EQ(a->Process(da.data, src.data), b->Process(db.data, src.data));
        ASSERT_EQ(da.bytes(), db.bytes()) << qt::FormatName(c.format) << " w " << w << " h " << h << " align "
                                          << srcAlign << "/" << dstAlign << " params " << p.p[0] << ","
                                          << p.p[1] << "," << p.p[2] << " frame " << frame;
        ASSERT_TRUE(da.Intact());
        ASSERT_TRUE(db.Intact());
      }
      if (c.type == 13) {
        // Equal bytes alone could hide a differing history, so the mean after the third frame is
        // compared too.
        EXPECT_EQ(static_cast<CAdaptiveToneEffect *>(a.get())->MeanLuma(),
                  static_cast<CAdaptiveToneEffect *>(b.get())->MeanLuma());
      }
    }
  }
}

// Both types with each of the formats 0 to 9, which makes 20 cases.
std::vector<FrameCase> AllCases() {
  std::vector<FrameCase> v;
  for (int t : {11, 13})
    for (uint32_t f = 0; f <= 9; f++) v.push_back({t, f});
  return v;
}

// Test names must be unique within the suite, so the effect's prefix separates two cases of the
// same format.
INSTANTIATE_TEST_SUITE_P(All, EffectVariants, ::testing::ValuesIn(AllCases()), [](const auto &i) {
  return std::string(i.param.type == 11 ? "Stretch_" : "Tone_") + qt::FormatName(i.param.format);
});

} // namespace
