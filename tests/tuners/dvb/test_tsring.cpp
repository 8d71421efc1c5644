// The transport-stream ring both DVB controllers keep: a chunk is stored
// only when it is smaller than the free space, and reads split at the end
// of the ring keep the byte order.
#include <gtest/gtest.h>

#include <mutex>
#include <numeric>
#include <vector>

#include "tuners/dvb/tsring.h"

namespace {
std::vector<uint8_t> Counting(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

struct RingCase {
  int size, before, taken, chunk;
  bool stored;
};

class RingWrite : public ::testing::TestWithParam<RingCase> {};

TEST_P(RingWrite, StoresOnlyWhatLeavesAByteFree) {
  const RingCase c = GetParam();
  CTSRing r(c.size);
  std::lock_guard<CTSRing> g(r);
  std::vector<uint8_t> out(size_t(c.size));
  ASSERT_TRUE(r.Write(Counting(size_t(c.before), 0).data(), c.before));
  if (c.taken) ASSERT_TRUE(r.Take(out.data(), c.taken));
  const int held = r.Available();
  EXPECT_EQ(r.Write(Counting(size_t(c.chunk), 7).data(), c.chunk), c.stored);
  EXPECT_EQ(r.Available(), held + (c.stored ? c.chunk : 0));
}

// The free space of a ring of 5242880 holding `before - taken` bytes is the
// rest but one; a chunk of exactly the free space would make full look empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, RingWrite,
    ::testing::Values(RingCase{5242880, 0, 0, 5242879, true}, RingCase{5242880, 0, 0, 5242880, false},
                      RingCase{5242880, 1000, 0, 5241880, false}, RingCase{5242880, 1000, 0, 5241879, true},
                      RingCase{5242880, 5000000, 4000000, 4242880, false},
                      RingCase{5242880, 5000000, 4000000, 4242879, true},
                      RingCase{524288, 524000, 524000, 524287, true},
                      RingCase{524288, 524000, 524000, 524288, false}));

TEST(TSRing, AWrappedWriteReadsBackInOrder) {
  CTSRing r(5242880);
  std::lock_guard<CTSRing> g(r);
  std::vector<uint8_t> out(5242880);
  ASSERT_TRUE(r.Write(Counting(5242000, 0).data(), 5242000));
  ASSERT_TRUE(r.Take(out.data(), 5242000));
  // 880 bytes to the end, the rest from the start.
  const std::vector<uint8_t> chunk = Counting(65536, 3);
  ASSERT_TRUE(r.Write(chunk.data(), int(chunk.size())));
  EXPECT_FALSE(r.Take(out.data(), 65537));
  ASSERT_TRUE(r.Take(out.data(), 1000));
  ASSERT_TRUE(r.Take(out.data() + 1000, 64536));
  EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), out.begin()));
  EXPECT_EQ(r.Available(), 0);
  r.Empty();
  EXPECT_EQ(r.Available(), 0);
  EXPECT_FALSE(r.Take(nullptr, 1));
}
} // namespace
