#pragma once
// Spectral transforms of the psychoacoustic models.
#include <cstdint>

// Forward transform of a real block of N = 1024 or 256 samples held in re:
// re/im receive X[k] = sum_n x[n] e^(-2 pi i k n / N) in natural order,
// unscaled. mode 2 also writes power[k] = re^2 + im^2, at least 0.0005.
// signal_type 0 = real input (the only one the models use).
void psy_fft(float *re, float *im, float *power, int N, int signal_type, int mode);
// The in-place transform without the final reordering.
void psy_fft_core(float *re, float *im, int N, int signal_type);
// The two forms of the core, reachable by name for the tests: the 4-wide
// one gives the plain one's results within rounding.
void psy_fft_core_plain(float *re, float *im, int N, int signal_type);
void psy_fft_core_sse(float *re, float *im, int N, int signal_type);
// Twiddle table of a length (built on first use); false for other lengths.
bool psy_fft_twiddles(int N, const float **c, const float **s);
// value with its lowest code_bits bits reversed.
int bit_reverse(int value, int code_bits);

// 16-bit fixed-point variant (offered; nothing in the encoder calls it).
// Output stays in bit-reversed order.
void fft_fixed(int16_t *re, int16_t *im, int N, int stages, int forward, int signal_type);
// Makes fft_fixed rebuild its Q15 twiddles on its next call.
void reset_fft_fixed();

// Complex radix-4 transforms on N interleaved (re, im) float pairs, in place
// (offered; nothing in the encoder calls them). The forward transform leaves
// its result in base-4 digit-reversed order, the inverse takes that order.
void cfft4_forward(float *x, int N);   // N = 64, 128, 256, 512, 1024
void cfft4_inverse(float *x, int N);
// Digit-reversed index tables for 512 and 1024 points: index of output v.
void cfft4_build_index(int N);
const int *cfft4_index(int N);
