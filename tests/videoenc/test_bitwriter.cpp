// Bit writer and destinations: the edge cases of the writer, chunking and
// time stamps of the callback destination, and the file destination.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/support/testutil.h"
#include "videoenc/vdst.h"
#include "videoenc/vdstds.h"
#include "videoenc/vdstfile.h"

namespace {
// Drives the bit writer and its callback and file destinations with fixed or pseudo-random codes
// and compares the bytes that come out. For the callback side, CallbackDest opens a destination
// whose callback, Collect, copies each delivered piece into a Sink, where sizes, time stamps and
// joined bytes are checked afterwards. A test goes through Open, InitBits and PutBits in that
// order, and whatever is still buffered arrives at FlushBits. The file tests read the finished
// file back, or swap the write routine to provoke short and failing writes.
struct Chunk {
  std::vector<uint8_t> bytes;
  // Stamps of the chunk: the first time set and one past the last time set, or -1 for both while
  // no time has been set at all.
  int64_t first, end;
};
struct Sink {
  std::vector<Chunk> chunks;
  std::vector<uint8_t> all() const {
    std::vector<uint8_t> v;
    for (auto &c : chunks) v.insert(v.end(), c.bytes.begin(), c.bytes.end());
    return v;
  }
};
int Collect(void *ctx, const void *data, int32_t len, int64_t first, int64_t end) {
  Sink *s = static_cast<Sink *>(ctx);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  // The bytes are copied because the writer's buffer is reused after the call. A len of 0 is legal
  // and records an empty chunk.
  s->chunks.push_back({std::vector<uint8_t>(p, p + len), first, end});
  return 0;
}

struct CallbackDest {
  Sink sink;
  // desc points at cb and cb points at sink, so the object has to stay where it was built: a copy
  // would still deliver into the old one.
  t_OutputCallback cb{&sink, 0, Collect, 0};
  t_DestDesc desc{0x10, 0x6e, &cb};
  CVdst *dst = nullptr;
  CallbackDest() {
    dst = CreateVdst(&desc);
    EXPECT_EQ(dst->Open(&desc), 0);
    dst->InitBits();
  }
  ~CallbackDest() {
    // Closing comes while sink is still alive, since members are destroyed after this body, so a
    // chunk delivered by Close would still find its target.
    dst->Close();
    delete dst;
  }
};

typedef std::vector<uint8_t> Bytes;

TEST(BitWriter, EdgeCases) {
  {
    CallbackDest d;
    d.dst->PutBits(0x1B3, 32);
    EXPECT_EQ(d.dst->GetBitCount(), 32u);
    d.dst->FlushBits();
    EXPECT_EQ(d.sink.all(), (Bytes{0, 0, 1, 0xB3}));
  }
  {
    CallbackDest d;
    d.dst->PutBits(5, 3);
    d.dst->PutBits(1, 1);
    d.dst->AlignBits();
    EXPECT_EQ(d.dst->GetBitCount(), 8u);
    d.dst->FlushBits();
    // Bits fill each byte from the top: 101 then 1 gives 1011, and alignment adds four zeros for
    // 0xB0. The flush then pads to a full 4-byte word.
    EXPECT_EQ(d.sink.all(), (Bytes{0xB0, 0, 0, 0}));
  }
  {
    CallbackDest d;
    d.dst->PutBits(3, 2);
    d.dst->PutBits(0xFFFFFFFF, 31);
    EXPECT_EQ(d.dst->GetBitCount(), 33u);
    d.dst->PutBits(0xABCD, 0); // a 0-bit write adds nothing
    EXPECT_EQ(d.dst->GetBitCount(), 33u);
    d.dst->FlushBits();
    // 2 + 31 ones make 33 bits: four bytes of 0xFF and a single 1 at the top of the fifth, 0x80.
    EXPECT_EQ(d.sink.all(), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0}));
  }
  {
    // 32-bit writes at every alignment keep the value intact.
    CallbackDest d;
    d.dst->PutBits(1, 1);
    d.dst->PutBits(0x12345678, 32);
    d.dst->PutBits(0x7F, 7);
    d.dst->FlushBits();
    // The leading 1 shifts the 32-bit value right by one, so 0x12 becomes 0x89. The value's last
    // bit, 0, shares the fifth byte with the seven ones: 0x7F.
    EXPECT_EQ(d.sink.all(), (Bytes{0x89, 0x1A, 0x2B, 0x3C, 0x7F, 0, 0, 0}));
  }
  {
    CallbackDest d;
    d.dst->PutBits(7, 3);
    d.dst->PutZeroBytes(10);
    // PutZeroBytes first fills the open byte: 3 bits plus 5 of alignment, then 10 bytes, so the
    // next code starts at byte 11.
    EXPECT_EQ(d.dst->GetBitCount(), 3u + 5u + 80u);
    d.dst->PutBits(0xFF, 8);
    d.dst->FlushBits();
    Bytes want(12, 0);
    want[0] = 0xE0;
    want[11] = 0xFF;
    EXPECT_EQ(d.sink.all(), want);
  }
  {
    CallbackDest d;
    for (int i = 0; i < 70000; ++i) d.dst->PutBits(i & 0xFF, 8);
    d.dst->FlushBits();
    // A chunk is handed on when 65536 bytes are full; the flush delivers the other 70000 - 65536 =
    // 4464.
    ASSERT_EQ(d.sink.chunks.size(), 2u);
    EXPECT_EQ(d.sink.chunks[0].bytes.size(), 65536u);
    EXPECT_EQ(d.sink.chunks[1].bytes.size(), 4464u);
    Bytes all = d.sink.all();
    for (int i = 0; i < 70000; ++i) ASSERT_EQ(all[i], i & 0xFF) << i;
  }
  {
    // A stream that ends mid-word is padded to a multiple of 4 bytes.
    CallbackDest d;
    d.dst->PutBits(0xAB, 8);
    d.dst->PutBits(1, 1);
    d.dst->FlushBits();
    EXPECT_EQ(d.sink.all(), (Bytes{0xAB, 0x80, 0, 0}));
  }
  {
    // Exactly full: the flush hands on an empty chunk.
    CallbackDest d;
    for (int i = 0; i < 65536 / 4; ++i) d.dst->PutBits(0x01020304, 32);
    // The full buffer was already delivered by the last PutBits, before any flush.
    EXPECT_EQ(d.sink.chunks.size(), 1u);
    d.dst->FlushBits();
    ASSERT_EQ(d.sink.chunks.size(), 2u);
    EXPECT_EQ(d.sink.chunks[1].bytes.size(), 0u);
  }
}

