// Motion estimation: per-macroblock mode decisions of frame and field
// pictures, the estimates that combine several searches, and the search
// pictures kept across the pictures of a sequence.
#include "videoenc/motion.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "videoenc/sad.h"
#include "videoenc/search.h"

// Chooses for each macroblock of a picture between intra, zero-motion and motion-compensated
// coding, and writes the mode, vectors and distance into its mbinfo. MotionEstimationPlanes first
// prepares the half-resolution and half-pel pictures, then publishes the settings to the search
// code, then calls FrameME or FieldME for one block after another. Those gather candidate
// distances from the estimate functions and compare them with the block's own activity.
// g_MotionEnv supplies settings and kernels; g_Motion keeps buffers and picture history between
// calls. The settings must be filled in before MotionAllocate, which sizes the buffers from them,
// and pictures must arrive in coding order.
t_MotionEnv g_MotionEnv;
t_MotionState g_Motion;

namespace {
const t_MotionEnv &E() { return g_MotionEnv; }

// Returns zeroed memory on a 32-byte boundary, or null on failure; it is released with std::free.
// A size of 0 still requests 32 bytes, so a null result means failure and not an empty request.
void *AllocAligned32(size_t n) {
  void *p = nullptr;
  if (posix_memalign(&p, 32, n ? n : 32) != 0) return nullptr;
  std::memset(p, 0, n);
  return p;
}

// X and Y are absolute half-pel positions, and the shift drops the half-pel bit, which callers
// pass on separately or use to pick a plane. For X = 35, Y = 20 the address is column 17, row 10,
// and the bit X & 1 = 1 remains to be handled.
inline const uint8_t *At(const uint8_t *base, int X, int Y, int pitch) {
  return base + (X >> 1) + (ptrdiff_t)(Y >> 1) * pitch;
}

// Bi-directional distance of two absolute half-pel positions.
inline int Bi(const uint8_t *fbase, int fx, int fy, const uint8_t *bbase, int bx, int by, const uint8_t *cur,
              int pitch, int h) {
  return BlockSadBi16(At(fbase, fx, fy, pitch), At(bbase, bx, by, pitch), cur, pitch, fx & 1, fy & 1, bx & 1,
                      by & 1, h);
}
inline int Sse(const uint8_t *base, int x, int y, const uint8_t *cur, int pitch, int h) {
  return BlockSse16(At(base, x, y, pitch), cur, pitch, x & 1, y & 1, h);
}

// Halves a vector component, rounding halves away from zero: 3 gives 4 >> 1 = 2, and -3 gives -3
// >> 1 = -2. The added 1 for positive values makes the two signs symmetric, because the right
// shift alone rounds downwards.
inline int R(int a) { return (a + (a > 0 ? 1 : 0)) >> 1; }
// Multiplies by 3/2 with the same rounding: 1 gives 4 >> 1 = 2 and -1 gives -3 >> 1 = -2.
inline int T(int a) { return (3 * a + (a > 0 ? 1 : 0)) >> 1; }
// Divides by 3 to the nearest integer, the same for both signs: 4 gives 5 / 3 = 1, 5 gives 6 / 3 =
// 2, and -5 gives -2.
inline int Third(int a) { return a >= 0 ? (a + 1) / 3 : -((-a + 1) / 3); }

// The search functions read their settings from g_Search, so this has to run before the macroblock
// loop of every picture: the picture type and the mbinfo array can differ from one call to the
// next. The pointers are borrowed from g_Motion, which keeps ownership.
void SetSearchEnv(mbinfo *mbi) {
  g_Search.sad16 = E().sad16;
  g_Search.sad8 = E().sad8;
  g_Search.bHalfPelSearch = E().bHalfPelSearch;
  g_Search.pict_type = E().pict_type;
  g_Search.mbi = mbi;
  g_Search.mb_width = E().mb_width;
  g_Search.prev_mv = g_Motion.prev_mv;
  g_Search.prev_sad = g_Motion.prev_sad;
  g_Search.n_mb = g_Motion.n_mb;
}

// Records a vector, relative to the block, and its distance for macroblock k. FrameME needs it
// when it accepts zero motion early, since no search then runs for that block. A missing table or
// an index outside 0..n_mb-1 is ignored.
void SetPrev(int k, int dx, int dy, int d) {
  if (!g_Motion.prev_mv || k < 0 || k >= g_Motion.n_mb) return;
  g_Motion.prev_mv[k][0] = dx;
  g_Motion.prev_mv[k][1] = dy;
  g_Motion.prev_sad[k] = d;
}

// Frame-only search of one direction of a frame picture; returns the
// distance and the absolute half-pel position.
int FrameOnlySearch(const uint8_t *ref, const uint8_t *dec_ref, uint8_t *const planes[3], const uint8_t *mb, int i,
                    int j, int sx, int sy, int k, int backward, int sad0, bool fast, int *X, int *Y) {
  // Three routes follow: a coarse search on half-resolution pictures with a refinement, a
  // predictive search, or a plain full search. sad0 matters only to the predictive route, which is
  // why the B-picture caller computes it for that route alone.
  const int lx = E().lx;
  if (E().bDecimatedSearch && dec_ref && g_Motion.dec_cur) {
    const int dp = g_Motion.dec_pitch;
    // One pel here covers two in each direction, so block (32, 16) starts at column 16, row 8.
    const uint8_t *dblk = g_Motion.dec_cur + (i >> 1) + (ptrdiff_t)(j >> 1) * dp;
    int cx, cy;
    if (E().bPredictiveSearch)
      PredictiveSearchHalfRes(dec_ref, dblk, dp, i, j, sx, sy, 16, E().width, E().height2, &cx, &cy, k, backward);
    else
      FullSearchHalfRes(dec_ref, dblk, dp, i, j, sx, sy, 16, E().width, E().height2, &cx, &cy);
    // The coarse result becomes the centre of a full-resolution search with a range of only 1. A
    // direction whose original range is 0 keeps 0, so the refinement can't introduce motion there.
    return FullSearch(ref, mb, lx, cx, cy, sx ? 1 : 0, sy ? 1 : 0, 16, E().width, E().height2, X, Y,
                      planes[0], planes[1], planes[2], k);
  }
  if (E().bPredictiveSearch) {
    if (fast)
      return FastPredictiveSearch(ref, mb, lx, i, j, sx, sy, 16, E().width, E().height2, sad0, X, Y, planes[0],
                                  planes[1], planes[2], k, backward);
    return PredictiveSearch(ref, mb, lx, i, j, sx, sy, 16, E().width, E().height2, sad0, X, Y, planes[0],
                            planes[1], planes[2], k, backward);
  }
  return FullSearch(ref, mb, lx, i, j, sx, sy, 16, E().width, E().height2, X, Y, nullptr, nullptr, nullptr, k);
}

// Distance of the average of two frame-vector predictions, read from the
// planes that hold their half-pel phases.
int InterpolatedFrameDistance(const uint8_t *fref, uint8_t *const fpl[3], int fx, int fy, const uint8_t *bref,
                              uint8_t *const bpl[3], int bx, int by, const uint8_t *mb) {
  const int lx = E().lx;
  // Picks the picture that already holds the wanted half-pel phase: the reference itself for whole
  // positions, plane 0 for a horizontal half, plane 1 for a vertical half, plane 2 for both. Null
  // means the phase is needed but the plane set is incomplete.
  auto plane = [](const uint8_t *ref, uint8_t *const pl[3], int x, int y) -> const uint8_t * {
    if (!(x & 1) && !(y & 1)) return ref;
    if (!pl[0] || !pl[1] || !pl[2]) return nullptr;
    return (x & 1) ? ((y & 1) ? pl[2] : pl[0]) : pl[1];
  };
  const uint8_t *a = plane(fref, fpl, fx, fy), *b = plane(bref, bpl, bx, by);
  // Without the planes the interpolation is done from the references while measuring.
  if (!a || !b) return Bi(fref, fx, fy, bref, bx, by, mb, lx, 16);
  return E().sadavg16(At(a, fx, fy, lx), At(b, bx, by, lx), mb, lx, 16);
}
} // namespace

