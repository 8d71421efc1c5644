// Picture pipeline: codes one picture (or field) of the current frame,
// macroblock by macroblock, or stage by stage when the worker thread
// (worker.cpp) shares the lower half of the rows.
#include "videoenc/picture.h"

#include <cmath>
#include <cstring>

#include "LIBLINUX/windows.h"
#include "platform/alignedbuffer.h"
#include "videoenc/m2vframe.h"
#include "videoenc/motion.h"
#include "videoenc/predict.h"
#include "videoenc/quant.h"
#include "videoenc/ratectl.h"
#include "videoenc/recon.h"
#include "videoenc/sad.h"
#include "videoenc/transform.h"
#include "videoenc/worker.h"
#include "videoenc/writepic.h"

// Codes the current picture along one of two paths. CodePicture sends a picture that repeats its
// reference to a path that writes macroblocks without coefficients; the others go through motion
// estimation, prediction, the frame/field DCT choice, transform, quantisation and coding. Without
// the worker layout the steps after motion estimation run macroblock by macroblock on small shared
// buffers, which the next macroblock overwrites; with it they run as whole-picture stages on a
// frame-sized prediction. InitBlockBuffer must have run before EncodePicture, and the mbinfo
// records carry the decisions from step to step.
typedef CM2VEncCore C;

namespace {
CAlignedBuffer g_blockBuffer;
// Null until InitBlockBuffer succeeds; EncodePicture returns at once while it is null.
int16_t *g_blocks = nullptr;
alignas(16) uint8_t g_predBuf[3][1024];
uint8_t *const g_pred[3] = {g_predBuf[0], g_predBuf[1], g_predBuf[2]};

// For a P picture the current frame stands in as backward reference, because a second field may
// predict from the first field of its own frame and PredictMacroblockPlanes looks for that field
// in bwd.
CM2VFrame *BackwardFor(CM2VFrame *cur) { return C::pict_type == P_TYPE ? cur : C::pcm2vFrameBackward; }

// Reconstruction is needed only where later prediction reads it: B pictures are not references,
// and a sequence that searches its source pictures does without it.
bool ReferencePictureNeedsRecon() {
  return !C::bSearchSource && !C::bIntraOnly && (C::pict_type == I_TYPE || C::pict_type == P_TYPE);
}


void ClearRecord(mbinfo *mb) { std::memset(mb, 0, sizeof *mb); }
} // namespace

int16_t *BlockArea() { return g_blocks; }
uint8_t *const *MacroblockPrediction() { return g_pred; }

void CM2VEncCore::InitBlockBuffer() {
  // One macroblock is enough per macroblock; the worker keeps the blocks of
  // the whole picture, so its area is sized to the committed picture.
  size_t mbs = 1;
  if (bWorker) mbs = (size_t)(mb_width > 0 ? mb_width : 1) * (size_t)(mb_height2 > 0 ? mb_height2 : 1);
  const size_t bc = block_count > 0 ? (size_t)block_count : 6;
  // With 6 blocks of 64 coefficients at 2 bytes each, a macroblock takes 768 bytes.
  g_blocks = static_cast<int16_t *>(g_blockBuffer.Alloc(mbs * bc * 64 * sizeof(int16_t), 64, 0));
  if (g_blocks) std::memset(g_blocks, 0, mbs * bc * 64 * sizeof(int16_t));
  else ReportError(0, "block area: allocation failed");
}

// Chooses frame DCT (0) or field DCT (1) from the correlation between the even and the odd lines
// of the macroblock. It must run after prediction, whose residual it measures, and before the
// transform, which depends on the choice.
void DecideDctType(int x, int y, int k, const uint8_t *pred, const uint8_t *cur, mbinfo *mbi) {
  mbinfo *mb = &mbi[k];
  if (C::frame_pred_dct || C::pict_struct != FRAME_PICTURE) {
    mb->dct_type = 0;
    return;
  }
  const int lx = C::pitch;
  const int plx = WorkerLayout() ? C::pitch : 16;
  const uint8_t *c = cur + (ptrdiff_t)y * lx + x;
  const uint8_t *p = WorkerLayout() ? pred + (ptrdiff_t)y * plx + x : pred;
  // Intra macroblocks are measured on the source samples, since prediction leaves their
  // destination unwritten.
  const bool intra = mb->mb_type & MB_INTRA;
  int s0 = 0, s1 = 0, q0 = 0, q1 = 0, s01 = 0;
  for (int r = 0; r < 16; r += 2) {
    for (int i = 0; i < 16; i++) {
      int a0 = c[r * lx + i], a1 = c[(r + 1) * lx + i];
      if (!intra) {
        a0 -= p[r * plx + i];
        a1 -= p[(r + 1) * plx + i];
      }
      s0 += a0;
      s1 += a1;
      q0 += a0 * a0;
      q1 += a1 * a1;
      s01 += a0 * a1;
    }
  }
  // Each field contributes 8 lines of 16 samples, so 128 is the sample count that turns the sums
  // into means.
  const double inv = 1.0 / 128;
  const double d = (q0 - s0 * (double)s0 * inv) * (q1 - s1 * (double)s1 * inv);
  // A field of constant value has no variance and no defined correlation: 128 samples of 10 give
  // q0 = 12800 and s0 * s0 / 128 = 12800, so d is 0 and field DCT is taken without dividing by
  // zero.
  if (d > 0) {
    const double r = (s01 - s0 * (double)s1 * inv) / std::sqrt(d);
    mb->dct_type = r > 0.5 ? 0 : 1;
  } else {
    mb->dct_type = 1;
  }
}

