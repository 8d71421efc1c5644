#pragma once
// Picture pipeline: motion estimation, prediction, the frame/field DCT
// decision, transform, quantisation and coding, and reconstruction; the
// fast path for repeated pictures; the optional worker thread.
#include <cstdint>

#include "videoenc/m2venccore.h"

class CM2VFrame;

enum { WORKER_TRANSFORM = 1, WORKER_PREDICTION = 2, WORKER_MOTION = 3 };

// What the signalling stage hands to the worker thread.
struct WorkerArgs {
  uint8_t *pred[3];
  uint8_t *cur[3];
  mbinfo *mbi;
  int16_t *blocks;
  CM2VFrame *frame, *forward, *backward;
  int ipflag;
};
WorkerArgs &Worker();
// True when the worker thread runs (the stages then address the
// frame-sized prediction picture).
bool WorkerLayout();
// First macroblock row of the worker's share.
int WorkerSplitRow();
// Signals a job; false when there is no worker (the caller does all rows).
bool WorkerSignal(int job);
void WorkerWaitDone();

// The block area (sized to the picture at each sequence start) and the
// macroblock prediction buffers.
int16_t *BlockArea();
uint8_t *const *MacroblockPrediction();

void DecideDctType(int x, int y, int k, const uint8_t *pred, const uint8_t *cur, mbinfo *mbi);
void DecideDctTypePicture(const uint8_t *pred, const uint8_t *cur, mbinfo *mbi);
void ReconstructPicture(uint8_t *const pred[3], uint8_t *const recon[3], mbinfo *mbi, int16_t *block_area);
