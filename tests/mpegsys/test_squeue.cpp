// Locked ring queue template.
// label: threads
#include "mpegsys/SQueueT.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Pins down the order, overflow, growth and resize rules of the queue, first by a table of single
// operations and then by a long random run against a vector. The second argument of Put, Get and
// Peek picks the end: 1 puts at the tail or counts from the oldest item, 0 puts at the head or
// counts from the newest. The last tests store pointers and pass items between two threads.
typedef CSQueueT<uintptr_t> Q;

// Reads through Peek, so the queue is left as it was and can be checked between operations.
std::vector<uintptr_t> Items(Q &q) {
  std::vector<uintptr_t> v;
  for (uint32_t i = 0; i < q.Count(); ++i) v.push_back(q.Peek(i, 1));
  return v;
}

void PutAll(Q &q, std::initializer_list<uintptr_t> items) {
  for (uintptr_t x : items) q.Put(x, 1);
}

// One row: a queue set-up, an operation, and what must follow.
struct Row {
  const char *what;
  uint32_t capacity;
  bool growable;
  std::vector<uintptr_t> fill;    // put at the tail first
  // A plain function pointer, so the lambdas in the table cannot capture. One that has nothing to
  // report leaves the result at the 0 it starts with.
  void (*op)(Q &, uintptr_t *result);
  uintptr_t result;
  std::vector<uintptr_t> after;   // oldest first
  uint32_t capacity_after;
};

// A full fixed queue gives up its oldest item at either end: 9 put at the head of 1, 2, 3 leaves
// 9, 2, 3. A growable one gains 10 places instead, so 2 becomes 12. Rows that expect null add 100
// to the sum, which tells a null answer from an operation that never wrote its result.
const Row kRows[] = {
    {"tail puts keep order", 5, false, {1, 2, 3}, [](Q &, uintptr_t *) {}, 0, {1, 2, 3}, 5},
    {"non-growable full drops the oldest", 3, false, {1, 2, 3, 4}, [](Q &, uintptr_t *) {}, 0,
     {2, 3, 4}, 3},
    {"growable grows by 10", 10, true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
     [](Q &, uintptr_t *) {}, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 20},
    {"head put becomes the oldest", 5, false, {16, 17}, [](Q &q, uintptr_t *) { q.Put(18, 0); }, 0,
     {18, 16, 17}, 5},
    {"head put on a full non-growable queue", 3, false, {1, 2, 3},
     [](Q &q, uintptr_t *) { q.Put(9, 0); }, 0, {9, 2, 3}, 3},
    {"head put on a full growable queue", 2, true, {1, 2}, [](Q &q, uintptr_t *) { q.Put(9, 0); },
     0, {9, 1, 2}, 12},
    {"get from the middle", 5, false, {16, 17, 18}, [](Q &q, uintptr_t *r) { *r = q.Get(1, 1); },
     17, {16, 18}, 5},
    {"get the newest", 5, false, {16, 17, 18}, [](Q &q, uintptr_t *r) { *r = q.Get(0, 0); }, 18,
     {16, 17}, 5},
    {"get second newest", 5, false, {16, 17, 18, 19},
     [](Q &q, uintptr_t *r) { *r = q.Get(1, 0); }, 18, {16, 17, 19}, 5},
    {"get the oldest", 5, false, {16, 17, 18}, [](Q &q, uintptr_t *r) { *r = q.Get(0, 1); }, 16,
     {17, 18}, 5},
    {"get at the count gives null", 5, false, {16, 17},
     [](Q &q, uintptr_t *r) { *r = q.Get(2, 1) + q.Get(2, 0) + 100; }, 100, {16, 17}, 5},
    {"peek at the count gives null", 5, false, {16, 17},
     [](Q &q, uintptr_t *r) { *r = q.Peek(2, 1) + q.Peek(7, 0) + 100; }, 100, {16, 17}, 5},
    {"peek from the tail", 5, false, {16, 17, 18}, [](Q &q, uintptr_t *r) { *r = q.Peek(0, 0); },
     18, {16, 17, 18}, 5},
    {"resize of a non-growable queue", 3, false, {1, 2},
     [](Q &q, uintptr_t *r) { *r = static_cast<uintptr_t>(q.Resize(50, true)); }, 0, {1, 2}, 3},
    {"resize of a growable queue", 3, true, {1, 2},
     [](Q &q, uintptr_t *r) { *r = static_cast<uintptr_t>(q.Resize(50, false)); }, 1, {1, 2}, 50},
    {"reset empties", 3, false, {1, 2}, [](Q &q, uintptr_t *) { q.Reset(); }, 0, {}, 3},
};

