/*
 * Walks an MPEG video stream from start code to start code and reports a unit for each picture,
 * and one for a sequence end once the decoding clock is above zero. Headers met on the way only
 * update members, which the next picture then uses: the frame rate code sets the clock step, and
 * pending_position_ marks where a group's headers began. Parse returns after each picture, so a
 * picture's coding extension is read by the following call, when dts_ has already moved on. Where
 * too few bytes are at hand, Parse returns before skipping the start code, so that a later call
 * can meet it again.
 */
#include "mpegsys/parse_video.h"
#include "mpegsys/GEIstream.h"

namespace {
// 90 kHz ticks per frame by frame rate code, rounded to whole ticks: 3753.75 becomes 3754 for code
// 1 and 1501.5 becomes 1502 for code 7.
const uint32_t kPeriods[9] = {0, 3754, 3750, 3600, 3003, 3000, 1800, 1502, 1500};
const double kRates[9] = {0, 23.976, 24, 25, 29.97, 30, 50, 59.94, 60};
} // namespace

// Gives 0 for codes outside 1 to 8, including the 0 that Reset leaves, so the clocks stand still
// until a sequence header supplies a rate.
uint32_t CMPEGVparser::FramePeriod(int32_t code) {
  return code >= 1 && code <= 8 ? kPeriods[code] : 0;
}

double CMPEGVparser::FrameRate(int32_t code) { return code >= 1 && code <= 8 ? kRates[code] : 0; }

CMPEGVparser::CMPEGVparser() {}

int CMPEGVparser::SetStream(CGEIstream *stream) {
  stream_ = stream;
  // The stream must be set first, because Reset takes the starting pending_position_ from it.
  return Reset();
}

int CMPEGVparser::Reset() {
  CGEIparser::Reset();
  sequence_header_seen_ = 0;
  first_picture_seen_ = false;
  pictures_since_gop_ = 0;
  pts_ = 0;
  dts_ = 0;
  frame_rate_code_ = 0;
  temporal_reference_ = 0;
  // 3 means no header yet, 0 a sequence header, 1 a group header, and 2 that the group's first
  // I-picture has been reported.
  group_state_ = 3;
  if (stream_) pending_position_ = stream_->PositionAt(0);
  return 0;
}

int CMPEGVparser::Parse() {
  CGEIstream *s = stream_;
  if (!s) return -1;
  for (;;) {
    if (!s->NextStartCode(0)) return -1;
    const bool eos = (s->GetControlFlags() & GEI_SF_EOS) != 0;
    if (s->UnparsedBytes() < 4 && !eos) return -1;
    const uint32_t code = s->PeekBits(32);
    switch (code) {
    case 0x1B3: // sequence header
      pending_position_ = s->PositionAt(-4);
      group_state_ = 0;
      // The header fields take 62 bits, so they are all at hand before anything is consumed,
      // except at the end of the stream.
      if (s->UnparsedBytes() < 12 && !eos) return -1;
      s->SkipBits(32);
      ReadSequenceHeader();
      continue;
    case 0x1B5: { // extension
      if (s->UnparsedBytes() < 12 && !eos) return -1;
      s->SkipBits(32);
      uint32_t id = s->GetBits(4);
      if (id == 1)
        ReadSequenceExtension();
      else if (id == 8)
        ReadPictureCodingExtension();
      continue;
    }
    case 0x1B8: // group of pictures
      pictures_since_gop_ = 0;
      // After a sequence header the unit must start there, so its position is kept; a group header
      // standing alone marks the start itself.
      if (group_state_ != 0) pending_position_ = s->PositionAt(-4);
      group_state_ = 1;
      s->SkipBits(32);
      continue;
    case 0x100:
      break; // picture, below
    case 0x1B7: { // sequence end
      uint32_t pos = s->PositionAt(-4);
      s->SkipBits(32);
      // The signed test also leaves out a clock that has wrapped below zero.
      if (static_cast<int64_t>(dts_) > 0) s->ReportAccessUnit(pos, pts_, dts_, 0, 8, 0, 0);
      return 0;
    }
    default:
      s->SkipBits(32);
      continue;
    }

    // Picture.
    if (s->UnparsedBytes() < 9 && !eos) return -1;
    const uint32_t pos = s->PositionAt(-4);
    s->SkipBits(32);
    ReadPictureHeader();
    // Asked with the position of the group's headers, not of the picture itself. The sync point
    // sets the decoding time, and the I-picture's pts_ is derived from it below.
    if (IsTimeSyncDue(pending_position_) == 0) dts_ = TakeTimeSyncPoint();
    const int64_t period = FramePeriod(frame_rate_code_);
    // An I-picture is placed by its display order: at 3600 ticks, one that comes first with
    // temporal reference 2 gets dts_ + 3 * 3600, leaving room for the two pictures shown before
    // it. For other types pts_ just counts on by one period in stream order.
    if (picture_coding_type_ == 1)
      pts_ = dts_ + static_cast<uint64_t>(
                        (int64_t(temporal_reference_) - pictures_since_gop_ + 1) * period);
    else
      pts_ += period;
    // Only the first I-picture after the headers is reported from pending_position_, so that its
    // unit includes them. State 2 sends later I-pictures of the same group down the other branch.
    if (picture_coding_type_ == 1 && group_state_ != 2) {
      s->ReportAccessUnit(pending_position_, pts_, dts_, 1, 1, 0, dts_ + period);
      group_state_ = 2;
    } else {
      // The picture's own display time goes with it as its ptm: one frame
      // period of reordering delay behind the group's first decoding time.
      const int64_t shown =
          int64_t(dts_) + (int64_t(temporal_reference_) - pictures_since_gop_ + 1) * period;
      // With the first I-picture at dts_ 0, a following B-picture with temporal reference 0 has
      // dts_ 3600 and is shown at 3600 + (0 - 1 + 1) * 3600 = 3600. A negative result is passed as
      // 0.
      s->ReportAccessUnit(pos, pts_, dts_, 0, static_cast<uint32_t>(picture_coding_type_), 0,
                          shown > 0 ? uint64_t(shown) : 0);
    }
    pictures_since_gop_ += 1;
    // From here on dts_ belongs to the next picture.
    dts_ += period;
    return 0;
  }
}

