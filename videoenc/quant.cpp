// Quantiser scale tables, the fixed-point tables, and the plain quantisers
// and inverse quantisers.
#include "videoenc/quant.h"

#include <cmath>
#include <cstdlib>

// Turns coefficients into levels and back with plain integer arithmetic, and builds the lookup
// tables that the fixed-point path also reads. The tables are filled once, on the first call of
// T(), and published through constant pointers. The quantisers divide a magnitude by the matrix
// entry, then by twice the scale, and restore the sign last; the inverse forms multiply back.
// QuantMode.mpeg1 selects the level limit and whether the odd rule or mismatch control applies.
const uint8_t NonLinearScale[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12,
                                    14, 16, 18, 20, 22, 24, 28, 32, 36, 40, 44,
                                    48, 52, 56, 64, 72, 80, 88, 96, 104, 112};

namespace {
struct Tables {
  uint8_t code[113];
  int16_t rshift[128];
  int16_t recip[128];
  double gp[64];
  uint16_t gp16[64];
  int16_t intraMul[64];
  Tables();
};

// The ranges of scale values that each code stands for: last value of each
// range, codes 8 upwards.
const int kCodeRangeEnd[] = {9,  11, 13, 15, 17, 19, 21, 23, 26, 29, 33, 37,
                             41, 45, 49, 53, 60, 67, 75, 83, 90, 100, 107, 112};

const uint16_t kDefaultIntraT[64] = {
    8,  16, 19, 22, 22, 26, 26, 27, 16, 16, 22, 22, 26, 27, 27, 29, 19, 22, 26, 26, 27, 29,
    29, 35, 22, 24, 27, 27, 29, 32, 34, 38, 26, 27, 29, 29, 32, 35, 38, 46, 27, 29, 34, 34,
    35, 40, 46, 56, 29, 34, 34, 37, 40, 48, 56, 69, 34, 37, 38, 40, 48, 58, 69, 83};

Tables::Tables() {
  for (int v = 0; v <= 8; v++) code[v] = (uint8_t)v;
  int c = 8, v = 9;
  // Each pass gives one code to a run of values: 24 to 26 all get code 16, whose scale is 24.
  for (int end : kCodeRangeEnd) {
    for (; v <= end; v++) code[v] = (uint8_t)c;
    c++;
  }
  rshift[0] = 21;
  recip[0] = 0;
  for (int d = 1; d < 128; d++) {
    int l = 0;
    while ((1 << l) < d) l++;
    // l is the smallest power with 2^l >= d, which keeps the rounded-up reciprocal between 16384
    // and 32767, so it fits int16_t. For d = 3, l is 2, the shift 16 and the reciprocal 21846.
    rshift[d] = (int16_t)(14 + l);
    recip[d] = (int16_t)(((1 << rshift[d]) + d - 1) / d);
  }
  for (int i = 0; i < 64; i++) {
    gp[i] = fdct_scale[i / 8] * fdct_scale[i % 8];
    gp16[i] = (uint16_t)(gp[i] * 32768 + 0.5);
    // The formula would give 65536 for entry 0, too large for int16_t. A fixed value serves there
    // because the DC is quantised separately.
    intraMul[i] = i == 0 ? 16384 : (int16_t)std::floor(1048576.0 * gp[i] / kDefaultIntraT[i] + 0.5);
  }
}

const Tables &T() {
  static const Tables t;
  return t;
}

inline int Sign(int x, int y) { return x < 0 ? -y : y; }
} // namespace

const double fdct_scale[8] = {0.70710678, 0.509795576, 0.5411961,  0.601344884,
                              0.70710678, 0.44998811,  0.653281482, 0.640728861};
// These initialisers trigger the table build. fdct_scale has constant initialisers, so its values
// are in place before the constructor reads them.
const uint8_t *const NonLinearScaleCode = T().code;
const int16_t *const RecipShift = T().rshift;
const int16_t *const Recip = T().recip;
const double *const GainProduct = T().gp;
const uint16_t *const GainProduct16 = T().gp16;
const int16_t *const IntraMultiplier = T().intraMul;

int16_t NonIntraMul[64];
int16_t NonIntraShift[16];
t_QuantMode QuantMode;

int ValidateMatrix(uint16_t *m) {
  int n = 0;
  for (int i = 0; i < 64; i++) {
    if (m[i] < 1) m[i] = 1, n++;
    else if (m[i] > 255) m[i] = 255, n++;
  }
  return n;
}

