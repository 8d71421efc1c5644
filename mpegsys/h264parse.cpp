/*
 * Cuts H.264 units out of a byte buffer and decodes their headers into plain structs. A start code
 * search bounds a unit, H264Nal copies it, and H264BitReader serves its bits to a parser that
 * reads the syntax elements strictly in stream order, so one element skipped or read at the wrong
 * width shifts what follows. The reader keeps its first error and goes on returning values, which
 * lets parsers check Error() late. The SPS has to be parsed before a slice header, because it sets
 * field widths there, and it also shapes how the PPS and the picture-timing message are read. The
 * getters at the end run this chain on a buffer and derive a single answer.
 */
#include "mpegsys/h264parse.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Entry j is the raster position of the j-th value in scan order: entry 2 is 4, which is row 1,
// column 0 of a 4-wide block.
const uint8_t kZigzag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
const uint8_t kZigzag8x8[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// Default lists in zig-zag order.
const uint8_t kDefault4x4Intra[16] = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
const uint8_t kDefault4x4Inter[16] = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
const uint8_t kDefault8x8Intra[64] = {
    6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
    25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
    31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
const uint8_t kDefault8x8Inter[64] = {
    9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
    22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
    27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};
// Sample aspect ratios for aspect_ratio_idc 0..14.
const uint16_t kSar[15][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11},
                              {40, 33}, {24, 11}, {20, 11}, {32, 11}, {80, 33},
                              {18, 11}, {15, 11}, {64, 33}, {160, 99}, {0, 0}};
// Fields per picture by pic_struct 0..10.
const uint8_t kFieldCount[11] = {2, 1, 1, 2, 2, 3, 3, 4, 6, 1, 2};
// Clock timestamp sets carried by a picture-timing message for pic_struct 0..8; H264ParseSEI loops
// this many times.
const uint8_t kClockTs[9] = {1, 1, 1, 2, 2, 3, 3, 2, 3};

// Undoes the scan: value j lands at raster position scan[j], so scan has to hold n distinct
// positions below n.
void FillRaster(uint8_t *dst, const uint8_t *zz_values, const uint8_t *scan, int n) {
  for (int j = 0; j < n; ++j) dst[scan[j]] = zz_values[j];
}

// One scaling_list(); false on a delta outside -128..127.
bool ScalingList(H264BitReader &r, uint8_t *raster, int n, uint8_t *use_default) {
  // The list length alone selects the scan, so n has to be 16 or 64.
  const uint8_t *scan = n == 16 ? kZigzag4x4 : kZigzag8x8;
  // Both start at 8, the predictor for the first delta. A first delta of 2 gives 10; a first delta
  // of -8 gives 0, which asks for the default list.
  int last = 8, next = 8;
  *use_default = 0;
  for (int j = 0; j < n; ++j) {
    // Once next is 0 no more deltas are read, and the remaining positions repeat the last value.
    if (next != 0) {
      const int32_t delta = r.ReadSE();
      if (delta < -128 || delta > 127) return false;
      // Wraps into 0..255. last is at least 1 and delta at least -128, so the sum stays positive
      // before the modulo: 250 + 10 gives 4.
      next = (last + delta + 256) % 256;
      if (j == 0 && next == 0) {
        *use_default = 1;
        // Leaves raster unwritten; ReadMatrix sees the flag and fills in the default list.
        break;
      }
    }
    raster[scan[j]] = uint8_t(next == 0 ? last : next);
    last = raster[scan[j]];
  }
  return true;
}

// Lists 0..2 are 4x4 intra and 3..5 are 4x4 inter; from 6 on intra and inter alternate, so 6, 8
// and 10 are intra.
const uint8_t *DefaultList(int i) {
  if (i < 6) return i < 3 ? kDefault4x4Intra : kDefault4x4Inter;
  return (i - 6) % 2 == 0 ? kDefault8x8Intra : kDefault8x8Inter;
}

// The lists of a matrix: those present, and the fall-back for the others
// (the defaults or the previous list; or, with a fallback set, its lists for
// lists 0, 3, 6 and 7).
bool ReadMatrix(H264BitReader &r, int count, uint8_t l4[6][16], uint8_t l8[6][64], uint8_t *use_default,
                const uint8_t (*f4)[16], const uint8_t (*f8)[64]) {
  // Lists from count on are left as they are, so the caller must have filled them beforehand, as
  // both parsers do.
  for (int i = 0; i < count; ++i) {
    const bool present = r.ReadBit() != 0;
    uint8_t *dst = i < 6 ? l4[i] : l8[i - 6];
    const int n = i < 6 ? 16 : 64;
    const uint8_t *scan = i < 6 ? kZigzag4x4 : kZigzag8x8;
    // Stays 0 when an absent list falls back to the defaults; it marks just the lists whose own
    // syntax asked for them.
    use_default[i] = 0;
    if (present) {
      if (!ScalingList(r, dst, n, &use_default[i])) return false;
      if (use_default[i]) FillRaster(dst, DefaultList(i), scan, n);
      continue;
    }
    const bool first = i == 0 || i == 3 || i == 6 || i == 7;
    if (first) {
      if (i < 6 && f4) std::memcpy(dst, f4[i], 16);
      else if (i >= 6 && f8) std::memcpy(dst, f8[i - 6], 64);
      else FillRaster(dst, DefaultList(i), scan, n);
    } else {
      // The 8x8 lists alternate intra and inter, so the previous one of the same kind is two back:
      // list 9 is l8[3] and copies l8[1], which is list 7. The 4x4 lists copy their direct
      // neighbour.
      const uint8_t *prev = i < 6 ? l4[i - 1] : l8[i - 8];
      std::memcpy(dst, prev, size_t(n));
    }
  }
  return r.Error() == 0;
}

// Sets each weight to 16, the flat matrix. The sizes are written out because sizeof on an array
// parameter would give the size of a pointer.
void Flat(uint8_t l4[6][16], uint8_t l8[6][64]) {
  std::memset(l4, 16, 6 * 16);
  std::memset(l8, 16, 6 * 64);
}

bool ReadHrd(H264BitReader &r, H264Hrd *h) {
  const uint32_t cnt = r.ReadUE();
  // The arrays of H264Hrd hold 32 entries, so a count of 31 plus 1 just fits.
  if (cnt > 31) return false;
  h->cpb_cnt = cnt + 1;
  h->bit_rate_scale = r.ReadBits(4);
  h->cpb_size_scale = r.ReadBits(4);
  for (uint32_t i = 0; i < h->cpb_cnt; ++i) {
    h->bit_rate_value[i] = r.ReadUE() + 1;
    h->cpb_size_value[i] = r.ReadUE() + 1;
    h->cbr_flag[i] = r.ReadBit();
  }
  // The delay lengths come out as 1..32 bits and time_offset_length as 0..31. H264ParseSEI uses
  // them as field widths, which is why it reads them through ReadLong.
  h->initial_cpb_removal_delay_length = r.ReadBits(5) + 1;
  h->cpb_removal_delay_length = r.ReadBits(5) + 1;
  h->dpb_output_delay_length = r.ReadBits(5) + 1;
  h->time_offset_length = r.ReadBits(5);
  return r.Error() == 0;
}

// Reads up to 32 bits, more than one ReadBits call can give. The high part has to be read in its
// own statement first: 26 bits are taken as 10 and then 16.
uint32_t ReadLong(H264BitReader &r, uint32_t n) {
  if (n <= 25) return r.ReadBits(int(n));
  const uint32_t hi = r.ReadBits(int(n - 16));
  return (hi << 16) | r.ReadBits(16);
}

bool ReadVui(H264BitReader &r, H264Vui *v) {
  v->aspect_ratio_info_present_flag = r.ReadBit();
  if (v->aspect_ratio_info_present_flag) {
    uint32_t idc = r.ReadBits(8);
    // The value 255 means that the width and height follow in the stream as 16 bits each; smaller
    // values index a table and read nothing more.
    if (idc == 255) {
      v->aspect_ratio_idc = idc;
      v->sar_width = r.ReadBits(16);
      v->sar_height = r.ReadBits(16);
    } else {
      if (idc > 14) idc = 0;
      v->aspect_ratio_idc = idc;
      v->sar_width = kSar[idc][0];
      v->sar_height = kSar[idc][1];
    }
  }
  v->overscan_info_present_flag = r.ReadBit();
  if (v->overscan_info_present_flag) v->overscan_appropriate_flag = r.ReadBit();
  v->video_signal_type_present_flag = r.ReadBit();
  if (v->video_signal_type_present_flag) {
    v->video_format = r.ReadBits(3);
    v->video_full_range_flag = r.ReadBit();
    v->colour_description_present_flag = r.ReadBit();
    if (v->colour_description_present_flag) {
      v->colour_primaries = r.ReadBits(8);
      v->transfer_characteristics = r.ReadBits(8);
      v->matrix_coefficients = r.ReadBits(8);
    }
  }
  v->chroma_loc_info_present_flag = r.ReadBit();
  if (v->chroma_loc_info_present_flag) {
    v->chroma_sample_loc_type_top_field = r.ReadUE();
    v->chroma_sample_loc_type_bottom_field = r.ReadUE();
    if (v->chroma_sample_loc_type_top_field > 5 || v->chroma_sample_loc_type_bottom_field > 5) return false;
  }
  v->timing_info_present_flag = r.ReadBit();
  if (v->timing_info_present_flag) {
    // Full 32-bit fields, beyond the 25 bits of ReadBits, hence Read32.
    v->num_units_in_tick = r.Read32();
    v->time_scale = r.Read32();
    v->fixed_frame_rate_flag = r.ReadBit();
  }
  v->nal_hrd_parameters_present_flag = r.ReadBit();
  if (v->nal_hrd_parameters_present_flag && !ReadHrd(r, &v->nal_hrd)) return false;
  v->vcl_hrd_parameters_present_flag = r.ReadBit();
  if (v->vcl_hrd_parameters_present_flag && !ReadHrd(r, &v->vcl_hrd)) return false;
  // This flag is in the stream when at least one of the two HRD blocks was, so it is tested after
  // both.
  if (v->nal_hrd_parameters_present_flag || v->vcl_hrd_parameters_present_flag)
    v->low_delay_hrd_flag = r.ReadBit();
  v->pic_struct_present_flag = r.ReadBit();
  v->bitstream_restriction_flag = r.ReadBit();
  if (v->bitstream_restriction_flag) {
    v->motion_vectors_over_pic_boundaries_flag = r.ReadBit();
    v->max_bytes_per_pic_denom = r.ReadUE();
    v->max_bits_per_mb_denom = r.ReadUE();
    v->log2_max_mv_length_horizontal = r.ReadUE();
    v->log2_max_mv_length_vertical = r.ReadUE();
    v->max_num_reorder_frames = r.ReadUE();
    v->max_dec_frame_buffering = r.ReadUE();
  }
  return r.Error() == 0;
}

// Tells whether the SPS of a profile carries the chroma format, bit depth and scaling matrix
// fields. A wrong answer would make H264ParseSPS read every later field from the wrong bits.
bool HasHighFields(uint32_t profile) {
  switch (profile) {
  case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
  case 138: case 139: case 134: case 135: case 144:
    return true;
  default:
    return false;
  }
}

// Smallest n with 2^n >= v: 5 and 8 both give 3, 1 gives 0. v must not exceed 2^31, or the shift
// would reach the width of the type; the caller here passes 2..8.
uint32_t CeilLog2(uint32_t v) {
  uint32_t n = 0;
  while ((1u << n) < v) ++n;
  return n;
}

} // namespace

