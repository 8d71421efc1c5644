#pragma once
// The Layer III path of the frame pipeline.
#include <cstdint>

#include "audioenc/common.h"
#include "audioenc/l3types.h"
#include "audioenc/params.h"

// Encodes the frame whose samples are in the pipeline's sample buffer;
// returns false when the formatter reports a broken layout (a fault of the
// encoder, never of the audio).
bool layer3_path(const MPEGA_ENC_USER_T *p, bit_stream_struc *bs);
// Writes the frames the formatter still holds.
void layer3_flush(bit_stream_struc *bs);
// The band a stream of this rate per channel (kbit/s) codes; lines above it
// stay 0.
double layer3_bandwidth_hz(int kbits_per_channel, double sampling_rate_hz);
// Clears every piece of Layer III state (encoder initialisation).
void reset_layer3();

// Records of the last frame, for tests.
const III_side_info_t *layer3_side_info();
const III_scalefac_t *layer3_scalefactors();
int layer3_reservoir_bits();
// Codes the granules that the block decisions make short as mixed blocks
// (long windows in the two lowest subbands) from the next frame on. The
// encoder's own decisions never ask for them; kept until reset_layer3.
void layer3_set_mixed_blocks(bool on);
// With switching off every granule is coded long (for comparisons); on by
// default and kept until changed.
void layer3_set_block_switching(bool on);
