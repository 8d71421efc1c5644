#pragma once
// Layer III bit reservoir: lets a frame spend fewer bits than its share
// and later frames borrow them, within the reach of main_data_begin.
#include <cstdint>

#include "audioenc/common.h"
#include "audioenc/l3types.h"

void reservoir_reset();
void reservoir_frame_begin(const frame_params *fr, III_side_info_t *side, int mean_bits,
                           int frame_bits);
// Bits this granule and channel may use, before the cap at what the
// reservoir holds (see reservoir_cap).
int reservoir_max_bits(const frame_params *fr, const float *pe, int mean_bits);
int reservoir_available();
void reservoir_adjust(const frame_params *fr, const gr_info *gi, int mean_bits);
void reservoir_frame_end(const frame_params *fr, III_side_info_t *side, int mean_bits);

int reservoir_size_bits();
int reservoir_max_limit();