// Starts from a released state, so it can be called again for a new picture size without leaking
// the old buffers. The distance tables are set up even when n_mb is rejected. On failure
// everything acquired so far is freed and g_Motion is back at its defaults.
bool MotionAllocate(int n_mb, uint32_t features) {
  MotionRelease();
  InitDistanceTables(features);
  if (n_mb <= 0) return false;
  g_Motion.prev_mv = (int(*)[2])AllocAligned32(sizeof(int) * 2 * (size_t)n_mb);
  g_Motion.prev_sad = (int *)AllocAligned32(sizeof(int) * (size_t)n_mb);
  g_Motion.n_mb = n_mb;
  g_Motion.last_ref_was_p = 0;
  // Starting as if a B picture had come before makes the first reference picture swap the still
  // empty half-pel sets instead of interpolating a reference.
  g_Motion.prev_pict_type = B_TYPE;
  g_Motion.dec_pitch = DecimatedPitchFor(E().lx);
  bool ok = g_Motion.prev_mv && g_Motion.prev_sad;
  if (ok && E().bDecimatedSearch) {
    const size_t n = (size_t)(E().height / 2 + 1) * g_Motion.dec_pitch;
    g_Motion.dec_old = (uint8_t *)AllocAligned32(n);
    g_Motion.dec_new = (uint8_t *)AllocAligned32(n);
    g_Motion.dec_b = (uint8_t *)AllocAligned32(n);
    ok = g_Motion.dec_old && g_Motion.dec_new && g_Motion.dec_b;
  }
  if (ok && E().bHalfPelSearch) {
    // Full frame height, so that any picture structure fits.
    const size_t n = (size_t)E().lx * E().height;
    for (int p = 0; p < 3 && ok; ++p) {
      g_Motion.half_fwd[p] = (uint8_t *)AllocAligned32(n);
      g_Motion.half_bwd[p] = (uint8_t *)AllocAligned32(n);
      ok = g_Motion.half_fwd[p] && g_Motion.half_bwd[p];
    }
  }
  g_Motion.allocated = ok;
  if (!ok) MotionRelease();
  return ok;
}

void MotionRelease() {
  std::free(g_Motion.prev_mv);
  std::free(g_Motion.prev_sad);
  std::free(g_Motion.dec_old);
  std::free(g_Motion.dec_new);
  std::free(g_Motion.dec_b);
  for (int p = 0; p < 3; ++p) {
    std::free(g_Motion.half_fwd[p]);
    std::free(g_Motion.half_bwd[p]);
  }
  // Resetting the whole state clears the freed pointers and the allocated flag, so a second
  // release only frees nulls.
  g_Motion = t_MotionState();
}

