// Motion vector searches and the plain picture kernels that feed them.
#include "videoenc/search.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "videoenc/sad.h"

// Finds the position in a reference picture where a block has the lowest sum of absolute
// differences. A search clips its window to the picture, walks whole pels while keeping a running
// best that also serves as the limit for later SAD calls, and the full-resolution searches then
// try the half-pel neighbours of the winner. The ring searches work in picture positions, the
// predictive ones in displacements from the block. The SAD functions, macroblock records and
// previous-picture results come from this shared object, so sad16 and sad8 must be set before a
// search runs. The picture kernels at the end depend only on the stored pitches.
t_SearchEnv g_Search;

namespace {
// Both stay 0 until SetSearchPitches runs. The picture kernels take no pitch argument, so that
// call has to come first.
int g_lx = 0;
int g_half_lx = 0;

// Directions tried after a move in each direction.
const int kSmallRows[5][5] = {{1, 2, 3, 4, 0}, {1, 2, 4, 0}, {1, 2, 3, 0}, {2, 3, 4, 0}, {1, 3, 4, 0}};
// A row is indexed by the last direction taken and ends at 0; row 0 tries all eight. After
// direction 1, a move of (2, 0), the omitted 4, 5 and 6 would land on (1, 1), (0, 0) and (1, -1)
// of the old centre, which the previous step already covered. The small table likewise omits the
// way back.
const int kLargeRows[9][9] = {{1, 2, 3, 4, 5, 6, 7, 8, 0}, {1, 2, 3, 7, 8, 0}, {1, 2, 3, 4, 8, 0},
                              {1, 2, 3, 4, 5, 0},          {2, 3, 4, 5, 6, 0}, {3, 4, 5, 6, 7, 0},
                              {4, 5, 6, 7, 8, 0},          {1, 5, 6, 7, 8, 0}, {1, 2, 6, 7, 8, 0}};

inline int Sad16(const uint8_t *p, const uint8_t *blk, int lx, int h, int limit) {
  return g_Search.sad16(p, blk, lx, 0, 0, h, limit);
}

// Walks the square rings around (i0, j0) clockwise from their top-left
// corner, scoring every position of the window.
template <class Score>
void Rings(int i0, int j0, int n, const t_Window &w, Score score) {
  // Ring 0 is left out, so the caller scores the centre first. Ring l has four sides of 2 * l
  // steps, 8 * l positions in all. Positions outside the window are stepped over, not scored,
  // which keeps the walk in shape at picture edges.
  for (int l = 1; l <= n; ++l) {
    int x = i0 - l, y = j0 - l;
    for (int s = 0; s < 8 * l; ++s) {
      if (w.Has(x, y)) score(x, y);
      if (s < 2 * l)
        ++x;
      else if (s < 4 * l)
        ++y;
      else if (s < 6 * l)
        --x;
      else
        --y;
    }
  }
}

// Half-pel stage around the full-pel result (x, y); returns the distance and
// writes the half-pel position.
int HalfPelRefine(const uint8_t *ref, const uint8_t *blk, int lx, int x, int y, int best, int sx,
                  int sy, int h, int xmax, int ymax, const uint8_t *H, const uint8_t *V,
                  const uint8_t *D, int *px, int *py) {
  // From here on positions count half pels, and the result is in that unit even when refinement is
  // skipped.
  int X = 2 * x, Y = 2 * y;
  *px = X;
  *py = Y;
  // A search range of zero in both directions asks for the given position only, so its neighbours
  // are not tried.
  if (!g_Search.bHalfPelSearch || (sx == 0 && sy == 0)) return best;
  // A half-pel sample needs the pel to its right or below, so the range stops at the last full
  // position. With xmax 720 the limit is X = 1408, pel 704; 1409 would read column 720.
  const int x0 = X - (X > 0 ? 1 : 0), x1 = X + (X < 2 * xmax - 32 ? 1 : 0);
  const int y0 = Y - (Y > 0 ? 1 : 0), y1 = Y + (Y < 2 * (ymax - h) ? 1 : 0);
  // The precomputed planes are used only when all three are given; otherwise sad16 gets the
  // half-pel flags and interpolates itself.
  const bool planes = H && V && D;
  int bx = X, by = Y;
  for (int yy = y0; yy <= y1; ++yy)
    for (int xx = x0; xx <= x1; ++xx) {
      // The shift gives the full pel to the left and above. For xx = 5 it is 2, and H at 2 holds
      // the average of pels 2 and 3, so one offset suits all four planes.
      const int off = (xx >> 1) + (yy >> 1) * lx;
      int d;
      if (planes) {
        // The centre's distance is already in best.
        if (xx == X && yy == Y) continue;
        const uint8_t *pl = (xx & 1) ? ((yy & 1) ? D : H) : ((yy & 1) ? V : ref);
        d = g_Search.sad16(pl + off, blk, lx, 0, 0, h, best);
      } else {
        d = g_Search.sad16(ref + off, blk, lx, xx & 1, yy & 1, h, best);
      }
      // Strict comparison, so on a tie the full-pel position stays.
      if (d < best) {
        best = d;
        bx = xx;
        by = yy;
      }
    }
  *px = bx;
  *py = by;
  return best;
}

// Scores the neighbours listed in row around (cx, cy) and lowers *best as it goes. The caller
// applies the returned direction to its own displacement; 0 means no neighbour was better. With
// kVisited, points already in the map are skipped and new ones are marked.
template <bool kHalfRes, bool kVisited>
int DiamondStep(const int (*dirs)[2], const int *row, const uint8_t *ptr, const uint8_t *blk, int cx,
                int cy, const t_Window &w, int *best, int lx, int h, t_Visited *v) {
  int chosen = 0;
  for (; *row; ++row) {
    const int e = *row;
    const int nx = cx + dirs[e][0], ny = cy + dirs[e][1];
    if (!w.Has(nx, ny)) continue;
    if (kVisited) {
      if (IsVisited(v, nx, ny)) continue;
      MarkVisited(v, nx, ny);
    }
    // ptr already includes (cx, cy), so only the direction's offset is added. The caller must keep
    // the two in step.
    const uint8_t *p = ptr + dirs[e][0] + dirs[e][1] * lx;
    int d = kHalfRes ? g_Search.sad8(p, blk, lx, h, *best) : g_Search.sad16(p, blk, lx, 0, 0, h, *best);
    if (d < *best) {
      *best = d;
      chosen = e;
    }
  }
  return chosen;
}

// Collects the neighbours' vectors for direction s, 0 forward or 1 backward. A neighbour outside
// the picture leaves its pair at zero, and so does a missing record array, so callers can use all
// six values unchecked.
void Predictors(int k, int s, int out[6]) {
  const mbinfo *mbi = g_Search.mbi;
  const int w = g_Search.mb_width;
  for (int n = 0; n < 6; ++n) out[n] = 0;
  if (!mbi || w <= 0 || k < 0) return;
  const int row = k / w, col = k % w;
  auto take = [&](const mbinfo &r, int *o) {
    for (int t = 0; t < 2; ++t) {
      if (r.motion_type == MC_FRAME) {
        // Half pels to full pels, rounding down: -3 becomes -2.
        o[t] = r.MV[0][s][t] >> 1;
      } else {
        const int a = r.MV[0][s][t] >> 1, b = r.MV[1][s][t] >> 1;
        // Mean of the two vectors, where an odd sum goes to the odd neighbour: 2 and 3 give 2 | 1
        // = 3, while 1 and 2 give 1 | 1 = 1.
        o[t] = ((a + b) >> 1) | ((a + b) & 1);
      }
    }
  };
  if (col > 0) take(mbi[k - 1], out);
  if (row > 0) take(mbi[k - w], out + 2);
  // In the last column k - w + 1 would be the first macroblock of the current row, not one above:
  // with w = 45, k = 89 gives 45.
  if (row > 0 && col < w - 1) take(mbi[k - w + 1], out + 4);
}

inline bool PrevValid(int k) { return g_Search.prev_mv && g_Search.prev_sad && k >= 0 && k < g_Search.n_mb; }

// Keeps the full-pel displacement and distance of a P picture for FastPredictiveSearch to use as a
// candidate and stopping test.
void StorePrev(int k, int dx, int dy, int d) {
  if (g_Search.pict_type != P_TYPE || !PrevValid(k)) return;
  g_Search.prev_mv[k][0] = dx;
  g_Search.prev_mv[k][1] = dy;
  g_Search.prev_sad[k] = d;
}

// Steps 2 to 5 of the predictive searches, shared by both resolutions.
template <bool kHalfRes>
void PredictiveWalk(const uint8_t *base, const uint8_t *blk, int lx, int h, const int pred[6],
                    const t_Window &w, int *best, int *pdx, int *pdy) {
  // L is the largest |x| + |y| among the three predictors and selects the walk: above 2 starts
  // from the best predictor, exactly 2 uses the large diamond, less uses the small one from zero.
  int L = 0;
  for (int n = 0; n < 3; ++n) L = std::max(L, std::abs(pred[2 * n]) + std::abs(pred[2 * n + 1]));
  int dx = 0, dy = 0;
  auto score = [&](int x, int y, int limit) {
    const uint8_t *p = base + x + y * lx;
    return kHalfRes ? g_Search.sad8(p, blk, lx, h, limit) : g_Search.sad16(p, blk, lx, 0, 0, h, limit);
  };
  // dx and dy are captured by reference, so each call starts from the displacement reached so far.
  auto small = [&](int last) {
    return kHalfRes ? SmallDiamondStepHalfRes(base + dx + dy * lx, blk, last, dx, dy, w, best, lx, h)
                    : SmallDiamondStep(base + dx + dy * lx, blk, last, dx, dy, w, best, lx, h);
  };
  auto large = [&](int last) {
    return kHalfRes ? LargeDiamondStepHalfRes(base + dx + dy * lx, blk, last, dx, dy, w, best, lx, h)
                    : LargeDiamondStep(base + dx + dy * lx, blk, last, dx, dy, w, best, lx, h);
  };
  if (L > 2) {
    for (int n = 0; n < 3; ++n) {
      const int px = pred[2 * n], py = pred[2 * n + 1];
      // Zero is skipped because *best came in holding its distance.
      if (!w.Has(px, py) || (px == 0 && py == 0)) continue;
      int d = score(px, py, *best);
      if (d < *best) {
        *best = d;
        dx = px;
        dy = py;
      }
    }
    // A nonzero direction means *best strictly fell, so the loop must end. Passing last back in
    // selects the shorter row for that move.
    for (int last = 0; (last = small(last)) != 0;) {
      dx += SmallDiamond[last][0];
      dy += SmallDiamond[last][1];
    }
  } else if (L == 2) {
    for (int last = 0; (last = large(last)) != 0;) {
      dx += LargeDiamond[last][0];
      dy += LargeDiamond[last][1];
    }
    // The large diamond never tests the four direct neighbours of its final centre, so one small
    // step closes the gap. Direction 0 adds (0, 0).
    int e = small(0);
    dx += SmallDiamond[e][0];
    dy += SmallDiamond[e][1];
  } else {
    for (int last = 0; (last = small(last)) != 0;) {
      dx += SmallDiamond[last][0];
      dy += SmallDiamond[last][1];
    }
  }
  *pdx = dx;
  *pdy = dy;
}
} // namespace

