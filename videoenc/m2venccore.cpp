// Parameter record, defaults, commit, checks and level limits of the core.
#include "videoenc/m2venccore.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/dprint.h"
#include "videoenc/kernels.h"
#include "videoenc/quant.h"

// ---- static state ----
t_Params CM2VEncCore::params;
// Optional listener for messages of every level; null means none.
void (*CM2VEncCore::pfnReportObserver)(int, const char *) = nullptr;

int CM2VEncCore::bConstantRate;
int CM2VEncCore::frames_encoded;
t_MotionData CM2VEncCore::motion_data[4];
int CM2VEncCore::bPredictiveSearch, CM2VEncCore::bDecimatedSearch, CM2VEncCore::bHalfPelSearch,
    CM2VEncCore::bInterpolatedB;
// Null until PointMatrices aims them at the static arrays below; a commit does so when needed.
uint16_t *CM2VEncCore::intra_q, *CM2VEncCore::inter_q, *CM2VEncCore::chroma_intra_q,
    *CM2VEncCore::chroma_inter_q;
int CM2VEncCore::mb_width, CM2VEncCore::mb_height, CM2VEncCore::coded_width,
    CM2VEncCore::coded_height, CM2VEncCore::height2, CM2VEncCore::mb_height2,
    CM2VEncCore::block_count, CM2VEncCore::pitch, CM2VEncCore::chrom_pitch, CM2VEncCore::width2,
    CM2VEncCore::chrom_width2, CM2VEncCore::half_pitch;
uint8_t *CM2VEncCore::ClipTable;
int CM2VEncCore::pict_type, CM2VEncCore::temp_ref, CM2VEncCore::f_code[2][2],
    CM2VEncCore::pict_struct, CM2VEncCore::secondfield, CM2VEncCore::frame_pred_dct,
    CM2VEncCore::q_scale_type, CM2VEncCore::intravlc, CM2VEncCore::altscan;
const uint8_t *CM2VEncCore::scan;
uint8_t CM2VEncCore::attenuation_level;

CM2VFrame *CM2VEncCore::pcm2vFrameForward, *CM2VEncCore::pcm2vFrameBackward,
    *CM2VEncCore::pcm2vFrameCurrent;
mbinfo *CM2VEncCore::pMbInfo;
CLine21Data *CM2VEncCore::pLine21Data;
CM2VFrame *CM2VEncCore::pFramePool, *CM2VEncCore::pWorkerFrame;
CSQueueT<CM2VFrame *> *CM2VEncCore::pFreeQueue, *CM2VEncCore::pReadyQueue;
CVdst *CM2VEncCore::pDest;
CLinuxThread *CM2VEncCore::pEncodeThread;

// Storage of the committed matrices.
static uint16_t s_IntraQ[64], s_InterQ[64], s_ChromaIntraQ[64], s_ChromaInterQ[64];
// Owns the 1024 bytes that ClipTable points into, 384 bytes past the start.
static std::unique_ptr<uint8_t[]> s_ClipBlock;

const uint16_t DefaultIntraMatrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
    19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
    22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
    26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

// DefaultIntraMatrix with rows and columns exchanged, for transposed blocks: entry 4 here is 22,
// which is entry 32 there. A change to one table must be made in both.
const uint16_t DefaultIntraMatrixT[64] = {
    8,  16, 19, 22, 22, 26, 26, 27, 16, 16, 22, 22, 26, 27, 27, 29,
    19, 22, 26, 26, 27, 29, 29, 35, 22, 24, 27, 27, 29, 32, 34, 38,
    26, 27, 29, 29, 32, 35, 38, 46, 27, 29, 34, 34, 35, 40, 46, 56,
    29, 34, 34, 37, 40, 48, 56, 69, 34, 37, 38, 40, 48, 58, 69, 83};

// All entries are equal, so this table serves both block layouts.
const uint16_t DefaultNonIntraMatrix[64] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};

// Rates in thousandths of a frame per second, by frame_rate_code.
static const int kRateX1000[9] = {0, 23976, 24000, 25000, 29970, 30000, 50000, 59940, 60000};

// Code 4 gives 2997. Codes outside the table give 0, which callers must expect.
static int RateX100(int code) {
  if (code < 0 || code > 8) return 0;
  return kRateX1000[code] / 10;
}

// Text buffer for messages with numbers.
static char s_Message[256];

// ---- small services ----

void CM2VEncCore::ReportError(int lvl, const char *text) {
  if (!text) return;
  // The observer hears every level; the filter for printing comes after it.
  if (pfnReportObserver) pfnReportObserver(lvl, text);
  // Only level 0 is printed. Even that just reports: control returns to the caller, which has to
  // correct or refuse the value itself.
  if (lvl != 0) return;
  char line[600];
  std::snprintf(line, sizeof line, "Critical Error: %s!\n", text);
  OutputDebugString(line);
  std::fputs(line, stderr);
  std::fflush(stderr);
}

