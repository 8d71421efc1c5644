#pragma once
// Second stage of the Layer III hybrid filter bank: windowed MDCT of each
// subband's 36 samples and the alias-reduction butterflies.
#include <cstdint>

#include "audioenc/l3types.h"

// sb[ch][slot][t][subband]: granule gr is coded from slots gr and gr + 1,
// one granule behind the newest slot (granules + 1), so that the block type
// of a granule can look at the granule after it. Writes xr[gr][ch][576] and
// moves the two newest slots to 0 and 1. Subbands at or above subbands
// (3..32) are not transformed.
void TransformGranules(float sb[2][4][18][32], float xr[2][2][576], int channels,
                       const III_side_info_t *side, int granules, int subbands);
// One subband's windowed transform: 36 inputs, 18 lines, block type 0..3.
void MdctBlock(const float in[36], float out[18], int block_type);

// The long block's transform of in[] windowed by win[]: out[m] = sum_n
// in[n] win[n] cos[36 m + n], summed over every fourth n first. Both forms
// give the same floats.
void mdct_long_plain(const float in[36], const float win[36], const float *cos, float out[18]);
void mdct_long_sse(const float in[36], const float win[36], const float *cos, float out[18]);
// The 18 x 36 table the encoder passes (the unwindowed long cosines / 9).
const float *mdct_long_cos();
