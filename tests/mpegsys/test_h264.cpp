// judge: ffmpeg
// The H.264 header readers over a table of streams (baseline, main, high,
// 4:2:2, 4:4:4, interlaced, scaling matrices, HRD and picture timing, and
// hand-built units without VUI, with field pictures and slice groups): every
// field read must equal what ffmpeg's trace_headers reports.
#include "mpegsys/h264parse.h"
#include "tests/support/testutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One unit of the trace with its fields in printed order. Names may repeat, for instance in an SEI
// unit with several messages, and Get returns the first match. The default for a missing name is a
// number the compared fields do not take, so absence shows up as a mismatch.
struct TraceUnit {
  std::string kind;
  std::vector<std::pair<std::string, int64_t>> fields;
  int64_t Get(const std::string &name, int64_t missing = -999999) const {
    for (auto &f : fields)
      if (f.first == name) return f.second;
    return missing;
  }
};

// Copies the stream through the trace_headers filter and turns the log into units. The log goes to
// standard error, hence the redirection into the captured output. A line whose text starts with a
// digit is a field of the current unit; other text opens a new unit, apart from packet lines and
// the SEI message names handled below.
std::vector<TraceUnit> Trace(const std::string &file) {
  std::string out;
  tu::Run("ffmpeg -nostdin -hide_banner -i " + tu::Q(file) + " -c copy -bsf:v trace_headers -f h264 -y /dev/null 2>&1", &out);
  std::vector<TraceUnit> units;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("[trace_headers @ ");
    if (at == std::string::npos) continue;
    std::string rest = line.substr(line.find("] ", at) + 2);
    if (rest.empty()) continue;
    if (!isdigit(static_cast<unsigned char>(rest[0]))) {
      if (rest.rfind("Packet:", 0) == 0) continue;
      // Message names inside an SEI unit continue that unit.
      if (rest == "Picture Timing" || rest == "Buffering Period" || rest == "User Data Unregistered" ||
          rest == "Recovery Point") {
        // The message name is stored as a field of value 0, so its place among the other fields
        // tells which message came first.
        if (!units.empty()) units.back().fields.push_back({"message:" + rest, 0});
        continue;
      }
      units.push_back({rest, {}});
      continue;
    }
    std::istringstream l(rest);
    std::string pos, name;
    l >> pos >> name;
    // The value follows the last equals sign. Lines without one, and fields before any unit has
    // been opened, are dropped.
    const size_t eq = rest.rfind(" = ");
    if (eq == std::string::npos || units.empty()) continue;
    units.back().fields.push_back({name, std::stoll(rest.substr(eq + 3))});
  }
  return units;
}

// The result points into the vector, so the trace must outlive it and stay unmodified.
const TraceUnit *FirstOf(const std::vector<TraceUnit> &u, const std::string &kind) {
  for (auto &x : u)
    if (x.kind == kind) return &x;
  return nullptr;
}