TEST(BitWriter, ChunkTimeStamps) {
  CallbackDest d;
  d.dst->PutBits(1, 32);
  d.dst->FlushBits();
  d.dst->PutBits(2, 32);
  d.dst->SetTime(1000);
  d.dst->SetTime(5000);
  d.dst->FlushBits();
  d.dst->PutBits(3, 32);
  d.dst->FlushBits();
  d.dst->PutBits(4, 32);
  d.dst->SetTime(9000);
  d.dst->FlushBits();
  ASSERT_EQ(d.sink.chunks.size(), 4u);
  EXPECT_EQ(d.sink.chunks[0].first, -1);
  EXPECT_EQ(d.sink.chunks[0].end, -1);
  EXPECT_EQ(d.sink.chunks[1].first, 1000);
  // Two times fell into this chunk: the first stays as its start, and the end is the later one
  // plus 1.
  EXPECT_EQ(d.sink.chunks[1].end, 5001);
  // No time was set for this chunk, so it repeats the stamps of the chunk before.
  EXPECT_EQ(d.sink.chunks[2].first, 1000);
  EXPECT_EQ(d.sink.chunks[2].end, 5001);
  EXPECT_EQ(d.sink.chunks[3].first, 9000);
  EXPECT_EQ(d.sink.chunks[3].end, 9001);
}

