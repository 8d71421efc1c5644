// Block-matching measures: published values and every processor form
// against its plain twin on random blocks.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(a, n) ((void)(a), (void)(n))
#define ASAN_UNPOISON_MEMORY_REGION(a, n) ((void)(a), (void)(n))
#endif

#include "platform/cpucheck.h"
#include "videoenc/sad.h"

namespace {
constexpr int kPitch = 64;

// A block area with room for the 17th column and the extra row, on a
// 64-byte boundary plus a chosen offset.
struct Area {
  std::vector<uint8_t> mem;
  uint8_t *p;
  Area(int rows, size_t offset = 0) : mem((size_t)(rows + 2) * kPitch + 128 + offset, 0) {
    uintptr_t a = ((uintptr_t)mem.data() + 63) & ~(uintptr_t)63;
    p = (uint8_t *)a + offset;
  }
  uint8_t &at(int c, int r) { return p[r * kPitch + c]; }
};

void Fill(Area &a, std::mt19937 &rng, int rows, int lo = 0, int hi = 255) {
  std::uniform_int_distribution<int> d(lo, hi);
  for (int r = 0; r < rows + 1; ++r)
    for (int c = 0; c < kPitch; ++c) a.at(c, r) = (uint8_t)d(rng);
}

// Value definitions of the fast forms, written out pixel by pixel.
int RefSad8Mmx(Area &r, Area &c, int h) {
  int s = 0;
  for (int y = 0; y < h; ++y)
    for (int x = (y & 1); x < 8; x += 2) s += std::abs(r.at(x, y) - c.at(x, y));
  return s;
}
int RefSad8Isse(Area &r, Area &c, int h) {
  int s = 0;
  for (int y = 0; y < h; ++y)
    if ((y & 3) != 2)
      for (int x = 0; x < 8; ++x) s += std::abs(r.at(x, y) - c.at(x, y));
  return s;
}
int RefSad16Mmx(Area &r, Area &c, int h) {
  int s = 0;
  for (int y = 0; y < h; ++y)
    for (int x = (y & 1); x < 16; x += 2) s += std::abs(r.at(x, y) - c.at(x, y));
  return 2 * s;
}
int RefSad16Isse(Area &r, Area &c, int h) {
  int s = 0;
  for (int y = 0; y < h; ++y)
    for (int x = (y & 1) * 8; x < (y & 1) * 8 + 8; ++x) s += std::abs(r.at(x, y) - c.at(x, y));
  return 2 * s;
}
int RefSad16Full(Area &r, Area &c, int h) {
  int s = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < 16; ++x) s += std::abs(r.at(x, y) - c.at(x, y));
  return s;
}
} // namespace

TEST(Sad, CacheLineValuesByProcessor) {
  struct {
    uint32_t f;
    int mask, lo, hi;
  } cases[] = {{CPU_ATHLON | CPU_SSE2 | CPU_MMX, 0, 64, 64},
               {CPU_SSE2 | CPU_MMX, 63, 48, 56},
               {CPU_MMX, 31, 16, 24},
               {0, 31, 16, 24}};
  for (auto &c : cases) {
    InitDistanceTables(c.f);
    EXPECT_EQ(CacheLineMask, c.mask) << c.f;
    EXPECT_EQ(CacheSplitLow, c.lo) << c.f;
    EXPECT_EQ(CacheSplitHigh, c.hi) << c.f;
  }
  for (int i = -1024; i < 1024; ++i) {
    ASSERT_EQ(AbsTable[i], i < 0 ? -i : i);
    ASSERT_EQ(SquareTable[i], i * i);
  }
}

