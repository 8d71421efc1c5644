// Motion-compensated prediction: the plain kernels, blocks, field and
// dual-prime prediction of one macroblock.
#include "videoenc/predict.h"

// Builds the prediction of one macroblock by fetching blocks from reference planes at half-pel
// positions. PredictMacroblockPlanes reads the motion type, vectors and field selects of a record
// and issues one or more block predictions, which scale the geometry for chrominance and end in
// the sample kernels. A second prediction for the same samples is averaged into the first, so the
// order of the calls matters. All of it reads g_Predict, which must be filled for the picture
// beforehand and which also decides whether the destination is a macroblock buffer or a
// frame-sized picture.
t_PredictEnv g_Predict;

namespace {
// The prediction that a motion type the picture structure does not allow
// asks for is skipped; the rest of the macroblock is predicted as usual.
void ReportInvalidMotionType() {
  if (g_Predict.report) g_Predict.report(1, "invalid motion_type");
}

// Division rounds toward zero where a shift rounds down: -3 gives -1, not -2. Chrominance vectors
// need this rounding to agree with a decoder.
inline int HalfTowardZero(int v) { return v / 2; }

// Odd vector components select a precomputed plane: odd dx alone the horizontal one, odd dy alone
// the vertical one, both the diagonal one. Even vectors read the reference itself.
inline const uint8_t *PlaneFor(int dx, int dy, const uint8_t *ref, const uint8_t *const planes[3]) {
  if (dx & 1) return (dy & 1) ? planes[2] : planes[0];
  return (dy & 1) ? planes[1] : ref;
}
} // namespace

namespace {
// The half-pel sample at column c of the row s (b: the row below).
template <int XH, int YH>
inline int HalfPel(const uint8_t *s, const uint8_t *b, int c) {
  // Averages round half up: 10, 11, 12 and 14 sum to 47, and (47 + 2) >> 2 is 12. Horizontal
  // interpolation reads one column past the block and vertical interpolation one row past it.
  if (XH && YH) return (s[c] + s[c + 1] + b[c] + b[c + 1] + 2) >> 2;
  if (XH) return (s[c] + s[c + 1] + 1) >> 1;
  if (YH) return (s[c] + b[c] + 1) >> 1;
  return s[c];
}

// With average set, d must already hold the first prediction, and the mean rounds up: 10 and 13
// give (10 + 13 + 1) >> 1 = 12. The template flags settle the interpolation outside the sample
// loop.
template <int XH, int YH>
void PredictRows(const uint8_t *s, uint8_t *d, int lx, int lx2, int w, int h, int average) {
  for (int r = 0; r < h; ++r, s += lx, d += lx2) {
    const uint8_t *b = s + lx;
    if (average)
      for (int c = 0; c < w; ++c) d[c] = (uint8_t)((d[c] + HalfPel<XH, YH>(s, b, c) + 1) >> 1);
    else
      for (int c = 0; c < w; ++c) d[c] = (uint8_t)HalfPel<XH, YH>(s, b, c);
  }
}
} // namespace

M2V_DECLARE_PREDICT(PredictComponent_plain) {
  // The shift rounds down and the low bit adds the half sample, which also works for negative
  // vectors: dx = -3 moves 2 samples left and interpolates half a sample back, giving -1.5.
  const uint8_t *s = src + (x + (dx >> 1)) + (ptrdiff_t)(y + (dy >> 1)) * lx;
  // A frame-sized destination is addressed by picture position; a macroblock buffer starts at the
  // block itself.
  uint8_t *d = g_Predict.worker ? dst + x + (ptrdiff_t)y * lx2 : dst;
  switch ((dx & 1) | ((dy & 1) << 1)) {
  case 0: PredictRows<0, 0>(s, d, lx, lx2, w, h, average); break;
  case 1: PredictRows<1, 0>(s, d, lx, lx2, w, h, average); break;
  case 2: PredictRows<0, 1>(s, d, lx, lx2, w, h, average); break;
  default: PredictRows<1, 1>(s, d, lx, lx2, w, h, average); break;
  }
}

