#pragma once
// Parser of MPEG-1 and MPEG-2 video elementary streams: groups of pictures
// become access units, every other picture a frame unit.
#include "mpegsys/GEIparser.h"
#include <cstdint>

class CMPEGVparser : public CGEIparser {
public:
  CMPEGVparser();
  int SetStream(CGEIstream *stream) override;
  int Close() override { return 0; }
  int Parse() override;
  int Reset() override;
  int32_t GetMinParseBytes() override { return 1; }
  bool StartDelayKnown() const override { return first_picture_seen_; }

  // Frame period (90 kHz) and frame rate of a frame_rate_code; 0 when reserved.
  static uint32_t FramePeriod(int32_t frame_rate_code);
  static double FrameRate(int32_t frame_rate_code);

  // Read-only views for the tests and the navigation multiplexer.
  int32_t GroupState() const { return group_state_; }
  uint64_t RunningDTS() const { return dts_; }
  uint64_t RunningPTS() const { return pts_; }
  int32_t Profile() const { return profile_; }
  int32_t Level() const { return level_; }
  int32_t IsMpeg2() const { return mpeg2_; }
  int32_t Width() const { return horizontal_size_value_; }
  int32_t Height() const { return vertical_size_value_; }
  int32_t FrameRateCode() const { return frame_rate_code_; }
  int32_t BitRateValue() const { return bit_rate_value_; }
  int32_t VbvBufferSize() const { return vbv_buffer_size_value_; }
  int32_t AspectRatio() const { return aspect_ratio_information_; }
  int32_t ProgressiveSequence() const { return progressive_sequence_; }
  int32_t PictureCodingType() const { return picture_coding_type_; }
  int32_t TemporalReference() const { return temporal_reference_; }

private:
  void ReadSequenceHeader();
  void ReadSequenceExtension();
  void ReadPictureHeader();
  void ReadPictureCodingExtension();

  // The stream starts with its first picture's decoding delay; the later
  // pictures' delays are not the start's, and taking whichever had been
  // parsed when the clock started made the output depend on the feeder.
  bool first_picture_seen_ = false;
  int32_t pictures_since_gop_ = 0;
  uint64_t pts_ = 0;
  uint64_t dts_ = 0;
  uint32_t pending_position_ = 0;
  int32_t group_state_ = 3;
  int32_t q_scale_type_ = 0;
  int32_t alternate_scan_ = 0;
  uint32_t ext_word0_ = 0, ext_word1_ = 0;
  int32_t profile_ = 0;
  int32_t level_ = 0;
  int32_t picture_word_ = 0;
  int32_t aspect_ratio_information_ = 0;
  int32_t frame_rate_code_ = 0;
  int32_t bit_rate_value_ = 0;
  int32_t vbv_buffer_size_value_ = 0;
  int32_t constrained_parameters_flag_ = 0;
  int32_t sequence_header_seen_ = 0;
  int32_t mpeg2_ = 0;
  int32_t horizontal_size_value_ = 0;
  int32_t vertical_size_value_ = 0;
  int32_t profile_and_level_indication_ = 0;
  int32_t progressive_sequence_ = 0;
  int32_t chroma_format_ = 0;
  int32_t low_delay_ = 0;
  int32_t frame_rate_extension_n_ = 0;
  int32_t frame_rate_extension_d_ = 0;
  int32_t temporal_reference_ = 0;
  int32_t picture_coding_type_ = 0;
  int32_t vbv_delay_ = 0;
  int32_t full_pel_forward_vector_ = 0;
  int32_t forward_f_code_ = 0;
  int32_t full_pel_backward_vector_ = 0;
  int32_t backward_f_code_ = 0;
  int32_t f_code_[2][2] = {};
  int32_t f_code_minus1_[2][2] = {};
  int32_t intra_dc_precision_ = 0;
  int32_t picture_structure_ = 0;
  int32_t top_field_first_ = 0;
  int32_t frame_pred_frame_dct_ = 0;
  int32_t concealment_motion_vectors_ = 0;
  int32_t intra_vlc_format_ = 0;
  int32_t repeat_first_field_ = 0;
  int32_t chroma_420_type_ = 0;
  int32_t progressive_frame_ = 0;
  int32_t composite_display_flag_ = 0;
  int32_t v_axis_ = 0;
  int32_t field_sequence_ = 0;
  int32_t sub_carrier_ = 0;
  int32_t burst_amplitude_ = 0;
  int32_t sub_carrier_phase_ = 0;
};
