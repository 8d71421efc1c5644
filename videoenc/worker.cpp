// The worker thread: waits for a job of the encode thread, does the lower
// rows of the picture, and signals that it is done.
#include "videoenc/worker.h"

#include <memory>

#include "LIBLINUX/windows.h"
#include "videoenc/predict.h"
#include "videoenc/transform.h"

typedef CM2VEncCore C;

namespace {
// Events in the order quit, transform, prediction, motion estimation, done.
std::unique_ptr<CLinuxEvent> g_events[5];
std::unique_ptr<CLinuxThread> g_thread;
bool g_workerRunning = false;
bool g_workerLayout = false;
WorkerArgs g_args;

unsigned long WorkerThreadProc(void *) {
  for (;;) {
    CLinuxSyncObject *h[4] = {g_events[0].get(), g_events[1].get(), g_events[2].get(), g_events[3].get()};
    const int r = CLinuxSyncObject::WaitForMultiple(4, h, 0, -1);
    const int split = WorkerSplitRow();
    if (r == 0) {
      g_events[4]->SetState(1, 1);
      return 0;
    }
    if (r == WORKER_TRANSFORM) {
      TransformRows(split, C::mb_height2, g_args.pred, g_args.cur, g_args.mbi, g_args.blocks, 1);
    } else if (r == WORKER_PREDICTION) {
      PredictRows(split, C::mb_height2, g_args.pred);
    } else if (r == WORKER_MOTION) {
      // Motion estimation runs whole on the encode thread; nothing to share.
    } else {
      continue;
    }
    g_events[4]->SetState(1, 1);
  }
}
} // namespace

WorkerArgs &Worker() { return g_args; }
bool WorkerLayout() { return g_workerLayout; }
void SetWorkerLayout(bool on) { g_workerLayout = on; }
int WorkerSplitRow() {
  const int s = C::height2 / 32;
  return s < C::mb_height2 ? s : C::mb_height2;
}

bool WorkerSignal(int job) {
  if (!g_workerRunning) return false;
  g_events[job]->SetState(1, 1);
  return true;
}

void WorkerWaitDone() {
  if (g_workerRunning) g_events[4]->Wait(-1);
}

void CM2VEncCore::WorkerStart() {
  if (g_workerRunning) return;
  for (auto &e : g_events) e.reset(new CLinuxEvent(0, 0));
  g_thread.reset(new CLinuxThread());
  if (g_thread->Create(WorkerThreadProc, nullptr, 0) == -1) {
    // Without the thread every stage does all rows itself.
    g_thread.reset();
    for (auto &e : g_events) e.reset();
    return;
  }
  g_workerRunning = true;
}

void CM2VEncCore::WorkerStop() {
  if (!g_workerRunning) return;
  g_events[0]->SetState(1, 1);
  g_thread->Wait(-1);
  g_thread.reset();
  for (auto &e : g_events) e.reset();
  g_workerRunning = false;
}
