#pragma once
// Motion vector search for one block against one reference: exhaustive,
// half-resolution and predictor-based diamond searches with half-pel
// refinement, plus the half-pel plane and half-resolution picture kernels.
#include <cstdint>

#include "videoenc/kernels.h"
#include "videoenc/m2venccore.h"

// What the searches read besides their arguments. Motion estimation fills
// it once per picture from the kernel table and the core; tests fill it
// directly.
struct t_SearchEnv {
  t_BlockSad16Fn sad16 = nullptr;
  t_BlockSad8Fn sad8 = nullptr;
  int bHalfPelSearch = 0;
  int pict_type = 0;          // P pictures record prev_mv / prev_sad
  const mbinfo *mbi = nullptr; // records of the current picture
  int mb_width = 0;
  int (*prev_mv)[2] = nullptr; // one full-pel displacement a macroblock
  int *prev_sad = nullptr;
  int n_mb = 0;                // entries of prev_mv / prev_sad
};
extern t_SearchEnv g_Search;

// Pitches the two picture kernels work with: the luminance pitch of the
// frames (also the pitch of the half-pel planes) and that of the
// half-resolution pictures. Set at every sequence start.
void SetSearchPitches(int lx, int half_lx);
int SearchPitch();
int DecimatedPitch();
// Half-resolution pitch for a luminance pitch: lx / 2 rounded up to 64.
inline int DecimatedPitchFor(int lx) { return ((lx / 2) + 63) & ~63; }

int FullSearch(const uint8_t *ref, const uint8_t *blk, int lx, int i0, int j0, int sx, int sy, int h,
               int xmax, int ymax, int *px, int *py, const uint8_t *H, const uint8_t *V,
               const uint8_t *D, int k);
int FullSearchHalfRes(const uint8_t *ref, const uint8_t *blk, int lx, int i, int j, int sx, int sy,
                      int h, int xmax, int ymax, int *px, int *py);
int PredictiveSearch(const uint8_t *ref, const uint8_t *blk, int lx, int i0, int j0, int sx, int sy,
                     int h, int xmax, int ymax, int sad0, int *px, int *py, const uint8_t *H,
                     const uint8_t *V, const uint8_t *D, int k, int backward);
int PredictiveSearchHalfRes(const uint8_t *ref, const uint8_t *blk, int lx, int i, int j, int sx,
                            int sy, int h, int xmax, int ymax, int *px, int *py, int k, int backward);
int FastPredictiveSearch(const uint8_t *ref, const uint8_t *blk, int lx, int i0, int j0, int sx,
                         int sy, int h, int xmax, int ymax, int sad0, int *px, int *py,
                         const uint8_t *H, const uint8_t *V, const uint8_t *D, int k, int backward);

// Left, top and top-right displacements (full pels) from the records of the
// current picture: out[0..1] left, out[2..3] top, out[4..5] top-right.
void GetForwardPredictors(int k, int out[6]);
void GetBackwardPredictors(int k, int out[6]);

// Allowed displacements of a diamond walk.
struct t_Window {
  int xlo, xhi, ylo, yhi;
  bool Has(int x, int y) const { return x >= xlo && x <= xhi && y >= ylo && y <= yhi; }
};

// The 65 x 65 map of displacements -32..32 already scored.
struct t_Visited {
  uint8_t map[65][65];
};
void ClearVisited(t_Visited *v);
void MarkVisited(t_Visited *v, int dx, int dy);
bool IsVisited(const t_Visited *v, int dx, int dy);

// One diamond step from (cx, cy); ptr points at the candidate block of the
// current displacement. Returns the chosen direction or 0.
int SmallDiamondStep(const uint8_t *ptr, const uint8_t *blk, int last, int cx, int cy,
                     const t_Window &w, int *best, int lx, int h);
int LargeDiamondStep(const uint8_t *ptr, const uint8_t *blk, int last, int cx, int cy,
                     const t_Window &w, int *best, int lx, int h);
int SmallDiamondStepHalfRes(const uint8_t *ptr, const uint8_t *blk, int last, int cx, int cy,
                            const t_Window &w, int *best, int lx, int h);
int LargeDiamondStepHalfRes(const uint8_t *ptr, const uint8_t *blk, int last, int cx, int cy,
                            const t_Window &w, int *best, int lx, int h);
int SmallDiamondStepVisited(const uint8_t *ptr, const uint8_t *blk, int last, int cx, int cy,
                            const t_Window &w, int *best, int lx, int h, t_Visited *v);
int LargeDiamondStepVisited(const uint8_t *ptr, const uint8_t *blk, int last, int cx, int cy,
                            const t_Window &w, int *best, int lx, int h, t_Visited *v);
// Offsets of the diamond directions (index 0 is no move).
extern const int SmallDiamond[5][2];
extern const int LargeDiamond[9][2];