// Our records as the trace names their fields.
std::map<std::string, int64_t> SpsFields(const H264Sps &s) {
  // The records hold real counts and depths where the bitstream holds them reduced by a constant,
  // so the constant is taken off again here: a width of 22 macroblocks is compared as 21.
  std::map<std::string, int64_t> m = {
      {"profile_idc", s.profile_idc},
      {"constraint_set0_flag", s.constraint_set0_flag},
      {"constraint_set1_flag", s.constraint_set1_flag},
      {"constraint_set2_flag", s.constraint_set2_flag},
      {"constraint_set3_flag", s.constraint_set3_flag},
      {"constraint_set4_flag", s.constraint_set4_flag},
      {"constraint_set5_flag", s.constraint_set5_flag},
      {"level_idc", s.level_idc},
      {"seq_parameter_set_id", s.seq_parameter_set_id},
      {"log2_max_frame_num_minus4", s.log2_max_frame_num - 4},
      {"pic_order_cnt_type", s.pic_order_cnt_type},
      {"max_num_ref_frames", s.max_num_ref_frames},
      {"gaps_in_frame_num_allowed_flag", s.gaps_in_frame_num_value_allowed_flag},
      {"pic_width_in_mbs_minus1", s.pic_width_in_mbs - 1},
      {"pic_height_in_map_units_minus1", s.pic_height_in_map_units - 1},
      {"frame_mbs_only_flag", s.frame_mbs_only_flag},
      {"direct_8x8_inference_flag", s.direct_8x8_inference_flag},
      {"frame_cropping_flag", s.frame_cropping_flag},
      {"vui_parameters_present_flag", s.vui_parameters_present_flag},
  };
  // The syntax carries chroma format and bit depths just for the high profiles. For profile 66 or
  // 77 the trace has no such lines, and listing them would compare the reader's defaults with the
  // missing value. The other conditions in this function follow the syntax for the same reason.
  if (s.profile_idc >= 100) {
    m["chroma_format_idc"] = s.chroma_format_idc;
    m["bit_depth_luma_minus8"] = s.bit_depth_luma - 8;
    m["bit_depth_chroma_minus8"] = s.bit_depth_chroma - 8;
    m["qpprime_y_zero_transform_bypass_flag"] = s.qpprime_y_zero_transform_bypass_flag;
    m["seq_scaling_matrix_present_flag"] = s.seq_scaling_matrix_present_flag;
    if (s.chroma_format_idc == 3) m["separate_colour_plane_flag"] = s.separate_colour_plane_flag;
  }
  if (s.pic_order_cnt_type == 0) m["log2_max_pic_order_cnt_lsb_minus4"] = s.log2_max_pic_order_cnt_lsb - 4;
  if (s.pic_order_cnt_type == 1) {
    m["delta_pic_order_always_zero_flag"] = s.delta_pic_order_always_zero_flag;
    m["offset_for_non_ref_pic"] = s.offset_for_non_ref_pic;
    m["offset_for_top_to_bottom_field"] = s.offset_for_top_to_bottom_field;
    m["num_ref_frames_in_pic_order_cnt_cycle"] = s.num_ref_frames_in_pic_order_cnt_cycle;
    for (uint32_t i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle; ++i)
      m["offset_for_ref_frame[" + std::to_string(i) + "]"] = s.offset_for_ref_frame[i];
  }
  if (!s.frame_mbs_only_flag) m["mb_adaptive_frame_field_flag"] = s.mb_adaptive_frame_field_flag;
  if (s.frame_cropping_flag) {
    m["frame_crop_left_offset"] = s.frame_crop_left_offset;
    m["frame_crop_right_offset"] = s.frame_crop_right_offset;
    m["frame_crop_top_offset"] = s.frame_crop_top_offset;
    m["frame_crop_bottom_offset"] = s.frame_crop_bottom_offset;
  }
  const H264Vui &v = s.vui;
  if (s.vui_parameters_present_flag) {
    m["aspect_ratio_info_present_flag"] = v.aspect_ratio_info_present_flag;
    if (v.aspect_ratio_info_present_flag) m["aspect_ratio_idc"] = v.aspect_ratio_idc;
    m["video_signal_type_present_flag"] = v.video_signal_type_present_flag;
    if (v.video_signal_type_present_flag) {
      m["video_format"] = v.video_format;
      m["video_full_range_flag"] = v.video_full_range_flag;
      m["colour_description_present_flag"] = v.colour_description_present_flag;
      if (v.colour_description_present_flag) {
        m["colour_primaries"] = v.colour_primaries;
        m["transfer_characteristics"] = v.transfer_characteristics;
        m["matrix_coefficients"] = v.matrix_coefficients;
      }
    }
    m["timing_info_present_flag"] = v.timing_info_present_flag;
    if (v.timing_info_present_flag) {
      m["num_units_in_tick"] = v.num_units_in_tick;
      m["time_scale"] = v.time_scale;
      m["fixed_frame_rate_flag"] = v.fixed_frame_rate_flag;
    }
    m["nal_hrd_parameters_present_flag"] = v.nal_hrd_parameters_present_flag;
    m["vcl_hrd_parameters_present_flag"] = v.vcl_hrd_parameters_present_flag;
    if (v.nal_hrd_parameters_present_flag) {
      // The trace prints the NAL parameters before any VCL ones and lookup takes the first match,
      // so these names meet the NAL values. Of the per-buffer arrays, entry 0 is compared.
      const H264Hrd &h = v.nal_hrd;
      m["cpb_cnt_minus1"] = h.cpb_cnt - 1;
      m["bit_rate_scale"] = h.bit_rate_scale;
      m["cpb_size_scale"] = h.cpb_size_scale;
      m["bit_rate_value_minus1[0]"] = h.bit_rate_value[0] - 1;
      m["cpb_size_value_minus1[0]"] = h.cpb_size_value[0] - 1;
      m["cbr_flag[0]"] = h.cbr_flag[0];
      m["initial_cpb_removal_delay_length_minus1"] = h.initial_cpb_removal_delay_length - 1;
      m["cpb_removal_delay_length_minus1"] = h.cpb_removal_delay_length - 1;
      m["dpb_output_delay_length_minus1"] = h.dpb_output_delay_length - 1;
      m["time_offset_length"] = h.time_offset_length;
      m["low_delay_hrd_flag"] = v.low_delay_hrd_flag;
    }
    m["pic_struct_present_flag"] = v.pic_struct_present_flag;
    m["bitstream_restriction_flag"] = v.bitstream_restriction_flag;
    if (v.bitstream_restriction_flag) {
      m["motion_vectors_over_pic_boundaries_flag"] = v.motion_vectors_over_pic_boundaries_flag;
      m["max_bytes_per_pic_denom"] = v.max_bytes_per_pic_denom;
      m["max_bits_per_mb_denom"] = v.max_bits_per_mb_denom;
      m["log2_max_mv_length_horizontal"] = v.log2_max_mv_length_horizontal;
      m["log2_max_mv_length_vertical"] = v.log2_max_mv_length_vertical;
      m["max_num_reorder_frames"] = v.max_num_reorder_frames;
      m["max_dec_frame_buffering"] = v.max_dec_frame_buffering;
    }
  }
  return m;
}