// Searches one macroblock of a frame picture as a whole and as two separate fields. In dall and
// all, the first index is the field of the current block and the second the field of the
// reference, 0 being top. Field searches double the pitch and halve the row, vertical range and
// heights; their vertical positions therefore count half-pels of field lines, not of frame lines.
void FrameEstimate(const uint8_t *ref, const uint8_t *cur, int i, int j, int sx, int sy, t_FrameEstimate *e) {
  const int lx = E().lx, w = E().width, h = E().height;
  e->dframe = FullSearch(ref, cur, lx, i, j, sx, sy, 16, w, h, &e->frame[0], &e->frame[1], nullptr, nullptr,
                         nullptr, 0);
  for (int q = 0; q < 2; ++q)
    for (int p = 0; p < 2; ++p)
      e->dall[q][p] = FullSearch(ref + (p ? lx : 0), cur + (q ? lx : 0), 2 * lx, i, j >> 1, sx, sy >> 1, 8, w,
                                 h >> 1, &e->all[q][p][0], &e->all[q][p][1], nullptr, nullptr, nullptr, 0);
  // Top field: the top reference wins a tie; bottom field: the bottom one.
  const int st = e->dall[0][1] < e->dall[0][0] ? 1 : 0;
  // Both selections favour the field of equal parity: with distances 500 and 500 the top field
  // keeps reference 0 and the bottom field reference 1.
  const int sb = e->dall[1][0] < e->dall[1][1] ? 0 : 1;
  e->fsel[0] = st;
  e->fsel[1] = sb;
  e->field[0][0] = e->all[0][st][0];
  e->field[0][1] = e->all[0][st][1];
  e->field[1][0] = e->all[1][sb][0];
  e->field[1][1] = e->all[1][sb][1];
  // Two blocks of 16x8 cover the same 256 pels as the frame block, so dfield and dframe can be
  // compared directly.
  e->dfield = e->dall[0][st] + e->dall[1][sb];
}

// Searches a macroblock of a field picture as one 16x16 block and as two 16x8 halves, each against
// both reference fields. With ipflag set, the reference field of the current parity is left out.
// Ties go to the top field throughout. The same-parity result is also kept on its own, because
// dual prime starts from it.
void FieldEstimate(const uint8_t *toporg, const uint8_t *botorg, const uint8_t *cur, int i, int j, int sx, int sy,
                   int ipflag, int bottom, t_FieldEstimate *e) {
  const int lx2 = 2 * E().lx, w = E().width, h2 = E().height / 2;
  const bool notop = ipflag && !bottom, nobot = ipflag && bottom;
  auto search = [&](const uint8_t *org, bool excluded, const uint8_t *blk, int jj, int bh, int *x, int *y) {
    if (excluded) {
      *x = 2 * i;
      *y = 2 * jj;
      // Larger than any 16x16 sum of absolute differences of bytes, 256 * 255 = 65280, so an
      // excluded field loses the comparisons below. The position returned with it stands for a
      // zero vector.
      return 65536;
    }
    return FullSearch(org, blk, lx2, i, jj, sx, sy >> 1, bh, w, h2, x, y, nullptr, nullptr, nullptr, 0);
  };
  int tx, ty, bx, by;
  int dt = search(toporg, notop, cur, j, 16, &tx, &ty);
  int db = search(botorg, nobot, cur, j, 16, &bx, &by);
  e->same[0] = bottom ? bx : tx;
  e->same[1] = bottom ? by : ty;
  e->dsame = bottom ? db : dt;
  if (dt <= db) {
    e->field[0] = tx, e->field[1] = ty, e->fsel = 0, e->dfield = dt;
  } else {
    e->field[0] = bx, e->field[1] = by, e->fsel = 1, e->dfield = db;
  }
  // Eight field lines down; the pitch already skips the lines of the other field.
  const uint8_t *lower = cur + 8 * lx2;
  int ut[2], ub[2], lt[2], lb[2];
  int dut = search(toporg, notop, cur, j, 8, &ut[0], &ut[1]);
  int dub = search(botorg, nobot, cur, j, 8, &ub[0], &ub[1]);
  int dlt = search(toporg, notop, lower, j + 8, 8, &lt[0], &lt[1]);
  int dlb = search(botorg, nobot, lower, j + 8, 8, &lb[0], &lb[1]);
  int du, dl;
  if (dut <= dub) {
    e->up[0] = ut[0], e->up[1] = ut[1], e->upsel = 0, du = dut;
  } else {
    e->up[0] = ub[0], e->up[1] = ub[1], e->upsel = 1, du = dub;
  }
  if (dlt <= dlb) {
    e->lo[0] = lt[0], e->lo[1] = lt[1], e->losel = 0, dl = dlt;
  } else {
    e->lo[0] = lb[0], e->lo[1] = lb[1], e->losel = 1, dl = dlb;
  }
  e->d8 = du + dl;
}

