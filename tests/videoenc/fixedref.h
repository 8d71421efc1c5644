/*
 * Models transform code on signed 16-bit lanes: sums and differences saturate, left shifts drop
 * the high bits, and products keep only their upper half. Fdct and Idct each rewrite an 8x8 block
 * in place, transforming its columns into a scratch array and then the rows of that array. Fdct
 * leaves its coefficients transposed and Idct expects them so, which brings samples back to their
 * own positions. Intermediate results are rounded or saturated step by step, so regrouping the
 * arithmetic can change the output even where the algebra agrees.
 */
#pragma once
// Scalar model of the fixed-point transform arithmetic, written from its
// definition, to check the vector kernels bit for bit.
#include <cstdint>

namespace fxref {
inline int16_t S(int v) { return (int16_t)(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }
inline int16_t Add(int a, int b) { return S(a + b); }
inline int16_t Sub(int a, int b) { return S(a - b); }
// Wraps instead of saturating: Shl(16384, 1) is -32768. Going through unsigned keeps the shift of
// a negative value defined.
inline int16_t Shl(int a, int n) { return (int16_t)(uint16_t)((uint32_t)(uint16_t)a << n); }
inline int16_t Sar(int a, int n) { return (int16_t)(a >> n); }
// Divides by 65536 rounding down, so Mulh(-1, 23170) is -1, not 0.
inline int16_t Mulh(int a, int k) { return (int16_t)((a * k) >> 16); }

inline void FdctPass(bool vert, const int16_t *x, int16_t *y) {
  const int KA = 23170, KB = 30288, KC = 12537;
  int16_t s07 = Add(x[0], x[7]), d07 = Sub(x[0], x[7]), s16 = Add(x[1], x[6]), d16 = Sub(x[1], x[6]);
  int16_t s25 = Add(x[2], x[5]), d25 = Sub(x[2], x[5]), s34 = Add(x[3], x[4]), d34 = Sub(x[3], x[4]);
  int16_t t10 = Add(s07, s34), t13 = Sub(s07, s34), t11 = Add(s16, s25), t12 = Sub(s16, s25);
  int16_t z1, T;
  if (vert) {
    y[0] = Shl(Add(t10, t11), 1);
    y[4] = Shl(Sub(t10, t11), 1);
    // Mulh by KA scales by about 0.354. After a shift of 4 that is 8 times 0.707, matching T,
    // which is t13 times 8. The row pass doubles the product instead, to match an unscaled t13.
    z1 = Mulh(Shl(Add(t12, t13), 4), KA);
    T = Shl(t13, 3);
    y[2] = Sar(Add(T, z1), 2);
    y[6] = Sar(Sub(T, z1), 1);
  } else {
    y[0] = Sar(Add(t10, t11), 3);
    y[4] = Sar(Sub(t10, t11), 3);
    z1 = Shl(Mulh(Add(t12, t13), KA), 1);
    T = t13;
    y[2] = Sar(Add(T, z1), 3);
    y[6] = Sar(Sub(T, z1), 2);
  }
  int16_t u10 = Add(d34, d25), u11 = Add(d25, d16), u12 = Add(d16, d07), D;
  if (vert) {
    u10 = Shl(u10, 4);
    u11 = Shl(u11, 4);
    u12 = Shl(u12, 4);
    D = Shl(d07, 3);
  } else {
    D = Sar(d07, 1);
  }
  int16_t z3 = Mulh(u11, KA);
  int16_t z2 = Sub(Mulh(u10, KB), Mulh(u12, KC));
  int16_t z4 = Add(Mulh(u12, KB), Mulh(u10, KC));
  int16_t z11 = Add(z3, D), z13 = Sub(D, z3);
  y[1] = Sar(Add(z11, z4), 2);
  y[7] = Sub(z11, z4);
  y[5] = Sar(Add(z13, z2), 1);
  y[3] = Sar(Sub(z13, z2), 2);
}

inline void Fdct(int16_t *b) {
  int16_t A[8][8], x[8], y[8];
  for (int c = 0; c < 8; c++) {
    for (int r = 0; r < 8; r++) x[r] = b[8 * r + c];
    FdctPass(true, x, y);
    for (int k = 0; k < 8; k++) A[k][c] = y[k];
  }
  for (int k = 0; k < 8; k++) {
    FdctPass(false, A[k], y);
    for (int m = 0; m < 8; m++) b[8 * m + k] = y[m];
  }
}

inline void IdctPass(int E, int O, int R, const int16_t *X, int16_t *o) {
  const int K1 = 22725, K2 = 21407, K3 = 19266, K5 = 12873, K6 = 8867, K7 = 4520, K4 = 23170;
  // R joins only X[0], yet reaches each output through e0 and e1. In the row pass 16 is half of
  // the 32 that the final shift by 5 divides by.
  int16_t a0 = Add(Shl(X[0], E), R), a4 = Shl(X[4], E);
  int16_t e0 = Add(a0, a4), e1 = Sub(a0, a4);
  int16_t x2 = Shl(X[2], O), x6 = Shl(X[6], O);
  int16_t b0 = Add(Mulh(x2, K2), Mulh(x6, K6)), b1 = Sub(Mulh(x2, K6), Mulh(x6, K2));
  int16_t t0 = Add(e0, b0), t3 = Sub(e0, b0), t1 = Add(e1, b1), t2 = Sub(e1, b1);
  int16_t x1 = Shl(X[1], O), x3 = Shl(X[3], O), x5 = Shl(X[5], O), x7 = Shl(X[7], O);
  int16_t p4 = Sub(Mulh(x1, K7), Mulh(x7, K1)), p7 = Add(Mulh(x7, K7), Mulh(x1, K1));
  int16_t p6 = Add(Mulh(x3, K3), Mulh(x5, K5)), p5 = Sub(Mulh(x5, K3), Mulh(x3, K5));
  int16_t q76 = Add(p7, p6), A = Mulh(Shl(Sub(p7, p6), 1), K4);
  int16_t q45 = Add(p4, p5), B = Mulh(Shl(Sub(p4, p5), 1), K4);
  o[0] = Add(t0, q76);
  o[7] = Sub(t0, q76);
  o[1] = Add(t1, Add(B, A));
  o[6] = Sub(t1, Add(B, A));
  o[2] = Add(t2, Sub(A, B));
  o[5] = Sub(t2, Sub(A, B));
  o[3] = Add(t3, q45);
  o[4] = Sub(t3, q45);
}

inline void Idct(int16_t *b) {
  static const int bias[4][8] = {{15, 10, 2, -4, -4, 2, -4, -4},
                                 {-5, -1, 0, 2, 2, 0, 2, 2},
                                 {3, 1, 0, -1, -1, 0, -1, -1},
                                 {-2, -2, -1, 0, 0, 0, 0, 0}};
  int16_t M[8][8], X[8], o[8];
  for (int c = 0; c < 8; c++) {
    for (int r = 0; r < 8; r++) X[r] = b[8 * r + c];
    IdctPass(2, 4, 0, X, o);
    for (int k = 0; k < 8; k++) M[k][c] = o[k];
  }
  int16_t out[64];
  for (int k = 0; k < 8; k++) {
    IdctPass(0, 2, 16, M[k], o);
    for (int j = 0; j < 8; j++) {
      int16_t v = o[j];
      // The table is indexed by output row, then column, and its unit is 1/32 of an output step;
      // rows 4 to 7 get no correction.
      if (j < 4) v = Add(v, bias[j][k]);
      out[8 * j + k] = Sar(v, 5);
    }
  }
  for (int i = 0; i < 64; i++) b[i] = out[i];
}
} // namespace fxref