// The caller passes whether the trace shows the optional tail of the unit, since the record's
// fields look the same whether they were read or defaulted.
std::map<std::string, int64_t> PpsFields(const H264Pps &p, bool extension) {
  std::map<std::string, int64_t> m = {
      {"pic_parameter_set_id", p.pic_parameter_set_id},
      {"seq_parameter_set_id", p.seq_parameter_set_id},
      {"entropy_coding_mode_flag", p.entropy_coding_mode_flag},
      {"bottom_field_pic_order_in_frame_present_flag", p.pic_order_present_flag},
      {"num_slice_groups_minus1", p.num_slice_groups - 1},
      {"num_ref_idx_l0_default_active_minus1", p.num_ref_idx_l0_active - 1},
      {"num_ref_idx_l1_default_active_minus1", p.num_ref_idx_l1_active - 1},
      {"weighted_pred_flag", p.weighted_pred_flag},
      {"weighted_bipred_idc", p.weighted_bipred_idc},
      {"pic_init_qp_minus26", p.pic_init_qp - 26},
      {"pic_init_qs_minus26", p.pic_init_qs - 26},
      {"chroma_qp_index_offset", p.chroma_qp_index_offset},
      {"deblocking_filter_control_present_flag", p.deblocking_filter_control_present_flag},
      {"constrained_intra_pred_flag", p.constrained_intra_pred_flag},
      {"redundant_pic_cnt_present_flag", p.redundant_pic_cnt_present_flag},
  };
  if (p.num_slice_groups > 1) {
    m["slice_group_map_type"] = p.slice_group_map_type;
    if (p.slice_group_map_type == 6) {
      m["pic_size_in_map_units_minus1"] = p.pic_size_in_map_units - 1;
      // A step of 37 samples the table. With the 198 map units of the hand-built stream it visits
      // 0, 37, 74, 111, 148 and 185, whose ids 0, 1, 2, 0, 1, 2 cover all three groups.
      for (uint32_t i = 0; i < p.pic_size_in_map_units; i += 37)
        m["slice_group_id[" + std::to_string(i) + "]"] = p.slice_group_id[i];
    }
  }
  if (extension) {
    m["transform_8x8_mode_flag"] = p.transform_8x8_mode_flag;
    m["pic_scaling_matrix_present_flag"] = p.pic_scaling_matrix_present_flag;
    m["second_chroma_qp_index_offset"] = p.second_chroma_qp_index_offset;
  }
  return m;
}

