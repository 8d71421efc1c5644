#pragma once
// MPEG audio encoder front: one process-wide encoder driven through plain
// functions. Handle 1; results 0 or negative codes (-1 not open, -9 bad
// handle, -22 bad argument or parameter).
#include <cstdint>

#include "audioenc/params.h"

struct MPEGA_PARAM_INFO_T {
  int32_t version; // 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5
  int32_t layer;
  int32_t error_protection;
  int32_t bitrate_index;
  int32_t sampling_rate;
  int32_t mode; // 0 stereo, 1 joint, 2 dual, 3 single channel, 4 automatic
  int32_t mode_ext;
  int32_t copyright_bit;
  int32_t original_bit;
  int32_t emphasis;
  int32_t psy_model;
  int32_t reserved11;
  int32_t num_samples;
  int32_t sample_width;
  int32_t quality;
  int32_t vbr_flag;
  int32_t data_size;
  int32_t reserved17;
  int32_t reserved18;
  int32_t wave_flag;
  int32_t reserved20;
};
static_assert(sizeof(MPEGA_PARAM_INFO_T) == 21 * 4, "MPEGA_PARAM_INFO_T is 21 words");

struct MPEGA_ID3_T {
  int32_t version;
  const char *title;
  int32_t title_len;
  const char *artist;
  int32_t artist_len;
  const char *album;
  int32_t album_len;
  int32_t year;
  const char *comment;
  int32_t comment_len;
  int32_t genre;
  int32_t track;
  uint8_t *out;
  // On entry the capacity of out in bytes; on return the tag's length.
  int32_t out_len;
};

int mpega_open(void *unused);
int mpega_init_wave(int handle, MPEGA_PARAM_INFO_T *info, const void *header, int header_bytes,
                    int *used);
int mpega_set_param(int handle, MPEGA_PARAM_INFO_T *info);
// pcm: interleaved 16-bit little-endian samples; *out_bytes: capacity on
// entry, bytes written on return.
int mpega_encode(int handle, const void *pcm, int pcm_bytes, int *consumed, void *out,
                 int *out_bytes);
int mpega_flush(int handle, void *out, int *out_bytes);
int mpega_close(int handle);
// version 1: ID3 v1.1 (128 bytes); 0 or 2: ID3 v2.3.
int mpega_write_id3(int handle, int version, MPEGA_ID3_T *id3);

// The front's bit-rate table (kbit/s) by version code (0 MPEG-2, 1 MPEG-1,
// 2 MPEG-2.5), layer 1..3 and index 0..14.
int mpega_front_bitrate(int version_code, int layer, int index);
// The sampling rates (Hz) the layer takes, ascending; returns their count
// (0 for a layer outside 1..3).
int mpega_layer_rates(int layer, int rates[6]);
// The bit rates (kbit/s) the layer takes in the mode (0..4) at the sampling
// rate (Hz), ascending; returns their count (0 for a rate the layer does not
// take).
int mpega_mode_bitrates(int layer, int sampling_rate, int mode, int kbits[14]);
// Bytes of PCM the front takes per frame with the current parameters (0
// before a successful mpega_set_param).
int mpega_pcm_frame_bytes();
