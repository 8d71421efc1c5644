// The multiplexer's parameters, stream table, states, control forwarding and
// pack assembly, without outside judges.
// label: threads
#include "mpegsys/GEImux.h"
#include "mpegsys/GEImuxnav.h"
#include "mpegsys/GEIstream.h"
#include "mpegsys/psutil.h"
#include "tests/support/testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

class Sink : public IGEIinput {
public:
  int32_t Input(CGEIdata *d) override {
    std::lock_guard<std::mutex> g(m);
    packs.emplace_back(d->data, d->data + d->length);
    return result;
  }
  int32_t Control(CGEIcontrol *c) override {
    std::lock_guard<std::mutex> g(m);
    controls.push_back(c->code);
    return 0;
  }
  size_t Controls(uint32_t code) {
    std::lock_guard<std::mutex> g(m);
    size_t n = 0;
    for (uint32_t c : controls) n += c == code;
    return n;
  }
  std::mutex m;
  std::vector<std::vector<uint8_t>> packs;
  std::vector<uint32_t> controls;
  int result = 0;
};

bool WaitFor(const std::function<bool()> &f, int ms = 3000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// Returns once the multiplexer thread has run a whole cycle after the
// caller's last step, so what that cycle would have sent has been sent.
bool WaitWholeCycle(CGEImux &mux) {
  const uint64_t start = mux.Cycles();
  return WaitFor([&] {
    mux.WakeUp(-1);
    return mux.Cycles() >= start + 2;
  });
}

TEST(Mux, ParameterDefaultsAndClamps) {
  CGEImux mux;
  EXPECT_EQ(mux.GetParam(0x201), 2048);
  EXPECT_EQ(mux.GetParam(0x202), 1);
  EXPECT_EQ(mux.GetParam(0x203), 1);
  EXPECT_EQ(mux.GetParam(0x204), 1);
  EXPECT_EQ(mux.GetParam(0x205), 0);
  EXPECT_EQ(mux.GetParam(0x206), 1);
  EXPECT_EQ(mux.GetParam(0x207), 650);
  EXPECT_EQ(mux.GetParam(0x209), 1);
  EXPECT_EQ(mux.GetParam(0x20B), 0);
  EXPECT_EQ(mux.GetParam(0x20D), 0);
  struct {
    int in, out;
  } budget[] = {{10, 30}, {1000, 650}, {-5, 30}, {0, 0}, {100, 100}, {650, 650}, {29, 30}};
  for (auto b : budget) {
    EXPECT_EQ(mux.SetParam(0x207, b.in), 0);
    EXPECT_EQ(mux.GetParam(0x207), b.out) << b.in;
  }
  EXPECT_EQ(mux.SetParam(0x206, 0), 0);
  EXPECT_EQ(mux.GetParam(0x207), 0);
  EXPECT_EQ(mux.GetParam(0x206), 0);
  EXPECT_EQ(mux.SetParam(0x206, 1), 0);
  EXPECT_EQ(mux.GetParam(0x207), 650);
  Sink tap;
  EXPECT_EQ(mux.SetParam(0x208, reinterpret_cast<intptr_t>(&tap)), 0);
  EXPECT_EQ(mux.GetParam(0x208), -1);
  EXPECT_EQ(mux.GetParam(0x20E), -1);
  for (uint32_t id : {0x200u, 0x20Au, 0x20Cu, 0x20Fu, 0x246u}) {
    EXPECT_EQ(mux.SetParam(id, 1), -1) << std::hex << id;
    EXPECT_EQ(mux.GetParam(id), -1) << std::hex << id;
  }
  EXPECT_EQ(mux.SetParam(0x203, 2), 0);
  EXPECT_EQ(mux.GetParam(0x20B), 1);
  EXPECT_EQ(mux.SetParam(0x203, 3), 0);
  EXPECT_EQ(mux.GetParam(0x20B), 0);
  // The type brings its pack size: 2324 bytes for VCD and SVCD.
  EXPECT_EQ(mux.GetParam(0x201), 2324);
  EXPECT_EQ(mux.SetParam(0x203, 1), 0);
  EXPECT_EQ(mux.GetParam(0x201), 2048);
  EXPECT_EQ(mux.SetParam(0x209, 5), 0);
  EXPECT_EQ(mux.GetParam(0x209), 1);
  EXPECT_EQ(mux.SetParam(0x204, 0), 0);
  EXPECT_EQ(mux.GetParam(0x204), 0);
  EXPECT_EQ(mux.SetParam(0x20D, 7), 0);
  EXPECT_EQ(mux.GetParam(0x20D), 1);
  // Pack sizes that cannot hold a packet are refused; others resize.
  EXPECT_EQ(mux.SetParam(0x201, 10), -1);
  EXPECT_EQ(mux.SetParam(0x201, 1 << 20), -1);
  EXPECT_EQ(mux.GetParam(0x201), 2048);
  EXPECT_EQ(mux.SetParam(0x201, 2352), 0);
  EXPECT_EQ(mux.GetParam(0x201), 2352);
}

TEST(Mux, StreamTable) {
  CGEImux mux;
  t_StreamDesc a = {0xC0, 0, 0, nullptr};
  EXPECT_EQ(mux.AddStream(&a), -1); // not open
  Sink sink;
  ASSERT_EQ(mux.Open(&sink), 0);
  EXPECT_EQ(mux.Open(&sink), -1);
  EXPECT_EQ(mux.AddStream(nullptr), -1);
  t_StreamDesc dts = {0xBD, 0x88, 0, nullptr};
  EXPECT_EQ(mux.AddStream(&dts), -1);
  EXPECT_EQ(mux.GetStreamCount(), 0u);
  for (int i = 0; i < 16; ++i) {
    t_StreamDesc d = {uint32_t(0xC0 + i), 0, 0, nullptr};
    EXPECT_EQ(mux.AddStream(&d), i);
  }
  EXPECT_EQ(mux.AddStream(&a), -1);
  EXPECT_EQ(mux.GetStreamCount(), 16u);
  EXPECT_EQ(mux.GetAudioIndex(), 0);
  EXPECT_EQ(mux.GetVideoIndex(), -1);
  EXPECT_EQ(mux.GetStream(16), nullptr);
  while (mux.GetStreamCount() > 3) EXPECT_EQ(mux.RemoveStream(3), 0);
  CGEIstream *third = mux.GetStream(2);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->GetStreamId(), 0xC2u);
  EXPECT_EQ(mux.RemoveStream(0), 0);
  EXPECT_EQ(mux.GetStreamCount(), 2u);
  EXPECT_EQ(mux.GetStream(0), third);
  EXPECT_EQ(third->GetIndex(), 0);
  EXPECT_EQ(mux.GetStream(1)->GetStreamId(), 0xC1u);
  EXPECT_EQ(mux.GetAudioIndex(), -1); // the first audio stream went
  EXPECT_EQ(mux.RemoveStream(5), -1);
  EXPECT_EQ(mux.Close(), 0);
  EXPECT_EQ(mux.Close(), -1);
}