// Which slice fields exist depends on both parameter sets, so they must be the ones the slice was
// read with.
std::map<std::string, int64_t> SliceFields(const H264Slice &s, const H264Sps &sps, const H264Pps &pps) {
  std::map<std::string, int64_t> m = {
      {"first_mb_in_slice", s.first_mb_in_slice},
      {"pic_parameter_set_id", s.pic_parameter_set_id},
      {"frame_num", s.frame_num},
  };
  if (!sps.frame_mbs_only_flag) m["field_pic_flag"] = s.field_pic_flag;
  if (s.field_pic_flag) m["bottom_field_flag"] = s.bottom_field_flag;
  if (s.idr_pic_flag) m["idr_pic_id"] = s.idr_pic_id;
  if (sps.pic_order_cnt_type == 0) {
    m["pic_order_cnt_lsb"] = s.pic_order_cnt_lsb;
    // A field picture has no separate bottom-field delta, even when the picture parameter set
    // announces one for frames.
    if (pps.pic_order_present_flag && !s.field_pic_flag) m["delta_pic_order_cnt_bottom"] = s.delta_pic_order_cnt_bottom;
  }
  if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag)
    m["delta_pic_order_cnt[0]"] = s.delta_pic_order_cnt[0];
  if (pps.redundant_pic_cnt_present_flag) m["redundant_pic_cnt"] = s.redundant_pic_cnt;
  // Types are already reduced to 0 to 4 here: 0 is P, 1 is B and 2 is I. The direct prediction
  // flag belongs to B slices, the reference count override to P and B.
  if (s.slice_type == 1) m["direct_spatial_mv_pred_flag"] = s.direct_spatial_mv_pred_flag;
  if (s.slice_type == 0 || s.slice_type == 1) {
    m["num_ref_idx_active_override_flag"] = s.num_ref_idx_active_override_flag;
    if (s.num_ref_idx_active_override_flag) m["num_ref_idx_l0_active_minus1"] = s.num_ref_idx_l0_active - 1;
  }
  return m;
}

// The check runs from our fields to the trace. A name the trace lacks yields the missing value and
// fails; a field that appears in the trace alone is not noticed.
void Compare(const std::map<std::string, int64_t> &ours, const TraceUnit &t, const char *what) {
  for (auto &f : ours) {
    const int64_t want = t.Get(f.first);
    EXPECT_EQ(f.second, want) << what << " " << f.first;
  }
}

// ---------------------------------------------------- hand-built units

