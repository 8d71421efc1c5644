// Elementary-stream input: base time, end of input, bytes before the first
// unit, the final drain, and back-pressure between a feeder and a consumer
// on two threads.
// label: threads
#include "mpegsys/GEIstream.h"

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <vector>

namespace {

// MPEG audio Layer II frames, 48 kHz 192 kbit/s (576 bytes), with a counter
// in the payload so that any lost or repeated byte shows.
std::vector<uint8_t> AudioFrames(int n, uint32_t seed = 7) {
  std::vector<uint8_t> v;
  uint32_t x = seed;
  for (int i = 0; i < n; ++i) {
    const uint8_t h[4] = {0xFF, 0xFD, 0xA4, 0x00};
    v.insert(v.end(), h, h + 4);
    for (int k = 4; k < 576; ++k) {
      x = x * 1103515245u + 12345u;
      v.push_back(uint8_t((x >> 16) & 0x7F)); // never 0xFF: no false sync word
    }
  }
  return v;
}

std::vector<uint8_t> VideoGroups(int groups, int pictures, size_t slice_bytes) {
  std::vector<uint8_t> v;
  auto code = [&](uint8_t c) { v.insert(v.end(), {0, 0, 1, c}); };
  // Sequence header: 720x576, 25 frames/s, 6 Mbit/s.
  code(0xB3);
  v.insert(v.end(), {0x2D, 0x02, 0x40, 0x23, 0x0E, 0xA6, 0x23, 0x80});
  for (int g = 0; g < groups; ++g) {
    code(0xB8);
    v.insert(v.end(), {0x00, 0x08, 0x00, 0x40});
    for (int p = 0; p < pictures; ++p) {
      code(0x00);
      const int type = p == 0 ? 1 : 2;
      // temporal_reference p (10), type (3), vbv_delay 0xFFFF (16), then 3 bits.
      uint32_t w = (uint32_t(p) << 22) | (uint32_t(type) << 19) | (0xFFFFu << 3);
      v.insert(v.end(), {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)});
      v.push_back(type == 2 ? 0x30 : 0x00);
      code(0x01);
      for (size_t k = 0; k < slice_bytes; ++k) v.push_back(uint8_t(0x40 + (k % 50)));
    }
  }
  return v;
}

int Feed(CGEIstream &s, const uint8_t *p, size_t n, uint32_t flags = 0, uint64_t pts = 0) {
  CGEIdata blk;
  blk.data = const_cast<uint8_t *>(p);
  blk.length = uint32_t(n);
  blk.flags = flags;
  blk.pts = pts;
  int r = s.Input(&blk);
  blk.data = nullptr;
  return r;
}

// What the multiplexer thread does with one stream: whole packets while the
// stream runs, then everything at the end.
size_t TakePackets(CGEIstream &s, std::vector<uint8_t> &out, int final, int type = 1) {
  size_t packets = 0;
  CGEIdata pack;
  pack.Init(2048);
  for (;;) {
    s.Update(final);
    if (final ? s.AvailableBytes(1) == 0 : s.AvailableBytes(0) < 2048) break;
    pack.Reset();
    pack.used = 14;
    uint32_t size = 0;
    uint8_t flags = 0;
    if (!s.PreparePacket(&pack, &size, &flags)) break;
    const uint32_t header = GetPESHeaderSize(s.GetStreamId(), 0, flags, type, 0);
    std::vector<uint8_t> tmp(size - header);
    EXPECT_EQ(s.ReadPayload(tmp.data(), uint32_t(tmp.size())), tmp.size());
    out.insert(out.end(), tmp.begin(), tmp.end());
    ++packets;
  }
  return packets;
}

TEST(Stream, BaseTimeFromTheFirstBlock) {
  t_StreamDesc d = {0xC0, 0, 0, nullptr};
  auto frames = AudioFrames(8);
  {
    CGEIstream s; // zero base time is on after construction
    ASSERT_EQ(0, s.Init(0, &d, nullptr));
    Feed(s, frames.data(), frames.size(), GEI_F_TIME, 77777);
    EXPECT_EQ(s.BaseTime(), 0);
    EXPECT_EQ(s.GetTimeBase()->start_time.load(), 0);
  }
  {
    CGEIstream s;
    ASSERT_EQ(0, s.Init(0, &d, nullptr));
    ASSERT_EQ(0, s.SetParam(GEI_P_ZERO_BASE, 0));
    Feed(s, frames.data(), 100, GEI_F_TIME, 77777);
    Feed(s, frames.data() + 100, frames.size() - 100, GEI_F_TIME, 88888);
    EXPECT_EQ(s.BaseTime(), 77777);
    EXPECT_EQ(s.GetTimeBase()->start_time.load(), 77777);
  }
  {
    CGEIstream s;
    ASSERT_EQ(0, s.Init(0, &d, nullptr));
    ASSERT_EQ(0, s.SetParam(GEI_P_ZERO_BASE, 0));
    Feed(s, frames.data(), 100); // no stamp
    Feed(s, frames.data() + 100, frames.size() - 100, GEI_F_TIME, 88888);
    EXPECT_EQ(s.BaseTime(), 0);
  }
}

