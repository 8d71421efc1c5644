#pragma once
// Layer III quantiser, bit counter, scalefactors, band analysis and the
// granule rate loop.
#include <cstdint>

#include "audioenc/common.h"
#include "audioenc/l3types.h"

// Quantiser and bit counting.
void init_quant_table();
void quantize_granule(const float xr[576], uint32_t ix[576], const gr_info *gi);
int max_quantized(const uint32_t ix[], int begin, int end);
void find_regions(const uint32_t ix[576], gr_info *gi);
int count1_bits(const uint32_t ix[576], gr_info *gi);
void split_big_values(gr_info *gi);
void select_tables(const uint32_t ix[576], gr_info *gi);
int big_values_bits(const uint32_t ix[576], const gr_info *gi);
int region_bits(const uint32_t ix[576], int begin, int end, int table);
int count_granule_bits(const uint32_t ix[576], gr_info *gi);
// Sets the regions and their tables of a quantised granule channel whose
// big_values is known, the cheapest of every split at band starts (long
// blocks; others take the fixed split); returns the big-value bits.
int choose_regions(const uint32_t ix[576], gr_info *gi);
// The start of the count1 region and then the regions of a quantised long
// granule channel, searched for the fewest bits; returns the big-value
// plus count1 bits. Never dearer than find_regions with choose_regions.
int choose_count1_start(const uint32_t ix[576], gr_info *gi);
int has_nonzero(const float a[], int begin, int end);
// A granule of three short windows (mixed or not).
bool is_short_granule(const gr_info *gi);

// The values of a short or mixed granule in the order they are coded: band
// by band from short band 0 (3 when mixed, after the 36 long lines as they
// stand), each band's three windows in turn. Elsewhere such a granule holds
// line j of window w at 3j + w.
template <typename T> void short_coding_order(const T in[576], T out[576], bool mixed) {
  int n = 0, b = 0;
  if (mixed) {
    for (; n < 36; ++n)
      out[n] = in[n];
    b = 3;
  }
  for (; b < 13; ++b)
    for (int w = 0; w < 3; ++w)
      for (int j = sfb_bounds->s[b]; j < sfb_bounds->s[b + 1]; ++j)
        out[n++] = in[3 * j + w];
}
// ix itself, or for a short granule its values in coding order (in scratch).
const uint32_t *coded_view(const uint32_t ix[576], const gr_info *gi, uint32_t scratch[576]);

// Subblock gains of a short granule from the windows' allowed noise: a
// window allowed 12 dB less noise than the loudest is quantised one gain
// step (a quarter of the amplitude step) finer.
void choose_subblock_gain(gr_info *gi, const III_allowed_distortion *xmin, int gr, int ch);

// Half-rate scalefactor layouts: partition sizes of a row (0..5) and block
// kind (0 long, 1 short, 2 mixed), and the largest value a partition holds.
const int32_t *lsf_partition_sizes(int row, int kind);
int lsf_partition_limit(int row, int p);

// Band analysis.
void init_granule_band_limits(gr_info *gi);
void reset_side_info(III_side_info_t *side);
void analyse_band_energies(float xr[2][2][576], const frame_params *fr, int granules, int nch,
                           const III_side_info_t *side);
void compute_allowed_distortion(const III_masking_ratio *ratio, const gr_info *gi,
                                III_allowed_distortion *xmin, int gr, int ch, int ms_on);
double ath_power(float f_khz);
extern float band_energy[2][2][21];
extern float band_energy_s[2][2][12][3];
extern float ms_band_energy[2][2][21];

// Stereo decision: sets or clears bit 1 of the frame's mode_ext.
void decide_ms_stereo(frame_params *fr, int granules, const gr_info *gi00,
                      const III_masking_ratio *ratio);

// The rate loop of one frame.
void iterate_granules(const float pe[2][2], float xrabs[2][2][576],
                      const III_allowed_distortion *xmin, III_side_info_t *side,
                      uint32_t ix[2][2][576], int mean_bits, int nch, III_scalefac_t *sf,
                      const frame_params *fr, int bits_per_frame, int ms_on, int is_on);

// Intensity stereo: per granule the first long band of channel 1 coded as
// positions (is_long_bound), in short granules per window the first short
// band (is_short_bound); 1 when the frame uses it.
int decide_intensity_stereo(float xr[2][2][576], III_side_info_t *side, int granules, int ms_on,
                            int is_start_band, float is_similarity);
// The position of a long band, or of a short band in one window, with
// the band's lines merged into channel 0 (L) and cleared in channel 1 (R).
int is_position_long(float L[576], float R[576], int band, int ms_on, int granules);
int is_position_short(float L[576], float R[576], int band, int window, int ms_on, int granules);
// Merges the bands above the bound into channel 0 and writes their
// positions into channel 1's scalefactors.
void encode_intensity_stereo(float xr[2][2][576], III_side_info_t *side, III_scalefac_t *sf, int ms_on,
                             int granules);

// Short windows coded with intensity positions since the last reset (for
// tests).
int layer3_short_intensity_windows();

// Forgets the loops' state that would carry from one stream into the next.
void reset_loop_state();