TEST(Sad, PublishedValues) {
  InitDistanceTables(0);
  Area a(16), b(16);
  for (int r = 0; r < 17; ++r)
    for (int c = 0; c < 32; ++c) {
      a.at(c, r) = 100;
      b.at(c, r) = 101;
    }
  EXPECT_EQ(BlockSad8_plain(a.p, b.p, kPitch, 8, 65536), 64);
  EXPECT_EQ(BlockSad8_mmx(a.p, b.p, kPitch, 8, 65536), 32);
  EXPECT_EQ(BlockSad8_isse(a.p, b.p, kPitch, 8, 65536), 48);
  // Rows 2 and 6 are not measured by the integer-SSE form.
  Area c(16), d(16);
  for (int x = 0; x < 8; ++x) {
    d.at(x, 2) = 200;
    d.at(x, 6) = 7;
  }
  EXPECT_EQ(BlockSad8_isse(c.p, d.p, kPitch, 8, 65536), 0);
  EXPECT_GT(BlockSad8_plain(c.p, d.p, kPitch, 8, 65536), 0);

  // MMX BlockSad16 ignores odd columns of even rows and even columns of odd
  // rows; integer SSE ignores the right half of even rows, the left of odd.
  Area e(16), f(16), g(16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      if ((x & 1) != (y & 1)) f.at(x, y) = 99;
      if ((x >= 8) == ((y & 1) == 0)) g.at(x, y) = 99;
    }
  EXPECT_EQ(BlockSad16_mmx(e.p, f.p, kPitch, 0, 0, 16, 65536), 0);
  EXPECT_EQ(BlockSad16_isse(e.p, g.p, kPitch, 0, 0, 16, 65536), 0);

  // Interpolation rounding.
  Area r(16), cur(16);
  r.at(0, 0) = 0;
  r.at(1, 0) = 255;
  cur.at(0, 0) = 128;
  for (int x = 1; x < 16; ++x) cur.at(x, 0) = (uint8_t)((r.at(x, 0) + r.at(x + 1, 0) + 1) >> 1);
  EXPECT_EQ(BlockSad16_plain(r.p, cur.p, kPitch, 1, 0, 1, 65536), 0);
  Area q(16), qc(16);
  q.at(0, 0) = 1; // 1,0,0,0 -> 0
  EXPECT_EQ(BlockSad16_plain(q.p, qc.p, kPitch, 1, 1, 1, 65536), 0);
  q.at(1, 0) = 1; // 1,1,0,0 -> 1
  qc.at(0, 0) = 1;
  EXPECT_EQ(BlockSad16_plain(q.p, qc.p, kPitch, 1, 1, 1, 65536), 0);
  Area z(16), o(16), avg(16);
  for (int x = 0; x < 16; ++x) {
    o.at(x, 0) = 1;
    avg.at(x, 0) = 1;
  }
  EXPECT_EQ(BlockSadAvg16_plain(z.p, o.p, avg.p, kPitch, 1), 0);
  EXPECT_EQ(BlockSadAvg16_mmx(z.p, o.p, avg.p, kPitch, 1), 0);
  EXPECT_EQ(BlockSadAvg16_isse(z.p, o.p, avg.p, kPitch, 1), 0);

  // Variance and mean deviation of a half-black, half-white block.
  Area hw(16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) hw.at(x, y) = y < 8 ? 0 : 255;
  EXPECT_EQ(BlockVariance16_plain(hw.p, kPitch), 4161600);
  EXPECT_EQ(BlockVariance16_isse(hw.p, kPitch), 4161600);
  EXPECT_EQ(BlockMeanDev16_plain(hw.p, kPitch), 32640);
  EXPECT_EQ(BlockMeanDev16_mmx(hw.p, kPitch), 32640);
  EXPECT_EQ(BlockMeanDev16_isse(hw.p, kPitch), 32640);
  Area flat(16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) flat.at(x, y) = 77;
  EXPECT_EQ(BlockVariance16_plain(flat.p, kPitch), 0);
  EXPECT_EQ(BlockVariance16_isse(flat.p, kPitch), 0);
}