// Maps a coded width to the display width for aspect codes 2 and 3. For the listed widths code 3
// gives three quarters of code 2, as 540 against 720. Other widths and codes pass through
// unchanged.
int CM2VEncCore::DisplayWidth(int width, int aspect) {
  if (aspect == 2) {
    switch (width) {
    case 704: case 720: return 720;
    case 544: return 540;
    case 480: return 480;
    case 352: return 360;
    default: return width;
    }
  }
  if (aspect == 3) {
    switch (width) {
    case 704: case 720: return 540;
    case 544: return 405;
    case 480: return 360;
    case 352: return 270;
    default: return width;
    }
  }
  return width;
}

// Returns the smallest f_code whose reach, (4 << f) - 1, covers the range: 7 gives 1, 8 gives 2,
// 2047 gives 9. Larger ranges also give 9, so callers limit the range first.
int CM2VEncCore::FCodeForRange(int range) {
  for (int f = 1; f <= 9; ++f)
    if (range <= (4 << f) - 1) return f;
  return 9;
}

// Result is in kilobits, which the commit multiplies by 1024. 720x480 gives 7200 and 352x240 gives
// 2400.
int CM2VEncCore::DefaultBitRate(int width, int height, int intra_only) {
  int64_t rate;
  if (width >= 640 && height >= 480)
    rate = 7200;
  else if ((width >= 640 && height <= 288) || (width <= 360 && height >= 480))
    rate = 4000;
  else
    rate = 2400;
  // Small pictures are scaled by area against 320x240 (76800 samples): 160x120 gets 2400 * 19200 /
  // 76800 = 600.
  if (width < 300 || height < 200) rate = rate * (int64_t)width * (int64_t)height / 76800;
  // Doubling comes before the cap, so 7200 becomes 14400 and is then held at 8000.
  if (intra_only) rate *= 2;
  if (rate > 8000) rate = 8000;
  if (rate < INT_MIN) rate = INT_MIN;
  return (int)rate;
}

// One and a half times the rate, computed in 64 bits so that the product cannot wrap: 2457600
// gives 3686400.
int CM2VEncCore::DefaultMaxBitRate(int br) {
  uint64_t r = (uint64_t)(uint32_t)br * 3u / 2u;
  // A maximum that no longer fits the 32-bit field is held at the largest rate.
  if (r > 0x7fffffffu) r = 0x7fffffffu;
  return (int)r;
}

// Turns the search range and reference distance into the search switches and four entries of
// ranges with their f_codes. Entry 0 searches forward over the full range. The others split it by
// distance: with H = 8 and m = 3 the near part is 2 and the far part 5, so entry 1 is 2 forward
// and 5 back, entry 2 the reverse, entry 3 is 2 both ways.
void CM2VEncCore::SetMotionData(t_MotionData *motion, int H, int V, int m) {
  if (!motion) return;
  if (m < 1) m = 1;
  if (m > 4) m = 4;
  // These are the largest ranges that f_code 7 and f_code 9 can reach.
  const int limit = params.mpeg1 ? 511 : 2047;
  if (H < 0) H = 0;
  if (V < 0) V = 0;
  if (H > limit) H = limit;
  if (V > limit) V = limit;

  // The switches depend on the limited ranges, so this follows the clamping. With the default 8 x
  // 8 all but the decimated search are on; with 6 x 6 the decimated search is on and the
  // predictive one off.
  bPredictiveSearch = (H > 7 || V > 7);
  bDecimatedSearch = bPredictiveSearch ? (H > 17 || V > 17) : (H > 4 || V > 4);
  bHalfPelSearch = (H > 2 || V > 2);
  bInterpolatedB = (H > 7 || V > 7);

  auto set = [](t_MotionData &e, int fh, int fv, int bh, int bv) {
    e.forw_hor_f_code = FCodeForRange(fh);
    e.forw_vert_f_code = FCodeForRange(fv);
    e.sxf = fh;
    e.syf = fv;
    e.back_hor_f_code = FCodeForRange(bh);
    e.back_vert_f_code = FCodeForRange(bv);
    e.sxb = bh;
    e.syb = bv;
  };
  std::memset(motion, 0, 4 * sizeof(t_MotionData));
  set(motion[0], H, V, 0, 0);
  // Entry 0 has no backward search; its backward fields get the smallest valid code and a range of
  // 1 instead of 0.
  motion[0].back_hor_f_code = motion[0].back_vert_f_code = 1;
  motion[0].sxb = motion[0].syb = 1;

  const int hs = H / m, vs = V / m;
  // The far ranges stay 0 while interpolation is off, which leaves only the near direction in
  // entries 1 and 2.
  int hl = 0, vl = 0;
  if (bInterpolatedB) {
    hl = (H * m - H) / m;
    vl = (V * m - V) / m;
  }
  set(motion[1], hs, vs, hl, vl);
  set(motion[2], hl, vl, hs, vs);
  set(motion[3], hs, vs, hs, vs);

  if (params.mpeg1) {
    // One f_code per direction in MPEG-1: both components use the larger.
    for (int k = 0; k < 4; ++k) {
      t_MotionData &e = motion[k];
      // Only the codes are raised to the larger one; the search ranges stay as they were.
      int f = e.forw_hor_f_code > e.forw_vert_f_code ? e.forw_hor_f_code : e.forw_vert_f_code;
      e.forw_hor_f_code = e.forw_vert_f_code = f;
      int b = e.back_hor_f_code > e.back_vert_f_code ? e.back_hor_f_code : e.back_vert_f_code;
      e.back_hor_f_code = e.back_vert_f_code = b;
    }
  }
}

