// Aligned heap blocks.
#include "platform/alignedbuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(AlignedBuffer, EmptyAfterConstruction) {
  CAlignedBuffer b;
  EXPECT_EQ(b.Block(), nullptr);
  EXPECT_EQ(b.Ptr(), nullptr);
  void *fields[2];
  static_assert(sizeof(CAlignedBuffer) == 2 * sizeof(void *), "two pointer fields");
  memcpy(fields, &b, sizeof fields);
  EXPECT_EQ(fields[0], nullptr);
  EXPECT_EQ(fields[1], nullptr);
}

TEST(AlignedBuffer, OffsetCases) {
  struct Row {
    size_t size, alignment, offset;
  } rows[] = {
      {1000, 32, 0}, {1000, 32, 1}, {1000, 32, 16}, {1000, 32, 31}, {1, 16, 0},
      {77, 16, 8},   {4096, 64, 63}, {0, 32, 0},    {5, 1, 0},      {100, 24, 5},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.size << "/" << r.alignment << "/" << r.offset);
    CAlignedBuffer b;
    uint8_t *p = static_cast<uint8_t *>(b.Alloc(r.size, r.alignment, r.offset));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, b.Ptr());
    uintptr_t start = reinterpret_cast<uintptr_t>(b.Block());
    uintptr_t at = reinterpret_cast<uintptr_t>(p);
    // First multiple of the alignment at or after the block's start...
    uintptr_t first = (start + r.alignment - 1) / r.alignment * r.alignment;
    // ...advanced by (alignment - offset) mod alignment.
    EXPECT_EQ(at, first + (r.alignment - r.offset) % r.alignment);
    EXPECT_EQ((at + r.offset) % r.alignment, 0u);
    EXPECT_GE(at, start);
    // All size bytes are usable (AddressSanitizer checks the bounds).
    if (r.size) memset(p, 0x5A, r.size);
  }
}

TEST(AlignedBuffer, OffsetNotBelowAlignmentChangesNothing) {
  CAlignedBuffer b;
  void *p = b.Alloc(100, 32, 0);
  ASSERT_NE(p, nullptr);
  void *block = b.Block();
  EXPECT_EQ(b.Alloc(100, 32, 32), nullptr);
  EXPECT_EQ(b.Alloc(100, 32, 40), nullptr);
  EXPECT_EQ(b.Alloc(100, 0, 0), nullptr); // no alignment at all
  EXPECT_EQ(b.Ptr(), p);
  EXPECT_EQ(b.Block(), block);
}

TEST(AlignedBuffer, ReallocAndFree) {
  CAlignedBuffer b;
  ASSERT_NE(b.Alloc(10, 32, 0), nullptr);
  uint8_t *p = static_cast<uint8_t *>(b.Alloc(100000, 32, 0));
  ASSERT_NE(p, nullptr);
  memset(p, 1, 100000);
  b.Free();
  EXPECT_EQ(b.Block(), nullptr);
  EXPECT_EQ(b.Ptr(), nullptr);
  b.Free(); // nothing held
  // Failed allocation: null, and the old block is released first.
  ASSERT_NE(b.Alloc(10, 32, 0), nullptr);
  EXPECT_EQ(b.Alloc(SIZE_MAX - 8, 32, 0), nullptr);
  EXPECT_EQ(b.Ptr(), nullptr);
}

} // namespace
