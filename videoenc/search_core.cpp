// Motion estimation on the core's state: the sequence's buffers and the
// per-picture driver over the frames.
#include <cstdio>

#include "videoenc/kernels.h"
#include "videoenc/m2venccore.h"
#include "videoenc/m2vframe.h"
#include "videoenc/motion.h"
#include "videoenc/search.h"

int CM2VEncCore::me_threshold_factor = 3;

namespace {
void FillSequenceEnv() {
  t_MotionEnv &e = g_MotionEnv;
  e.width = 16 * CM2VEncCore::mb_width;
  e.height = CM2VEncCore::coded_height;
  e.height2 = CM2VEncCore::height2;
  e.lx = CM2VEncCore::pitch;
  e.mb_width = CM2VEncCore::mb_width;
  e.M = CM2VEncCore::M;
  e.N = CM2VEncCore::N;
  e.top_field_first = CM2VEncCore::top_field_first;
  e.bPredictiveSearch = CM2VEncCore::bPredictiveSearch;
  e.bDecimatedSearch = CM2VEncCore::bDecimatedSearch;
  e.bHalfPelSearch = CM2VEncCore::bHalfPelSearch;
  e.bInterpolatedB = CM2VEncCore::bInterpolatedB;
  e.bIntraOnly = CM2VEncCore::bIntraOnly;
  e.threshold_factor = CM2VEncCore::me_threshold_factor;
}
} // namespace

void CM2VEncCore::MotionInit() {
  FillSequenceEnv();
  SetSearchPitches(pitch, half_pitch > 0 ? half_pitch : DecimatedPitchFor(pitch));
  g_MotionEnv.lx = pitch;
  if (!MotionAllocate(mb_width * mb_height2, cpu_features)) ReportError(0, "motion estimation: malloc failed");
  // The decimated pictures follow the core's half-resolution pitch.
  if (half_pitch > 0) g_Motion.dec_pitch = half_pitch;
}

void CM2VEncCore::MotionFree() { MotionRelease(); }

void MotionEstimation(CM2VFrame *cur, CM2VFrame *fwd, CM2VFrame *bwd, mbinfo *mbi, int ipflag) {
  if (!cur || !mbi) return;
  FillSequenceEnv();
  t_MotionEnv &e = g_MotionEnv;
  e.pict_type = CM2VEncCore::pict_type;
  e.pict_struct = CM2VEncCore::pict_struct;
  e.frame_pred_dct = CM2VEncCore::frame_pred_dct;
  e.sad16 = Kernels.BlockSad16 ? Kernels.BlockSad16 : BlockSad16_plain;
  e.sad8 = Kernels.BlockSad8 ? Kernels.BlockSad8 : BlockSad8_plain;
  e.sadavg16 = Kernels.BlockSadAvg16 ? Kernels.BlockSadAvg16 : BlockSadAvg16_plain;
  e.variance16 = Kernels.BlockVariance16 ? Kernels.BlockVariance16 : BlockVariance16_plain;
  e.meandev16 = Kernels.BlockMeanDev16 ? Kernels.BlockMeanDev16 : BlockMeanDev16_plain;
  e.halfpel = Kernels.HalfPelPlanes ? Kernels.HalfPelPlanes : HalfPelPlanes_plain;
  e.decimate = Kernels.Decimate2x2 ? Kernels.Decimate2x2 : Decimate2x2_plain;
  const bool src = CM2VEncCore::bSearchSource != 0;
  auto plane = [src](CM2VFrame *f) -> const uint8_t * { return f ? (src ? f->input[0] : f->recon[0]) : nullptr; };
  const uint8_t *fref = plane(fwd), *bref = plane(bwd);
  // The second field of an I frame predicts only from its first field; the
  // other reference field is never searched, so the frame itself may stand
  // in when there is no older reference yet.
  if (ipflag && !fref) fref = plane(cur);
  // An I picture searches nothing; its references may not exist yet.
  if (e.pict_type != I_TYPE && !fref) e.pict_type = I_TYPE;
  if (e.pict_type == B_TYPE && !bref) e.pict_type = I_TYPE;
  const int fr[2] = {cur->forward_range[0], cur->forward_range[1]};
  const int br[2] = {cur->backward_range[0], cur->backward_range[1]};
  MotionEstimationPlanes(cur->input[0], plane(cur), cur->second_field, fref, bref, fr, br, mbi, ipflag);
}