// ---- Init ----

void CM2VEncCore::FreeClipTable() {
  s_ClipBlock.reset();
  ClipTable = nullptr;
}

// Puts the core back to its defaults. They land in params, and a COMMIT is still needed to check
// them and copy them to the committed record.
void CM2VEncCore::Init(int video_standard) {
  InitKernelDispatch();
  InitDctBasis();
  InitIdctClip();
  pMbInfo = nullptr;
  me_threshold_factor = 3;

  FreeClipTable();
  // The allocation does not throw; a failure is reported and leaves ClipTable null for the caller
  // to test.
  s_ClipBlock.reset(new (std::nothrow) uint8_t[1024]);
  if (!s_ClipBlock) {
    ReportError(0, "malloc failed\n");
  } else {
    // The shifted pointer accepts indexes -384 to 639 without a branch: -5 reads 0, 300 reads 255.
    // An index beyond these ends leaves the block.
    ClipTable = s_ClipBlock.get() + 384;
    for (int i = -384; i < 640; ++i) ClipTable[i] = (uint8_t)(i < 0 ? 0 : (i > 255 ? 255 : i));
  }

  std::memset(&params, 0, sizeof params);
  t_Params &p = params;
  // The largest int stands for a recording without a set end.
  p.frame_count = 0x7fffffff;
  p.first_frame = 0;
  p.first_time_code = 0;
  p.gop_size = video_standard == 2 ? 15 : 12;
  p.ref_distance = 3;
  p.mpeg1 = 0;
  p.field_pictures = 0;
  p.horizontal_size = 352;
  p.vertical_size = 240;
  p.aspect_ratio_information = 2;
  p.frame_rate_code = video_standard == 2 ? 4 : 3;
  // Zero asks the commit to choose a rate from the picture size.
  p.bit_rate = 0;
  p.bit_rate_max = 0;
  p.rate_mode = 0;
  p.vbv_buffer_size = 112;
  p.constrained_parameters_flag = 1;
  p.load_intra_matrix = 0;
  p.load_non_intra_matrix = 0;
  // An unloaded matrix is copied unchanged at commit, so the default must already be in the block
  // layout the kernels use.
  p.intra_matrix = TransposedBlocks(cpu_features) ? DefaultIntraMatrixT : DefaultIntraMatrix;
  p.non_intra_matrix = DefaultNonIntraMatrix;
  p.repeat_sequence_header = 1;
  p.profile = 4;
  // Level 0 is not one of the defined levels 4, 6, 8 and 10, so no level limits apply until a
  // level is set.
  p.level = 0;
  p.progressive_sequence = 1;
  p.chroma_format = 1;
  p.low_delay = 0;
  p.video_format = video_standard;
  p.display_horizontal_size = DisplayWidth(352, 2);
  p.display_vertical_size = 240;
  p.intra_dc_precision = 0;
  p.top_field_first = 1;
  for (int t = 0; t < 3; ++t) {
    p.frame_pred_frame_dct[t] = 1;
    p.qscale_tab[t] = 1;
    p.intravlc_tab[t] = t == 0 ? 1 : 0;
    p.altscan_tab[t] = 0;
  }
  p.repeat_first_field = 0;
  p.progressive_frame = 1;
  p.search_h = 8;
  p.search_v = 8;
  p.gop_layout = 0;

  bIntraOnly = 0;
  bSearchSource = 0;
  frame_rate_x100 = RateX100(p.frame_rate_code);
}

// ---- parameter ids ----

// MPEG-1 carries the pel aspect of the video format in place of the aspect
// ratio of the picture.
static int AspectCode(const t_Params &p) {
  static const int pel525[5] = {0, 1, 12, 6, 2};
  static const int pel625[5] = {0, 1, 8, 3, 2};
  const int a = p.aspect_ratio_information;
  // The guard also protects the table index. MPEG-2 codes pass unchanged; for MPEG-1, aspect code
  // 2 becomes 12 with video format 2 and 8 with other formats.
  if (!p.mpeg1 || a < 1 || a > 4) return a;
  return p.video_format == 2 ? pel525[a] : pel625[a];
}

// Sequence headers carry the rate in units of 400 bit/s. The remainder is dropped toward zero:
// 1500100 becomes 1500000.
static int RoundTo400(intptr_t v) {
  int64_t x = (int64_t)v;
  if (x > INT_MAX) x = INT_MAX;
  if (x < INT_MIN) x = INT_MIN;
  return (int)(x - x % 400);
}

static int ClampInt(intptr_t v) {
  int64_t x = (int64_t)v;
  if (x > INT_MAX) return INT_MAX;
  if (x < INT_MIN) return INT_MIN;
  return (int)x;
}

