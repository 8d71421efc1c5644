// Frames: plane layout, reference counts across the queues, and a
// producer/consumer run that loses no frame.
// label: threads
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "videoenc/m2venc.h"
#include "videoenc/m2venccore.h"
#include "videoenc/m2vframe.h"

namespace {
// Checks the frame buffers and the reference counting that moves them between two queues. A frame
// is taken from the free queue, gains a reference, goes to the ready queue with a second one, and
// returns to the free queue when the last reference is released. The tests follow this cycle step
// by step on one thread, then with a producer and a consumer running against each other. Another
// test checks the pool that Open builds.
typedef CSQueueT<CM2VFrame *> Queue;

bool AllBytes(const uint8_t *p, size_t n, uint8_t v) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != v) return false;
  return true;
}

TEST(Frames, PlaneLayout) {
  struct Row {
    // Each luma pitch is the width rounded up to a multiple of 64, and the chroma pitch is half of
    // it. For 720 x 576 a set takes 768 * 576 + 2 * 384 * 288 = 663552 bytes.
    uint32_t w, h, pitch, cw, ch, cpitch, set;
  } rows[] = {{720, 576, 768, 360, 288, 384, 663552},
              {704, 480, 704, 352, 240, 352, 506880},
              {768, 576, 768, 384, 288, 384, 663552},
              {352, 240, 384, 176, 120, 192, 138240}};
  for (const Row &r : rows) {
    CM2VFrame f;
    ASSERT_EQ(f.AllocPlanes(1, r.w, r.h), 1);
    EXPECT_EQ(f.luma_pitch, r.pitch);
    EXPECT_EQ(f.chroma_width, r.cw);
    EXPECT_EQ(f.chroma_height, r.ch);
    EXPECT_EQ(f.chroma_pitch, r.cpitch);
    EXPECT_EQ(f.plane_set_size, r.set);
    EXPECT_EQ(f.plane_kind, 1u);
    const size_t ysize = (size_t)r.pitch * r.h, csize = (size_t)r.cpitch * r.ch;
    for (uint8_t *const *set : {f.input, f.recon}) {
      EXPECT_EQ((uintptr_t)set[0] % 4096, 0u) << "page-aligned";
      // The three planes lie back to back in one block, so the chroma addresses follow from pitch
      // times height, not from the picture width.
      EXPECT_EQ(set[1], set[0] + ysize);
      EXPECT_EQ(set[2], set[1] + csize);
      EXPECT_TRUE(AllBytes(set[1], csize, 0x80));
      EXPECT_TRUE(AllBytes(set[2], csize, 0x80));
    }
    EXPECT_NE(f.input[0], f.recon[0]);
  }
  CM2VFrame g;
  ASSERT_EQ(g.AllocPlanes(1, 720, 576), 1);
  // A refused call does not keep the earlier planes: the frame ends up empty, with null pointers
  // and zero sizes.
  EXPECT_EQ(g.AllocPlanes(2, 720, 576), 0);
  EXPECT_EQ(g.input[0], nullptr);
  EXPECT_EQ(g.recon[2], nullptr);
  EXPECT_EQ(g.luma_pitch, 0u);
  EXPECT_EQ(g.plane_set_size, 0u);
  EXPECT_EQ(g.AllocPlanes(1, 0, 576), 0);
}

TEST(Frames, ReferenceCountsAcrossQueues) {
  // Declared before the frames, so the queues outlive the frames that point to them.
  Queue freeq(20, true), ready(20, true);
  CM2VFrame f[9];
  for (int i = 0; i < 9; ++i) {
    f[i].index = i;
    f[i].free_queue = &freeq;
    f[i].ready_queue = &ready;
  }
  // Count 2: one release leaves the frame out of the free queue.
  f[0].AddRef();
  f[0].AddRef();
  f[0].Release();
  EXPECT_EQ(f[0].RefCount(), 1u);
  EXPECT_EQ(freeq.Count(), 0u);
  // Only the release that brings the count to 0 puts the frame in the free queue.
  f[0].Release();
  EXPECT_EQ(f[0].RefCount(), 0u);
  ASSERT_EQ(freeq.Count(), 1u);
  EXPECT_EQ(freeq.Peek(0, 1), &f[0]);
  // A release at count 0 is a fault: counted, never queued again.
  const uint32_t faults = CM2VFrame::ReleaseFaults();
  f[0].Release();
  EXPECT_EQ(CM2VFrame::ReleaseFaults(), faults + 1);
  EXPECT_EQ(freeq.Count(), 1u);
  // PutReady adds the queue's reference.
  f[1].AddRef();
  f[1].PutReady();
  EXPECT_EQ(f[1].RefCount(), 2u);
  EXPECT_EQ(ready.Peek(0, 1), &f[1]);
  f[1].Release();
  EXPECT_EQ(f[1].RefCount(), 1u);
  // Get passes the queue's reference to the caller without changing the count, so the one Release
  // that follows frees the frame.
  EXPECT_EQ(ready.Get(0, 1), &f[1]);
  f[1].Release();
  EXPECT_EQ(freeq.Count(), 2u);
  // Get by position from the head.
  for (int i = 5; i <= 8; ++i) ready.Put(&f[i], 1);
  // The queue holds 5, 6, 7, 8. Position 2 takes out frame 7 and closes the gap; position 4 is
  // then past the end and gives null without removing anything.
  EXPECT_EQ(ready.Get(2, 1), &f[7]);
  EXPECT_EQ(ready.Get(4, 1), nullptr);
  ASSERT_EQ(ready.Count(), 3u);
  EXPECT_EQ(ready.Get(0, 1), &f[5]);
  EXPECT_EQ(ready.Get(0, 1), &f[6]);
  EXPECT_EQ(ready.Get(0, 1), &f[8]);
  // Frames without queues: the reference only drops.
  CM2VFrame lone;
  lone.AddRef();
  lone.PutReady();
  // With no ready queue, PutReady must not leave an extra reference behind, or the frame could
  // never drop to 0.
  EXPECT_EQ(lone.RefCount(), 1u);
  lone.Release();
  EXPECT_EQ(lone.RefCount(), 0u);
}

