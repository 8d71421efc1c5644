// Bounded blocking queue of records.
#include "platform/recqueue.h"
#include "LIBLINUX/windows.h"
#include "tests/support/testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Drives the queue through its two-step protocol: a writer gets a slot, fills it in place and
// commits it, and a reader gets a slot, uses it in place and releases it. A full queue blocks the
// writer and an empty one blocks the reader until Wake is called. The block counters let a test
// wait until the other thread is really stuck, without guessing at delays.
struct Rec {
  uint32_t seq;
  char text[12];
};

TEST(RecQueue, RecordsComeOutInOrderAcrossThreads) {
  CUTILrecqueue q(8, sizeof(Rec));
  ASSERT_TRUE(q.IsReady());
  // 5000 records through 8 slots reuse each slot 625 times.
  const uint32_t kCount = 5000;
  std::thread producer([&] {
    for (uint32_t i = 0; i < kCount; ++i) {
      Rec *r = static_cast<Rec *>(q.GetWriteSlot());
      r->seq = i;
      snprintf(r->text, sizeof r->text, "r%u", i % 1000);
      q.CommitWrite();
    }
  });
  for (uint32_t i = 0; i < kCount; ++i) {
    Rec *r = static_cast<Rec *>(q.GetReadSlot());
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->seq, i);
    char want[12];
    snprintf(want, sizeof want, "r%u", i % 1000);
    ASSERT_STREQ(r->text, want);
    // Released only after the checks, because the producer may then overwrite the slot.
    q.ReleaseReadSlot();
  }
  producer.join();
}

TEST(RecQueue, WriterBlocksWhileFull) {
  CUTILrecqueue q(2, 4);
  for (int i = 0; i < 2; ++i) {
    *static_cast<int *>(q.GetWriteSlot()) = i;
    q.CommitWrite();
  }
  std::atomic<bool> wrote{false};
  std::thread w([&] {
    *static_cast<int *>(q.GetWriteSlot()) = 2;
    q.CommitWrite();
    wrote = true;
  });
  // The counter shows that the third write has met the full queue; checking the flag without this
  // wait could pass merely because the thread had not started.
  ASSERT_TRUE(tu::WaitUntil([&] { return q.WriterBlocks() == 1; }));
  EXPECT_FALSE(wrote.load());
  EXPECT_EQ(*static_cast<int *>(q.GetReadSlot()), 0);
  q.ReleaseReadSlot(); // frees a slot: the writer goes on
  w.join();
  EXPECT_TRUE(wrote.load());
  EXPECT_EQ(*static_cast<int *>(q.GetReadSlot()), 1);
  q.ReleaseReadSlot();
  EXPECT_EQ(*static_cast<int *>(q.GetReadSlot()), 2);
  q.ReleaseReadSlot();
}

TEST(RecQueue, WakeReleasesABlockedReader) {
  CUTILrecqueue q(4, 8);
  std::atomic<int> state{0};
  // A non-null start value, so the null seen later must have come from the call. It is read only
  // after join, which makes the plain variable usable across the threads.
  void *got = reinterpret_cast<void *>(1);
  std::thread r([&] {
    got = q.GetReadSlot();
    state = 1;
  });
  ASSERT_TRUE(tu::WaitUntil([&] { return q.ReaderBlocks() == 1; }));
  EXPECT_EQ(state.load(), 0); // blocked on the empty queue
  q.Wake();
  r.join();
  EXPECT_EQ(got, nullptr);
  // Every later call on an empty queue returns null at once.
  EXPECT_EQ(q.GetReadSlot(), nullptr);
  EXPECT_EQ(q.GetReadSlot(), nullptr);
  q.Wake(); // once only
  // Queued data still comes out after a wake.
  memcpy(q.GetWriteSlot(), "abcdefg", 8);
  q.CommitWrite();
  char *p = static_cast<char *>(q.GetReadSlot());
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "abcdefg");
  q.ReleaseReadSlot();
  EXPECT_EQ(q.GetReadSlot(), nullptr);
}

TEST(RecQueue, WakeBeforeAnyReader) {
  CUTILrecqueue q(4, 4);
  q.Wake();
  EXPECT_EQ(q.GetReadSlot(), nullptr);
  // If this release were counted, the record written next could be skipped.
  q.ReleaseReadSlot(); // empty: no effect
  *static_cast<int *>(q.GetWriteSlot()) = 9;
  q.CommitWrite();
  int *p = static_cast<int *>(q.GetReadSlot());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 9);
  q.ReleaseReadSlot();
  EXPECT_EQ(q.GetReadSlot(), nullptr);
}

TEST(RecQueue, UnusableSizesGiveNoQueue) {
  // Zero records, zero bytes per record, and a product that would wrap to 1 in 32-bit arithmetic.
  // No call on such a queue may block or crash.
  CUTILrecqueue a(0, 16), b(16, 0), c(0xFFFFFFFFu, 0xFFFFFFFFu);
  for (CUTILrecqueue *q : {&a, &b, &c}) {
    EXPECT_FALSE(q->IsReady());
    EXPECT_EQ(q->GetWriteSlot(), nullptr);
    EXPECT_EQ(q->GetReadSlot(), nullptr);
    q->CommitWrite();
    q->ReleaseReadSlot();
    q->Wake();
  }
}

} // namespace