// Most ids just store into params, and the values take effect at COMMIT. Out-of-range values for
// ids such as GOP size are ignored with a result of 0, so 0 does not prove that a value was taken;
// -1 means an unknown id, a negative width or a refused commit.
int CM2VEncCore::CoreSetParam(int id, intptr_t value) {
  t_Params &p = params;
  // The matrix ids carry a pointer and must use value itself, since this clamped copy could cut
  // it.
  const int v = ClampInt(value);
  switch (id) {
  // The order matters: motion ranges need the final reference distance, the checks read and lower
  // the motion data, and only the checked record is copied to seq.
  case M2VENC_PARAM_COMMIT: {
    // 1. GOP structure.
    if (p.gop_size < 1) p.gop_size = 1;
    if (p.gop_size > 20) p.gop_size = 20;
    if (p.ref_distance < 1) p.ref_distance = 1;
    if (p.ref_distance > 4) p.ref_distance = 4;
    // The distance must divide the GOP size. A GOP of 15 with distance 4 steps down to 3; the loop
    // ends because 1 divides everything.
    if (p.ref_distance > p.gop_size) p.ref_distance = p.gop_size;
    while (p.gop_size % p.ref_distance) p.ref_distance--;
    // 2.
    int intra_only = (p.ref_distance == 1 && p.gop_size == 1);
    // 3. Bit rates.
    if (p.bit_rate == 0) {
      // For 352x240 this is 2400 * 1024 = 2457600, already a multiple of 400.
      int64_t r = (int64_t)DefaultBitRate(p.horizontal_size, p.vertical_size, intra_only) * 1024;
      p.bit_rate = RoundTo400((intptr_t)(r > INT_MAX ? INT_MAX : r));
      // When the rate is chosen here, a maximum set earlier is replaced too; with an explicit rate
      // only a zero maximum is filled in.
      p.bit_rate_max = DefaultMaxBitRate(p.bit_rate);
    } else if (p.bit_rate_max == 0) {
      p.bit_rate_max = DefaultMaxBitRate(p.bit_rate);
    }
    // 4.
    SetMotionData(motion_data, p.search_h, p.search_v, p.ref_distance);
    // 5.
    CheckParams(&p);
    // 6. Committed state: the checked record, then what differs from it.
    static_cast<t_Params &>(seq) = p;
    // The translated code goes to seq alone. Stored in params, it would be translated a second
    // time by the next commit.
    seq.aspect_ratio_information = AspectCode(p);
    // The committed record keeps no pointer to the caller's arrays; the values live in the arrays
    // behind intra_q and inter_q.
    seq.intra_matrix = seq.non_intra_matrix = nullptr;
    seq.gop_layout = p.gop_layout != 0 ? 1 : 0;
    seq.frame_rate_x100 = RateX100(p.frame_rate_code);
    // Modes 0 to 2 give 0, and from 3 on the value is one less than the mode, so mode 3 gives 2.
    seq.fixed_quantiser = ((unsigned)p.rate_mode >= 3u) ? p.rate_mode - 1 : 0;
    seq.color_primaries = seq.transfer_characteristics = (p.video_format == 1 || p.video_format == 3) ? 5 : 4;
    seq.matrix_coefficients = 5;
    seq.bIntraOnly = (M == 1 && N == 1);
    seq.bSearchSource = (N <= 6);
    // 7. Matrices.
    if (!intra_q || !inter_q || !chroma_intra_q || !chroma_inter_q) PointMatrices();
    CommitMatrix(intra_q, p.load_intra_matrix, p.intra_matrix, true);
    CommitMatrix(inter_q, p.load_non_intra_matrix, p.non_intra_matrix, false);
    // Chroma has its own storage but the same values, so these copies must follow the luma
    // commits.
    std::memcpy(chroma_intra_q, intra_q, 64 * sizeof(uint16_t));
    std::memcpy(chroma_inter_q, inter_q, 64 * sizeof(uint16_t));
    // 8.
    if (TransposedBlocks(cpu_features)) BuildQuantTables();
    // The committed values stay for inspection, but a stream that could not
    // be written truthfully is not started.
    return CommitRefusal(&p) ? -1 : 0;
  }
  case M2VENC_PARAM_WIDTH:
    if (v < 0) return -1;
    // Rounded down to whole macroblocks: 725 becomes 720. MPEG-1 keeps the unrounded value as its
    // display width.
    p.horizontal_size = v & ~15;
    p.display_horizontal_size =
        p.mpeg1 ? v : DisplayWidth(p.horizontal_size, p.aspect_ratio_information);
    return 0;
  case M2VENC_PARAM_HEIGHT: {
    // A negative height counts by its size, so -240 is 240. INT_MIN has no positive int and
    // becomes INT_MAX, which the commit then refuses.
    int a = v == INT_MIN ? INT_MAX : (v < 0 ? -v : v);
    p.vertical_size = a;
    p.display_vertical_size = a;
    return 0;
  }
  case M2VENC_PARAM_FRAME_RATE_CODE:
    if (v >= 1 && v <= 8) p.frame_rate_code = v;
    return 0;
  case M2VENC_PARAM_ASPECT_RATIO:
    if (v >= 1 && v <= 4) {
      p.aspect_ratio_information = v;
      // WIDTH computes this as well, so for MPEG-2 the two ids may come in either order.
      if (!p.mpeg1) p.display_horizontal_size = DisplayWidth(p.horizontal_size, v);
    }
    return 0;
  case M2VENC_PARAM_VIDEO_FORMAT:
    if (v >= 0 && v <= 5) p.video_format = v;
    return 0;
  case M2VENC_PARAM_MPEG2:
    p.mpeg1 = (v == 0);
    // MPEG-1 has progressive frames only. This call in turn sets the progressive frame flag; going
    // back to MPEG-2 later does not undo either.
    if (p.mpeg1) CoreSetParam(M2VENC_PARAM_PROGRESSIVE_SEQ, 1);
    return 0;
  case M2VENC_PARAM_BIT_RATE:
    p.bit_rate = RoundTo400(value);
    return 0;
  case M2VENC_PARAM_REPEAT_SEQ_HEADER:
    p.repeat_sequence_header = (v != 0);
    return 0;
  case M2VENC_PARAM_GOP_SIZE:
    if (v >= 1 && v <= 20) p.gop_size = v;
    return 0;
  case M2VENC_PARAM_REF_DISTANCE:
    if (v >= 1 && v <= 4) p.ref_distance = v;
    return 0;
  case M2VENC_PARAM_SEARCH_H:
    // Stored as given; SetMotionData limits the range at commit.
    p.search_h = v;
    return 0;
  case M2VENC_PARAM_SEARCH_V:
    p.search_v = v;
    return 0;
  case M2VENC_PARAM_MAX_BIT_RATE:
    p.bit_rate_max = RoundTo400(value);
    return 0;
  case M2VENC_PARAM_RATE_MODE:
    p.rate_mode = v;
    return 0;
  case M2VENC_PARAM_VBV_BUFFER_SIZE:
    // Zero keeps the present size.
    if (v != 0) p.vbv_buffer_size = v;
    return 0;
  case M2VENC_PARAM_GOP_LAYOUT:
    p.gop_layout = v;
    return 0;
  case M2VENC_PARAM_LEVEL:
    p.level = v;
    return 0;
  case M2VENC_PARAM_PROGRESSIVE_SEQ:
    p.progressive_sequence = (v != 0);
    if (p.progressive_sequence) CoreSetParam(M2VENC_PARAM_PROGRESSIVE_FRAME, 1);
    return 0;
  case M2VENC_PARAM_PROGRESSIVE_FRAME:
    p.progressive_frame = (v != 0);
    // A progressive frame rules out field pictures and field prediction, so the dependent flags
    // are forced. Clearing the flag later does not bring their old values back.
    if (p.progressive_frame) {
      p.field_pictures = 0;
      p.repeat_first_field = 0;
      p.top_field_first = 0;
      for (int t = 0; t < 3; ++t) p.frame_pred_frame_dct[t] = 1;
    }
    return 0;
  case M2VENC_PARAM_FRAME_PICTURES:
    p.field_pictures = (v == 0);
    // The opposite case: field pictures cannot be progressive, so both progressive flags and
    // frame-only prediction are switched off.
    if (p.field_pictures) {
      p.progressive_sequence = 0;
      p.progressive_frame = 0;
      for (int t = 0; t < 3; ++t) p.frame_pred_frame_dct[t] = 0;
    }
    return 0;
  case M2VENC_PARAM_FRAME_COUNT:
    p.frame_count = v;
    return 0;
  case M2VENC_PARAM_FIRST_FRAME:
    p.first_frame = v;
    return 0;
  case M2VENC_PARAM_INTRA_MATRIX:
    // Only the pointer is kept, so the caller's 64 values must stay valid through each later
    // COMMIT that reads them.
    p.intra_matrix = reinterpret_cast<const uint16_t *>(value);
    p.load_intra_matrix = 1;
    return 0;
  case M2VENC_PARAM_NONINTRA_MATRIX:
    p.non_intra_matrix = reinterpret_cast<const uint16_t *>(value);
    p.load_non_intra_matrix = 1;
    return 0;
  default:
    return -1;
  }
}