TEST(Stream, Parameters) {
  CGEIstream s;
  t_StreamDesc d = {0xC0, 0, 0, nullptr};
  ASSERT_EQ(0, s.Init(0, &d, nullptr));
  EXPECT_EQ(s.SetParam(0x203, 3), 0);
  EXPECT_EQ(s.GetParam(0x203), 3);
  EXPECT_EQ(s.GetPStdInfo()->scale, 0);
  EXPECT_EQ(s.GetPStdInfo()->size, 32);
  EXPECT_EQ(s.SetParam(0x209, 1), 0);
  EXPECT_EQ(s.GetParam(0x209), 1);
  EXPECT_EQ(s.GetParam(0x206), -1);
  EXPECT_EQ(s.SetParam(0x201, 1), -1);
  EXPECT_EQ(s.SetParam(0x20D, 1), -1);
  EXPECT_EQ(s.Unused(), -2);
}

TEST(Stream, BytesBeforeTheFirstUnitNeverGoOut) {
  CGEIstream s;
  t_StreamDesc d = {0xE0, 0, 0, nullptr};
  ASSERT_EQ(0, s.Init(0, &d, nullptr));
  std::vector<uint8_t> junk(5000, 0x33);
  auto es = VideoGroups(6, 4, 3000);
  ASSERT_EQ(0, Feed(s, junk.data(), junk.size()));
  ASSERT_EQ(0, Feed(s, es.data(), es.size()));
  EXPECT_EQ(s.MuxReadPosition(), junk.size());
  CGEIcontrol eos(GEI_CTRL_EOS);
  s.Control(&eos);
  std::vector<uint8_t> out;
  TakePackets(s, out, 1);
  EXPECT_EQ(out, es);
}

TEST(Stream, JunkLongerThanTheRingBeforeTheFirstUnitDoesNotBlock) {
  CGEIstream s;
  t_StreamDesc d = {0xE0, 0, 0, nullptr};
  ASSERT_EQ(0, s.Init(0, &d, nullptr));
  std::vector<uint8_t> junk(3 * size_t(s.RingSize()), 0x33);
  auto es = VideoGroups(4, 3, 2000);
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    EXPECT_EQ(0, Feed(s, junk.data(), junk.size()));
    EXPECT_EQ(0, Feed(s, es.data(), es.size()));
    done = true;
  });
  for (int i = 0; i < 500 && !done.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(done.load()) << "the feeder waited for bytes that nobody takes";
  feeder.join();
  CGEIcontrol eos(GEI_CTRL_EOS);
  s.Control(&eos);
  std::vector<uint8_t> out;
  TakePackets(s, out, 1);
  EXPECT_EQ(out, es);
}

