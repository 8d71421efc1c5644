// Plain forward DCT (from the definition, in double precision) and the
// coefficient weighting shared by both paths' tables.
#include "videoenc/transform.h"

#include <cmath>

namespace {
double g_basis[8][8];
double g_basisT[8][8]; // g_basisT[k][j] = g_basis[j][k]
bool g_basisReady = false;
alignas(64) int32_t g_weights[64] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                     1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                     1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                     1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
} // namespace

int32_t *WeightTable = g_weights;
int weight_shift = 0;

const double kFdctGain[8] = {
    1.4142135623730951, 2 * 0.98078528040323043, 2 * 0.92387953251128674, 2 * 0.83146961230254524,
    1.4142135623730951, 4 * 0.55557023301960218, 4 * 0.38268343236508978, 8 * 0.19509032201612825};

void BuildDctBasis() {
  // The product pi/8 * i is rounded to double before it meets (j + 0.5);
  // volatile keeps x87 builds from carrying extended precision across.
  const double pi8 = 0.39269908169872414;
  for (int i = 0; i < 8; i++) {
    const double s = i == 0 ? 0.3535533905932738 : 0.5;
    volatile double a = pi8 * i;
    for (int j = 0; j < 8; j++) {
      volatile double arg = a * (j + 0.5);
      g_basis[i][j] = s * std::cos(arg);
      g_basisT[j][i] = g_basis[i][j];
    }
  }
  g_basisReady = true;
}

double DctBasis(int i, int j) {
  if (!g_basisReady) BuildDctBasis();
  return g_basis[i][j];
}

void ForwardDct_plain(int16_t *block) {
  if (!g_basisReady) BuildDctBasis();
  // Each output is summed left to right over k; the loops run over the
  // outputs innermost so that eight sums advance together.
  double tmp[64];
  for (int i = 0; i < 8; i++) {
    const int16_t *b = block + 8 * i;
    double acc[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (int k = 0; k < 8; k++) {
      const double bk = b[k];
      for (int j = 0; j < 8; j++) acc[j] += g_basisT[k][j] * bk;
    }
    for (int j = 0; j < 8; j++) tmp[8 * i + j] = acc[j];
  }
  for (int i = 0; i < 8; i++) {
    const double *c = g_basis[i];
    double acc[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (int k = 0; k < 8; k++) {
      const double ck = c[k];
      for (int j = 0; j < 8; j++) acc[j] += ck * tmp[8 * k + j];
    }
    for (int j = 0; j < 8; j++) {
      // floor() of a value well inside the int range, without a library call.
      const double v = acc[j] + 0.499999;
      int t = (int)v;
      if (t > v) t--;
      block[8 * i + j] = (int16_t)t;
    }
  }
}

void WeightCoefficients_plain(int16_t *block) {
  const int sh = weight_shift;
  for (int i = 0; i < 64; i++) block[i] = (int16_t)((int32_t)block[i] * WeightTable[i] >> sh);
}