TEST(Mux, VideoAndAudioIndexFollowMoves) {
  CGEImux mux;
  Sink sink;
  ASSERT_EQ(mux.Open(&sink), 0);
  t_StreamDesc v = {0xE0, 0, 0, nullptr}, a = {0xC0, 0, 0, nullptr}, a2 = {0xC1, 0, 0, nullptr};
  EXPECT_EQ(mux.AddStream(&a2), 0);
  EXPECT_EQ(mux.AddStream(&v), 1);
  EXPECT_EQ(mux.AddStream(&a), 2);
  EXPECT_EQ(mux.GetAudioIndex(), 0);
  EXPECT_EQ(mux.GetVideoIndex(), 1);
  EXPECT_EQ(mux.RemoveStream(0), 0);
  EXPECT_EQ(mux.GetAudioIndex(), -1);
  EXPECT_EQ(mux.GetVideoIndex(), 1);
  EXPECT_EQ(mux.RemoveStream(0), 0); // the moved audio stream is now first
  EXPECT_EQ(mux.GetVideoIndex(), 0);
  EXPECT_EQ(mux.GetStream(0)->GetStreamId(), 0xE0u);
}

TEST(Mux, StatesAndControlForwarding) {
  CGEImux mux;
  Sink sink;
  EXPECT_EQ(mux.Start(), 0); // closed
  EXPECT_EQ(mux.GetState(), uint32_t(GEIMUX_STATE_CLOSED));
  ASSERT_EQ(mux.Open(&sink), 0);
  EXPECT_EQ(mux.GetState(), uint32_t(GEIMUX_STATE_IDLE));
  t_StreamDesc a = {0xC0, 0, 0, nullptr}, b = {0xC1, 0, 0, nullptr};
  ASSERT_EQ(mux.AddStream(&a), 0);
  ASSERT_EQ(mux.AddStream(&b), 1);
  // End of stream while idle sends nothing.
  EXPECT_EQ(mux.SendEndOfStream(), 0);
  ASSERT_TRUE(WaitWholeCycle(mux));
  EXPECT_EQ(sink.Controls(GEI_CTRL_EOS), 0u);

  EXPECT_EQ(mux.Start(), 1);
  EXPECT_EQ(mux.GetState(), uint32_t(GEIMUX_STATE_RUNNING));
  // The start pack goes out first.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(sink.m);
    return !sink.packs.empty();
  }));
  {
    std::lock_guard<std::mutex> g(sink.m);
    ASSERT_EQ(sink.packs[0].size(), 2048u);
    EXPECT_TRUE(IsMpeg2PackHeader(sink.packs[0].data()));
    EXPECT_TRUE(IsSystemHeader(sink.packs[0].data() + 14));
  }
  // Clear end of stream from one stream is forwarded at once.
  CGEIcontrol clear(GEI_CTRL_CLEAR_EOS);
  mux.GetStream(0)->Control(&clear);
  EXPECT_TRUE(WaitFor([&] { return sink.Controls(GEI_CTRL_CLEAR_EOS) == 1; }));
  // End of stream from one of two streams is not.
  CGEIcontrol eos(GEI_CTRL_EOS);
  mux.GetStream(0)->Control(&eos);
  ASSERT_TRUE(WaitWholeCycle(mux));
  EXPECT_EQ(sink.Controls(GEI_CTRL_EOS), 0u);
  mux.GetStream(1)->Control(&eos);
  EXPECT_TRUE(WaitFor([&] { return sink.Controls(GEI_CTRL_EOS) == 1; }));
  EXPECT_TRUE(WaitFor([&] { return mux.GetState() == GEIMUX_STATE_IDLE; }));
  ASSERT_TRUE(WaitWholeCycle(mux));
  EXPECT_EQ(sink.Controls(GEI_CTRL_EOS), 1u);
  // Flush and end of flush reach the output once every stream has them.
  EXPECT_EQ(mux.Start(), 1);
  EXPECT_EQ(mux.Drain(), 0);
  EXPECT_TRUE(WaitFor([&] { return sink.Controls(GEI_CTRL_END_FLUSH) == 1; }));
  EXPECT_EQ(sink.Controls(GEI_CTRL_FLUSH), 1u);
  EXPECT_EQ(mux.Close(), 0);
  EXPECT_EQ(mux.GetState(), uint32_t(GEIMUX_STATE_CLOSED));
}

