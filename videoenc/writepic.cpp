// Macroblock coding: slices, skip rules, macroblock types, motion vectors,
// coded block patterns and DC/AC coefficients with both escape formats.
#include "videoenc/writepic.h"

#include <cstdlib>

#include "videoenc/kernels.h"
#include "videoenc/quant.h"
#include "videoenc/ratectl.h"
#include "videoenc/transform.h"
#include "videoenc/vdst.h"
#include "videoenc/vlc.h"

typedef CM2VEncCore C;

int dc_dct_pred[3];

namespace {
// The current coefficient table pair.
int g_coefTable = 0;

inline void Put(uint32_t v, int n) {
  if (C::pDest) C::pDest->PutBitsFast(v, n);
}

// Coefficient codes of both tables by run and |level|, with the sign bit's
// place already made: code << 1 and length + 1; length 0 means escape.
struct t_CoefEntry {
  uint32_t code;
  uint32_t len;
};
struct t_CoefCodes {
  t_CoefEntry e[2][32][41];
  t_CoefCodes() {
    for (int t = 0; t < 2; t++)
      for (int r = 0; r < 32; r++)
        for (int l = 0; l < 41; l++) {
          const t_VLC v = l ? CoefCode(t, r, l) : t_VLC{0, 0};
          e[t][r][l].code = (uint32_t)v.code << 1;
          e[t][r][l].len = v.len ? v.len + 1u : 0u;
        }
  }
};
const t_CoefCodes &CoefCodes() {
  static const t_CoefCodes codes;
  return codes;
}
inline void PutCode(const t_VLC &e) { Put(e.code, e.len); }
} // namespace

void CM2VEncCore::SelectCoefTable(int intra_vlc_format) { g_coefTable = (intra_vlc_format && !mpeg1) ? 1 : 0; }

void PutSliceHeader(int row, int q, t_SliceState *s) {
  C::AlignBits();
  if (C::mpeg1 || C::vertical_size <= 2800) {
    Put(0x101u + (uint32_t)row, 32);
  } else {
    Put(0x101u + (uint32_t)(row & 127), 32);
    Put((uint32_t)(row >> 7), 3);
  }
  Put((uint32_t)QuantiserCode(q), 5);
  Put(0, 1);
  dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
  for (int r = 0; r < 2; r++)
    for (int d = 0; d < 2; d++) s->PMV[r][d][0] = s->PMV[r][d][1] = 0;
  s->MBAinc = 1;
}

int QuantiseMacroblock(int k, int16_t *blocks, mbinfo *mbi, int prev_mquant) {
  mbinfo *mb = &mbi[k];
  const int q = mb->mquant;
  const int n = C::block_count;
  if (mb->mb_type & MB_INTRA) {
    for (int c = 0; c < n; c++) Kernels.QuantIntra(blocks + 64 * c, blocks + 64 * c, C::intra_dc_precision, C::intra_q, q);
    mb->cbp = (1 << n) - 1;
  } else {
    if (!C::load_non_intra_matrix && TransposedBlocks(C::cpu_features)) PrepareFlatScale(q);
    int cbp = 0;
    for (int c = 0; c < n; c++) {
      cbp <<= 1;
      if (Kernels.QuantNonIntra(blocks + 64 * c, blocks + 64 * c, C::inter_q, q)) cbp |= 1;
    }
    mb->cbp = cbp;
    if (cbp) mb->mb_type |= MB_PATTERN;
  }
  if (mb->cbp && q != prev_mquant) mb->mb_type |= MB_QUANT;
  return 0;
}

int TestSkip(int i, mbinfo *mb, t_SliceState *s) {
  if (i == 0 || i == C::mb_width - 1 || mb->cbp) {
    mb->skipped = 0;
    return 0;
  }
  const int dirs = MB_FORWARD | MB_BACKWARD;
  bool skip = false;
  if (C::pict_type == P_TYPE && !(mb->mb_type & MB_FORWARD)) {
    skip = true;
    dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
    for (int r = 0; r < 2; r++)
      for (int d = 0; d < 2; d++) s->PMV[r][d][0] = s->PMV[r][d][1] = 0;
  } else if (C::pict_type == B_TYPE && !(mb->mb_type & MB_INTRA) && (mb->mb_type & dirs) == (mb[-1].mb_type & dirs)) {
    const bool frame = C::pict_struct == FRAME_PICTURE;
    if ((frame && mb->motion_type == MC_FRAME) || (!frame && mb->motion_type == MC_FIELD)) {
      skip = true;
      for (int sd = 0; sd < 2; sd++) {
        if (!(mb->mb_type & (sd ? MB_BACKWARD : MB_FORWARD))) continue;
        if (mb->MV[0][sd][0] != s->PMV[0][sd][0] || mb->MV[0][sd][1] != s->PMV[0][sd][1]) skip = false;
        if (!frame && mb->mv_field_sel[0][sd] != (C::pict_struct == BOTTOM_FIELD ? 1 : 0)) skip = false;
      }
    }
  }
  if (skip) {
    mb->skipped = 1;
    s->MBAinc++;
    return 1;
  }
  mb->skipped = 0;
  return 0;
}