void DecideDctTypePicture(const uint8_t *pred, const uint8_t *cur, mbinfo *mbi) {
  int k = 0;
  for (int j = 0; j < C::mb_height2; j++)
    for (int i = 0; i < C::mb_width; i++, k++) DecideDctType(16 * i, 16 * j, k, pred, cur, mbi);
}

// Whole-picture counterpart of the reconstruction in the macroblock loop; macroblock k owns the 64
// * block_count coefficients starting at that multiple of k.
void ReconstructPicture(uint8_t *const pred[3], uint8_t *const recon[3], mbinfo *mbi, int16_t *block_area) {
  if (C::bIntraOnly || !(C::pict_type == I_TYPE || C::pict_type == P_TYPE)) return;
  int k = 0;
  for (int j = 0; j < C::mb_height2; j++)
    for (int i = 0; i < C::mb_width; i++, k++) {
      int16_t *blocks = block_area + (size_t)64 * C::block_count * k;
      // A skipped macroblock is its prediction, as in the macroblock path.
      if (!mbi[k].skipped) DequantiseMacroblock(k, blocks, mbi);
      InverseTransformMacroblock(16 * i, 16 * j, k, pred, recon, mbi, blocks);
    }
}

void CM2VEncCore::CodePicture() {
  QuantMode.mpeg1 = mpeg1;
  CM2VFrame *cur = pcm2vFrameCurrent;
  CM2VFrame *fwd = pcm2vFrameForward, *bwd = pcm2vFrameBackward;
  bool repeat = false;
  // A P picture can repeat only its forward reference, while a B picture may repeat either one.
  if (cur && pict_type == P_TYPE && fwd) repeat = cur->repeat_number == fwd->repeat_number;
  if (cur && pict_type == B_TYPE)
    repeat = (fwd && cur->repeat_number == fwd->repeat_number) || (bwd && cur->repeat_number == bwd->repeat_number);
  if (repeat)
    EncodeRepeatedPicture();
  else
    EncodePicture();
}