namespace {
inline int Limit(int y) {
  if (QuantMode.mpeg1) return y > 255 ? 255 : y;
  return y > 2047 ? 2047 : y;
}
inline int Div(int q) { return q > 0 ? q : 1; }

// Exact division of a non-negative n below 2^32 / d by multiplication with
// ceil(2^32 / d): the quotients are those of the division itself for every
// n these quantisers form (at most 32 x 32768 + 127).
struct Reciprocals {
  uint64_t m[256];
  Reciprocals() {
    m[0] = 0;
    // The added 1 stops exact multiples from falling short: 9 / 3 gives 3 with 1431655766, but
    // would give 2 with 1431655765.
    for (int d = 1; d < 256; d++) m[d] = ((uint64_t)1 << 32) / d + 1;
  }
};
const Reciprocals &Rec() {
  static const Reciprocals r;
  return r;
}
inline uint32_t DivBy(uint32_t n, uint64_t m) { return (uint32_t)((n * m) >> 32); }
} // namespace

int QuantIntra_plain(int16_t *src, int16_t *dst, int dc_prec, const uint16_t *matrix, int q) {
  q = Div(q);
  const int d = 8 >> (dc_prec & 3);
  const int x0 = src[0];
  // Rounds halves away from zero on both sides: with d = 8, 12 gives 2 and -12 gives -2.
  dst[0] = (int16_t)(x0 >= 0 ? (x0 + d / 2) / d : -((-x0 + d / 2) / d));
  // r adds about three eighths of the final divisor as rounding. With q = 8 and a matrix entry of
  // 16, a coefficient of 100 becomes 200, then (200 + 6) / 16 = 12.
  const int r = (3 * q + 2) / 4, q2 = 2 * q;
  const uint64_t *rec = Rec().m;
  // The reciprocal table ends at 255, so larger divisors use real division.
  const bool fast = q2 < 256;
  for (int i = 1; i < 64; i++) {
    const int x = src[i], Q = Div(matrix[i]);
    const uint32_t n = 32u * (uint32_t)std::abs(x) + (uint32_t)(Q / 2);
    int y = Q < 256 ? (int)DivBy(n, rec[Q]) : (int)(n / (uint32_t)Q);
    y = fast ? (int)DivBy((uint32_t)(y + r), rec[q2]) : (y + r) / q2;
    dst[i] = (int16_t)Sign(x, Limit(y));
  }
  return 1;
}

// No rounding term is added before the second division, so small coefficients drop to zero: 7 with
// entry 16 and q = 8 gives 14 / 16 = 0. The result is 0 when every level is zero, whereas the
// intra form returns 1 regardless.
int QuantNonIntra_plain(int16_t *src, int16_t *dst, const uint16_t *matrix, int q) {
  q = Div(q);
  const int q2 = 2 * q;
  const uint64_t *rec = Rec().m;
  const bool fast = q2 < 256;
  int nz = 0;
  for (int i = 0; i < 64; i++) {
    const int x = src[i], Q = Div(matrix[i]);
    const uint32_t n = 32u * (uint32_t)std::abs(x) + (uint32_t)(Q / 2);
    const int t = Q < 256 ? (int)DivBy(n, rec[Q]) : (int)(n / (uint32_t)Q);
    const int y = Limit(fast ? (int)DivBy((uint32_t)t, rec[q2]) : t / q2);
    dst[i] = (int16_t)Sign(x, y);
    nz |= y;
  }
  return nz != 0;
}

namespace {
inline int16_t Clamp2048(int v) { return (int16_t)(v < -2048 ? -2048 : v > 2047 ? 2047 : v); }
inline int Odd(int v) {
  if (QuantMode.mpeg1 && v != 0 && (v & 1) == 0) v += v > 0 ? -1 : 1;
  return v;
}
// Needs the final clamped values, since an even sum flips the low bit of the last coefficient. The
// flip cannot leave the clamp range: 2047 becomes 2046 and -2048 becomes -2047.
inline void Mismatch(int16_t *dst) {
  if (QuantMode.mpeg1) return;
  int sum = 0;
  for (int i = 0; i < 64; i++) sum += dst[i];
  if ((sum & 1) == 0) dst[63] ^= 1;
}
} // namespace

void DequantIntra_plain(int16_t *src, int16_t *dst, int dc_prec, const uint16_t *matrix, int q) {
  dst[0] = (int16_t)(src[0] * (1 << (3 - (dc_prec & 3))));
  // The division truncates toward zero first, then the odd rule applies, then the clamp.
  for (int i = 1; i < 64; i++) dst[i] = Clamp2048(Odd((src[i] * (int)matrix[i] * q) / 16));
  Mismatch(dst);
}

void DequantNonIntra_plain(int16_t *src, int16_t *dst, const uint16_t *matrix, int q) {
  for (int i = 0; i < 64; i++) {
    const int x = src[i];
    int v = 0;
    // Zero levels skip the half-step offset and stay zero. Level 1 with entry 16 and q = 8 gives 3
    // x 16 x 8 / 32 = 12, or 11 under the MPEG-1 odd rule.
    if (x) v = Odd(((2 * x + (x > 0 ? 1 : -1)) * (int)matrix[i] * q) / 32);
    dst[i] = Clamp2048(v);
  }
  Mismatch(dst);
}
