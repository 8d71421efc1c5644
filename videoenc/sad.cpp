// Plain forms of the block-matching measures, and the tables they read.
#include "videoenc/sad.h"

#include <cstddef>  // cpucheck.h uses size_t without including it

#include "platform/cpucheck.h"

namespace {
// Computes block distances, squared error, variance and mean deviation in portable C++, and holds
// the state that the processor-specific forms consult. InitDistanceTables derives the cache-line
// geometry and the MMX flag from the feature word; SchemeFor and ClearMmxState read them later.
// Until that call the initial 32-byte geometry applies and the flag is false. The measures
// themselves use none of this state, and where two or three blocks are compared they share the row
// step lx.
int32_t g_abs[2048];
int32_t g_sq[2048];

void FillTables() {
  for (int i = -1024; i < 1024; ++i) {
    // Entries are biased by 1024, so difference -1024 lands at entry 0 and 1023 at entry 2047.
    g_abs[i + 1024] = i < 0 ? -i : i;
    g_sq[i + 1024] = i * i;
  }
}
// The tables are also filled at load time, so a measure called before the
// first sequence start still reads sound values.
struct TableInit {
  TableInit() { FillTables(); }
} g_tableInit;
} // namespace

// Pointing at the middle permits negative indexes: AbsTable[-3] reads g_abs[1021], which is 3.
int32_t *const AbsTable = g_abs + 1024;
int32_t *const SquareTable = g_sq + 1024;
int CacheLineMask = 31;
int CacheSplitLow = 16;
int CacheSplitHigh = 24;
// Whether the processor has MMX registers whose state needs clearing.
bool g_SadHaveMmx = false;

void InitDistanceTables(uint32_t features) {
  FillTables();
  // Tested before SSE2, so a processor reporting both bits gets this setting. A mask of 0 makes
  // SchemeFor see offset 0 for any address and choose direct loads.
  if (features & CPU_ATHLON) {
    CacheLineMask = 0;
    CacheSplitLow = 64;
    CacheSplitHigh = 64;
  } else if (features & CPU_SSE2) {
    // In a 64-byte line, an 8-byte load starting past offset 56 crosses into the next line. For a
    // row at offset 50 the second half starts at 58 and ends at 65, so SchemeFor splits that half;
    // hence the range between 48 and 56.
    CacheLineMask = 63;
    CacheSplitLow = 48;
    CacheSplitHigh = 56;
  } else {
    CacheLineMask = 31;
    CacheSplitLow = 16;
    CacheSplitHigh = 24;
  }
  g_SadHaveMmx = (features & CPU_MMX) != 0;
}

namespace {
// |d| and d x d computed directly rather than looked up in AbsTable and
// SquareTable (same values): the compiler can then turn the row loops into
// vector code where the target allows.
inline int Abs(int d) { return d < 0 ? -d : d; }
} // namespace

int BlockSad8_plain(const uint8_t *ref, const uint8_t *cur, int lx, int h, int limit) {
  int s = 0;
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < 8; ++c) s += Abs(ref[c] - cur[c]);
    // The sum can only grow, so a partial result that reached the limit already rules the
    // candidate out. A result below the limit is always the full sum.
    if (s >= limit) return s;
    ref += lx;
    cur += lx;
  }
  return s;
}

int BlockSad16_plain(const uint8_t *ref, const uint8_t *cur, int lx, int hx, int hy, int h, int limit) {
  int s = 0;
  // Only the whole-sample branch stops at the limit; the interpolating branches return the full
  // sum. With hx set, column 16 of the reference is read too, and with hy set, row h, so both must
  // be readable.
  if (!hx && !hy) {
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < 16; ++c) s += Abs(ref[c] - cur[c]);
      if (s >= limit) return s;
      ref += lx;
      cur += lx;
    }
  } else if (hx && !hy) {
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < 16; ++c) s += Abs(((ref[c] + ref[c + 1] + 1) >> 1) - cur[c]);
      ref += lx;
      cur += lx;
    }
  } else if (!hx && hy) {
    for (int r = 0; r < h; ++r) {
      const uint8_t *b = ref + lx;
      for (int c = 0; c < 16; ++c) s += Abs(((ref[c] + b[c] + 1) >> 1) - cur[c]);
      ref += lx;
      cur += lx;
    }
  } else {
    for (int r = 0; r < h; ++r) {
      const uint8_t *b = ref + lx;
      for (int c = 0; c < 16; ++c)
        s += Abs(((ref[c] + ref[c + 1] + b[c] + b[c + 1] + 2) >> 2) - cur[c]);
      ref += lx;
      cur += lx;
    }
  }
  return s;
}

