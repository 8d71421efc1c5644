/*
 * Checks or times one kernel at a time by running it beside a reference and comparing what both
 * leave in memory. A table of plain kernels is copied, the row under test installs itself in the
 * copy, and Drive calls both tables on cases drawn from a seeded generator. An empty string means
 * agreement; otherwise the text names the row, the difference and the case number. Some kernels
 * take inputs from globals such as the weight table, the quantiser tables, the coded height and
 * the search pitches, which Drive sets before the calls, so checks must not run in parallel
 * threads.
 */
#pragma once
// Kernel checker: every row of the video encoder's kernel registry against
// its plain twin on random data, at odd sizes and offsets, every buffer
// fenced by guard bytes before and after; and a cycle counter for each row.
// Used by tests/checkasm/test_checkasm.cpp and bench/bench_checkasm.cpp.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#if defined(__i386__) || defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "tests/videoenc/fixedref.h"
#include "videoenc/kernels.h"
#include "videoenc/m2venccore.h"
#include "videoenc/predict.h"
#include "videoenc/quant.h"
#include "videoenc/sad.h"
#include "videoenc/search.h"
#include "videoenc/transform.h"

namespace checkasm {

// Being a multiple of 64, it keeps the buffer's start on the aligned boundary, so the offset alone
// decides the alignment a kernel sees.
constexpr size_t kGuard = 64;

// A buffer of n bytes at a chosen offset from a 64-byte boundary, with guard
// bytes on both sides that no kernel may touch.
class Fenced {
public:
  // The 128 spare bytes pay for the alignment, up to 63, and the offset, which may therefore be at
  // most 65 before the upper guard would leave mem_. The contents start as zeros.
  Fenced(size_t n, size_t offset, uint8_t seed) : n_(n), mem_(n + 2 * kGuard + 128) {
    uint8_t *base = (uint8_t *)(((uintptr_t)mem_.data() + 63) & ~(uintptr_t)63);
    p_ = base + kGuard + offset;
    lo_ = p_ - kGuard;
    for (size_t i = 0; i < kGuard; ++i) {
      lo_[i] = Pattern(i, seed);
      p_[n_ + i] = Pattern(i + 1000, seed);
    }
    seed_ = seed;
  }
  uint8_t *p() { return p_; }
  size_t size() const { return n_; }
  // The offset must suit T: an int16_t view needs an even one.
  template <typename T> T *as() { return reinterpret_cast<T *>(p_); }
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i)
      if (lo_[i] != Pattern(i, seed_) || p_[n_ + i] != Pattern(i + 1000, seed_)) return false;
    return true;
  }
  // Compares the contents only, so two buffers with other seeds or offsets can still be equal; the
  // guards need their own check.
  bool operator==(const Fenced &o) const { return n_ == o.n_ && std::memcmp(p_, o.p_, n_) == 0; }

private:
  // The value changes with the position, so a run of one repeated byte cannot pass for a guard.
  // With seed 1 the lower guard begins 0xA4, 0xB9; the upper one counts from 1000 and begins 0xEC.
  static uint8_t Pattern(size_t i, uint8_t seed) { return (uint8_t)(0xA5 ^ (i * 29) ^ seed); }
  size_t n_;
  std::vector<uint8_t> mem_;
  // Both point into mem_. Moving a Fenced keeps them valid because the vector hands over its
  // storage, as when a std::vector<Fenced> grows; a copy would still point into its source, so
  // pass by reference.
  uint8_t *p_, *lo_;
  uint8_t seed_ = 0;
};

inline void Fill(Fenced &b, std::mt19937 &rng) {
  for (size_t i = 0; i < b.size(); ++i) b.p()[i] = (uint8_t)rng();
}
// Takes the length from src, so dst must be at least as large. The guards of dst keep their own
// pattern.
inline void Copy(Fenced &dst, Fenced &src) { std::memcpy(dst.p(), src.p(), src.size()); }

// Whether a row gives exactly its plain twin's bytes, or is held to a
// stated relation instead.
enum Relation {
  kExact,        // same bytes and results as the plain row
  kFixedModel,   // the scalar model of the fixed-point arithmetic
  kNearPlain,    // every sample within kNearTolerance of the plain row
  kSubsetSad,    // measures a fixed subset of the samples through cache-line
                 // split loads (its own tests pin the pattern): in range, 0
                 // on a block against itself, the same on a second call
  kPipeline,     // with its forward DCT: levels within one of the plain path
  kPairedChroma, // averages the chroma of line pairs: exact where the pairs agree
};
constexpr int kNearTolerance = 2;