// Answers for the few listed ids and gives -1 for the rest, leaving value untouched.
int CM2VEncCore::CoreGetParam(int id, int *value) {
  if (!value) return -1;
  switch (id) {
  case M2VENC_PARAM_FRAME_RATE_CODE: *value = frame_rate_code; return 0;
  case M2VENC_PARAM_VIDEO_FORMAT: *value = video_format; return 0;
  case M2VENC_PARAM_GOP_SIZE: *value = N; return 0;
  case M2VENC_PARAM_REF_DISTANCE: *value = M; return 0;
  case M2VENC_PARAM_LEVEL: *value = level; return 0;
  // This counter and the frame count are loaded atomically, so polling from another thread gets
  // whole values.
  case M2VENC_PARAM_FRAMES_DONE: *value = __atomic_load_n(&frames_encoded, __ATOMIC_ACQUIRE); return 0;
  case M2VENC_PARAM_FRAME_COUNT: *value = __atomic_load_n(&frame_count, __ATOMIC_ACQUIRE); return 0;
  default: return -1;
  }
}

// ---- checks ----

// Values a stream cannot carry: a size its header fields cannot hold (they
// would be written as 0 or cut), and a constant rate whose bits per picture
// exceed the video buffer, which no decoder's buffer can follow.
int CM2VEncCore::CommitRefusal(const t_Params *p) {
  // Both tests run even if the first fails, so one commit reports every reason for refusal.
  int refused = 0;
  const int limit = 4095; // MPEG-2 as MPEG-1: no level goes past 1920, and 4096 has no 12-bit value
  if (p->horizontal_size < 1 || p->horizontal_size > limit || p->vertical_size < 1 || p->vertical_size > limit) {
    std::snprintf(s_Message, sizeof s_Message, "picture size %dx%d cannot be carried by the %s sequence header (1..%d)",
                  p->horizontal_size, p->vertical_size, p->mpeg1 ? "MPEG-1" : "MPEG-2", limit);
    ReportError(0, s_Message);
    refused = 1;
  }
  // Only rate mode 0 is tested.
  if (p->rate_mode == 0 && p->bit_rate > 0) {
    int64_t num = 25, den = 1;
    static const int kNum[9] = {25, 24000, 24, 25, 30000, 30, 50, 60000, 60};
    static const int kDen[9] = {1, 1001, 1, 1, 1001, 1, 1, 1001, 1};
    // Exact fractions avoid the error of a rounded rate; a code outside 1 to 8 falls back to 25
    // frames per second.
    if (p->frame_rate_code >= 1 && p->frame_rate_code <= 8) num = kNum[p->frame_rate_code], den = kDen[p->frame_rate_code];
    // Rounded up: 2457600 bit/s at 30000/1001 gives 82001.92, so 82002 bits. The default buffer of
    // 112 units of 16384 bits holds 1835008.
    const int64_t per_picture = ((int64_t)p->bit_rate * den + num - 1) / num;
    const int64_t buffer = (int64_t)p->vbv_buffer_size * 16384;
    if (per_picture > buffer) {
      std::snprintf(s_Message, sizeof s_Message,
                    "bit_rate %d bit/s brings %lld bits per picture, more than the video buffer holds (%lld bits)",
                    p->bit_rate, (long long)per_picture, (long long)buffer);
      ReportError(0, s_Message);
      refused = 1;
    }
  }
  return refused;
}