void CM2VEncCore::EncodePicture() {
  CM2VFrame *cur = pcm2vFrameCurrent;
  mbinfo *mbi = pMbInfo;
  if (!cur || !mbi || !g_blocks) return;
  if (bConstantRate) {
    attenuation_level = RcAttenuationLevel();
    SetWeightTable(attenuation_level, pict_type == P_TYPE);
  } else {
    attenuation_level = 0;
  }
  int ipflag = 0;
  // The second field of an I frame predicts from its first field.
  if (pict_type == I_TYPE && secondfield) {
    // The type changes before motion estimation and the headers, so that they all see a P picture;
    // ipflag tells the motion search where this P picture came from.
    SetPictureType(P_TYPE, 0, cur);
    ipflag = 1;
  }
  MotionEstimation(cur, pcm2vFrameForward, pcm2vFrameBackward, mbi, ipflag);
  // Without its prediction picture the worker layout cannot be used; the
  // picture is then coded macroblock by macroblock.
  SetWorkerLayout(bWorker && pWorkerFrame && pWorkerFrame->input[0]);
  PredictSetupPicture();
  // Set after PredictSetupPicture, which fills g_Predict, so that the destination layout matches
  // the one chosen for this picture.
  g_Predict.worker = WorkerLayout() ? 1 : 0;

  if (!WorkerLayout()) {
    const bool recon = ReferencePictureNeedsRecon();
    RcInitPicture(mbi);
    PutPictureHeader();
    RcVbvAdjust();
    if (!mpeg1) PutPictureCodingExtension();
    if (bCopyBPicture && pict_type == B_TYPE && bConstantRate) {
      PutSkippedBPicture();
    } else {
      t_SliceState s;
      s.prev_mquant = RcStartMb();
      int k = 0;
      for (int j = 0; j < height2; j += 16) {
        PutSliceHeader(j / 16, s.prev_mquant, &s);
        for (int x = 0; x < 16 * mb_width; x += 16, k++) {
          // The order within a macroblock is fixed: the DCT type is judged on the prediction, the
          // transform needs the DCT type, and the quantiser needs mquant. Skipping is tested last,
          // once quantisation has settled which coefficients remain.
          PredictMacroblock(x, j, k, cur, pcm2vFrameForward, BackwardFor(cur), g_pred, mbi);
          DecideDctType(x, j, k, g_pred[0], cur->input[0], mbi);
          TransformMacroblock(x, j, k, g_pred, cur->input, mbi, g_blocks);
          mbi[k].mquant = RcCalcMquant(k);
          QuantiseMacroblock(k, g_blocks, mbi, s.prev_mquant);
          if (TestSkip(x / 16, &mbi[k], &s)) {
            // A skipped macroblock has no coefficients to dequantise, so its reconstruction is the
            // prediction alone.
            if (recon) InverseTransformMacroblock(x, j, k, g_pred, cur->recon, mbi, g_blocks);
          } else {
            PutMacroblock(k, g_blocks, mbi, &s);
            if (recon) {
              DequantiseMacroblock(k, g_blocks, mbi);
              InverseTransformMacroblock(x, j, k, g_pred, cur->recon, mbi, g_blocks);
            }
          }
        }
      }
    }
    RcUpdatePicture(0);
    RcEndOfPicture();
    // MMX registers share storage with the x87 floating-point stack, so the state is cleared
    // before later floating-point code runs.
    if (cpu_features & CPU_MMX) ClearMmxState();
    return;
  }

  // Worker mode: whole-picture stages.
  CM2VFrame *wf = pWorkerFrame;
  uint8_t *const predPic[3] = {wf->input[0], wf->input[1], wf->input[2]};
  const int split = WorkerSplitRow();
  // The worker's inputs are filled in before it is signalled, as it may start at once.
  for (int c = 0; c < 3; c++) Worker().pred[c] = predPic[c];
  Worker().frame = cur;
  const bool shared = WorkerSignal(WORKER_PREDICTION);
  // This thread predicts rows [0, split) and leaves the rest to the worker; if the signal is not
  // accepted it predicts all rows itself.
  PredictRows(0, shared ? split : mb_height2, predPic);
  // The DCT decision reads the prediction of the whole picture, so the worker's rows must be
  // finished first.
  if (shared) WorkerWaitDone();
  DecideDctTypePicture(predPic[0], cur->input[0], mbi);
  TransformPicture(predPic, cur->input, mbi, g_blocks);
  PutPicture(g_blocks);
  if (!bSearchSource) ReconstructPicture(predPic, cur->recon, mbi, g_blocks);
  // Dropped only after the last stage that addresses the prediction as a frame-sized picture.
  SetWorkerLayout(false);
  if (cpu_features & CPU_MMX) ClearMmxState();
}

// Codes a picture equal to a reference without motion search, transform or quantisation: cleared
// records give zero vectors, and cbp 0 means no coefficients.
void CM2VEncCore::EncodeRepeatedPicture() {
  CM2VFrame *cur = pcm2vFrameCurrent;
  mbinfo *mbi = pMbInfo;
  if (!cur || !mbi) return;
  // When a B picture matches both references, the forward one wins.
  const bool same = pcm2vFrameForward && cur->repeat_number == pcm2vFrameForward->repeat_number;
  const bool copy = ReferencePictureNeedsRecon();
  const int n = mb_width * mb_height2;
  const bool frame = pict_struct == FRAME_PICTURE;
  for (int k = 0; k < n; k++) {
    mbinfo *mb = &mbi[k];
    ClearRecord(mb);
    mb->mb_type = pict_type == P_TYPE ? 0 : same ? MB_FORWARD : MB_BACKWARD;
    mb->motion_type = frame ? MC_FRAME : MC_FIELD;
    // Field pictures refer to the field of the same parity, since the opposite one would shift the
    // image vertically.
    mb->mv_field_sel[0][0] = mb->mv_field_sel[0][1] = pict_struct == BOTTOM_FIELD ? 1 : 0;
  }
  if (bConstantRate) attenuation_level = 0;
  RcInitPicture(mbi);
  PutPictureHeader();
  RcVbvAdjust();
  if (!mpeg1) PutPictureCodingExtension();
  t_SliceState s;
  // The running value, the slice headers and the records all hold 8, so the quantiser stays
  // constant through the picture.
  s.prev_mquant = 8;
  for (int j = 0; j < mb_height2; j++) {
    PutSliceHeader(j, 8, &s);
    for (int i = 0; i < mb_width; i++) {
      const int k = j * mb_width + i;
      mbi[k].dct_type = 0;
      mbi[k].mquant = 8;
      mbi[k].cbp = 0;
      if (!TestSkip(i, &mbi[k], &s)) PutMacroblock(k, g_blocks, mbi, &s);
    }
  }
  // The copy covers the whole plane set, so with field pictures it is made once, at the second
  // field.
  if (copy && (frame || secondfield)) {
    CM2VFrame *src = same ? pcm2vFrameForward : pcm2vFrameBackward;
    if (src && src->recon[0] && cur->recon[0] && src != cur)
      std::memcpy(cur->recon[0], src->recon[0], cur->plane_set_size < src->plane_set_size ? cur->plane_set_size
                                                                                            : src->plane_set_size);
  }
  RcUpdatePicture(1);
  RcEndOfPicture();
}
