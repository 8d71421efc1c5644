#pragma once
// Motion estimation: for every macroblock of the picture being coded, the
// prediction mode, motion type and vectors, decided on block distances.
#include <cstdint>

#include "videoenc/kernels.h"
#include "videoenc/m2venccore.h"

// The sequence and picture values motion estimation reads; filled from the
// core before every picture (or directly by tests).
struct t_MotionEnv {
  int width = 0, height = 0; // coded frame size, luminance samples
  int height2 = 0;           // coded picture height (half for field pictures)
  int lx = 0;                // luminance pitch
  int mb_width = 0;
  int pict_type = I_TYPE, pict_struct = FRAME_PICTURE;
  int M = 1, N = 1;
  int top_field_first = 1;
  int frame_pred_dct = 1;
  int bPredictiveSearch = 0, bDecimatedSearch = 0, bHalfPelSearch = 0, bInterpolatedB = 0;
  int bIntraOnly = 0;
  int threshold_factor = 3;
  t_BlockSad16Fn sad16 = BlockSad16_plain;
  t_BlockSad8Fn sad8 = BlockSad8_plain;
  t_BlockSadAvg16Fn sadavg16 = BlockSadAvg16_plain;
  t_BlockStatFn variance16 = BlockVariance16_plain;
  t_BlockStatFn meandev16 = BlockMeanDev16_plain;
  t_HalfPelPlanesFn halfpel = HalfPelPlanes_plain;
  t_Decimate2x2Fn decimate = Decimate2x2_plain;
};
extern t_MotionEnv g_MotionEnv;

// State that lives across the pictures of a sequence.
struct t_MotionState {
  uint8_t *dec_old = nullptr, *dec_new = nullptr, *dec_b = nullptr, *dec_cur = nullptr;
  uint8_t *half_fwd[3] = {nullptr, nullptr, nullptr};
  uint8_t *half_bwd[3] = {nullptr, nullptr, nullptr};
  int prev_pict_type = B_TYPE;
  int last_ref_was_p = 0;
  int (*prev_mv)[2] = nullptr;
  int *prev_sad = nullptr;
  int n_mb = 0;
  int dec_pitch = 0;
  bool allocated = false;
};
extern t_MotionState g_Motion;

// Allocates (and zeroes) the sequence's buffers for the values in
// g_MotionEnv with n_mb macroblocks; returns false when memory ran out, with
// nothing allocated.
bool MotionAllocate(int n_mb, uint32_t features);
void MotionRelease();

// One picture. Planes are luminance planes with pitch g_MotionEnv.lx: the
// current source, the current search reference (for a second field's own
// first field), the forward and backward search references. Ranges are
// {horizontal, vertical} in full pels.
void MotionEstimationPlanes(const uint8_t *cur, const uint8_t *cur_ref, int secondfield,
                            const uint8_t *fwd_ref, const uint8_t *bwd_ref, const int fwd_range[2],
                            const int bwd_range[2], mbinfo *mbi, int ipflag);

void FrameME(const uint8_t *oldref, const uint8_t *newref, const uint8_t *cur, int i, int j, int sxf,
             int syf, int sxb, int syb, mbinfo *mbi, int k);
void FieldME(const uint8_t *oldref, const uint8_t *newref, const uint8_t *cur, const uint8_t *curref,
             int i, int j, int sxf, int syf, int sxb, int syb, mbinfo *mbi, int secondfield, int ipflag,
             int k);

// Frame/field estimate of one direction in a frame picture. Field vectors
// are absolute half-pel positions in field lines.
struct t_FrameEstimate {
  int frame[2], dframe;
  int field[2][2], fsel[2], dfield; // [top/bottom][x/y], selects
  int all[2][2][2];                 // [predicted field q][reference p][x/y]
  int dall[2][2];
};
void FrameEstimate(const uint8_t *ref, const uint8_t *cur, int i, int j, int sx, int sy, t_FrameEstimate *e);

struct t_FieldEstimate {
  int field[2], fsel, dfield;  // best whole-field vector (absolute, field lines)
  int same[2], dsame;          // same-parity vector (for dual prime)
  int up[2], upsel, lo[2], losel, d8; // 16x8 halves
};
void FieldEstimate(const uint8_t *toporg, const uint8_t *botorg, const uint8_t *cur, int i, int j, int sx,
                   int sy, int ipflag, int bottom, t_FieldEstimate *e);

// Dual-prime searches; return the distance (2^30 when no candidate fits).
int DualPrimeFrameEstimate(const uint8_t *ref, const uint8_t *cur, int i, int j, const t_FrameEstimate &e,
                           int *same_x, int *same_y, int *ddx, int *ddy);
int DualPrimeFieldEstimate(const uint8_t *toporg, const uint8_t *botorg, const uint8_t *cur, int i, int j,
                           const int same[2], int bottom, int *ddx, int *ddy);

// The core's per-picture driver on its frames.
void MotionEstimation(CM2VFrame *cur, CM2VFrame *fwd, CM2VFrame *bwd, mbinfo *mbi, int ipflag);
