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
