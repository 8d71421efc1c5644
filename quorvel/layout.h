#pragma once
// Where the planes of a frame lie, for one side (source or destination)
// with its own padding.
#include <cstdint>

struct QuorvelPlane {
  uint8_t *base = nullptr;
  int stride = 0; // bytes from one row to the next
  int rows = 0;
  int bytes = 0; // pixel bytes of a row
};

struct QuorvelFrame {
  int planes = 0;
  // Packed: [0]. Planar 4:2:0: [0] luma, [1] the second plane, [2] the
  // third. Semi-planar: [0] luma, [1] the interleaved chroma.
  QuorvelPlane p[3];
};

// Bytes per pixel of a packed row or a luma row.
int QuorvelBytesPerPixel(int format);
bool QuorvelIsPacked(int format);
QuorvelFrame QuorvelLayout(int format, int width, int height, int lumaPad, uint8_t *base);
// Copies the pixel bytes of every row of every plane.
void QuorvelCopyFrame(const QuorvelFrame &dst, const QuorvelFrame &src);
