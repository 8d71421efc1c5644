#pragma once
// Readers of H.264 headers held in memory: NAL units found by their start
// codes, emulation prevention removed, the sequence parameter set with its VUI
// and HRD parameters, the picture parameter set, the start of a slice header
// and the picture-timing message; and four getters over them.
#include <cstdint>

// Reader errors.
enum : int32_t {
  H264_ERR_PAST_END = -12,      // read far past the end
  H264_ERR_INTERLACED_FRAME = -103,
  H264_ERR_SLICE_TYPE = -104,   // SP and SI slices
  H264_ERR_PIC_STRUCT = -106,
  H264_ERR_RANGE = -107,        // a value outside what its syntax element allows
};

class H264BitReader {
public:
  void Init(const uint8_t *data, uint32_t length);
  uint32_t ReadBits(int n); // 0 for n < 1; at most 25 bits
  uint32_t Read32();
  uint32_t ReadBit() { return ReadBits(1); }
  uint32_t ReadUE();
  int32_t ReadSE();
  // Whether syntax remains before the stop bit of the unit's payload.
  bool MoreRbspData() const { return bits_read_ < stop_bit_; }
  int32_t Error() const { return error_; }
  void SetError(int32_t e) {
    if (error_ == 0) error_ = e;
  }

private:
  uint8_t NextByte();
  const uint8_t *start_ = nullptr;
  const uint8_t *cur_ = nullptr;
  const uint8_t *end_ = nullptr;
  uint32_t window_ = 0;
  int32_t error_ = 0;
  int32_t used_ = 0; // bits of the window's top byte already consumed
  uint32_t past_end_ = 0;
  uint64_t bits_read_ = 0;
  uint64_t stop_bit_ = 0;
  uint64_t limit_ = 0; // bits up to three bytes past the end
  // The two bytes before cur_ as read from the buffer, for emulation
  // prevention.
  uint32_t zeros_ = 0;
};

struct H264Nal {
  H264Nal() = default;
  ~H264Nal() { Release(); }
  H264Nal(const H264Nal &) = delete;
  H264Nal &operator=(const H264Nal &) = delete;
  void Release();
  // Copies the unit (header byte first); false when out of memory.
  bool Assign(const uint8_t *unit, uint32_t length);

  int32_t size = 0; // payload bytes after the header byte
  uint32_t nal_unit_type = 0;
  uint32_t nal_ref_idc = 0;
  uint32_t forbidden_zero_bit = 0;
  uint8_t *payload = nullptr;
};

struct H264Hrd {
  uint32_t cpb_cnt;
  uint32_t bit_rate_scale;
  uint32_t cpb_size_scale;
  uint32_t bit_rate_value[32];
  uint32_t cpb_size_value[32];
  uint32_t cbr_flag[32];
  uint32_t initial_cpb_removal_delay_length;
  uint32_t cpb_removal_delay_length;
  uint32_t dpb_output_delay_length;
  uint32_t time_offset_length;
};

struct H264Vui {
  uint32_t aspect_ratio_info_present_flag;
  uint32_t aspect_ratio_idc;
  uint32_t sar_width;
  uint32_t sar_height;
  uint32_t overscan_info_present_flag;
  uint32_t overscan_appropriate_flag;
  uint32_t video_signal_type_present_flag;
  uint32_t video_format;
  uint32_t video_full_range_flag;
  uint32_t colour_description_present_flag;
  uint32_t colour_primaries;
  uint32_t transfer_characteristics;
  uint32_t matrix_coefficients;
  uint32_t chroma_loc_info_present_flag;
  uint32_t chroma_sample_loc_type_top_field;
  uint32_t chroma_sample_loc_type_bottom_field;
  uint32_t timing_info_present_flag;
  uint32_t num_units_in_tick;
  uint32_t time_scale;
  uint32_t fixed_frame_rate_flag;
  uint32_t nal_hrd_parameters_present_flag;
  uint32_t vcl_hrd_parameters_present_flag;
  H264Hrd nal_hrd;
  H264Hrd vcl_hrd;
  uint32_t low_delay_hrd_flag;
  uint32_t pic_struct_present_flag;
  uint32_t bitstream_restriction_flag;
  uint32_t motion_vectors_over_pic_boundaries_flag;
  uint32_t max_bytes_per_pic_denom;
  uint32_t max_bits_per_mb_denom;
  uint32_t log2_max_mv_length_horizontal;
  uint32_t log2_max_mv_length_vertical;
  uint32_t max_num_reorder_frames;
  uint32_t max_dec_frame_buffering;
};

