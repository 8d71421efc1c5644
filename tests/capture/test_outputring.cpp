// The encoder object's output ring: a reader that falls behind loses whole
// packs, the oldest first, each one counted, and never resumes inside a pack,
// also where a pack wraps round the ring's end.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "capture/kzbenc.h"

namespace {

struct Packs {
  // A pack of n bytes that carries its number after the pack start code.
  static std::vector<uint8_t> Make(uint32_t number, uint32_t n) {
    std::vector<uint8_t> p(n, uint8_t(number * 7));
    p[0] = 0;
    p[1] = 0;
    p[2] = 1;
    p[3] = 0xBA;
    std::memcpy(&p[4], &number, 4);
    p[n - 1] = uint8_t(number);
    return p;
  }
  static void Feed(CKZBEnc *e, uint32_t number, uint32_t n) {
    std::vector<uint8_t> p = Make(number, n);
    CGEIdata d;
    d.data = p.data();
    d.size = d.length = n;
    d.owns = false;
    EXPECT_EQ(e->Input(&d), 0);
    d.data = nullptr;
    d.size = d.length = 0;
  }
};

// Reads everything held; checks every pack is whole and numbered in order.
std::vector<uint32_t> Drain(CKZBEnc *e, uint32_t n, int buffer) {
  std::vector<uint32_t> numbers;
  std::vector<uint8_t> buf(static_cast<size_t>(buffer));
  int r;
  while ((r = e->Read(buf.data(), buffer)) > 0) {
    EXPECT_EQ(r % int(n), 0);
    for (int off = 0; off + int(n) <= r; off += int(n)) {
      uint32_t k;
      std::memcpy(&k, &buf[size_t(off) + 4], 4);
      EXPECT_EQ(std::vector<uint8_t>(buf.begin() + off, buf.begin() + off + int(n)), Packs::Make(k, n));
      numbers.push_back(k);
    }
  }
  EXPECT_EQ(r, 0); // nothing is recording: an empty ring ends the read
  return numbers;
}

class OutputRing : public testing::TestWithParam<uint32_t> {};

TEST_P(OutputRing, ASlowReaderLosesTheOldestWholePacks) {
  const uint32_t n = GetParam();
  CKZBEnc e(nullptr, 0);
  ASSERT_EQ(e.Open(), 0);
  const uint32_t fit = CKZBEnc::kRingBytes / n;
  const uint32_t total = fit * 3 / 2 + 17;
  for (uint32_t k = 0; k < total; ++k) Packs::Feed(&e, k, n);
  EXPECT_EQ(e.DroppedPacks(), uint64_t(total - fit));
  const std::vector<uint32_t> got = Drain(&e, n, int(n) * 29);
  ASSERT_EQ(got.size(), size_t(fit));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], total - fit + i);
  int dropped = 0;
  EXPECT_EQ(e.GetProperty(0x300, &dropped), 0);
  EXPECT_EQ(uint32_t(dropped), total - fit);
  // Reading on after the losses: packs that wrap round the end come whole.
  for (uint32_t k = 0; k < fit / 2; ++k) Packs::Feed(&e, total + k, n);
  const std::vector<uint32_t> more = Drain(&e, n, int(n) * 3);
  ASSERT_EQ(more.size(), size_t(fit / 2));
  EXPECT_EQ(more.front(), total);
  EXPECT_EQ(e.DroppedPacks(), uint64_t(total - fit));
  EXPECT_EQ(e.Close(), 0);
}

TEST_P(OutputRing, ARoomTooSmallForOnePackIsRefusedAndLosesNothing) {
  const uint32_t n = GetParam();
  CKZBEnc e(nullptr, 0);
  ASSERT_EQ(e.Open(), 0);
  Packs::Feed(&e, 5, n);
  std::vector<uint8_t> buf(n);
  EXPECT_EQ(e.Read(buf.data(), int(n) - 1), -1);
  EXPECT_EQ(e.Read(buf.data(), int(n)), int(n));
  EXPECT_EQ(buf, Packs::Make(5, n));
  EXPECT_EQ(e.Close(), 0);
}

// DVD and MPEG packs, and the VCD and SVCD sector payload that does not
// divide the ring.
INSTANTIATE_TEST_SUITE_P(PackSizes, OutputRing, testing::Values(2048u, 2324u));

} // namespace
