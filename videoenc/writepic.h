#pragma once
// Picture data: slices, macroblocks, motion vectors, coded block patterns
// and blocks, for MPEG-2 and MPEG-1.
#include <cstdint>

#include "videoenc/m2venccore.h"

// State of the slice being written.
struct t_SliceState {
  int MBAinc;         // address increment still to be written
  int prev_mquant;    // quantiser scale last transmitted
  int PMV[2][2][2];   // motion vector predictors, indexed like MV
};
extern int dc_dct_pred[3];

void PutSliceHeader(int row, int q, t_SliceState *s);
int QuantiseMacroblock(int k, int16_t *blocks, mbinfo *mbi, int prev_mquant);
int TestSkip(int i, mbinfo *mb, t_SliceState *s);
int PutMacroblock(int k, int16_t *blocks, mbinfo *mbi, t_SliceState *s);
void PutMotionVectors(const int MV[2][2][2], int PMV[2][2][2], const int field_sel[2][2],
                      const int dmv[2], int s, int motion_type, int hor_f_code, int vert_f_code);
void PutMotionVector(int d, int f_code);
void PutIntraBlock(const int16_t *block, int cc);
void PutNonIntraBlock(const int16_t *block);
void PutDC(int diff, int cc);
void PutACFirst(int run, int level);
void PutAC(int run, int level);
void PutAC(int run, int level, int table);
void PutAddrInc(int n);
void PutMbType(int pict_type, int mb_type);
void PutMotionCode(int motion_code);
void PutDmv(int dmv);
void PutCbp(int cbp);
void DequantiseMacroblock(int k, int16_t *blocks, mbinfo *mbi);
void PutSkippedBPicture();
// Codes a picture whose macroblocks are already transformed (worker mode).
void PutPicture(int16_t *block_area);