// Reports without stopping, and corrects nothing but an odd height. Sizes the headers cannot carry
// are turned down later by CommitRefusal.
void CM2VEncCore::RangeChecks(t_Params *p) {
  if (p->horizontal_size < 1 || p->horizontal_size > 16383)
    ReportError(0, "horizontal_size must be between 1 and 16383");
  if (p->mpeg1 && p->horizontal_size > 4095)
    ReportError(0, "horizontal_size must be less than 4096 (MPEG-1)");
  // The low 12 bits go into a field that must not be zero. A width of 0 is caught here as well as
  // above.
  if ((p->horizontal_size & 4095) == 0)
    ReportError(0, "horizontal_size must not be a multiple of 4096");
  if (p->vertical_size < 1 || p->vertical_size > 16383)
    ReportError(0, "vertical_size must be between 1 and 16383");
  if (p->mpeg1 && p->vertical_size > 4095)
    ReportError(0, "vertical size must be less than 4096 (MPEG-1)");
  if ((p->vertical_size & 4095) == 0)
    ReportError(0, "vertical_size must not be a multiple of 4096");
  if (p->chroma_format == 1 && (p->vertical_size & 1)) {
    ReportError(2, "vertical_size must be a even (4:2:0)");
    // 4:2:0 chroma has one line for two luma lines, so 481 becomes 480.
    p->vertical_size -= 1;
  }
  if (p->bit_rate <= 0) ReportError(2, "bit_rate must be positive");
  if (p->bit_rate_max <= 0) ReportError(2, "bit_rate_max must be positive");
  // 262143 is the largest value of an 18-bit field counting units of 400 bit/s.
  if (p->mpeg1 && p->bit_rate / 400 > 262143)
    ReportError(2, "bit_rate must be less than 104 Mbit/s (MPEG-1)");
  if (p->vbv_buffer_size < 1 || p->vbv_buffer_size > 262143)
    ReportError(2, "vbv_buffer_size must be in range 1..(2^18-1)");
  if (p->mpeg1 && p->vbv_buffer_size >= 1024)
    ReportError(2, "vbv_buffer_size must be less than 1024 (MPEG-1)");
  if (p->video_format < 0 || p->video_format > 4)
    ReportError(2, "video_format must be in range 0...4");
  if (p->display_horizontal_size < 0 || p->display_horizontal_size > 16383)
    ReportError(1, "display_horizontal_size must be in range 0...16383");
  if (p->display_vertical_size < 0 || p->display_vertical_size > 16383)
    ReportError(1, "display_vertical_size must be in range 0...16383");
}

// max_frc is the highest frame_rate_code, max_bit_rate is in Mbit/s, and max_vbv uses the units of
// vbv_buffer_size.
struct t_LevelLimits {
  int max_h_fcode, max_v_fcode, max_width, max_height, max_frc;
  int64_t max_sample_rate;
  int max_bit_rate, max_vbv;
};
// Rows stand for levels 4, 6, 8 and 10 in that order; the lookup (level - 4) / 2 depends on it, so
// level 8 reads row 2.
static const t_LevelLimits kLevels[4] = {
    {9, 5, 1920, 1152, 8, 62668800, 80, 597},
    {9, 5, 1440, 1152, 8, 47001600, 60, 448},
    {8, 5, 720, 576, 5, 10368000, 15, 112},
    {7, 4, 352, 288, 5, 3041280, 4, 29},
};