class BitWriter {
public:
  // Writes the lowest n bits of v, highest bit first, as the bitstream orders them.
  void Bits(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((v >> i) & 1);
  }
  void Bit(uint32_t b) {
    cur_ = uint8_t(cur_ << 1 | (b & 1));
    if (++n_ == 8) {
      rbsp_.push_back(cur_);
      cur_ = 0;
      n_ = 0;
    }
  }
  // Exp-Golomb code: v + 1 in binary, preceded by one zero fewer than it has digits. For 21, x is
  // 22 or 10110, so len is 4 and the output is 0000 10110. For 0 it is the single bit 1.
  void UE(uint32_t v) {
    const uint64_t x = uint64_t(v) + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    Bits(0, len);
    Bits(uint32_t(x), len + 1);
  }
  // Positive values take the odd codes and the rest the even ones: 1 becomes 1, -1 becomes 2, 2
  // becomes 3 and -3 becomes 6.
  void SE(int32_t v) { UE(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * v)); }
  // The unit with its start code and emulation prevention.
  Bytes Nal(uint8_t header) {
    // The stop bit and zero padding finish the payload. They go into the same buffer, which is not
    // cleared, so this must be the last call on a writer and be made once.
    Bit(1);
    while (n_) Bit(0);
    Bytes out = {0, 0, 0, 1, header};
    // The count starts after the header byte, which is nonzero in every unit built here, so the
    // zeros of the start code do not matter.
    int zeros = 0;
    for (uint8_t b : rbsp_) {
      // Two zeros followed by a byte up to 3 would look like a start code or an escape, so a 3
      // goes between them: 00 00 01 becomes 00 00 03 01. The run then restarts, with the byte
      // itself counted below if it is zero.
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

private:
  Bytes rbsp_;
  uint8_t cur_ = 0;
  int n_ = 0;
};

// Field pictures without VUI, order type 1, cropping, redundant counts, and
// (with fmo) slice groups given unit by unit.
Bytes HandBuilt(bool fmo) {
  // The fields must be written in exact syntax order with exact widths; one missing bit shifts
  // everything after it. Since the sequence set chooses order type 1 and field coding, the slices
  // below have to carry the matching fields.
  BitWriter sps;
  sps.Bits(fmo ? 66 : 77, 8);
  sps.Bits(fmo ? 0x80 : 0x40, 8); // constraint flags
  sps.Bits(30, 8);
  sps.UE(0);
  sps.UE(0);  // log2_max_frame_num_minus4
  sps.UE(1);  // pic_order_cnt_type
  sps.Bit(0); // delta_pic_order_always_zero_flag
  // The order type 1 values: -2 for non-reference pictures, 1 from top to bottom field, then a
  // cycle of three offsets 5, -7 and 0. The mixed signs exercise the signed reader.
  sps.SE(-2);
  sps.SE(1);
  sps.UE(3);
  sps.SE(5);
  sps.SE(-7);
  sps.SE(0);
  sps.UE(2);  // max_num_ref_frames
  sps.Bit(0);
  sps.UE(21); // 352
  sps.UE(8);  // 9 map units of fields: 288
  sps.Bit(0); // frame_mbs_only_flag
  sps.Bit(0); // mb_adaptive_frame_field_flag
  sps.Bit(1);
  sps.Bit(1); // cropping
  // Crop offsets left 1, right 2, top 0 and bottom 3, all different so that swapped fields would
  // show.
  sps.UE(1);
  sps.UE(2);
  sps.UE(0);
  sps.UE(3);
  sps.Bit(0); // no VUI
  BitWriter pps;
  pps.UE(0);
  pps.UE(0);
  pps.Bit(0);
  pps.Bit(1); // pic_order_present_flag
  // The count is sent less one, so 2 means three slice groups.
  pps.UE(fmo ? 2 : 0);
  if (fmo) {
    // Map type 6 lists a group for every map unit: 22 across by 9 down gives 198, sent as 197.
    // Three groups need two bits per id.
    pps.UE(6);
    pps.UE(22 * 9 - 1);
    for (int i = 0; i < 22 * 9; ++i) pps.Bits(uint32_t(i % 3), 2);
  }
  pps.UE(0);
  pps.UE(0);
  pps.Bit(0);
  pps.Bits(0, 2);
  // Sent relative to 26, so -3 means an initial QP of 23. The chroma offset of 2 below must also
  // become the second chroma offset, because the unit ends without the optional tail that could
  // set it.
  pps.SE(-3);
  pps.SE(0);
  pps.SE(2);
  pps.Bit(1);
  pps.Bit(0);
  pps.Bit(1); // redundant_pic_cnt_present_flag
  Bytes out = sps.Nal(0x67);
  Bytes p = pps.Nal(0x68);
  out.insert(out.end(), p.begin(), p.end());
  // Two slices, the top field and then the bottom field of a picture.
  for (int field = 0; field < 2; ++field) {
    BitWriter s;
    s.UE(0);
    s.UE(7); // I
    s.UE(0);
    // Four bits, because log2_max_frame_num_minus4 is 0 in the sequence set.
    s.Bits(0, 4);
    s.Bit(1);     // field_pic_flag
    s.Bit(uint32_t(field));
    s.UE(field ? 0 : 3); // idr_pic_id
    // Present because delta_pic_order_always_zero_flag is 0. The second delta is left out since
    // these are field pictures.
    s.SE(field ? 0 : -1); // delta_pic_order_cnt[0]
    s.UE(0);      // redundant_pic_cnt
    // These two flags are the reference marking syntax of an IDR unit, which header 0x65 declares;
    // another unit type would have different bits here.
    s.Bit(0);     // no_output_of_prior_pics_flag
    s.Bit(0);     // long_term_reference_flag
    s.SE(0);      // slice_qp_delta
    s.UE(1);      // disable_deblocking_filter_idc
    // Filler in place of slice data; the header fields under test end before it.
    for (int k = 0; k < 40; ++k) s.Bits(0xA5, 8);
    Bytes u = s.Nal(field ? 0x65 : 0x65);
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

struct H264Case {
  const char *name;
  const char *args; // ffmpeg arguments, or null for a hand-built stream
  bool fmo;
  // The expected result of H264GetProfile, which is the reader's own code and not profile_idc: 66
  // gives 1 and 77 gives 2.
  uint32_t profile_code;
  // The expected result of H264GetInterlace. Both hand-built streams expect 0 although their
  // frame_mbs_only_flag is 0, so the value is not simply the inverse of that flag.
  uint8_t interlaced;
};

// Lets a failing test print the case name instead of the raw bytes of the struct.
std::ostream &operator<<(std::ostream &o, const H264Case &c) { return o << c.name; }

class H264Fixture : public ::testing::TestWithParam<H264Case> {};

// Encodes or builds a stream, traces it with ffmpeg, and compares the first sequence set, picture
// set and slice header. It then walks all units to check picture timing and slice parsing, and
// finally calls the getters on the same bytes.
TEST_P(H264Fixture, FieldsMatchTraceHeaders) {
  REQUIRE_TOOL("ffmpeg");
  const H264Case &c = GetParam();
  tu::TempDir dir;
  const std::string f = dir.file("s.264");
  std::string log;
  if (c.args) {
    ASSERT_EQ(tu::Run(std::string("ffmpeg -nostdin -v error -y ") + c.args + " -frames:v 6 -f h264 " + tu::Q(f), &log), 0)
        << log;
  } else {
    const Bytes b = HandBuilt(c.fmo);
    ASSERT_TRUE(tu::WriteFile(f, b.data(), b.size()));
  }
  Bytes es = tu::ReadFile(f);
  ASSERT_FALSE(es.empty());
  // The trace is taken from the file, so the closing bytes appended to es below are not part of
  // it.
  const auto trace = Trace(f);
  const TraceUnit *tsps = FirstOf(trace, "Sequence Parameter Set");
  const TraceUnit *tpps = FirstOf(trace, "Picture Parameter Set");
  const TraceUnit *tslice = FirstOf(trace, "Slice Header");
  ASSERT_TRUE(tsps && tpps) << "trace_headers gave no parameter sets";
  // ffmpeg's reader stops at the slices of a stream with slice groups, which
  // it does not decode; there the parameter sets are judged alone.
  ASSERT_TRUE(tslice || c.fmo) << "trace_headers gave no slice header";

  // A start code closes the last unit.
  es.insert(es.end(), {0, 0, 1, 0x09, 0x10});
  // Taken after the insertion, which may move the buffer.
  const uint8_t *end = es.data() + es.size();
  std::unique_ptr<H264Sps> sps(new H264Sps());
  H264Pps pps;
  H264Slice slice;
  ASSERT_EQ(H264ParseHeaders(es.data(), end, sps.get(), &pps, &slice), 1);
  Compare(SpsFields(*sps), *tsps, "SPS");
  // The first field of the tail tells whether the trace saw one at all.
  Compare(PpsFields(pps, tpps->Get("transform_8x8_mode_flag") != -999999), *tpps, "PPS");
  // Both sides must agree. Without the tail the reader has to infer two zero flags and a second
  // chroma offset equal to the first; with it, at least one of these must differ.
  EXPECT_EQ(tpps->Get("second_chroma_qp_index_offset") == -999999, pps.transform_8x8_mode_flag == 0 &&
                                                                      pps.pic_scaling_matrix_present_flag == 0 &&
                                                                      pps.second_chroma_qp_index_offset ==
                                                                          pps.chroma_qp_index_offset);
  if (tslice) {
    Compare(SliceFields(slice, *sps, pps), *tslice, "slice");
    // The trace prints the raw type while the record holds the reduced one, so a traced 7 must
    // match 2.
    EXPECT_EQ(int64_t(slice.slice_type), tslice->Get("slice_type") % 5);
  } else {
    EXPECT_EQ(slice.slice_type, 2u);
    EXPECT_EQ(slice.redundant_pic_cnt, 0u);
  }

  // Every unit in the stream, and the picture timing of every SEI whose first
  // message is one.
  std::vector<int64_t> ours_ps, trace_ps;
  // Five fields precede the name of the first message, so index 5 identifies a unit that opens
  // with picture timing. Units without a pic_struct value are left out, as they are on the
  // reader's side.
  for (const TraceUnit &u : trace)
    if (u.kind == "Supplemental Enhancement Information" && u.fields.size() > 5 &&
        u.fields[5].first == "message:Picture Timing" && u.Get("pic_struct") != -999999)
      trace_ps.push_back(u.Get("pic_struct"));
  size_t units = 0;
  const uint8_t *p = es.data();
  uint32_t len = 0;
  const uint8_t *next = nullptr;
  std::unique_ptr<H264Slice> prev;
  int pictures = 0;
  // Each call delivers one unit and its length and sets next, from which the following call must
  // continue.
  while (const uint8_t *u = H264NextNal(p, end, &len, &next)) {
    ++units;
    H264Nal nal;
    ASSERT_TRUE(nal.Assign(u, len));
    if (nal.nal_unit_type == 6) {
      // pic_struct is a four-bit field, so 99 cannot be read from a stream; if it survives, the
      // message carried no value.
      uint32_t ps = 99;
      if (H264ParseSEI(&nal, sps.get(), &ps) == 1 && ps != 99) ours_ps.push_back(ps);
    }
    if (nal.nal_unit_type == 1 || nal.nal_unit_type == 5) {
      std::unique_ptr<H264Slice> s(new H264Slice());
      // All slices are parsed against the first parameter sets, so a test stream must not switch
      // to different ones midway.
      EXPECT_EQ(H264ParseSliceHeader(&nal, sps.get(), &pps, s.get()), 1);
      // A picture boundary is found by comparing neighbouring slices. The first slice has no
      // predecessor and counts as a new picture.
      if (!prev || H264IsNewPicture(prev.get(), s.get(), sps.get())) ++pictures;
      prev = std::move(s);
    }
    p = next;
  }
  EXPECT_EQ(ours_ps, trace_ps);
  size_t trace_slices = 0;
  for (const TraceUnit &u : trace) trace_slices += u.kind == "Slice Header";
  // The walk also returns parameter sets and SEI units, so its count may exceed the number of
  // slices.
  EXPECT_GE(units, trace_slices);
  EXPECT_GT(pictures, 0);

  // The getters.
  uint32_t w = 0, h = 0, code = 0;
  // Neither expected value is 9, so an output left unwritten fails the check.
  uint8_t il = 9;
  ASSERT_EQ(H264GetResolution(es.data(), end, &w, &h), 1);
  // The size is that of the coded macroblocks, with cropping not subtracted. The hand-built
  // streams crop but still expect 22 * 16 = 352 by 9 * 16 * 2 = 288, the factor 2 coming from map
  // units that span both fields.
  EXPECT_EQ(w, (uint32_t(tsps->Get("pic_width_in_mbs_minus1")) + 1) * 16);
  EXPECT_EQ(h, (uint32_t(tsps->Get("pic_height_in_map_units_minus1")) + 1) * 16 *
                   (2 - uint32_t(tsps->Get("frame_mbs_only_flag"))));
  EXPECT_EQ(uint32_t(H264GetProfile(es.data(), end, &code)), c.profile_code);
  EXPECT_EQ(code, c.profile_code);
  ASSERT_EQ(H264GetInterlace(es.data(), end, &il), 1);
  EXPECT_EQ(il, c.interlaced);
  double rate = 0;
  const int got = H264GetFrameRate(es.data(), end, &rate);
  // The rate needs timing information: without it the getter returns 0. An exact 25 is demanded if
  // pic_struct is absent; streams that carry pic_struct have no rate asserted.
  if (!sps->vui.timing_info_present_flag) {
    EXPECT_EQ(got, 0);
  } else if (!sps->vui.pic_struct_present_flag) {
    EXPECT_EQ(got, 1);
    EXPECT_DOUBLE_EQ(rate, 25.0);
  }
}

const char *const kSrc = "-f lavfi -i testsrc=size=352x288:rate=25 -pix_fmt yuv420p -c:v libx264 ";

// Null arguments select the hand-built stream, and fmo matters just for those. The last parameter
// supplies test names, which GoogleTest restricts to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Streams, H264Fixture,
    ::testing::Values(
        H264Case{"baseline", "-f lavfi -i testsrc=size=352x288:rate=25 -pix_fmt yuv420p -c:v libx264 -profile:v baseline", false, 1, 0},
        H264Case{"main", "-f lavfi -i testsrc=size=720x576:rate=25 -pix_fmt yuv420p -c:v libx264 -profile:v main -bf 3", false, 2, 0},
        H264Case{"high", "-f lavfi -i testsrc=size=1280x720:rate=25 -pix_fmt yuv420p -c:v libx264 -profile:v high", false, 4, 0},
        H264Case{"high_cqm", "-f lavfi -i testsrc=size=352x288:rate=25 -pix_fmt yuv420p -c:v libx264 -x264-params cqm=jvt", false, 4, 0},
        H264Case{"high422", "-f lavfi -i testsrc=size=352x288:rate=25 -pix_fmt yuv422p -c:v libx264 -profile:v high422", false, 6, 0},
        H264Case{"high444", "-f lavfi -i testsrc=size=352x288:rate=25 -pix_fmt yuv444p -c:v libx264 -profile:v high444 -x264-params cqm=jvt", false, 7, 0},
        H264Case{"interlaced_hrd",
                 "-f lavfi -i testsrc=size=720x576:rate=25 -pix_fmt yuv420p -c:v libx264 -flags +ildct+ilme -x264-params "
                 "tff=1:nal-hrd=cbr:bitrate=3000:vbv-maxrate=3000:vbv-bufsize=3000",
                 false, 4, 1},
        H264Case{"fields_without_vui", nullptr, false, 2, 0},
        H264Case{"slice_groups_without_vui", nullptr, true, 1, 0}),
    [](const ::testing::TestParamInfo<H264Case> &i) { return std::string(i.param.name); });

TEST(H264Reader, EmulationPreventionAndLimits) {
  // 00 00 03 00 reads as 00 00 00; a leading 03 is not looked back past.
  const uint8_t a[] = {0x00, 0x00, 0x03, 0x00, 0xFF};
  H264BitReader r;
  r.Init(a, sizeof a);
  // The five bytes hold four bytes of payload, so 24 zero bits and then FF show that the 03 was
  // dropped.
  EXPECT_EQ(r.ReadBits(24), 0u);
  EXPECT_EQ(r.ReadBits(8), 0xFFu);
  const uint8_t b[] = {0x03, 0x80};
  r.Init(b, sizeof b);
  EXPECT_EQ(r.ReadBits(8), 3u);
  // ue(v) with too many leading zeros, and reading far past the end.
  const uint8_t z[8] = {};
  r.Init(z, sizeof z);
  // Sixty-four zero bits never reach the 1 that ends the prefix, so the result is 0 and the error
  // must be set; the value alone would look like a valid code.
  EXPECT_EQ(r.ReadUE(), 0u);
  EXPECT_NE(r.Error(), 0);
  const uint8_t one[] = {0x80};
  r.Init(one, 1);
  // After the one real byte the reader tolerates 24 more bits without complaint; the next bit sets
  // the error. Error must therefore be checked after reading, not inferred from the values.
  r.ReadBits(8);
  r.ReadBits(24);
  EXPECT_EQ(r.Error(), 0);
  r.ReadBits(1);
  EXPECT_EQ(r.Error(), H264_ERR_PAST_END);
  // se(v) mapping.
  const uint8_t se[] = {0x4E, 0x40}; // 010 011 1 00100: 1, -1, 0, 2
  r.Init(se, sizeof se);
  EXPECT_EQ(r.ReadSE(), 1);
  EXPECT_EQ(r.ReadSE(), -1);
  EXPECT_EQ(r.ReadSE(), 0);
  EXPECT_EQ(r.ReadSE(), 2);
}

TEST(H264Reader, UnitsAndBounds) {
  // A unit without a following start code yields nothing.
  const uint8_t last[] = {0, 0, 1, 0x67, 0x42, 0x00};
  // Starts at 7 so that the 0 expected below proves the function wrote it.
  uint32_t consumed = 7;
  H264Nal nal;
  EXPECT_EQ(H264FindNal(last, last + sizeof last, &consumed, -1, &nal), 0);
  EXPECT_EQ(consumed, 0u);
  // Types 0 and 24..31 and a set forbidden bit are no unit starts.
  EXPECT_FALSE(H264IsNalHeader(0x00));
  // 0x18 is type 24, and 0x85 is a slice type 5 with the top bit set.
  EXPECT_FALSE(H264IsNalHeader(0x18));
  EXPECT_FALSE(H264IsNalHeader(0x85));
  EXPECT_TRUE(H264IsNalHeader(0x06));
  EXPECT_TRUE(H264IsNalHeader(0x65));
  // Counts beyond their syntax's limits are refused.
  BitWriter w;
  w.Bits(66, 8);
  w.Bits(0, 8);
  w.Bits(30, 8);
  w.UE(40); // seq_parameter_set_id above 31
  Bytes u = w.Nal(0x67);
  // The closing start code makes the unit complete, so the refusal comes from the id of 40 and not
  // from a missing end.
  u.insert(u.end(), {0, 0, 1, 0x09});
  H264Sps sps;
  uint32_t c = 0;
  EXPECT_EQ(H264ReadSPS(u.data(), u.data() + u.size(), &sps, &c), 0);
  BitWriter p;
  p.UE(0);
  p.UE(0);
  p.Bit(0);
  p.Bit(0);
  // Eight slice groups with an explicit map, the form whose table length is taken from the stream.
  p.UE(7);
  p.UE(6);
  p.UE(300000); // more map units than the slice group table holds
  Bytes q = p.Nal(0x68);
  q.insert(q.end(), {0, 0, 1, 0x09});
  H264Pps pps;
  EXPECT_EQ(H264ReadPPS(q.data(), q.data() + q.size(), &pps, nullptr, &c), 0);
  // The buffer holds a picture parameter set alone, so there is no sequence set to take a profile
  // from.
  EXPECT_EQ(H264GetProfile(q.data(), q.data() + q.size(), &c), 0);
}

} // namespace
