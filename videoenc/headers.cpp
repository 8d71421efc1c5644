// Sequence, GOP and picture headers, the sequence end code and the core's
// bit-writer wrappers over the current destination.
#include "videoenc/kernels.h"
#include "videoenc/m2venccore.h"
#include "videoenc/vdst.h"

// Writes the sequence, GOP and picture headers of an MPEG-1 or MPEG-2 stream, field by field, into
// the destination pDest. Each header aligns first, because a start code must begin on a byte
// boundary; the order and widths of the puts are the stream syntax itself. Sequence values too
// wide for their basic field are split, low bits in the sequence header and high bits in its
// extension. The values come from static members of CM2VEncCore, which must be set before the
// matching call.
typedef CM2VEncCore C;

// ---- bit writer wrappers ----
void CM2VEncCore::InitBits() {
  if (pDest) pDest->InitBits();
}
void CM2VEncCore::PutBits(uint32_t value, int n) {
  if (pDest) pDest->PutBits(value, n);
}
void CM2VEncCore::AlignBits() {
  if (pDest) pDest->AlignBits();
}
// With no destination the put calls do nothing, while a flush returns -1 and the bit count reads
// 0.
int CM2VEncCore::FlushBits() { return pDest ? pDest->FlushBits() : -1; }
void CM2VEncCore::PutZeroBytes(int count) {
  if (pDest) pDest->PutZeroBytes(count);
}
uint64_t CM2VEncCore::GetBitCount() { return pDest ? pDest->GetBitCount() : 0; }

// Zigzag scan (raster layout); the transposed layout swaps row and column.
static const uint8_t kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18,
                                    11, 4,  5,  12, 19, 26, 33, 40, 48, 41, 34, 27, 20,
                                    13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43,
                                    36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45,
                                    38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

static void PutMatrix(const uint16_t *m) {
  // The stream wants zigzag order, but the matrix is stored in the block layout of the chosen
  // kernels. In the transposed layout raster position 1 is read from 8 * 1 + 0 = 8. A null matrix
  // is sent as 64 entries of 16.
  const bool transposed = TransposedBlocks(C::cpu_features);
  for (int k = 0; k < 64; ++k) {
    int p = kZigZag[k];
    if (transposed) p = 8 * (p % 8) + p / 8;
    C::PutBits(m ? m[p] & 0xFF : 16, 8);
  }
}

// The rate of the headers in units of 400 bit/s, rounded up.
static int64_t HeaderR400() {
  const int64_t rate = C::rate_mode ? C::bit_rate_max : C::bit_rate;
  // 6,000,000 bit/s gives 15000 and 6,000,001 gives 15001, so the header never states less than
  // the real rate.
  return (rate + 399) / 400;
}

void CM2VEncCore::PutSequenceHeader() {
  AlignBits();
  PutBits(0x1B3, 32);
  PutBits((uint32_t)horizontal_size & 0xFFF, 12);
  PutBits((uint32_t)vertical_size & 0xFFF, 12);
  PutBits((uint32_t)aspect_ratio_information, 4);
  PutBits((uint32_t)frame_rate_code, 4);
  if (mpeg1 && rate_mode != 0)
    PutBits(0x3FFFF, 18); // variable rate
  else
    PutBits((uint32_t)(HeaderR400() & 0x3FFFF), 18);
  PutBits(1, 1);
  // Low 10 bits only: a size of 1500 puts 476 here and 1 in the extension.
  PutBits((uint32_t)vbv_buffer_size & 0x3FF, 10);
  PutBits((uint32_t)constrained_parameters_flag, 1);
  PutBits((uint32_t)load_intra_matrix, 1);
  if (load_intra_matrix) PutMatrix(intra_q);
  PutBits((uint32_t)load_non_intra_matrix, 1);
  if (load_non_intra_matrix) PutMatrix(inter_q);
  // MPEG-1 has no extensions, and a decoder takes their presence as the mark of MPEG-2.
  if (!mpeg1) {
    PutSequenceExtension();
    PutSequenceDisplayExtension();
  }
}

void CM2VEncCore::PutSequenceExtension() {
  AlignBits();
  PutBits(0x1B5, 32);
  PutBits(1, 4);
  PutBits((uint32_t)(profile * 16 + level), 8);
  PutBits((uint32_t)progressive_sequence, 1);
  PutBits((uint32_t)chroma_format, 2);
  PutBits((uint32_t)(horizontal_size >> 12), 2);
  PutBits((uint32_t)(vertical_size >> 12), 2);
  PutBits((uint32_t)(HeaderR400() >> 18), 12);
  PutBits(1, 1);
  PutBits((uint32_t)(vbv_buffer_size >> 10), 8);
  PutBits(0, 8); // low_delay, frame_rate_extension_n, frame_rate_extension_d
}

