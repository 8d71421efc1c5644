#pragma once
// 32-band polyphase analysis filterbank shared by all three layers.
#include <cstdint>

// Takes the next 32 samples of channel ch (0 or 1) at *read_pos, advances
// *read_pos by 32 and writes 32 subband samples (subband 0 first).
void window_filter_subband(int16_t **read_pos, float s[32], int ch);

// Forgets the window, both channels' histories and the fast-transform
// tables; the next call rebuilds them (encoder initialisation).
void reset_subband_filter();

// Kernels, reachable by name so that each processor form can be checked
// against its plain twin.
//   window sum: y[k] = sum_j x[(off + k + 64 j) & 511] * w[k + 64 j], k < 64
//   fast_dct32: out[k] = sum_m a[m] cos((2k + 1) m pi / 64), k < 32
// off must be a multiple of 32 (four neighbouring lanes never wrap).
void subband_window_sum_plain(const float *x, int off, const float *w, float y[64]);
void subband_window_sum_sse(const float *x, int off, const float *w, float y[64]);
void fast_dct32_plain(const float a[32], float out[32]);
void fast_dct32_sse(const float a[32], float out[32]);
// The form that sse_present selects.
void fast_dct32(const float a[32], float out[32]);

// The scaled analysis window W[i] = c[i] * 0.95 / 32768 (512 values), and the
// unscaled coefficient c[i] of the standard analysis window.
const float *subband_window();
double subband_window_coef(int i);