// The length test comes first so that s + a - b cannot point before s; an empty suffix matches
// every string.
inline bool EndsWith(const char *s, const char *suffix) {
  const size_t a = std::strlen(s), b = std::strlen(suffix);
  return a >= b && std::strcmp(s + a - b, suffix) == 0;
}

// Rows without CPU needs leave before the switch, so a plain DCT row is compared with itself and
// not with the fixed-point model. A new row whose output may differ from the plain one needs a
// case here, or it is held to exact bytes.
inline Relation RelationOf(const t_KernelRow &row) {
  if (row.needs == 0) return kExact;
  switch (row.slot) {
  case K_ForwardDct:
  case K_InverseDct: return kFixedModel;
  case K_QuantIntra:
  case K_QuantNonIntra: return kPipeline;
  case K_ConvertRGB24:
  case K_ConvertRGB32:
  case K_ConvertRGB555:
  case K_ConvertRGB565: return kNearPlain;
  // Decided by name, since other rows of the same slot must match exactly; renaming that row would
  // silently tighten its check.
  case K_ConvertYUY2: return std::strcmp(row.name, "ConvertYUY2_sse2") == 0 ? kPairedChroma : kExact;
  case K_BlockSad8:
  case K_BlockSad16: return kSubsetSad;
  default: return kExact;
  }
}

// Joins the names in table order: CPU_SSE | CPU_MMX gives "MMX|SSE". Bits without an entry are
// dropped, so a value made only of those reads "none".
inline std::string BitsName(uint32_t bits) {
  static const struct {
    uint32_t bit;
    const char *name;
  } kNames[] = {{CPU_MMX, "MMX"},   {CPU_MMXEXT, "MMXEXT"}, {CPU_SSE, "SSE"},
                {CPU_SSE2, "SSE2"}, {CPU_SSE3, "SSE3"},     {CPU_HT_ENABLED, "HT"}};
  std::string s;
  for (const auto &n : kNames)
    if (bits & n.bit) s += (s.empty() ? "" : "|") + std::string(n.name);
  return s.empty() ? "none" : s;
}

// Reads the table as an array of pointers, so the members must stand in the order of t_KernelSlot
// with nothing between them. Slot 3 lies at byte 12 with 4-byte pointers and at byte 24 with
// 8-byte ones.
inline const void *SlotEntry(const t_KernelTable &t, t_KernelSlot slot) {
  const void *p;
  std::memcpy(&p, reinterpret_cast<const char *>(&t) + slot * sizeof(void *), sizeof p);
  return p;
}

// A table holds only function pointers, so each row of the slot is installed in an empty table and
// the entries compared. The first match wins if two rows share a function; null means that no row
// put this entry there.
inline const t_KernelRow *RowInTable(const t_KernelTable &table, t_KernelSlot slot) {
  for (size_t i = 0; i < kKernelRowCount; ++i) {
    if (kKernelRows[i].slot != slot) continue;
    t_KernelTable t{};
    kKernelRows[i].install(&t);
    if (SlotEntry(t, slot) == SlotEntry(table, slot)) return &kKernelRows[i];
  }
  return nullptr;
}

inline const t_KernelRow *PlainRow(t_KernelSlot slot) {
  for (size_t i = 0; i < kKernelRowCount; ++i)
    if (kKernelRows[i].slot == slot && kKernelRows[i].needs == 0) return &kKernelRows[i];
  return nullptr;
}

// Global inputs some kernels read, saved and restored around a check.
struct KernelStateScope {
  // Copies of the two globals that the K_WeightCoefficients case overwrites. A check that changes
  // another global which later code relies on should have it restored here too.
  int32_t weights[64];
  int shift;
  KernelStateScope() {
    std::memcpy(weights, WeightTable, sizeof weights);
    shift = weight_shift;
  }
  ~KernelStateScope() {
    std::memcpy(WeightTable, weights, sizeof weights);
    weight_shift = shift;
    // The quantiser tables are rebuilt rather than saved: the checks build them with a random last
    // argument, and this sets it back to 0.
    BuildQuantTablesFor(nullptr, 0, 0, 0);
  }
};

// Returns from the enclosing function, which must return std::string, so that msg_ is copied
// before it goes out of scope, and must have name and it in view. Longer text is cut to 255
// characters.
#define CHECKASM_FAIL(what)                                                                        \
  do {                                                                                             \
    char msg_[256];                                                                                \
    snprintf(msg_, sizeof msg_, "%s: %s (case %d)", name, what, it);                               \
    return msg_;                                                                                   \
  } while (0)
