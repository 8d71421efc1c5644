// TEMPORARY (V1): weak stand-ins for core operations whose real definitions
// are still being written by V2 (picture pipeline, rate control, transform
// and quantiser set-up) and V3 (motion set-up, captions). The real
// definitions override these; this file is deleted as soon as they exist.
// CodePicture here codes no picture data: it writes the picture header,
// the extension and one empty slice a row, so the sequence, GOP and picture
// layers can be checked before the pipeline lands.
#include "videoenc/kernels.h"
#include "videoenc/m2venccore.h"

#define WEAK __attribute__((weak))

WEAK void CM2VEncCore::CodePicture() {
  PutPictureHeader();
  if (!mpeg1) PutPictureCodingExtension();
  // Empty slices: start code, quantiser_scale_code 8, no extra information.
  for (int row = 0; row < mb_height2; ++row) {
    AlignBits();
    PutBits(0x101 + (uint32_t)row, 32);
    PutBits(8, 5);
    PutBits(0, 1);
  }
}
WEAK void CM2VEncCore::EncodePicture() {}
WEAK void CM2VEncCore::EncodeRepeatedPicture() {}
WEAK void CM2VEncCore::WorkerStart() {}
WEAK void CM2VEncCore::WorkerStop() {}
WEAK void CM2VEncCore::RcClear() {}
WEAK void CM2VEncCore::RcInitSequence(int) {}
WEAK void CM2VEncCore::RcInitGop(int, int) {}
WEAK void CM2VEncCore::RcSetupConstantRate() {}
WEAK int CM2VEncCore::CalcVbvDelay() { return 0xFFFF; }
WEAK void CM2VEncCore::InitDctBasis() {}
WEAK void CM2VEncCore::InitIdctClip() {}
WEAK void CM2VEncCore::InitBlockBuffer() {}
WEAK void CM2VEncCore::BuildQuantTables() {}
WEAK void CM2VEncCore::SelectCoefTable(int) {}
WEAK void CM2VEncCore::MotionInit() {}
WEAK void CM2VEncCore::MotionFree() {}
WEAK void CM2VEncCore::Line21Create() {}
WEAK void CM2VEncCore::Line21Delete() {}
WEAK void CM2VEncCore::PutLine21UserData(int, int64_t) {}

WEAK M2V_DECLARE_PREDICT(PredictComponent_plain) {}
WEAK M2V_DECLARE_PREDICT(PredictComponent_mmx) {}
WEAK M2V_DECLARE_PREDICT(PredictComponent_isse) {}
WEAK M2V_DECLARE_PREDICT(CopyPrediction_plain) {}
WEAK M2V_DECLARE_PREDICT(CopyPrediction_mmx) {}
WEAK M2V_DECLARE_PREDICT(CopyPrediction_isse) {}
WEAK M2V_DECLARE_PREDICT(CopyPrediction_sse2) {}
WEAK M2V_DECLARE_PREDICT(CopyPrediction_sse3) {}