// ---------------------------------------------------------------- bit reader

void H264BitReader::Init(const uint8_t *data, uint32_t length) {
  start_ = cur_ = data;
  end_ = data ? data + length : data;
  window_ = 0;
  error_ = 0;
  used_ = 0;
  past_end_ = 0;
  bits_read_ = 0;
  zeros_ = 0;
  // Where the stop bit lies in the payload without its emulation bytes.
  uint64_t ep = 0, last = 0;
  // This scan drops emulation bytes by the same rule as NextByte. The two must agree, because
  // stop_bit_ is compared with bits_read_, which counts bits after removal.
  bool any = false;
  uint32_t z = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t b = data[i];
    if (b == 3 && z >= 2) {
      ++ep;
      z = 0;
      continue;
    }
    z = b == 0 ? z + 1 : 0;
    if (b) {
      int tz = 0;
      while (!((b >> tz) & 1)) ++tz;
      // The lowest set bit of the last nonzero byte is the stop bit. For payload CE 38 80 that
      // byte is at index 2 with tz 7, so the position is 16 and the syntax fills bits 0..15.
      last = (i - ep) * 8 + uint64_t(7 - tz);
      any = true;
    }
  }
  // A payload with no set bit gets 0, so MoreRbspData() is false from the start.
  stop_bit_ = any ? last : 0;
  // Leaves three bytes of slack: reads up to 24 bits past the payload yield zeros without raising
  // an error.
  limit_ = (uint64_t(length) - ep + 3) * 8;
  // Fills the window last, since NextByte depends on cur_, end_ and zeros_ being set above.
  for (int k = 0; k < 4; ++k) window_ = (window_ << 8) | NextByte();
}

