#include "audioenc/l3quant.h"

#include <cmath>

#include "audioenc/loop.h"
#include "audioenc/rounding.h"

namespace {
int32_t quant_table[2048];
int zero_limit = 0;

// Beyond the table. The product is rounded to single precision before the
// power, so that an x87 build, which would otherwise keep it wider, gives
// the integers an SSE build gives.
uint32_t quantize_large(float a, float s) {
  volatile float y = a * s;
  const double v = std::pow((double)y, 0.75) - 0.0946;
  return v > 100000.0 ? 100000u : (uint32_t)round_even((float)v);
}
} // namespace

void init_quant_table() {
  for (int i = 0; i < 2048; ++i)
    quant_table[i] = round_away((float)(std::pow(i / 32.0, 0.75) - 0.0946));
  zero_limit = 0;
  while (zero_limit < 2048 && quant_table[zero_limit] == 0)
    ++zero_limit;
}

const int32_t *l3_quant_table() { return quant_table; }
int l3_quant_zero_limit() { return zero_limit; }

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