// Compares the record and the motion data with the level's row. Most excesses are lowered to the
// limit; frame rate and sample rate are only reported.
void CM2VEncCore::ProfileLevelChecks(t_Params *p) {
  if (p->level < 0 || p->level > 15) {
    ReportError(1, "level must be between 0 and 15");
    p->level = 8;
  }
  const bool defined = p->level == 4 || p->level == 6 || p->level == 8 || p->level == 10;
  if (!defined) ReportError(2, "undefined Level");
  if (p->vertical_size > 480 && p->frame_rate_code != 3)
    ReportError(2, "Main Profile or Simple Profile: PAL must be of 25 Hz");
  // An undefined level has no row of limits: the limit tests are skipped.
  if (!defined) return;
  const t_LevelLimits &L = kLevels[(p->level - 4) / 2];
  if (p->frame_rate_code > L.max_frc)
    ReportError(1, "Frame rate greater than permitted in specified Level");
  // Only the first m motion entries are checked; with distance 1 that is entry 0.
  int m = p->ref_distance < 1 ? 1 : (p->ref_distance > 4 ? 4 : p->ref_distance);
  for (int k = 0; k < m; ++k) {
    t_MotionData &e = motion_data[k];
    if (e.forw_hor_f_code > L.max_h_fcode) {
      ReportError(2, "forward horizontal f_code greater than permitted in specified Level");
      e.forw_hor_f_code = L.max_h_fcode;
      // The range shrinks with its code, or the search could find vectors the code cannot express.
      // A limit of 7 gives a range of 511.
      e.sxf = (4 << L.max_h_fcode) - 1;
    }
    if (e.forw_vert_f_code > L.max_v_fcode) {
      ReportError(2, "forward vertical f_code greater than permitted in specified Level");
      e.forw_vert_f_code = L.max_v_fcode;
      e.syf = (4 << L.max_v_fcode) - 1;
    }
    // Entry 0 has no backward search to limit.
    if (k > 0) {
      if (e.back_hor_f_code > L.max_h_fcode) {
        ReportError(2, "backward horizontal f_code greater than permitted in specified Level");
        e.back_hor_f_code = L.max_h_fcode;
        e.sxb = (4 << L.max_h_fcode) - 1;
      }
      if (e.back_vert_f_code > L.max_v_fcode) {
        ReportError(2, "backward vertical f_code greater than permitted in specified Level");
        e.back_vert_f_code = L.max_v_fcode;
        e.syb = (4 << L.max_v_fcode) - 1;
      }
    }
  }
  if (p->horizontal_size > L.max_width) {
    ReportError(1, "Horizontal size is greater than permitted in specified Level");
    p->horizontal_size = L.max_width;
  }
  if (p->vertical_size > L.max_height) {
    ReportError(1, "Vertical size is greater than permitted in specified Level");
    p->vertical_size = L.max_height;
  }
  // Rounded up to whole frames: 2997 counts as 30. 720x480 then needs 10368000 samples per second,
  // exactly what level 8 permits.
  int64_t fps = (RateX100(p->frame_rate_code) + 99) / 100;
  if (fps * p->horizontal_size * p->vertical_size > L.max_sample_rate)
    ReportError(1, "Sample rate is greater than permitted in specified Level");
  const int limit = L.max_bit_rate * 1000000;
  if (p->bit_rate > limit) {
    ReportError(2, "Bit rate is greater than permitted in specified Level");
    p->bit_rate = limit;
  }
  if (p->bit_rate_max > limit) {
    ReportError(2, "Max bit rate is greater than permitted in specified Level");
    p->bit_rate_max = limit;
  }
  if (p->vbv_buffer_size > L.max_vbv) {
    ReportError(2, "vbv_buffer_size exceeds level limit");
    p->vbv_buffer_size = L.max_vbv;
  }
}