// Damaged input of every kind: the parsers never read outside the data, and
// every byte from the first unit on still goes out, once and in order.
TEST(Stream, DamagedStreamsComeOutWholeFromTheFirstUnit) {
  for (uint32_t seed = 1; seed <= 100; ++seed) {
    std::mt19937 rng(seed);
    const bool video = seed % 2 == 0;
    std::vector<uint8_t> es = video ? VideoGroups(3 + rng() % 4, 1 + rng() % 5, 100 + rng() % 3000)
                                    : AudioFrames(20 + rng() % 40, seed);
    // Flip bytes, plant start codes and sync words with random bytes after
    // them, and cut the end off.
    for (int k = int(rng() % 40); k > 0; --k) es[rng() % es.size()] = uint8_t(rng());
    static const uint8_t codes[] = {0xB3, 0xB5, 0xB8, 0x00, 0xB7, 0x01};
    for (int k = int(rng() % 12); k > 0; --k) {
      size_t at = rng() % (es.size() - 12);
      if (video) {
        es[at] = 0;
        es[at + 1] = 0;
        es[at + 2] = 1;
        es[at + 3] = codes[rng() % sizeof codes];
      } else {
        es[at] = 0xFF;
        es[at + 1] = uint8_t(0xF0 | (rng() & 0xF));
        es[at + 2] = uint8_t(rng());
      }
      for (int j = 4; j < 12; ++j) es[at + j] = uint8_t(rng());
    }
    es.resize(es.size() - rng() % 700);
    if (seed % 5 == 0) {
      // Or no structure at all.
      es.resize(1 + rng() % 20000);
      for (auto &b : es) b = uint8_t(rng() % 4 == 0 ? rng() : (rng() & 1) * 0xFF);
    }
    CGEIstream s;
    t_StreamDesc d = {video ? 0xE0u : 0xC0u, 0, 0, nullptr};
    ASSERT_EQ(0, s.Init(0, &d, nullptr));
    size_t first = SIZE_MAX;
    for (size_t i = 0; i < es.size();) {
      size_t n = std::min(es.size() - i, size_t(1 + rng() % 5000));
      ASSERT_EQ(0, Feed(s, es.data() + i, n));
      i += n;
      if (first == SIZE_MAX && s.QueuedAccessUnits()) first = s.PeekAccessUnit(0)->position;
    }
    CGEIcontrol eos(GEI_CTRL_EOS);
    s.Control(&eos);
    if (first == SIZE_MAX && s.QueuedAccessUnits()) first = s.PeekAccessUnit(0)->position;
    std::vector<uint8_t> out;
    TakePackets(s, out, 1);
    if (first == SIZE_MAX) {
      EXPECT_TRUE(out.empty()) << seed;
      continue;
    }
    ASSERT_EQ(out.size(), es.size() - first) << "seed " << seed;
    EXPECT_TRUE(std::equal(out.begin(), out.end(), es.begin() + long(first))) << "seed " << seed;
  }
}

TEST(Stream, EndOfInputAddsTheSequenceEndAndRefusesMore) {
  CGEIstream s;
  t_StreamDesc d = {0xE0, 0, 0, nullptr};
  ASSERT_EQ(0, s.Init(0, &d, nullptr));
  auto es = VideoGroups(3, 3, 500);
  ASSERT_EQ(0, Feed(s, es.data(), es.size()));
  ASSERT_EQ(0, s.SetParam(GEI_P_END_INPUT, 1));
  EXPECT_TRUE(s.IsClosedForInput());
  EXPECT_TRUE(s.GetControlFlags() & GEI_SF_EOS);
  EXPECT_TRUE(s.GetControlFlags() & GEI_SF_LAST_CLOSED);
  const uint32_t before = s.WritePosition();
  EXPECT_EQ(Feed(s, es.data(), es.size()), -1); // dropped, with an error
  EXPECT_EQ(s.WritePosition(), before);
  // The last frame unit is the sequence end, and the last group covers it.
  ASSERT_GT(s.QueuedFrameUnits(), 0u);
  EXPECT_EQ(s.PeekFrameUnit(s.QueuedFrameUnits() - 1)->type, 8u);
  std::vector<uint8_t> out;
  TakePackets(s, out, 1);
  std::vector<uint8_t> want = es;
  want.insert(want.end(), {0, 0, 1, 0xB7});
  EXPECT_EQ(out, want);
}

TEST(Stream, FinalDrainClosesTheLastUnit) {
  CGEIstream s;
  t_StreamDesc d = {0xC0, 0, 0, nullptr};
  ASSERT_EQ(0, s.Init(0, &d, nullptr));
  auto frames = AudioFrames(10);
  frames.push_back(0x01); // fewer trailing bytes than a parser needs: dropped
  frames.push_back(0x02);
  ASSERT_EQ(0, Feed(s, frames.data(), frames.size()));
  CGEIcontrol eos(GEI_CTRL_EOS);
  s.Control(&eos);
  ASSERT_EQ(s.QueuedAccessUnits(), 10u);
  auto *last = s.PeekAccessUnit(9);
  auto *prev = s.PeekAccessUnit(8);
  EXPECT_EQ(last->size, 576u + 2u);
  // Evenly spaced units: the last one lasts as long as the one before.
  EXPECT_EQ(prev->duration, 2160u * 300);
  EXPECT_EQ(last->duration, prev->duration);
  EXPECT_EQ(s.UnparsedBytes(), 0u);
  CGEIcontrol clear(GEI_CTRL_CLEAR_EOS);
  s.Control(&clear);
  EXPECT_FALSE(s.GetControlFlags() & GEI_SF_EOS);
  CGEIcontrol flush(GEI_CTRL_FLUSH), end_flush(GEI_CTRL_END_FLUSH);
  s.Control(&flush);
  EXPECT_TRUE(s.GetControlFlags() & GEI_SF_FLUSHING);
  s.Control(&end_flush);
  EXPECT_FALSE(s.GetControlFlags() & GEI_SF_FLUSHING);
}