// Tries dual prime for a frame macroblock: each field is predicted from the average of a
// same-parity block and an opposite-parity block, whose vector is derived from the same-parity one
// plus a correction of -1..1. Starting vectors come from the four field searches in e. The
// resulting same-parity position is absolute and in field lines. If no candidate fits inside the
// picture, the return value stays at 1 << 30 and can't win.
int DualPrimeFrameEstimate(const uint8_t *ref, const uint8_t *cur, int i, int j, const t_FrameEstimate &e,
                           int *same_x, int *same_y, int *ddx, int *ddy) {
  const int lx = E().lx, lx2 = 2 * lx, w = E().width, h = E().height;
  const int tff = E().top_field_first ? 1 : 0;
  const int bx0 = 2 * i, by0 = 2 * (j >> 1);
  // Limits for a 16x8 block in a field, in half-pels: 2 * (w - 16) across and 2 * (h / 2 - 8) = h
  // - 16 down.
  auto inside = [&](int X, int Y) { return X >= 0 && X <= 2 * w - 32 && Y >= 0 && Y <= h - 16; };
  int best = 1 << 30;
  *same_x = bx0;
  *same_y = by0;
  *ddx = 0;
  *ddy = 0;
  const uint8_t *topf = ref, *botf = ref + lx;
  for (int p = 0; p < 2; ++p)
    for (int q = 0; q < 2; ++q) {
      int sx = e.all[q][p][0] - bx0, sy = e.all[q][p][1] - by0;
      if (p != q) {
        // Of the two cross-parity searches, only the one for the field shown second is used. It
        // spans three field periods where a same-parity vector spans two, so 2/3 of it gives a
        // same-parity candidate. The parity offset of one is removed first, as the derivation
        // below adds it after scaling. A horizontal 6 becomes Third(12) = 4, and T(4) = 6 leads
        // back.
        if (q != tff) continue;
        sy += (q == 0) ? 1 : -1;
        sx = Third(2 * sx);
        sy = Third(2 * sy);
      }
      // The field shown first lies one period from the opposite field of the reference, the second
      // three, against two for equal parity: hence the factors 1/2 and 3/2. The -1 and +1 account
      // for the vertical offset between top and bottom lines. With the top field first, vector (4,
      // 2) gives (2, 0) for the top field and (6, 4) for the bottom field.
      int topx, topy, botx, boty; // opposite-parity vectors of each field
      if (tff) {
        topx = R(sx), topy = R(sy) - 1;
        botx = T(sx), boty = T(sy) + 1;
      } else {
        topx = T(sx), topy = T(sy) - 1;
        botx = R(sx), boty = R(sy) + 1;
      }
      const int SX = sx + bx0, SY = sy + by0;
      if (!inside(SX, SY)) continue;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int tX = topx + bx0 + dx, tY = topy + by0 + dy;
          const int bX = botx + bx0 + dx, bY = boty + by0 + dy;
          // One correction serves both fields, so it is usable only if both derived blocks stay
          // inside.
          if (!inside(tX, tY) || !inside(bX, bY)) continue;
          int d = Bi(topf, SX, SY, botf, tX, tY, cur, lx2, 8) + Bi(botf, SX, SY, topf, bX, bY, cur + lx, lx2, 8);
          if (d < best) {
            best = d;
            *same_x = SX;
            *same_y = SY;
            *ddx = dx;
            *ddy = dy;
          }
        }
    }
  return best;
}

// Field-picture form of dual prime: the same-parity vector is fixed by the earlier search, and
// only the nine corrections are tried. It returns 1 << 30 if every derived position lies outside.
// On equal distances the first correction in scan order stays.
int DualPrimeFieldEstimate(const uint8_t *toporg, const uint8_t *botorg, const uint8_t *cur, int i, int j,
                           const int same[2], int bottom, int *ddx, int *ddy) {
  const int lx2 = 2 * E().lx, w = E().width, h2 = E().height / 2;
  const int sx = same[0] - 2 * i, sy = same[1] - 2 * j;
  // The opposite-parity field is half as far away as the same-parity one, so the vector is halved,
  // then shifted by one for the line offset between the fields. A horizontal 5 becomes 3.
  const int ox = R(sx) + 2 * i, oy = R(sy) + (bottom ? 1 : -1) + 2 * j;
  const uint8_t *samef = bottom ? botorg : toporg, *oppf = bottom ? toporg : botorg;
  int best = 1 << 30;
  *ddx = 0;
  *ddy = 0;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const int x = ox + dx, y = oy + dy;
      if (x < 0 || x > 2 * w - 32 || y < 0 || y > 2 * h2 - 32) continue;
      int d = Bi(samef, same[0], same[1], oppf, x, y, cur, lx2, 16);
      if (d < best) {
        best = d;
        *ddx = dx;
        *ddy = dy;
      }
    }
  return best;
}

