#pragma once
// Layer III loop routines offered beside the live rate control: other step
// searches, a noise measurement by dequantisation, scalefactor tools, frame
// arithmetic and the embedding of 16-bit words into quantised values. The
// encoder itself calls only reset_embed_state.
#include <cstdint>

#include "audioenc/common.h"
#include "audioenc/l3types.h"

// Global-gain loop without scalefactors, from quantizer_step upward in steps
// of 1 until the granule fits max_bits (at most up to step 45). Mode 1
// returns *bits at once when it already fits, else starts one step above.
int inner_loop(const float xr[576], uint32_t ix[576], int max_bits, gr_info *gi, int *bits, int mode);
// The live search without scalefactors, with its own carried state.
int search_step_size_plain(int max_bits, uint32_t ix[576], const float xr[576], gr_info *gi, int ch);
// Bisection of the step; *bits gets the bits of the last trial.
int bisect_step_size(int max_bits, uint32_t ix[576], const float xr[576], gr_info *gi, int gr, int ch,
                     int *bits);
int estimate_start_step(const float xr[576]);

// Embedding state: the word the granule loop would embed, and its flags.
struct embed_state_t {
  uint16_t word;
  bool active, pending, reset;
  int threshold, unused_constant;
  int counters[2];
};
extern embed_state_t embed_state;
void reset_embed_state();
void embed_watermark_word(uint32_t ix[576], const gr_info *gi);

// Grows the flagged long bands' scalefactors by one; 999 when one was at
// its limit and the granule switched to the coarser scalefactor scale.
int amplify_distorted_bands(III_scalefac_t *sf, gr_info *gi, int gr, int ch, const int distorted[21],
                            int bands);
int clear_empty_band_scalefactors(const uint32_t ix[576], III_scalefac_t *sf, const gr_info *gi, int gr,
                                  int ch);
// Magnitudes the quantised values stand for.
void dequantize_granule(const uint32_t ix[576], float out[576], const III_side_info_t *side,
                        const III_scalefac_t *sf, int gr, int ch);
void measure_band_noise(const uint32_t ix[576], const float xr[576], const III_side_info_t *side,
                        const III_scalefac_t *sf, int gr, int ch, const III_allowed_distortion *xmin,
                        float noise[21], float energy[21], float allowed_to_noise[21],
                        float energy_to_noise[21]);

// Half-rate scalefactor lengths; the number of partitions over their row's
// limit (nothing written then), else 0. The right channel of an intensity
// frame (intensity and ch 1) takes the intensity rows; intensity_scale sets
// the code's low bit there.
int select_scalefac_compress_lsf(const III_scalefac_t *sf, gr_info *gi, int gr, int ch, int intensity,
                                 int intensity_scale);
void mark_is_illegal_quantised(const uint32_t ix[576], III_scalefac_t *sf, const gr_info *gi, int gr);
void clear_right_above_bound(float xr[2][2][576], const III_side_info_t *side, int granules);
void rotate_granule_history(int16_t *buffer[2], int channels);
int mean_bits_per_granule(const frame_params *fr);
float log2_positive(float x);
void max_float_range(const float a[], int begin, int end);