TEST(Sad, LimitsOfThePlainForms) {
  std::mt19937 rng(5);
  Area r(16), c(16);
  Fill(r, rng, 16);
  Fill(c, rng, 16);
  int row0 = 0;
  for (int x = 0; x < 16; ++x) row0 += std::abs(r.at(x, 0) - c.at(x, 0));
  EXPECT_EQ(BlockSad16_plain(r.p, c.p, kPitch, 0, 0, 16, 0), row0);
  EXPECT_EQ(BlockSad16_plain(r.p, c.p, kPitch, 0, 0, 16, 65536), RefSad16Full(r, c, 16));
  // Interpolated positions ignore the limit.
  int full = BlockSad16_plain(r.p, c.p, kPitch, 1, 1, 16, 65536);
  EXPECT_EQ(BlockSad16_plain(r.p, c.p, kPitch, 1, 1, 16, 1), full);
  EXPECT_EQ(BlockSad16_plain(r.p, c.p, kPitch, 0, 0, 0, 65536), 0);
  EXPECT_EQ(BlockSad8_plain(r.p, c.p, kPitch, -4, 65536), 0);
  // Identical blocks give 0 in every form.
  EXPECT_EQ(BlockSad16_plain(r.p, r.p, kPitch, 0, 0, 16, 65536), 0);
  EXPECT_EQ(BlockSad16_mmx(r.p, r.p, kPitch, 0, 0, 16, 65536), 0);
  EXPECT_EQ(BlockSad16_isse(r.p, r.p, kPitch, 0, 0, 16, 65536), 0);
  EXPECT_EQ(BlockSad16_sse3(r.p, r.p, kPitch, 0, 0, 16, 65536), 0);
  EXPECT_EQ(BlockSad8_mmx(r.p, r.p, kPitch, 8, 65536), 0);
  EXPECT_EQ(BlockSad8_isse(r.p, r.p, kPitch, 8, 65536), 0);
  EXPECT_EQ(BlockSse16(r.p, r.p, kPitch, 0, 0, 16), 0);
  EXPECT_EQ(BlockSadBi16(r.p, r.p, r.p, kPitch, 0, 0, 0, 0, 16), 0);
  EXPECT_EQ(BlockSadAvg16_plain(r.p, r.p, r.p, kPitch, 16), 0);
}

// Every fast form against its definition, and the exact forms against the
// plain ones, on random blocks at odd alignments, with random limits.
TEST(Sad, FormsAgainstPlainTwins) {
  InitDistanceTables(CPU_MMX | CPU_SSE2);
  for (int seed = 0; seed < 300; ++seed) {
    std::mt19937 rng(seed);
    size_t offr = rng() % 64, offc = (rng() % 4) * 16;
    Area r(16, offr), r2(16, rng() % 64), c(16, offc);
    // Narrow ranges give small distances, so the limits bite.
    int spread = (seed % 3 == 0) ? 4 : 255;
    Fill(r, rng, 16, 0, spread);
    Fill(r2, rng, 16, 0, spread);
    Fill(c, rng, 16, 0, spread);
    const int hs[] = {8, 16};
    for (int h : hs) {
      const int limit = (seed & 1) ? 65536 : (int)(rng() % 3000);
      int v;
      // BlockSad8: complete values below the limit, else not below it.
      int h8 = 8;
      struct {
        int (*f)(const uint8_t *, const uint8_t *, int, int, int);
        int ref;
      } s8[] = {{BlockSad8_plain, RefSad8Isse(r, c, 0) + 0},
                {BlockSad8_mmx, RefSad8Mmx(r, c, h8)},
                {BlockSad8_isse, RefSad8Isse(r, c, h8)}};
      s8[0].ref = 0;
      for (int y = 0; y < h8; ++y)
        for (int x = 0; x < 8; ++x) s8[0].ref += std::abs(r.at(x, y) - c.at(x, y));
      for (auto &k : s8) {
        v = k.f(r.p, c.p, kPitch, h8, limit);
        if (k.ref < limit)
          ASSERT_EQ(v, k.ref) << seed;
        else
          ASSERT_GE(v, limit) << seed;
        ASSERT_EQ(k.f(r.p, c.p, kPitch, h8, 65536), k.ref) << seed;
      }
      struct {
        int (*f)(const uint8_t *, const uint8_t *, int, int, int, int, int);
        int ref;
        bool uses_limit;
      } s16[] = {{BlockSad16_plain, RefSad16Full(r, c, h), true},
                 {BlockSad16_mmx, RefSad16Mmx(r, c, h), true},
                 {BlockSad16_isse, RefSad16Isse(r, c, h), true},
                 {BlockSad16_sse3, RefSad16Full(r, c, h), false}};
      for (auto &k : s16) {
        for (int hx = 0; hx < 2; ++hx)
          for (int hy = 0; hy < 2; ++hy) {
            int lim = limit | (seed & 2 ? 1 : 0); // odd limits too
            v = k.f(r.p, c.p, kPitch, hx, hy, h, lim);
            if (k.f == BlockSad16_plain && (hx || hy)) continue;
            if (k.ref < lim || !k.uses_limit)
              ASSERT_EQ(v, k.ref) << seed << " h" << h;
            else
              ASSERT_GE(v, lim) << seed << " h" << h;
          }
      }
      // Interpolated plain BlockSad16 and BlockSse16 against the definition.
      for (int hx = 0; hx < 2; ++hx)
        for (int hy = 0; hy < 2; ++hy) {
          int sad = 0, sse = 0;
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < 16; ++x) {
              int a = r.at(x, y), b = r.at(x + hx, y), cc = r.at(x, y + hy), dd = r.at(x + hx, y + hy);
              int p = (a + b + cc + dd + 2) >> 2;
              if (hx && !hy) p = (a + b + 1) >> 1;
              if (!hx && hy) p = (a + cc + 1) >> 1;
              int e = p - c.at(x, y);
              sad += std::abs(e);
              sse += e * e;
            }
          ASSERT_EQ(BlockSad16_plain(r.p, c.p, kPitch, hx, hy, h, 65536), sad);
          ASSERT_EQ(BlockSse16(r.p, c.p, kPitch, hx, hy, h), sse);
          // BlockSadBi16 with the backward block equal to the prediction.
          (void)0;
        }
      // Averages.
      int avg = BlockSadAvg16_plain(r.p, r2.p, c.p, kPitch, h);
      ASSERT_EQ(BlockSadAvg16_mmx(r.p, r2.p, c.p, kPitch, h), avg);
      ASSERT_EQ(BlockSadAvg16_isse(r.p, r2.p, c.p, kPitch, h), avg);
      ASSERT_EQ(BlockSadBi16(r.p, r2.p, c.p, kPitch, 0, 0, 0, 0, h), avg);
      {
        int hxf = rng() & 1, hyf = rng() & 1, hxb = rng() & 1, hyb = rng() & 1;
        int s = 0;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < 16; ++x) {
            int f = (r.at(x, y) + r.at(x + hxf, y) + r.at(x, y + hyf) + r.at(x + hxf, y + hyf) + 2) >> 2;
            int b = (r2.at(x, y) + r2.at(x + hxb, y) + r2.at(x, y + hyb) + r2.at(x + hxb, y + hyb) + 2) >> 2;
            s += std::abs(((f + b + 1) >> 1) - c.at(x, y));
          }
        ASSERT_EQ(BlockSadBi16(r.p, r2.p, c.p, kPitch, hxf, hyf, hxb, hyb, h), s);
      }
    }
    ASSERT_EQ(BlockVariance16_isse(r.p, kPitch), BlockVariance16_plain(r.p, kPitch));
    ASSERT_EQ(BlockMeanDev16_mmx(r.p, kPitch), BlockMeanDev16_plain(r.p, kPitch));
    ASSERT_EQ(BlockMeanDev16_isse(r.p, kPitch), BlockMeanDev16_plain(r.p, kPitch));
    ASSERT_EQ(BlockMeanDev8_mmx(c.p, kPitch), BlockMeanDev8_plain(c.p, kPitch));
    ASSERT_EQ(BlockMeanDev8_isse(c.p, kPitch), BlockMeanDev8_plain(c.p, kPitch));
  }
  ClearMmxState();
}