// Decides one macroblock of a frame picture. i and j are its pel position and k its index in mbi.
// The search functions return absolute half-pel positions, so 2 * i and 2 * j are subtracted
// before a vector is stored.
void FrameME(const uint8_t *oldref, const uint8_t *newref, const uint8_t *cur, int i, int j, int sxf, int syf,
             int sxb, int syb, mbinfo *mbi, int k) {
  const int lx = E().lx;
  const int f = E().threshold_factor;
  const uint8_t *mb = cur + i + (ptrdiff_t)j * lx;
  mbinfo &m = mbi[k];
  m.mb_type = 0;
  m.dist2 = 0;
  // Activity of the block around its own mean, used as the price of intra coding.
  const int var = E().meandev16(mb, lx);
  if (E().pict_type == I_TYPE) {
    m.mb_type = MB_INTRA;
    m.dist = var;
    return;
  }
  if (E().pict_type == P_TYPE) {
    const int sad0 = E().sad16(oldref + i + (ptrdiff_t)j * lx, mb, lx, 0, 0, 16, 65536);
    ClearMmxState();
    // A mean difference below f per pel is accepted as zero motion without any search; for f = 1
    // the limit is 256 over 256 pels.
    if (sad0 < f * 256) {
      m.mb_type = 0;
      m.motion_type = MC_FRAME;
      m.MV[0][0][0] = m.MV[0][0][1] = 0;
      m.dist = sad0;
      SetPrev(k, 0, 0, sad0);
      return;
    }
    int dmc, mt, X = 0, Y = 0;
    t_FrameEstimate fe;
    int dpx = 0, dpy = 0, ddx = 0, ddy = 0;
    if (E().frame_pred_dct) {
      const bool fast = g_Motion.last_ref_was_p && E().M == 1;
      dmc = FrameOnlySearch(oldref, g_Motion.dec_old, g_Motion.half_fwd, mb, i, j, sxf, syf, k, 0, sad0, fast, &X,
                            &Y);
      mt = MC_FRAME;
    } else {
      FrameEstimate(oldref, mb, i, j, sxf, syf, &fe);
      dmc = fe.dframe;
      const int dmcfield = fe.dfield;
      int dmc_dp = INT_MAX;
      if (E().M == 1) dmc_dp = DualPrimeFrameEstimate(oldref, mb, i, j, fe, &dpx, &dpy, &ddx, &ddy);
      // Dual prime has to beat both other modes strictly, while a tie between frame and field
      // prediction goes to frame, which needs fewer vectors.
      if (E().M == 1 && dmc_dp < dmc && dmc_dp < dmcfield) {
        mt = MC_DMV;
        dmc = dmc_dp;
      } else if (dmc <= dmcfield) {
        mt = MC_FRAME;
      } else {
        mt = MC_FIELD;
        dmc = dmcfield;
      }
      X = fe.frame[0];
      Y = fe.frame[1];
    }
    // Intra needs two conditions: the prediction is worse than the block's activity, and its mean
    // error is at least 2 * f per pel. With f = 1, a distance of 500 against an activity of 300
    // stays predicted, because 500 is below 512.
    if (dmc > var && dmc >= f * 512) {
      m.mb_type = MB_INTRA;
      m.motion_type = MC_FRAME;
      m.MV[0][0][0] = m.MV[0][0][1] = 0;
      m.dist = var;
    } else if (8LL * sad0 > 9LL * dmc) {
      // Motion has to beat the zero vector by a clear margin to be worth sending. For dmc = 800,
      // sad0 = 900 gives 7200 on both sides and keeps zero motion; 901 selects the vector.
      m.mb_type = MB_FORWARD;
      m.motion_type = mt;
      m.dist = dmc;
      if (mt == MC_FRAME) {
        m.MV[0][0][0] = X - 2 * i;
        m.MV[0][0][1] = Y - 2 * j;
      } else if (mt == MC_FIELD) {
        for (int r = 0; r < 2; ++r) {
          m.MV[r][0][0] = fe.field[r][0] - 2 * i;
          // The position counts field lines and is doubled so that the stored vector is in frame
          // units. For j = 32 the block starts at field position 32; a match at 35 is stored as 70
          // - 64 = 6.
          m.MV[r][0][1] = 2 * fe.field[r][1] - 2 * j;
          m.mv_field_sel[r][0] = fe.fsel[r];
        }
      } else {
        m.MV[0][0][0] = dpx - 2 * i;
        // Same doubling as for field vectors; the correction in dmvector stays in field units.
        m.MV[0][0][1] = 2 * dpy - 2 * j;
        m.dmvector[0] = ddx;
        m.dmvector[1] = ddy;
      }
    } else {
      m.mb_type = 0;
      m.motion_type = MC_FRAME;
      m.MV[0][0][0] = m.MV[0][0][1] = 0;
      m.dist = sad0;
    }
    return;
  }
  // B picture.
  int chosen, type, mt;
  if (E().frame_pred_dct) {
    int fx, fy, bx, by;
    int sad0f = 0, sad0b = 0;
    // These zero-motion distances are wanted only by the predictive route of FrameOnlySearch.
    if (!E().bDecimatedSearch && E().bPredictiveSearch) {
      sad0f = E().sad16(oldref + i + (ptrdiff_t)j * lx, mb, lx, 0, 0, 16, 65536);
      sad0b = E().sad16(newref + i + (ptrdiff_t)j * lx, mb, lx, 0, 0, 16, 65536);
    }
    const int dmcf =
        FrameOnlySearch(oldref, g_Motion.dec_old, g_Motion.half_fwd, mb, i, j, sxf, syf, k, 0, sad0f, false, &fx, &fy);
    const int dmcr =
        FrameOnlySearch(newref, g_Motion.dec_new, g_Motion.half_bwd, mb, i, j, sxb, syb, k, 1, sad0b, false, &bx, &by);
    // INT_MAX keeps the average of both directions from being chosen when it is switched off.
    int dmci = INT_MAX;
    if (E().bInterpolatedB)
      dmci = InterpolatedFrameDistance(oldref, g_Motion.half_fwd, fx, fy, newref, g_Motion.half_bwd, bx, by, mb);
    ClearMmxState();
    if (dmcf <= dmcr && dmcf <= dmci) {
      type = MB_FORWARD, chosen = dmcf;
    } else if (dmcr <= dmci) {
      type = MB_BACKWARD, chosen = dmcr;
    } else {
      type = MB_FORWARD | MB_BACKWARD, chosen = dmci;
    }
    mt = MC_FRAME;
    if (chosen > var && chosen >= f * 512) {
      m.mb_type = MB_INTRA;
      m.motion_type = mt;
      m.dist = var;
      return;
    }
    m.mb_type = type;
    m.motion_type = mt;
    m.dist = chosen;
    // Both vectors are stored whichever direction was chosen; mb_type tells which of them count.
    m.MV[0][0][0] = fx - 2 * i;
    m.MV[0][0][1] = fy - 2 * j;
    m.MV[0][1][0] = bx - 2 * i;
    m.MV[0][1][1] = by - 2 * j;
    return;
  }
  t_FrameEstimate ef, eb;
  FrameEstimate(oldref, mb, i, j, sxf, syf, &ef);
  FrameEstimate(newref, mb, i, j, sxb, syb, &eb);
  // The average is measured at the best position of each direction; the pair isn't searched
  // jointly.
  const int dmci = Bi(oldref, ef.frame[0], ef.frame[1], newref, eb.frame[0], eb.frame[1], mb, lx, 16);
  const int dmcfieldi =
      Bi(oldref + (ef.fsel[0] ? lx : 0), ef.field[0][0], ef.field[0][1], newref + (eb.fsel[0] ? lx : 0),
         eb.field[0][0], eb.field[0][1], mb, 2 * lx, 8) +
      Bi(oldref + (ef.fsel[1] ? lx : 0), ef.field[1][0], ef.field[1][1], newref + (eb.fsel[1] ? lx : 0),
         eb.field[1][0], eb.field[1][1], mb + lx, 2 * lx, 8);
  ClearMmxState();
  const int dmcf = ef.dframe, dmcfieldf = ef.dfield, dmcr = eb.dframe, dmcfieldr = eb.dfield;
  // Every test is strict, so a tie passes to a later branch: with all six equal, backward field
  // prediction is taken. This differs from P pictures, where frame prediction wins a tie with
  // field.
  if (dmci < dmcfieldi && dmci < dmcf && dmci < dmcfieldf && dmci < dmcr && dmci < dmcfieldr) {
    type = MB_FORWARD | MB_BACKWARD, mt = MC_FRAME, chosen = dmci;
  } else if (dmcfieldi < dmcf && dmcfieldi < dmcfieldf && dmcfieldi < dmcr && dmcfieldi < dmcfieldr) {
    type = MB_FORWARD | MB_BACKWARD, mt = MC_FIELD, chosen = dmcfieldi;
  } else if (dmcf < dmcfieldf && dmcf < dmcr && dmcf < dmcfieldr) {
    type = MB_FORWARD, mt = MC_FRAME, chosen = dmcf;
  } else if (dmcfieldf < dmcr && dmcfieldf < dmcfieldr) {
    type = MB_FORWARD, mt = MC_FIELD, chosen = dmcfieldf;
  } else if (dmcr < dmcfieldr) {
    type = MB_BACKWARD, mt = MC_FRAME, chosen = dmcr;
  } else {
    type = MB_BACKWARD, mt = MC_FIELD, chosen = dmcfieldr;
  }
  m.motion_type = mt;
  if (chosen > var && chosen >= f * 512) {
    m.mb_type = MB_INTRA;
    m.dist = var;
    return;
  }
  m.mb_type = type;
  m.dist = chosen;
  if (mt == MC_FRAME) {
    m.MV[0][0][0] = ef.frame[0] - 2 * i;
    m.MV[0][0][1] = ef.frame[1] - 2 * j;
    m.MV[0][1][0] = eb.frame[0] - 2 * i;
    m.MV[0][1][1] = eb.frame[1] - 2 * j;
  } else {
    const t_FrameEstimate *es[2] = {&ef, &eb};
    // s is the direction, forward then backward, and r the field of the current block.
    for (int s = 0; s < 2; ++s)
      for (int r = 0; r < 2; ++r) {
        m.MV[r][s][0] = es[s]->field[r][0] - 2 * i;
        m.MV[r][s][1] = 2 * es[s]->field[r][1] - 2 * j;
        m.mv_field_sel[r][s] = es[s]->fsel[r];
      }
  }
}