// Random codes in stretches of up to 300, with time stamps, alignment and
// flushes between them, either through PutBits or through a register copy
// of the writer. (One callback destination at a time: they share a buffer.)
std::vector<Chunk> WriteStretches(bool inline_codes) {
  CallbackDest d;
  std::mt19937 rng(11);
  uint64_t bits = 0;
  for (int round = 0; round < 4000; ++round) {
    const int codes = 1 + (int)(rng() % 300);
    std::vector<std::pair<uint32_t, uint32_t>> seq;
    for (int i = 0; i < codes; ++i) {
      const uint32_t n = 1 + rng() % 32;
      // The mask is built in 64 bits because n can be 32, and shifting a 32-bit 1 that far is
      // undefined.
      seq.push_back({(uint32_t)rng() & (uint32_t)((1ull << n) - 1), n});
      bits += n;
    }
    if (inline_codes) {
      // The stretch lives in this block alone, so it has ended before GetBitCount, SetTime or a
      // flush turns to the writer itself.
      CBitStretch st(d.dst);
      for (auto &c : seq) PutCode(st.b, c.first, c.second);
    } else {
      for (auto &c : seq) d.dst->PutBits(c.first, (int)c.second);
    }
    EXPECT_EQ(d.dst->GetBitCount(), bits);
    // These draws are made in each round whichever way the codes were written, so both runs see
    // the same sequence from the one seed.
    if (rng() % 7 == 0) d.dst->SetTime((int64_t)round * 40000);
    if (rng() % 5 == 0) d.dst->AlignBits();
    if (rng() % 900 == 0) d.dst->FlushBits();
    // Alignment and flushing can add padding bits, so the expected count is taken up again from
    // the writer.
    bits = d.dst->GetBitCount();
  }
  d.dst->FlushBits();
  return d.sink.chunks;
}

// The macroblock coder writes through a register copy of the writer: the
// same codes that way give the same chunks, with the same sizes and time
// stamps, as through PutBits, also where a stretch fills a buffer.
TEST(BitWriter, InlineStretchesMatchPutBits) {
  const std::vector<Chunk> a = WriteStretches(false), b = WriteStretches(true);
  // About 4000 x 150 codes of 16.5 bits on average make 1.2 MB, or some 19 full buffers; the
  // random flushes add a few more. This proves that stretches did cross buffer ends.
  ASSERT_GT(a.size(), 20u);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].bytes, b[i].bytes) << i;
    EXPECT_EQ(a[i].first, b[i].first) << i;
    EXPECT_EQ(a[i].end, b[i].end) << i;
  }
  // Without a destination the bits go nowhere.
  CBitStretch none(nullptr);
  for (int i = 0; i < 100000; ++i) PutCode(none.b, 0x5A5A, 16);
}

TEST(Destinations, FactoryAndSubtypes) {
  tu::TempDir dir;
  const std::string name = dir.file("x.m2v");
  // With both flags set, the factory picks the file destination.
  t_DestDesc both{0x11, 0x6e, name.c_str()};
  CVdst *d = CreateVdst(&both);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(dynamic_cast<CVdstfile *>(d), nullptr);
  EXPECT_EQ(d->Open(&both), 0);
  d->Close();
  delete d;
  t_DestDesc none{0, 0x6e, nullptr};
  EXPECT_EQ(CreateVdst(&none), nullptr);
  EXPECT_EQ(CreateVdst(nullptr), nullptr);
  // The factory looks at the flag and still makes an object for 0x70; it is Open that refuses the
  // subtype, so the object has to be deleted here.
  t_DestDesc bad{0x1, 0x70, name.c_str()};
  d = CreateVdst(&bad);
  EXPECT_EQ(d->Open(&bad), -1);
  delete d;
  t_OutputCallback cb{nullptr, 0, Collect, 0};
  t_DestDesc badcb{0x10, 0x70, &cb};
  d = CreateVdst(&badcb);
  EXPECT_NE(dynamic_cast<CVdstds *>(d), nullptr);
  EXPECT_EQ(d->Open(&badcb), -1);
  delete d;
  // The other kind's flag is refused by Open.
  CVdstds ds;
  EXPECT_EQ(ds.Open(&bad), -1);
  CVdstfile fd;
  EXPECT_EQ(fd.Open(&badcb), -1);
}

// Writes the same pseudo-random bit sequence through any destination.
void WriteRandomBits(CVdst *d, unsigned seed, int count) {
  std::mt19937 rng(seed);
  d->InitBits();
  for (int i = 0; i < count; ++i) {
    const int n = (int)(16 + rng() % 17);
    // The value is not cut to n bits, so stray bits above the width go in as well, and both
    // destinations have to treat them alike.
    d->PutBits((uint32_t)rng(), n);
    if (i % 1000 == 999) d->AlignBits();
    if (i % 500000 == 499999) d->FlushBits();
    if (i == 7) d->PutBits(0, 0);
    if (i == 9) d->PutBits(0xFFFFFFFF, 32);
  }
  d->FlushBits();
}

