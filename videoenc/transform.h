#pragma once
// Transform stage of the video encoder. The kernel variants themselves
// (ForwardDct_*, InverseDct_*, WeightCoefficients_*) are declared with the
// dispatch table in kernels.h.
//
// Plain path: floating-point forward DCT, integer inverse DCT of IEEE 1180
// accuracy, coefficients in raster order (8v + u).
// Fixed-point path: 16-bit saturating forward DCT whose output is transposed
// (8u + v) and carries a gain per frequency, and a 16-bit inverse DCT that
// takes transposed, unscaled coefficients and returns raster samples.
#include <cstdint>

#include "videoenc/kernels.h"

// Plain-path tables; the kernels also build them on first use.
void BuildDctBasis();
void BuildIdctClip();
// The basis value c[i][j] (tests).
double DctBasis(int i, int j);

// Attenuation weights and shift, set by the rate control per picture.
extern int32_t *WeightTable; // 64 entries, 64-byte aligned
extern int weight_shift;

// Fixed-point forward DCT gains G(0..7).
extern const double kFdctGain[8];

struct mbinfo;
// Whether the blocks of the current picture are attenuated (constant rate,
// P or B picture, the buffer low or an attenuation level chosen).
bool AttenuatePicture();
// Prediction error, forward DCT and attenuation of every block of
// macroblock k at luminance position (x, y); pred is the macroblock
// prediction buffers (or, in worker mode, the prediction picture).
void TransformMacroblock(int x, int y, int k, uint8_t *const pred[3], uint8_t *const cur[3], mbinfo *mbi,
                         int16_t *blocks);
// Inverse DCT and reconstruction into cur (the reconstruction planes).
void InverseTransformMacroblock(int x, int y, int k, uint8_t *const pred[3], uint8_t *const cur[3], mbinfo *mbi,
                                int16_t *blocks);
// Worker mode: TransformMacroblock for the picture, rows shared with the
// worker thread.
void TransformPicture(uint8_t *const pred[3], uint8_t *const cur[3], mbinfo *mbi, int16_t *block_area);
// Transforms the rows [row0, row1) of the picture (worker mode helper).
void TransformRows(int row0, int row1, uint8_t *const pred[3], uint8_t *const cur[3], mbinfo *mbi,
                   int16_t *block_area, int worker_layout);