TEST(Mux, UnknownTypeIsRefused) {
  CGEImux mux;
  Sink sink;
  ASSERT_EQ(mux.Open(&sink), 0);
  EXPECT_EQ(mux.SetParam(0x203, 7), -1);
  EXPECT_EQ(mux.SetParam(0x203, -1), -1);
  EXPECT_EQ(mux.GetParam(0x203), 1);
  EXPECT_EQ(mux.SetParam(0x202, 0), 0);
  EXPECT_EQ(mux.GetParam(0x202), 1);
  // The header pack of a type without a bit rate is not written.
  CGEImux bad;
  EXPECT_EQ(bad.GetClock()->SetTypeDefaults(7), 0u);
}

TEST(Mux, StartPackOnlyAfterStart) {
  CGEImux mux;
  Sink sink;
  ASSERT_EQ(mux.Open(&sink), 0);
  t_StreamDesc a = {0xC0, 0, 0, nullptr};
  ASSERT_EQ(mux.AddStream(&a), 0);
  ASSERT_TRUE(WaitWholeCycle(mux));
  {
    std::lock_guard<std::mutex> g(sink.m);
    EXPECT_TRUE(sink.packs.empty()); // open but not started: idle
  }
  mux.Start();
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(sink.m);
    return sink.packs.size() == 1;
  }));
}