TEST(Stream, FeederBlocksWhileTheRingIsFullAndLosesNothing) {
  CGEIstream s;
  t_StreamDesc d = {0xC0, 0, 0, nullptr};
  ASSERT_EQ(0, s.Init(0, &d, nullptr));
  const auto es = AudioFrames(8000); // 4.6 MB through a 1.5 MB ring
  std::atomic<size_t> accepted{0};
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    const size_t block = 51200;
    for (size_t i = 0; i < es.size(); i += block) {
      size_t n = std::min(block, es.size() - i);
      EXPECT_EQ(0, Feed(s, es.data() + i, n));
      accepted += n;
    }
    done = true;
  });
  // Nobody takes packets yet: the feeder fills the ring and stalls inside
  // Input.
  for (int i = 0; i < 1000 && s.InputWaits() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(s.InputWaits(), 0u);
  const size_t stalled = accepted.load();
  EXPECT_FALSE(done.load());
  EXPECT_LT(stalled, size_t(s.RingSize()));
  EXPECT_EQ(s.FreeSpace(), 0u) << "the ring fills before the feeder waits";
  // Two more rounds of the feeder's wait, and it has taken nothing more.
  const uint32_t waits = s.InputWaits();
  for (int i = 0; i < 1000 && s.InputWaits() < waits + 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(s.InputWaits(), waits + 2);
  EXPECT_EQ(accepted.load(), stalled);
  EXPECT_FALSE(done.load());

  // Now the consumer runs; the feeder resumes and finishes.
  std::vector<uint8_t> out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done.load() && std::chrono::steady_clock::now() < deadline) {
    if (TakePackets(s, out, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  feeder.join();
  ASSERT_TRUE(done.load());
  CGEIcontrol eos(GEI_CTRL_EOS);
  s.Control(&eos);
  TakePackets(s, out, 1);
  ASSERT_EQ(out.size(), es.size());
  EXPECT_TRUE(out == es);
}

TEST(Stream, AFeederNobodyTakesFromGivesUpAtItsDeadline) {
  CGEIstream s;
  t_StreamDesc d = {0xC0, 0, 0, nullptr};
  ASSERT_EQ(0, s.Init(0, &d, nullptr));
  s.SetInputStallMs(300);
  const auto es = AudioFrames(4000); // 2.3 MB: more than the 1.5 MB ring holds
  // The multiplexer never takes a packet: the feeder waits in Input until
  // the deadline, then the rest of the block is refused and Input returns.
  const auto t0 = std::chrono::steady_clock::now();
  const int result = Feed(s, es.data(), es.size());
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(result, -1);
  EXPECT_GT(s.InputWaits(), 0u);
  EXPECT_EQ(s.FreeSpace(), 0u);
  EXPECT_GE(secs, 0.3);
  EXPECT_LT(secs, 20.0);
}

TEST(Stream, CloseReleasesAWaitingFeeder) {
  auto *s = new CGEIstream;
  t_StreamDesc d = {0xC0, 0, 0, nullptr};
  ASSERT_EQ(0, s->Init(0, &d, nullptr));
  const auto es = AudioFrames(4000);
  std::atomic<int> result{1};
  std::thread feeder([&] { result = Feed(*s, es.data(), es.size()); });
  for (int i = 0; i < 1000 && s->InputWaits() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(s->InputWaits(), 0u);
  EXPECT_EQ(result.load(), 1); // still waiting for room
  EXPECT_EQ(s->Close(), 0);
  feeder.join();
  EXPECT_EQ(result.load(), -1); // the rest of the block was dropped
  EXPECT_EQ(Feed(*s, es.data(), 10), -1);
  delete s;
}

TEST(Stream, EndOfInputOnAFullRingDoesNotBlock) {
  CGEIstream s;
  t_StreamDesc d = {0xE0, 0, 0, nullptr};
  ASSERT_EQ(0, s.Init(0, &d, nullptr));
  // One group larger than the ring: nothing can go out until it ends.
  const auto es = VideoGroups(1, 1, 4194304);
  std::thread feeder([&] { Feed(s, es.data(), es.size()); });
  for (int i = 0; i < 1000 && s.FreeSpace() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(s.FreeSpace(), 0u);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, s.SetParam(GEI_P_END_INPUT, 1));
  feeder.join(); // the waiting feeder gives up once the stream is closed
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

} // namespace
