// The tone-curve table. Five rows are fixed at eleven inputs each (curves 0,
// 11, 22, 33 and 44); each of them runs in straight lines from 0 through its
// points to 255, and the rows between two fixed ones blend them by curve
// number. Both steps keep each curve non-decreasing, and the
// fixed rows rise with the curve number at every input, so every curve is
// at least as bright as the one before.
#include "quorvel/adaptivetone.h"

namespace {
const int kInputs[12] = {0, 16, 32, 64, 96, 128, 160, 192, 224, 235, 240, 255};
const int kRows[5][12] = {
    {0, 12, 24, 48, 78, 114, 147, 178, 218, 235, 240, 255},
    {0, 12, 24, 52, 91, 126, 158, 188, 218, 235, 240, 255},
    {0, 13, 29, 66, 104, 137, 168, 199, 228, 237, 242, 255},
    {0, 16, 41, 79, 115, 148, 179, 209, 237, 247, 250, 255},
    {0, 16, 47, 93, 127, 159, 189, 219, 244, 248, 250, 255},
};

struct Table {
  uint8_t v[kToneCurves * 256];
  Table() {
    int fixed[5][256];
    for (int r = 0; r < 5; r++)
      for (int k = 0; k < 11; k++) {
        const int x0 = kInputs[k], x1 = kInputs[k + 1], y0 = kRows[r][k], y1 = kRows[r][k + 1];
        for (int x = x0; x <= x1; x++) fixed[r][x] = y0 + ((y1 - y0) * (x - x0) * 2 + (x1 - x0)) / (2 * (x1 - x0));
      }
    for (int c = 0; c < kToneCurves; c++) {
      const int r = c / 11 < 4 ? c / 11 : 3, t = c - 11 * r;
      for (int x = 0; x < 256; x++)
        v[c * 256 + x] = static_cast<uint8_t>((fixed[r][x] * (11 - t) + fixed[r + 1][x] * t + 5) / 11);
    }
  }
};
} // namespace

const uint8_t *QuorvelToneCurves() {
  static const Table table;
  return table.v;
}
