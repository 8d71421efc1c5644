// Encoder object: states, misuse, status record, and the frame queues
// around Start and Stop.
// label: threads
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/cpucheck.h"
#include "tests/support/testutil.h"
#include "videoenc/m2venc.h"
#include "videoenc/m2venccore.h"
#include "videoenc/m2vframe.h"

namespace {
// Drives the encoder through its life cycle: Open, SetParam, Start, PutFrame, Stop, GetParam and
// Close, checking that calls in the wrong state return -1. The Enc fixture wires an encoder to a
// callback that gathers the stream in memory. The core behind the encoder is static, so only one
// object can be open at a time and every test has to close what it opened. After Stop the tests
// look at the status record and expect all 20 pool frames in the free queue.
typedef CM2VEncCore C;

struct Out {
  std::vector<uint8_t> bytes;
  int chunks = 0;
};
int Collect(void *ctx, const void *data, int32_t len, int64_t, int64_t) {
  Out *o = static_cast<Out *>(ctx);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  o->bytes.insert(o->bytes.end(), p, p + len);
  o->chunks++;
  return 0;
}

// Member order matters: cb points to out and dst to cb, so they are initialised in that order. enc
// comes last and is destroyed first, while its callback target still exists. A copy would still
// point into the original.
struct Enc {
  Out out;
  t_OutputCallback cb{&out, 0, Collect, 0};
  t_SourceDesc src{0x10, 0xe};
  t_DestDesc dst{0x10, 0x6e, &cb};
  CM2VEnc enc;
  int Open() { return enc.Open(&src, &dst); }
  // Selects YUY2 input at 64 x 32, matching the defaults of Put. Call it after Open, since
  // SetParam is refused before.
  void Small() {
    enc.SetParam(2, 2);
    enc.SetParam(3, 64);
    enc.SetParam(4, 32);
  }
  // YUY2 takes two bytes per pixel, so the pitch is w * 2 and a 64 x 32 picture fills 4096 bytes.
  // A failed ASSERT here leaves only this helper, not the calling test.
  void Put(int n, int w = 64, int h = 32) {
    std::vector<uint8_t> pic((size_t)w * h * 2, 0x80);
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(enc.PutFrame(pic.data(), 2, 1, w, h, w * 2, (int64_t)i * 40000, 40000), 0);
  }
};

TEST(Encoder, NewObjectRefusesEverythingButOpenAndClose) {
  CM2VEnc e;
  t_Status st;
  EXPECT_EQ(e.Start(), -1);
  EXPECT_EQ(e.Stop(), -1);
  EXPECT_EQ(e.SetParam(3, 720), -1);
  EXPECT_EQ(e.GetParam(0xf, &st), -1);
  uint8_t pic[16] = {};
  EXPECT_EQ(e.PutFrame(pic, 2, 1, 2, 2, 4, 0, 0), -1);
  EXPECT_EQ(e.Close(), 0);
  EXPECT_EQ(e.Close(), 0);
}

TEST(Encoder, OpenFailures) {
  t_SourceDesc src{0x10, 0xe};
  for (uint32_t flags : {0u, 0x2u}) {
    CM2VEnc e;
    t_DestDesc d{flags, 0x6e, nullptr};
    EXPECT_EQ(e.Open(&src, &d), -1);
    // A failed Open must leave the object as if it had never been opened.
    EXPECT_EQ(e.Start(), -1);
    EXPECT_EQ(e.Close(), 0);
  }
  tu::TempDir dir;
  const std::string name = dir.file("x.m2v");
  CM2VEnc e;
  // Differs from the good descriptor only in its second field, so that value alone causes the
  // refusal. The same object is then reused to show that a failed Open does not block a later one.
  t_DestDesc bad{0x1, 0x70, name.c_str()};
  EXPECT_EQ(e.Open(&src, &bad), -1);
  t_SourceDesc badsrc{0x1, 0};
  t_DestDesc good{0x1, 0x6e, name.c_str()};
  EXPECT_EQ(e.Open(&badsrc, &good), -1);
  // After the failures the process-wide core is free again.
  EXPECT_EQ(e.Open(&src, &good), 0);
  EXPECT_EQ(e.Close(), 0);
}

TEST(Encoder, OneObjectPerProcess) {
  Enc a, b;
  ASSERT_EQ(a.Open(), 0);
  EXPECT_EQ(b.Open(), -1);
  EXPECT_EQ(a.Open(), -1); // already open
  EXPECT_EQ(a.enc.Close(), 0);
  EXPECT_EQ(b.Open(), 0);
  EXPECT_EQ(b.enc.Close(), 0);
}

TEST(Encoder, StartNeedsAFormatAndMisuseIsRefused) {
  Enc e;
  ASSERT_EQ(e.Open(), 0);
  EXPECT_EQ(e.enc.Start(), -1); // no input format
  EXPECT_EQ(e.enc.Stop(), -1);  // not started
  uint8_t pic[64] = {};
  EXPECT_EQ(e.enc.PutFrame(pic, 2, 1, 4, 4, 8, 0, 0), -1);
  e.Small();
  ASSERT_EQ(e.enc.Start(), 0);
  EXPECT_EQ(e.enc.Start(), -1); // already running
  t_Status st{};
  EXPECT_EQ(e.enc.GetParam(0xf, &st), 0);
  EXPECT_EQ(st.state, 0);
  // While running, the total is not yet known and reads as the largest int; after Stop it becomes
  // the number of frames put.
  EXPECT_EQ(st.frame_total, 0x7fffffff);
  EXPECT_EQ(e.enc.GetParam(0xf, nullptr), -1);
  // CoreGetParam answers 0x83, as a later test shows, but the encoder object refuses it.
  EXPECT_EQ(e.enc.GetParam(0x83, &st), -1);
  // Close while started stops first.
  EXPECT_EQ(e.enc.Close(), 0);
  EXPECT_EQ(e.enc.Start(), -1);
}

TEST(Encoder, StopWithNothingPut) {
  Enc e;
  ASSERT_EQ(e.Open(), 0);
  e.Small();
  ASSERT_EQ(e.enc.Start(), 0);
  ASSERT_EQ(e.enc.Stop(), 0);
  t_Status st{};
  ASSERT_EQ(e.enc.GetParam(0xf, &st), 0);
  EXPECT_EQ(st.state, 2);
  EXPECT_EQ(st.frames, 0);
  EXPECT_EQ(st.frame_total, 0);
  // The rate is in hundredths of a frame per second: 2997 is 29.97.
  EXPECT_EQ(st.frame_rate, 2997);
  EXPECT_EQ(e.enc.FreeQueue()->Count(), 20u);
  EXPECT_EQ(e.enc.ReadyQueue()->Count(), 0u);
  e.enc.Close();
}

TEST(Encoder, HundredFramesStatusAndFramesBack) {
  for (int frc : {3, 4}) {
    Enc e;
    ASSERT_EQ(e.Open(), 0);
    e.Small();
    e.enc.SetParam(5, frc);
    ASSERT_EQ(e.enc.Start(), 0);
    // With a pool of 20, 100 pictures need each frame about five times over, so this only
    // completes if coded frames return to the free queue.
    e.Put(100);
    // A refused format is reported and uses up no frame number.
    std::vector<uint8_t> pic(64 * 32 * 2);
    EXPECT_EQ(e.enc.PutFrame(pic.data(), 6, 1, 64, 32, 128, 0, 0), -1);
    ASSERT_EQ(e.enc.Stop(), 0);
    t_Status st{};
    ASSERT_EQ(e.enc.GetParam(0xf, &st), 0);
    EXPECT_EQ(st.state, 2);
    EXPECT_EQ(st.frames, 100);
    EXPECT_EQ(st.frame_total, 100);
    EXPECT_EQ(st.frame_rate, frc == 3 ? 2500 : 2997);
    int v = 0;
    C::CoreGetParam(0x84, &v);
    EXPECT_EQ(v, 100);
    C::CoreGetParam(0x83, &v);
    EXPECT_EQ(v, 100);
    // Every frame is back, free, without planes.
    ASSERT_EQ(e.enc.FreeQueue()->Count(), 20u);
    for (uint32_t i = 0; i < 20; ++i) {
      // Peek leaves the frame in the queue, so the position i stays valid throughout the loop.
      CM2VFrame *f = e.enc.FreeQueue()->Peek(i, 1);
      EXPECT_EQ(f->RefCount(), 0u);
      EXPECT_EQ(f->input[0], nullptr);
    }
    EXPECT_EQ(e.enc.ReadyQueue()->Count(), 0u);
    EXPECT_GT(e.out.bytes.size(), 0u);
    e.enc.Close();
  }
}

TEST(Encoder, WorkerFlagRunAndPlainPath) {
  // The worker frame exists only with the worker flag; both runs end with
  // every frame back.
  for (int64_t word : {int64_t(0x21), int64_t(0)}) {
    // Set before Open, after which the flag is already expected to match. Declared before e, it
    // also outlives the encoder.
    CPUCheckTestOverride features(word);
    Enc e;
    ASSERT_EQ(e.Open(), 0);
    EXPECT_EQ(C::bWorker, word & 0x20 ? 1 : 0);
    EXPECT_EQ(C::pWorkerFrame != nullptr, (word & 0x20) != 0);
    e.enc.SetParam(2, 2);
    e.enc.SetParam(3, 176);
    e.enc.SetParam(4, 144);
    ASSERT_EQ(e.enc.Start(), 0);
    if (C::pWorkerFrame) {
      // The worker frame takes the size set through SetParam, so its width is checked only after
      // Start.
      EXPECT_EQ(C::pWorkerFrame->width, 176u);
    }
    e.Put(12, 176, 144);
    ASSERT_EQ(e.enc.Stop(), 0);
    EXPECT_EQ(e.enc.FreeQueue()->Count(), 20u);
    EXPECT_GT(e.out.bytes.size(), 0u);
    e.enc.Close();
    EXPECT_EQ(C::pWorkerFrame, nullptr);
  }
}

TEST(Encoder, StopReturnsQuicklyAfterABurst) {
  Enc e;
  ASSERT_EQ(e.Open(), 0);
  e.enc.SetParam(2, 2);
  e.enc.SetParam(3, 176);
  e.enc.SetParam(4, 144);
  ASSERT_EQ(e.enc.Start(), 0);
  // 19 pictures fit in the pool of 20, so many can still be waiting when Stop is called.
  e.Put(19, 176, 144);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(e.enc.Stop(), 0);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The limit is scaled so that slower builds do not fail it.
  EXPECT_LT(s, 1.0 * tu::kBuildSlowdown);
  e.enc.Close();
}
} // namespace