// Gives the next byte without emulation prevention: 00 00 03 01 comes out as 00 00 01. Past the
// end it gives zeros, so the window can always be refilled.
uint8_t H264BitReader::NextByte() {
  while (cur_ < end_) {
    const uint8_t b = *cur_++;
    if (b == 3 && zeros_ >= 2) {
      // The run of zeros restarts after a dropped 3, so in 00 00 03 00 00 03 the second 3 is
      // dropped as well.
      zeros_ = 0;
      continue;
    }
    zeros_ = b == 0 ? zeros_ + 1 : 0;
    return b;
  }
  ++past_end_;
  return 0;
}

uint32_t H264BitReader::ReadBits(int n) {
  if (n < 1) return 0;
  // At most 7 bits of the 32-bit window are used between calls, which leaves 25 that are certain
  // to be there.
  if (n > 25) n = 25;
  // Shifts out the consumed bits and then keeps the top n. With A5 as the top byte and used_ at 0,
  // reading 3 bits gives 101, or 5, and the next 5 bits give 00101, also 5. n is at least 1 here,
  // so the shift stays below 32.
  const uint32_t v = (window_ << used_) >> (32 - n);
  used_ += n;
  while (used_ >= 8) {
    window_ = (window_ << 8) | NextByte();
    used_ -= 8;
  }
  bits_read_ += uint64_t(n);
  if (bits_read_ > limit_) SetError(H264_ERR_PAST_END);
  return v;
}

uint32_t H264BitReader::Read32() {
  const uint32_t hi = ReadBits(16);
  return (hi << 16) | ReadBits(16);
}

// Exp-Golomb code: count the zeros before the first 1, then read as many bits again. 00101 has two
// zeros, so the value is 3 + 1 = 4; a lone 1 gives 0.
uint32_t H264BitReader::ReadUE() {
  int zeros = 0;
  while (ReadBit() == 0) {
    // Bounds the loop, since a buffer that has run out supplies zeros forever. More than 31 zeros
    // would not fit in 32 bits.
    if (++zeros > 31 || error_) {
      SetError(error_ ? error_ : H264_ERR_RANGE);
      return 0;
    }
  }
  uint64_t v = (uint64_t(1) << zeros) - 1;
  // Up to 31 bits may follow, more than one ReadBits call gives, so the high part is read first
  // and the low 16 bits after it.
  if (zeros > 16) {
    v += uint64_t(ReadBits(zeros - 16)) << 16;
    v += ReadBits(16);
  } else {
    v += ReadBits(zeros);
  }
  return uint32_t(v);
}

// Maps the unsigned codes 1, 2, 3, 4 to 1, -1, 2, -2. The 64-bit k keeps k + 1 from wrapping, and
// the largest code still fits in int32_t.
int32_t H264BitReader::ReadSE() {
  const uint64_t k = ReadUE();
  return k & 1 ? int32_t((k + 1) / 2) : -int32_t(k / 2);
}

// ---------------------------------------------------------------- NAL units

void H264Nal::Release() {
  std::free(payload);
  payload = nullptr;
  size = 0;
}