TEST(SQueue, Table) {
  for (const Row &r : kRows) {
    SCOPED_TRACE(r.what);
    Q q(r.capacity, r.growable);
    ASSERT_TRUE(q.IsReady());
    for (uintptr_t x : r.fill) q.Put(x, 1);
    uintptr_t res = 0;
    r.op(q, &res);
    EXPECT_EQ(res, r.result);
    EXPECT_EQ(Items(q), r.after);
    EXPECT_EQ(q.Count(), r.after.size());
    EXPECT_EQ(q.Capacity(), r.capacity_after);
  }
}

TEST(SQueue, ResizeFlagRules) {
  Q q(3, false);
  EXPECT_EQ(q.Resize(50, true), 0); // not growable at the call: left as it was
  EXPECT_TRUE(q.Growable());        // but the flag is taken
  EXPECT_EQ(q.Capacity(), 3u);
  PutAll(q, {1, 2, 3, 4});
  // The fourth item finds the queue full, and 3 + 10 = 13.
  EXPECT_EQ(q.Capacity(), 13u); // now it grows
  EXPECT_EQ(Items(q), (std::vector<uintptr_t>{1, 2, 3, 4}));
  EXPECT_EQ(q.Resize(2, true), 0); // smaller than the count: refused
  EXPECT_EQ(Items(q), (std::vector<uintptr_t>{1, 2, 3, 4}));
  // The VOBU list of the navigation multiplexer: growable, then fixed.
  Q v(10, true);
  // The flag in force before the call permits the resize; the new one then fixes the size at 242.
  EXPECT_EQ(v.Resize(242, false), 1);
  for (uintptr_t i = 0; i < 300; ++i) v.Put(i, 1);
  EXPECT_EQ(v.Capacity(), 242u);
  EXPECT_EQ(v.Count(), 242u);
  // Of the 300 items put, the first 300 - 242 = 58 (0 to 57) were dropped, so 58 is now the
  // oldest.
  EXPECT_EQ(v.Peek(0, 1), 58u);
  EXPECT_EQ(v.Peek(0, 0), 299u);
}

TEST(SQueue, WrapAroundKeepsOrder) {
  // Model check against a vector over many mixed operations.
  Q q(7, false);
  std::vector<uintptr_t> model;
  uint32_t seed = 12345;
  // A fixed seed and plain unsigned arithmetic give the same sequence on each run, so a failing
  // step can be repeated.
  auto rnd = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (int step = 0; step < 20000; ++step) {
    unsigned op = rnd() % 5;
    uintptr_t x = rnd();
    if (op <= 1) {
      if (model.size() == 7) model.erase(model.begin());
      q.Put(x, 1);
      model.push_back(x);
    } else if (op == 2) {
      // A head put on a full queue also costs the oldest item, so the model drops its front before
      // the new one takes that place.
      if (model.size() == 7) model.erase(model.begin());
      q.Put(x, 0);
      model.insert(model.begin(), x);
    } else if (op == 3 && !model.empty()) {
      uint32_t i = rnd() % model.size();
      ASSERT_EQ(q.Get(i, 1), model[i]);
      model.erase(model.begin() + i);
    } else if (op == 4 && !model.empty()) {
      uint32_t i = rnd() % model.size();
      // Index i counts back from the newest: with 5 items and i = 1 the match is model[3], and
      // end() - 1 - i erases that same element.
      ASSERT_EQ(q.Get(i, 0), model[model.size() - 1 - i]);
      model.erase(model.end() - 1 - i);
    }
    ASSERT_EQ(Items(q), model) << "step " << step;
  }
}

TEST(SQueue, PointerItemsAreNotOwned) {
  struct Frame {
    int n;
  };
  Frame frames[3] = {{1}, {2}, {3}};
  // Allocated with new so that the queue can be destroyed while the frames are still in scope to
  // be checked.
  auto *q = new CSQueueT<Frame *>(20, true);
  for (Frame &f : frames) q->Put(&f, 1);
  EXPECT_EQ(q->Peek(0, 1), &frames[0]);
  EXPECT_EQ(q->Get(0, 1)->n, 1);
  EXPECT_EQ(q->Get(5, 1), nullptr);
  delete q; // frees its array only
  EXPECT_EQ(frames[2].n, 3);
}

TEST(SQueue, ProducerAndConsumerThreads) {
  // Has to be growable: a fixed queue would drop its oldest items whenever the producer got 20
  // ahead, and the consumer would then see a gap.
  Q q(20, true);
  const uintptr_t kCount = 20000;
  std::thread producer([&] {
    for (uintptr_t i = 1; i <= kCount; ++i) q.Put(i, 1);
  });
  uintptr_t next = 1;
  while (next <= kCount) {
    // This is the only thread that removes items, so a count above zero still holds when Get runs.
    // Items start at 1, which keeps them distinct from the null of an empty queue.
    if (q.Count() == 0) {
      std::this_thread::yield();
      continue;
    }
    uintptr_t x = q.Get(0, 1);
    ASSERT_EQ(x, next);
    ++next;
  }
  producer.join();
  EXPECT_EQ(q.Count(), 0u);
}

} // namespace