// A bare if, so it has to stand as a statement of its own: an else after it would attach to it.
// The argument's own text goes into the message, as in "wrote outside y1".
#define CHECKASM_GUARDS(buf)                                                                       \
  if (!(buf).GuardsIntact()) CHECKASM_FAIL("wrote outside " #buf)

// Both ends are included and hi must not be below lo: for -3 and 3 the remainder by 7 is 0 to 6,
// giving -3 to 3.
inline int Rand(std::mt19937 &r, int lo, int hi) { return lo + (int)(r() % (uint32_t)(hi - lo + 1)); }

// For the planar formats the chroma height rounds down: 48 by 5 takes 240 + 2 * 24 * 2 = 336
// bytes. The default covers the formats of two bytes per pixel.
inline size_t PictureBytes(t_KernelSlot s, uint32_t w, uint32_t rows) {
  switch (s) {
  case K_ConvertI420:
  case K_ConvertYV12: return (size_t)w * rows + 2 * (size_t)(w / 2) * (rows / 2);
  case K_ConvertRGB24: return (size_t)w * 3 * rows;
  case K_ConvertRGB32: return (size_t)w * 4 * rows;
  default: return (size_t)w * 2 * rows;
  }
}

// One call of a slot's kernel on a case drawn from rng, in both tables;
// bench mode (reps > 0) times `reps` calls of the variant instead and
// returns cycles per call through *cycles.
inline std::string Drive(t_KernelSlot slot, const t_KernelTable &ref, const t_KernelTable &var, Relation rel,
                         const char *name, std::mt19937 &rng, int iterations, int reps = 0,
                         double *cycles = nullptr) {
  // The first call runs before the counter is read, so loading code and data into the caches is
  // not charged to the kernel. In bench mode cycles must not be null.
  auto timed = [&](auto &&call) {
#if defined(__i386__) || defined(__x86_64__)
    call();
    const uint64_t t0 = __rdtsc();
    for (int i = 0; i < reps; ++i) call();
    *cycles = (double)(__rdtsc() - t0) / reps;
#else
    (void)call;
    *cycles = 0;
#endif
  };
  const bool bench = reps > 0;
  // The repeats are made inside timed, so one drawn case is enough.
  if (bench) iterations = 1;
  for (int it = 0; it < iterations; ++it) {
    switch (slot) {
    case K_ConvertI420:
    case K_ConvertYV12:
    case K_ConvertYUY2:
    case K_ConvertUYVY:
    case K_ConvertVYUY:
    case K_ConvertRGB24:
    case K_ConvertRGB32:
    case K_ConvertRGB555:
    case K_ConvertRGB565: {
      // Relies on the two planar formats being the first slots. Their widths are drawn even,
      // because each chroma line has w / 2 samples.
      const bool planar = slot <= K_ConvertYV12;
      uint32_t w = planar ? 2 * Rand(rng, 1, 48) : Rand(rng, 1, 97);
      // Cases 3, 10, 17 and so on use a full-size line just past a multiple of 16: 722 is 45 * 16
      // + 2 and 721 is 45 * 16 + 1, so a vector loop is left with a short tail.
      if (it % 7 == 3) w = planar ? 722 : 721;
      // Kept even because the chroma planes have half as many lines.
      uint32_t lines = 2 * Rand(rng, 1, 6);
      if (bench) w = 720, lines = 32;
      // The pitch is the width rounded up to 16 plus 0, 16 or 32: width 721 gives 736, 752 or 768,
      // and half of that for chroma.
      const uint32_t lp = ((w + 15) & ~15u) + 16 * Rand(rng, 0, 2), cp = lp / 2;
      // Often fewer than the coded lines, so a source shorter than the picture is tried as well.
      // Odd cases below also negate the height.
      const uint32_t rows = bench ? lines : (uint32_t)Rand(rng, 1, (int)lines);
      const int32_t h = (!bench && (it & 1)) ? -(int32_t)rows : (int32_t)rows;
      // The converters have no argument for the coded height, so it has to be set before either is
      // called.
      CM2VEncCore::coded_height = (int)lines;
      Fenced src(PictureBytes(slot, w, rows), bench ? 0 : Rand(rng, 0, 15), 1);
      Fill(src, rng);
      if (rel == kPairedChroma) // both lines of a pair carry the same chroma
        for (uint32_t r = 0; r + 1 < rows; r += 2)
          for (uint32_t i = 1; i < 2 * w; i += 2) src.p()[(size_t)(r + 1) * 2 * w + i] = src.p()[(size_t)r * 2 * w + i];
      Fenced y0(lp * lines, 0, 2), b0(cp * lines / 2, 0, 3), r0(cp * lines / 2, 0, 4);
      Fenced y1(lp * lines, 0, 2), b1(cp * lines / 2, 0, 3), r1(cp * lines / 2, 0, 4);
      Fill(y0, rng), Fill(b0, rng), Fill(r0, rng);
      // Both outputs start from the same random bytes, so a sample that only one kernel writes,
      // padding included, shows up as a difference.
      Copy(y1, y0), Copy(b1, b0), Copy(r1, r0);
      uint8_t *p0[3] = {y0.p(), b0.p(), r0.p()}, *p1[3] = {y1.p(), b1.p(), r1.p()};
      // Indexes from the first converter by slot number, which works only while K_ConvertI420 is 0
      // and the converters stand together in slot order.
      const t_ConvertFn f0 = (&ref.ConvertI420)[slot], f1 = (&var.ConvertI420)[slot];
      if (bench) {
        timed([&] { f1(p1, src.p(), w, h, lp, cp); });
        break;
      }
      const int a = f0(p0, src.p(), w, h, lp, cp), b = f1(p1, src.p(), w, h, lp, cp);
      if (a != b) CHECKASM_FAIL("result differs");
      CHECKASM_GUARDS(src);
      CHECKASM_GUARDS(y1);
      CHECKASM_GUARDS(b1);
      CHECKASM_GUARDS(r1);
      Fenced *o0[3] = {&y0, &b0, &r0}, *o1[3] = {&y1, &b1, &r1};
      for (int c = 0; c < 3; ++c)
        for (size_t i = 0; i < o0[c]->size(); ++i) {
          const int d = std::abs((int)o0[c]->p()[i] - (int)o1[c]->p()[i]);
          if (d > (rel == kNearPlain ? kNearTolerance : 0)) CHECKASM_FAIL(c ? "chroma differs" : "luma differs");
        }
      break;
    }
    case K_ForwardDct:
    case K_InverseDct:
    case K_WeightCoefficients: {
      Fenced b0(128, 0, 5), b1(128, 0, 5);
      int16_t *x0 = b0.as<int16_t>(), *x1 = b1.as<int16_t>();
      // Inverse transform inputs stay in the accuracy test's range (the
      // plain integer form's arithmetic is not made for full-scale blocks).
      const int range = slot == K_ForwardDct ? 255 : slot == K_InverseDct ? 300 : (it % 3 == 0 ? 2047 : 300);
      for (int i = 0; i < 64; ++i) x0[i] = (int16_t)Rand(rng, -range, range);
      // Clears about three in four of the coefficients but always keeps the first.
      if (slot == K_InverseDct)
        for (int i = 0; i < 64; ++i)
          if (i && rng() % 4) x0[i] = 0;
      if (slot == K_WeightCoefficients) {
        // Weights fall away from the first coefficient: entry 0 is 12 to 16, while entry 63 is 16
        // - 7 - 7 less up to 4, which max holds at 0.
        for (int j = 0; j < 64; ++j) WeightTable[j] = std::max(0, 16 - (j % 8) - j / 8 - Rand(rng, 0, 4));
        weight_shift = 4;
      }
      std::memcpy(x1, x0, 128);
      const t_BlockFn f1 = slot == K_ForwardDct ? var.ForwardDct : slot == K_InverseDct ? var.InverseDct
                                                                                          : var.WeightCoefficients;
      const t_BlockFn f0 = slot == K_ForwardDct ? ref.ForwardDct : slot == K_InverseDct ? ref.InverseDct
                                                                                          : ref.WeightCoefficients;
      if (bench) {
        // The kernel works in place, so each timed call must get the original block back or it
        // would transform its own output. The 128-byte copy is part of the measured time.
        int16_t keep[64];
        std::memcpy(keep, x1, 128);
        timed([&] {
          std::memcpy(x1, keep, 128);
          f1(x1);
        });
        break;
      }
      // Here the model replaces the plain kernel as the reference, so ref is not called at all.
      if (rel == kFixedModel) {
        if (slot == K_ForwardDct)
          fxref::Fdct(x0);
        else
          fxref::Idct(x0);
      } else {
        f0(x0);
      }
      f1(x1);
      CHECKASM_GUARDS(b1);
      if (!(b0 == b1)) CHECKASM_FAIL("coefficients differ");
      break;
    }
    case K_HalfPelPlanes:
    case K_Decimate2x2: {
      int w = Rand(rng, 1, 6) * 16, hh = Rand(rng, 1, 24);
      if (bench) w = 720, hh = 64;
      const int lx = w + 16 * Rand(rng, 0, 2) + (bench ? 0 : 16), hl = DecimatedPitchFor(lx);
      // These kernels are given no pitch, so it must be set before the calls and match the buffers
      // allocated below.
      SetSearchPitches(lx, hl);
      Fenced src((size_t)lx * hh, 0, 6);
      Fill(src, rng);
      if (slot == K_HalfPelPlanes) {
        std::vector<Fenced> o0, o1;
        for (int k = 0; k < 3; ++k) o0.emplace_back((size_t)lx * hh, 0, 7 + k), o1.emplace_back((size_t)lx * hh, 0, 7 + k);
        for (int k = 0; k < 3; ++k) Fill(o0[k], rng), Copy(o1[k], o0[k]);
        if (bench) {
          timed([&] { var.HalfPelPlanes(src.p(), o1[0].p(), o1[1].p(), o1[2].p(), w, hh); });
          break;
        }
        ref.HalfPelPlanes(src.p(), o0[0].p(), o0[1].p(), o0[2].p(), w, hh);
        var.HalfPelPlanes(src.p(), o1[0].p(), o1[1].p(), o1[2].p(), w, hh);
        for (int k = 0; k < 3; ++k) {
          CHECKASM_GUARDS(o1[k]);
          if (!(o0[k] == o1[k])) CHECKASM_FAIL("half-pel plane differs");
        }
      } else {
        // An odd height rounds up: 23 lines make 12.
        Fenced d0((size_t)hl * ((hh + 1) / 2), 0, 9), d1((size_t)hl * ((hh + 1) / 2), 0, 9);
        Fill(d0, rng), Copy(d1, d0);
        if (bench) {
          timed([&] { var.Decimate2x2(src.p(), d1.p(), w, hh); });
          break;
        }
        ref.Decimate2x2(src.p(), d0.p(), w, hh);
        var.Decimate2x2(src.p(), d1.p(), w, hh);
        CHECKASM_GUARDS(d1);
        if (!(d0 == d1)) CHECKASM_FAIL("half-resolution picture differs");
      }
      CHECKASM_GUARDS(src);
      break;
    }
    case K_BlockSad8:
    case K_BlockSad16:
    case K_BlockSadAvg16:
    case K_BlockVariance16:
    case K_BlockMeanDev16:
    case K_BlockMeanDev8: {
      const int lx = 64 * Rand(rng, 1, 3);
      Fenced a((size_t)lx * 20, 0, 10), b((size_t)lx * 20, 0, 11), c((size_t)lx * 20, 0, 12);
      Fill(a, rng), Fill(b, rng), Fill(c, rng);
      if (it % 5 == 0) // near-identical blocks, where early stops and small sums matter
        for (size_t i = 0; i < a.size(); ++i) b.p()[i] = (uint8_t)std::min(255, a.p()[i] + (int)(rng() % 3));
      // Leaves at least 17 columns and 18 lines from the block's corner, one more than a 16 by 16
      // block needs each way, so half-sample positions stay inside the buffer.
      const int ox = bench ? 8 : Rand(rng, 0, lx - 17), oy = bench ? 1 : Rand(rng, 0, 2);
      const uint8_t *ra = a.p() + oy * lx + ox, *rb = b.p() + Rand(rng, 0, 1) * lx + Rand(rng, 0, lx - 17);
      const uint8_t *rc = c.p() + (bench ? 0 : Rand(rng, 0, lx - 17));
      const int hx = Rand(rng, 0, 1), hy = Rand(rng, 0, 1), h = rng() % 2 ? 16 : 8;
      // Far above the largest sum of 256 byte differences, 255 * 256 = 65280, so the limit cannot
      // cut a sum short.
      const int limit = 1 << 30;
      int r0 = 0, r1 = 0;
      switch (slot) {
      case K_BlockSad8:
        if (bench) { timed([&] { r1 += var.BlockSad8(ra, rb, lx, 8, limit); }); break; }
        r0 = ref.BlockSad8(ra, rb, lx, h, limit), r1 = var.BlockSad8(ra, rb, lx, h, limit);
        break;
      case K_BlockSad16:
        if (bench) { timed([&] { r1 += var.BlockSad16(ra, rb, lx, 1, 1, 16, limit); }); break; }
        r0 = ref.BlockSad16(ra, rb, lx, hx, hy, h, limit), r1 = var.BlockSad16(ra, rb, lx, hx, hy, h, limit);
        break;
      case K_BlockSadAvg16:
        if (bench) { timed([&] { r1 += var.BlockSadAvg16(ra, rc, rb, lx, 16); }); break; }
        r0 = ref.BlockSadAvg16(ra, rc, rb, lx, h), r1 = var.BlockSadAvg16(ra, rc, rb, lx, h);
        break;
      case K_BlockVariance16:
        if (bench) { timed([&] { r1 += var.BlockVariance16(ra, lx); }); break; }
        r0 = ref.BlockVariance16(ra, lx), r1 = var.BlockVariance16(ra, lx);
        break;
      case K_BlockMeanDev16:
        if (bench) { timed([&] { r1 += var.BlockMeanDev16(ra, lx); }); break; }
        r0 = ref.BlockMeanDev16(ra, lx), r1 = var.BlockMeanDev16(ra, lx);
        break;
      default:
        if (bench) { timed([&] { r1 += var.BlockMeanDev8(ra, lx); }); break; }
        r0 = ref.BlockMeanDev8(ra, lx), r1 = var.BlockMeanDev8(ra, lx);
        break;
      }
      // The breaks after timed only left the inner switch; this one leaves the case before any
      // comparison.
      if (bench) break;
      CHECKASM_GUARDS(a);
      CHECKASM_GUARDS(b);
      CHECKASM_GUARDS(c);
      // For a subset row this verdict is replaced below, as its sum covers other samples than the
      // plain one's and cannot be compared with it.
      bool bad = r1 != r0;
      if (rel == kSubsetSad) {
        const int again = slot == K_BlockSad8 ? var.BlockSad8(ra, rb, lx, h, limit)
                                              : var.BlockSad16(ra, rb, lx, hx, hy, h, limit);
        bad = r1 < 0 || r1 > 255 * 256 || again != r1;
        // Half-sample flags are 0 here because an interpolated block would differ from itself.
        const int self = slot == K_BlockSad8 ? var.BlockSad8(ra, ra, lx, h, limit) : var.BlockSad16(ra, ra, lx, 0, 0, h, limit);
        if (self != 0) CHECKASM_FAIL("a block against itself is not 0");
      }
      if (bad) {
        char why[96];
        snprintf(why, sizeof why, "result %d, plain %d", r1, r0);
        CHECKASM_FAIL(why);
      }
      break;
    }
    case K_PredictComponent:
    case K_CopyPrediction: {
      const int LX = 64 * Rand(rng, 2, 3);
      Fenced plane((size_t)LX * 72, 0, 13);
      Fill(plane, rng);
      const bool copy = slot == K_CopyPrediction;
      // The copy kernel is always tried at 16 by 16; the other at widths 8 and 16 and heights 4, 8
      // and 16.
      const int w = copy ? 16 : (rng() % 2 ? 16 : 8), h = copy ? 16 : (rng() % 3 == 0 ? 4 : rng() % 2 ? 8 : 16);
      // Margins for the vectors: even counted in whole samples, x + dx is at least 6 and y + dy at
      // least 1, and 40 + 7 + 17 = 64 lines stay within the 72 allocated.
      const int x = Rand(rng, 16, LX - 40), y = Rand(rng, 8, 40);
      const int dx = Rand(rng, -10, 10), dy = Rand(rng, -7, 7), avg = (int)(rng() & 1);
      Fenced d0(16 * 16, 0, 14), d1(16 * 16, 0, 14);
      Fill(d0, rng), Copy(d1, d0);
      const t_PredictFn f0 = copy ? ref.CopyPrediction : ref.PredictComponent;
      const t_PredictFn f1 = copy ? var.CopyPrediction : var.PredictComponent;
      if (bench) {
        timed([&] { f1(plane.p(), d1.p(), LX, 16, 16, 16, 40, 20, 3, 1, 1); });
        break;
      }
      f0(plane.p(), d0.p(), LX, 16, w, h, x, y, dx, dy, avg);
      f1(plane.p(), d1.p(), LX, 16, w, h, x, y, dx, dy, avg);
      CHECKASM_GUARDS(plane);
      CHECKASM_GUARDS(d1);
      if (!(d0 == d1)) CHECKASM_FAIL("prediction differs");
      break;
    }
    case K_QuantIntra:
    case K_QuantNonIntra:
    case K_DequantIntra:
    case K_DequantNonIntra: {
      const int mpeg1 = (int)(rng() & 1);
      // Built anew for each case because the last argument changes with it. The range of q below
      // follows the same choice: even values from 2 to 62, or 1 to 112.
      BuildQuantTablesFor(nullptr, 0, 0, mpeg1);
      const int q = mpeg1 ? 2 * Rand(rng, 1, 31) : Rand(rng, 1, 112);
      uint16_t flat[64];
      for (auto &v : flat) v = 16;
      Fenced s0(128, 0, 15), s1(128, 0, 15), o0(128, 0, 16), o1(128, 0, 16);
      int16_t *a = s0.as<int16_t>(), *b = s1.as<int16_t>();
      const bool pipeline = rel == kPipeline, intra = slot == K_QuantIntra || slot == K_DequantIntra;
      if (pipeline || bench) {
        const int base = Rand(rng, -128, 127);
        // The spread around the base shrinks over four cases: in the fourth the noise is divided
        // by 4, so it runs from -32 to 31. The sum is then held to -128 to 127.
        for (int i = 0; i < 64; ++i) a[i] = (int16_t)std::max(-128, std::min(127, base + Rand(rng, -128, 127) / (1 + it % 4)));
        std::memcpy(b, a, 128);
        // Each path gets its own forward DCT, since the vector quantisers are tested together with
        // the transform that feeds them.
        if (pipeline) {
          ForwardDct_plain(a);
          ForwardDct_sse2(b);
        }
      } else {
        const int range = it % 3 == 0 ? 2047 : 200;
        for (int i = 0; i < 64; ++i) a[i] = (int16_t)((rng() % 3) ? 0 : Rand(rng, -range, range));
        if (intra) a[0] = (int16_t)Rand(rng, 0, 255); // DC levels of 8-bit precision
        std::memcpy(b, a, 128);
      }
      const uint16_t *m0 = intra ? DefaultIntraMatrix : flat;
      // The pipeline rows get a null matrix while the plain row gets a real one. Levels agree only
      // if the scales prepared beforehand stand for the same matrix.
      const uint16_t *m1 = pipeline ? nullptr : m0;
      int r0 = 0, r1 = 0;
      int16_t *d0 = o0.as<int16_t>(), *d1 = o1.as<int16_t>();
      // The scale depends on q, so it is prepared again for each case before the kernel runs.
      if (slot == K_QuantNonIntra && pipeline) PrepareFlatScale(q);
      if (bench) {
        if (slot == K_QuantNonIntra) PrepareFlatScale(q);
        switch (slot) {
        case K_QuantIntra: timed([&] { r1 += var.QuantIntra(b, d1, 0, m1, q); }); break;
        case K_QuantNonIntra: timed([&] { r1 += var.QuantNonIntra(b, d1, m1, q); }); break;
        case K_DequantIntra: timed([&] { var.DequantIntra(b, d1, 0, m0, q); }); break;
        default: timed([&] { var.DequantNonIntra(b, d1, m0, q); }); break;
        }
        break;
      }
      switch (slot) {
      case K_QuantIntra: r0 = ref.QuantIntra(a, d0, 0, m0, q), r1 = var.QuantIntra(b, d1, 0, m1, q); break;
      case K_QuantNonIntra: r0 = ref.QuantNonIntra(a, d0, m0, q), r1 = var.QuantNonIntra(b, d1, m1, q); break;
      case K_DequantIntra: ref.DequantIntra(a, d0, 0, m0, q), var.DequantIntra(b, d1, 0, m0, q); break;
      default: ref.DequantNonIntra(a, d0, m0, q), var.DequantNonIntra(b, d1, m0, q); break;
      }
      CHECKASM_GUARDS(s1);
      CHECKASM_GUARDS(o1);
      if (pipeline) {
        // The vector path's levels come out transposed: row 1, column 2 is entry 10 in the plain
        // block and entry 17 in the other.
        for (int v = 0; v < 8; ++v)
          for (int u = 0; u < 8; ++u)
            if (std::abs(d0[8 * v + u] - d1[8 * u + v]) > 1) CHECKASM_FAIL("level more than one off the plain path");
      } else {
        // The dequantisers' results are not collected, so for them both values stay 0 and only the
        // levels count.
        if (r0 != r1) CHECKASM_FAIL("result differs");
        if (!(o0 == o1)) CHECKASM_FAIL("levels differ");
      }
      break;
    }
    default: { // K_AddPrediction .. K_LoadIntraBlock
      const int step = 16 * Rand(rng, 1, 6);
      Fenced pred(16 * 8, 0, 17), c0((size_t)step * 8, 0, 18), c1((size_t)step * 8, 0, 18);
      Fenced k0(128, 0, 19), k1(128, 0, 19);
      Fill(pred, rng), Fill(c0, rng), Copy(c1, c0);
      int16_t *b0 = k0.as<int16_t>(), *b1 = k1.as<int16_t>();
      // Two cases in three stay within 300 of zero; every third uses the full 16-bit range, where
      // sums must be clipped or wrap in the same way.
      for (int i = 0; i < 64; ++i) b0[i] = (int16_t)Rand(rng, it % 3 ? -300 : -32768, it % 3 ? 300 : 32767);
      std::memcpy(b1, b0, 128);
      // Picks the left or right 8-wide block of a 16-wide line; the step is at least 16, so both
      // fit.
      const int off = 8 * Rand(rng, 0, 1);
      switch (slot) {
      case K_AddPrediction:
        if (bench) { timed([&] { var.AddPrediction(pred.p(), c1.p(), step, 16, b1); }); break; }
        ref.AddPrediction(pred.p() + off, c0.p() + off, step, 16, b0);
        var.AddPrediction(pred.p() + off, c1.p() + off, step, 16, b1);
        break;
      case K_SubPrediction:
        if (bench) { timed([&] { var.SubPrediction(pred.p(), c1.p(), step, 16, b1); }); break; }
        ref.SubPrediction(pred.p() + off, c0.p() + off, step, 16, b0);
        var.SubPrediction(pred.p() + off, c1.p() + off, step, 16, b1);
        break;
      case K_StoreIntraBlock:
        if (bench) { timed([&] { var.StoreIntraBlock(c1.p(), step, b1); }); break; }
        ref.StoreIntraBlock(c0.p() + off, step, b0);
        var.StoreIntraBlock(c1.p() + off, step, b1);
        break;
      default:
        if (bench) { timed([&] { var.LoadIntraBlock(c1.p(), step, b1); }); break; }
        ref.LoadIntraBlock(c0.p() + off, step, b0);
        var.LoadIntraBlock(c1.p() + off, step, b1);
        break;
      }
      if (bench) break;
      CHECKASM_GUARDS(pred);
      CHECKASM_GUARDS(c1);
      CHECKASM_GUARDS(k1);
      // Samples and block are both compared for every slot, although a kernel is meant to write
      // one of them, so a change to its input is caught too.
      if (!(c0 == c1)) CHECKASM_FAIL("samples differ");
      if (!(k0 == k1)) CHECKASM_FAIL("block differs");
      break;
    }
    }
  }
  return std::string();
}

// Does not ask whether the processor supports the row, so the caller must compare row.needs first.
// The same seed and count draw the same cases again, which lets a reported case be repeated.
inline std::string CheckRow(const t_KernelRow &row, int iterations, uint32_t seed) {
  // Must come before anything that touches the globals, so that it saves the caller's values; its
  // destructor runs on a failed check too.
  KernelStateScope state;
  InitDistanceTables(0);
  t_KernelTable plain{}, var{};
  FillKernelTable(&plain, 0);
  // Starting from the plain table leaves the other slots filled, so only the row under test
  // differs.
  var = plain;
  row.install(&var);
  std::mt19937 rng(seed);
  return Drive(row.slot, plain, var, RelationOf(row), row.name, rng, iterations);
}

// Checks the kernels a table really holds, slot by slot, and stops at the first failure. Adding
// the slot number to the seed gives each its own sequence of cases.
inline std::string CheckTable(const t_KernelTable &table, int iterations, uint32_t seed) {
  for (int s = 0; s < K_SLOT_COUNT; ++s) {
    const t_KernelRow *row = RowInTable(table, (t_KernelSlot)s);
    if (!row) return "slot " + std::to_string(s) + " holds no registry row";
    const std::string why = CheckRow(*row, iterations, seed + s);
    if (!why.empty()) return why;
  }
  return std::string();
}

// Takes the lowest of five rounds, since interrupts and cold caches only add time. reps must be
// above 0, or Drive would run a comparison and leave the count at 0; the result is also 0 on
// processors other than x86.
inline double CyclesPerCall(const t_KernelRow &row, int reps = 2000) {
  KernelStateScope state;
  InitDistanceTables(0);
  t_KernelTable plain{}, var{};
  FillKernelTable(&plain, 0);
  var = plain;
  row.install(&var);
  std::mt19937 rng(7);
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    double c = 0;
    // The returned text is dropped because bench mode leaves each case before comparing. The
    // generator runs on between rounds, so each round times newly drawn data.
    Drive(row.slot, plain, var, RelationOf(row), row.name, rng, 1, reps, &c);
    // The first round is taken whatever it is; otherwise the starting 0 would always remain the
    // lowest.
    if (round == 0 || c < best) best = c;
  }
  return best;
}

} // namespace checkasm