bool H264Nal::Assign(const uint8_t *unit, uint32_t length) {
  // The old copy is freed first, so unit must not point into this object's own payload.
  Release();
  if (!unit || length < 1) return false;
  // The header byte holds 1, 2 and 5 bits: 0x67 gives 0, 3 and 7, which is an SPS.
  forbidden_zero_bit = unit[0] >> 7;
  nal_ref_idc = (unit[0] >> 5) & 3;
  nal_unit_type = unit[0] & 0x1F;
  const uint32_t n = length - 1;
  // A unit with nothing but its header still gets one byte, because malloc(0) may return null and
  // the parsers take a null payload as failure.
  payload = static_cast<uint8_t *>(std::malloc(n ? n : 1));
  if (!payload) return false;
  if (n) std::memcpy(payload, unit + 1, n);
  size = int32_t(n);
  return true;
}

// The array comes from new[] in H264ParsePPS. The object owns it, which is why copying is deleted.
H264Pps::~H264Pps() { delete[] slice_group_id; }

// Accepts a clear top bit and types 1..23. H264FindStartCode uses it to pass over 00 00 01
// patterns that no such header follows.
bool H264IsNalHeader(uint8_t b) {
  const uint32_t type = b & 0x1F;
  return (b & 0x80) == 0 && type >= 1 && type <= 23;
}

const uint8_t *H264FindStartCode(const uint8_t *buf, uint32_t length) {
  if (!buf) return nullptr;
  for (uint32_t i = 0; i + 3 < length; ++i) {
    // A byte above 1 at i + 2 can't be part of 00 00 01, so no start code begins at i, i + 1 or i
    // + 2; together with the loop's own step this moves on by 3.
    if (buf[i + 2] > 1) {
      i += 2;
      continue;
    }
    if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1 && H264IsNalHeader(buf[i + 3]))
      return buf + i;
  }
  return nullptr;
}

const uint8_t *H264NextNal(const uint8_t *data, const uint8_t *end, uint32_t *unit_length,
                           const uint8_t **next) {
  if (!data || !end || end <= data) return nullptr;
  const uint8_t *s = H264FindStartCode(data, uint32_t(end - data));
  while (s) {
    const uint8_t *unit = s + 3;
    const uint8_t *n = H264FindStartCode(unit, uint32_t(end - unit));
    // Without a following start code the end of the unit is unknown, so the last unit of a buffer
    // is not returned.
    if (!n) return nullptr;
    // Trailing zeros are cut, among them the first byte of a four-byte start code: 67 42 00 00 00
    // 01 68 gives a length of 3, trimmed to 2. The header byte is nonzero, so the trimming stops
    // there at the latest.
    uint32_t len = uint32_t(n - unit);
    while (len > 0 && unit[len - 1] == 0) --len;
    if (len > 0) {
      if (unit_length) *unit_length = len;
      if (next) *next = n;
      return unit;
    }
    s = n;
  }
  return nullptr;
}

// Looks at the first complete unit only and returns 0 if it has another type than wanted; -1 takes
// any type.
int H264FindNal(const uint8_t *data, const uint8_t *end, uint32_t *consumed, int32_t wanted,
                H264Nal *nal) {
  uint32_t len = 0;
  const uint8_t *next = nullptr;
  const uint8_t *unit = H264NextNal(data, end, &len, &next);
  // Set before the type is checked, so a caller can step over a unit it did not want. 0 means that
  // no complete unit was found.
  if (consumed) *consumed = unit ? uint32_t(next - data) : 0;
  if (!unit) return 0;
  if (wanted != -1 && int32_t(unit[0] & 0x1F) != wanted) return 0;
  if (nal && !nal->Assign(unit, len)) return 0;
  return 1;
}

// ---------------------------------------------------------------- parsers

