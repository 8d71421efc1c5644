#pragma once
// Records that pass between the stages of the Layer III path.
#include <cstdint>

struct gr_info {
  uint32_t part2_3_length;
  uint32_t big_values;
  uint32_t count1;
  uint32_t global_gain;
  uint32_t scalefac_compress;
  uint32_t window_switching_flag;
  uint32_t block_type;
  uint32_t mixed_block_flag;
  uint32_t table_select[3];
  int32_t subblock_gain[3];
  uint32_t region0_count;
  uint32_t region1_count;
  uint32_t preflag;
  uint32_t scalefac_scale;
  uint32_t count1table_select;
  uint32_t part2_length;
  uint32_t long_bands;
  uint32_t short_band_start;
  uint32_t address1;
  uint32_t address2;
  uint32_t address3;
  float quantizer_step;
  const int32_t *sfb_partition_table;
  uint32_t slen[4];
  uint32_t is_long_bound;
  uint32_t is_short_bound[3];
  uint32_t coded_bands;
};

struct III_side_info_t {
  int32_t main_data_begin;
  uint32_t private_bits;
  int32_t reservoirDrain;
  uint32_t scfsi[2][4];
  struct {
    struct {
      gr_info tt;
    } ch[2];
  } gr[2];
};

struct III_scalefac_t {
  int32_t l[2][2][22];
  int32_t s[2][2][13][3];
};

struct III_masking_ratio {
  double l[2][2][21];
  double s[2][2][12][3];
};

struct III_allowed_distortion {
  float l[2][2][21];
  float s[2][2][12][3];
};

// Scalefactor band boundaries of one sampling rate: 23 long line numbers
// (the last 576) and 14 short ones per window (the last 192).
struct sfb_bounds_t {
  int32_t l[23];
  int32_t s[14];
};
// [version code 0..1][rate index 0..2]
extern const sfb_bounds_t sfb_bounds_table[2][3];
// The row of the stream being encoded.
extern const sfb_bounds_t *sfb_bounds;
void select_sfb_bounds(int version, int sampling_frequency);

extern const int32_t pretab[22];
