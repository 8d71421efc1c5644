// The file reader and the thread switch: file -> reader -> thread switch ->
// file writer reproduces the file, blocks of every size cross the store's
// wrap point intact and in order, and the edge cases of both.
// label: threads
#include "mpegsys/GEIfilereader.h"
#include "mpegsys/GEIts.h"
#include "tests/support/testutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Records what reaches the end of a chain, optionally handing it on.
class Tail : public IGEIinput {
public:
  explicit Tail(IGEIinput *next = nullptr) : next_(next) {}
  int32_t Input(CGEIdata *d) override {
    if (slow_) std::this_thread::yield();
    std::lock_guard<std::mutex> g(m_);
    sizes.push_back(d->length);
    data.insert(data.end(), d->data, d->data + d->length);
    return next_ ? next_->Input(d) : result;
  }
  int32_t Control(CGEIcontrol *c) override {
    std::lock_guard<std::mutex> g(m_);
    controls.push_back(c->code);
    if (c->code == GEI_CTRL_EOS) {
      ++eos;
      cv_.notify_all();
    }
    return next_ ? next_->Control(c) : 0;
  }
  bool WaitEos(int n = 1) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(60), [&] { return eos >= n; });
  }
  std::vector<uint32_t> sizes, controls;
  Bytes data;
  int eos = 0;
  int32_t result = 0;
  bool slow_ = false;

private:
  IGEIinput *next_;
  std::mutex m_;
  std::condition_variable cv_;
};

Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 r(seed);
  Bytes b(n);
  for (auto &x : b) x = uint8_t(r());
  return b;
}

TEST(FileReader, BlocksOf2048ThenEndOfStream) {
  tu::TempDir dir;
  const Bytes b = Random(5000, 1);
  ASSERT_TRUE(tu::WriteFile(dir.file("f"), b.data(), b.size()));
  Tail t;
  CGEIfilereader r;
  ASSERT_EQ(r.Open(&t, dir.file("f").c_str()), 0);
  EXPECT_NE(r.GetThread(), nullptr);
  r.Start();
  ASSERT_TRUE(t.WaitEos());
  r.Close();
  EXPECT_EQ(t.sizes, (std::vector<uint32_t>{2048, 2048, 904}));
  EXPECT_EQ(t.data, b);
  EXPECT_EQ(t.controls, (std::vector<uint32_t>{GEI_CTRL_EOS}));
}

TEST(FileReader, EmptyMissingAndNeverStartedFilesSendOnlyEndOfStream) {
  tu::TempDir dir;
  ASSERT_TRUE(tu::WriteFile(dir.file("empty"), "", 0));
  for (const std::string &name : {dir.file("empty"), dir.file("missing")}) {
    Tail t;
    CGEIfilereader r;
    ASSERT_EQ(r.Open(&t, name.c_str()), 0);
    r.Start();
    ASSERT_TRUE(t.WaitEos());
    r.Close();
    EXPECT_TRUE(t.sizes.empty());
  }
  const Bytes b = Random(100000, 2);
  ASSERT_TRUE(tu::WriteFile(dir.file("f"), b.data(), b.size()));
  Tail t;
  t.result = -1; // a target that refuses: reading goes on
  CGEIfilereader r;
  ASSERT_EQ(r.Open(&t, dir.file("f").c_str()), 0);
  r.Close(); // never started
  EXPECT_EQ(t.eos, 1);
  EXPECT_TRUE(t.sizes.empty());
}

TEST(ThreadSwitch, FileThroughReaderSwitchAndWriterIsReproduced) {
  tu::TempDir dir;
  const Bytes b = Random(3 * 1024 * 1024 + 77, 3);
  ASSERT_TRUE(tu::WriteFile(dir.file("in"), b.data(), b.size()));
  CGEIfilewriter w(dir.file("out").c_str(), nullptr);
  Tail t(&w);
  CGEIts ts;
  ASSERT_EQ(ts.Start(&t), 0);
  CGEIfilereader r;
  ASSERT_EQ(r.Open(&ts, dir.file("in").c_str()), 0);
  r.Start();
  ASSERT_TRUE(t.WaitEos());
  r.Close();
  ts.Stop();
  w.CloseFile();
  EXPECT_FALSE(w.WriteFailed());
  EXPECT_TRUE(tu::ReadFile(dir.file("out")) == b);
  // Each block came after a control of code 1 (none), and the end of stream
  // last.
  ASSERT_FALSE(t.controls.empty());
  EXPECT_EQ(t.controls.back(), GEI_CTRL_EOS);
  EXPECT_EQ(t.controls.front(), GEI_CTRL_NONE);
}

