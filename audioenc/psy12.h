#pragma once
// Perceptual model of the Layer I and II paths: one call per frame and
// channel gives the 32 signal-to-mask ratios (dB) the bit allocation uses.
#include <cstdint>

// Quality values that mpega_enc_set_param publishes to the model:
// the cut-off level 0..7 of the unpredictability calculation and the number of
// analysis passes (1 or 2) of Layer II. Out-of-range values are reported at
// the model's initialisation and replaced by 3 and 2.
extern int32_t psy2_max_unpredictability;
extern int32_t psy2_loops;

// buffer: the channel's 16-bit samples of this frame; savebuf: the channel's
// float save buffer (at least 1024 entries used); chn 0 or 1; lay 1 or 2 (any
// other value: no analysis); snr32: out, 32 ratios in dB; sfreq: 16000,
// 22050, 24000, 32000, 44100 or 48000.
void L12psycho_anal(const int16_t *buffer, float *savebuf, int chn, int lay,
                    float snr32[32], float sfreq);

// Makes the next call initialise again (encoder initialisation).
void reset_L12psycho();

// Whether the model can analyse this sampling rate (Hz); the parameters step
// refuses other rates for Layers I and II instead of stopping the process.
bool L12psycho_rate_supported(int rate_hz);

// Constant data of the model, for tests and tools.
// Threshold in quiet (power units of the model's spectrum) of line j (0..512)
// for rate index 0 = 32 kHz, 1 = 44.1 kHz, 2 = 48 kHz, 3 = 16 kHz,
// 4 = 22.05 kHz, 5 = 24 kHz.
float L12psycho_quiet_threshold(int rate_index, int line);
// Number of partitions the model forms at the given rate (Hz), 0 if unknown.
int L12psycho_partition_count(int rate_hz);

// Per-line kernel of the model, in a plain and a 4-wide form (reachable by
// name for the tests).
// The spectrum of this pass (power, real and imaginary parts), the
// channel's magnitude/real/imaginary history of the previous age (1) and the
// one before (2), the slots the new age is written to (they may be those of
// age 2: each line is read before it is written), and the unpredictability out.
struct PsyLines {
  const float *power, *xr, *xi;
  const float *r1, *re1, *im1;
  const float *r2, *re2, *im2;
  float *rn, *ren, *imn;
  float *unpred;
};

// Lines 0..n-1. The 4-wide form gives the same values as the plain one: the
// same single-precision operations in the same order, with exact quotients
// and square roots.
void psy12_unpredictability_plain(const PsyLines &L, int n);
void psy12_unpredictability_sse(const PsyLines &L, int n);