int PutMacroblock(int k, int16_t *blocks, mbinfo *mbi, t_SliceState *s) {
  mbinfo *mb = &mbi[k];
  const int P = mb->cbp;
  const int q = mb->mquant;
  PutAddrInc(s->MBAinc);
  s->MBAinc = 1;
  if (C::pict_type == P_TYPE && P == 0 && !(mb->mb_type & MB_FORWARD)) mb->mb_type |= MB_FORWARD;
  const int T = mb->mb_type;
  PutMbType(C::pict_type, T);
  if (!C::mpeg1) {
    if ((T & (MB_FORWARD | MB_BACKWARD)) && !C::frame_pred_dct) Put((uint32_t)mb->motion_type, 2);
    if (C::pict_struct == FRAME_PICTURE && P && !C::frame_pred_dct) Put((uint32_t)mb->dct_type, 1);
  }
  if (T & MB_QUANT) {
    Put((uint32_t)QuantiserCode(q), 5);
    s->prev_mquant = q;
  }
  if (T & MB_FORWARD)
    PutMotionVectors(mb->MV, s->PMV, mb->mv_field_sel, mb->dmvector, 0, mb->motion_type, C::f_code[0][0],
                     C::f_code[0][1]);
  if (T & MB_BACKWARD)
    PutMotionVectors(mb->MV, s->PMV, mb->mv_field_sel, mb->dmvector, 1, mb->motion_type, C::f_code[1][0],
                     C::f_code[1][1]);
  const int n = C::block_count;
  if (T & MB_PATTERN) {
    PutCbp((P >> (n - 6)) & 63);
    if (n > 6) Put((uint32_t)(P & ((1 << (n - 6)) - 1)), n - 6);
  }
  for (int c = 0; c < n; c++) {
    if (!(P & (1 << (n - 1 - c)))) continue;
    if (T & MB_INTRA)
      PutIntraBlock(blocks + 64 * c, c < 4 ? 0 : (c & 1) + 1);
    else
      PutNonIntraBlock(blocks + 64 * c);
  }
  if (!(T & MB_INTRA)) dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
  if ((T & MB_INTRA) || (C::pict_type == P_TYPE && !(T & MB_FORWARD)))
    for (int r = 0; r < 2; r++)
      for (int d = 0; d < 2; d++) s->PMV[r][d][0] = s->PMV[r][d][1] = 0;
  return 0;
}

void PutMotionVectors(const int MV[2][2][2], int PMV[2][2][2], const int field_sel[2][2], const int dmv[2],
                      int s, int motion_type, int hf, int vf) {
  if (C::pict_struct == FRAME_PICTURE) {
    if (motion_type == MC_FRAME) {
      PutMotionVector(MV[0][s][0] - PMV[0][s][0], hf);
      PutMotionVector(MV[0][s][1] - PMV[0][s][1], vf);
      PMV[1][s][0] = PMV[0][s][0] = MV[0][s][0];
      PMV[1][s][1] = PMV[0][s][1] = MV[0][s][1];
    } else if (motion_type == MC_FIELD) {
      for (int r = 0; r < 2; r++) {
        Put((uint32_t)field_sel[r][s], 1);
        PutMotionVector(MV[r][s][0] - PMV[r][s][0], hf);
        PutMotionVector((MV[r][s][1] >> 1) - (PMV[r][s][1] >> 1), vf);
        PMV[r][s][0] = MV[r][s][0];
        PMV[r][s][1] = MV[r][s][1];
      }
    } else {
      PutMotionVector(MV[0][s][0] - PMV[0][s][0], hf);
      PutDmv(dmv[0]);
      PutMotionVector((MV[0][s][1] >> 1) - (PMV[0][s][1] >> 1), vf);
      PutDmv(dmv[1]);
      PMV[1][s][0] = PMV[0][s][0] = MV[0][s][0];
      PMV[1][s][1] = PMV[0][s][1] = MV[0][s][1];
    }
    return;
  }
  if (motion_type == MC_FIELD) {
    Put((uint32_t)field_sel[0][s], 1);
    PutMotionVector(MV[0][s][0] - PMV[0][s][0], hf);
    PutMotionVector(MV[0][s][1] - PMV[0][s][1], vf);
    PMV[1][s][0] = PMV[0][s][0] = MV[0][s][0];
    PMV[1][s][1] = PMV[0][s][1] = MV[0][s][1];
  } else if (motion_type == MC_16X8) {
    for (int r = 0; r < 2; r++) {
      Put((uint32_t)field_sel[r][s], 1);
      PutMotionVector(MV[r][s][0] - PMV[r][s][0], hf);
      PutMotionVector(MV[r][s][1] - PMV[r][s][1], vf);
      PMV[r][s][0] = MV[r][s][0];
      PMV[r][s][1] = MV[r][s][1];
    }
  } else {
    PutMotionVector(MV[0][s][0] - PMV[0][s][0], hf);
    PutDmv(dmv[0]);
    PutMotionVector(MV[0][s][1] - PMV[0][s][1], vf);
    PutDmv(dmv[1]);
    PMV[1][s][0] = PMV[0][s][0] = MV[0][s][0];
    PMV[1][s][1] = PMV[0][s][1] = MV[0][s][1];
  }
}