TEST(Destinations, FileAndCallbackAreByteIdentical) {
  tu::TempDir dir;
  const std::string name = dir.file("bits.m2v");
  ::umask(022);
  t_DestDesc fdesc{0x1, 0x6f, name.c_str()};
  CVdst *f = CreateVdst(&fdesc);
  ASSERT_EQ(f->Open(&fdesc), 0);
  // 1.5 million codes of 16 to 32 bits, 24 on average, come to about 4.5 MB.
  WriteRandomBits(f, 7, 1500000);
  f->Close();
  delete f;
  CallbackDest c;
  WriteRandomBits(c.dst, 7, 1500000);
  const Bytes file = tu::ReadFile(name);
  EXPECT_GT(file.size(), 4000000u); // more than one file buffer
  EXPECT_EQ(file, c.sink.all());
  for (auto &ch : c.sink.chunks) {
    EXPECT_LE(ch.bytes.size(), 65536u);
    EXPECT_EQ(ch.bytes.size() % 4, 0u);
  }
  struct stat st;
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  // The umask set above makes the expected mode independent of the user's own setting.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

long g_calls = 0;
long ShortWriter(int fd, const void *buf, unsigned long len) {
  ++g_calls;
  // Each third call is interrupted before writing anything; the others take at most 1000 bytes, so
  // the caller must both retry and advance.
  if (g_calls % 3 == 0) {
    errno = EINTR;
    return -1;
  }
  return (long)::write(fd, buf, len > 1000 ? 1000 : len);
}
long FailingWriter(int, const void *, unsigned long) {
  errno = EIO;
  return -1;
}

TEST(Destinations, ShortWritesAreRetriedAndFailuresReported) {
  tu::TempDir dir;
  const std::string name = dir.file("short.m2v");
  t_DestDesc fdesc{0x1, 0x6e, name.c_str()};
  CVdstfile f;
  ASSERT_EQ(f.Open(&fdesc), 0);
  VdstfileSetWriteRoutine(ShortWriter);
  f.InitBits();
  // The odd multiplier gives each i a different word, so a block lost, repeated or misplaced by
  // the retries shows up below.
  for (int i = 0; i < 5000; ++i) f.PutBits((uint32_t)i * 2654435761u, 32);
  EXPECT_EQ(f.FlushBits(), 0);
  EXPECT_EQ(f.WriteFailures(), 0u);
  f.Close();
  // The routine is set for all file destinations at once, so it must be put back before another
  // test writes.
  VdstfileSetWriteRoutine(nullptr);
  const Bytes got = tu::ReadFile(name);
  ASSERT_EQ(got.size(), 20000u);
  for (int i = 0; i < 5000; ++i) {
    const uint32_t v = (uint32_t)i * 2654435761u;
    ASSERT_EQ(got[4 * i], (uint8_t)(v >> 24));
    ASSERT_EQ(got[4 * i + 3], (uint8_t)v);
  }

  CVdstfile g;
  t_DestDesc gdesc{0x1, 0x6e, dir.file("fail.m2v").c_str()};
  const std::string gname = dir.file("fail.m2v");
  gdesc.target = gname.c_str();
  ASSERT_EQ(g.Open(&gdesc), 0);
  VdstfileSetWriteRoutine(FailingWriter);
  g.InitBits();
  g.PutBits(1, 32);
  testing::internal::CaptureStderr();
  // The failure shows in three ways: a negative result, the object's counter, and a message on
  // stderr.
  EXPECT_LT(g.FlushBits(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  VdstfileSetWriteRoutine(nullptr);
  EXPECT_EQ(g.WriteFailures(), 1u);
  EXPECT_NE(err.find("VDSTFILE: Write File Failed!"), std::string::npos);
  g.Close();
}

TEST(Destinations, FileThatCannotBeCreated) {
  // The parent folder is missing, so creation fails even for a user whom permissions do not stop.
  const char *name = "/nonexistent-folder-brastel/x.m2v";
  t_DestDesc desc{0x1, 0x6e, name};
  CVdstfile f;
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.Open(&desc), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(std::string("VDSTFILE: Create File ") + name + " Failed!\n"), std::string::npos);
  EXPECT_EQ(f.Close(), 0);
  // Writing into it loses the bits quietly.
  f.InitBits();
  f.PutBits(1, 32);
  EXPECT_EQ(f.FlushBits(), 0);
}
} // namespace
