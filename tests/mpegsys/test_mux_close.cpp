// Closing a multiplexer right after it has delivered its end of stream: the
// close must always end the multiplexer thread, whatever the thread was
// doing with its state at that moment.
// label: threads
#include "LIBLINUX/windows.h"
#include "mpegsys/GEIfeeder.h"
#include "mpegsys/GEImuxnav.h"
#include "mpegsys/GEIstream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> VideoGroups(int groups, int pictures) {
  std::vector<uint8_t> v;
  auto code = [&](uint8_t c) { v.insert(v.end(), {0, 0, 1, c}); };
  code(0xB3); // 720x576, 25 frames/s, 6 Mbit/s
  v.insert(v.end(), {0x2D, 0x02, 0x40, 0x23, 0x0E, 0xA6, 0x23, 0x80});
  for (int g = 0; g < groups; ++g) {
    code(0xB8);
    v.insert(v.end(), {0x00, 0x08, 0x00, 0x40});
    for (int p = 0; p < pictures; ++p) {
      code(0x00);
      const uint32_t type = p == 0 ? 1 : 2;
      const uint32_t w = (uint32_t(p) << 22) | (type << 19) | (0xFFFFu << 3);
      v.insert(v.end(), {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)});
      v.push_back(type == 2 ? 0x30 : 0x00);
      code(0x01);
      for (int k = 0; k < 3000; ++k) v.push_back(uint8_t(0x40 + (k % 50)));
    }
  }
  return v;
}

// Counts what arrives: the bytes, and the ends of stream, each of which also
// sets the event.
class Sink : public IGEIinput {
public:
  Sink() { eos = CreateEvent(nullptr, TRUE, FALSE, nullptr); }
  ~Sink() override { CloseHandle(eos); }
  int32_t Input(CGEIdata *d) override {
    bytes += d ? d->length : 0;
    return 0;
  }
  int32_t Control(CGEIcontrol *c) override {
    if (c && (c->code & GEI_CTRL_EOS)) {
      ++ends;
      SetEvent(eos);
    }
    return 0;
  }
  HANDLE eos;
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> ends{0};
};

TEST(MuxClose, RightAfterTheEndOfStreamAlwaysEndsTheThread) {
  const auto es = VideoGroups(2, 3);
  for (int run = 0; run < 50; ++run) {
    Sink sink;
    CGEImuxnav mux;
    ASSERT_EQ(mux.Open(&sink), 0);
    mux.SetParam(GEIMUX_PARAM_TYPE, run % 5);
    t_StreamDesc vd = {0xE0, 0, 0, nullptr};
    const int vi = mux.AddStream(&vd);
    ASSERT_GE(vi, 0);
    mux.Start();
    CGEIfeeder feed(mux.GetStream(uint32_t(vi)), 65536);
    ASSERT_EQ(feed.FeedMemory(es.data(), es.size()), CGEIfeeder::kOk);
    mux.SendEndOfStream();
    ASSERT_EQ(WaitForSingleObject(sink.eos, 20000), WAIT_OBJECT_0) << "run " << run;
    auto closed = std::async(std::launch::async, [&] { return mux.Close(); });
    if (closed.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // The thread can never be joined: report and stop here.
      std::fprintf(stderr, "run %d: Close did not return within 20 s\n", run);
      std::_Exit(1);
    }
    EXPECT_EQ(closed.get(), 0);
  }
}

} // namespace

namespace {

// An audio input that ends without one MPEG audio frame has no time base:
// once its input ends, it is left out with its error and the clock goes by
// the video, instead of waiting for the first-pack deadline.
TEST(MuxClose, AStreamEndedWithoutAUnitIsLeftOutAtOnce) {
  const auto es = VideoGroups(2, 3);
  std::vector<uint8_t> garbage(3000);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(0x11 + (i * 7) % 0x60);
  Sink sink;
  CGEImuxnav mux;
  ASSERT_EQ(mux.Open(&sink), 0);
  mux.SetParam(GEIMUX_PARAM_TYPE, 2);
  t_StreamDesc vd = {0xE0, 0, 0, nullptr}, ad = {0xC0, 0, 0, nullptr};
  const int vi = mux.AddStream(&vd), ai = mux.AddStream(&ad);
  ASSERT_GE(vi, 0);
  ASSERT_GE(ai, 0);
  mux.Start();
  CGEIfeeder vf(mux.GetStream(uint32_t(vi)), 65536), af(mux.GetStream(uint32_t(ai)), 512);
  ASSERT_EQ(af.FeedMemory(garbage.data(), garbage.size()), CGEIfeeder::kOk);
  ASSERT_EQ(vf.FeedMemory(es.data(), es.size()), CGEIfeeder::kOk);
  mux.SendEndOfStream();
  // Well inside the 10 s the multiplexer gives a stream that never delivers.
  EXPECT_EQ(WaitForSingleObject(sink.eos, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(mux.HadError());
  mux.Close();
}

} // namespace

namespace {

// A host sends its end of stream once its inputs are done, as the streams'
// own ends arrive: a call that waits for the lock while that end is being
// written must not end the run a second time (for DVD-Video an extra
// navigation pack behind the end, with the video end time zeroed).
TEST(MuxClose, AnEndOfStreamMeetingTheEndEndsTheRunOnce) {
  const auto es = VideoGroups(2, 3);
  for (int run = 0; run < 10; ++run) {
    Sink sink;
    CGEImuxnav mux;
    ASSERT_EQ(mux.Open(&sink), 0);
    mux.SetParam(GEIMUX_PARAM_TYPE, run % 5);
    t_StreamDesc vd = {0xE0, 0, 0, nullptr};
    const int vi = mux.AddStream(&vd);
    ASSERT_GE(vi, 0);
    mux.Start();
    CGEIfeeder feed(mux.GetStream(uint32_t(vi)), 65536);
    ASSERT_EQ(feed.FeedMemory(es.data(), es.size()), CGEIfeeder::kOk);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (WaitForSingleObject(sink.eos, 0) != WAIT_OBJECT_0) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "run " << run << ": no end of stream";
      mux.SendEndOfStream();
    }
    const uint64_t bytes = sink.bytes.load();
    // A second end would come with the cycle after the one that ended.
    const uint64_t cycles = mux.Cycles();
    while (mux.Cycles() < cycles + 2) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "run " << run << ": the thread stopped";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    mux.Close();
    EXPECT_EQ(sink.ends.load(), 1) << "run " << run << ", type " << run % 5;
    EXPECT_EQ(sink.bytes.load(), bytes) << "run " << run << ", type " << run % 5;
  }
}

} // namespace
