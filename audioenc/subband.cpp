#include "audioenc/subband.h"

#include "audioenc/kernels.h"
#include "audioenc/rounding.h"

#include <cmath>

namespace {

// The analysis window of the standard filterbank in units of 2^-21, for
// i = 0..256. The other half follows from the symmetry of the prototype
// low-pass: c[512 - i] = -c[i], except at multiples of 64 where
// c[512 - i] = c[i].
const int32_t kWindowHalf[257] = {
    0, -1, -1, -1, -1, -1, -1, -2, -2, -2, -2, -3, -3, -4, -4, -5,
    -5, -6, -7, -7, -8, -9, -10, -11, -13, -14, -16, -17, -19, -21, -24, -26,
    -29, -31, -35, -38, -41, -45, -49, -53, -58, -63, -68, -73, -79, -85, -91, -97,
    -104, -111, -117, -125, -132, -139, -147, -154, -161, -169, -176, -183, -190, -196, -202, -208,
    213, 218, 222, 225, 227, 228, 228, 227, 224, 221, 215, 208, 200, 189, 177, 163,
    146, 127, 106, 83, 57, 29, -2, -36, -72, -111, -153, -197, -244, -294, -347, -401,
    -459, -519, -581, -645, -711, -779, -848, -919, -991, -1064, -1137, -1210, -1283, -1356, -1428, -1498,
    -1567, -1634, -1698, -1759, -1817, -1870, -1919, -1962, -2001, -2032, -2057, -2075, -2085, -2087, -2080, -2063,
    2037, 2000, 1952, 1893, 1822, 1739, 1644, 1535, 1414, 1280, 1131, 970, 794, 605, 402, 185,
    -45, -288, -545, -814, -1095, -1388, -1692, -2006, -2330, -2663, -3004, -3351, -3705, -4063, -4425, -4788,
    -5153, -5517, -5879, -6237, -6589, -6935, -7271, -7597, -7910, -8209, -8491, -8755, -8998, -9219, -9416, -9585,
    -9727, -9838, -9916, -9959, -9966, -9935, -9863, -9750, -9592, -9389, -9139, -8840, -8492, -8092, -7640, -7134,
    6574, 5959, 5288, 4561, 3776, 2935, 2037, 1082, 70, -998, -2122, -3300, -4533, -5818, -7154, -8540,
    -9975, -11455, -12980, -14548, -16155, -17799, -19478, -21189, -22929, -24694, -26482, -28289, -30112, -31947, -33791, -35640,
    -37489, -39336, -41176, -43006, -44821, -46617, -48390, -50137, -51853, -53534, -55178, -56778, -58333, -59838, -61289, -62684,
    -64019, -65290, -66494, -67629, -68692, -69679, -70590, -71420, -72169, -72835, -73415, -73908, -74313, -74630, -74856, -74992,
    75038,
};

bool g_window_ready = false;
alignas(16) float g_window[512];
// Per channel a circular history, newest sample first from the write offset.
alignas(16) float g_hist[2][512];
int g_off[2] = {0, 0};

bool g_dct_ready = false;
// 1 / (2 cos((2i + 1) pi / (4n))) for the five halving levels n = 16..1.
float g_dct16[16], g_dct8[8], g_dct4[4], g_dct2[2], g_dct1[1];
// cos((2k + 1) m pi / 64), row m, column k, for the 4-wide form.
alignas(16) float g_cosmat[32][32];

double coef(int i) {
  if (i < 0 || i >= 512) return 0.0;
  int32_t v;
  if (i <= 256) {
    v = kWindowHalf[i];
  } else {
    const int m = 512 - i;
    v = (m % 64 == 0) ? kWindowHalf[m] : -kWindowHalf[m];
  }
  return v / 2097152.0;
}

void build_window() {
  for (int i = 0; i < 512; i++)
    g_window[i] = static_cast<float>(coef(i) * (1.0 / 32768.0) * 0.95);
  for (int c = 0; c < 2; c++) {
    for (int i = 0; i < 512; i++) g_hist[c][i] = 0.0f;
    g_off[c] = 0;
  }
  g_window_ready = true;
}

void build_dct_tables() {
  const double pi = 3.14159265358979323846;
  float *tabs[5] = {g_dct16, g_dct8, g_dct4, g_dct2, g_dct1};
  int n = 16;
  for (int t = 0; t < 5; t++, n /= 2)
    for (int i = 0; i < n; i++)
      tabs[t][i] = static_cast<float>(1.0 / (2.0 * std::cos((2 * i + 1) * pi / (4.0 * n))));
  for (int m = 0; m < 32; m++)
    for (int k = 0; k < 32; k++)
      g_cosmat[m][k] = static_cast<float>(std::cos((2 * k + 1) * m * pi / 64.0));
  g_dct_ready = true;
}

// Cosine transform out[k] = sum_m x[m] cos((2k + 1) m pi / (2N)), by halving:
// the even inputs give one half-size transform, the odd inputs summed in
// neighbouring pairs give another that only needs the 1 / (2 cos) weights.
template <int N> struct Dct3 {
  static void run(const float *x, float *out) {
    float g[N / 2], h[N / 2], G[N / 2], H[N / 2];
    g[0] = x[0];
    h[0] = x[1];
    for (int m = 1; m < N / 2; m++) {
      g[m] = x[2 * m];
      h[m] = x[2 * m + 1] + x[2 * m - 1];
    }
    Dct3<N / 2>::run(g, G);
    Dct3<N / 2>::run(h, H);
    const float *w = N == 32 ? g_dct16 : N == 16 ? g_dct8 : N == 8 ? g_dct4 : N == 4 ? g_dct2 : g_dct1;
    for (int k = 0; k < N / 2; k++) {
      const float o = H[k] * w[k];
      out[k] = G[k] + o;
      out[N - 1 - k] = G[k] - o;
    }
  }
};
template <> struct Dct3<1> {
  static void run(const float *x, float *out) { out[0] = x[0]; }
};

} // namespace

