#pragma once
// The encoder's parameter record, its defaults, and the derivation of the
// frame header and slot arithmetic from it.
#include <cstdint>

struct MPEGA_ENC_USER_T {
  int32_t layer;
  int32_t mode; // 0 stereo, 1 joint, 2 dual, 3 single channel, 4 automatic
  int32_t mode_ext;
  int32_t psy_model;
  int32_t sampling_rate; // Hz
  int32_t bitrate;       // kbit/s
  int32_t emphasis;
  int32_t copyright_bit;
  int32_t original_bit;
  int32_t error_protection;
  int32_t private_bit;
  int32_t channels;
  int32_t reserved12;
  int32_t reserved13;
  int32_t reserved14;
  float reserved15;
  int32_t sample_bits;
  int32_t reserved17;
  int32_t quality_psy2_max_unpredictability;
  int32_t quality_psy2_loops;
  int32_t fixed_scalefactors;
  int32_t psy_step;
  int32_t quality;
  const uint16_t *embed_data;
  int32_t embed_count;
  uint16_t embed_default[16];
  int32_t version; // 1 MPEG-1, 0 MPEG-2, 2 MPEG-2.5
  int32_t reserved34;
  int32_t reserved35;
  int32_t is_start_band;
  float is_similarity;
  int32_t mdct_subbands;
};

// Defaults and a reset of every piece of encoder state; returns 0.
int mpega_enc_init(MPEGA_ENC_USER_T *p);
// 0, or -1 unsupported sampling rate, -2 bit rate the layer cannot carry,
// -3 Layer III with a model other than 2.
int mpega_enc_set_param(MPEGA_ENC_USER_T *p);
// Whether a bit rate (kbit/s) of the layer's row is one the mode may use, for
// version code 1 (MPEG-1) or 0 (the low sampling frequencies).
bool mpega_mode_takes_bitrate(int layer, int version, int mode, int kbits);
// Layer III tuning by bit rate; returns 0.
int get_parameter_by_bitrate(MPEGA_ENC_USER_T *p);

// Layer III: mdct_subbands from the bandwidth the bit rate carries at this
// sampling rate (Hz).
void layer3_bandwidth_subbands(MPEGA_ENC_USER_T *p, double rate_hz);

// Values published by mpega_enc_set_param for the stereo decisions and the
// transform of the Layer III path.
extern int32_t enc_is_start_band;
extern float enc_is_similarity;
extern int32_t enc_mdct_subbands;