int H264ParseSPS(const H264Nal *nal, H264Sps *sps) {
  if (!nal || !sps || !nal->payload) return 0;
  // Elements missing from the stream therefore read as 0. After a failure the struct holds
  // whatever was parsed up to that point.
  std::memset(sps, 0, sizeof *sps);
  H264BitReader r;
  r.Init(nal->payload, uint32_t(nal->size));
  sps->profile_idc = r.ReadBits(8);
  sps->constraint_set0_flag = r.ReadBit();
  sps->constraint_set1_flag = r.ReadBit();
  sps->constraint_set2_flag = r.ReadBit();
  sps->constraint_set3_flag = r.ReadBit();
  sps->constraint_set4_flag = r.ReadBit();
  sps->constraint_set5_flag = r.ReadBit();
  if (r.ReadBits(2) != 0) return 0; // reserved_zero_2bits
  sps->level_idc = r.ReadBits(8);
  sps->seq_parameter_set_id = r.ReadUE();
  if (sps->seq_parameter_set_id > 31) return 0;
  // Values for profiles without the high fields: 4:2:0 chroma, 8-bit samples and flat scaling.
  // They have to be set before the block below, which overwrites them.
  sps->chroma_format_idc = 1;
  sps->bit_depth_luma = sps->bit_depth_chroma = 8;
  Flat(sps->scaling_list_4x4, sps->scaling_list_8x8);
  if (HasHighFields(sps->profile_idc)) {
    sps->chroma_format_idc = r.ReadUE();
    if (sps->chroma_format_idc > 3) return 0;
    if (sps->chroma_format_idc == 3) sps->separate_colour_plane_flag = r.ReadBit();
    const uint32_t dl = r.ReadUE(), dc = r.ReadUE();
    if (dl > 6 || dc > 6) return 0;
    sps->bit_depth_luma = dl + 8;
    sps->bit_depth_chroma = dc + 8;
    sps->qpprime_y_zero_transform_bypass_flag = r.ReadBit();
    sps->seq_scaling_matrix_present_flag = r.ReadBit();
    if (sps->seq_scaling_matrix_present_flag &&
        !ReadMatrix(r, sps->chroma_format_idc != 3 ? 8 : 12, sps->scaling_list_4x4,
                    sps->scaling_list_8x8, sps->use_default_scaling_matrix, nullptr, nullptr))
      return 0;
  }
  const uint32_t fn = r.ReadUE();
  // Gives a width of 4..16 bits for frame_num, which one ReadBits call in the slice header can
  // serve.
  if (fn > 12) return 0;
  sps->log2_max_frame_num = fn + 4;
  sps->pic_order_cnt_type = r.ReadUE();
  if (sps->pic_order_cnt_type > 2) return 0;
  if (sps->pic_order_cnt_type == 0) {
    const uint32_t l = r.ReadUE();
    if (l > 12) return 0;
    sps->log2_max_pic_order_cnt_lsb = l + 4;
  } else if (sps->pic_order_cnt_type == 1) {
    sps->delta_pic_order_always_zero_flag = r.ReadBit();
    sps->offset_for_non_ref_pic = r.ReadSE();
    sps->offset_for_top_to_bottom_field = r.ReadSE();
    sps->num_ref_frames_in_pic_order_cnt_cycle = r.ReadUE();
    // Keeps the loop below inside the 256 entries of offset_for_ref_frame.
    if (sps->num_ref_frames_in_pic_order_cnt_cycle > 255) return 0;
    for (uint32_t i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle; ++i)
      sps->offset_for_ref_frame[i] = r.ReadSE();
  }
  sps->max_num_ref_frames = r.ReadUE();
  sps->gaps_in_frame_num_value_allowed_flag = r.ReadBit();
  const uint32_t w = r.ReadUE(), h = r.ReadUE();
  // Pictures up to 65536 macroblocks a side keep every product in range.
  if (w > 65535 || h > 65535) return 0;
  sps->pic_width_in_mbs = w + 1;
  sps->pic_height_in_map_units = h + 1;
  sps->frame_mbs_only_flag = r.ReadBit();
  // A map unit covers two macroblock rows when field coding is allowed: 34 units with the flag at
  // 0 give 68 rows, or 1088 lines.
  sps->frame_height_in_mbs = (2 - sps->frame_mbs_only_flag) * sps->pic_height_in_map_units;
  if (!sps->frame_mbs_only_flag) sps->mb_adaptive_frame_field_flag = r.ReadBit();
  sps->direct_8x8_inference_flag = r.ReadBit();
  sps->frame_cropping_flag = r.ReadBit();
  if (sps->frame_cropping_flag) {
    sps->frame_crop_left_offset = r.ReadUE();
    sps->frame_crop_right_offset = r.ReadUE();
    sps->frame_crop_top_offset = r.ReadUE();
    sps->frame_crop_bottom_offset = r.ReadUE();
  }
  sps->vui_parameters_present_flag = r.ReadBit();
  if (sps->vui_parameters_present_flag && !ReadVui(r, &sps->vui)) return 0;
  return r.Error() == 0 ? 1 : 0;
}