// Decides one macroblock of a field picture. Here j counts lines of the field, so addresses use
// twice the frame pitch and bottom fields start one frame line lower. Vectors are in field units
// and are stored without doubling.
void FieldME(const uint8_t *oldref, const uint8_t *newref, const uint8_t *cur, const uint8_t *curref, int i, int j,
             int sxf, int syf, int sxb, int syb, mbinfo *mbi, int secondfield, int ipflag, int k) {
  const int lx = E().lx, lx2 = 2 * lx;
  const int f = E().threshold_factor;
  const int bottom = E().pict_struct == BOTTOM_FIELD ? 1 : 0;
  const uint8_t *mb = cur + i + (ptrdiff_t)j * lx2 + (bottom ? lx : 0);
  mbinfo &m = mbi[k];
  m.dist2 = 0;
  const int var = E().variance16(mb, lx2);
  if (E().pict_type == I_TYPE) {
    m.mb_type = MB_INTRA;
    m.dist = var;
    return;
  }
  if (E().pict_type == P_TYPE) {
    const uint8_t *toporg = oldref, *botorg = oldref + lx;
    // The second field of a frame can refer to the first one, which is in the frame being coded.
    // That replaces the opposite-parity reference: a top field takes its bottom reference from
    // curref, a bottom field its top one.
    if (secondfield && curref) {
      if (!bottom)
        botorg = curref + lx;
      else
        toporg = curref;
    }
    t_FieldEstimate e;
    FieldEstimate(toporg, botorg, mb, i, j, sxf, syf, ipflag, bottom, &e);
    int dmc_dp = INT_MAX, ddx = 0, ddy = 0;
    // With ipflag the same-parity field is excluded, and dual prime would have no vector to start
    // from.
    const bool dp_ok = E().M == 1 && !ipflag;
    if (dp_ok) dmc_dp = DualPrimeFieldEstimate(toporg, botorg, mb, i, j, e.same, bottom, &ddx, &ddy);
    int mt, vmc;
    if (dp_ok && dmc_dp < e.d8 && dmc_dp < e.dfield) {
      mt = MC_DMV, vmc = dmc_dp;
    } else if (e.d8 < e.dfield) {
      mt = MC_16X8;
      // The search ranks positions by absolute differences; the chosen halves are measured again
      // as squared error, the measure d0 uses too.
      vmc = Sse(e.upsel ? botorg : toporg, e.up[0], e.up[1], mb, lx2, 8) +
            Sse(e.losel ? botorg : toporg, e.lo[0], e.lo[1], mb + 8 * lx2, lx2, 8);
    } else {
      mt = MC_FIELD;
      vmc = Sse(e.fsel ? botorg : toporg, e.field[0], e.field[1], mb, lx2, 16);
    }
    if (vmc > var && vmc >= f * 512) {
      m.mb_type = MB_INTRA;
      m.dist = var;
      return;
    }
    int d0 = 0;
    if (!ipflag) d0 = BlockSse16((bottom ? botorg : toporg) + i + (ptrdiff_t)j * lx2, mb, lx2, 0, 0, 16);
    // With ipflag the zero vector would point into the excluded field, so a vector is sent
    // regardless. Otherwise it must be better than zero motion by more than a quarter, and zero
    // motion must have a mean squared error of at least 9. For vmc = 2000, d0 = 2400 keeps zero
    // motion, as 9600 is below 10000, and d0 = 2560 selects the vector.
    if (ipflag || (4LL * d0 > 5LL * vmc && d0 >= 9 * 256)) {
      m.mb_type = MB_FORWARD;
      m.motion_type = mt;
      m.dist = vmc;
      if (mt == MC_FIELD) {
        m.MV[0][0][0] = e.field[0] - 2 * i;
        m.MV[0][0][1] = e.field[1] - 2 * j;
        m.mv_field_sel[0][0] = e.fsel;
      } else if (mt == MC_16X8) {
        m.MV[0][0][0] = e.up[0] - 2 * i;
        m.MV[0][0][1] = e.up[1] - 2 * j;
        m.mv_field_sel[0][0] = e.upsel;
        m.MV[1][0][0] = e.lo[0] - 2 * i;
        // The lower half has its own origin, eight lines further down.
        m.MV[1][0][1] = e.lo[1] - 2 * (j + 8);
        m.mv_field_sel[1][0] = e.losel;
      } else {
        m.MV[0][0][0] = e.same[0] - 2 * i;
        m.MV[0][0][1] = e.same[1] - 2 * j;
        m.dmvector[0] = ddx;
        m.dmvector[1] = ddy;
      }
    } else {
      m.mb_type = 0;
      m.motion_type = MC_FIELD;
      m.MV[0][0][0] = m.MV[0][0][1] = 0;
      // Zero motion refers to the field of the same parity, the one d0 was measured on.
      m.mv_field_sel[0][0] = bottom;
      m.dist = d0;
    }
    return;
  }
  // B field picture.
  t_FieldEstimate ef, eb;
  // Both fields of each reference frame are candidates, even for the second field: curref plays no
  // part in B pictures.
  const uint8_t *ft = oldref, *fb = oldref + lx, *bt = newref, *bb = newref + lx;
  FieldEstimate(ft, fb, mb, i, j, sxf, syf, 0, bottom, &ef);
  FieldEstimate(bt, bb, mb, i, j, sxb, syb, 0, bottom, &eb);
  const int dmcfieldi = Bi(ef.fsel ? fb : ft, ef.field[0], ef.field[1], eb.fsel ? bb : bt, eb.field[0], eb.field[1],
                           mb, lx2, 16);
  const int dmc8i = Bi(ef.upsel ? fb : ft, ef.up[0], ef.up[1], eb.upsel ? bb : bt, eb.up[0], eb.up[1], mb, lx2, 8) +
                    Bi(ef.losel ? fb : ft, ef.lo[0], ef.lo[1], eb.losel ? bb : bt, eb.lo[0], eb.lo[1], mb + 8 * lx2,
                       lx2, 8);
  const int df = ef.dfield, d8f = ef.d8, dr = eb.dfield, d8r = eb.d8;
  int type, mt, vmc;
  auto sse_field = [&](const t_FieldEstimate &e, const uint8_t *t, const uint8_t *b) {
    return Sse(e.fsel ? b : t, e.field[0], e.field[1], mb, lx2, 16);
  };
  auto sse_8 = [&](const t_FieldEstimate &e, const uint8_t *t, const uint8_t *b) {
    return Sse(e.upsel ? b : t, e.up[0], e.up[1], mb, lx2, 8) + Sse(e.losel ? b : t, e.lo[0], e.lo[1], mb + 8 * lx2, lx2, 8);
  };
  // Strict tests again, so ties move down the chain, at the end to backward 16x8.
  if (dmcfieldi < dmc8i && dmcfieldi < df && dmcfieldi < d8f && dmcfieldi < dr && dmcfieldi < d8r) {
    type = MB_FORWARD | MB_BACKWARD, mt = MC_FIELD, vmc = dmcfieldi;
  } else if (dmc8i < df && dmc8i < d8f && dmc8i < dr && dmc8i < d8r) {
    type = MB_FORWARD | MB_BACKWARD, mt = MC_16X8, vmc = dmc8i;
  } else if (df < d8f && df < dr && df < d8r) {
    type = MB_FORWARD, mt = MC_FIELD, vmc = sse_field(ef, ft, fb);
  } else if (d8f < dr && d8f < d8r) {
    type = MB_FORWARD, mt = MC_16X8, vmc = sse_8(ef, ft, fb);
  } else if (dr < d8r) {
    type = MB_BACKWARD, mt = MC_FIELD, vmc = sse_field(eb, bt, bb);
  } else {
    type = MB_BACKWARD, mt = MC_16X8, vmc = sse_8(eb, bt, bb);
  }
  m.motion_type = mt;
  if (vmc > var && vmc >= f * 512) {
    m.mb_type = MB_INTRA;
    m.dist = var;
    return;
  }
  m.mb_type = type;
  m.dist = vmc;
  const t_FieldEstimate *es[2] = {&ef, &eb};
  for (int s = 0; s < 2; ++s) {
    const t_FieldEstimate &e = *es[s];
    if (mt == MC_FIELD) {
      m.MV[0][s][0] = e.field[0] - 2 * i;
      m.MV[0][s][1] = e.field[1] - 2 * j;
      m.mv_field_sel[0][s] = e.fsel;
    } else {
      m.MV[0][s][0] = e.up[0] - 2 * i;
      m.MV[0][s][1] = e.up[1] - 2 * j;
      m.mv_field_sel[0][s] = e.upsel;
      m.MV[1][s][0] = e.lo[0] - 2 * i;
      m.MV[1][s][1] = e.lo[1] - 2 * (j + 8);
      m.mv_field_sel[1][s] = e.losel;
    }
  }
}