void CMPEGVparser::ReadSequenceHeader() {
  CGEIstream *s = stream_;
  sequence_header_seen_ = 1;
  // Taken as MPEG-1 until a sequence extension follows.
  mpeg2_ = 0;
  horizontal_size_value_ = s->GetBits(12);
  vertical_size_value_ = s->GetBits(12);
  aspect_ratio_information_ = s->GetBits(4);
  frame_rate_code_ = s->GetBits(4);
  bit_rate_value_ = s->GetBits(18);
  s->GetBits(1); // marker
  vbv_buffer_size_value_ = s->GetBits(10);
  constrained_parameters_flag_ = s->GetBits(1);
  if (time_base_) {
    time_base_->bit_rate = static_cast<int32_t>(int64_t(bit_rate_value_) * 400);
    time_base_->frame_rate = FrameRate(frame_rate_code_);
  }
}

void CMPEGVparser::ReadSequenceExtension() {
  CGEIstream *s = stream_;
  mpeg2_ = 1;
  ext_word0_ = 0;
  ext_word1_ = 0;
  profile_and_level_indication_ = s->GetBits(8);
  progressive_sequence_ = s->GetBits(1);
  chroma_format_ = s->GetBits(2);
  int32_t hext = s->GetBits(2);
  int32_t vext = s->GetBits(2);
  int32_t brext = s->GetBits(12);
  s->GetBits(1); // marker
  int32_t vbvext = s->GetBits(8);
  low_delay_ = s->GetBits(1);
  frame_rate_extension_n_ = s->GetBits(2);
  frame_rate_extension_d_ = s->GetBits(5);
  if ((profile_and_level_indication_ & 0x80) == 0) {
    profile_ = profile_and_level_indication_ >> 4;
    level_ = profile_and_level_indication_ & 15;
  } else if ((profile_and_level_indication_ & 15) == 5) {
    profile_ = 133;
    level_ = 8;
  }
  // The extension carries only the high bits, so it must follow a fresh sequence header that has
  // set the low ones. An hext of 1 adds 4096 to the width.
  horizontal_size_value_ |= hext << 12;
  vertical_size_value_ |= vext << 12;
  bit_rate_value_ |= brext << 18;
  vbv_buffer_size_value_ |= vbvext << 10;
  if (time_base_) {
    // 30 bits of 400 bit/s units can pass 2^31 bit/s; such a rate is unusable.
    int64_t rate = int64_t(bit_rate_value_) * 400;
    time_base_->bit_rate = rate > INT32_MAX ? INT32_MAX : static_cast<int32_t>(rate);
  }
}

void CMPEGVparser::ReadPictureHeader() {
  CGEIstream *s = stream_;
  picture_word_ = 0;
  temporal_reference_ = s->GetBits(10);
  picture_coding_type_ = s->GetBits(3);
  vbv_delay_ = s->GetBits(16);
  if (picture_coding_type_ == 2 || picture_coding_type_ == 3) {
    full_pel_forward_vector_ = s->GetBits(1);
    forward_f_code_ = s->GetBits(3);
  }
  if (picture_coding_type_ == 3) {
    full_pel_backward_vector_ = s->GetBits(1);
    backward_f_code_ = s->GetBits(3);
  }
  if (!first_picture_seen_) {
    first_picture_seen_ = true;
    // Only the first picture after a Reset supplies the delay. 0xFFFF is the standard's mark for
    // no stated delay and is not stored.
    if (time_base_ && vbv_delay_ != 0xFFFF) time_base_->delay = vbv_delay_;
  }
}

void CMPEGVparser::ReadPictureCodingExtension() {
  CGEIstream *s = stream_;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      f_code_[i][j] = s->GetBits(4);
      f_code_minus1_[i][j] = f_code_[i][j] - 1;
    }
  intra_dc_precision_ = s->GetBits(2);
  picture_structure_ = s->GetBits(2);
  top_field_first_ = s->GetBits(1);
  frame_pred_frame_dct_ = s->GetBits(1);
  concealment_motion_vectors_ = s->GetBits(1);
  q_scale_type_ = s->GetBits(1);
  intra_vlc_format_ = s->GetBits(1);
  alternate_scan_ = s->GetBits(1);
  repeat_first_field_ = s->GetBits(1);
  chroma_420_type_ = s->GetBits(1);
  progressive_frame_ = s->GetBits(1);
  composite_display_flag_ = s->GetBits(1);
  if (composite_display_flag_) {
    v_axis_ = s->GetBits(1);
    field_sequence_ = s->GetBits(3);
    sub_carrier_ = s->GetBits(1);
    burst_amplitude_ = s->GetBits(7);
    sub_carrier_phase_ = s->GetBits(8);
  }
  // A repeated field lengthens this picture's display, so the next one's decoding time, already in
  // dts_, moves back. At 3003 ticks an interlaced sequence adds 1501; a progressive one adds one
  // whole frame, or two with top_field_first_ set.
  if (repeat_first_field_) {
    const uint64_t period = FramePeriod(frame_rate_code_);
    if (progressive_sequence_ == 0)
      dts_ += period / 2;
    else
      dts_ += uint64_t(top_field_first_ + 1) * period;
  }
}