TEST(Sad, EarlyStops) {
  Area r(16), c(16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) c.at(x, y) = 10;
  // Each row of the full sum is 160; each row pair of the MMX form 160 too.
  EXPECT_EQ(BlockSad16_plain(r.p, c.p, kPitch, 0, 0, 16, 161), 320);
  EXPECT_EQ(BlockSad16_mmx(r.p, c.p, kPitch, 0, 0, 16, 161), 320);
  EXPECT_EQ(BlockSad16_mmx(r.p, c.p, kPitch, 0, 0, 16, 4095), 2560); // no stop at 4095
  // Integer SSE: a group of four rows gives a doubled 640; an odd limit of
  // 641 must not come back as 640.
  int v = BlockSad16_isse(r.p, c.p, kPitch, 0, 0, 16, 641);
  EXPECT_GE(v, 641);
  EXPECT_EQ(BlockSad16_isse(r.p, c.p, kPitch, 0, 0, 16, 640), 640);
  // MMX BlockSad8: 80 a row pair, tested only for limits up to 255.
  EXPECT_EQ(BlockSad8_mmx(r.p, c.p, kPitch, 8, 100), 160);
  EXPECT_EQ(BlockSad8_mmx(r.p, c.p, kPitch, 8, 300), 320);
  EXPECT_EQ(BlockSad8_isse(r.p, c.p, kPitch, 8, 100), 240);
  ClearMmxState();
}