const int SmallDiamond[5][2] = {{0, 0}, {1, 0}, {0, 1}, {-1, 0}, {0, -1}};
// The order is tied to kLargeRows: odd entries are the points two pels away, even ones the
// diagonals, so changing it means rebuilding the rows.
const int LargeDiamond[9][2] = {{0, 0}, {2, 0}, {1, 1}, {0, 2}, {-1, 1}, {-2, 0}, {-1, -1}, {0, -2}, {1, -1}};

void SetSearchPitches(int lx, int half_lx) {
  g_lx = lx;
  g_half_lx = half_lx;
}
int SearchPitch() { return g_lx; }
int DecimatedPitch() { return g_half_lx; }

void ClearVisited(t_Visited *v) { std::memset(v->map, 0, sizeof v->map); }
// Displacements outside -32..32 are not recorded, and IsVisited reports them as new. In a wider
// window they may be scored twice, but are never missed.
void MarkVisited(t_Visited *v, int dx, int dy) {
  if (dx >= -32 && dx <= 32 && dy >= -32 && dy <= 32) v->map[dx + 32][dy + 32] = 1;
}
bool IsVisited(const t_Visited *v, int dx, int dy) {
  if (dx < -32 || dx > 32 || dy < -32 || dy > 32) return false;
  return v->map[dx + 32][dy + 32] != 0;
}

