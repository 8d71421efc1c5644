// GOP arithmetic of the coding order. Quotients truncate toward zero.
#include "videoenc/gopplan.h"

#include "videoenc/m2venccore.h"

t_PlannedPicture PlanPicture(const t_GopShape &shape, int i, int frame_count) {
  const int N = shape.N < 1 ? 1 : shape.N;
  const int M = shape.M < 1 ? 1 : shape.M;
  const bool layout1 = shape.layout != 0;
  t_PlannedPicture p{};
  int f0 = layout1 ? (i / N) * N : N * ((i + M - 1) / N) - (M - 1);
  if (f0 < 0) f0 = 0;
  p.gop_first = f0;
  const bool reference = layout1 ? !(i >= N && i % M != 0 && i != f0) : (i == 0 || (i - 1) % M == 0);
  if (!reference) {
    p.type = B_TYPE;
    p.display = i - 1;
    // Its distance to the forward reference in display numbers: after the
    // first GOP the references stand every M positions, at 1 + kM in the
    // first layout and at kM in the second, one display ahead of the B
    // pictures that follow them.
    p.motion_entry = layout1 ? i % M : (i - 1) % M;
  } else {
    int f = i == 0 ? 0 : (layout1 && i < N ? i : i + M - 1);
    if (f >= frame_count) f = frame_count - 1;
    p.display = f;
    if (i != f0) {
      p.type = P_TYPE;
      p.motion_entry = 0;
    } else {
      p.type = I_TYPE;
      int n = (!layout1 && i == 0) ? N - M + 1 : N;
      if (n > frame_count - f0) n = frame_count - f0;
      int np;
      if (i == 0)
        np = layout1 ? n - 1 : (n + 2 * (M - 1)) / M - 1;
      else
        np = (n + M - 1) / M - 1;
      p.gop_pictures = n;
      p.gop_p = np;
      p.gop_b = n - np - 1;
      p.closed_gop = i == 0 ? 1 : 0;
      p.new_chunk = i > 0 ? 1 : 0;
    }
  }
  p.temporal_reference = p.display - f0;
  return p;
}