// Returns 1 on success and 0 on failure. When an SPS is given it has to be the one this PPS refers
// to, since the ids are not compared.
int H264ParsePPS(const H264Nal *nal, H264Pps *pps, const H264Sps *sps) {
  if (!nal || !pps || !nal->payload) return 0;
  // Freed before anything is read, so a reused object neither leaks its old map nor keeps it after
  // a failed parse.
  delete[] pps->slice_group_id;
  pps->slice_group_id = nullptr;
  H264BitReader r;
  r.Init(nal->payload, uint32_t(nal->size));
  pps->pic_parameter_set_id = r.ReadUE();
  pps->seq_parameter_set_id = r.ReadUE();
  if (pps->pic_parameter_set_id > 255 || pps->seq_parameter_set_id > 31) return 0;
  pps->entropy_coding_mode_flag = r.ReadBit();
  pps->pic_order_present_flag = r.ReadBit();
  const uint32_t groups = r.ReadUE();
  if (groups > 7) return 0;
  pps->num_slice_groups = groups + 1;
  pps->slice_group_map_type = 0;
  if (groups > 0) {
    pps->slice_group_map_type = r.ReadUE();
    switch (pps->slice_group_map_type) {
    case 0:
      // Runs to groups inclusive, one entry for each slice group, at most 8.
      for (uint32_t i = 0; i <= groups; ++i) pps->run_length[i] = r.ReadUE() + 1;
      break;
    case 2:
      // One rectangle fewer than there are groups; the last group takes what the rectangles leave
      // over.
      for (uint32_t i = 0; i < groups; ++i) {
        pps->top_left[i] = r.ReadUE();
        pps->bottom_right[i] = r.ReadUE();
      }
      break;
    case 3: case 4: case 5:
      pps->slice_group_change_direction_flag = r.ReadBit();
      pps->slice_group_change_rate = r.ReadUE() + 1;
      break;
    case 6: {
      const uint32_t n = r.ReadUE();
      // 960000 bytes of 4-byte entries.
      if (n >= 240000 || r.Error()) return 0;
      pps->pic_size_in_map_units = n + 1;
      pps->slice_group_id = new (std::nothrow) uint32_t[n + 1];
      if (!pps->slice_group_id) return 0;
      // Each entry is just wide enough for a group number: 3 groups take 2 bits, 8 groups take 3.
      const int bits = int(CeilLog2(pps->num_slice_groups));
      // An error stops the loop with the remaining entries unset; the error stays in the reader,
      // so the function goes on to return 0.
      for (uint32_t i = 0; i <= n && !r.Error(); ++i) pps->slice_group_id[i] = r.ReadBits(bits);
      break;
    }
    case 1:
      break;
    default:
      return 0;
    }
  }
  const uint32_t l0 = r.ReadUE(), l1 = r.ReadUE();
  if (l0 > 31 || l1 > 31) return 0;
  pps->num_ref_idx_l0_active = l0 + 1;
  pps->num_ref_idx_l1_active = l1 + 1;
  pps->weighted_pred_flag = r.ReadBit();
  pps->weighted_bipred_idc = r.ReadBits(2);
  if (pps->weighted_bipred_idc > 2) return 0;
  const int32_t qp = r.ReadSE(), qs = r.ReadSE();
  // The lower bound allows for high bit depths: 26 plus 6 for each of the 6 extra bits is 62.
  if (qp < -62 || qp > 25 || qs < -26 || qs > 25) return 0;
  pps->pic_init_qp = qp + 26;
  pps->pic_init_qs = qs + 26;
  pps->chroma_qp_index_offset = r.ReadSE();
  if (pps->chroma_qp_index_offset < -12 || pps->chroma_qp_index_offset > 12) return 0;
  pps->deblocking_filter_control_present_flag = r.ReadBit();
  pps->constrained_intra_pred_flag = r.ReadBit();
  pps->redundant_pic_cnt_present_flag = r.ReadBit();
  // Defaults for a PPS that ends before the extension. They are set on every call because this
  // struct, unlike the SPS, is not cleared first.
  pps->transform_8x8_mode_flag = 0;
  pps->pic_scaling_matrix_present_flag = 0;
  pps->second_chroma_qp_index_offset = pps->chroma_qp_index_offset;
  if (sps) {
    std::memcpy(pps->scaling_list_4x4, sps->scaling_list_4x4, sizeof pps->scaling_list_4x4);
    std::memcpy(pps->scaling_list_8x8, sps->scaling_list_8x8, sizeof pps->scaling_list_8x8);
  } else {
    Flat(pps->scaling_list_4x4, pps->scaling_list_8x8);
  }
  std::memset(pps->use_default_scaling_matrix, 0, sizeof pps->use_default_scaling_matrix);
  if (r.Error()) return 0;
  // The extension has no flag of its own; it is there when syntax remains before the stop bit.
  if (r.MoreRbspData()) {
    pps->transform_8x8_mode_flag = r.ReadBit();
    pps->pic_scaling_matrix_present_flag = r.ReadBit();
    if (pps->pic_scaling_matrix_present_flag) {
      const uint32_t chroma = sps ? sps->chroma_format_idc : 1;
      // Six 4x4 lists, and with the 8x8 transform two more, or six more for 4:4:4: the count is 6,
      // 8 or 12.
      const int count = 6 + (chroma != 3 ? 2 : 6) * int(pps->transform_8x8_mode_flag);
      // The SPS lists serve as fall-back only if that SPS carried a matrix; otherwise absent lists
      // start from the defaults.
      const bool sps_lists = sps && sps->seq_scaling_matrix_present_flag;
      if (!ReadMatrix(r, count, pps->scaling_list_4x4, pps->scaling_list_8x8,
                      pps->use_default_scaling_matrix, sps_lists ? sps->scaling_list_4x4 : nullptr,
                      sps_lists ? sps->scaling_list_8x8 : nullptr))
        return 0;
    }
    pps->second_chroma_qp_index_offset = r.ReadSE();
    if (pps->second_chroma_qp_index_offset < -12 || pps->second_chroma_qp_index_offset > 12) return 0;
  }
  return r.Error() == 0 ? 1 : 0;
}

// Returns 1 on success and -1 on failure, never 0. Reading stops after the reference counts, so
// the later parts of the header are left alone.
int H264ParseSliceHeader(const H264Nal *nal, H264Sps *sps, const H264Pps *pps, H264Slice *s) {
  if (!nal || !sps || !pps || !s || !nal->payload) return -1;
  std::memset(s, 0, sizeof *s);
  H264BitReader r;
  r.Init(nal->payload, uint32_t(nal->size));
  s->idr_pic_flag = nal->nal_unit_type == 5 ? 1 : 0;
  s->first_mb_in_slice = r.ReadUE();
  uint32_t type = r.ReadUE();
  if (type > 9) return -1;
  // Types 5..9 mean the same as 0..4, with the added promise that all slices of the picture share
  // the type.
  if (type >= 5) type -= 5;
  s->slice_type = type;
  if (type == 3 || type == 4) {
    r.SetError(H264_ERR_SLICE_TYPE);
    return -1;
  }
  s->pic_parameter_set_id = r.ReadUE();
  if (s->pic_parameter_set_id > 255) return -1;
  if (sps->separate_colour_plane_flag) r.ReadBits(2); // colour_plane_id
  // The width comes from the SPS, so a wrong SPS shifts every field after this one.
  s->frame_num = r.ReadBits(int(sps->log2_max_frame_num));
  if (!sps->frame_mbs_only_flag) {
    s->field_pic_flag = r.ReadBit();
    if (s->field_pic_flag) s->bottom_field_flag = r.ReadBit();
  }
  if (s->idr_pic_flag) s->idr_pic_id = r.ReadUE();
  if (sps->pic_order_cnt_type == 0) {
    s->pic_order_cnt_lsb = r.ReadBits(int(sps->log2_max_pic_order_cnt_lsb));
    // The bottom field's offset is sent only for frame pictures; a single field has no second
    // field to describe.
    if (pps->pic_order_present_flag && !s->field_pic_flag) s->delta_pic_order_cnt_bottom = r.ReadSE();
  }
  if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    s->delta_pic_order_cnt[0] = r.ReadSE();
    if (pps->pic_order_present_flag && !s->field_pic_flag) s->delta_pic_order_cnt[1] = r.ReadSE();
  }
  if (pps->redundant_pic_cnt_present_flag) s->redundant_pic_cnt = r.ReadUE();
  if (type == 1) s->direct_spatial_mv_pred_flag = r.ReadBit();
  // The PPS counts hold unless the slice overrides them below, and list 1 is overridden for B
  // slices alone.
  s->num_ref_idx_l0_active = pps->num_ref_idx_l0_active;
  s->num_ref_idx_l1_active = pps->num_ref_idx_l1_active;
  if (type == 0 || type == 1) {
    s->num_ref_idx_active_override_flag = r.ReadBit();
    if (s->num_ref_idx_active_override_flag) {
      const uint32_t l0 = r.ReadUE();
      if (l0 > 31) return -1;
      s->num_ref_idx_l0_active = l0 + 1;
      if (type == 1) {
        const uint32_t l1 = r.ReadUE();
        if (l1 > 31) return -1;
        s->num_ref_idx_l1_active = l1 + 1;
      }
    }
  }
  return r.Error() == 0 ? 1 : -1;
}

