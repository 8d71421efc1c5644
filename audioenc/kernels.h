#pragma once
// The audio encoder's kernels with a processor-specific form, in one
// registry: a row per form, with the feature bits the processor needs.
// Selection stays per call (sse_present may change between calls, and the
// vector routines also need multiples of four and aligned arrays): the two
// tables, without and with SSE, are filled from the registry once.
#include <cstddef>
#include <cstdint>

#include "audioenc/psy12.h"
#include "platform/cpucheck.h"

struct t_AudioKernels {
  void (*vec_product)(const float *a, const float *b, float *out, int n);
  void (*vec_window_convert)(const int16_t *s, const float *w, float *out, int n);
  void (*vec_convert)(const int16_t *s, float *out, int n);
  void (*vec_energy)(const float *re, const float *im, float *out, int n);
  void (*vec_abs_sign)(const float *x, float *absx, int32_t *sign, int n);
  void (*vec_ms_rotate)(float *left, float *right, int n);
  void (*subband_window_sum)(const float *x, int off, const float *w, float y[64]);
  void (*fast_dct32)(const float a[32], float out[32]);
  void (*psy_fft_core)(float *re, float *im, int N, int signal_type);
  void (*psy12_unpredictability)(const PsyLines &L, int n);
  uint32_t (*l3_quantize)(const float *xr, uint32_t *ix, int n, float s);
  void (*mdct_long)(const float in[36], const float win[36], const float *cos, float out[18]);
  void (*psy_spread)(const float *s3t, int stride, const float *eb, const float *cb, float *ecb,
                     float *ctb, int n);
  void (*vec_power_floor)(const float *re, const float *im, float *out, int n, float floor);
  void (*vec_scale)(const float *a, float g, float *out, int n);
};

enum t_AudioKernelSlot : uint8_t {
  A_vec_product, A_vec_window_convert, A_vec_convert, A_vec_energy, A_vec_abs_sign,
  A_vec_ms_rotate, A_subband_window_sum, A_fast_dct32, A_psy_fft_core,
  A_psy12_unpredictability, A_l3_quantize, A_mdct_long, A_psy_spread, A_vec_power_floor, A_vec_scale, A_SLOT_COUNT
};
static_assert(sizeof(t_AudioKernels) == A_SLOT_COUNT * sizeof(void *), "one pointer per slot");

struct t_AudioKernelRow {
  t_AudioKernelSlot slot;
  const char *name;
  uint32_t needs; // CPU_* bits
  void (*install)(t_AudioKernels *table);
};
extern const t_AudioKernelRow kAudioKernelRows[];
extern const size_t kAudioKernelRowCount;

// Every row whose bits the word has, the last (best) one winning per slot.
void FillAudioKernelTable(t_AudioKernels *table, uint32_t features);
// The table for the current sse_present.
const t_AudioKernels &AudioKernels();
// The table of plain forms.
const t_AudioKernels &PlainAudioKernels();
