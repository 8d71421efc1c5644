// Macroblock coding: slices, skip rules, macroblock types, motion vectors,
// coded block patterns and DC/AC coefficients with both escape formats.
#include "videoenc/writepic.h"

#include <cstdlib>
#include <cstring>

#include "videoenc/kernels.h"
#include "videoenc/quant.h"
#include "videoenc/ratectl.h"
#include "videoenc/transform.h"
#include "videoenc/vdst.h"
#include "videoenc/vlc.h"

typedef CM2VEncCore C;

int dc_dct_pred[3];

#define VLC_INLINE inline __attribute__((always_inline))

namespace {
// The current coefficient table pair, and the end of an intra block with it.
const t_CoefLookup *g_coef = &CoefLookup[0];
uint32_t g_intraEob = 2, g_intraEobLen = 2;

// A code from a table; the macroblock types, the one table with lengths of
// 0, check theirs first.
VLC_INLINE void Code(t_Bits &b, const t_VLC &e) { PutCode(b, e.code, e.len); }

// Non-zero coefficients of a block as a 64-bit mask, bit i for coefficient
// i, in plain code.
#if UINTPTR_MAX > 0xFFFFFFFFu
// A flag byte per coefficient, a loop the compiler turns into vector
// compares where 64-bit processors all have them, then each eight flags
// gathered into a byte by one product (byte i moves to bit 56 + i, and no
// two partial products share a bit).
VLC_INLINE uint64_t NonZeroMask(const int16_t *blk) {
  uint8_t nz[64];
  for (int i = 0; i < 64; i++) nz[i] = blk[i] != 0;
  uint64_t m = 0;
#define VLC_GATHER(g)                                                                              \
  {                                                                                                \
    uint64_t x;                                                                                    \
    std::memcpy(&x, nz + 8 * (g), 8);                                                              \
    m |= ((x * 0x0102040810204080ull) >> 56) << (8 * (g));                                         \
  }
  VLC_GATHER(0) VLC_GATHER(1) VLC_GATHER(2) VLC_GATHER(3) VLC_GATHER(4) VLC_GATHER(5) VLC_GATHER(6)
  VLC_GATHER(7)
#undef VLC_GATHER
  return m;
}
#else
// Where registers are 32 bits wide and vector compares cannot be assumed:
// first which runs of eight coefficients hold anything, four ORs a run,
// then flags for those runs alone (a coded block mostly has one to three).
VLC_INLINE uint64_t NonZeroMask(const int16_t *blk) {
  uint32_t runs = 0;
#define VLC_RUN(g)                                                                                 \
  {                                                                                                \
    uint32_t x0, x1, x2, x3;                                                                       \
    std::memcpy(&x0, blk + 8 * (g), 4);                                                            \
    std::memcpy(&x1, blk + 8 * (g) + 2, 4);                                                        \
    std::memcpy(&x2, blk + 8 * (g) + 4, 4);                                                        \
    std::memcpy(&x3, blk + 8 * (g) + 6, 4);                                                        \
    runs |= (uint32_t)((x0 | x1 | x2 | x3) != 0) << (g);                                           \
  }
  VLC_RUN(0) VLC_RUN(1) VLC_RUN(2) VLC_RUN(3) VLC_RUN(4) VLC_RUN(5) VLC_RUN(6) VLC_RUN(7)
#undef VLC_RUN
  uint32_t h[2] = {0, 0};
  for (; runs; runs &= runs - 1) {
    const int g = __builtin_ctz(runs);
    const int16_t *p = blk + 8 * g;
    const uint32_t f = (uint32_t)(p[0] != 0) | (uint32_t)(p[1] != 0) << 1 | (uint32_t)(p[2] != 0) << 2 |
                       (uint32_t)(p[3] != 0) << 3 | (uint32_t)(p[4] != 0) << 4 | (uint32_t)(p[5] != 0) << 5 |
                       (uint32_t)(p[6] != 0) << 6 | (uint32_t)(p[7] != 0) << 7;
    h[g >> 2] |= f << (8 * (g & 3));
  }
  return ((uint64_t)h[1] << 32) | h[0];
}
#endif

// Scan position of each coefficient in the current scan order, rebuilt
// when the order changes (once a picture at most).
struct t_InverseScan {
  const uint8_t *scan = nullptr;
  uint8_t pos[64];
};
t_InverseScan g_inverseScan;

VLC_INLINE const uint8_t *ScanPositions(const uint8_t *scan) {
  if (__builtin_expect(g_inverseScan.scan != scan, 0)) {
    for (int n = 0; n < 64; n++) g_inverseScan.pos[scan[n] & 63] = (uint8_t)n;
    g_inverseScan.scan = scan;
  }
  return g_inverseScan.pos;
}

// The non-zero coefficients as a mask over scan positions.
VLC_INLINE uint64_t ScanMask(const int16_t *blk, const uint8_t *pos) {
  uint64_t sm = 0;
  for (uint64_t m = NonZeroMask(blk); m; m &= m - 1) sm |= (uint64_t)1 << pos[__builtin_ctzll(m)];
  return sm;
}

// Every coefficient code is followed by tail (tail_len bits, 0 to 4: an
// end of block or nothing), written with it in one go; the longest code and
// tail, an MPEG-1 escape of 28 bits and an end of block, still fit 32 bits.
VLC_INLINE void Escape(t_Bits &b, int run, int level, uint32_t tail, uint32_t tail_len) {
  const uint32_t head = 64u + (uint32_t)(run & 63);
  if (!C::mpeg1)
    PutCode(b, ((((head << 12) | ((uint32_t)level & 0xFFF))) << tail_len) | tail, 24 + tail_len);
  else if (level >= -127 && level <= 127)
    PutCode(b, (((head << 8) | ((uint32_t)level & 0xFF)) << tail_len) | tail, 20 + tail_len);
  else
    PutCode(b, (((head << 16) | (level > 127 ? 0u : 0x8000u) | ((uint32_t)level & 0xFF)) << tail_len) | tail,
            28 + tail_len);
}

// run must be 0 to 63, as it is between two positions of a block.
VLC_INLINE void Coefficient(t_Bits &b, int run, int level, const t_CoefLookup &tab, uint32_t tail,
                            uint32_t tail_len) {
  const uint32_t index = (uint32_t)(level + COEF_LOOKUP_LEVEL_BIAS);
  if (__builtin_expect(index < 2u * COEF_LOOKUP_LEVEL_BIAS, 1)) {
    const uint32_t e = tab.e[run & 63][index];
    if (__builtin_expect(e != 0, 1)) {
      PutCode(b, ((e >> COEF_LOOKUP_LEN_BITS) << tail_len) | tail,
              (e & ((1u << COEF_LOOKUP_LEN_BITS) - 1)) + tail_len);
      return;
    }
  }
  Escape(b, run, level, tail, tail_len);
}

// A coefficient from outside a block, whose run may be anything.
VLC_INLINE void AnyCoefficient(t_Bits &b, int run, int level, const t_CoefLookup &tab) {
  if ((unsigned)run < 64u)
    Coefficient(b, run, level, tab, 0, 0);
  else
    Escape(b, run, level, 0, 0);
}

// The coefficients of sm after scan position last, the end of block
// (eob, eob_len) riding on the last one's code.
VLC_INLINE void Coefficients(t_Bits &b, const int16_t *blk, const uint8_t *scan, uint64_t sm, int last,
                             const t_CoefLookup &tab, uint32_t eob, uint32_t eob_len) {
  if (!sm) {
    PutCode(b, eob, eob_len);
    return;
  }
  for (;;) {
    const int p = __builtin_ctzll(sm);
    const int run = p - last - 1, level = blk[scan[p]];
    sm &= sm - 1;
    if (!sm) {
      Coefficient(b, run, level, tab, eob, eob_len);
      return;
    }
    Coefficient(b, run, level, tab, 0, 0);
    last = p;
  }
}

VLC_INLINE void DC(t_Bits &b, int diff, int cc) {
  const int s = diff >> 31;
  const uint32_t a = (uint32_t)((diff ^ s) - s);
  uint32_t size = a ? 32u - (uint32_t)__builtin_clz(a) : 0u;
  if (size > 11) size = 11;
  const t_VLC &e = cc ? DcChromTable[size] : DcLumTable[size];
  // Negative differences are sent as diff + 2^size - 1, that is the low
  // bits of diff - 1.
  const uint32_t bits = ((uint32_t)diff + (uint32_t)s) & ((1u << size) - 1);
  PutCode(b, ((uint32_t)e.code << size) | bits, e.len + size);
}

VLC_INLINE void IntraBlock(t_Bits &b, const int16_t *block, int cc) {
  const int diff = block[0] - dc_dct_pred[cc];
  dc_dct_pred[cc] = block[0];
  DC(b, diff, cc);
  const uint8_t *scan = C::scan;
  const uint64_t sm = ScanMask(block, ScanPositions(scan)) & ~(uint64_t)1;
  Coefficients(b, block, scan, sm, 0, *g_coef, g_intraEob, g_intraEobLen);
}

VLC_INLINE void NonIntraBlock(t_Bits &b, const int16_t *block) {
  const uint8_t *scan = C::scan;
  uint64_t sm = ScanMask(block, ScanPositions(scan));
  if (!sm) {
    PutCode(b, 2, 2);
    return;
  }
  // Non-intra blocks always take table zero: intra_vlc_format governs
  // intra blocks only, also in the P field of a field-coded I frame.
  const int p = __builtin_ctzll(sm);
  const int level = block[scan[p]];
  sm &= sm - 1;
  const uint32_t eob = sm ? 0 : 2, eob_len = sm ? 0 : 2;
  if (p == 0 && (level == 1 || level == -1))
    PutCode(b, ((level < 0 ? 3u : 2u) << eob_len) | eob, 2 + eob_len);
  else
    Coefficient(b, p, level, CoefLookup[0], eob, eob_len);
  if (sm) Coefficients(b, block, scan, sm, p, CoefLookup[0], 2, 2);
}

VLC_INLINE void AddrInc(t_Bits &b, int n) {
  while (n > 33) {
    PutCode(b, ADDRINC_ESCAPE, ADDRINC_ESCAPE_LEN);
    n -= 33;
  }
  if (n < 1) n = 1;
  Code(b, AddrIncTable[n - 1]);
}

VLC_INLINE void MbType(t_Bits &b, int pict_type, int mb_type) {
  const int t = pict_type >= 1 && pict_type <= 3 ? pict_type - 1 : 0;
  const t_VLC &e = MbTypeTable[t][mb_type & 31];
  if (e.len) Code(b, e);
}

VLC_INLINE void MotionCode(t_Bits &b, int mc) {
  const int a = mc < 0 ? -mc : mc;
  const t_VLC e = MotionCodeTable[a > 16 ? 16 : a];
  if (mc == 0)
    Code(b, e);
  else
    PutCode(b, ((uint32_t)e.code << 1) | (mc < 0 ? 1u : 0u), e.len + 1u);
}

VLC_INLINE void Dmv(t_Bits &b, int dmv) {
  if (dmv == 0)
    PutCode(b, 0, 1);
  else
    PutCode(b, dmv > 0 ? 2u : 3u, 2);
}

// motion_code and motion_residual of one component in one write.
VLC_INLINE void MotionVector(t_Bits &b, int d, int f_code) {
  if (f_code < 1) f_code = 1;
  if (f_code > 9) f_code = 9;
  const int r_size = f_code - 1, f = 1 << r_size, range = 16 << r_size;
  if (d > range - 1)
    d -= 2 * range;
  else if (d < -range)
    d += 2 * range;
  if (__builtin_expect(d > range - 1 || d < -range, 0)) C::ReportError(1, "invalid motion vector");
  if (d == 0) {
    PutCode(b, MotionCodeTable[0].code, MotionCodeTable[0].len);
    return;
  }
  const int s = d >> 31;
  const int a = ((d ^ s) - s) + f - 1;
  int code = a >> r_size;
  if (code > 16) code = 16; // only reachable for a vector already reported
  const t_VLC &e = MotionCodeTable[code];
  uint32_t v = ((uint32_t)e.code << 1) | (uint32_t)(s & 1), n = e.len + 1u;
  if (r_size) {
    v = (v << r_size) | (uint32_t)(a & (f - 1));
    n += (uint32_t)r_size;
  }
  PutCode(b, v, n);
}

// Vectors of one direction, but for frame prediction in a frame picture,
// the one this system uses, which FrameVectors codes inline.
void OtherVectors(t_Bits &b, const int MV[2][2][2], int PMV[2][2][2], const int field_sel[2][2],
                  const int dmv[2], int s, int motion_type, int hf, int vf) {
  if (C::pict_struct == FRAME_PICTURE) {
    if (motion_type == MC_FIELD) {
      for (int r = 0; r < 2; r++) {
        PutCode(b, (uint32_t)field_sel[r][s] & 1, 1);
        MotionVector(b, MV[r][s][0] - PMV[r][s][0], hf);
        MotionVector(b, (MV[r][s][1] >> 1) - (PMV[r][s][1] >> 1), vf);
        PMV[r][s][0] = MV[r][s][0];
        PMV[r][s][1] = MV[r][s][1];
      }
    } else {
      MotionVector(b, MV[0][s][0] - PMV[0][s][0], hf);
      Dmv(b, dmv[0]);
      MotionVector(b, (MV[0][s][1] >> 1) - (PMV[0][s][1] >> 1), vf);
      Dmv(b, dmv[1]);
      PMV[1][s][0] = PMV[0][s][0] = MV[0][s][0];
      PMV[1][s][1] = PMV[0][s][1] = MV[0][s][1];
    }
    return;
  }
  if (motion_type == MC_FIELD) {
    PutCode(b, (uint32_t)field_sel[0][s] & 1, 1);
    MotionVector(b, MV[0][s][0] - PMV[0][s][0], hf);
    MotionVector(b, MV[0][s][1] - PMV[0][s][1], vf);
    PMV[1][s][0] = PMV[0][s][0] = MV[0][s][0];
    PMV[1][s][1] = PMV[0][s][1] = MV[0][s][1];
  } else if (motion_type == MC_16X8) {
    for (int r = 0; r < 2; r++) {
      PutCode(b, (uint32_t)field_sel[r][s] & 1, 1);
      MotionVector(b, MV[r][s][0] - PMV[r][s][0], hf);
      MotionVector(b, MV[r][s][1] - PMV[r][s][1], vf);
      PMV[r][s][0] = MV[r][s][0];
      PMV[r][s][1] = MV[r][s][1];
    }
  } else {
    MotionVector(b, MV[0][s][0] - PMV[0][s][0], hf);
    Dmv(b, dmv[0]);
    MotionVector(b, MV[0][s][1] - PMV[0][s][1], vf);
    Dmv(b, dmv[1]);
    PMV[1][s][0] = PMV[0][s][0] = MV[0][s][0];
    PMV[1][s][1] = PMV[0][s][1] = MV[0][s][1];
  }
}

VLC_INLINE void FrameVectors(t_Bits &b, const int MV[2][2][2], int PMV[2][2][2], const int field_sel[2][2],
                             const int dmv[2], int s, int motion_type, int hf, int vf) {
  if (C::pict_struct != FRAME_PICTURE || motion_type != MC_FRAME) {
    // A copy, whose address the out-of-line coder may take, so that b's
    // own never is.
    t_Bits v = b;
    OtherVectors(v, MV, PMV, field_sel, dmv, s, motion_type, hf, vf);
    b = v;
    return;
  }
  MotionVector(b, MV[0][s][0] - PMV[0][s][0], hf);
  MotionVector(b, MV[0][s][1] - PMV[0][s][1], vf);
  PMV[1][s][0] = PMV[0][s][0] = MV[0][s][0];
  PMV[1][s][1] = PMV[0][s][1] = MV[0][s][1];
}
} // namespace