namespace {
// Cache-line values as the kernels read them: the three sets a processor
// gets, and two that split one half of every row whatever the offset, so
// that every shift count meets every half.
struct CacheSet {
  const char *name;
  int mask, lo, hi;
};
const CacheSet kCacheSets[] = {{"athlon", 0, 64, 64},        {"sse2", 63, 48, 56},
                               {"other", 31, 16, 24},        {"split-first", 63, 64, -1},
                               {"split-second", 63, -1, 64}};
void UseCacheSet(const CacheSet &c) {
  CacheLineMask = c.mask;
  CacheSplitLow = c.lo;
  CacheSplitHigh = c.hi;
}

inline uintptr_t Down8(const uint8_t *p) { return (uintptr_t)p & ~(uintptr_t)7; }
inline uintptr_t Up8(const uint8_t *p) { return ((uintptr_t)p + 7) & ~(uintptr_t)7; }

// A plane holding a w-wide, h-row block at offset o of a 64-byte line, with
// random samples. Under AddressSanitizer everything but the aligned 8-byte
// words that hold the block's rows is poisoned, so a kernel that reads a
// byte outside those words is reported.
struct FencedBlock {
  std::vector<uint8_t> mem;
  uint8_t *p;
  int lx, w, h;
  FencedBlock(int o, int lx_, int w_, int h_, std::mt19937 &rng, int spread)
      : mem((size_t)(h_ + 2) * lx_ + 256), lx(lx_), w(w_), h(h_) {
    p = (uint8_t *)((((uintptr_t)mem.data() + 63) & ~(uintptr_t)63) + 64 + o);
    std::uniform_int_distribution<int> d(0, spread);
    for (auto &v : mem) v = (uint8_t)d(rng);
  }
  void Fence() {
    ASAN_POISON_MEMORY_REGION(mem.data(), mem.size());
    for (int r = 0; r < h; ++r) {
      const uint8_t *row = p + (size_t)r * lx;
      ASAN_UNPOISON_MEMORY_REGION((void *)Down8(row), Up8(row + w) - Down8(row));
    }
  }
  ~FencedBlock() { ASAN_UNPOISON_MEMORY_REGION(mem.data(), mem.size()); }
};

// The pixels each fast form measures.
enum class Subset { Mmx8, Isse8, Mmx16, Isse16 };
bool Measured(Subset s, int x, int y) {
  switch (s) {
  case Subset::Mmx8:
  case Subset::Mmx16:
    return (x & 1) == (y & 1);
  case Subset::Isse8:
    return (y & 3) != 2;
  case Subset::Isse16:
    return (x >= 8) == ((y & 1) == 1);
  }
  return false;
}

// The plain form's value on a form's pixel subset: the plain kernel run on
// a copy of the reference in which every pixel the form leaves out equals
// the current block's. The 16-wide fast forms double it.
int PlainOnSubset(Subset s, const uint8_t *ref, const uint8_t *cur, int lx, int h) {
  const bool wide = s == Subset::Mmx16 || s == Subset::Isse16;
  const int w = wide ? 16 : 8;
  std::vector<uint8_t> m((size_t)h * lx);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      m[(size_t)y * lx + x] = Measured(s, x, y) ? ref[(size_t)y * lx + x] : cur[(size_t)y * lx + x];
  if (!wide) return BlockSad8_plain(m.data(), cur, lx, h, 65536);
  return 2 * BlockSad16_plain(m.data(), cur, lx, 0, 0, h, 65536);
}
} // namespace

