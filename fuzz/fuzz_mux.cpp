// The whole multiplexer, fed the way brastel-mux feeds it: a video and an
// audio elementary stream, each from its own thread in blocks, each ended
// when its input ends, into every multiplexer type. A run that makes no
// progress for 20 s is a hang and aborts.
#include "LIBLINUX/windows.h"
#include "fuzz/fuzzinput.h"
#include "mpegsys/GEIfeeder.h"
#include "mpegsys/GEImuxnav.h"
#include "mpegsys/GEIstream.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

class Sink : public IGEIinput {
public:
  Sink() { eos_ = CreateEvent(nullptr, TRUE, FALSE, nullptr); }
  ~Sink() override { CloseHandle(eos_); }
  int32_t Input(CGEIdata *d) override {
    if (!d || !d->data) return -1;
    // Touch every byte, so that the sanitizer sees any pack built from
    // memory it does not own.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < d->length; ++i) sum += d->data[i];
    bytes.fetch_add(d->length + (sum & 0));
    return 0;
  }
  int32_t Control(CGEIcontrol *c) override {
    if (c && (c->code & GEI_CTRL_EOS)) SetEvent(eos_);
    return 0;
  }
  HANDLE eos_;
  std::atomic<uint64_t> bytes{0};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  const int type = in.Byte() % 5;
  const uint8_t opts = in.Byte();
  const size_t vlen = in.U16() % (in.Left() + 1);
  auto video = in.Take(vlen);
  auto audio = in.Rest();
  const bool with_audio = !(opts & 1) && !audio.empty();

  Sink sink;
  CGEImuxnav mux;
  if (mux.Open(&sink) != 0) return 0;
  mux.SetParam(GEIMUX_PARAM_TYPE, type);
  mux.SetParam(GEIMUX_PARAM_SEARCH_RANGE, 2);
  mux.SetParam(GEIMUX_PARAM_PADDING_PACKETS, 1);
  mux.SetParam(GEIMUX_PARAM_FIXED_PACKS, (opts & 2) ? 0 : 1);
  t_StreamDesc vd = {0xE0, 0, 0, nullptr};
  t_StreamDesc ad = {0xC0, 0, 0, nullptr};
  const int vi = mux.AddStream(&vd);
  const int ai = with_audio ? mux.AddStream(&ad) : -1;
  if (vi < 0 || (with_audio && ai < 0)) {
    mux.Close();
    return 0;
  }
  CGEIstream *vs = mux.GetStream(uint32_t(vi));
  CGEIstream *as = ai >= 0 ? mux.GetStream(uint32_t(ai)) : nullptr;
  mux.Start();
  // Small and odd block sizes cross every unit boundary.
  static const size_t kBlocks[8] = {65536, 4096, 2048, 1000, 188, 64, 7, 1};
  const size_t vblock = kBlocks[(opts >> 2) & 7];
  const size_t ablock = kBlocks[(opts >> 5) & 7];
  CGEIfeeder vf(vs, vblock), af(as, ablock);
  std::thread vt([&] { vf.FeedMemory(video.data(), video.size()); });
  std::thread at;
  if (as) at = std::thread([&] { af.FeedMemory(audio.data(), audio.size()); });
  vt.join();
  if (at.joinable()) at.join();
  mux.SendEndOfStream();
  if (WaitForSingleObject(sink.eos_, 20000) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "the multiplexer did not finish within 20 s\n");
    std::abort();
  }
  mux.Close();
  return 0;
}