// Copies at the full-pel part of the vector even when dx or dy is odd, because src is then a plane
// that already holds the half-pel samples.
M2V_DECLARE_PREDICT(CopyPrediction_plain) {
  const uint8_t *s = src + (x + (dx >> 1)) + (ptrdiff_t)(y + (dy >> 1)) * lx;
  uint8_t *d = g_Predict.worker ? dst + x + (ptrdiff_t)y * lx2 : dst;
  PredictRows<0, 0>(s, d, lx, lx2, w, h, average);
}

namespace {
// The scaling from luminance to chrominance geometry.
struct Geometry {
  int lx, lx2, w, h, x, y, rowoff, dx, dy;
  // Changes the geometry in place, so it may be applied just once per block. 4:2:0 halves both
  // directions, 4:2:2 only the horizontal one, and 4:4:4 leaves everything as it is.
  void ToChroma() {
    if (g_Predict.chroma_format == 1) {
      h >>= 1;
      y >>= 1;
      rowoff >>= 1;
      dy = HalfTowardZero(dy);
    }
    if (g_Predict.chroma_format != 3) {
      w >>= 1;
      x >>= 1;
      lx >>= 1;
      lx2 >>= 1;
      dx = HalfTowardZero(dx);
    }
  }
  uint8_t *Dest(uint8_t *plane, int dfield) const {
    // rowoff places the lower 16x8 half in a macroblock buffer: 8 rows at pitch 32 start 256 bytes
    // in. In a frame-sized picture y already includes those rows. For field prediction lx2 spans
    // two lines, so half of it selects the bottom field.
    return plane + (g_Predict.worker ? 0 : (ptrdiff_t)rowoff * lx2) + (dfield ? lx2 / 2 : 0);
  }
};
} // namespace

void PredictBlock(uint8_t *const src[3], int sfield, uint8_t *const dst[3], int dfield, int lx, int lx2,
                  int w, int h, int x, int y, int rowoff, int dx, int dy, int average) {
  Geometry g{lx, lx2, w, h, x, y, rowoff, dx, dy};
  for (int c = 0; c < 3; ++c) {
    // Cb triggers the scaling, and Cr reuses the scaled geometry.
    if (c == 1) g.ToChroma();
    // Callers that set sfield pass a doubled pitch, so half of it is one line down, the start of
    // the bottom field. The pitch shrinks with the chrominance scaling, so this holds for all
    // components.
    PredictComponent_plain(src[c] + (sfield ? g.lx / 2 : 0), g.Dest(dst[c], dfield), g.lx, g.lx2, g.w, g.h,
                           g.x, g.y, g.dx, g.dy, average);
  }
}

void PredictFrameFromPlanes(uint8_t *const src[3], int sfield, uint8_t *const dst[3], int dfield, int lx,
                            int lx2, int w, int h, int x, int y, int rowoff, int dx, int dy, int average,
                            const uint8_t *const planes[3]) {
  Geometry g{lx, lx2, w, h, x, y, rowoff, dx, dy};
  const int so = sfield ? lx / 2 : 0;
  // The planes serve only whole 16x16 blocks, and all three must exist, as the vector may select
  // any of them.
  if (planes && planes[0] && planes[1] && planes[2] && w == 16 && h == 16) {
    g_Predict.CopyPrediction(PlaneFor(dx, dy, src[0], planes) + so, g.Dest(dst[0], dfield), lx, lx2, w, h, x,
                             y, dx, dy, average);
  } else {
    // Without planes the reference itself is interpolated; the samples are
    // the same.
    PredictComponent_plain(src[0] + so, g.Dest(dst[0], dfield), lx, lx2, w, h, x, y, dx, dy, average);
  }
  g.ToChroma();
  for (int c = 1; c < 3; ++c)
    g_Predict.PredictComponent(src[c] + (sfield ? g.lx / 2 : 0), g.Dest(dst[c], dfield), g.lx, g.lx2, g.w,
                               g.h, g.x, g.y, g.dx, g.dy, average);
}

