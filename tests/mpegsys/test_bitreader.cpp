// The bit reader over a byte source: fields of every width, start-code search
// across refills, and the end-of-data value of a stream.
#include "mpegsys/GEIparser.h"
#include "mpegsys/GEIstream.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

// A source that hands out its bytes in the given chunks, one per refill.
struct Chunks : CGMIstream {
  std::vector<std::vector<uint8_t>> chunks;
  size_t next = 0;
  size_t Remaining() const { return size_t(end_ - read_); }
  int Refill() override {
    if (read_ < end_) return 0;
    while (next < chunks.size() && chunks[next].empty()) ++next;
    if (next < chunks.size()) {
      read_ = chunks[next].data();
      end_ = read_ + chunks[next].size();
      ++next;
    }
    return 0;
  }
  Chunks(const std::vector<uint8_t> &v, std::vector<size_t> cuts) {
    size_t at = 0;
    cuts.push_back(v.size());
    for (size_t c : cuts) {
      chunks.emplace_back(v.begin() + at, v.begin() + c);
      at = c;
    }
  }
};

struct BitWriter {
  std::vector<uint8_t> b;
  uint64_t acc = 0;
  int n = 0;
  void put(uint32_t v, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      acc = (acc << 1) | ((v >> i) & 1);
      if (++n == 8) {
        b.push_back(uint8_t(acc));
        acc = n = 0;
      }
    }
  }
  void flush() {
    while (n) put(0, 1);
  }
};

TEST(BitReader, FieldsOfEveryWidthAcrossChunks) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::pair<uint32_t, int>> fields;
    BitWriter w;
    for (int i = 0; i < 300; ++i) {
      int bits = 1 + int(rng() % 32);
      uint32_t v = bits == 32 ? rng() : rng() & ((1u << bits) - 1);
      fields.push_back({v, bits});
      w.put(v, bits);
    }
    w.flush();
    std::vector<size_t> cuts;
    for (size_t c = 1 + rng() % 7; c < w.b.size(); c += 1 + rng() % 13) cuts.push_back(c);
    Chunks src(w.b, cuts);
    for (auto &f : fields) {
      if (rng() % 3 == 0) {
        ASSERT_EQ(src.PeekBits(f.second), f.first) << "seed " << seed;
      }
      ASSERT_EQ(src.GetBits(f.second), f.first) << "seed " << seed << " width " << f.second;
    }
  }
}

TEST(BitReader, ThirtyTwoBitPeekAtAnOddPosition) {
  Chunks src({0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56}, {1, 3});
  EXPECT_EQ(src.GetBits(1), 1u);
  EXPECT_EQ(src.PeekBits(32), 0x579BDE24u); // bits 1..32 of AB CD EF 12 34
  EXPECT_EQ(src.GetBits(32), 0x579BDE24u);
  EXPECT_EQ(src.GetBits(15), 0x3456u & 0x7FFF);
}

TEST(BitReader, SkipBytesAndReadCrossChunks) {
  std::vector<uint8_t> v(100);
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i);
  Chunks src(v, {7, 30, 31, 64});
  EXPECT_EQ(src.SkipBytes(40), 40u);
  uint8_t buf[30];
  EXPECT_EQ(src.Read(buf, 30), 30u);
  EXPECT_EQ(buf[0], 40);
  EXPECT_EQ(buf[29], 69);
  EXPECT_EQ(src.SkipBytes(50), 30u); // only 30 left
  EXPECT_EQ(src.Read(buf, 5), 0u);
}

TEST(BitReader, PastTheEndTheBaseSourceGivesTheSequenceEnd) {
  Chunks src({0x12}, {});
  EXPECT_EQ(src.GetBits(8), 0x12u);
  EXPECT_EQ(src.PeekBits(5), 0x1B7u);
  EXPECT_TRUE(src.HitEnd());
  EXPECT_EQ(src.PeekBits(32), 0x1B7u);
}

// Every way of cutting "xx 00 00 01 B3 yy" into two chunks finds the start
// code: zero bytes seen before a chunk ran dry are remembered.
TEST(BitReader, StartCodeSplitAcrossChunks) {
  const std::vector<uint8_t> v = {0x47, 0x00, 0x00, 0x00, 0x01, 0xB3, 0x99};
  for (size_t cut = 1; cut < v.size(); ++cut) {
    Chunks src(v, {cut});
    ASSERT_EQ(src.GetBits(8), 0x47u);
    // Without refill the search stops at the end of the first chunk.
    int r = src.NextStartCode(1);
    if (cut <= 4) {
      EXPECT_EQ(r, 0) << cut;
      // Then resumes with refill.
      r = src.NextStartCode(0);
    }
    ASSERT_EQ(r, 1) << cut;
    EXPECT_EQ(src.PeekBits(32), 0x1B3u) << cut;
    src.SkipBits(32);
    EXPECT_EQ(src.GetBits(8), 0x99u) << cut;
  }
}