struct H264Sps {
  int32_t status;
  uint32_t profile_idc;
  uint32_t level_idc;
  uint32_t seq_parameter_set_id;
  uint32_t constraint_set3_flag;
  uint32_t constraint_set4_flag;
  uint32_t constraint_set5_flag;
  uint32_t chroma_format_idc; // 1 when absent
  uint32_t separate_colour_plane_flag;
  uint32_t bit_depth_luma;   // plus 8
  uint32_t bit_depth_chroma; // plus 8
  uint32_t qpprime_y_zero_transform_bypass_flag;
  uint32_t seq_scaling_matrix_present_flag;
  uint32_t log2_max_frame_num; // plus 4
  uint32_t pic_order_cnt_type;
  uint32_t log2_max_pic_order_cnt_lsb; // plus 4
  uint32_t delta_pic_order_always_zero_flag;
  int32_t offset_for_non_ref_pic;
  int32_t offset_for_top_to_bottom_field;
  uint32_t num_ref_frames_in_pic_order_cnt_cycle;
  uint32_t max_num_ref_frames;
  uint32_t gaps_in_frame_num_value_allowed_flag;
  uint32_t pic_width_in_mbs;      // plus 1
  uint32_t frame_height_in_mbs;   // (2 - frame_mbs_only_flag) x map units
  uint32_t pic_height_in_map_units; // plus 1
  uint32_t frame_mbs_only_flag;
  uint32_t mb_adaptive_frame_field_flag;
  uint32_t direct_8x8_inference_flag;
  uint32_t vui_parameters_present_flag;
  // Raster order. 4:4:4 streams carry six 8x8 lists, others two.
  uint8_t scaling_list_4x4[6][16];
  uint8_t scaling_list_8x8[6][64];
  uint8_t use_default_scaling_matrix[12];
  int32_t offset_for_ref_frame[256];
  H264Vui vui;
  uint32_t constraint_set0_flag;
  uint32_t constraint_set1_flag;
  uint32_t constraint_set2_flag;
  uint32_t frame_cropping_flag;
  uint32_t frame_crop_left_offset;
  uint32_t frame_crop_right_offset;
  uint32_t frame_crop_top_offset;
  uint32_t frame_crop_bottom_offset;
};

struct H264Pps {
  H264Pps() = default;
  ~H264Pps();
  H264Pps(const H264Pps &) = delete;
  H264Pps &operator=(const H264Pps &) = delete;

  uint32_t pic_parameter_set_id = 0;
  uint32_t seq_parameter_set_id = 0;
  uint32_t entropy_coding_mode_flag = 0;
  uint32_t pic_order_present_flag = 0;
  uint32_t num_slice_groups = 0; // plus 1
  uint32_t slice_group_map_type = 0;
  uint32_t run_length[8] = {}; // plus 1
  uint32_t top_left[8] = {};
  uint32_t bottom_right[8] = {};
  uint32_t slice_group_change_direction_flag = 0;
  uint32_t slice_group_change_rate = 0; // plus 1
  uint32_t pic_size_in_map_units = 0;   // plus 1
  uint32_t *slice_group_id = nullptr;   // owned, pic_size_in_map_units entries
  uint32_t num_ref_idx_l0_active = 0;   // plus 1
  uint32_t num_ref_idx_l1_active = 0;   // plus 1
  uint32_t weighted_pred_flag = 0;
  uint32_t weighted_bipred_idc = 0;
  int32_t pic_init_qp = 0; // plus 26
  int32_t pic_init_qs = 0; // plus 26
  int32_t chroma_qp_index_offset = 0;
  uint32_t deblocking_filter_control_present_flag = 0;
  uint32_t constrained_intra_pred_flag = 0;
  uint32_t redundant_pic_cnt_present_flag = 0;
  // The High-profile extension.
  uint32_t transform_8x8_mode_flag = 0;
  uint32_t pic_scaling_matrix_present_flag = 0;
  uint8_t scaling_list_4x4[6][16] = {};
  uint8_t scaling_list_8x8[6][64] = {};
  uint8_t use_default_scaling_matrix[12] = {};
  int32_t second_chroma_qp_index_offset = 0;
};