void DualPrimeVectors(int DMV[2][2], const int dmvector[2], int vx, int vy) {
  // r halves a vector and t takes three halves of it, both rounding halves away from zero: r(3) =
  // 2, r(-3) = -2, t(1) = 2, t(-1) = -2.
  auto r = [](int a) { return (a + (a > 0 ? 1 : 0)) >> 1; };
  auto t = [](int a) { return (3 * a + (a > 0 ? 1 : 0)) >> 1; };
  const int ex = dmvector[0], ey = dmvector[1];
  if (g_Predict.pict_struct == FRAME_PICTURE) {
    // The scale follows the distance in time to the opposite-parity field: the field shown first
    // is one field period away from it and takes half the vector, the other is three periods away
    // and takes three halves. The -1 and +1 make up for the vertical offset between top and bottom
    // lines.
    if (g_Predict.top_field_first) {
      DMV[0][0] = r(vx) + ex;
      DMV[0][1] = r(vy) + ey - 1;
      DMV[1][0] = t(vx) + ex;
      DMV[1][1] = t(vy) + ey + 1;
    } else {
      DMV[0][0] = t(vx) + ex;
      DMV[0][1] = t(vy) + ey - 1;
      DMV[1][0] = r(vx) + ex;
      DMV[1][1] = r(vy) + ey + 1;
    }
  } else {
    DMV[0][0] = r(vx) + ex;
    DMV[0][1] = r(vy) + ey + (g_Predict.pict_struct == TOP_FIELD ? -1 : 1);
    // A field picture has a single opposite-parity vector; both entries hold it.
    DMV[1][0] = DMV[0][0];
    DMV[1][1] = DMV[0][1];
  }
}

