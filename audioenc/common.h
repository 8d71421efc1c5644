#pragma once
// Frame header, frame parameters and the constant tables shared by the
// layers of the audio encoder.
#include <cstdint>
#include "audioenc/formatBitstream.h"

struct frame_header {
  int32_t version;            // 1 MPEG-1, 0 MPEG-2
  int32_t layer;              // 1..3
  int32_t error_protection;   // non-zero: CRC-16 follows the header
  int32_t bitrate_index;      // 0..14
  int32_t sampling_frequency; // 0..2 within the version's rates
  int32_t padding;
  int32_t private_bit;
  int32_t mode;
  int32_t mode_ext;
  int32_t copyright;
  int32_t original;
  int32_t emphasis;
};

struct frame_params {
  frame_header *header;
  int32_t channel_mode;
  int32_t channel_mode_ext;
  int32_t alloc_table; // -1 until one is loaded
  int32_t channel_count;
  int32_t joint_bound;
  int32_t sblimit;
};

// One entry of a Layer II allocation table. Entry 0 of a subband holds the
// width of its allocation field in code_bits.
struct alloc_entry {
  uint32_t levels;
  uint32_t code_bits;
  uint32_t grouping;    // 1: three samples share one code word; 3: one per sample
  uint32_t quant_class; // 0..16
};
typedef alloc_entry alloc_table_t[32][16];

// Sampling rates in kHz by version code (0 MPEG-2, 1 MPEG-1) and index.
extern const double sample_rates[2][4];
// Bit rates in kbit/s by version code (0 MPEG-2, 1 MPEG-1), layer 1..3
// (index layer - 1) and bit-rate index 0..14.
extern const int32_t bitrate_table[2][3][15];
// 2^k - 1 for k = 0..32.
extern const uint32_t bit_masks[33];
// The working Layer II allocation table loaded by select_allocation_table.
extern alloc_table_t working_alloc;

void write_frame_header(const frame_params *fr, bit_stream_struc *bs);
void layer1_crc(const frame_params *fr, const uint32_t allocation[2][32], uint32_t *crc);
void layer2_crc(const frame_params *fr, const uint32_t allocation[2][32],
                const uint32_t scfsi[2][32], uint32_t *crc);

// 0..2 and sets *version (1 for 44100/48000/32000, 0 for 22050/24000/16000);
// -1 for any other rate, leaving *version.
int sample_rate_to_index(int rate_hz, int32_t *version);
// First index 0..14 whose rate is not below kbits; -1 when none.
int bitrate_to_index(int layer, int kbits, int version);
// First jointly coded subband; -1 for a layer or extension out of range.
int joint_bound_of(int layer, int mode_ext);
void derive_frame_params(frame_params *fr);
int select_allocation_table(frame_params *fr);
// Copies table number tab (0..4; higher numbers give table 0) into dest and
// returns its subband limit.
int read_bit_alloc(int tab, alloc_table_t dest);
// Subband limit of each allocation table.
extern const int32_t alloc_sblimits[5];

// 2^(k/4) for k = -100..200 (larger k is taken as 200).
float pow_2_quart(int k);

// Element-wise routines over n floats.
void vec_product(const float *a, const float *b, float *out, int n);
void vec_window_convert(const int16_t *s, const float *w, float *out, int n);
void vec_convert(const int16_t *s, float *out, int n);
void vec_energy(const float *re, const float *im, float *out, int n);
void vec_abs_sign(const float *x, float *absx, int32_t *sign, int n);
// out = a g, at any length and alignment (out may be a).
void vec_scale(const float *a, float g, float *out, int n);
// out = re^2 + im^2, or floor where that is less.
void vec_power_floor(const float *re, const float *im, float *out, int n, float floor);
void vec_ms_rotate(float *left, float *right, int n);
float vec_sum(const float *a, int n);
float vec_abs_diff_sum(const float *a, const float *b, int n);

// Each routine above with a 4-wide form picks it when the processor has SSE,
// n is a multiple of 4 and the float arrays are 16-byte aligned; both forms
// are reachable by name.
void vec_product_plain(const float *a, const float *b, float *out, int n);
void vec_product_sse(const float *a, const float *b, float *out, int n);
void vec_window_convert_plain(const int16_t *s, const float *w, float *out, int n);
void vec_window_convert_sse(const int16_t *s, const float *w, float *out, int n);
void vec_convert_plain(const int16_t *s, float *out, int n);
void vec_convert_sse(const int16_t *s, float *out, int n);
void vec_energy_plain(const float *re, const float *im, float *out, int n);
void vec_energy_sse(const float *re, const float *im, float *out, int n);
void vec_scale_plain(const float *a, float g, float *out, int n);
void vec_scale_sse(const float *a, float g, float *out, int n);
void vec_power_floor_plain(const float *re, const float *im, float *out, int n, float floor);
void vec_power_floor_sse(const float *re, const float *im, float *out, int n, float floor);
void vec_abs_sign_plain(const float *x, float *absx, int32_t *sign, int n);
void vec_abs_sign_sse(const float *x, float *absx, int32_t *sign, int n);
void vec_ms_rotate_plain(float *left, float *right, int n);
void vec_ms_rotate_sse(float *left, float *right, int n);

// Offered helpers.
void *alloc_zeroed(unsigned long bytes); // null when the allocation fails
void free_and_clear(void **p);
int swap_word_bytes(uint16_t *words, int count);
int host_byte_order(); // 1 big-endian, 2 little-endian, 0 unknown