// Runs the range checks first, then settles what the chosen standard allows. It changes the record
// in place, so the commit copies corrected values.
void CM2VEncCore::CheckParams(t_Params *p) {
  RangeChecks(p);
  static const char kClearCpf[] = "setting constrained_parameters_flag = 0";
  const int m = p->ref_distance < 1 ? 1 : (p->ref_distance > 4 ? 4 : p->ref_distance);
  if (p->mpeg1 && p->constrained_parameters_flag) {
    // 352x240 has 22 * 15 = 330 macroblocks, and 30 frames per second make 9900, just within the
    // limit.
    const int64_t mbs = (int64_t)((p->horizontal_size + 15) / 16) * ((p->vertical_size + 15) / 16);
    const int x100 = RateX100(p->frame_rate_code);
    const int64_t fps = (x100 + 99) / 100;
    // Exceeding a single limit clears the flag, but the larger value is kept. The default video
    // buffer of 112 is already above the 20 allowed here.
    if (p->horizontal_size > 768 || p->vertical_size > 576 || mbs > 396 || fps * mbs > 9900 ||
        x100 > 3000 || p->bit_rate > 1856000 || p->vbv_buffer_size > 20) {
      ReportError(2, kClearCpf);
      p->constrained_parameters_flag = 0;
    }
    if (p->constrained_parameters_flag) {
      for (int k = 0; k < m; ++k) {
        const t_MotionData &e = motion_data[k];
        // Backward codes count only from entry 1 on, as entry 0 has no backward search.
        if (e.forw_hor_f_code > 4 || e.forw_vert_f_code > 4 ||
            (k > 0 && (e.back_hor_f_code > 4 || e.back_vert_f_code > 4))) {
          ReportError(2, kClearCpf);
          p->constrained_parameters_flag = 0;
          break;
        }
      }
    }
  }
  if (!p->mpeg1) ProfileLevelChecks(p);
  if (p->mpeg1) {
    for (int i = 0; i < 3; ++i)
      if (p->qscale_tab[i]) {
        std::snprintf(s_Message, sizeof s_Message, "setting qscale_tab[%d] = 0", i);
        ReportError(2, s_Message);
        p->qscale_tab[i] = 0;
      }
    for (int i = 0; i < 3; ++i)
      if (p->intravlc_tab[i]) {
        std::snprintf(s_Message, sizeof s_Message, "setting intravlc_tab[%d] = 0", i);
        ReportError(2, s_Message);
        p->intravlc_tab[i] = 0;
      }
  }
  // Init starts with the flag set, so the first MPEG-2 commit reports this and clears it.
  if (!p->mpeg1 && p->constrained_parameters_flag) {
    ReportError(2, kClearCpf);
    p->constrained_parameters_flag = 0;
  }
  // A constrained MPEG-1 stream must have a constant rate, so other rate modes clear the flag.
  if (p->mpeg1 && p->rate_mode != 0 && p->constrained_parameters_flag) {
    ReportError(2, kClearCpf);
    p->constrained_parameters_flag = 0;
  }
}

// A caller's matrix comes in the standard's natural order (row v, column u at
// 8v + u), whatever the processor, so that one matrix gives one stream on
// both arithmetic paths. The committed copy is in the layout of the path's
// coefficient blocks: transposed with MMX. Values outside 1..255 cannot be
// carried by the sequence header (0 is forbidden) and are clamped; the intra
// DC entry, which the quantisers never read, must be 8 in the stream. The
// defaults are already in the path's layout and are copied as they stand.
void CM2VEncCore::CommitMatrix(uint16_t *dst, int loaded, const uint16_t *src, bool intra) {
  const bool transposed = TransposedBlocks(cpu_features);
  if (!loaded) {
    if (!src) src = intra ? (transposed ? DefaultIntraMatrixT : DefaultIntraMatrix) : DefaultNonIntraMatrix;
    std::memcpy(dst, src, 64 * sizeof(uint16_t));
    return;
  }
  // Corrections are made in a local copy, so the caller's array is not altered.
  uint16_t m[64];
  // A loaded null pointer stands for the default matrix.
  std::memcpy(m, src ? src : (intra ? DefaultIntraMatrix : DefaultNonIntraMatrix), sizeof m);
  int changed = ValidateMatrix(m);
  if (intra && m[0] != 8) m[0] = 8, changed++;
  if (changed) {
    std::snprintf(s_Message, sizeof s_Message, "%s matrix: %d value(s) brought into the range the stream allows",
                  intra ? "intra" : "non-intra", changed);
    ReportError(2, s_Message);
  }
  // With transposed blocks, i = 1 reads m[8], the first entry of the second row.
  for (int i = 0; i < 64; ++i) dst[i] = transposed ? m[8 * (i % 8) + i / 8] : m[i];
}

void CM2VEncCore::PointMatrices() {
  intra_q = s_IntraQ;
  inter_q = s_InterQ;
  chroma_intra_q = s_ChromaIntraQ;
  chroma_inter_q = s_ChromaInterQ;
}

// The fixed-point quantiser tables follow the committed matrices. Weak, so
// that a core-level definition next to the quantisers takes its place.
__attribute__((weak)) void CM2VEncCore::BuildQuantTables() {
  BuildQuantTablesFor(inter_q, load_intra_matrix, load_non_intra_matrix, mpeg1);
}

// ---- derived sequence values ----

void CM2VEncCore::ComputeSequenceValues() {
  mb_width = (horizontal_size + 15) / 16;
  // Interlaced sequences need an even number of macroblock rows, so that each field has whole
  // rows. Height 240 gives 15 rows when progressive, otherwise 2 * (271 / 32) = 16.
  mb_height = progressive_sequence ? (vertical_size + 15) / 16 : 2 * ((vertical_size + 31) / 32);
  coded_width = 16 * mb_width;
  coded_height = 16 * mb_height;
  // A field picture codes half the lines of the frame, and the row count below is halved to match.
  height2 = field_pictures ? coded_height >> 1 : coded_height;
  mb_height2 = field_pictures ? mb_height >> 1 : mb_height;
  // Four luma blocks plus two, four or eight chroma blocks per macroblock.
  block_count = chroma_format == 3 ? 12 : (chroma_format == 2 ? 8 : 6);
}