void PredictMacroblockPlanes(int x, int y, int k, uint8_t *const fwd[3], uint8_t *const bwd[3],
                             uint8_t *const dst[3], const mbinfo *mbi) {
  const mbinfo &m = mbi[k];
  // Intra macroblocks leave dst untouched, so it may still hold an earlier prediction.
  if (m.mb_type & MB_INTRA) return;
  const int lx = g_Predict.lx;
  const bool frame = g_Predict.pict_struct == FRAME_PICTURE;
  // Destination pitches: the macroblock buffers, or the prediction picture.
  const int dp_frame = g_Predict.worker ? lx : 16;
  const int dp_field = g_Predict.worker ? 2 * lx : 32;
  int avg = 0;
  if ((m.mb_type & MB_FORWARD) || g_Predict.pict_type == P_TYPE) {
    // A P macroblock without the forward flag is still predicted, with the plain motion type of
    // the picture structure instead of the recorded one.
    const int mt = (m.mb_type & MB_FORWARD) ? m.motion_type : (frame ? MC_FRAME : MC_FIELD);
    if (frame) {
      if (mt == MC_FRAME) {
        PredictFrameFromPlanes(fwd, 0, dst, 0, lx, dp_frame, 16, 16, x, y, 0, m.MV[0][0][0], m.MV[0][0][1], 0,
                               g_Predict.half_fwd);
      } else if (mt == MC_FIELD) {
        PredictBlock(fwd, m.mv_field_sel[0][0], dst, 0, 2 * lx, dp_field, 16, 8, x, y >> 1, 0, m.MV[0][0][0],
                     m.MV[0][0][1] >> 1, 0);
        PredictBlock(fwd, m.mv_field_sel[1][0], dst, 1, 2 * lx, dp_field, 16, 8, x, y >> 1, 0, m.MV[1][0][0],
                     m.MV[1][0][1] >> 1, 0);
      } else if (mt == MC_DMV) {
        int DMV[2][2];
        const int vx = m.MV[0][0][0], vy = m.MV[0][0][1] >> 1;
        DualPrimeVectors(DMV, m.dmvector, vx, vy);
        // The same-parity predictions are written first, and the opposite-parity ones below are
        // then averaged into them.
        PredictBlock(fwd, 0, dst, 0, 2 * lx, dp_field, 16, 8, x, y >> 1, 0, vx, vy, 0);
        PredictBlock(fwd, 1, dst, 1, 2 * lx, dp_field, 16, 8, x, y >> 1, 0, vx, vy, 0);
        PredictBlock(fwd, 1, dst, 0, 2 * lx, dp_field, 16, 8, x, y >> 1, 0, DMV[0][0], DMV[0][1], 1);
        PredictBlock(fwd, 0, dst, 1, 2 * lx, dp_field, 16, 8, x, y >> 1, 0, DMV[1][0], DMV[1][1], 1);
      } else {
        ReportInvalidMotionType();
      }
    } else {
      const int cf = g_Predict.pict_struct == BOTTOM_FIELD ? 1 : 0;
      auto ref_for = [&](int sel) {
        // In the second field of a P frame the opposite-parity reference is the first field of the
        // same frame, which the caller passes as bwd; the same-parity field still comes from fwd.
        return (g_Predict.pict_type == P_TYPE && g_Predict.secondfield && sel != cf) ? bwd : fwd;
      };
      const int s0 = m.mv_field_sel[0][0], s1 = m.mv_field_sel[1][0];
      if (mt == MC_FIELD) {
        PredictBlock(ref_for(s0), s0, dst, cf, 2 * lx, dp_field, 16, 16, x, y, 0, m.MV[0][0][0], m.MV[0][0][1],
                     0);
      } else if (mt == MC_16X8) {
        PredictBlock(ref_for(s0), s0, dst, cf, 2 * lx, dp_field, 16, 8, x, y, 0, m.MV[0][0][0], m.MV[0][0][1], 0);
        // The lower half starts 8 field lines down in the reference, and rowoff moves it equally
        // far in a macroblock buffer.
        PredictBlock(ref_for(s1), s1, dst, cf, 2 * lx, dp_field, 16, 8, x, y + 8, 8, m.MV[1][0][0],
                     m.MV[1][0][1], 0);
      } else if (mt == MC_DMV) {
        int DMV[2][2];
        // Vectors of field pictures are already in field lines, so unlike in frame pictures the
        // vertical part is not halved.
        DualPrimeVectors(DMV, m.dmvector, m.MV[0][0][0], m.MV[0][0][1]);
        PredictBlock(fwd, cf, dst, cf, 2 * lx, dp_field, 16, 16, x, y, 0, m.MV[0][0][0], m.MV[0][0][1], 0);
        PredictBlock(g_Predict.secondfield ? bwd : fwd, 1 - cf, dst, cf, 2 * lx, dp_field, 16, 16, x, y, 0,
                     DMV[0][0], DMV[0][1], 1);
      } else {
        ReportInvalidMotionType();
      }
    }
    // A backward prediction that follows is averaged with the forward one instead of replacing it.
    avg = 1;
  }
  if (m.mb_type & MB_BACKWARD) {
    if (frame) {
      if (m.motion_type == MC_FRAME) {
        PredictFrameFromPlanes(bwd, 0, dst, 0, lx, dp_frame, 16, 16, x, y, 0, m.MV[0][1][0], m.MV[0][1][1], avg,
                               g_Predict.half_bwd);
      } else {
        // The first index of MV and mv_field_sel picks the predicted field or half, the second the
        // direction, here 1 for backward.
        PredictBlock(bwd, m.mv_field_sel[0][1], dst, 0, 2 * lx, dp_field, 16, 8, x, y >> 1, 0, m.MV[0][1][0],
                     m.MV[0][1][1] >> 1, avg);
        PredictBlock(bwd, m.mv_field_sel[1][1], dst, 1, 2 * lx, dp_field, 16, 8, x, y >> 1, 0, m.MV[1][1][0],
                     m.MV[1][1][1] >> 1, avg);
      }
    } else {
      const int cf = g_Predict.pict_struct == BOTTOM_FIELD ? 1 : 0;
      if (m.motion_type == MC_FIELD) {
        PredictBlock(bwd, m.mv_field_sel[0][1], dst, cf, 2 * lx, dp_field, 16, 16, x, y, 0, m.MV[0][1][0],
                     m.MV[0][1][1], avg);
      } else if (m.motion_type == MC_16X8) {
        PredictBlock(bwd, m.mv_field_sel[0][1], dst, cf, 2 * lx, dp_field, 16, 8, x, y, 0, m.MV[0][1][0],
                     m.MV[0][1][1], avg);
        PredictBlock(bwd, m.mv_field_sel[1][1], dst, cf, 2 * lx, dp_field, 16, 8, x, y + 8, 8, m.MV[1][1][0],
                     m.MV[1][1][1], avg);
      } else {
        ReportInvalidMotionType();
      }
    }
  }
}
