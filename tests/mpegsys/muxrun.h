/*
 * Pushes two in-memory elementary streams through a type 4 multiplexer and hands back the bytes it
 * produced. MuxType4 runs Feed on one thread per stream, and Sink gathers the output and notes the
 * end-of-stream control. End of stream is sent only after both feeders are joined. MuxType4 then
 * polls the sink's flag under its mutex before closing the multiplexer and copying the result.
 */
#pragma once
// Runs the DVD-Video multiplexer over a video stream and one private stream 1
// sub-stream, fed from two threads as the recording core feeds them, and
// returns the program stream.
#include "mpegsys/GEImuxnav.h"
#include "mpegsys/GEIstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace muxrun {

using Bytes = std::vector<uint8_t>;

class Sink : public IGEIinput {
public:
  int32_t Input(CGEIdata *d) override {
    std::lock_guard<std::mutex> g(m);
    out.insert(out.end(), d->data, d->data + d->length);
    return 0;
  }
  int32_t Control(CGEIcontrol *c) override {
    std::lock_guard<std::mutex> g(m);
    if (c->code & GEI_CTRL_EOS) eos = true;
    return 0;
  }
  std::mutex m;
  Bytes out;
  bool eos = false;
};

inline void Feed(IGEIinput *in, const Bytes *es, size_t chunk) {
  for (size_t pos = 0; pos < es->size();) {
    // The last chunk may be short: 100000 bytes at 65536 go as 65536, then 34464.
    size_t n = std::min(chunk, es->size() - pos);
    CGEIdata blk;
    blk.data = const_cast<uint8_t *>(es->data() + pos);
    blk.size = blk.length = uint32_t(n);
    int r = in->Input(&blk);
    // The block only borrows the vector's bytes, so it lets go of them before its destructor runs.
    blk.data = nullptr;
    blk.size = 0;
    if (r < 0) return;
    pos += n;
  }
}

inline Bytes MuxType4(const Bytes &video, const Bytes &audio, const t_StreamDesc &ad) {
  // Declared before mux and so destroyed after it, because mux is given its address.
  Sink sink;
  CGEImuxnav mux;
  EXPECT_EQ(mux.Open(&sink), 0);
  mux.SetParam(GEIMUX_PARAM_TYPE, 4);
  mux.SetParam(GEIMUX_PARAM_PADDING_PACKETS, 1);
  mux.SetParam(GEIMUX_PARAM_FIXED_PACKS, 1);
  mux.SetParam(GEIMUX_PARAM_PACING_BUDGET, 0);
  t_StreamDesc vd = {0xE0, 0, 0, nullptr};
  const int vi = mux.AddStream(&vd);
  const int ai = mux.AddStream(&ad);
  EXPECT_GE(vi, 0);
  EXPECT_GE(ai, 0);
  if (vi < 0 || ai < 0) return {};
  mux.Start();
  std::thread vt(Feed, static_cast<IGEIinput *>(mux.GetStream(uint32_t(vi))), &video, size_t(65536));
  std::thread at(Feed, static_cast<IGEIinput *>(mux.GetStream(uint32_t(ai))), &audio, size_t(15360));
  vt.join();
  at.join();
  EXPECT_EQ(mux.SendEndOfStream(), 0);
  EXPECT_EQ(mux.Drain(), 0);
  // Waits at most about 30 seconds, 3000 passes of 10 ms. The lock is released before each sleep
  // so that Control can set the flag.
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard<std::mutex> g(sink.m);
      if (sink.eos) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sink.eos) << "the multiplexer did not finish";
  EXPECT_FALSE(mux.HadError());
  mux.Close();
  std::lock_guard<std::mutex> g(sink.m);
  return sink.out;
}

} // namespace muxrun