TEST(Mux, HeaderPackForms) {
  struct Row {
    int type;
    bool mpeg2;
    uint32_t rate;
  } rows[] = {{0, false, 25200}, {1, true, 25200}, {3, true, 6972}, {4, true, 25200}};
  for (const Row &r : rows) {
    CGEImux mux;
    mux.SetParam(0x203, r.type);
    mux.SetParam(0x205, 1);
    CGEIdata b;
    ASSERT_EQ(b.Alloc(2048), 0);
    EXPECT_EQ(mux.WriteHeaderPack(&b), 0);
    EXPECT_EQ(b.used, 2048u);
    EXPECT_EQ(b.length, 2048u);
    EXPECT_TRUE(IsPackHeader(b.data));
    EXPECT_EQ(IsMpeg2PackHeader(b.data), r.mpeg2) << r.type;
    // No streams: no system header, the padding packet follows at once.
    const uint8_t *pad = b.data + (r.mpeg2 ? 14 : 12);
    EXPECT_TRUE(IsPaddingPacket(pad)) << r.type;
    EXPECT_EQ(pad + GetPESPacketSize(pad), b.data + 2048) << r.type;
    if (r.mpeg2) {
      uint32_t rate = (uint32_t(b.data[10]) << 14) | (uint32_t(b.data[11]) << 6) | (b.data[12] >> 2);
      EXPECT_EQ(rate, r.rate);
    }
    if (r.type == 4) EXPECT_EQ(b.data[4] & 0x20, 0); // DVD SCR form
  }
}

TEST(Mux, EndPackFillsTheGap) {
  CGEImux mux;
  mux.SetParam(0x205, 1);
  CGEIdata b;
  ASSERT_EQ(b.Alloc(2048), 0);
  // Nine bytes left: a nine-byte padding packet.
  mux.BeginPack(&b);
  EXPECT_EQ(b.used, 14u);
  EXPECT_EQ(b.length, 2048u);
  b.used = 2048 - 9;
  EXPECT_EQ(mux.EndPack(&b), 9u);
  EXPECT_TRUE(IsPaddingPacket(b.data + 2039));
  EXPECT_EQ(GetPESPacketSize(b.data + 2039), 9u);
  EXPECT_EQ(b.data[2045], 0xFF);
  // Five bytes left: zeros (the writer of the packet would have stuffed them).
  mux.BeginPack(&b);
  b.used = 2048 - 5;
  std::memset(b.data + 2043, 0xAA, 5);
  EXPECT_EQ(mux.EndPack(&b), 5u);
  for (int i = 2043; i < 2048; ++i) EXPECT_EQ(b.data[i], 0);
  // Without padding packets the gap is zeros.
  mux.SetParam(0x204, 0);
  mux.BeginPack(&b);
  b.used = 1000;
  EXPECT_EQ(mux.EndPack(&b), 1048u);
  EXPECT_EQ(b.data[1000], 0);
  EXPECT_EQ(b.data[2047], 0);
  // Variable-size packs end where the data ends.
  mux.SetParam(0x205, 0);
  mux.BeginPack(&b);
  EXPECT_EQ(b.length, 0u);
  b.used = 700;
  EXPECT_EQ(mux.EndPack(&b), 0u);
  EXPECT_EQ(b.length, 700u);
}

TEST(Mux, BeginPackByType) {
  for (int type = 0; type <= 4; ++type) {
    CGEImux mux;
    mux.SetParam(0x203, type);
    CGEIdata b;
    ASSERT_EQ(b.Alloc(2048), 0);
    uint32_t n = mux.BeginPack(&b);
    EXPECT_EQ(n, (type == 0 || type == 2) ? 12u : 14u) << type;
    EXPECT_TRUE(IsPackHeader(b.data));
    if (type == 2) EXPECT_EQ(b.data[10], 0x1B);
    if (type == 0 || type == 2) EXPECT_TRUE(IsMpeg1PackHeader(b.data));
    else EXPECT_TRUE(IsMpeg2PackHeader(b.data));
  }
}

