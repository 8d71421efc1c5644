// The whole multiplexer, fed the way brastel-mux feeds it: a video and an
// audio elementary stream, each from its own thread in blocks (the video
// from the fuzzer's), each ended when its input ends, into every multiplexer
// type. A run that makes no progress for 20 s is a hang and aborts.
#include "LIBLINUX/windows.h"
#include "fuzz/fuzzinput.h"
#include "mpegsys/GEIfeeder.h"
#include "mpegsys/GEImuxnav.h"
#include "mpegsys/GEIstream.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <thread>
#include <vector>

namespace {

class Sink : public IGEIinput {
public:
  Sink() { eos_ = CreateEvent(nullptr, TRUE, FALSE, nullptr); }
  ~Sink() override { CloseHandle(eos_); }
  int32_t Input(CGEIdata *d) override {
    if (!d || !d->data) return -1;
    // The copy makes the sanitizer check every byte of the pack, so that one
    // built from memory it does not own is seen.
    if (d->length > sizeof copy_) return -1;
    std::memcpy(copy_, d->data, d->length);
    bytes.fetch_add(d->length);
    return 0;
  }
  int32_t Control(CGEIcontrol *c) override {
    if (c && (c->code & GEI_CTRL_EOS)) SetEvent(eos_);
    return 0;
  }
  HANDLE eos_;
  std::atomic<uint64_t> bytes{0};

private:
  uint8_t copy_[65536];
};

// One multiplexer per type and stream count, made on first use and started
// again for every input, as a host records again: its thread, the DVD pack
// pool and the streams' rings cost far more to set up than a small input
// takes to multiplex.
struct Rig {
  Sink sink;
  CGEImuxnav mux;
  CGEIstream *video = nullptr;
  CGEIstream *audio = nullptr;
  int fixed = -1;
};

Rig *MakeRig(int type, bool with_audio) {
  Rig *r = new Rig;
  if (r->mux.Open(&r->sink) != 0) {
    delete r;
    return nullptr;
  }
  r->mux.SetParam(GEIMUX_PARAM_TYPE, type);
  r->mux.SetParam(GEIMUX_PARAM_SEARCH_RANGE, 2);
  r->mux.SetParam(GEIMUX_PARAM_PADDING_PACKETS, 1);
  t_StreamDesc vd = {0xE0, 0, 0, nullptr};
  t_StreamDesc ad = {0xC0, 0, 0, nullptr};
  const int vi = r->mux.AddStream(&vd);
  const int ai = with_audio ? r->mux.AddStream(&ad) : -1;
  if (vi < 0 || (with_audio && ai < 0)) {
    r->mux.Close();
    delete r;
    return nullptr;
  }
  r->video = r->mux.GetStream(uint32_t(vi));
  r->audio = ai >= 0 ? r->mux.GetStream(uint32_t(ai)) : nullptr;
  return r;
}

Rig *g_rigs[5][2];

// The feeders and the multiplexer thread hand every block on to one another
// in turn, so an input runs on one processor's worth of time however many
// it may use. Spread over several, each hand-over waits for a wake-up on
// another processor, which on a loaded machine costs more than the work,
// and the coverage counters all threads write travel between the caches.
// The threads made later inherit the processor this one runs on.
void PinToOneCpu() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  const int cpu = sched_getcpu();
  if (cpu < 0 || !CPU_ISSET(cpu, &allowed)) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof one, &one);
}

} // namespace

// Every input runs the multiplexer's, the parsers' and the feeders' code
// on three threads and touches thousands of coverage features; the entropic
// schedule's bookkeeping per feature then costs more than the input itself,
// so it is off unless the command line asks for it.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  PinToOneCpu();
  for (int i = 1; i < *argc; ++i)
    if (std::strncmp((*argv)[i], "-entropic=", 10) == 0) return 0;
  static std::vector<char *> args;
  args.assign(*argv, *argv + *argc);
  static char kOff[] = "-entropic=0";
  args.insert(args.begin() + 1, kOff);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  const int type = in.Byte() % 5;
  const uint8_t opts = in.Byte();
  const size_t vlen = in.U16() % (in.Left() + 1);
  auto video = in.Take(vlen);
  auto audio = in.Rest();
  const bool with_audio = !(opts & 1) && !audio.empty();

  Rig *&r = g_rigs[type][with_audio ? 1 : 0];
  if (!r) r = MakeRig(type, with_audio);
  if (!r) return 0;
  // Setting the pack form walks the DVD pack pool: only when it changes.
  const int fixed = (opts & 2) ? 0 : 1;
  if (r->fixed != fixed) r->mux.SetParam(GEIMUX_PARAM_FIXED_PACKS, fixed);
  r->fixed = fixed;
  ResetEvent(r->sink.eos_);
  r->mux.Start();
  // Small and odd block sizes cross every unit boundary. A stream takes at
  // most kMaxCalls blocks, so that no input costs more than a few
  // milliseconds whatever its length: every call is a locked write and a
  // parse step.
  static const size_t kBlocks[8] = {65536, 4096, 2048, 1000, 188, 64, 7, 1};
  static const size_t kMaxCalls = 128;
  auto block = [](size_t choice, size_t len) {
    const size_t least = (len + kMaxCalls - 1) / kMaxCalls;
    return choice > least ? choice : least;
  };
  const size_t vblock = block(kBlocks[(opts >> 2) & 7], video.size());
  const size_t ablock = block(kBlocks[(opts >> 5) & 7], audio.size());
  CGEIfeeder vf(r->video, vblock), af(r->audio, ablock);
  std::thread at;
  if (r->audio) at = std::thread([&] { af.FeedMemory(audio.data(), audio.size()); });
  vf.FeedMemory(video.data(), video.size());
  if (at.joinable()) at.join();
  r->mux.SendEndOfStream();
  if (WaitForSingleObject(r->sink.eos_, 20000) != WAIT_OBJECT_0) {
    std::fprintf(stderr,
                 "the multiplexer did not finish within 20 s: type %d, state %u, %llu cycles, %llu packs, "
                 "awaited %d, error %d\n",
                 type, unsigned(r->mux.GetState()), (unsigned long long)r->mux.Cycles(),
                 (unsigned long long)r->mux.PacksSent(), int(r->mux.AwaitedStream()), int(r->mux.HadError()));
    for (CGEIstream *s : {r->video, r->audio})
      if (s)
        std::fprintf(stderr,
                     "  stream 0x%02X: written %u, parsed to %u, taken to %u, flags 0x%X, time base %s, "
                     "%u units\n",
                     unsigned(s->GetStreamId()), unsigned(s->WritePosition()), unsigned(s->ParserPosition()),
                     unsigned(s->MuxReadPosition()), unsigned(s->GetControlFlags()),
                     s->GetTimeBase()->IsReady() ? "ready" : "unknown", unsigned(s->QueuedAccessUnits()));
    std::abort();
  }
  return 0;
}
