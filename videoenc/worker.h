#pragma once
// The optional worker thread that codes the lower half of the macroblock
// rows: its jobs, its argument block and the signalling between it and the
// encode thread.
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
// True when the picture being coded uses the whole-picture stages (the
// stages then address the frame-sized prediction picture); set per picture.
bool WorkerLayout();
void SetWorkerLayout(bool on);
// First macroblock row of the worker's share.
int WorkerSplitRow();
// Signals a job; false when there is no worker (the caller does all rows).
bool WorkerSignal(int job);
void WorkerWaitDone();