int SmallDiamondStep(const uint8_t *ptr, const uint8_t *blk, int last, int cx, int cy,
                     const t_Window &w, int *best, int lx, int h) {
  // The unsigned cast turns a negative last into a large number, so one test sends both kinds of
  // bad index to row 0.
  return DiamondStep<false, false>(SmallDiamond, kSmallRows[(unsigned)last <= 4 ? last : 0], ptr, blk, cx, cy, w,
                                   best, lx, h, nullptr);
}
int LargeDiamondStep(const uint8_t *ptr, const uint8_t *blk, int last, int cx, int cy,
                     const t_Window &w, int *best, int lx, int h) {
  return DiamondStep<false, false>(LargeDiamond, kLargeRows[(unsigned)last <= 8 ? last : 0], ptr, blk, cx, cy, w, best, lx, h,
                                   nullptr);
}
int SmallDiamondStepHalfRes(const uint8_t *ptr, const uint8_t *blk, int last, int cx, int cy,
                            const t_Window &w, int *best, int lx, int h) {
  return DiamondStep<true, false>(SmallDiamond, kSmallRows[(unsigned)last <= 4 ? last : 0], ptr, blk, cx, cy, w, best, lx, h,
                                  nullptr);
}
int LargeDiamondStepHalfRes(const uint8_t *ptr, const uint8_t *blk, int last, int cx, int cy,
                            const t_Window &w, int *best, int lx, int h) {
  return DiamondStep<true, false>(LargeDiamond, kLargeRows[(unsigned)last <= 8 ? last : 0], ptr, blk, cx, cy, w, best, lx, h,
                                  nullptr);
}
int SmallDiamondStepVisited(const uint8_t *ptr, const uint8_t *blk, int last, int cx, int cy,
                            const t_Window &w, int *best, int lx, int h, t_Visited *v) {
  return DiamondStep<false, true>(SmallDiamond, kSmallRows[(unsigned)last <= 4 ? last : 0], ptr, blk, cx, cy, w, best, lx, h, v);
}
int LargeDiamondStepVisited(const uint8_t *ptr, const uint8_t *blk, int last, int cx, int cy,
                            const t_Window &w, int *best, int lx, int h, t_Visited *v) {
  return DiamondStep<false, true>(LargeDiamond, kLargeRows[(unsigned)last <= 8 ? last : 0], ptr, blk, cx, cy, w, best, lx, h, v);
}

