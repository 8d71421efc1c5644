#pragma once
// Process-wide core of the MPEG-2 video encoder: the pending parameter
// record, the committed sequence state every coding stage reads, the motion
// search record, the per-picture state, the reference frames and the encode
// thread. Only one encoder may be open in a process at a time, so all of it
// is static.
//
// Who defines what (all three video engineers code against this header):
//  - V1: m2venccore.cpp (Init, CoreSetParam/CoreGetParam, commit, checks,
//        ReportError, DisplayWidth, FCodeForRange, DefaultBitRate,
//        SetMotionData, the committed state, the per-picture state, the
//        matrices' storage and default matrices), dispatch.cpp, headers.cpp,
//        encthread.cpp, the bit-writer wrappers.
//  - V2: picture.* (CodePicture, EncodePicture, EncodeRepeatedPicture,
//        worker thread, mbinfo use), ratectl.* (Rc*), quant.* (BuildQuantTables),
//        dct.* (InitDctBasis, InitIdctClip, InitBlockBuffer), vlc.*
//        (ScanOrder tables, SelectCoefTable).
//  - V3: motion.* (MotionInit, MotionFree, the threshold factor),
//        line21data.* / putline21.* (Line21Create, Line21Delete,
//        PutLine21UserData, CM2VEnc::PutLine21Data/ClearLine21Data).
// A stage keeps its private state in its own files; ask V1 when something
// must become a core member here.
#include <cstddef>
#include <cstdint>

#include "mpegsys/SQueueT.h"
#include "videoenc/m2venc.h"

class CM2VFrame;
class CVdst;
class CLinuxThread;
class CLine21Data;

// Picture coding types and structures.
enum { I_TYPE = 1, P_TYPE = 2, B_TYPE = 3 };
enum { TOP_FIELD = 1, BOTTOM_FIELD = 2, FRAME_PICTURE = 3 };
// Macroblock type bits and motion types.
enum { MB_INTRA = 1, MB_PATTERN = 2, MB_BACKWARD = 4, MB_FORWARD = 8, MB_QUANT = 16 };
enum { MC_FIELD = 1, MC_FRAME = 2, MC_16X8 = 2, MC_DMV = 3 };

// One macroblock of the picture being coded; 22 signed 32-bit fields.
struct mbinfo {
  int mb_type;
  int motion_type;
  int dct_type;
  int mquant;
  int cbp;
  int skipped;
  int MV[2][2][2];       // [first/second][forward/backward][horizontal/vertical]
  int mv_field_sel[2][2]; // [first/second][forward/backward]: 0 top, 1 bottom
  int dmvector[2];
  int dist;
  int dist2; // kept for its place in the record; no stage reads it
};
static_assert(sizeof(mbinfo) == 22 * 4, "mbinfo holds 22 words");

// Motion search data: entry 0 for P pictures, entry k (1..M-1) for the B
// picture at distance k after its forward reference.
struct t_MotionData {
  int forw_hor_f_code;
  int forw_vert_f_code;
  int sxf; // forward horizontal search range, pixels
  int syf;
  int back_hor_f_code;
  int back_vert_f_code;
  int sxb;
  int syb;
};

// The pending parameter record, filled one id at a time.
struct t_Params {
  int frame_count;
  int first_frame;
  int first_time_code;
  int gop_size;     // N
  int ref_distance; // M
  int mpeg1;
  int field_pictures;
  int horizontal_size;
  int vertical_size;
  int aspect_ratio_information;
  int frame_rate_code;
  int bit_rate;
  int bit_rate_max;
  int rate_mode;
  int vbv_buffer_size;
  int constrained_parameters_flag;
  int load_intra_matrix;
  int load_non_intra_matrix;
  const uint16_t *intra_matrix;
  const uint16_t *non_intra_matrix;
  int repeat_sequence_header;
  int profile;
  int level;
  int progressive_sequence;
  int chroma_format;
  int low_delay;
  int video_format;
  int display_horizontal_size;
  int display_vertical_size;
  int intra_dc_precision;
  int top_field_first;
  int frame_pred_frame_dct[3]; // per picture type I, P, B
  int qscale_tab[3];
  int intravlc_tab[3];
  int altscan_tab[3];
  int repeat_first_field;
  int progressive_frame;
  int search_h;
  int search_v;
  int gop_layout;
};

// The committed record: the pending record as the commit checked it, with
// the aspect code (MPEG-1: the pel_aspect_ratio code) in place of the aspect
// ratio, the GOP layout as a flag, no matrix pointers (the committed matrices
// are copies), and the values the commit derives.
struct t_Sequence : t_Params {
  int frame_rate_x100;  // frames per second x 100, truncated
  int fixed_quantiser;  // rate modes 3 and above: rate_mode - 1, else 0
  int color_primaries, transfer_characteristics, matrix_coefficients;
  int bIntraOnly;       // N = M = 1: every picture intra
  int bSearchSource;    // N <= 6: predict from the input pictures
};