// Shared with the 4-wide form in its own file.
const float *subband_cos_matrix() {
  if (!g_dct_ready) build_dct_tables();
  return &g_cosmat[0][0];
}

void reset_subband_filter() {
  g_window_ready = false;
  g_dct_ready = false;
}

const float *subband_window() {
  if (!g_window_ready) build_window();
  return g_window;
}

double subband_window_coef(int i) { return coef(i); }

void subband_window_sum_plain(const float *x, int off, const float *w, float y[64]) {
  for (int k = 0; k < 64; k++) {
    float s = 0.0f;
    for (int j = 0; j < 8; j++) s += x[(off + k + 64 * j) & 511] * w[k + 64 * j];
    y[k] = s;
  }
}

void fast_dct32_plain(const float a[32], float out[32]) {
  if (!g_dct_ready) build_dct_tables();
  Dct3<32>::run(a, out);
}

void fast_dct32(const float a[32], float out[32]) {
  AudioKernels().fast_dct32(a, out);
}

void window_filter_subband(int16_t **read_pos, float s[32], int ch) {
  if (!read_pos || !*read_pos || !s) return;
  if (!g_window_ready) build_window();
  if (!g_dct_ready) build_dct_tables();
  ch = ch ? 1 : 0;
  const int16_t *p = *read_pos;
  *read_pos = *read_pos + 32;

  float *x = g_hist[ch];
  const int off = g_off[ch];
  g_off[ch] = (off + 480) & 511;
  // Newest sample at x[off], the oldest of the 32 at x[off + 31].
  for (int i = 0; i < 32; i++) x[off + i] = static_cast<float>(p[31 - i]);

  alignas(16) float y[64];
  AudioKernels().subband_window_sum(x, off, g_window, y);

  alignas(16) float a[32];
  a[0] = y[16];
  for (int m = 1; m <= 16; m++) a[m] = y[16 - m] + y[16 + m];
  for (int m = 1; m <= 15; m++) a[16 + m] = y[32 + m] - y[64 - m];
  fast_dct32(a, s);
}