void GetForwardPredictors(int k, int out[6]) { Predictors(k, 0, out); }
void GetBackwardPredictors(int k, int out[6]) { Predictors(k, 1, out); }

int FullSearch(const uint8_t *ref, const uint8_t *blk, int lx, int i0, int j0, int sx, int sy, int h,
               int xmax, int ymax, int *px, int *py, const uint8_t *H, const uint8_t *V,
               const uint8_t *D, int k) {
  // Top-left positions in the picture, not displacements: the block must fit, hence xmax - 16 and
  // ymax - h.
  const t_Window w{std::max(i0 - sx, 0), std::min(i0 + sx, xmax - 16), std::max(j0 - sy, 0),
                   std::min(j0 + sy, ymax - h)};
  int best, bx = i0, by = j0;
  if (sx <= 2 && sy <= 2) {
    // Above the largest 16 x 16 sum, 256 * 255 = 65280, so the first position scored is accepted.
    best = 65536;
    for (int x = w.xlo; x <= w.xhi; ++x)
      for (int y = w.ylo; y <= w.yhi; ++y) {
        int d = Sad16(ref + x + y * lx, blk, lx, h, best);
        if (d < best) {
          best = d;
          bx = x;
          by = y;
        }
      }
  } else {
    // The centre is scored without a window test, so (i0, j0) must itself be a valid position.
    // Starting there makes ties go to the innermost ring.
    best = Sad16(ref + i0 + j0 * lx, blk, lx, h, 65536);
    Rings(i0, j0, std::max(sx, sy), w, [&](int x, int y) {
      int d = Sad16(ref + x + y * lx, blk, lx, h, best);
      if (d < best) {
        best = d;
        bx = x;
        by = y;
      }
    });
  }
  best = HalfPelRefine(ref, blk, lx, bx, by, best, sx, sy, h, xmax, ymax, H, V, D, px, py);
  ClearMmxState();
  return best;
}