TEST(Mux, AdvanceClockJumpsOnlyToPlaceableTimes) {
  CGEImux mux;
  mux.SetParam(0x205, 1);
  CGEIdata b;
  ASSERT_EQ(b.Alloc(2048), 0);
  mux.BeginPack(&b);
  b.length = 2048;
  b.scr = 0;
  mux.AdvanceClock(&b);
  EXPECT_EQ(mux.GetClock()->GetSCR(), 0u);
  EXPECT_EQ(mux.GetClock()->GetNextSCR(), 43886u);
  // Due later than the next SCR: the clock jumps there.
  b.scr = 1000000;
  mux.AdvanceClock(&b);
  EXPECT_EQ(mux.GetClock()->GetSCR(), 1000000u);
  // Due before: the constant rate.
  b.scr = 5;
  mux.AdvanceClock(&b);
  EXPECT_EQ(mux.GetClock()->GetSCR(), 1043886u);
  // A time the model could not place never moves the clock to the end.
  b.scr = uint64_t(INT64_MAX);
  mux.AdvanceClock(&b);
  EXPECT_EQ(mux.GetClock()->GetSCR(), 1043886u + 43886u);
  // The SCR written into the pack is the clock's.
  uint64_t base = ((uint64_t(b.data[4] & 0x38) << 27) | (uint64_t(b.data[4] & 3) << 28) |
                   (uint64_t(b.data[5]) << 20) | (uint64_t(b.data[6] & 0xF8) << 12) |
                   (uint64_t(b.data[6] & 3) << 13) | (uint64_t(b.data[7]) << 5) | (b.data[8] >> 3));
  uint64_t ext = (uint64_t(b.data[8] & 3) << 7) | (b.data[9] >> 1);
  EXPECT_EQ(base * 300 + ext, mux.GetClock()->GetSCR());
}

TEST(Mux, NoOutput) {
  CGEImux mux;
  CGEIdata b;
  ASSERT_EQ(b.Alloc(2048), 0);
  b.used = 100;
  EXPECT_EQ(mux.SendPack(&b), -1);
  EXPECT_EQ(mux.SendEndOfStream(), 0);
  EXPECT_EQ(mux.Drain(), -1); // never opened
}

TEST(Mux, GarbageInputEndsWithoutHangOrCrash) {
  // Bytes that hold no stream headers: no time base ever becomes known, so
  // the streams are given up after the deadline and the end still arrives.
  std::mt19937 rng(7);
  std::vector<uint8_t> junk(300000);
  for (auto &b : junk) b = uint8_t(rng() & 0xFE); // never a sync byte 0xFF
  for (int type : {1, 2}) {
    Sink sink;
    CGEImux mux;
    mux.SetDeadlines(300, 1000);
    ASSERT_EQ(mux.Open(&sink), 0);
    mux.SetParam(0x203, type);
    mux.SetParam(0x205, 1);
    t_StreamDesc v = {0xE0, 0, 0, nullptr}, a = {0xC0, 0, 0, nullptr};
    ASSERT_EQ(mux.AddStream(&v), 0);
    ASSERT_EQ(mux.AddStream(&a), 1);
    mux.Start();
    for (int i = 0; i < 2; ++i) {
      CGEIdata blk;
      blk.data = junk.data();
      blk.size = blk.length = uint32_t(junk.size());
      EXPECT_EQ(mux.GetStream(uint32_t(i))->Input(&blk), 0);
      blk.data = nullptr;
      blk.size = 0;
    }
    auto t0 = std::chrono::steady_clock::now();
    mux.SendEndOfStream();
    mux.Drain();
    EXPECT_TRUE(WaitFor([&] { return sink.Controls(GEI_CTRL_EOS) == 1; }, 5000)) << type;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 10.0);
    EXPECT_EQ(mux.Close(), 0);
    std::lock_guard<std::mutex> g(sink.m);
    for (auto &p : sink.packs) EXPECT_TRUE(IsPackHeader(p.data()));
  }
}


// Groups of I pictures with no sequence header: the parser finds whole units,
// but never a bit rate, so the stream's time base stays unknown.
std::vector<uint8_t> VideoWithoutSequenceHeader() {
  std::vector<uint8_t> v;
  for (int g = 0; g < 40; ++g) {
    const uint8_t head[] = {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x40,  // group of pictures
                            0, 0, 1, 0x00, 0x00, 0x0F, 0xFF, 0xF8,  // I picture, no vbv_delay
                            0, 0, 1, 0x01};                         // first slice
    v.insert(v.end(), head, head + sizeof head);
    v.insert(v.end(), 3000, 0x55);
  }
  return v;
}

