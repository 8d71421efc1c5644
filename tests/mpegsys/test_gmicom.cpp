// The default property-set object, the property helpers and the chunked
// scanner with a start-code search of the test's own.
#include "mpegsys/GMIcom.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

const GUID kSet = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

TEST(PropertySet, DefaultObjectKnowsNoSet) {
  CGMIcom c;
  // The last argument is the fallback: it comes back both for an object that rejects the set and
  // for a null pointer, while a failed write reports -1.
  EXPECT_EQ(GetPropertyDword(&c, kSet, 1, 77u), 77u);
  EXPECT_EQ(SetPropertyDword(&c, kSet, 1, 5), -1);
  EXPECT_EQ(GetPropertyDword(nullptr, kSet, 1, 9u), 9u);
  EXPECT_EQ(SetPropertyDword(nullptr, kSet, 1, 5), -1);
  uint32_t s = 0;
  EXPECT_EQ(c.QuerySupported(kSet, 1, &s), GMI_E_PROP_SET_NOT_FOUND);
  EXPECT_EQ(c.Further(), GMI_E_PROP_SET_NOT_FOUND);
  EXPECT_EQ(c.QueryInterface(kSet, nullptr), 0);
}

class Store : public CGMIcom {
public:
  // Any set is accepted, and the id is reduced modulo 4 so that it stays inside v; ids 2 and 6
  // share a slot.
  HRESULT Set(const GUID &, uint32_t id, void *, uint32_t, void *d, uint32_t n) override {
    if (n != 4) return -1;
    std::memcpy(&v[id % 4], d, 4);
    return 0;
  }
  HRESULT Get(const GUID &, uint32_t id, void *, uint32_t, void *d, uint32_t n, uint32_t *r) override {
    if (n != 4) return -1;
    std::memcpy(d, &v[id % 4], 4);
    *r = 4;
    return 0;
  }
  uint32_t v[4] = {};
};

TEST(PropertySet, HelpersUseAnObjectThatKnowsTheSet) {
  Store s;
  EXPECT_EQ(SetPropertyDword(&s, kSet, 2, 0xABCD), 0);
  EXPECT_EQ(GetPropertyDword(&s, kSet, 2, 1), 0xABCDu);
}

class Memory : public IMPEGSource, public IMPEGSink {
public:
  explicit Memory(std::vector<uint8_t> b) : bytes(std::move(b)) {}
  int GetSize(uint64_t *s) override {
    *s = bytes.size();
    return 0;
  }
  // Reading at or past the end succeeds with a count of zero, so the scanner must take the end of
  // data from *got and not from the return value.
  int Read(uint64_t pos, uint8_t *dst, uint32_t n, uint32_t *got) override {
    *got = pos < bytes.size() ? uint32_t(std::min<uint64_t>(n, bytes.size() - pos)) : 0;
    if (*got) std::memcpy(dst, bytes.data() + pos, *got);
    return 0;
  }
  void SetPosition(uint64_t p) override { found = p; }
  int Continue(uint64_t) override { return 1; }
  std::vector<uint8_t> bytes;
  // All ones means that no position was reported, which keeps a find at offset 0 distinguishable.
  uint64_t found = ~uint64_t(0);
};

// Finds 00 00 01 B3, keeping three bytes when a prefix may be cut.
class SeqScanner : public MPEGParser {
public:
  using MPEGParser::MPEGParser;
  // Offsets are relative to b, the start of the chunk, yet the test expects the position in the
  // whole source, so the base class has to add the chunk's own offset.
  int Search(const uint8_t *b, const uint8_t *e, int) override {
    for (const uint8_t *p = b; p + 4 <= e; ++p)
      if (p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xB3) {
        cursor_ = p + 1;
        found_start_ = uint64_t(p - b);
        found_end_ = found_start_ + 4;
        found_value_ = 0xB3;
        return kFound;
      }
    // Three bytes are the longest part of a four-byte code that can end a chunk; keeping fewer
    // would lose a code split after 00 00 01.
    keep_ = 3;
    return kNeedMore;
  }
  void ResetSearch() override {}
  int Seek(int64_t) override { return 0; }
};

TEST(Scanner, FindsAUnitAcrossChunksAndInMemory) {
  // The offsets include the very first byte and 39996, where the code fills the last four bytes.
  for (size_t at : {size_t(0), size_t(100), size_t(8094), size_t(20000), size_t(40000 - 4)}) {
    std::vector<uint8_t> b(40000, 0x55);
    b[at] = 0;
    b[at + 1] = 0;
    b[at + 2] = 1;
    b[at + 3] = 0xB3;
    Memory m(b);
    SeqScanner s(&m, &m);
    EXPECT_EQ(s.GetSourceSize(), 40000u);
    EXPECT_EQ(s.Scan(0), 1) << at;
    EXPECT_EQ(m.found, at);
  }
  // Zeros alone look like an endless prefix, so the scan has to finish without a match; starting
  // at 30000 leaves nothing to read.
  std::vector<uint8_t> none(30000, 0);
  Memory m(none);
  SeqScanner s(&m, &m);
  EXPECT_EQ(s.Scan(0), 0);
  EXPECT_EQ(s.Scan(30000), 0);
  SeqScanner orphan(nullptr, nullptr);
  EXPECT_EQ(orphan.Scan(0), 0);
  EXPECT_EQ(orphan.GetSourceSize(), 0u);

  const uint8_t buf[] = {9, 0, 0, 1, 0xB3, 7};
  uint64_t a = 0, e = 0;
  uint16_t v = 0;
  EXPECT_EQ(s.FindIn(buf, buf + sizeof buf, &a, &e, &v), 0);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(e, 5u);
  EXPECT_EQ(v, 0xB3);
  // An empty range is an argument error, whereas three bytes without a whole code give 1, the
  // plain not-found result.
  EXPECT_EQ(s.FindIn(buf, buf, &a, &e, &v), GMI_E_POINTER);
  EXPECT_EQ(s.FindIn(buf, buf + 3, &a, &e, &v), 1);
}

} // namespace