// ref, blk and lx belong to the half-resolution pictures, while positions, ranges and sizes arrive
// in full-resolution pels and are halved here. The result is doubled back to full-resolution pels,
// not half pels, so it is always even.
int FullSearchHalfRes(const uint8_t *ref, const uint8_t *blk, int lx, int i, int j, int sx, int sy,
                      int h, int xmax, int ymax, int *px, int *py) {
  const int i1 = i >> 1, j1 = j >> 1, sx1 = sx >> 1, sy1 = sy >> 1, h1 = h >> 1;
  const t_Window w{std::max(i1 - sx1, 0), std::min(i1 + sx1, (xmax >> 1) - 8), std::max(j1 - sy1, 0),
                   std::min(j1 + sy1, (ymax >> 1) - h1)};
  int best = g_Search.sad8(ref + i1 + j1 * lx, blk, lx, h1, 65536);
  int bx = i1, by = j1;
  if (std::max(sx1, sy1) >= 1) {
    Rings(i1, j1, std::max(sx1, sy1), w, [&](int x, int y) {
      int d = g_Search.sad8(ref + x + y * lx, blk, lx, h1, best);
      if (d < best) {
        best = d;
        bx = x;
        by = y;
      }
    });
  }
  *px = 2 * bx;
  *py = 2 * by;
  ClearMmxState();
  return best;
}

// sad0 must be the distance at zero displacement, since it seeds the walk. Below 512, an average
// of 2 per sample for 16 rows, the block stays put and even the half-pel stage is skipped.
int PredictiveSearch(const uint8_t *ref, const uint8_t *blk, int lx, int i0, int j0, int sx, int sy,
                     int h, int xmax, int ymax, int sad0, int *px, int *py, const uint8_t *H,
                     const uint8_t *V, const uint8_t *D, int k, int backward) {
  if (sad0 < 512) {
    *px = 2 * i0;
    *py = 2 * j0;
    StorePrev(k, 0, 0, sad0);
    return sad0;
  }
  // Here the window holds displacements: with i0 = 16 and sx = 32, xlo is -16, the picture's left
  // edge.
  const t_Window w{std::max(-sx, -i0), std::min(sx, xmax - 16 - i0), std::max(-sy, -j0),
                   std::min(sy, ymax - h - j0)};
  int pred[6];
  Predictors(k, backward ? 1 : 0, pred);
  int best = sad0, dx = 0, dy = 0;
  PredictiveWalk<false>(ref + i0 + j0 * lx, blk, lx, h, pred, w, &best, &dx, &dy);
  // Stored before refinement, so the record keeps full-pel values.
  StorePrev(k, dx, dy, best);
  best = HalfPelRefine(ref, blk, lx, i0 + dx, j0 + dy, best, sx, sy, h, xmax, ymax, H, V, D, px, py);
  ClearMmxState();
  return best;
}

int PredictiveSearchHalfRes(const uint8_t *ref, const uint8_t *blk, int lx, int i, int j, int sx,
                            int sy, int h, int xmax, int ymax, int *px, int *py, int k, int backward) {
  const int i1 = i >> 1, j1 = j >> 1, sx1 = sx >> 1, sy1 = sy >> 1, h1 = h >> 1;
  const t_Window w{std::max(-sx1, -i1), std::min(sx1, (xmax >> 1) - 8 - i1), std::max(-sy1, -j1),
                   std::min(sy1, (ymax >> 1) - h1 - j1)};
  const uint8_t *base = ref + i1 + j1 * lx;
  int best = g_Search.sad8(base, blk, lx, h1, 65536);
  int dx = 0, dy = 0;
  // 128 is the same average of 2 per sample on an 8 x 8 block; below it zero displacement is kept.
  if (best >= 128) {
    int pred[6];
    Predictors(k, backward ? 1 : 0, pred);
    // Predictors are in full-resolution pels, so they are halved to match this grid.
    for (int n = 0; n < 6; ++n) pred[n] >>= 1;
    PredictiveWalk<true>(base, blk, lx, h1, pred, w, &best, &dx, &dy);
  }
  *px = 2 * (i1 + dx);
  *py = 2 * (j1 + dy);
  return best;
}

