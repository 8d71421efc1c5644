#pragma once
// Layer I coding: one block of 12 samples per subband, an allocation that
// starts from zero every frame.
#include <cstdint>
#include "audioenc/common.h"
#include "audioenc/formatBitstream.h"

extern const double layer1_snr[16];

void layer1_scalefactor_indices(const float sb_sample[][3][12][32], uint32_t sf_index[][3][32],
                                int channels);
void layer1_joint_samples(const float sb_sample[2][3][12][32], float joint[3][12][32]);
int layer1_bits_without_noise(const float smr[2][32], const frame_params *fr);
// With channel_mode 1 this also sets the mode and joint bound in fr; on return available_bits
// holds what side information and samples leave over.
void layer1_allocate_bits(const float smr[2][32], uint32_t allocation[2][32],
                          int32_t *available_bits, frame_params *fr);
void layer1_allocation_loop(const float smr[2][32], uint32_t allocation[2][32],
                            int32_t *available_bits, const frame_params *fr);
void layer1_write_allocation(const uint32_t allocation[2][32], const frame_params *fr,
                             bit_stream_struc *bs);
void layer1_write_scalefactors(const uint32_t allocation[2][32], const uint32_t sf_index[2][3][32],
                               const frame_params *fr, bit_stream_struc *bs);
void layer1_quantise_samples(const float sb_sample[2][3][12][32], const float joint[3][12][32],
                             const uint32_t sf_index[2][3][32], const uint32_t joint_sf[3][32],
                             const uint32_t allocation[2][32], uint32_t codes[2][3][12][32],
                             const frame_params *fr);
void layer1_write_samples(const uint32_t codes[2][3][12][32], const uint32_t allocation[2][32],
                          const frame_params *fr, bit_stream_struc *bs);
// Forgets the mode history, so the next joint-stereo frame counts as the first.
void reset_layer1();