// Reads the first message of the unit and returns 1 only if it is picture timing, type 1. A result
// of 1 does not mean that *pic_struct was written: without pic_struct_present_flag it keeps its
// old value.
int H264ParseSEI(const H264Nal *nal, const H264Sps *sps, uint32_t *pic_struct) {
  if (!nal || !nal->payload || !sps) return 0;
  H264BitReader r;
  r.Init(nal->payload, uint32_t(nal->size));
  uint32_t type = 0, size = 0, b;
  while ((b = r.ReadBits(8)) == 0xFF && !r.Error()) type += 255;
  type += b;
  while ((b = r.ReadBits(8)) == 0xFF && !r.Error()) size += 255;
  size += b;
  if (r.Error() || type != 1) return 0;
  const H264Vui &v = sps->vui;
  const H264Hrd *hrd = v.nal_hrd_parameters_present_flag ? &v.nal_hrd
                       : v.vcl_hrd_parameters_present_flag ? &v.vcl_hrd
                                                           : nullptr;
  // The two delays are in the message only when the SPS has an HRD block, which also sets their
  // widths. They are read just to reach pic_struct.
  if (hrd) {
    ReadLong(r, hrd->cpb_removal_delay_length);
    ReadLong(r, hrd->dpb_output_delay_length);
  }
  if (v.pic_struct_present_flag) {
    const uint32_t ps = r.ReadBits(4);
    // kClockTs has 9 entries, so a larger value must not get past this point.
    if (ps > 8) {
      r.SetError(H264_ERR_PIC_STRUCT);
      return 0;
    }
    if (pic_struct) *pic_struct = ps;
    for (uint32_t i = 0; i < kClockTs[ps]; ++i) {
      if (!r.ReadBit()) continue; // clock_timestamp_flag
      r.ReadBits(2);              // ct_type
      r.ReadBit();                // nuit_field_based_flag
      r.ReadBits(5);              // counting_type
      const uint32_t full = r.ReadBit();
      r.ReadBit(); // discontinuity_flag
      r.ReadBit(); // cnt_dropped_flag
      r.ReadBits(8);
      // A full timestamp has seconds, minutes and hours in a row. Otherwise each has its own flag,
      // and minutes can follow only seconds, hours only minutes.
      if (full) {
        r.ReadBits(6);
        r.ReadBits(6);
        r.ReadBits(5);
      } else if (r.ReadBit()) {
        r.ReadBits(6);
        if (r.ReadBit()) {
          r.ReadBits(6);
          if (r.ReadBit()) r.ReadBits(5);
        }
      }
      if (hrd && hrd->time_offset_length) ReadLong(r, hrd->time_offset_length);
    }
  }
  return r.Error() == 0 ? 1 : 0;
}

// Tests the first complete unit only. On 0 the caller can advance by *consumed and try again,
// unless that is 0 too.
int H264ReadSPS(const uint8_t *data, const uint8_t *end, H264Sps *sps, uint32_t *consumed) {
  H264Nal nal;
  if (!H264FindNal(data, end, consumed, 7, &nal)) return 0;
  return H264ParseSPS(&nal, sps);
}

int H264ReadPPS(const uint8_t *data, const uint8_t *end, H264Pps *pps, const H264Sps *sps,
                uint32_t *consumed) {
  H264Nal nal;
  if (!H264FindNal(data, end, consumed, 8, &nal)) return 0;
  return H264ParsePPS(&nal, pps, sps);
}

int H264ReadSEI(const uint8_t *data, const uint8_t *end, const H264Sps *sps, uint32_t *pic_struct,
                uint32_t *consumed) {
  H264Nal nal;
  if (!H264FindNal(data, end, consumed, 6, &nal)) return 0;
  return H264ParseSEI(&nal, sps, pic_struct);
}

// Three results: 1 for a parsed header, 0 when the first unit is missing or no slice, -1 when it
// is a slice whose header fails to parse.
int H264ReadSlice(const uint8_t *data, const uint8_t *end, H264Sps *sps, const H264Pps *pps,
                  H264Slice *slice, uint32_t *consumed) {
  H264Nal nal;
  if (!H264FindNal(data, end, consumed, -1, &nal)) return 0;
  if (nal.nal_unit_type < 1 || nal.nal_unit_type > 5) return 0;
  return H264ParseSliceHeader(&nal, sps, pps, slice);
}