// Tries likely displacements in turn, the median predictor, the neighbours, then the previous
// record for this macroblock, and stops early when one is good enough. Only otherwise does a
// diamond walk follow, its shape chosen by how well the predictors agree. The visited map spares
// repeated scoring across these stages.
int FastPredictiveSearch(const uint8_t *ref, const uint8_t *blk, int lx, int i0, int j0, int sx,
                         int sy, int h, int xmax, int ymax, int sad0, int *px, int *py,
                         const uint8_t *H, const uint8_t *V, const uint8_t *D, int k, int backward) {
  const t_Window w{std::max(-sx, -i0), std::min(sx, xmax - 16 - i0), std::max(-sy, -j0),
                   std::min(sy, ymax - h - j0)};
  const uint8_t *base = ref + i0 + j0 * lx;
  t_Visited vis;
  ClearVisited(&vis);
  // sad0 already covers zero displacement.
  MarkVisited(&vis, 0, 0);
  int best = sad0, dx = 0, dy = 0;
  int pred[6];
  Predictors(k, 0, pred);
  // Middle value of three: for 2, 7, 5 it is max(2, min(7, 5)) = 5.
  auto med3 = [](int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); };
  const int mx = med3(pred[0], pred[2], pred[4]), my = med3(pred[1], pred[3], pred[5]);
  const bool have_prev = PrevValid(k);
  const int pvx = have_prev ? g_Search.prev_mv[k][0] : 0, pvy = have_prev ? g_Search.prev_mv[k][1] : 0;
  const int pvs = have_prev ? g_Search.prev_sad[k] : 0;
  auto score = [&](int x, int y, int limit) { return Sad16(base + x + y * lx, blk, lx, h, limit); };
  bool stop = false;
  // Median predictor.
  if (w.Has(mx, my) && !IsVisited(&vis, mx, my)) {
    // The limit is not best, because d is also compared with pvs, which may be larger, and so has
    // to be exact.
    int d = score(mx, my, 65536);
    MarkVisited(&vis, mx, my);
    if (d < best) {
      best = d;
      dx = mx;
      dy = my;
    }
    if (have_prev && mx == pvx && my == pvy && d < pvs) {
      // Assigned again because this exit does not require d to have beaten sad0.
      best = d;
      dx = mx;
      dy = my;
      stop = true;
    } else if (best < 256) {
      stop = true;
    }
  }
  if (!stop) {
    // The three neighbours, or the one when they agree.
    bool all_equal = false;
    if (pred[0] == pred[2] && pred[0] == pred[4] && pred[1] == pred[3] && pred[1] == pred[5] &&
        w.Has(pred[0], pred[1])) {
      // The median then equals the shared vector, so it has normally been scored above; only one
      // outside the map's range is scored again.
      all_equal = true;
      if (!IsVisited(&vis, pred[0], pred[1])) {
        int d = score(pred[0], pred[1], best);
        MarkVisited(&vis, pred[0], pred[1]);
        if (d < best) {
          best = d;
          dx = pred[0];
          dy = pred[1];
        }
      }
    } else {
      for (int n = 0; n < 3; ++n) {
        const int qx = pred[2 * n], qy = pred[2 * n + 1];
        if (!w.Has(qx, qy) || IsVisited(&vis, qx, qy)) continue;
        int d = score(qx, qy, best);
        MarkVisited(&vis, qx, qy);
        if (d < best) {
          best = d;
          dx = qx;
          dy = qy;
        }
      }
    }
    int T1, T2;
    if (k == 0) {
      T1 = 512;
      T2 = 1024;
    } else {
      // For best = 1400, T1 is 1024 and T2 is 1656. As T1 follows best between 512 and 1024, every
      // macroblock but the first skips the walk once best is at most 1024.
      T1 = std::min(std::max(best, 512), 1024);
      T2 = std::min(best + 256, 1792);
    }
    // Full agreement with the previous record needs just one small step. A zero median with a poor
    // match, T2 of 1536 meaning best of at least 1280, calls for the large diamond.
    enum { kSmall, kLarge, kSingle } mode;
    if (all_equal && mx == pvx && my == pvy)
      mode = kSingle;
    else if (mx == 0 && my == 0 && T2 >= 1536 && !all_equal)
      mode = kLarge;
    else
      mode = kSmall;
    if (have_prev && w.Has(pvx, pvy) && !IsVisited(&vis, pvx, pvy)) {
      int d = score(pvx, pvy, best);
      MarkVisited(&vis, pvx, pvy);
      if (d < best) {
        best = d;
        dx = pvx;
        dy = pvy;
      }
    }
    // The second test accepts the previous displacement when it now matches better than it did
    // then.
    if (!(best <= T1 || (have_prev && dx == pvx && dy == pvy && best < pvs))) {
      auto small = [&](int last) {
        return SmallDiamondStepVisited(base + dx + dy * lx, blk, last, dx, dy, w, &best, lx, h, &vis);
      };
      if (mode == kLarge) {
        for (int last = 0;
             (last = LargeDiamondStepVisited(base + dx + dy * lx, blk, last, dx, dy, w, &best, lx, h,
                                             &vis)) != 0;) {
          dx += LargeDiamond[last][0];
          dy += LargeDiamond[last][1];
        }
        int e = small(0);
        dx += SmallDiamond[e][0];
        dy += SmallDiamond[e][1];
      } else if (mode == kSingle) {
        int e = small(0);
        dx += SmallDiamond[e][0];
        dy += SmallDiamond[e][1];
      } else {
        for (int last = 0; (last = small(last)) != 0;) {
          dx += SmallDiamond[last][0];
          dy += SmallDiamond[last][1];
        }
      }
    }
  }
  if (have_prev) {
    g_Search.prev_mv[k][0] = dx;
    g_Search.prev_mv[k][1] = dy;
    g_Search.prev_sad[k] = best;
  }
  best = HalfPelRefine(ref, blk, lx, i0 + dx, j0 + dy, best, sx, sy, h, xmax, ymax, H, V, D, px, py);
  ClearMmxState();
  return best;
}