// Processes a whole picture. The kept pictures are updated before the macroblock loop, because the
// searches read them, and last_ref_was_p after it, because FrameME needs the value of the previous
// reference picture.
void MotionEstimationPlanes(const uint8_t *cur, const uint8_t *cur_ref, int secondfield, const uint8_t *fwd_ref,
                            const uint8_t *bwd_ref, const int fwd_range[2], const int bwd_range[2], mbinfo *mbi,
                            int ipflag) {
  const int type = E().pict_type;
  const bool frame = E().pict_struct == FRAME_PICTURE;
  if (!E().bIntraOnly && g_Motion.allocated) {
    if (E().bDecimatedSearch) {
      if (type != B_TYPE) {
        // A new reference picture turns the newest half-resolution picture into the old one and
        // overwrites the other buffer. B pictures use a third buffer, so the two references around
        // them survive.
        std::swap(g_Motion.dec_old, g_Motion.dec_new);
        g_Motion.dec_cur = g_Motion.dec_new;
      } else {
        g_Motion.dec_cur = g_Motion.dec_b;
      }
      if (frame && g_Motion.dec_cur) E().decimate(cur, g_Motion.dec_cur, E().width, E().height2);
    }
    if (E().bHalfPelSearch) {
      if (type != B_TYPE) {
        // After B pictures, the backward planes already belong to the picture that now becomes the
        // forward reference, so a swap saves the interpolation. After another reference picture
        // they were never built for it and must be made here. For I P B B P, the first P
        // interpolates the I, the first B interpolates that P, the second B reuses both sets, and
        // the last P swaps.
        if (g_Motion.prev_pict_type == B_TYPE) {
          for (int p = 0; p < 3; ++p) std::swap(g_Motion.half_fwd[p], g_Motion.half_bwd[p]);
        } else if (fwd_ref) {
          E().halfpel(fwd_ref, g_Motion.half_fwd[0], g_Motion.half_fwd[1], g_Motion.half_fwd[2], E().width,
                      E().height);
        }
      } else if (g_Motion.prev_pict_type != B_TYPE && bwd_ref) {
        E().halfpel(bwd_ref, g_Motion.half_bwd[0], g_Motion.half_bwd[1], g_Motion.half_bwd[2], E().width,
                    E().height);
      }
      g_Motion.prev_pict_type = type;
    }
  }
  SetSearchEnv(mbi);
  const int sxf = fwd_range[0], syf = fwd_range[1], sxb = bwd_range[0], syb = bwd_range[1];
  int k = 0;
  // k runs in raster order and also indexes the vector tables kept from earlier pictures.
  for (int j = 0; j < E().height2; j += 16)
    for (int i = 0; i < E().width; i += 16, ++k) {
      if (frame)
        FrameME(fwd_ref, bwd_ref, cur, i, j, sxf, syf, sxb, syb, mbi, k);
      else
        FieldME(fwd_ref, bwd_ref, cur, cur_ref, i, j, sxf, syf, sxb, syb, mbi, secondfield, ipflag, k);
    }
  ClearMmxState();
  // B pictures leave the flag alone, so it keeps describing the last reference picture.
  if (type == I_TYPE)
    g_Motion.last_ref_was_p = 0;
  else if (type == P_TYPE)
    g_Motion.last_ref_was_p = 1;
}
