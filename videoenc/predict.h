#pragma once
// Motion-compensated prediction of a macroblock from its reference
// pictures, with the half-pel interpolation, field and dual-prime
// arithmetic a decoder uses, so that encoder and decoder predict alike.
#include <cstdint>

#include "videoenc/kernels.h"
#include "videoenc/m2venccore.h"

// What prediction reads besides its arguments; filled per picture from the
// core (PredictSetupPicture) or directly by tests.
struct t_PredictEnv {
  int pict_type = P_TYPE;
  int pict_struct = FRAME_PICTURE;
  int secondfield = 0;
  int top_field_first = 1;
  int chroma_format = 1; // 1 4:2:0, 2 4:2:2, 3 4:4:4
  int lx = 0;            // luminance pitch of the frames
  int worker = 0;        // destination is a frame-sized prediction picture
  t_PredictFn PredictComponent = PredictComponent_plain; // frame-motion chroma
  t_PredictFn CopyPrediction = CopyPrediction_plain;     // frame-motion luma
  // Half-pel planes (horizontal, vertical, diagonal) of the forward and the
  // backward reference; null when the sequence keeps none.
  const uint8_t *half_fwd[3] = {nullptr, nullptr, nullptr};
  const uint8_t *half_bwd[3] = {nullptr, nullptr, nullptr};
  // Error report (level, text); null reports nothing.
  void (*report)(int, const char *) = nullptr;
};
extern t_PredictEnv g_Predict;

// Fills g_Predict from the core's picture state, the kernel table and the
// motion estimator's planes. Called before the first macroblock of every
// picture.
void PredictSetupPicture();

// One block in all three components. src/dst are plane triples (Y, Cb, Cr).
void PredictBlock(uint8_t *const src[3], int sfield, uint8_t *const dst[3], int dfield, int lx, int lx2,
                  int w, int h, int x, int y, int rowoff, int dx, int dy, int average);
// Frame motion in frame pictures: luminance copied from the plane that holds
// the wanted half-pel samples.
void PredictFrameFromPlanes(uint8_t *const src[3], int sfield, uint8_t *const dst[3], int dfield, int lx,
                            int lx2, int w, int h, int x, int y, int rowoff, int dx, int dy, int average,
                            const uint8_t *const planes[3]);
// DMV[0] and DMV[1] (horizontal, vertical) from the same-parity vector and
// the differential vector.
void DualPrimeVectors(int DMV[2][2], const int dmvector[2], int vx, int vy);

// Macroblock k at luminance position (x, y) (field lines in field
// pictures), predicted from the reference plane triples.
void PredictMacroblockPlanes(int x, int y, int k, uint8_t *const fwd[3], uint8_t *const bwd[3],
                             uint8_t *const dst[3], const mbinfo *mbi);
// The same on the core's frames: reconstruction planes, or the input planes
// when the sequence predicts from its source pictures.
// Prediction of the macroblock rows [row0, row1) of the current picture
// into the prediction picture dst.
void PredictRows(int row0, int row1, uint8_t *const dst[3]);
void PredictMacroblock(int x, int y, int k, CM2VFrame *cur, CM2VFrame *fwd, CM2VFrame *bwd,
                       uint8_t *const dst[3], const mbinfo *mbi);
// Worker mode: every macroblock into the frame-sized prediction picture.
void PredictPicture();