TEST(Frames, OpenFillsTheFreeQueueInIndexOrder) {
  CM2VEnc enc;
  t_SourceDesc s{0x10, 0xe};
  t_OutputCallback cb{nullptr, 0, [](void *, const void *, int32_t, int64_t, int64_t) { return 0; },
                      0};
  t_DestDesc d{0x10, 0x6e, &cb};
  ASSERT_EQ(enc.Open(&s, &d), 0);
  Queue *q = enc.FreeQueue();
  ASSERT_EQ(q->Count(), 20u);
  EXPECT_EQ(enc.ReadyQueue()->Count(), 0u);
  for (uint32_t i = 0; i < 20; ++i) {
    CM2VFrame *f = q->Peek(i, 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->index, i);
    EXPECT_EQ(f->pool_size, 20u);
    EXPECT_EQ(f->RefCount(), 0u);
    EXPECT_EQ(f->status, -1);
    // No size was set, so these are the defaults Open applies: 352 x 240, with the pitch rounded
    // up to 384.
    EXPECT_EQ(f->width, 352u);
    EXPECT_EQ(f->height, 240u);
    EXPECT_EQ(f->luma_pitch, 384u);
  }
  enc.Close();
}

TEST(Frames, ProducerAndConsumerLoseNoFrame) {
  Queue freeq(20, true), ready(20, true);
  // Sized once and never resized, because the queues keep pointers to its elements.
  std::vector<CM2VFrame> pool(20);
  for (int i = 0; i < 20; ++i) {
    pool[i].index = i;
    pool[i].free_queue = &freeq;
    pool[i].ready_queue = &ready;
    pool[i].PutFreeInitial();
  }
  const uint32_t faults = CM2VFrame::ReleaseFaults();
  const int kFrames = 20000;
  // Atomic because both threads may set it.
  std::atomic<bool> bad{false};
  std::thread producer([&] {
    for (int n = 0; n < kFrames; ++n) {
      CM2VFrame *f;
      while (!(f = freeq.Get(0, 1))) std::this_thread::yield();
      if (f->RefCount() != 0) bad = true;
      f->AddRef();
      f->frame_number = n;
      // The number is written before this call, as the consumer may take the frame at once.
      // Releasing first would drop the count to 0 and free a frame still about to be queued.
      f->PutReady();
      f->Release();
    }
  });
  int expected = 0;
  while (expected < kFrames) {
    CM2VFrame *f = ready.Get(0, 1);
    if (!f) {
      std::this_thread::yield();
      continue;
    }
    // One producer and a first-in, first-out queue mean the numbers must arrive without gaps or
    // swaps.
    if (f->frame_number != expected) bad = true;
    ++expected;
    f->Release();
  }
  // The producer's last Release can come after the consumer's and is then the one that frees the
  // frame, so the counts below hold only after the join.
  producer.join();
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(freeq.Count(), 20u);
  EXPECT_EQ(ready.Count(), 0u);
  EXPECT_EQ(CM2VFrame::ReleaseFaults(), faults);
  std::vector<int> seen(20, 0);
  // A count of 20 alone would miss one frame queued twice while another is lost.
  for (uint32_t i = 0; i < 20; ++i) seen[freeq.Peek(i, 1)->index]++;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[i], 1) << "frame " << i;
  for (auto &f : pool) EXPECT_EQ(f.RefCount(), 0u);
}
} // namespace