void CM2VEncCore::PutSequenceDisplayExtension() {
  AlignBits();
  PutBits(0x1B5, 32);
  PutBits(2, 4);
  PutBits((uint32_t)video_format, 3);
  // Announces that the three colour description bytes follow.
  PutBits(1, 1);
  PutBits((uint32_t)color_primaries, 8);
  PutBits((uint32_t)transfer_characteristics, 8);
  PutBits((uint32_t)matrix_coefficients, 8);
  PutBits((uint32_t)display_horizontal_size, 14);
  // A marker bit, which keeps long runs of zeros from imitating a start code.
  PutBits(1, 1);
  PutBits((uint32_t)display_vertical_size, 14);
}

int CM2VEncCore::FrameToTimeCode(int n) {
  // Rounds to whole pictures per second, so 2997 counts as 30. Picture 1834 then splits into 61
  // seconds and 4 pictures, giving 0:01:01:04. No drop-frame correction is made, so at 29.97 the
  // code slowly falls behind real time.
  int fps = (frame_rate_x100 + 50) / 100;
  if (fps <= 0) fps = 1; // nothing committed yet
  const int pictures = n % fps;
  const int s = (n - pictures) / fps;
  const int seconds = s % 60;
  const int m = (s - seconds) / 60;
  const int minutes = m % 60;
  // Hours wrap at 24 to stay within their 5 bits.
  const int hours = ((m - minutes) / 60) % 24;
  return (hours << 19) | (minutes << 13) | (1 << 12) | (seconds << 6) | pictures;
}

void CM2VEncCore::PutGopHeader(int frame, int closed_gop) {
  AlignBits();
  PutBits(0x1B8, 32);
  PutBits((uint32_t)FrameToTimeCode((int)((int64_t)first_time_code + frame)), 25);
  PutBits((uint32_t)closed_gop, 1);
  PutBits(0, 1);
}

void CM2VEncCore::PutPictureHeader() {
  AlignBits();
  PutBits(0x100, 32);
  const int vbv_delay = CalcVbvDelay();
  PutBits((uint32_t)temp_ref, 10);
  PutBits((uint32_t)pict_type, 3);
  PutBits((uint32_t)vbv_delay, 16);
  if (pict_type == P_TYPE || pict_type == B_TYPE) {
    PutBits(0, 1);
    // MPEG-2 fixes this field at 7 and carries the real codes in the picture coding extension.
    PutBits(mpeg1 ? (uint32_t)f_code[0][0] : 7, 3);
  }
  if (pict_type == B_TYPE) {
    PutBits(0, 1);
    PutBits(mpeg1 ? (uint32_t)f_code[1][0] : 7, 3);
  }
  PutBits(0, 1);
}

void CM2VEncCore::PutPictureCodingExtension() {
  AlignBits();
  PutBits(0x1B5, 32);
  PutBits(8, 4);
  // SetPictureType leaves 15 in each direction the picture type does not use, the value the syntax
  // reserves for that.
  PutBits((uint32_t)f_code[0][0], 4);
  PutBits((uint32_t)f_code[0][1], 4);
  PutBits((uint32_t)f_code[1][0], 4);
  PutBits((uint32_t)f_code[1][1], 4);
  PutBits((uint32_t)intra_dc_precision, 2);
  PutBits((uint32_t)pict_struct, 2);
  // The syntax requires 0 here in a field picture, where the order of coding already tells which
  // field comes first.
  PutBits(pict_struct == FRAME_PICTURE ? (uint32_t)top_field_first : 0, 1);
  PutBits((uint32_t)frame_pred_dct, 1);
  PutBits(0, 1);
  PutBits((uint32_t)q_scale_type, 1);
  PutBits((uint32_t)intravlc, 1);
  PutBits((uint32_t)altscan, 1);
  PutBits((uint32_t)repeat_first_field, 1);
  // This bit must equal progressive_frame in 4:2:0 and be 0 in the other chroma formats.
  PutBits(chroma_format == 1 ? (uint32_t)progressive_frame : 0, 1);
  PutBits((uint32_t)progressive_frame, 1);
  PutBits(0, 1);
  // User data may only follow the extension, so this stays last.
  if (scan_offset_user_data && pict_type == I_TYPE) PutScanOffsetUserData();
}

int CM2VEncCore::scan_offset_user_data = 0;

void CM2VEncCore::PutScanOffsetUserData() {
  AlignBits();
  PutBits(0x1B2, 32);
  PutBits(0x10, 8); // scan information tag
  // One tag byte, one length byte and four offsets of 3 bytes make 14; adding an offset changes
  // this number.
  PutBits(14, 8);   // its length, tag and length included
  // Previous, next, backward and forward I picture offsets: all unknown
  // until the disc is laid out.
  for (int k = 0; k < 4; ++k) PutBits(0xFFFFFF, 24);
}

void CM2VEncCore::PutSequenceEnd() {
  AlignBits();
  PutBits(0x1B7, 32);
  // Pushes out the last bits, since no later header will do it.
  FlushBits();
}