// For every offset within a cache line and every set of cache-line values,
// the split and direct loads give the same value below the limit, and that
// value is the plain form's on the form's pixel subset. Out-of-block reads
// stay inside the aligned words of the block's rows.
TEST(Sad, SplitLoadsEveryOffset) {
  const CacheSet &direct = kCacheSets[0];
  int compared = 0;
  for (const CacheSet &set : kCacheSets) {
    for (int lx : {64, 128}) {
      for (int o = 0; o < 64; ++o) {
        for (int spread : {255, 3}) {
          std::mt19937 rng((unsigned)(o * 131 + lx + spread));
          // The current block: a macroblock position on a 16-byte boundary.
          std::vector<uint8_t> cm((size_t)17 * lx + 64);
          uint8_t *cur = (uint8_t *)(((uintptr_t)cm.data() + 15) & ~(uintptr_t)15);
          std::uniform_int_distribution<int> d(0, spread);
          for (auto &v : cm) v = (uint8_t)d(rng);

          struct Case {
            Subset subset;
            int w, h;
          } cases[] = {{Subset::Mmx8, 8, 8},    {Subset::Isse8, 8, 8},    {Subset::Mmx16, 16, 8},
                       {Subset::Mmx16, 16, 16}, {Subset::Isse16, 16, 8}, {Subset::Isse16, 16, 16}};
          for (const Case &c : cases) {
            FencedBlock ref(o, lx, c.w, c.h, rng, spread);
            const int want = PlainOnSubset(c.subset, ref.p, cur, lx, c.h);
            ref.Fence();
            const int limits[] = {65536, want + 1, want, want / 2, want / 2 + 1, 1, (int)(rng() % 600)};
            for (int limit : limits) {
              int split = 0, plain = 0;
              for (int pass = 0; pass < 2; ++pass) {
                UseCacheSet(pass == 0 ? direct : set);
                const int hx = (int)(rng() & 1), hy = (int)(rng() & 1); // not read
                int v = 0;
                switch (c.subset) {
                case Subset::Mmx8: v = BlockSad8_mmx(ref.p, cur, lx, c.h, limit); break;
                case Subset::Isse8: v = BlockSad8_isse(ref.p, cur, lx, c.h, limit); break;
                case Subset::Mmx16: v = BlockSad16_mmx(ref.p, cur, lx, hx, hy, c.h, limit); break;
                case Subset::Isse16: v = BlockSad16_isse(ref.p, cur, lx, hx, hy, c.h, limit); break;
                }
                (pass == 0 ? plain : split) = v;
              }
              SCOPED_TRACE(::testing::Message() << set.name << " lx " << lx << " o " << o << " form "
                                                << (int)c.subset << " h " << c.h << " limit " << limit);
              if (want < limit) {
                ASSERT_EQ(plain, want);
                ASSERT_EQ(split, want);
              } else {
                ASSERT_GE(plain, limit);
                ASSERT_GE(split, limit);
              }
              ++compared;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 0);
  InitDistanceTables(CPU_MMX | CPU_SSE2);
  ClearMmxState();
}

// Blocks whose last row ends in the last aligned word of their allocation,
// at offsets that split a load: nothing past the allocation is read.
TEST(Sad, SplitLoadsAtTheEndOfTheAllocation) {
  InitDistanceTables(CPU_MMX | CPU_SSE2);
  const int lx = 64;
  struct Free {
    void operator()(uint8_t *p) const { std::free(p); }
  };
  for (int o : {49, 53, 55, 57, 60, 63}) {
    for (int w : {8, 16}) {
      const int h = w == 8 ? 8 : 16;
      // A 64-byte aligned start, so that o is the offset within the line;
      // the size a multiple of 8, as the encoder's planes have.
      const size_t size = ((size_t)(h - 1) * lx + o + w + 7) & ~(size_t)7;
      void *raw = nullptr;
      ASSERT_EQ(posix_memalign(&raw, 64, size), 0);
      std::unique_ptr<uint8_t, Free> mem((uint8_t *)raw);
      std::vector<uint8_t> cm((size_t)h * lx + 16);
      uint8_t *cur = (uint8_t *)(((uintptr_t)cm.data() + 15) & ~(uintptr_t)15);
      std::mt19937 rng((unsigned)(o * 3 + w));
      for (size_t i = 0; i < size; ++i) mem.get()[i] = (uint8_t)(rng() & 255);
      for (size_t i = 0; i < (size_t)h * lx; ++i) cur[i] = (uint8_t)(rng() & 255);
      const uint8_t *ref = mem.get() + o;
      SCOPED_TRACE(::testing::Message() << "o " << o << " w " << w);
      if (w == 8) {
        EXPECT_EQ(BlockSad8_mmx(ref, cur, lx, h, 65536), PlainOnSubset(Subset::Mmx8, ref, cur, lx, h));
        EXPECT_EQ(BlockSad8_isse(ref, cur, lx, h, 65536), PlainOnSubset(Subset::Isse8, ref, cur, lx, h));
      } else {
        EXPECT_EQ(BlockSad16_mmx(ref, cur, lx, 0, 0, h, 65536), PlainOnSubset(Subset::Mmx16, ref, cur, lx, h));
        EXPECT_EQ(BlockSad16_isse(ref, cur, lx, 0, 0, h, 65536), PlainOnSubset(Subset::Isse16, ref, cur, lx, h));
      }
    }
  }
  ClearMmxState();
}