// ---- picture kernels, plain forms ----

void HalfPelPlanes_plain(const uint8_t *ref, uint8_t *H, uint8_t *V, uint8_t *D, int width,
                         int height) {
  const int lx = g_lx;
  // With a pitch below the width, rows would overlap.
  if (width <= 0 || height <= 0 || lx < width) return;
  for (int y = 0; y < height; ++y) {
    const uint8_t *a = ref + (size_t)y * lx;
    // The last row and column repeat their edge, so every sample is defined.
    const uint8_t *c = (y + 1 < height) ? a + lx : a;
    uint8_t *h = H + (size_t)y * lx, *v = V + (size_t)y * lx, *d = D + (size_t)y * lx;
    for (int x = 0; x < width; ++x) {
      const int x1 = (x + 1 < width) ? x + 1 : x;
      h[x] = (uint8_t)((a[x] + a[x1] + 1) >> 1);
      v[x] = (uint8_t)((a[x] + c[x] + 1) >> 1);
      // Rounded once over four samples: 1, 0, 0, 0 gives 3 >> 2 = 0, where averaging two averages
      // would give 1.
      d[x] = (uint8_t)((a[x] + a[x1] + c[x] + c[x1] + 2) >> 2);
    }
  }
}

void Decimate2x2_plain(const uint8_t *src, uint8_t *dst, int width, int height) {
  const int lx = g_lx, dl = g_half_lx;
  if (width <= 0 || height <= 0) return;
  // Odd sizes round up: a height of 5 gives 3 rows, the last averaging row 4 with itself.
  for (int y = 0; 2 * y < height; ++y) {
    const uint8_t *p0 = src + (size_t)(2 * y) * lx;
    const uint8_t *p1 = (2 * y + 1 < height) ? p0 + lx : p0;
    uint8_t *o = dst + (size_t)y * dl;
    for (int x = 0; 2 * x < width; ++x) {
      const int c0 = 2 * x, c1 = (2 * x + 1 < width) ? 2 * x + 1 : 2 * x;
      // Rounded in two stages, across and then down, so 1, 0, 0, 0 gives 1. The vector forms do
      // the same, and a single four-sample sum would no longer match them.
      const int A = (p0[c0] + p0[c1] + 1) >> 1, B = (p1[c0] + p1[c1] + 1) >> 1;
      o[x] = (uint8_t)((A + B + 1) >> 1);
    }
  }
}
