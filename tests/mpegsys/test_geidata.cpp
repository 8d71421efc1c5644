// Data blocks, control records and the file writer stage.
#include "mpegsys/GEIdata.h"
#include "tests/support/testutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace {

// A next stage that keeps what it was given and answers as told.
class Recorder : public IGEIinput {
public:
  int32_t Input(CGEIdata *d) override {
    // The pointer serves only for identity checks. A caller may refill the same block for its next
    // call, so the bytes are copied separately.
    blocks.push_back(d);
    bytes.insert(bytes.end(), d->data, d->data + d->length);
    return input_result;
  }
  int32_t Control(CGEIcontrol *c) override {
    codes.push_back(c->code);
    return control_result;
  }
  std::vector<CGEIdata *> blocks;
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> codes;
  // Handed back unchanged, so a test can tell a forwarded result from one the writer made itself.
  int32_t input_result = 0, control_result = 0;
};

TEST(GEIdata, FreshBlockAndReset) {
  CGEIdata d;
  EXPECT_EQ(d.data, nullptr);
  EXPECT_FALSE(d.owns);
  EXPECT_EQ(d.size, 0u);
  EXPECT_EQ(d.control, 1u);
  EXPECT_EQ(sizeof d.au_count, 9u);

  ASSERT_EQ(d.Alloc(2048), 0);
  uint8_t *payload = d.data;
  // The fields checked below get nonzero values first, so a zero afterwards can only come from
  // Reset.
  d.pts = 1; d.dts = 2; d.scr = 3; d.ptm = 4; d.stream_id = 0xE0; d.substream_id = 0x80;
  d.length = 2048; d.flags = 0x3F; d.control = 8; d.used = 100; d.first_au = 5;
  d.frame_number = 6;
  for (int i = 0; i < 9; ++i) d.au_count[i] = static_cast<uint8_t>(i + 1);
  d.au_bytes[0] = 77;
  d.au_time[0] = 88;
  d.Reset();
  EXPECT_EQ(d.pts, 0u); EXPECT_EQ(d.dts, 0u); EXPECT_EQ(d.scr, 0u);
  EXPECT_EQ(d.stream_id, 0u); EXPECT_EQ(d.substream_id, 0u); EXPECT_EQ(d.length, 0u);
  EXPECT_EQ(d.flags, 0u); EXPECT_EQ(d.used, 0u); EXPECT_EQ(d.first_au, 0u);
  EXPECT_EQ(d.frame_number, 0u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(d.au_count[i], 0u) << i;
  // Control goes back to 1, the value of a fresh block, and not to zero like its neighbours.
  EXPECT_EQ(d.control, 1u);
  // Untouched by a reset: ptm, the payload and the two tables.
  EXPECT_EQ(d.ptm, 4u);
  // The same pointer, size and ownership remain, so a block can be refilled after a reset without
  // another Alloc.
  EXPECT_EQ(d.data, payload);
  EXPECT_EQ(d.size, 2048u);
  EXPECT_TRUE(d.owns);
  EXPECT_EQ(d.au_bytes[0], 77u);
  EXPECT_EQ(d.au_time[0], 88u);
}

TEST(GEIdata, AllocRules) {
  CGEIdata d;
  ASSERT_EQ(d.Alloc(100), 0);
  EXPECT_TRUE(d.owns);
  EXPECT_EQ(d.size, 100u);
  memset(d.data, 1, 100);
  ASSERT_EQ(d.Alloc(100), 0); // same size again: freed and allocated anew
  EXPECT_TRUE(d.owns);
  memset(d.data, 2, 100);
  // A size of zero acts as a release: it reports success but leaves no pointer, no ownership and
  // size 0.
  ASSERT_EQ(d.Alloc(0), 0);
  EXPECT_EQ(d.data, nullptr);
  EXPECT_FALSE(d.owns);
  EXPECT_EQ(d.size, 0u);
  // A foreign payload is never freed.
  uint8_t mine[16];
  d.data = mine;
  d.size = 16;
  d.owns = false;
  // The array lives on the stack, so Free may only drop the pointer here; owns = false is what
  // tells it so.
  d.Free();
  EXPECT_EQ(d.data, nullptr);
  // A failed allocation is reported and leaves no payload.
  if (sizeof(void *) == 4) {
    // 4 GiB cannot exist in a 32-bit address space.
    EXPECT_EQ(d.Alloc(0xFFFFFFFFu), -1);
    EXPECT_EQ(d.data, nullptr);
    EXPECT_FALSE(d.owns);
    EXPECT_EQ(d.size, 0u);
  }
  // Init forgets without freeing.
  CGEIdata e;
  e.data = mine;
  e.owns = false;
  e.stream_id = 0xC0;
  // The pointer set above is not reused: the block ends up owning a new 64-byte payload, with its
  // stream id cleared.
  e.Init(64);
  EXPECT_NE(e.data, nullptr);
  EXPECT_NE(e.data, mine);
  EXPECT_TRUE(e.owns);
  EXPECT_EQ(e.size, 64u);
  EXPECT_EQ(e.stream_id, 0u);
}

TEST(GEIdata, CopyIntoAnotherBlock) {
  CGEIdata src;
  ASSERT_EQ(src.Alloc(2048), 0);
  // Since 13 is odd, the pattern runs through all 256 byte values before it repeats, so a copy
  // shifted by a few bytes would fail the comparison.
  for (uint32_t i = 0; i < 2048; ++i) src.data[i] = static_cast<uint8_t>(i * 13);
  src.stream_id = 0xBF; src.substream_id = 1; src.pts = 111; src.dts = 222; src.scr = 333;
  src.ptm = 444; src.length = 2048; src.flags = 0x10; src.control = 2; src.used = 2048;
  src.first_au = 9; src.frame_number = 3;
  for (int i = 0; i < 9; ++i) src.au_count[i] = static_cast<uint8_t>(10 + i);
  src.au_bytes[0] = 5;
  src.au_time[0] = 6;

  CGEIdata dst;
  ASSERT_EQ(dst.Alloc(100), 0); // another size: reallocated to the source's
  // Assignment is a deep copy. The pointers must differ, because each block owns its payload and
  // would otherwise share it with the other.
  dst = src;
  EXPECT_EQ(dst.size, 2048u);
  ASSERT_NE(dst.data, nullptr);
  EXPECT_NE(dst.data, src.data);
  EXPECT_EQ(memcmp(dst.data, src.data, 2048), 0);
  EXPECT_EQ(dst.stream_id, 0xBFu); EXPECT_EQ(dst.substream_id, 1u);
  EXPECT_EQ(dst.pts, 111u); EXPECT_EQ(dst.dts, 222u); EXPECT_EQ(dst.length, 2048u);
  EXPECT_EQ(dst.flags, 0x10u); EXPECT_EQ(dst.control, 2u); EXPECT_EQ(dst.used, 2048u);
  EXPECT_EQ(dst.first_au, 9u); EXPECT_EQ(dst.frame_number, 3u);
  EXPECT_EQ(memcmp(dst.au_count, src.au_count, 9), 0);
  // Not copied: scr, ptm and the two tables.
  EXPECT_EQ(dst.scr, 0u);
  EXPECT_EQ(dst.ptm, 0u);
  EXPECT_EQ(dst.au_bytes[0], 0u);
  EXPECT_EQ(dst.au_time[0], 0u);
  // A source without payload leaves the target without one.
  CGEIdata empty;
  // The target gives up its 2048 bytes here instead of keeping stale data from the previous copy.
  dst = empty;
  EXPECT_EQ(dst.data, nullptr);
  EXPECT_EQ(dst.size, 0u);
}

TEST(GEIcontrol, CodesAndSetter) {
  CGEIcontrol c(GEI_CTRL_EOS);
  EXPECT_EQ(c.code, 8u);
  c.Set(GEI_CTRL_QUIT);
  EXPECT_EQ(c.Get(), 0x20u);
  EXPECT_EQ(CGEIcontrol().code, 1u);
  // The codes are bits that can be combined: 0x16 is 0x10 + 4 + 2, which leaves out EOS at 8 and
  // QUIT at 0x20.
  EXPECT_EQ(GEI_CTRL_FLUSH | GEI_CTRL_END_FLUSH | GEI_CTRL_CLEAR_EOS, 0x16u);
}

TEST(GEIfilewriter, WritesBlocksByteForByteWithMode0644) {
  tu::TempDir dir;
  std::string path = dir.file("out.mpg");
  // If the writer appended, these 25 bytes would stand before the first block and the final
  // comparison would fail.
  tu::WriteFile(path, "old contents that must go", 25);
  mode_t old_mask = umask(0); // show the mode the writer asks for
  Recorder next;
  CGEIfilewriter *w = new CGEIfilewriter(path.c_str(), &next);
  // The mask belongs to the whole process, so it is restored before any ASSERT can leave the test
  // early.
  umask(old_mask);
  EXPECT_EQ(w->GetNext(), &next);
  std::vector<uint8_t> expect;
  CGEIdata pack;
  ASSERT_EQ(pack.Alloc(2048), 0);
  for (int n = 0; n < 5; ++n) {
    // Block 3 is short while its payload stays at 2048 bytes, which shows that length decides what
    // is written. The file must hold 4 * 2048 + 100 = 8292 bytes.
    uint32_t len = n == 3 ? 100 : 2048;
    // The n * 31 term gives each block a different first byte, so blocks written out of order
    // would be noticed.
    for (uint32_t i = 0; i < len; ++i) pack.data[i] = static_cast<uint8_t>(n * 31 + i * 7);
    pack.length = len;
    expect.insert(expect.end(), pack.data, pack.data + len);
    EXPECT_EQ(w->Input(&pack), 0);
  }
  // The next stage saw the same blocks in order.
  ASSERT_EQ(next.blocks.size(), 5u);
  // The next stage receives the caller's own block, not a copy.
  EXPECT_EQ(next.blocks[0], &pack);
  EXPECT_EQ(next.bytes, expect);
  EXPECT_FALSE(w->WriteFailed());
  delete w; // closes the file
  EXPECT_EQ(tu::ReadFile(path), expect);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(GEIfilewriter, ReturnsWhatTheNextStageReturns) {
  Recorder next;
  CGEIfilewriter w(nullptr, nullptr);
  EXPECT_EQ(w.GetNext(), nullptr);
  EXPECT_EQ(w.SetNext(&next), 0);
  CGEIdata d;
  d.Alloc(4);
  d.length = 4;
  CGEIcontrol c(GEI_CTRL_FLUSH);
  // Input and Control get opposite signs, so mixed-up results show: for r = -5, Input must return
  // -5 and Control 5. Positive values must pass through as well as errors.
  for (int32_t r : {0, 1, -1, -5, 12345}) {
    next.input_result = r;
    next.control_result = -r;
    EXPECT_EQ(w.Input(&d), r);
    EXPECT_EQ(w.Control(&c), -r);
  }
  EXPECT_EQ(next.codes.size(), 5u);
  EXPECT_EQ(next.codes[0], 2u);
}

TEST(GEIfilewriter, WithoutFileOrNextAcceptsEverything) {
  CGEIfilewriter w(nullptr, nullptr);
  CGEIdata d;
  d.Alloc(10);
  d.length = 10;
  CGEIcontrol c(GEI_CTRL_EOS);
  EXPECT_EQ(w.Input(&d), 0);
  EXPECT_EQ(w.Control(&c), 0);
  CGEIdata empty;
  // A block with neither payload nor length is accepted too.
  EXPECT_EQ(w.Input(&empty), 0);
  // Closing with nothing open and opening a null path both count as success, so callers need no
  // check beforehand.
  EXPECT_EQ(w.CloseFile(), 0);
  EXPECT_EQ(w.OpenFile(nullptr), 0);
}

TEST(GEIfilewriter, FileThatCannotBeCreated) {
  tu::TempDir dir;
  Recorder next;
  // A result of 3 can only come from the next stage, so seeing it below proves that the block was
  // forwarded despite the failed open.
  next.input_result = 3;
  CGEIfilewriter w(nullptr, &next);
  EXPECT_EQ(w.OpenFile(dir.file("no/such/dir/out.mpg").c_str()), -1);
  CGEIdata d;
  d.Alloc(8);
  d.length = 8;
  EXPECT_EQ(w.Input(&d), 3); // blocks still go on
  EXPECT_EQ(next.blocks.size(), 1u);
  // Reopening on a good name works, and the old file is closed first.
  std::string a = dir.file("a"), b = dir.file("b");
  EXPECT_EQ(w.OpenFile(a.c_str()), 0);
  memcpy(d.data, "AAAAAAAA", 8);
  w.Input(&d);
  // No CloseFile comes before this call, so OpenFile itself has to finish the first file. Each
  // file must end up with only its own eight letters.
  EXPECT_EQ(w.OpenFile(b.c_str()), 0);
  memcpy(d.data, "BBBBBBBB", 8);
  w.Input(&d);
  // The writer lives until the end of the test, so the second file is closed by hand before it is
  // read back.
  w.CloseFile();
  EXPECT_EQ(tu::ReadFile(a), std::vector<uint8_t>(8, 'A'));
  EXPECT_EQ(tu::ReadFile(b), std::vector<uint8_t>(8, 'B'));
}

TEST(GEIfilewriter, LengthBeyondOwnedPayloadIsClamped) {
  tu::TempDir dir;
  std::string path = dir.file("c");
  {
    // The inner scope destroys the writer, and so closes the file, before the contents are
    // checked.
    CGEIfilewriter w(path.c_str(), nullptr);
    CGEIdata d;
    d.Alloc(16);
    memset(d.data, 'z', 16);
    d.length = 1000; // more than the block holds
    EXPECT_EQ(w.Input(&d), 0);
    // Cutting 1000 bytes down to the 16 owned counts as a failed write although Input returned 0.
    // A caller learns of the loss only by asking WriteFailed.
    EXPECT_TRUE(w.WriteFailed());
  }
  EXPECT_EQ(tu::ReadFile(path), std::vector<uint8_t>(16, 'z'));
}

} // namespace