struct H264Slice {
  uint32_t first_mb_in_slice;
  uint32_t slice_type; // 0 P, 1 B, 2 I, 3 SP, 4 SI
  uint32_t pic_parameter_set_id;
  uint32_t frame_num;
  uint32_t field_pic_flag;
  uint32_t bottom_field_flag;
  uint32_t idr_pic_flag;
  uint32_t idr_pic_id;
  uint32_t pic_order_cnt_lsb;
  int32_t delta_pic_order_cnt_bottom;
  int32_t delta_pic_order_cnt[2];
  uint32_t redundant_pic_cnt;
  uint32_t direct_spatial_mv_pred_flag;
  uint32_t num_ref_idx_active_override_flag;
  uint32_t num_ref_idx_l0_active; // plus 1
  uint32_t num_ref_idx_l1_active; // plus 1
};

bool H264IsNalHeader(uint8_t b);
const uint8_t *H264FindStartCode(const uint8_t *buffer, uint32_t length);
// The first unit of [data, end) that another start code follows; its bytes
// (header first) and the position of that start code. Null when none.
const uint8_t *H264NextNal(const uint8_t *data, const uint8_t *end, uint32_t *unit_length,
                           const uint8_t **next);
int H264FindNal(const uint8_t *data, const uint8_t *end, uint32_t *consumed, int32_t wanted,
                H264Nal *nal);

int H264ParseSPS(const H264Nal *nal, H264Sps *sps);
// The SPS (when given) tells how many 8x8 lists a 4:4:4 stream's extension
// holds.
int H264ParsePPS(const H264Nal *nal, H264Pps *pps, const H264Sps *sps = nullptr);
int H264ParseSliceHeader(const H264Nal *nal, H264Sps *sps, const H264Pps *pps, H264Slice *slice);
int H264ParseSEI(const H264Nal *nal, const H264Sps *sps, uint32_t *pic_struct);

int H264ReadSPS(const uint8_t *data, const uint8_t *end, H264Sps *sps, uint32_t *consumed);
int H264ReadPPS(const uint8_t *data, const uint8_t *end, H264Pps *pps, const H264Sps *sps,
                uint32_t *consumed);
int H264ReadSEI(const uint8_t *data, const uint8_t *end, const H264Sps *sps, uint32_t *pic_struct,
                uint32_t *consumed);
int H264ReadSlice(const uint8_t *data, const uint8_t *end, H264Sps *sps, const H264Pps *pps,
                  H264Slice *slice, uint32_t *consumed);
int H264ParseHeaders(const uint8_t *data, const uint8_t *end, H264Sps *sps, H264Pps *pps,
                     H264Slice *slice);
int H264IsNewPicture(const H264Slice *a, const H264Slice *b, const H264Sps *sps);

int H264GetResolution(const uint8_t *data, const uint8_t *end, uint32_t *width, uint32_t *height);
int H264GetInterlace(const uint8_t *data, const uint8_t *end, uint8_t *interlaced);
int H264GetProfile(const uint8_t *data, const uint8_t *end, uint32_t *code);
int H264GetFrameRate(const uint8_t *data, const uint8_t *end, double *rate);
// Fields of a picture by its pic_struct (0 for values beyond the table).
double H264FieldsOf(uint32_t pic_struct);