void PutMotionVector(int d, int f_code) {
  if (f_code < 1) f_code = 1;
  if (f_code > 9) f_code = 9;
  const int r_size = f_code - 1, f = 1 << r_size;
  if (d > 16 * f - 1)
    d -= 32 * f;
  else if (d < -16 * f)
    d += 32 * f;
  if (d > 16 * f - 1 || d < -16 * f) C::ReportError(1, "invalid motion vector");
  const int a = std::abs(d) + f - 1;
  int code = a >> r_size;
  if (code > 16) code = 16; // only reachable for a vector already reported
  const int residual = a & (f - 1);
  PutMotionCode(d < 0 ? -code : code);
  if (r_size && code) Put((uint32_t)residual, r_size);
}

namespace {
// Non-zero coefficients of a block; the coders stop after the last one.
inline int CountNonZero(const int16_t *block) {
  int n = 0;
  for (int i = 0; i < 64; i++) n += block[i] != 0;
  return n;
}
} // namespace

void PutIntraBlock(const int16_t *block, int cc) {
  const int diff = block[0] - dc_dct_pred[cc];
  dc_dct_pred[cc] = block[0];
  PutDC(diff, cc);
  const uint8_t *scan = C::scan;
  int left = CountNonZero(block) - (block[0] != 0);
  int run = 0;
  for (int n = 1; left > 0; n++) {
    const int level = block[scan[n]];
    if (level) {
      PutAC(run, level);
      run = 0;
      left--;
    } else {
      run++;
    }
  }
  if (g_coefTable)
    Put(6, 4);
  else
    Put(2, 2);
}

void PutNonIntraBlock(const int16_t *block) {
  const uint8_t *scan = C::scan;
  int left = CountNonZero(block);
  int n = 0, run = 0;
  if (left > 0) {
    while (block[scan[n]] == 0) n++, run++;
    PutACFirst(run, block[scan[n]]);
    left--;
    run = 0;
    for (n++; left > 0; n++) {
      const int level = block[scan[n]];
      if (level) {
        // Non-intra blocks always take table zero: intra_vlc_format governs
        // intra blocks only, also in the P field of a field-coded I frame.
        PutAC(run, level, 0);
        run = 0;
        left--;
      } else {
        run++;
      }
    }
  }
  Put(2, 2);
}

void PutDC(int diff, int cc) {
  const int a = std::abs(diff);
  int size = 0;
  while (a >> size) size++;
  if (size > 11) size = 11;
  PutCode(cc ? DcChromTable[size] : DcLumTable[size]);
  if (size) Put((uint32_t)(diff > 0 ? diff : diff + (1 << size) - 1), size);
}

void PutACFirst(int run, int level) {
  if (run == 0 && (level == 1 || level == -1))
    Put(level < 0 ? 3u : 2u, 2);
  else
    PutAC(run, level, 0);
}

void PutAC(int run, int level) { PutAC(run, level, g_coefTable); }