class SwitchStress : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SwitchStress, BlocksAcrossTheStoreWrapArriveIntactAndInOrder) {
  const uint32_t seed = GetParam();
  std::mt19937 rng(seed);
  const Bytes src = Random(24 * 1024 * 1024, seed);
  Tail t;
  t.slow_ = seed % 2 == 0;
  CGEIts ts;
  ASSERT_EQ(ts.Start(&t), 0);
  std::vector<uint32_t> sizes;
  // Two producers would interleave; one producer with sizes from nothing to
  // most of the store.
  std::uniform_int_distribution<uint32_t> small(0, 3000), large(0, 300000);
  for (size_t pos = 0; pos < src.size();) {
    uint32_t n = rng() % 4 == 0 ? large(rng) : small(rng);
    n = uint32_t(std::min<size_t>(n, src.size() - pos));
    CGEIdata blk;
    blk.data = const_cast<uint8_t *>(src.data() + pos);
    blk.length = blk.size = n;
    ASSERT_EQ(ts.Input(&blk), 0);
    blk.data = nullptr;
    blk.size = 0;
    sizes.push_back(n);
    pos += n;
  }
  CGEIcontrol eos(GEI_CTRL_EOS);
  EXPECT_EQ(ts.Control(&eos), 0);
  ASSERT_TRUE(t.WaitEos());
  // How often the store wraps depends on how far the reader lags: an empty
  // store starts again at its beginning without wrapping. Only that the
  // blocks did cross the wrap is fixed.
  EXPECT_GT(ts.Queue()->Storage()->Wraps(), 0u);
  ts.Stop();
  EXPECT_EQ(t.sizes, sizes); // zero-length blocks included
  EXPECT_TRUE(t.data == src);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SwitchStress, ::testing::Values(1u, 2u, 3u, 4u));

TEST(ThreadSwitch, EdgeCases) {
  CGEIts ts;
  CGEIdata none;
  EXPECT_EQ(ts.Input(&none), -1); // not started
  Tail t;
  ASSERT_EQ(ts.Start(&t), 0);
  // A payload the store can never hold is refused at once.
  Bytes big(CGEItsq::kStorage);
  CGEIdata blk;
  blk.data = big.data();
  blk.length = blk.size = uint32_t(big.size());
  EXPECT_EQ(ts.Input(&blk), -1);
  blk.length = blk.size = uint32_t(big.size() - 1);
  EXPECT_EQ(ts.Input(&blk), 0);
  blk.data = nullptr;
  blk.size = 0;
  CGEIcontrol odd(0x40), eos(GEI_CTRL_EOS);
  EXPECT_EQ(ts.Control(&odd), 0); // ignored
  EXPECT_EQ(ts.Control(&eos), 0);
  ASSERT_TRUE(t.WaitEos());
  EXPECT_EQ(t.sizes, (std::vector<uint32_t>{CGEItsq::kStorage - 1}));
  // Stop while the worker waits for a record.
  EXPECT_EQ(ts.Stop(), 0);
  // The queue's reading side belongs to the worker while it runs: asked
  // only once it has stopped.
  EXPECT_EQ(ts.Queue()->Release(), -1); // nothing current
  EXPECT_EQ(ts.Reserved1() + ts.Reserved2(), 0);
  EXPECT_EQ(ts.Reserved3() + ts.Reserved4(), -2);

  CGEIstorage s(100);
  uint8_t src[60] = {};
  uint8_t *a = s.Alloc(src, 60);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(s.Alloc(src, 40), nullptr); // would fill the store
  uint8_t *b = s.Alloc(src, 39);
  ASSERT_NE(b, nullptr);
  s.Free(60);
  uint8_t *c = s.Alloc(src, 30); // does not fit at the end: placed at the start
  EXPECT_EQ(c, a);
  s.Free(39); // reaches the wrap mark
  EXPECT_EQ(s.GetReadPtr(), a);
  s.Free(30);
}

} // namespace
