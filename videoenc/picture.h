#pragma once
// Picture pipeline: motion estimation, prediction, the frame/field DCT
// decision, transform, quantisation and coding, and reconstruction; the
// fast path for repeated pictures (the worker thread: worker.h).
#include <cstdint>

#include "videoenc/m2venccore.h"
#include "videoenc/worker.h"

class CM2VFrame;

// The block area (sized to the picture at each sequence start) and the
// macroblock prediction buffers.
int16_t *BlockArea();
uint8_t *const *MacroblockPrediction();

void DecideDctType(int x, int y, int k, const uint8_t *pred, const uint8_t *cur, mbinfo *mbi);
void DecideDctTypePicture(const uint8_t *pred, const uint8_t *cur, mbinfo *mbi);
void ReconstructPicture(uint8_t *const pred[3], uint8_t *const recon[3], mbinfo *mbi, int16_t *block_area);