void PutAC(int run, int level, int table) {
  const int a = std::abs(level);
  if ((unsigned)run < 32u && a <= 40) {
    const t_CoefEntry &e = CoefCodes().e[table & 1][run][a];
    if (e.len) {
      Put(e.code | (level < 0 ? 1u : 0u), (int)e.len);
      return;
    }
  }
  Put(64u + (uint32_t)(run & 63), 12);
  if (!C::mpeg1) {
    Put((uint32_t)level & 0xFFF, 12);
  } else if (level >= -127 && level <= 127) {
    Put((uint32_t)level & 0xFF, 8);
  } else if (level > 127) {
    Put(0, 8);
    Put((uint32_t)level & 0xFF, 8);
  } else {
    Put(0x80, 8);
    Put((uint32_t)level & 0xFF, 8);
  }
}

void PutAddrInc(int n) {
  while (n > 33) {
    Put(ADDRINC_ESCAPE, ADDRINC_ESCAPE_LEN);
    n -= 33;
  }
  if (n < 1) n = 1;
  PutCode(AddrIncTable[n - 1]);
}

void PutMbType(int pict_type, int mb_type) {
  const int t = pict_type >= 1 && pict_type <= 3 ? pict_type - 1 : 0;
  PutCode(MbTypeTable[t][mb_type & 31]);
}

void PutMotionCode(int mc) {
  const int a = mc < 0 ? -mc : mc;
  const t_VLC e = MotionCodeTable[a > 16 ? 16 : a];
  if (mc == 0)
    PutCode(e);
  else
    Put(((uint32_t)e.code << 1) | (mc < 0 ? 1u : 0u), e.len + 1);
}

void PutDmv(int dmv) {
  if (dmv == 0)
    Put(0, 1);
  else
    Put(dmv > 0 ? 2u : 3u, 2);
}

void PutCbp(int cbp) { PutCode(CbpTable[cbp & 63]); }

void DequantiseMacroblock(int k, int16_t *blocks, mbinfo *mbi) {
  const mbinfo *mb = &mbi[k];
  for (int c = 0; c < C::block_count; c++) {
    int16_t *b = blocks + 64 * c;
    if (mb->mb_type & MB_INTRA)
      Kernels.DequantIntra(b, b, C::intra_dc_precision, C::intra_q, mb->mquant);
    else
      Kernels.DequantNonIntra(b, b, C::inter_q, mb->mquant);
  }
}

void PutSkippedBPicture() {
  t_SliceState s;
  s.prev_mquant = 32;
  mbinfo *mbi = C::pMbInfo;
  for (int j = 0; j < C::mb_height2; j++) {
    PutSliceHeader(j, s.prev_mquant, &s);
    for (int i = 0; i < C::mb_width; i++) {
      mbinfo *mb = &mbi[j * C::mb_width + i];
      if (i == 0 || i == C::mb_width - 1) {
        mb->skipped = 0;
        mb->mb_type = MB_FORWARD | MB_BACKWARD;
        mb->cbp = 0;
        for (int r = 0; r < 2; r++)
          for (int d = 0; d < 2; d++) mb->MV[r][d][0] = mb->MV[r][d][1] = 0;
        PutMacroblock(j * C::mb_width + i, nullptr, mbi, &s);
      } else {
        mb->skipped = 1;
        s.MBAinc++;
      }
    }
  }
}

void PutPicture(int16_t *block_area) {
  mbinfo *mbi = C::pMbInfo;
  RcInitPicture(mbi);
  C::PutPictureHeader();
  RcVbvAdjust();
  if (!C::mpeg1) C::PutPictureCodingExtension();
  t_SliceState s;
  s.prev_mquant = RcStartMb();
  // The blocks were transformed before this picture's VBV adjustment; they
  // are attenuated now, as the macroblock path does right after its DCT.
  const bool weight = AttenuatePicture();
  for (int j = 0; j < C::mb_height2; j++) {
    PutSliceHeader(j, s.prev_mquant, &s);
    for (int i = 0; i < C::mb_width; i++) {
      const int k = j * C::mb_width + i;
      int16_t *blocks = block_area + (size_t)64 * C::block_count * k;
      if (weight)
        for (int c = 0; c < C::block_count; c++) Kernels.WeightCoefficients(blocks + 64 * c);
      mbi[k].mquant = RcCalcMquant(k);
      QuantiseMacroblock(k, blocks, mbi, s.prev_mquant);
      if (!TestSkip(i, &mbi[k], &s)) PutMacroblock(k, blocks, mbi, &s);
    }
  }
  RcUpdatePicture(0);
  RcEndOfPicture();
}
