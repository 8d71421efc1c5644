#include "audioenc/l3quant.h"

#include <cmath>

#include "audioenc/loop.h"
#include "audioenc/rounding.h"

namespace {
int32_t quant_table[2048];
int value_limit[5];

// Beyond the table: nint(y^(3/4) - 0.0946) for y = a s, rounded to single
// precision before the power, so that an x87 build, which would otherwise
// keep it wider, gives the integers an SSE build gives.
uint32_t quantize_large_by_power(float y) {
  const double v = std::pow((double)y, 0.75) - 0.0946;
  return v > 100000.0 ? 100000u : (uint32_t)round_even((float)v);
}

// The same integers at a fraction of the cost: two square roots give the
// power within a few units of the last place of a double, far inside the
// margin kept around every rounding point (the single-precision rounding
// of the value included). Only a value within the margin of a rounding
// point, or of the cap, or not finite, asks the power itself.
uint32_t quantize_large(float a, float s) {
  volatile float rounded = a * s;
  const float y = rounded;
  if (!(y < 1e30f))
    return quantize_large_by_power(y);
  const double r = std::sqrt((double)y);
  const double v = r * std::sqrt(r) - 0.0946;
  const double margin = 1e-6 * v + 1e-6;
  if (v > 100000.0 + margin)
    return 100000u;
  const int32_t f = (int32_t)(v + 0.5); // v is above 22
  const double below = v - ((double)f - 0.5), above = ((double)f + 0.5) - v;
  if (v >= 100000.0 - margin || below <= margin || above <= margin)
    return quantize_large_by_power(y);
  return (uint32_t)f;
}
} // namespace

uint32_t l3_quantize_line_by_power(float x, float s) {
  volatile float rounded = std::fabs(x) * s;
  return quantize_large_by_power(rounded);
}

// The rounding sends a line to 1 from 0.5946 on the 3/4-power scale. Where
// a granule is coded with few bits, a line that barely reaches 1 costs its
// code and sign for little signal: leaving lines below 0.75 at 0 buys, with
// the bits it saves, more signal to noise elsewhere (on a Gaussian spectrum
// about 1 dB at one bit a line, half that at one and a half, and little
// lost at higher rates, where few lines sit near 1). Larger values keep the
// plain rounding.
void init_quant_table() {
  const double one = std::pow(0.75, 4.0 / 3.0) * 32.0;
  for (int i = 0; i < 2048; ++i)
    quant_table[i] = i < one ? 0 : round_away((float)(std::pow(i / 32.0, 0.75) - 0.0946));
  for (int v = 0; v <= 4; ++v) {
    int k = 0;
    while (k < 2048 && quant_table[k] < v)
      ++k;
    value_limit[v] = k;
  }
}

const int32_t *l3_quant_table() { return quant_table; }
int l3_quant_value_limit(int v) { return v >= 0 && v <= 4 ? value_limit[v] : 2048; }

uint32_t l3_quantize_line(float x, float s) {
  const float a = std::fabs(x);
  const float p = a * (32.0f * s);
  // The index is judged as a float: a product beyond the table (or beyond
  // any integer, or not a number) takes the power path and never wraps.
  // Below 2047.5 the conversion in the default rounding mode (to nearest,
  // ties to even) is round_even without its range guards; the index is
  // checked as well, since an x87 build may compare the product at more
  // than single precision and then round it up to 2048.
  const long k = p < 2047.5f ? std::lrintf(p) : 2048;
  if (k < 2048)
    return (uint32_t)quant_table[k];
  return quantize_large(a, s);
}

uint32_t l3_quantize_plain(const float *xr, uint32_t *ix, int n, float s) {
  uint32_t m = 0;
  for (int i = 0; i < n; ++i) {
    const uint32_t v = l3_quantize_line(xr[i], s);
    ix[i] = v;
    m = v > m ? v : m;
  }
  return m;
}