int H264ParseHeaders(const uint8_t *data, const uint8_t *end, H264Sps *sps, H264Pps *pps,
                     H264Slice *slice) {
  if (!data || !end || end <= data || !sps || !pps || !slice) return 0;
  const uint8_t *p = data;
  // Walks unit by unit to the first unit the step wants.
  auto find = [&](int32_t lo, int32_t hi, H264Nal *nal) {
    for (;;) {
      if (p >= end) return false;
      uint32_t consumed = 0;
      const int found = H264FindNal(p, end, &consumed, -1, nal);
      if (!found || consumed == 0) return false;
      // p is shared by all three steps, so the units have to come in the order SPS, PPS, slice; a
      // PPS ahead of the SPS is passed over.
      p += consumed;
      if (int32_t(nal->nal_unit_type) >= lo && int32_t(nal->nal_unit_type) <= hi) return true;
    }
  };
  H264Nal nal;
  if (!find(7, 7, &nal) || H264ParseSPS(&nal, sps) != 1) return 0;
  if (!find(8, 8, &nal) || H264ParsePPS(&nal, pps, sps) != 1) return 0;
  // Compared with 1 because the slice parser reports failure as -1, which would count as true.
  if (!find(1, 5, &nal) || H264ParseSliceHeader(&nal, sps, pps, slice) != 1) return 0;
  return 1;
}

// Both slices must have been parsed with this SPS. A null argument gives 0, the same as no new
// picture.
int H264IsNewPicture(const H264Slice *a, const H264Slice *b, const H264Sps *sps) {
  if (!a || !b || !sps) return 0;
  if (a->frame_num != b->frame_num || a->field_pic_flag != b->field_pic_flag ||
      a->bottom_field_flag != b->bottom_field_flag)
    return 1;
  if (sps->pic_order_cnt_type == 0 && a->pic_order_cnt_lsb != b->pic_order_cnt_lsb) return 1;
  // idr_pic_id is read from IDR slices only, so it is compared only when both slices are IDR.
  if (a->idr_pic_flag && b->idr_pic_flag && a->idr_pic_id != b->idr_pic_id) return 1;
  return 0;
}

namespace {
// Succeeds only if the first complete unit is itself an SPS; it does not search further into the
// buffer.
bool FirstSps(const uint8_t *data, const uint8_t *end, H264Sps *sps) {
  uint32_t consumed = 0;
  return H264ReadSPS(data, end, sps, &consumed) == 1;
}
} // namespace

// Size in whole macroblocks, without subtracting the cropping offsets: 120 by 68 gives 1920 by
// 1088.
int H264GetResolution(const uint8_t *data, const uint8_t *end, uint32_t *width, uint32_t *height) {
  if (!width || !height) return 0;
  H264Sps sps;
  if (!FirstSps(data, end, &sps)) return 0;
  *width = sps.pic_width_in_mbs * 16;
  *height = sps.frame_height_in_mbs * 16;
  return 1;
}

int H264GetInterlace(const uint8_t *data, const uint8_t *end, uint8_t *interlaced) {
  if (!interlaced) return 0;
  H264Sps sps;
  if (!FirstSps(data, end, &sps)) return 0;
  *interlaced = sps.mb_adaptive_frame_field_flag == 1 ? 1 : 0;
  return 1;
}

// Returns the same number it stores. 0 stands both for a failed parse, where *code is left alone,
// and for a profile outside the table, where *code is set to 0.
int H264GetProfile(const uint8_t *data, const uint8_t *end, uint32_t *code) {
  H264Sps sps;
  if (!FirstSps(data, end, &sps)) return 0;
  uint32_t c = 0;
  switch (sps.profile_idc) {
  case 66: c = 1; break;
  case 77: c = 2; break;
  case 88: c = 3; break;
  case 100: c = 4; break;
  case 110: c = 5; break;
  case 122: c = 6; break;
  case 144: case 244: c = 7; break;
  default: c = 0;
  }
  if (code) *code = c;
  return int(c);
}

// Needs an SPS, a PPS and a slice in the buffer, because the slice tells whether pictures are
// single fields. A result of 1 may leave *rate untouched.
int H264GetFrameRate(const uint8_t *data, const uint8_t *end, double *rate) {
  H264Sps sps;
  H264Pps pps;
  H264Slice slice;
  if (!H264ParseHeaders(data, end, &sps, &pps, &slice)) return 0;
  const H264Vui &v = sps.vui;
  if (!v.timing_info_present_flag || v.num_units_in_tick == 0) return 0;
  // Without a picture-timing message the fields per picture are unknown.
  if (v.pic_struct_present_flag) return 1;
  // The clock ticks once per field, so the quotient is halved for frames: 60000 / 1001 is 59.94
  // and becomes 29.97. For field pictures it stays the field rate.
  double r = double(v.time_scale) / double(v.num_units_in_tick);
  if (!(slice.field_pic_flag && !sps.frame_mbs_only_flag)) r /= 2;
  if (rate) *rate = r;
  return 1;
}

// Repeated fields count too: 5 gives 3 fields, 7 (frame doubling) gives 4 and 8 (tripling) gives
// 6.
double H264FieldsOf(uint32_t pic_struct) { return pic_struct <= 10 ? kFieldCount[pic_struct] : 0; }
