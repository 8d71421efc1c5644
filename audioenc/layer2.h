#pragma once
// Layer II coding: scalefactors, transmission patterns, the bit allocation
// carried over from the previous frame, quantisation and writing.
#include <cstdint>
#include "audioenc/common.h"
#include "audioenc/formatBitstream.h"

// 2 x 2^(-j/3) for j = 0..62 and 1E-20 for j = 63, with their reciprocals.
extern const double scale_values[64];
extern const double scale_reciprocals[64];
// Quantiser SNR in dB by class + 1 (index 0: no allocation).
extern const double quantiser_snr[18];
// Quantiser coefficients by class 0..16.
extern const double quant_A[17];
extern const double quant_B[17];
extern const int scalefactors_per_scfsi[4];

// Index of the scale value that covers the largest magnitude m (0..62).
uint32_t scalefactor_of_peak(double m);

void layer2_scalefactor_indices(const float sb_sample[][3][12][32], uint32_t sf_index[][3][32],
                                int channels, int sblimit);
void layer2_joint_samples(const float sb_sample[2][3][12][32], float joint[3][12][32], int sblimit);
void layer2_scfsi_pattern(uint32_t sf_index[2][3][32], uint32_t scfsi[2][32], const frame_params *fr);
int layer2_bits_without_noise(const float smr[2][32], const uint32_t scfsi[2][32],
                              const frame_params *fr);
void layer2_allocate_bits(const float smr[2][32], const uint32_t scfsi[2][32],
                          uint32_t allocation[2][32], int32_t *available_bits, frame_params *fr);
void layer2_allocation_loop(const float smr[2][32], const uint32_t scfsi[2][32],
                            uint32_t allocation[2][32], int32_t *available_bits,
                            const frame_params *fr);
void layer2_write_allocation(const uint32_t allocation[2][32], const frame_params *fr,
                             bit_stream_struc *bs);
void layer2_write_scalefactors(const uint32_t allocation[2][32], const uint32_t scfsi[2][32],
                               const uint32_t sf_index[2][3][32], const frame_params *fr,
                               bit_stream_struc *bs);
void layer2_quantise_samples(const float sb_sample[2][3][12][32], const float joint[3][12][32],
                             const uint32_t sf_index[2][3][32], const uint32_t joint_sf[3][32],
                             const uint32_t allocation[2][32], uint32_t codes[2][3][12][32],
                             const frame_params *fr);
void layer2_write_samples(const uint32_t codes[2][3][12][32], const uint32_t allocation[2][32],
                          const frame_params *fr, bit_stream_struc *bs);
// Makes the next allocation start again from nothing (encoder initialisation).
void reset_layer2();

// Shared by both layers' quantisers: sign-flagged truncating quantiser of
// x into levels (2^n < levels).
uint32_t quantise_value(double x, int quant_class, uint32_t levels, int n);
