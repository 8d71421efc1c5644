// Transform drivers: block addressing for frame DCT, field DCT and field
// pictures, and the core's transform set-up.
#include <cstdlib>
#include <cstring>

#include "videoenc/m2venccore.h"
#include "videoenc/worker.h"
#include "videoenc/ratectl.h"
#include "videoenc/transform.h"

// Turns the macroblocks of a picture into 8x8 coefficient blocks and back. Forward and Inverse
// walk the blocks of one macroblock, ask BlockAddress where each lies in the picture and in the
// prediction, and hand those addresses to the kernels. The macroblock entry points use the layout
// WorkerLayout reports, while TransformPicture runs a whole picture in the worker layout and can
// share its rows with the worker thread. Picture structure and pitches come from static members of
// CM2VEncCore, so these must not change during a transform.
typedef CM2VEncCore C;

void CM2VEncCore::InitDctBasis() {
  if (TransposedBlocks(cpu_features)) return;
  BuildDctBasis();
}

// InverseDct_plain builds the clip table itself when it finds it missing, so the early return
// cannot leave that kernel without one.
void CM2VEncCore::InitIdctClip() {
  if (TransposedBlocks(cpu_features)) return;
  BuildIdctClip();
}

bool AttenuatePicture() {
  return C::bConstantRate && C::pict_type != I_TYPE && (bVbvLow || C::attenuation_level);
}

namespace {
struct Addr {
  int cur_off, cur_step, pred_off, pred_pitch;
};

// worker: the prediction is a frame-sized picture at the frames' pitches.
Addr BlockAddress(int x, int y, int n, const mbinfo *mb, bool worker) {
  Addr a;
  const bool fieldPic = C::pict_struct != FRAME_PICTURE;
  // dct_type counts only in frame pictures; the lines of a field picture already belong to one
  // field.
  const bool fieldDct = C::pict_struct == FRAME_PICTURE && mb->dct_type == 1;
  if (n < 4) {
    const int P = fieldPic ? 32 : 16;
    if (fieldDct) {
      a.cur_off = x + 8 * (n & 1) + C::pitch * (y + (n & 2) / 2);
      a.cur_step = 2 * C::pitch;
      a.pred_off = 8 * (n & 1) + 16 * ((n & 2) / 2);
      a.pred_pitch = 32;
    } else {
      // 4 * (n & 2) is 8 for the lower blocks. With field pictures width2 spans two frame lines,
      // so y counts lines of one field, and block 3 has prediction offset 8 + 8 * 32 = 264.
      a.cur_off = x + 8 * (n & 1) + C::width2 * (y + 4 * (n & 2));
      a.cur_step = C::width2;
      a.pred_off = 8 * (n & 1) + 4 * (n & 2) * P;
      a.pred_pitch = P;
    }
    if (C::pict_struct == BOTTOM_FIELD) {
      a.cur_off += C::pitch;
      a.pred_off += 16;
    }
  } else {
    const int x1 = C::chroma_format == 3 ? x : x >> 1;
    const int y1 = C::chroma_format == 1 ? y >> 1 : y;
    const int W = C::chroma_format == 3 ? 16 : 8;
    const int P = fieldPic ? 2 * W : W;
    // In 4:2:0 a macroblock has one 8-line block per chroma component and no second block for the
    // other field, so its chroma stays in frame order.
    if (fieldDct && C::chroma_format != 1) {
      a.cur_off = x1 + (n & 8) + C::chrom_pitch * (y1 + (n & 2) / 2);
      a.cur_step = 2 * C::chrom_pitch;
      a.pred_off = (n & 8) + W * ((n & 2) / 2);
      a.pred_pitch = 2 * W;
    } else {
      a.cur_off = x1 + (n & 8) + C::chrom_width2 * (y1 + 4 * (n & 2));
      a.cur_step = C::chrom_width2;
      a.pred_off = (n & 8) + 4 * (n & 2) * P;
      a.pred_pitch = P;
    }
    if (C::pict_struct == BOTTOM_FIELD) {
      a.cur_off += C::chrom_pitch;
      a.pred_off += W;
    }
  }
  if (worker) {
    a.pred_off = a.cur_off;
    a.pred_pitch = a.cur_step;
  }
  return a;
}

void Forward(int x, int y, int k, uint8_t *const pred[3], uint8_t *const cur[3], mbinfo *mbi, int16_t *blocks,
             bool worker) {
  const mbinfo *mb = &mbi[k];
  const bool intra = mb->mb_type & MB_INTRA;
  // The whole-picture stages transform before the picture's VBV adjustment
  // has set bVbvLow; their blocks are attenuated when they are coded.
  const bool weight = !worker && AttenuatePicture();
  for (int n = 0; n < C::block_count; n++, blocks += 64) {
    const int cc = n < 4 ? 0 : (n & 1) + 1;
    const Addr a = BlockAddress(x, y, n, mb, worker);
    if (intra)
      Kernels.LoadIntraBlock(cur[cc] + a.cur_off, a.cur_step, blocks);
    else
      Kernels.SubPrediction(pred[cc] + a.pred_off, cur[cc] + a.cur_off, a.cur_step, a.pred_pitch, blocks);
    Kernels.ForwardDct(blocks);
    if (weight) Kernels.WeightCoefficients(blocks);
  }
}

void Inverse(int x, int y, int k, uint8_t *const pred[3], uint8_t *const cur[3], mbinfo *mbi, int16_t *blocks,
             bool worker) {
  const mbinfo *mb = &mbi[k];
  const bool intra = mb->mb_type & MB_INTRA;
  for (int n = 0; n < C::block_count; n++, blocks += 64) {
    const int cc = n < 4 ? 0 : (n & 1) + 1;
    const Addr a = BlockAddress(x, y, n, mb, worker);
    // Works in place: the coefficients are gone afterwards, so a caller that still needs them must
    // have used them already.
    Kernels.InverseDct(blocks);
    if (intra)
      Kernels.StoreIntraBlock(cur[cc] + a.cur_off, a.cur_step, blocks);
    else
      Kernels.AddPrediction(pred[cc] + a.pred_off, cur[cc] + a.cur_off, a.cur_step, a.pred_pitch, blocks);
  }
}
} // namespace

