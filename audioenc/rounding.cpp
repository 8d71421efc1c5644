#include "audioenc/rounding.h"

#include <cmath>
#include <cpuid.h>
#include <cstring>

int32_t sse_present = 0;
int32_t mmx_present = 0;
alignas(16) uint32_t sse_mask_block[16];

void probe_simd_flags() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) {
    mmx_present = 0;
    sse_present = 0;
    return;
  }
  mmx_present = (d >> 23) & 1;
  sse_present = (d >> 25) & 1;
}

void load_sse_masks() {
  static const uint32_t masks[16] = {
      0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu,  // magnitude
      1u,          1u,          1u,          1u,           // set flag
      0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u,  // sign bit
      0x3F3504F3u, 0x3F3504F3u, 0x3F3504F3u, 0x3F3504F3u}; // 0.70710677f
  std::memcpy(sse_mask_block, masks, sizeof masks);
}

// Results outside the 32-bit range saturate instead of invoking undefined
// conversions; NaN gives 0.

int32_t round_even(float x) {
  if (!(x == x)) return 0;
  if (x >= 2147483648.0f) return INT32_MAX;
  if (x < -2147483648.0f) return INT32_MIN;
  // lrintf follows the current rounding mode, which the encoder leaves at
  // round to nearest with ties to even, on x87 and SSE alike.
  return static_cast<int32_t>(std::lrintf(x));
}

int32_t round_away(float x) {
  if (!(x == x)) return 0;
  // A float plus 0.5 is exact in double (and in the x87 extended format), so
  // the truncating conversion sees the true sum: 0.49999997f gives 0, not 1.
  const double v = x >= 0.0f ? static_cast<double>(x) + 0.5 : static_cast<double>(x) - 0.5;
  if (v >= 2147483648.0) return INT32_MAX;
  if (v <= -2147483649.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}