// Layer II frames at 192 kbit/s, 48 kHz: a time base at the first header.
std::vector<uint8_t> AudioFrames(int frames) {
  std::vector<uint8_t> a;
  for (int f = 0; f < frames; ++f) {
    const uint8_t head[] = {0xFF, 0xFD, 0xA4, 0x00};
    a.insert(a.end(), head, head + sizeof head);
    a.insert(a.end(), 576 - sizeof head, 0);
  }
  return a;
}

class EndedWithoutTimeBase : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(EndedWithoutTimeBase, IsLeftOutAtOnce) {
  // The stream's data can never be scheduled once its input has ended: it
  // is left out at once, under the full first-pack deadline, instead of
  // holding the end of the run for that deadline.
  const int type = std::get<0>(GetParam());
  const bool with_audio = std::get<1>(GetParam());
  const std::vector<uint8_t> video = VideoWithoutSequenceHeader(), audio = AudioFrames(200);
  Sink sink;
  CGEImuxnav mux;
  ASSERT_EQ(mux.Open(&sink), 0);
  mux.SetParam(GEIMUX_PARAM_TYPE, type);
  mux.SetParam(GEIMUX_PARAM_FIXED_PACKS, 1);
  t_StreamDesc vd = {0xE0, 0, 0, nullptr}, ad = {0xC0, 0, 0, nullptr};
  const int vi = mux.AddStream(&vd);
  const int ai = with_audio ? mux.AddStream(&ad) : -1;
  ASSERT_GE(vi, 0);
  mux.Start();
  testing::internal::CaptureStderr();
  const auto t0 = std::chrono::steady_clock::now();
  auto feed = [](CGEIstream *s, const std::vector<uint8_t> &es) {
    CGEIdata blk;
    blk.data = const_cast<uint8_t *>(es.data());
    blk.size = blk.length = uint32_t(es.size());
    const int32_t r = s->Input(&blk);
    blk.data = nullptr;
    blk.size = 0;
    return r;
  };
  EXPECT_EQ(feed(mux.GetStream(uint32_t(vi)), video), 0);
  if (ai >= 0) EXPECT_EQ(feed(mux.GetStream(uint32_t(ai)), audio), 0);
  mux.SendEndOfStream();
  const bool ended = tu::WaitUntil([&] { return sink.Controls(GEI_CTRL_EOS) == 1; });
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  mux.Drain();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  EXPECT_LT(secs, 2.0 * tu::kBuildSlowdown) << "the run waited out the first-pack deadline";
  EXPECT_NE(err.find("stream 0 (id 0xE0) ended without a time base; it is left out"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("delivered nothing"), std::string::npos) << err;
  EXPECT_TRUE(mux.HadError());
  EXPECT_EQ(mux.Close(), 0);
  std::lock_guard<std::mutex> g(sink.m);
  size_t audio_bytes = 0;
  for (auto &p : sink.packs) {
    ASSERT_TRUE(IsPackHeader(p.data()));
    const uint8_t *end = p.data() + p.size();
    for (const uint8_t *q = FirstPacket(p.data(), end, true); q && q + 6 <= end;) {
      const uint32_t id = PacketStreamId(q, end);
      const uint8_t *next = SkipPesPacket(q, end);
      EXPECT_NE(id, 0xE0u) << "a packet of the stream that was left out";
      if (id == 0xC0 && next) {
        t_TimeStamp ts;
        const uint8_t *payload =
            IsMpeg1Pes(q) ? ParseMpeg1PesHeader(q, next, &ts) : ParseMpeg2PesHeader(q, next, &ts);
        if (payload) audio_bytes += size_t(next - payload);
      }
      q = next;
    }
  }
  // The other stream goes out whole.
  if (with_audio) EXPECT_GE(audio_bytes, audio.size());
}

INSTANTIATE_TEST_SUITE_P(Types, EndedWithoutTimeBase,
                         ::testing::Combine(::testing::Values(0, 1, 2, 3, 4), ::testing::Bool()));

} // namespace
