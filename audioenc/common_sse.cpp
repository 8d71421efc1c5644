// 4-wide forms of the element-wise routines. n is a multiple of 4 and the
// float arrays are 16-byte aligned (the dispatch in common.cpp checks).
#include <xmmintrin.h>

#include "audioenc/common.h"
#include "audioenc/rounding.h"

void vec_product_sse(const float *a, const float *b, float *out, int n) {
  for (int i = 0; i < n; i += 4)
    _mm_store_ps(out + i, _mm_mul_ps(_mm_load_ps(a + i), _mm_load_ps(b + i)));
}

static inline __m128 load4_s16(const int16_t *s) {
  // Widen four 16-bit samples exactly; every 16-bit value is a float.
  return _mm_setr_ps((float)s[0], (float)s[1], (float)s[2], (float)s[3]);
}

void vec_window_convert_sse(const int16_t *s, const float *w, float *out, int n) {
  for (int i = 0; i < n; i += 4)
    _mm_store_ps(out + i, _mm_mul_ps(load4_s16(s + i), _mm_load_ps(w + i)));
}

void vec_convert_sse(const int16_t *s, float *out, int n) {
  for (int i = 0; i < n; i += 4)
    _mm_store_ps(out + i, load4_s16(s + i));
}

void vec_energy_sse(const float *re, const float *im, float *out, int n) {
  for (int i = 0; i < n; i += 4) {
    __m128 r = _mm_load_ps(re + i), m = _mm_load_ps(im + i);
    _mm_store_ps(out + i, _mm_add_ps(_mm_mul_ps(r, r), _mm_mul_ps(m, m)));
  }
}

void vec_scale_sse(const float *a, float g, float *out, int n) {
  const __m128 k = _mm_set1_ps(g);
  int i = 0;
  for (; i + 4 <= n; i += 4)
    _mm_storeu_ps(out + i, _mm_mul_ps(_mm_loadu_ps(a + i), k));
  for (; i < n; ++i)
    out[i] = a[i] * g;
}

void vec_power_floor_sse(const float *re, const float *im, float *out, int n, float floor) {
  // max(floor, p) is p < floor ? floor : p, a not-a-number p included.
  const __m128 f = _mm_set1_ps(floor);
  for (int i = 0; i < n; i += 4) {
    __m128 r = _mm_load_ps(re + i), m = _mm_load_ps(im + i);
    _mm_store_ps(out + i, _mm_max_ps(f, _mm_add_ps(_mm_mul_ps(r, r), _mm_mul_ps(m, m))));
  }
}

void vec_abs_sign_sse(const float *x, float *absx, int32_t *sign, int n) {
  // Magnitude mask and per-lane flag 1 from the shared constant block.
  const __m128 mag = _mm_loadu_ps(reinterpret_cast<const float *>(&sse_mask_block[0]));
  const __m128 one = _mm_loadu_ps(reinterpret_cast<const float *>(&sse_mask_block[4]));
  const __m128 zero = _mm_setzero_ps();
  for (int i = 0; i < n; i += 4) {
    __m128 v = _mm_load_ps(x + i);
    _mm_store_ps(absx + i, _mm_and_ps(v, mag));
    _mm_store_ps(reinterpret_cast<float *>(sign + i), _mm_and_ps(_mm_cmplt_ps(v, zero), one));
  }
}

void vec_ms_rotate_sse(float *left, float *right, int n) {
  const __m128 k = _mm_loadu_ps(reinterpret_cast<const float *>(&sse_mask_block[12]));
  for (int i = 0; i < n; i += 4) {
    __m128 l = _mm_load_ps(left + i), r = _mm_load_ps(right + i);
    _mm_store_ps(left + i, _mm_mul_ps(_mm_add_ps(l, r), k));
    _mm_store_ps(right + i, _mm_mul_ps(_mm_sub_ps(l, r), k));
  }
}
