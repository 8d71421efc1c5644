// Plain prediction-error and reconstruction kernels. The clamp is done
// arithmetically, so any block value (also the unclamped fixed-point inverse
// transform's) stays in range.
#include "videoenc/recon.h"

namespace {
inline uint8_t Clamp255(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }
} // namespace

void SubPrediction_plain(const uint8_t *pred, const uint8_t *cur, int curStep, int predPitch, int16_t *block) {
  for (int y = 0; y < 8; y++, cur += curStep, pred += predPitch, block += 8)
    for (int x = 0; x < 8; x++) block[x] = (int16_t)(cur[x] - pred[x]);
}

void AddPrediction_plain(const uint8_t *pred, uint8_t *cur, int curStep, int predPitch, int16_t *block) {
  for (int y = 0; y < 8; y++, cur += curStep, pred += predPitch, block += 8)
    for (int x = 0; x < 8; x++) cur[x] = Clamp255(block[x] + pred[x]);
}

void LoadIntraBlock_plain(const uint8_t *cur, int curStep, int16_t *block) {
  for (int y = 0; y < 8; y++, cur += curStep, block += 8)
    for (int x = 0; x < 8; x++) block[x] = (int16_t)(cur[x] - 128);
}

void StoreIntraBlock_plain(uint8_t *cur, int curStep, const int16_t *block) {
  for (int y = 0; y < 8; y++, cur += curStep, block += 8)
    for (int x = 0; x < 8; x++) cur[x] = Clamp255(block[x] + 128);
}