void CM2VEncCore::SelectCoefTable(int intra_vlc_format) {
  const int t = (intra_vlc_format && !mpeg1) ? 1 : 0;
  g_coef = &CoefLookup[t];
  g_intraEob = t ? 6 : 2;
  g_intraEobLen = t ? 4 : 2;
}

void PutSliceHeader(int row, int q, t_SliceState *s) {
  C::AlignBits();
  {
    CBitStretch st(C::pDest);
    if (C::mpeg1 || C::vertical_size <= 2800) {
      PutCode(st.b, 0x101u + (uint32_t)row, 32);
    } else {
      PutCode(st.b, 0x101u + (uint32_t)(row & 127), 32);
      PutCode(st.b, (uint32_t)(row >> 7) & 7, 3);
    }
    // quantiser_scale_code, then extra_bit_slice 0.
    PutCode(st.b, ((uint32_t)QuantiserCode(q) & 31) << 1, 6);
  }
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
  // The whole macroblock is one stretch of the writer, so its state stays
  // in registers from the address increment to the last end of block.
  CBitStretch st(C::pDest);
  t_Bits b = st.b;
  AddrInc(b, s->MBAinc);
  s->MBAinc = 1;
  if (C::pict_type == P_TYPE && P == 0 && !(mb->mb_type & MB_FORWARD)) mb->mb_type |= MB_FORWARD;
  const int T = mb->mb_type;
  MbType(b, C::pict_type, T);
  if (!C::mpeg1) {
    if ((T & (MB_FORWARD | MB_BACKWARD)) && !C::frame_pred_dct) PutCode(b, (uint32_t)mb->motion_type & 3, 2);
    if (C::pict_struct == FRAME_PICTURE && P && !C::frame_pred_dct) PutCode(b, (uint32_t)mb->dct_type & 1, 1);
  }
  if (T & MB_QUANT) {
    PutCode(b, (uint32_t)QuantiserCode(q) & 31, 5);
    s->prev_mquant = q;
  }
  if (T & MB_FORWARD)
    FrameVectors(b, mb->MV, s->PMV, mb->mv_field_sel, mb->dmvector, 0, mb->motion_type, C::f_code[0][0],
                 C::f_code[0][1]);
  if (T & MB_BACKWARD)
    FrameVectors(b, mb->MV, s->PMV, mb->mv_field_sel, mb->dmvector, 1, mb->motion_type, C::f_code[1][0],
                 C::f_code[1][1]);
  const int n = C::block_count;
  if (T & MB_PATTERN) {
    Code(b, CbpTable[(P >> (n - 6)) & 63]);
    if (n > 6) PutCode(b, (uint32_t)(P & ((1 << (n - 6)) - 1)), (uint32_t)(n - 6));
  }
  if (T & MB_INTRA) {
    for (int c = 0; c < n; c++)
      if (P & (1 << (n - 1 - c))) IntraBlock(b, blocks + 64 * c, c < 4 ? 0 : (c & 1) + 1);
  } else {
    for (int c = 0; c < n; c++)
      if (P & (1 << (n - 1 - c))) NonIntraBlock(b, blocks + 64 * c);
  }
  st.b = b;
  if (!(T & MB_INTRA)) dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
  if ((T & MB_INTRA) || (C::pict_type == P_TYPE && !(T & MB_FORWARD)))
    for (int r = 0; r < 2; r++)
      for (int d = 0; d < 2; d++) s->PMV[r][d][0] = s->PMV[r][d][1] = 0;
  return 0;
}

