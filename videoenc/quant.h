#pragma once
// Quantisation tables and state shared by the quantiser kernels (declared
// with the dispatch table in kernels.h), the rate control and the
// macroblock coder.
#include <cstdint>

#include "videoenc/kernels.h"

// q_scale_type 1: code -> scale value (entry 0 holds 0).
extern const uint8_t NonLinearScale[32];
// Scale value 0..112 -> the code that represents it.
extern const uint8_t *const NonLinearScaleCode; // [113]

// Fixed-point reciprocals of divisors 1..127 (entry 0: shift 21, value 0).
extern const int16_t *const RecipShift;
extern const int16_t *const Recip;

// Reciprocals of the fixed-point forward DCT gains, and their products.
extern const double fdct_scale[8];
extern const double *const GainProduct;     // [64]
extern const uint16_t *const GainProduct16; // [64]
// Multipliers standing for the transposed default intra matrix.
extern const int16_t *const IntraMultiplier; // [64]

// Non-intra tables of the fixed-point path: per scale (default matrix) or
// per matrix (loaded matrix).
extern int16_t NonIntraMul[64];
extern int16_t NonIntraShift[16];

// What the kernels need to know of the committed sequence.
struct t_QuantMode {
  int mpeg1;                 // MPEG-1 clamps and odd rule
  int load_intra_matrix;     // fixed point: a loaded intra matrix is in use
  int load_non_intra_matrix; // fixed point: per-matrix non-intra tables
  int non_intra_fallback;    // fixed point: the loaded non-intra matrix is
                             // outside the reciprocal tables (values > 127)
  uint16_t non_intra_matrix[64]; // the matrix the per-matrix tables were built from
};
extern t_QuantMode QuantMode;

// Builds the per-scale non-intra tables of the default matrix for q.
void PrepareFlatScale(int q);
// Sets the mode and, for a loaded non-intra matrix (in the transposed
// layout of the fixed-point path), builds the per-matrix tables.
void BuildQuantTablesFor(const uint16_t *non_intra_matrix, int load_intra, int load_non_intra,
                         int mpeg1);
// Clamps every value of a matrix to 1..255; returns how many changed.
int ValidateMatrix(uint16_t *matrix);