TEST(BitReader, StartCodeAlreadyInTheCacheAndRunsOfZeros) {
  {
    Chunks src({0x00, 0x00, 0x01, 0xB8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00},
                               {});
    ASSERT_EQ(src.NextStartCode(0), 1);
    EXPECT_EQ(src.PeekBits(32), 0x1B8u);
    ASSERT_EQ(src.NextStartCode(0), 1); // still there: nothing consumed yet
    src.SkipBits(32);
    ASSERT_EQ(src.NextStartCode(0), 1);
    EXPECT_EQ(src.PeekBits(32), 0x100u);
  }
  {
    // No start code at all: the search runs to the end and reports none.
    Chunks src({0x00, 0x00, 0x02, 0x01, 0x00}, {2});
    EXPECT_EQ(src.NextStartCode(0), 0);
  }
}

// Against a plain scan: every prefix of random data over {0, 1, 2}, cut
// into random chunks, is found once and in order.
TEST(BitReader, StartCodeSearchMatchesAPlainScan) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(1 + rng() % 300);
    for (auto &b : v) b = uint8_t(rng() % 3 == 0 ? rng() % 3 : 0);
    std::vector<size_t> want;
    for (size_t i = 0; i + 2 < v.size(); ++i)
      if (v[i] == 0 && v[i + 1] == 0 && v[i + 2] == 1) want.push_back(i + 3);
    std::vector<size_t> cuts;
    for (size_t c = 1 + rng() % 5; c < v.size(); c += 1 + rng() % 9) cuts.push_back(c);
    Chunks src(v, cuts);
    std::vector<size_t> got;
    while (src.NextStartCode(0) == 1) {
      // The prefix ends where the chunks have been read up to.
      size_t at = 0;
      for (size_t k = 0; k < src.next; ++k) at += src.chunks[k].size();
      got.push_back(at - src.Remaining());
      src.SkipBits(24);
      ASSERT_LT(got.size(), v.size()) << seed;
    }
    EXPECT_EQ(got, want) << "seed " << seed;
  }
}

// The stream's own window: what is written into the ring is readable, and a
// read past it gives 0x1B7 whatever the width.
struct RingStream : CGEIstream {
  using CGEIstream::PublishParsePosition;
  using CGEIstream::WriteRing;
};

TEST(BitReader, StreamEndOfDataValue) {
  t_StreamDesc d = {0xE0, 0, 0, nullptr};
  const uint8_t bytes[] = {0x00, 0x00, 0x01, 0xB3, 0x2D};
  for (int n : {1, 7, 12, 32}) {
    RingStream s;
    ASSERT_EQ(0, s.Init(0, &d, nullptr));
    ASSERT_EQ(s.WriteRing(bytes, sizeof bytes), sizeof bytes);
    EXPECT_EQ(s.UnparsedBytes(), 5u);
    ASSERT_EQ(s.NextStartCode(0), 1);
    EXPECT_EQ(s.PositionAt(-3), 0u);
    EXPECT_EQ(s.GetBits(32), 0x1B3u);
    EXPECT_EQ(s.GetBits(3), 0x1u);
    EXPECT_EQ(s.PeekBits(n), n <= 5 ? 0x0Du >> (5 - n) : 0x1B7u) << n;
    EXPECT_EQ(s.HitEnd(), n > 5) << n;
  }
  // A prefix with nothing after it reads as a sequence end.
  RingStream t;
  ASSERT_EQ(0, t.Init(0, &d, nullptr));
  const uint8_t tail[] = {0x55, 0x00, 0x00, 0x01};
  t.WriteRing(tail, sizeof tail);
  ASSERT_EQ(t.NextStartCode(0), 1);
  EXPECT_EQ(t.PeekBits(32), 0x1B7u);
}

TEST(BitReader, StreamWindowFollowsTheRingAcrossItsEnd) {
  RingStream s;
  t_StreamDesc d = {0xC0, 0, 0, nullptr};
  ASSERT_EQ(0, s.Init(0, &d, nullptr));
  const uint32_t size = s.RingSize();
  std::vector<uint8_t> fill(size - 10, 0x11);
  ASSERT_EQ(s.WriteRing(fill.data(), uint32_t(fill.size())), fill.size());
  EXPECT_EQ(s.FreeSpace(), 9u); // one byte always stays free
  ASSERT_EQ(s.SkipBytes(uint32_t(fill.size())), fill.size());
  // Let the bytes go as the multiplexer would once they are parsed.
  s.PublishParsePosition();
  std::vector<uint8_t> sink(fill.size());
  ASSERT_EQ(s.ReadPayload(sink.data(), uint32_t(sink.size())), fill.size());
  EXPECT_EQ(s.MuxReadPosition(), size - 10);
  EXPECT_EQ(s.FreeSpace(), size - 1);
  uint8_t wrap[20];
  for (int i = 0; i < 20; ++i) wrap[i] = uint8_t(i + 1);
  ASSERT_EQ(s.WriteRing(wrap, 20), 20u);
  EXPECT_EQ(s.WritePosition(), 10u);
  EXPECT_EQ(s.UnparsedBytes(), 20u);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(s.GetBits(8), uint32_t(i + 1)) << i;
  EXPECT_EQ(s.UnparsedBytes(), 0u);
  EXPECT_EQ(s.PositionAt(-11), size - 1);
  EXPECT_EQ(s.PositionAt(0), 10u);
  // And the multiplexer side copies across the end in one call.
  s.PublishParsePosition();
  uint8_t out[20] = {};
  ASSERT_EQ(s.ReadPayload(out, 64), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(out[i], uint8_t(i + 1));
}

} // namespace