void TransformMacroblock(int x, int y, int k, uint8_t *const pred[3], uint8_t *const cur[3], mbinfo *mbi,
                         int16_t *blocks) {
  Forward(x, y, k, pred, cur, mbi, blocks, WorkerLayout());
}

void InverseTransformMacroblock(int x, int y, int k, uint8_t *const pred[3], uint8_t *const cur[3], mbinfo *mbi,
                                int16_t *blocks) {
  Inverse(x, y, k, pred, cur, mbi, blocks, WorkerLayout());
}

void TransformRows(int row0, int row1, uint8_t *const pred[3], uint8_t *const cur[3], mbinfo *mbi,
                   int16_t *block_area, int worker_layout) {
  for (int j = row0; j < row1; j++)
    for (int i = 0; i < C::mb_width; i++) {
      const int k = j * C::mb_width + i;
      // With 6 blocks per macroblock each one takes 384 coefficients, so macroblock 10 starts at
      // 3840. The cast widens the product before it could overflow an int.
      Forward(16 * i, 16 * j, k, pred, cur, mbi, block_area + (size_t)64 * C::block_count * k, worker_layout != 0);
    }
}

void TransformPicture(uint8_t *const pred[3], uint8_t *const cur[3], mbinfo *mbi, int16_t *block_area) {
  const int split = WorkerSplitRow();
  WorkerArgs &w = Worker();
  // The arguments must be complete before WorkerSignal, as the worker may read them at once.
  for (int c = 0; c < 3; c++) {
    w.pred[c] = pred[c];
    w.cur[c] = cur[c];
  }
  w.mbi = mbi;
  w.blocks = block_area;
  const bool shared = WorkerSignal(WORKER_TRANSFORM);
  // Without the worker this thread does every row. The layout argument is 1 either way, so the
  // result does not depend on who did the work.
  TransformRows(0, shared ? split : C::mb_height2, pred, cur, mbi, block_area, 1);
  if (shared) WorkerWaitDone();
}