// The single codes, each a stretch of its own.
void PutMotionVectors(const int MV[2][2][2], int PMV[2][2][2], const int field_sel[2][2], const int dmv[2],
                      int s, int motion_type, int hf, int vf) {
  CBitStretch st(C::pDest);
  FrameVectors(st.b, MV, PMV, field_sel, dmv, s, motion_type, hf, vf);
}

void PutMotionVector(int d, int f_code) {
  CBitStretch st(C::pDest);
  MotionVector(st.b, d, f_code);
}

void PutIntraBlock(const int16_t *block, int cc) {
  CBitStretch st(C::pDest);
  IntraBlock(st.b, block, cc);
}

void PutNonIntraBlock(const int16_t *block) {
  CBitStretch st(C::pDest);
  NonIntraBlock(st.b, block);
}

void PutDC(int diff, int cc) {
  CBitStretch st(C::pDest);
  DC(st.b, diff, cc);
}

void PutACFirst(int run, int level) {
  CBitStretch st(C::pDest);
  if (run == 0 && (level == 1 || level == -1))
    PutCode(st.b, level < 0 ? 3u : 2u, 2);
  else
    AnyCoefficient(st.b, run, level, CoefLookup[0]);
}

void PutAC(int run, int level) {
  CBitStretch st(C::pDest);
  AnyCoefficient(st.b, run, level, *g_coef);
}

void PutAC(int run, int level, int table) {
  CBitStretch st(C::pDest);
  AnyCoefficient(st.b, run, level, CoefLookup[table & 1]);
}

void PutAddrInc(int n) {
  CBitStretch st(C::pDest);
  AddrInc(st.b, n);
}

void PutMbType(int pict_type, int mb_type) {
  CBitStretch st(C::pDest);
  MbType(st.b, pict_type, mb_type);
}

void PutMotionCode(int mc) {
  CBitStretch st(C::pDest);
  MotionCode(st.b, mc);
}

void PutDmv(int dmv) {
  CBitStretch st(C::pDest);
  Dmv(st.b, dmv);
}

void PutCbp(int cbp) {
  CBitStretch st(C::pDest);
  Code(st.b, CbpTable[cbp & 63]);
}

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
