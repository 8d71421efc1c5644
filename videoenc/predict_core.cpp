// Prediction on the core's state: the picture set-up, the frame form of
// the macroblock prediction and the whole-picture form for worker mode.
#include "videoenc/kernels.h"
#include "videoenc/m2venccore.h"
#include "videoenc/m2vframe.h"
#include "videoenc/motion.h"
#include "videoenc/predict.h"

// Copies the picture-level encoder state into g_Predict and predicts macroblocks from whichever
// reference planes are present. PredictPicture runs the set-up itself and walks the picture into
// the worker frame; PredictRows does no set-up, so PredictSetupPicture must already have run for
// the current picture. Both hand the work to PredictMacroblock, which leaves dst untouched for an
// intra macroblock.
void PredictSetupPicture() {
  t_PredictEnv &p = g_Predict;
  p.pict_type = CM2VEncCore::pict_type;
  p.pict_struct = CM2VEncCore::pict_struct;
  p.secondfield = CM2VEncCore::secondfield;
  p.top_field_first = CM2VEncCore::top_field_first;
  p.chroma_format = CM2VEncCore::chroma_format ? CM2VEncCore::chroma_format : 1;
  p.lx = CM2VEncCore::pitch;
  p.worker = CM2VEncCore::bWorker;
  // An empty dispatch entry falls back to the plain kernel, so both pointers can be called without
  // a check.
  p.PredictComponent = Kernels.PredictComponent ? Kernels.PredictComponent : PredictComponent_plain;
  p.CopyPrediction = Kernels.CopyPrediction ? Kernels.CopyPrediction : CopyPrediction_plain;
  for (int k = 0; k < 3; ++k) {
    p.half_fwd[k] = g_Motion.half_fwd[k];
    p.half_bwd[k] = g_Motion.half_bwd[k];
  }
  p.report = &CM2VEncCore::ReportError;
}

void PredictMacroblock(int x, int y, int k, CM2VFrame *cur, CM2VFrame *fwd, CM2VFrame *bwd, uint8_t *const dst[3],
                       const mbinfo *mbi) {
  if (!mbi || (mbi[k].mb_type & MB_INTRA)) return;
  const bool src = CM2VEncCore::bSearchSource != 0;
  auto planes = [src](CM2VFrame *f) -> uint8_t *const * { return f ? (src ? f->input : f->recon) : nullptr; };
  uint8_t *const *fp = planes(fwd);
  uint8_t *const *bp = planes(bwd);
  // For a P picture the backward frame is the frame being coded.
  if (CM2VEncCore::pict_type == P_TYPE && !bp) bp = planes(cur);
  // A missing reference borrows the other one. This follows the P picture rule above, so there the
  // current frame can stand in for both; with neither present nothing is written.
  if (!fp) fp = bp;
  if (!bp) bp = fp;
  if (!fp) return;
  PredictMacroblockPlanes(x, y, k, fp, bp, dst, mbi);
}

void PredictPicture() {
  CM2VFrame *wf = CM2VEncCore::pWorkerFrame;
  if (!wf) return;
  PredictSetupPicture();
  uint8_t *const dst[3] = {wf->input[0], wf->input[1], wf->input[2]};
  CM2VFrame *cur = CM2VEncCore::pcm2vFrameCurrent;
  CM2VFrame *fwd = CM2VEncCore::pcm2vFrameForward;
  CM2VFrame *bwd = CM2VEncCore::pict_type == P_TYPE ? cur : CM2VEncCore::pcm2vFrameBackward;
  int k = 0;
  // k counts in raster order and must step once per macroblock, because it indexes pMbInfo.
  for (int j = 0; j < CM2VEncCore::height2; j += 16)
    for (int i = 0; i < 16 * CM2VEncCore::mb_width; i += 16, ++k)
      PredictMacroblock(i, j, k, cur, fwd, bwd, dst, CM2VEncCore::pMbInfo);
}

// Rows are counted in macroblocks and row1 is excluded. The record index is computed from the row,
// not carried along, so a range can start anywhere: row 2, column 3 at a width of 45 gives 93.
void PredictRows(int row0, int row1, uint8_t *const dst[3]) {
  typedef CM2VEncCore C;
  CM2VFrame *cur = C::pcm2vFrameCurrent;
  CM2VFrame *bwd = C::pict_type == P_TYPE ? cur : C::pcm2vFrameBackward;
  for (int j = row0; j < row1; j++)
    for (int i = 0; i < C::mb_width; i++)
      PredictMacroblock(16 * i, 16 * j, j * C::mb_width + i, cur, C::pcm2vFrameForward, bwd, dst, C::pMbInfo);
}