// Default matrices, raster order; the transposed intra copy goes with the
// fixed-point (MMX) transform layout.
extern const uint16_t DefaultIntraMatrix[64];
extern const uint16_t DefaultIntraMatrixT[64];
extern const uint16_t DefaultNonIntraMatrix[64];

// Scan orders [alternate][transposed]: entry n is the block index of the
// n-th coefficient. Defined with the coefficient code tables (V2).
extern const uint8_t ScanOrder[2][2][64];

class CM2VEncCore {
public:
  // ---- parameters, defaults, commit (m2venccore.cpp) ----
  static void Init(int video_standard);
  static int CoreSetParam(int id, intptr_t value); // pointer-sized for 0x86/0x87
  static int CoreGetParam(int id, int *value);
  static void ReportError(int level, const char *text);
  static int DisplayWidth(int width, int aspect);
  static int FCodeForRange(int range);
  static int DefaultBitRate(int width, int height, int intra_only);
  static int DefaultMaxBitRate(int bit_rate);
  static void SetMotionData(t_MotionData *motion, int search_h, int search_v, int M);
  static void CheckParams(t_Params *p);
  static void RangeChecks(t_Params *p);
  static void ProfileLevelChecks(t_Params *p);
  // Non-zero, with a critical report, when the committed values cannot make
  // a truthful stream; the commit then returns -1 and Start fails.
  static int CommitRefusal(const t_Params *p);
  static void ComputeSequenceValues(); // derived values after the commit
  static void FreeClipTable();
  // Test-only observer of every report, printed or not; null in normal use.
  static void (*pfnReportObserver)(int level, const char *text);

  static t_Params params; // pending record

  // ---- committed sequence state ----
  // The commit copies the checked record whole into `seq` and adds what it
  // derives; every stage reads the committed values through the names
  // below, which are the record's fields (the GOP size and reference
  // distance as N and M). A parameter set while encoding changes `params`
  // only, never what the running stages read.
  static inline t_Sequence seq{};
  static constexpr int &frame_count = seq.frame_count; // lowered by the encode thread at the end of input
  static constexpr int &first_frame = seq.first_frame;
  static constexpr int &first_time_code = seq.first_time_code;
  static constexpr int &N = seq.gop_size;
  static constexpr int &M = seq.ref_distance;
  static constexpr int &mpeg1 = seq.mpeg1;
  static constexpr int &field_pictures = seq.field_pictures;
  static constexpr int &horizontal_size = seq.horizontal_size;
  static constexpr int &vertical_size = seq.vertical_size;
  static constexpr int &aspect_ratio_information = seq.aspect_ratio_information; // MPEG-1: pel_aspect_ratio
  static constexpr int &frame_rate_code = seq.frame_rate_code;
  static constexpr int &frame_rate_x100 = seq.frame_rate_x100;
  static constexpr int &bit_rate = seq.bit_rate;
  static constexpr int &bit_rate_max = seq.bit_rate_max;
  static constexpr int &rate_mode = seq.rate_mode;
  static constexpr int &fixed_quantiser = seq.fixed_quantiser;
  static constexpr int &vbv_buffer_size = seq.vbv_buffer_size;
  static constexpr int &constrained_parameters_flag = seq.constrained_parameters_flag;
  static constexpr int &load_intra_matrix = seq.load_intra_matrix;
  static constexpr int &load_non_intra_matrix = seq.load_non_intra_matrix;
  static constexpr int &repeat_sequence_header = seq.repeat_sequence_header;
  static constexpr int &profile = seq.profile;
  static constexpr int &level = seq.level;
  static constexpr int &progressive_sequence = seq.progressive_sequence;
  static constexpr int &chroma_format = seq.chroma_format;
  static constexpr int &low_delay = seq.low_delay;
  static constexpr int &video_format = seq.video_format;
  static constexpr int &color_primaries = seq.color_primaries;
  static constexpr int &transfer_characteristics = seq.transfer_characteristics;
  static constexpr int &matrix_coefficients = seq.matrix_coefficients;
  static constexpr int &display_horizontal_size = seq.display_horizontal_size;
  static constexpr int &display_vertical_size = seq.display_vertical_size;
  static constexpr int &intra_dc_precision = seq.intra_dc_precision;
  static constexpr int &top_field_first = seq.top_field_first;
  static constexpr int (&frame_pred_frame_dct)[3] = seq.frame_pred_frame_dct;
  static constexpr int (&qscale_tab)[3] = seq.qscale_tab;
  static constexpr int (&intravlc_tab)[3] = seq.intravlc_tab;
  static constexpr int (&altscan_tab)[3] = seq.altscan_tab;
  static constexpr int &repeat_first_field = seq.repeat_first_field;
  static constexpr int &progressive_frame = seq.progressive_frame;
  static constexpr int &search_h = seq.search_h;
  static constexpr int &search_v = seq.search_v;
  static constexpr int &gop_layout = seq.gop_layout; // the GOP layout flag, 0 or 1
  static constexpr int &bIntraOnly = seq.bIntraOnly;
  static constexpr int &bSearchSource = seq.bSearchSource;
  static int bConstantRate; // set by the sequence open
  static int frames_encoded;

