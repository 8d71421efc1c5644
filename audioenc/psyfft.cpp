/*
 * Provides three families of Fourier transforms. psy_fft is the single-precision one for real
 * input of 1024 or 256 points: a core leaves bit-reversed output, then comes reordering and, in
 * mode 2, the power spectrum. fft_fixed does the same kind of butterflies on 16-bit integers, with
 * twiddles converted from the float tables, and scales down as it goes. The cfft4 functions
 * transform complex data in place and leave the bins in an order that cfft4_index describes.
 * Twiddle tables are built on first use and kept; the cfft4 index has to be requested through
 * cfft4_build_index.
 */
#include "audioenc/psyfft.h"

#include "audioenc/common.h"
#include "audioenc/kernels.h"
#include "audioenc/rounding.h"

#include <cmath>
#include <cstdio>

namespace {

const double kPi = 3.14159265358979323846;

// Twiddles and reordering lists of one transform length. The twiddles are
// stored in bit-reversed order, so each group of a stage uses one entry and
// the data are walked sequentially.
struct FftTables {
  bool ready = false;
  // Both are stored negated, so the butterflies subtract the product where the textbook form adds
  // it: the first output xr - tr is x + w y with w = e^(+i angle).
  float c[512];
  float s[512];
  // For 1024 points, 2^5 = 32 indices equal their own reversal, which leaves (1024 - 32) / 2 = 496
  // swaps; for 256 points it is 16 and 120.
  int pairs[496][2];
  int npairs = 0;
  int self[32];
  int nself = 0;
};
FftTables g_t1024, g_t256;

int log2_of(int n) { return n == 1024 ? 10 : n == 256 ? 8 : -1; }

FftTables *tables_for(int n) {
  const int L = log2_of(n);
  if (L < 0) return nullptr;
  FftTables &t = n == 1024 ? g_t1024 : g_t256;
  if (!t.ready) {
    for (int i = 0; i < n / 2; i++) {
      // For n = 1024, entry 1 reverses over 9 bits to 256, an angle of pi / 2.
      const double ang = 2.0 * kPi * bit_reverse(i, L - 1) / n;
      t.c[i] = static_cast<float>(-std::cos(ang));
      t.s[i] = static_cast<float>(-std::sin(ang));
    }
    t.npairs = t.nself = 0;
    for (int k = 0; k < n; k++) {
      const int r = bit_reverse(k, L);
      // Listing a pair from its smaller index records it once; a second swap from the other side
      // would undo the first.
      if (k < r) {
        t.pairs[t.npairs][0] = k;
        t.pairs[t.npairs][1] = r;
        t.npairs++;
      } else if (k == r) {
        t.self[t.nself++] = k;
      }
    }
    t.ready = true;
  }
  return &t;
}

// Q15 twiddles of the fixed-point transform: same angles and order.
bool g_fixed_ready = false;
alignas(8) int16_t g_q15c1024[512], g_q15s1024[512];
alignas(8) int16_t g_q15c256[128], g_q15s256[128];

// 1.0 has no 16-bit Q15 form, so 32768 is clamped to 32767, while -1.0 fits as -32768.
int16_t q15(float v) {
  int32_t q = round_away(v * 32768.0f);
  if (q > 32767) q = 32767;
  if (q < -32768) q = -32768;
  return static_cast<int16_t>(q);
}

void build_fixed() {
  const FftTables *a = tables_for(1024);
  const FftTables *b = tables_for(256);
  for (int i = 0; i < 512; i++) {
    g_q15c1024[i] = q15(a->c[i]);
    g_q15s1024[i] = q15(a->s[i]);
  }
  for (int i = 0; i < 128; i++) {
    g_q15c256[i] = q15(b->c[i]);
    g_q15s256[i] = q15(b->s[i]);
  }
  g_fixed_ready = true;
}

int16_t sat16(int32_t v) { return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

} // namespace

// Reverses the low code_bits bits and drops the rest: 6 (110) over 3 bits gives 3 (011).
int bit_reverse(int value, int code_bits) {
  int r = 0;
  for (int i = 0; i < code_bits; i++) {
    r = (r << 1) | (value & 1);
    value >>= 1;
  }
  return r;
}

bool psy_fft_twiddles(int N, const float **c, const float **s) {
  const FftTables *t = tables_for(N);
  if (!t) return false;
  *c = t->c;
  *s = t->s;
  return true;
}

// Asking tables_for ahead of the kernel refuses other lengths and builds the tables on the way.
void psy_fft_core(float *re, float *im, int N, int signal_type) {
  if (!re || !im) return;
  if (!tables_for(N)) {
    std::printf("\nfft length can not be implemented without setting the tables");
    return;
  }
  AudioKernels().psy_fft_core(re, im, N, signal_type);
}

void psy_fft_core_plain(float *re, float *im, int N, int signal_type) {
  const FftTables *t = tables_for(N);
  if (!t) return;
  const int q = N / 4;
  // Radix 4 on the real input: the first two halving stages, whose
  // twiddles are 1 and i.
  for (int n = 0; n < q; n++) {
    // The input comes from re alone; im is not read before this loop has written it.
    const float a = re[n], b = re[n + q], c = re[n + 2 * q], d = re[n + 3 * q];
    const float ac = a + c, bd = b + d, amc = a - c, bmd = b - d;
    re[n] = ac + bd;
    im[n] = 0.0f;
    re[n + q] = ac - bd;
    im[n + q] = 0.0f;
    re[n + 2 * q] = amc;
    im[n + 2 * q] = bmd;
    re[n + 3 * q] = amc;
    im[n + 3 * q] = -bmd;
  }
  // Radix-2 stages down to half-size 2, one twiddle per group.
  int groups = 4;
  // 1024 points take the two stages above, seven here (h = 128 down to 2) and the last one below,
  // ten in all. Groups double as h halves, so groups * 2 * h stays N.
  for (int h = N / 8; h >= 2; h /= 2, groups *= 2) {
    for (int g = 0; g < groups; g++) {
      const float wr = t->c[g], wi = t->s[g];
      float *r0 = re + g * 2 * h, *i0 = im + g * 2 * h;
      float *r1 = r0 + h, *i1 = i0 + h;
      for (int p = 0; p < h; p++) {
        const float tr = r1[p] * wr - i1[p] * wi;
        const float ti = r1[p] * wi + i1[p] * wr;
        const float xr = r0[p], xi = i0[p];
        r0[p] = xr - tr;
        i0[p] = xi - ti;
        r1[p] = xr + tr;
        i1[p] = xi + ti;
      }
    }
  }
  // Last stage on neighbouring pairs.
  for (int k = 0; k < N / 2; k++) {
    const float wr = t->c[k], wi = t->s[k];
    const float tr = re[2 * k + 1] * wr - im[2 * k + 1] * wi;
    const float ti = re[2 * k + 1] * wi + im[2 * k + 1] * wr;
    const float xr = re[2 * k], xi = im[2 * k];
    re[2 * k] = xr - tr;
    im[2 * k] = xi - ti;
    re[2 * k + 1] = xr + tr;
    im[2 * k + 1] = xi + ti;
  }
}

void psy_fft(float *re, float *im, float *power, int N, int signal_type, int mode) {
  if (N <= 0 || !re || !im) return;
  psy_fft_core(re, im, N, signal_type);
  const FftTables *t = tables_for(N);
  if (!t) {
    std::printf("\nOnly fft lengths of 1024 and 256 bit reversal tables are available!");
  } else {
    // The core ran with the opposite exponent sign and left bit-reversed
    // order; for a real input the conjugate is the forward transform.
    for (int i = 0; i < t->npairs; i++) {
      const int a = t->pairs[i][0], b = t->pairs[i][1];
      const float ra = re[a], ia = im[a];
      re[a] = re[b];
      im[a] = -im[b];
      re[b] = ra;
      im[b] = -ia;
    }
    // Bins that keep their place are not in the swap list but still need the conjugate.
    for (int i = 0; i < t->nself; i++) im[t->self[i]] = -im[t->self[i]];
  }
  if (mode == 2 && power) {
    vec_power_floor(re, im, power, N, 0.0005f);
  }
}

// The float tables stay; the next fft_fixed call derives the Q15 ones from them again.
void reset_fft_fixed() { g_fixed_ready = false; }

// Output stays in bit-reversed order and scaled down. A forward 1024-point call with stages at 8
// or more divides by 4 in the first step and by 2 in seven stages, 1/512 in all; with forward zero
// the last stage halves too. With signal_type 2 the first step does not scale, so input without
// headroom saturates there.
void fft_fixed(int16_t *re, int16_t *im, int N, int stages, int forward, int signal_type) {
  const int L = log2_of(N);
  if (L < 0 || !re || !im) return;
  if (signal_type != 0 && signal_type != 2) {
    std::printf("signal type not supported\n");
    return;
  }
  if (!g_fixed_ready) build_fixed();
  const int16_t *tc = N == 1024 ? g_q15c1024 : g_q15c256;
  const int16_t *ts = N == 1024 ? g_q15s1024 : g_q15s256;

  const int q = N / 4;
  for (int n = 0; n < q; n++) {
    int32_t ar, br, cr, dr, ai = 0, bi = 0, ci = 0, di = 0;
    if (signal_type == 0) {
      // Rounds to a quarter: four samples of 32767 become 8192 each, and their sum of 32768 still
      // needs sat16.
      ar = (re[n] + 2) >> 2;
      br = (re[n + q] + 2) >> 2;
      cr = (re[n + 2 * q] + 2) >> 2;
      dr = (re[n + 3 * q] + 2) >> 2;
    } else {
      ar = re[n], br = re[n + q], cr = re[n + 2 * q], dr = re[n + 3 * q];
      ai = im[n], bi = im[n + q], ci = im[n + 2 * q], di = im[n + 3 * q];
    }
    // i (b - d) = -(bi - di) + i (br - dr)
    re[n] = sat16(ar + br + cr + dr);
    im[n] = sat16(ai + bi + ci + di);
    re[n + q] = sat16((ar + cr) - (br + dr));
    im[n + q] = sat16((ai + ci) - (bi + di));
    re[n + 2 * q] = sat16((ar - cr) - (bi - di));
    im[n + 2 * q] = sat16((ai - ci) + (br - dr));
    re[n + 3 * q] = sat16((ar - cr) + (bi - di));
    im[n + 3 * q] = sat16((ai - ci) - (br - dr));
  }

  auto butterfly = [&](int p0, int p1, int w, bool halve) {
    int32_t xr = re[p0], xi = im[p0], yr = re[p1], yi = im[p1];
    if (halve) {
      xr = (xr + 1) >> 1;
      xi = (xi + 1) >> 1;
      yr = (yr + 1) >> 1;
      yi = (yi + 1) >> 1;
    }
    const int32_t wr = tc[w], wi = ts[w];
    // Each product is shifted before the sum, since two products of 2^30 added first would
    // overflow 32 bits.
    const int32_t tr = ((yr * wr) >> 15) - ((yi * wi) >> 15);
    const int32_t ti = ((yr * wi) >> 15) + ((yi * wr) >> 15);
    re[p0] = sat16(xr - tr);
    im[p0] = sat16(xi - ti);
    re[p1] = sat16(xr + tr);
    im[p1] = sat16(xi + ti);
  };

  // The caller's stage count cannot go past the stages the length has.
  int radix2 = stages - 1;
  // 1024 points have ten stages; two in the first step and the separate last one leave L - 3 = 7
  // for this loop.
  if (radix2 > L - 3) radix2 = L - 3;
  int groups = 4;
  for (int h = N / 8, s = 0; s < radix2; h /= 2, groups *= 2, s++)
    for (int g = 0; g < groups; g++)
      for (int p = g * 2 * h; p < g * 2 * h + h; p++) butterfly(p, p + h, g, true);

  if (forward && signal_type != 0) {
    std::printf("Forward fft supported only for real input\n");
    return;
  }
  for (int k = 0; k < N / 2; k++) {
    if (!forward) {
      butterfly(2 * k, 2 * k + 1, k, true);
    } else {
      butterfly(2 * k, 2 * k + 1, k, false);
      // Conjugates the bins as psy_fft does. sat16 is needed because -(-32768) does not fit 16
      // bits.
      im[2 * k] = sat16(-im[2 * k]);
      im[2 * k + 1] = sat16(-im[2 * k + 1]);
    }
  }
}

// Complex radix-4 transforms (offered). Forward: e^(-2 pi i k n / N), one
// combine over the four quarters, then the quarter-size transform of each.
// Quarter 3 is turned with the conjugate of quarter 1's twiddle, so it holds
// the bins 4r - 1; that is why the digit-reversed index of a bin 4r + 3 takes
// the inner index of r + 1.
namespace {

typedef float cpx[2];

struct R4Tables {
  bool ready = false;
  // cos k theta, sin k theta, cos 2k theta, sin 2k theta for k < N/4.
  float w[256][4];
};
R4Tables g_r4[5]; // 64, 128, 256, 512, 1024

int r4_slot(int n) { return n == 64 ? 0 : n == 128 ? 1 : n == 256 ? 2 : n == 512 ? 3 : n == 1024 ? 4 : -1; }

// n must be one of the five lengths of r4_slot. The recursion keeps to that: 1024 leads to 256 and
// 64, 512 to 128, and pieces of 16 or 32 points go to small_dft instead.
const R4Tables &r4_tables(int n) {
  R4Tables &t = g_r4[r4_slot(n)];
  if (!t.ready) {
    const double th = 2.0 * kPi / n;
    for (int k = 0; k < n / 4; k++) {
      t.w[k][0] = static_cast<float>(std::cos(k * th));
      t.w[k][1] = static_cast<float>(std::sin(k * th));
      t.w[k][2] = static_cast<float>(std::cos(2 * k * th));
      t.w[k][3] = static_cast<float>(std::sin(2 * k * th));
    }
    t.ready = true;
  }
  return t;
}

// Natural-order kernels of 16 and 32 points: radix-2 halving; sign -1
// forward, +1 inverse.
void small_dft(cpx *x, int n, int sign) {
  if (n == 1) return;
  const int h = n / 2;
  // Sixteen entries are enough for half of 32 points, the largest length handed to this function.
  cpx even[16], odd[16];
  for (int i = 0; i < h; i++) {
    even[i][0] = x[2 * i][0], even[i][1] = x[2 * i][1];
    odd[i][0] = x[2 * i + 1][0], odd[i][1] = x[2 * i + 1][1];
  }
  small_dft(even, h, sign);
  small_dft(odd, h, sign);
  for (int k = 0; k < h; k++) {
    const double a = sign * 2.0 * kPi * k / n;
    const float c = static_cast<float>(std::cos(a)), s = static_cast<float>(std::sin(a));
    const float tr = odd[k][0] * c - odd[k][1] * s, ti = odd[k][0] * s + odd[k][1] * c;
    x[k][0] = even[k][0] + tr, x[k][1] = even[k][1] + ti;
    x[k + h][0] = even[k][0] - tr, x[k + h][1] = even[k][1] - ti;
  }
}

void r4_forward(cpx *x, int n) {
  if (n <= 32) {
    small_dft(x, n, -1);
    return;
  }
  const int m = n / 4;
  const R4Tables &t = r4_tables(n);
  for (int k = 0; k < m; k++) {
    const float ar = x[k][0], ai = x[k][1], br = x[k + m][0], bi = x[k + m][1];
    const float cr = x[k + 2 * m][0], ci = x[k + 2 * m][1], dr = x[k + 3 * m][0], di = x[k + 3 * m][1];
    const float s0r = ar + cr, s0i = ai + ci, s1r = br + dr, s1i = bi + di;
    const float d0r = ar - cr, d0i = ai - ci, d1r = br - dr, d1i = bi - di;
    // q = 0, 2, 1 and -1 before their twiddles.
    const float y0r = s0r + s1r, y0i = s0i + s1i;
    const float y2r = s0r - s1r, y2i = s0i - s1i;
    const float y1r = d0r + d1i, y1i = d0i - d1r; // a - i b - c + i d
    const float y3r = d0r - d1i, y3i = d0i + d1r; // a + i b - c - i d
    const float c1 = t.w[k][0], s1 = t.w[k][1], c2 = t.w[k][2], s2 = t.w[k][3];
    x[k][0] = y0r, x[k][1] = y0i;
    // times w^-k, w^-2k and w^k
    x[k + m][0] = y1r * c1 + y1i * s1, x[k + m][1] = y1i * c1 - y1r * s1;
    x[k + 2 * m][0] = y2r * c2 + y2i * s2, x[k + 2 * m][1] = y2i * c2 - y2r * s2;
    x[k + 3 * m][0] = y3r * c1 - y3i * s1, x[k + 3 * m][1] = y3i * c1 + y3r * s1;
  }
  // The quarters are independent from here on: quarter q = 0, 1 or 2 yields the bins 4r + q, in
  // the order the inner transform leaves them.
  for (int q = 0; q < 4; q++) r4_forward(x + q * m, m);
}

void r4_inverse(cpx *x, int n) {
  if (n <= 32) {
    small_dft(x, n, 1);
    return;
  }
  const int m = n / 4;
  // Undoes r4_forward in the opposite order, quarters first, and expects the bins where that left
  // them. Nothing is scaled: forward then inverse at 64 points returns 64 times the input.
  for (int q = 0; q < 4; q++) r4_inverse(x + q * m, m);
  const R4Tables &t = r4_tables(n);
  for (int k = 0; k < m; k++) {
    const float c1 = t.w[k][0], s1 = t.w[k][1], c2 = t.w[k][2], s2 = t.w[k][3];
    const float z0r = x[k][0], z0i = x[k][1];
    // w^k z1, w^2k z2, w^-k z3
    const float z1r = x[k + m][0] * c1 - x[k + m][1] * s1, z1i = x[k + m][1] * c1 + x[k + m][0] * s1;
    const float z2r = x[k + 2 * m][0] * c2 - x[k + 2 * m][1] * s2, z2i = x[k + 2 * m][1] * c2 + x[k + 2 * m][0] * s2;
    const float z3r = x[k + 3 * m][0] * c1 + x[k + 3 * m][1] * s1, z3i = x[k + 3 * m][1] * c1 - x[k + 3 * m][0] * s1;
    const float s02r = z0r + z2r, s02i = z0i + z2i, d02r = z0r - z2r, d02i = z0i - z2i;
    const float s13r = z1r + z3r, s13i = z1i + z3i, d13r = z1r - z3r, d13i = z1i - z3i;
    x[k][0] = s02r + s13r, x[k][1] = s02i + s13i;
    x[k + 2 * m][0] = s02r - s13r, x[k + 2 * m][1] = s02i - s13i;
    // i (z1 - z3) = -d13i + i d13r
    x[k + m][0] = d02r - d13i, x[k + m][1] = d02i + d13r;
    x[k + 3 * m][0] = d02r + d13i, x[k + 3 * m][1] = d02i - d13r;
  }
}

int g_index512[512], g_index1024[1024];
bool g_index_ready[2] = {false, false};

// Finds where bin v sits after r4_forward. At n = 64, bin 7 has q = 3 and inner index 1 + 1 = 2,
// so position 48 + 2 = 50; bin 63 gives (15 + 1) % 16 = 0 and position 48, the slot of bin -1.
int r4_position(int v, int n) {
  if (n <= 32) return v;
  const int m = n / 4, q = v % 4;
  const int inner = q == 3 ? (v / 4 + 1) % m : v / 4;
  return m * q + r4_position(inner, m);
}

} // namespace

// x holds N interleaved real and imaginary pairs, 2N floats. A null pointer or a length without a
// table slot returns with nothing changed.
void cfft4_forward(float *x, int N) {
  if (!x || r4_slot(N) < 0) return;
  r4_forward(reinterpret_cast<cpx *>(x), N);
}

void cfft4_inverse(float *x, int N) {
  if (!x || r4_slot(N) < 0) return;
  r4_inverse(reinterpret_cast<cpx *>(x), N);
}

// Entry v becomes the position of bin v in the output of cfft4_forward. Lengths other than 512 and
// 1024 are ignored.
void cfft4_build_index(int N) {
  if (N != 512 && N != 1024) return;
  int *t = N == 512 ? g_index512 : g_index1024;
  for (int v = 0; v < N; v++) t[v] = r4_position(v, N);
  g_index_ready[N == 1024] = true;
}

// Returns null until cfft4_build_index has run for that length.
const int *cfft4_index(int N) {
  if (N == 512 && g_index_ready[0]) return g_index512;
  if (N == 1024 && g_index_ready[1]) return g_index1024;
  return nullptr;
}
