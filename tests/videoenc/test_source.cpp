// Picture source: numbering, repeats, blank lines, refused formats, the
// end-of-stream markers and the sizes handed to the core.
// label: threads
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "videoenc/kernels.h"
#include "videoenc/m2venccore.h"
#include "videoenc/m2vframe.h"
#include "videoenc/vsrc.h"

namespace {
typedef CSQueueT<CM2VFrame *> Queue;
// The core is reached through static members, so its parameters and coded height are shared by all
// tests in the process.
typedef CM2VEncCore C;

// A frame pool wired up as the source expects: PutFrame moves frames from freeq to ready, and
// releasing them brings them back. The queues are declared before the frames so that they outlive
// them on destruction.
struct Pool {
  Queue freeq{20, true}, ready{20, true}, third{20, true};
  CM2VFrame frames[20];
  explicit Pool(uint32_t w = 720, uint32_t h = 576) {
    for (int i = 0; i < 20; ++i) {
      frames[i].index = i;
      frames[i].pool_size = 20;
      frames[i].AllocPlanes(1, w, h);
      frames[i].free_queue = &freeq;
      frames[i].ready_queue = &ready;
      frames[i].third_queue = &third;
      frames[i].PutFreeInitial();
    }
    // Written after C::Init has run, because the tests construct their Source before their Pool.
    C::coded_height = (int)h;
  }
  // Get returns null on an empty queue, which ends the loop. Tests that put many pictures must
  // drain in between, as there are just 20 frames.
  void Drain() {
    while (CM2VFrame *f = ready.Get(0, 1)) f->Release();
  }
};

struct Source {
  CVsrc *src;
  Source() {
    C::Init(2);
    t_SourceDesc d{0x10, 0xe};
    src = CreateVsrc(&d);
    EXPECT_EQ(src->Open(&d), 0);
  }
  ~Source() {
    src->Close();
    delete src;
  }
};

// Luma sits at even offsets and the first Cb at offset 1. Neighbouring bytes differ by 7, so a
// read from the wrong offset shows up.
std::vector<uint8_t> Yuy2(int w, int h, uint8_t seed) {
  std::vector<uint8_t> v((size_t)w * h * 2);
  for (size_t i = 0; i < v.size(); ++i) v[i] = (uint8_t)(i * 7 + seed);
  return v;
}

TEST(Source, FactoryOpenAndParams) {
  t_SourceDesc none{0x1, 0xe};
  EXPECT_EQ(CreateVsrc(&none), nullptr);
  Source s;
  t_SourceDesc bad{0x0, 0};
  // A failed Open leaves the source usable: the same object is started further down.
  EXPECT_EQ(s.src->Open(&bad), -1);
  uint32_t v = 0;
  EXPECT_EQ(s.src->GetParam(0x83, nullptr), -1);
  EXPECT_EQ(s.src->GetParam(2, &v), -1);
  EXPECT_EQ(s.src->SetParam(5, 1), -1);
  Pool pool;
  // No format yet, or no pool: Start refuses.
  EXPECT_EQ(s.src->Start(pool.frames), -1);
  EXPECT_EQ(s.src->SetParam(2, M2V_FMT_YUY2), 0);
  EXPECT_EQ(s.src->Start(nullptr), -1);
  EXPECT_EQ(s.src->Start(pool.frames), 0);
  // No picture has been put yet, so these are the source's starting values, and the frame count is
  // a placeholder until Stop sets the real one.
  EXPECT_EQ(C::params.horizontal_size, 352);
  EXPECT_EQ(C::params.vertical_size, 240);
  EXPECT_EQ(C::params.frame_count, 0x7fffffff);
  EXPECT_EQ(C::params.progressive_sequence, 1);
  EXPECT_EQ(s.src->GetParam(0x84, &v), 0);
  EXPECT_EQ(v, 0x7fffffffu);
  // A later Start reports the size of the last picture put.
  auto pic = Yuy2(720, 576, 1);
  EXPECT_EQ(s.src->PutFrame(pic.data(), M2V_FMT_YUY2, 1, 720, 576, 1440, 0, 40000), 0);
  pool.Drain();
  EXPECT_EQ(s.src->Start(pool.frames), 0);
  EXPECT_EQ(C::params.horizontal_size, 720);
  EXPECT_EQ(C::params.vertical_size, 576);
  // Start also begins the numbering again: the picture put above no longer counts.
  EXPECT_EQ(s.src->GetParam(0x83, &v), 0);
  EXPECT_EQ(v, 0u);
}

TEST(Source, RepeatsNumbersAndTimes) {
  Source s;
  Pool pool;
  s.src->SetParam(2, M2V_FMT_YUY2);
  ASSERT_EQ(s.src->Start(pool.frames), 0);
  auto pic = Yuy2(720, 576, 3);
  // Repeat 0: nothing at all, not even the stored format or size.
  EXPECT_EQ(s.src->PutFrame(pic.data(), M2V_FMT_UYVY, 0, 64, 64, 0, 0, 0), 0);
  EXPECT_EQ(pool.ready.Count(), 0u);
  // Pitch 0 means tightly packed rows, here 1440 bytes. The chroma check below depends on it when
  // it reads the second row at offset 1440.
  EXPECT_EQ(s.src->PutFrame(pic.data(), M2V_FMT_YUY2, 1, 720, 576, 0, 5, 0), 0);
  EXPECT_EQ(s.src->PutFrame(pic.data(), M2V_FMT_YUY2, 3, 720, 576, 0, 1000, 40), 0);
  ASSERT_EQ(pool.ready.Count(), 4u);
  CM2VFrame *f[4];
  // Peek leaves the frames queued, so these pointers hold until Drain.
  for (int i = 0; i < 4; ++i) f[i] = pool.ready.Peek(i, 1);
  EXPECT_EQ(f[0]->frame_number, 0);
  for (int i = 1; i < 4; ++i) {
    // Copies get their own numbers, while repeat_number names the first of the group. The times
    // are 1000, 1040 and 1080.
    EXPECT_EQ(f[i]->frame_number, i);
    EXPECT_EQ(f[i]->repeat_number, 1);
    EXPECT_EQ(f[i]->time_stamp, 1000 + 40 * (i - 1));
    EXPECT_EQ(f[i]->RefCount(), 1u);
    EXPECT_EQ(f[i]->status, -1);
    EXPECT_EQ(0, memcmp(f[i]->input[0], f[1]->input[0], f[1]->plane_set_size));
  }
  EXPECT_EQ(f[0]->repeat_number, 0);
  EXPECT_EQ(f[1]->input[0][0], pic[0]);
  // The SSE2 converter averages the chroma of two rows, rounding up, and the other takes the first
  // row. With seed 3 the bytes are 10 and 106, so the result is 58 or 10.
  const uint8_t cb = Kernels.ConvertYUY2 == ConvertYUY2_sse2
                         ? (uint8_t)((pic[1] + pic[1440 + 1] + 1) >> 1)
                         : pic[1];
  EXPECT_EQ(f[1]->input[1][0], cb);
  uint32_t v = 0;
  s.src->GetParam(0x83, &v);
  EXPECT_EQ(v, 4u);
  // 64-bit time stamps wrap rather than overflow.
  pool.Drain();
  EXPECT_EQ(s.src->PutFrame(pic.data(), M2V_FMT_YUY2, 2, 720, 576, 0, INT64_MAX, 1), 0);
  EXPECT_EQ(pool.ready.Peek(1, 1)->time_stamp, INT64_MIN);
  pool.Drain();
}

TEST(Source, RefusedFormatTakesNoFrameAndNoNumber) {
  Source s;
  Pool pool;
  s.src->SetParam(2, M2V_FMT_YUY2);
  ASSERT_EQ(s.src->Start(pool.frames), 0);
  auto pic = Yuy2(720, 576, 0);
  for (int fmt : {6, 0, 11, -1}) {
    EXPECT_EQ(s.src->PutFrame(pic.data(), fmt, 1, 720, 576, 0, 0, 0), -1) << fmt;
    // A full free queue shows that the format is refused before a frame is taken.
    EXPECT_EQ(pool.freeq.Count(), 20u);
  }
  // Starts at a value other than the expected 0, so a GetParam that wrote nothing would fail.
  uint32_t v = 7;
  s.src->GetParam(0x83, &v);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(s.src->PutFrame(pic.data(), M2V_FMT_YUY2, 1, 720, 576, 0, 0, 0), 0);
  EXPECT_EQ(pool.ready.Peek(0, 1)->frame_number, 0);
  pool.Drain();
  // Every other id from 1 to 10 converts (the buffer holds the largest).
  std::vector<uint8_t> big(720 * 576 * 4, 0x40);
  // The accepted picture above took number 0.
  int number = 1;
  for (int fmt : {1, 2, 3, 4, 5, 7, 8, 9, 10}) {
    EXPECT_EQ(s.src->PutFrame(big.data(), fmt, 1, 720, 576, 0, 0, 0), 0) << fmt;
    ASSERT_EQ(pool.ready.Count(), 1u);
    EXPECT_EQ(pool.ready.Peek(0, 1)->frame_number, number++);
    pool.Drain();
  }
}

TEST(Source, BlankLines) {
  for (int lines : {12, 5}) {
    Source s;
    Pool pool;
    s.src->SetParam(2, M2V_FMT_YUY2);
    s.src->SetParam(0x10, lines);
    ASSERT_EQ(s.src->Start(pool.frames), 0);
    std::vector<uint8_t> pic(720 * 576 * 2, 0xC8);
    ASSERT_EQ(s.src->PutFrame(pic.data(), M2V_FMT_YUY2, 1, 720, 576, 0, 0, 0), 0);
    CM2VFrame *f = pool.ready.Peek(0, 1);
    // Offsets use the plane pitches, 768 and 384, not the picture width. Twelve lines blank 9216
    // luma and 2304 chroma bytes. Five lines blank 960 chroma bytes, which is two and a half rows,
    // so the picture starts again in the middle of a row.
    const size_t y = 768u * lines, c = 384u * lines / 2;
    for (size_t i = 0; i < y; ++i) ASSERT_EQ(f->input[0][i], 0) << i;
    EXPECT_EQ(f->input[0][y], 0xC8);
    for (size_t i = 0; i < c; ++i) {
      ASSERT_EQ(f->input[1][i], 0x80);
      ASSERT_EQ(f->input[2][i], 0x80);
    }
    EXPECT_EQ(f->input[1][c], 0xC8);
    pool.Drain();
  }
  // A count above the frame is held at the frame.
  Source s;
  Pool pool(64, 32);
  s.src->SetParam(2, M2V_FMT_YUY2);
  s.src->SetParam(0x10, 1000);
  ASSERT_EQ(s.src->Start(pool.frames), 0);
  std::vector<uint8_t> pic(64 * 32 * 2, 0x33);
  ASSERT_EQ(s.src->PutFrame(pic.data(), M2V_FMT_YUY2, 1, 64, 32, 0, 0, 0), 0);
  pool.Drain();
}

TEST(Source, LargerPicturesAreClippedToTheFrame) {
  Source s;
  Pool pool(352, 240);
  s.src->SetParam(2, M2V_FMT_YUY2);
  ASSERT_EQ(s.src->Start(pool.frames), 0);
  // Twice the frame's height and width: nothing is written past the planes.
  auto pic = Yuy2(704, 480, 9);
  ASSERT_EQ(s.src->PutFrame(pic.data(), M2V_FMT_YUY2, 1, 704, 480, 0, 0, 0), 0);
  CM2VFrame *f = pool.ready.Peek(0, 1);
  // The top left part is kept unscaled. The last byte of the frame's row comes from source pixel
  // 383, as conversion fills the whole 384-byte pitch and not just 352 columns.
  EXPECT_EQ(f->input[0][239 * 384 + 383], pic[239 * 1408 + 2 * 383]);
  pool.Drain();
  std::vector<uint8_t> rgb(352 * 3 * 480, 0x10);
  ASSERT_EQ(s.src->PutFrame(rgb.data(), M2V_FMT_RGB24, 1, 352, 480, 0, 0, 0), 0);
  // A negative height is accepted too and covers the same 480 rows of the buffer.
  ASSERT_EQ(s.src->PutFrame(rgb.data(), M2V_FMT_RGB24, 1, 352, -480, 0, 0, 0), 0);
  std::vector<uint8_t> planar(704 * 480 * 3 / 2, 0x20);
  ASSERT_EQ(s.src->PutFrame(planar.data(), M2V_FMT_I420, 1, 704, 480, 0, 0, 0), 0);
  pool.Drain();
}

TEST(Source, StopQueuesMarkers) {
  {
    Source s;
    Pool pool(64, 32);
    s.src->SetParam(2, M2V_FMT_YUY2);
    ASSERT_EQ(s.src->Start(pool.frames), 0);
    // This parameter sets how many markers Stop queues: 3 here and 2 in the block below.
    C::CoreSetParam(0xc, 3);
    C::PointMatrices();
    C::CoreSetParam(1, 0);
    // A consumer keeps the pool moving while 100 frames go in.
    std::atomic<bool> stop{false};
    std::atomic<int> consumed{0};
    std::thread consumer([&] {
      while (!stop) {
        // Looks before taking, so a marker would stay queued. Peek followed by Get is sound
        // because this thread is the sole consumer.
        CM2VFrame *f = pool.ready.Peek(0, 1);
        if (f && f->status != -2) {
          pool.ready.Get(0, 1)->Release();
          consumed++;
        } else {
          std::this_thread::yield();
        }
      }
    });
    auto pic = Yuy2(64, 32, 0);
    for (int i = 0; i < 100; ++i)
      ASSERT_EQ(s.src->PutFrame(pic.data(), M2V_FMT_YUY2, 1, 64, 32, 0, i, 0), 0);
    while (consumed < 100) std::this_thread::yield();
    // Set after all 100 pictures are consumed, since the loop tests it first and would leave the
    // rest queued. The join comes before Stop so that nothing else touches the queue while the
    // markers are counted.
    stop = true;
    consumer.join();
    EXPECT_EQ(s.src->Stop(), 0);
    ASSERT_EQ(pool.ready.Count(), 3u);
    for (int i = 0; i < 3; ++i) {
      CM2VFrame *m = pool.ready.Peek(i, 1);
      EXPECT_EQ(m->status, -2);
      // Markers carry the number of the last picture and do not advance the count, which is 100
      // below.
      EXPECT_EQ(m->frame_number, 99);
      EXPECT_EQ(m->repeat_number, 99);
      EXPECT_EQ(m->RefCount(), 1u);
    }
    uint32_t v = 0;
    s.src->GetParam(0x84, &v);
    EXPECT_EQ(v, 100u);
    pool.Drain();
    // The markers are frames from the same pool, so draining them must make it whole again.
    EXPECT_EQ(pool.freeq.Count(), 20u);
    for (auto &f : pool.frames) f.status = -1;
  }
  {
    Source s;
    Pool pool(64, 32);
    s.src->SetParam(2, M2V_FMT_YUY2);
    ASSERT_EQ(s.src->Start(pool.frames), 0);
    C::CoreSetParam(0xc, 2);
    C::PointMatrices();
    C::CoreSetParam(0xb, 4);
    C::CoreSetParam(1, 0);
    EXPECT_EQ(s.src->Stop(), 0);
    ASSERT_EQ(pool.ready.Count(), 2u);
    // With no picture put, the last number is 0 - 1.
    EXPECT_EQ(pool.ready.Peek(0, 1)->frame_number, -1); // 0xFFFFFFFF
    pool.Drain();
  }
}
} // namespace