int BlockSadAvg16_plain(const uint8_t *a, const uint8_t *b, const uint8_t *cur, int lx, int h) {
  int s = 0;
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < 16; ++c) s += Abs(((a[c] + b[c] + 1) >> 1) - cur[c]);
    a += lx;
    b += lx;
    cur += lx;
  }
  return s;
}

int BlockSadBi16(const uint8_t *rf, const uint8_t *rb, const uint8_t *cur, int lx, int hxf, int hyf,
                 int hxb, int hyb, int h) {
  int s = 0;
  // Zero offsets let one four-point formula serve all positions. With only one direction
  // interpolated it becomes (2a + 2b + 2) >> 2, equal to (a + b + 1) >> 1: 10 and 13 give 48 >> 2
  // = 12 either way. The flags must be 0 or 1, because hxf and hxb also serve as column offsets.
  const int of = hyf ? lx : 0, ob = hyb ? lx : 0;
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < 16; ++c) {
      int f = (rf[c] + rf[c + hxf] + rf[c + of] + rf[c + of + hxf] + 2) >> 2;
      int b = (rb[c] + rb[c + hxb] + rb[c + ob] + rb[c + ob + hxb] + 2) >> 2;
      s += Abs(((f + b + 1) >> 1) - cur[c]);
    }
    rf += lx;
    rb += lx;
    cur += lx;
  }
  return s;
}

int BlockSse16(const uint8_t *ref, const uint8_t *cur, int lx, int hx, int hy, int h) {
  int s = 0;
  const int ob = hy ? lx : 0;
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < 16; ++c) {
      int p;
      if (!hx && !hy)
        p = ref[c];
      else if (hx && !hy)
        p = (ref[c] + ref[c + 1] + 1) >> 1;
      else if (!hx)
        p = (ref[c] + ref[c + ob] + 1) >> 1;
      else
        p = (ref[c] + ref[c + 1] + ref[c + ob] + ref[c + ob + 1] + 2) >> 2;
      const int e = p - cur[c];
      s += e * e;
    }
    ref += lx;
    cur += lx;
  }
  return s;
}

int BlockVariance16_plain(const uint8_t *blk, int lx) {
  uint32_t S = 0, Q = 0;
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < 16; ++c) {
      S += blk[c];
      Q += (uint32_t)(blk[c] * blk[c]);
    }
    blk += lx;
  }
  // Gives 256 times the variance. The largest S is 256 x 255 = 65280, whose square 4261478400 fits
  // 32 bits unsigned but not signed, so the arithmetic must stay uint32_t until the final cast.
  return (int)(Q - ((S * S) >> 8));
}

int BlockMeanDev16_plain(const uint8_t *blk, int lx) {
  int S = 0;
  const uint8_t *p = blk;
  for (int r = 0; r < 16; ++r, p += lx)
    for (int c = 0; c < 16; ++c) S += p[c];
  // The mean of 256 samples is rounded down: a sum of 25700 gives 100. The vector forms truncate
  // the same way, which keeps their results equal.
  const int m = S >> 8;
  int s = 0;
  p = blk;
  for (int r = 0; r < 16; ++r, p += lx)
    for (int c = 0; c < 16; ++c) s += Abs(p[c] - m);
  return s;
}

int BlockMeanDev8_plain(const uint8_t *blk, int lx) {
  int S = 0;
  const uint8_t *p = blk;
  for (int r = 0; r < 8; ++r, p += lx)
    for (int c = 0; c < 8; ++c) S += p[c];
  const int m = S >> 6;
  int s = 0;
  p = blk;
  for (int r = 0; r < 8; ++r, p += lx)
    for (int c = 0; c < 8; ++c) s += Abs(p[c] - m);
  return s;
}