  // Motion search record and strategy flags.
  static t_MotionData motion_data[4];
  static int bPredictiveSearch, bDecimatedSearch, bHalfPelSearch, bInterpolatedB;

  // Committed quantiser matrices (layout of the arithmetic path). The
  // pointers aim at static storage of the core (set by the sequence open).
  static uint16_t *intra_q, *inter_q, *chroma_intra_q, *chroma_inter_q;

  // Derived sequence values.
  static int mb_width, mb_height;
  static int coded_width, coded_height;
  static int height2;     // picture height, halved for field pictures
  static int mb_height2;  // picture macroblock rows, halved for field pictures
  static int block_count; // 6, 8 or 12
  static int pitch, chrom_pitch;         // luma and chroma pitch of the frames
  static int width2, chrom_width2;       // row steps: pitch, doubled for fields
  static int half_pitch;                 // half-resolution pitch

  // Clip table: 1024 bytes, usable from index -384 to 639.
  static uint8_t *ClipTable; // points at entry 0 (the block starts 384 before)

  // ---- per-picture state (written by the encode thread) ----
  static int pict_type;
  static int temp_ref;
  static int f_code[2][2]; // [forward/backward][horizontal/vertical]
  static int pict_struct;
  static int secondfield;
  static int frame_pred_dct; // current frame_pred_frame_dct
  static int q_scale_type;
  static int intravlc;
  static int altscan;
  static const uint8_t *scan; // current scan order
  static uint8_t attenuation_level;
  static int me_threshold_factor; // defined with motion estimation (V3); Init sets 3
  static CM2VFrame *pcm2vFrameForward;
  static CM2VFrame *pcm2vFrameBackward;
  static CM2VFrame *pcm2vFrameCurrent;
  static mbinfo *pMbInfo; // mb_width x mb_height2 records, per sequence
  static CLine21Data *pLine21Data;

  // ---- frames, queues, destination, threads (m2venc.cpp / encthread.cpp) ----
  static CM2VFrame *pFramePool;   // array of 20
  static CM2VFrame *pWorkerFrame; // only with the worker thread
  static CSQueueT<CM2VFrame *> *pFreeQueue;
  static CSQueueT<CM2VFrame *> *pReadyQueue;
  static CVdst *pDest; // the current destination
  static CLinuxThread *pEncodeThread;

  static int SeqOpen(); // 0, or -1 when the sequence's memory could not be had
  static void SeqClose();
  static void PointMatrices(); // committed matrices -> their static storage
  // One committed matrix from the record: a loaded one (natural order) is
  // clamped to 1..255 and put into the path's layout.
  static void CommitMatrix(uint16_t *dst, int loaded, const uint16_t *src, bool intra);
  static int ThreadStart(); // 0, or -1 when the encode thread did not start
  static void ThreadStop();
  static void EncodeThreadProc();
  // The picture type with the f_codes and the frame's search ranges of its
  // motion entry (0 for P, the distance to the forward reference for B).
  static void SetPictureType(int type, int entry, CM2VFrame *frame);
  // Test-only observer of every coded picture, called just before
  // CodePicture with the per-picture state set; null in normal use.
  static void (*pfnPictureObserver)(void);

  // ---- kernel dispatch (dispatch.cpp) ----
  static void InitKernelDispatch();
  static uint32_t cpu_features;
  static uint8_t bWorker;

  // ---- headers (headers.cpp) ----
  static void PutSequenceHeader();
  static void PutSequenceExtension();
  static void PutSequenceDisplayExtension();
  static void PutGopHeader(int frame, int closed_gop);
  static int FrameToTimeCode(int frame);
  static void PutPictureHeader();
  static void PutPictureCodingExtension();
  static void PutSequenceEnd();
  // Super Video CD players seek by the offsets of the neighbouring I
  // pictures, which the disc's authoring fills into user data that each I
  // picture must carry; the encoder reserves them when this is set. Open
  // clears it.
  static int scan_offset_user_data;
  static void PutScanOffsetUserData();

  // ---- bit writer wrappers over the current destination (headers.cpp) ----
  static void InitBits();
  static void PutBits(uint32_t value, int n);
  static void AlignBits();
  static int FlushBits();
  static void PutZeroBytes(int count);
  static uint64_t GetBitCount();

  // ---- defined by V2 ----
  static void CodePicture();
  static void EncodePicture();
  static void EncodeRepeatedPicture();
  static void WorkerStart();
  static void WorkerStop();
  static void RcClear();
  static void RcInitSequence(int reset);
  static void RcInitGop(int np, int nb);
  static void RcSetupConstantRate(); // weight table, quant history 0, means 6.0
  static int CalcVbvDelay();          // vbv_delay for the picture header
  static void InitDctBasis();
  static void InitIdctClip();
  static void InitBlockBuffer();      // block buffer of the transform, per sequence
  static void BuildQuantTables();
  static void SelectCoefTable(int intra_vlc_format);

  // ---- defined by V3 ----
  static void MotionInit(); // motion-estimation buffers of the sequence
  static void MotionFree();
  static void Line21Create();
  static void Line21Delete();
  static void PutLine21UserData(int n, int64_t t);
};
