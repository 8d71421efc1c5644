#pragma once
// The coding order of a sequence: for each position in coding order, which
// display frame it codes, as which picture type, and whether it begins a
// group of pictures. A pure function of the GOP shape and of the frame count
// known at that moment, so the whole order can be checked without frames,
// queues or threads; the encode thread only carries it out.

struct t_GopShape {
  int N;      // pictures per GOP
  int M;      // reference distance; divides N, as the commit leaves them
  int layout; // 0: open GOPs with the B pictures before their I; else the
              // second layout (a first GOP of I and P pictures only)
};

struct t_PlannedPicture {
  int type;               // I_TYPE, P_TYPE or B_TYPE
  int display;            // display number of the frame to code
  int gop_first;          // display number of the first picture of the GOP (f0)
  int temporal_reference; // display - gop_first
  int motion_entry;       // t_MotionData entry: 0 for P, the distance to the
                          // forward reference for B; unused for I
  // Only for an I picture, which begins a GOP:
  int gop_pictures;       // n, the pictures of the GOP as far as known
  int gop_p, gop_b;       // its P and B pictures, for the rate control
  int closed_gop;         // 1 for the first GOP only
  int new_chunk;          // every GOP after the first begins an output chunk
};

// Position `position` of the coding order while `frame_count` frames are
// known to come (0x7fffffff while the end is open). A reference picture's
// frame is clamped to the last known frame; when the end of input turns out
// to lie before the frame a position wants, the caller lowers frame_count
// and plans the same position again.
t_PlannedPicture PlanPicture(const t_GopShape &shape, int position, int frame_count);
