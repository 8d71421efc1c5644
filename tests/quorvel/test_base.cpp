// The effect base: factory, formats, padding and the calling contract.
#include "qtest.h"
#include "platform/cpucheck.h"
#include "platform/settings.h"
#include "tests/support/testutil.h"

#include <gtest/gtest.h>

namespace {

// Covers what the two effects, types 11 and 13, share through their base class: creation, format
// checks, row padding, the order of calls and the choice of kernels. An effect starts without a
// format and must be given a format and then parameters before Process works. Return codes carry
// the contract: -1 stands for a missing or unknown format and -2 for a bad value, missing
// parameters or a null source. A refused call leaves the earlier configuration in force, which
// several tests confirm by reading it back.
TEST(QuorvelFactory, TypesAndStatus) {
  for (int t : {12, 0, -1, 10, 14})
    EXPECT_EQ(CBaseQuorvel::CreateQuorvel(static_cast<QuorvelType>(t)), nullptr) << t;
  for (int t : {11, 13}) {
    auto e = qt::Make(t);
    ASSERT_TRUE(e) << t;
    EXPECT_EQ(e->QueryStatus(), 1);
    // Each variable starts at a value other than the expected one, so a getter that writes nothing
    // is noticed.
    int32_t f = 0, w = 1, h = 1, a = 0;
    e->GetFormat(&f, &w, &h, &a);
    EXPECT_EQ(f, -1);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(a, 1);
    e->GetDstAlign(&a);
    EXPECT_EQ(a, 1);
  }
  EXPECT_NE(dynamic_cast<CNonlinearStretchEffect *>(qt::Make(11).get()), nullptr);
  EXPECT_NE(dynamic_cast<CAdaptiveToneEffect *>(qt::Make(13).get()), nullptr);
  // Destroying null must do nothing.
  CBaseQuorvel::Destroy(nullptr);
}

// A format to refuse and the code expected: -1 when the format itself is unknown, -2 when a
// dimension or the alignment is wrong.
struct RefusedCase {
  uint32_t format;
  int32_t w, h, align;
  int rc;
};

class QuorvelRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(QuorvelRefused, LeavesConfigurationAlone) {
  const RefusedCase c = GetParam();
  for (int t : {11, 13}) {
    auto e = qt::Make(t);
    // A valid format goes in first, so there is something a refused call could damage.
    ASSERT_EQ(e->SetFormat(PixRGB24, 100, 50, 16), 0);
    EXPECT_EQ(e->SetFormat(c.format, c.w, c.h, c.align), c.rc);
    int32_t f, w, h, a, l, ch;
    e->GetFormat(&f, &w, &h, &a);
    EXPECT_EQ(f, PixRGB24);
    EXPECT_EQ(w, 100);
    EXPECT_EQ(h, 50);
    EXPECT_EQ(a, 16);
    // The padding is checked besides the stored fields: an RGB24 row of 100 pixels has 300 bytes,
    // and the next multiple of 16 is 304, hence 4.
    ASSERT_EQ(e->ComputePadding(16, 100, &l, &ch), 0);
    EXPECT_EQ(l, 4);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuorvelRefused,
    ::testing::Values(RefusedCase{10, 720, 480, 1, -1}, RefusedCase{0xFFFFFFFFu, 720, 480, 1, -1},
                      RefusedCase{4, 720, -1, 1, -2}, RefusedCase{4, 720, 480, 0, -2},
                      RefusedCase{4, -2, 480, 1, -2}, RefusedCase{4, 720, 480, -4, -2},
                      // Wider than the tables.
                      RefusedCase{2, 1921, 480, 1, -2}, RefusedCase{4, 1922, 1080, 1, -2},
                      RefusedCase{7, 4096, 2160, 1, -2},
                      // Half chroma samples.
                      RefusedCase{4, 721, 480, 1, -2}, RefusedCase{7, 720, 481, 1, -2}));

// The limit is 1920 pixels in width; a height of 1081 passes. Odd sizes are accepted for RGB24
// because its pixels share no chroma samples.
TEST(QuorvelFormat, WidestAccepted) {
  for (int t : {11, 13}) {
    auto e = qt::Make(t);
    EXPECT_EQ(e->SetFormat(PixI420, 1920, 1080, 1), 0);
    EXPECT_EQ(e->SetFormat(PixRGB24, 1919, 1081, 1), 0);
  }
}

// Padding is in bytes per row, and the result is 1 when neither plane needs any, otherwise 0. For
// YV12 with width 100 and alignment 16, luma goes from 100 to 112, padding 12, and the half-width
// chroma row from 50 to 64, padding 14. NV12 interleaves its chroma in a row of 100 bytes, so both
// paddings are 12. Packed formats report 0 for chroma.
struct PadCase {
  uint32_t format;
  int align, width, luma, chroma, result;
};

class QuorvelPadding : public ::testing::TestWithParam<PadCase> {};

TEST_P(QuorvelPadding, SourceAndDestination) {
  const PadCase c = GetParam();
  auto e = qt::Make(11);
  // A height of 2 is the smallest nonzero one that suits the formats with vertically halved
  // chroma.
  ASSERT_EQ(e->SetFormat(c.format, c.width, 2, c.align), 0);
  int32_t l = -1, ch = -1;
  EXPECT_EQ(e->ComputePadding(c.align, c.width, &l, &ch), c.result);
  EXPECT_EQ(l, c.luma);
  EXPECT_EQ(ch, c.chroma);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuorvelPadding,
    ::testing::Values(PadCase{PixYUY2, 16, 100, 8, 0, 0}, PadCase{PixRGB24, 16, 100, 4, 0, 0},
                      PadCase{PixYV12, 16, 100, 12, 14, 0}, PadCase{PixNV12, 16, 100, 12, 12, 0},
                      PadCase{PixRGB32, 16, 100, 0, 0, 1}, PadCase{PixI420, 16, 64, 0, 0, 1},
                      PadCase{PixI420, 4, 100, 0, 2, 0}, PadCase{PixRGB555, 1, 37 * 2, 0, 0, 1},
                      PadCase{PixNV21, 8, 6, 2, 2, 0}, PadCase{PixUYVY, 64, 720, 32, 0, 0}));

TEST(QuorvelPadding, FormatChangeAndDestination) {
  auto e = qt::Make(13);
  ASSERT_EQ(e->SetFormat(PixRGB24, 100, 2, 16), 0);
  int32_t l, c;
  e->ComputePadding(16, 100, &l, &c);
  EXPECT_EQ(l, 4);
  // A row of 400 bytes is already a multiple of 16, so the 4 from the previous format must not
  // linger.
  ASSERT_EQ(e->SetFormat(PixRGB32, 100, 2, 16), 0);
  e->ComputePadding(16, 100, &l, &c);
  EXPECT_EQ(l, 0);
  // The source padding follows: a frame laid out with padding 0 is read so.
  ASSERT_EQ(e->SetFormat(PixRGB24, 100, 2, 1), 0);
  EXPECT_EQ(e->SetDstAlign(8), 0);
  // The two refused values must leave the 8 in place.
  EXPECT_EQ(e->SetDstAlign(0), -2);
  EXPECT_EQ(e->SetDstAlign(-8), -2);
  int32_t a;
  e->GetDstAlign(&a);
  EXPECT_EQ(a, 8);
  // Destination padding 4 (300 bytes to a multiple of 8): the copy of a
  // two-row RGB24 frame puts the second row at 304.
  EffectParams p = {{100, 0, 0}};
  ASSERT_EQ(e->SetParams(&p), 0);
  // The source has two rows of 300 bytes with no gap. The destination needs 300 + 4 + 300 = 604,
  // as nothing follows the last row.
  std::vector<uint8_t> src(600), dst(604, 0xEE);
  for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(e->Process(dst.data(), src.data()), 0);
  EXPECT_EQ(0, memcmp(dst.data(), src.data(), 300));
  EXPECT_EQ(0, memcmp(dst.data() + 304, src.data() + 300, 300));
  // The gap between the rows belongs to the caller, so the fill value must survive there.
  EXPECT_EQ(dst[300], 0xEE);
  EXPECT_EQ(dst[303], 0xEE);
}

TEST(QuorvelPadding, FormatOutsideTableAndBadAlignment) {
  auto e = qt::Make(13);
  // 77 is a marker: a refused call must not write to the outputs.
  int32_t l = 77, c = 77;
  EXPECT_EQ(e->ComputePadding(16, 100, &l, &c), -1); // no format yet: the format comes back
  EXPECT_EQ(l, 77);
  ASSERT_EQ(e->SetFormat(PixYUY2, 100, 2, 16), 0);
  EXPECT_EQ(e->ComputePadding(0, 100, &l, &c), -2);
  EXPECT_EQ(e->ComputePadding(-3, 100, &l, &c), -2);
  EXPECT_EQ(l, 77);
}

TEST(QuorvelContract, ProcessBeforeConfiguration) {
  for (int t : {11, 13}) {
    SCOPED_TRACE(t);
    auto e = qt::Make(t);
    std::vector<uint8_t> src(720 * 480 * 2, 50), dst(src.size(), 0);
    // The checks come in order: no format gives -1, and once a format is set, missing parameters
    // give -2.
    EXPECT_EQ(e->Process(dst.data(), src.data()), -1);
    ASSERT_EQ(e->SetFormat(PixYUY2, 720, 480, 1), 0);
    EXPECT_EQ(e->Process(dst.data(), src.data()), -2);
    EffectParams p = {{100, 0, 0}};
    ASSERT_EQ(e->SetParams(&p), 0);
    EXPECT_EQ(e->Process(dst.data(), nullptr), -2);
    // The null is refused without dropping the parameters already set, so the next Process still
    // succeeds and GetParams returns 100, 0, 0.
    EXPECT_EQ(e->SetParams(nullptr), -2);
    EXPECT_EQ(e->Process(dst.data(), src.data()), 0);
    EffectParams g = {{1, 2, 3}};
    EXPECT_EQ(e->GetParams(&g), 0);
    EXPECT_EQ(g.p[0], 100u);
    EXPECT_EQ(g.p[1], 0u);
    EXPECT_EQ(g.p[2], 0u);
  }
}

// The sse2 kernels need both the MMX and the SSE2 bit; either one alone falls back to plain.
TEST(QuorvelProcessor, PlainWithoutMmxOrSse2) {
  struct Row {
    int64_t word;
    const char *kernels;
  } rows[] = {{0, "plain"}, {CPU_MMX, "plain"}, {CPU_SSE2, "plain"}, {CPU_MMX | CPU_SSE2, "sse2"}};
  for (const Row &r : rows) {
    // Must exist before the effects are built, since they choose their kernels from the processor
    // word at construction.
    CPUCheckTestOverride features(r.word);
    CNonlinearStretchEffect s;
    CAdaptiveToneEffect t;
    EXPECT_STREQ(s.Kernels()->name, r.kernels) << r.word;
    EXPECT_STREQ(t.Kernels()->name, r.kernels) << r.word;
  }
}

TEST(QuorvelProcessor, CpucheckFromTheRegistryTree) {
  // SSE2 switched off in the tree the probe reads: the plain kernels.
  tu::ScopedRegistryHome home;
  // -1 means no override. Without this a word left in force would hide the registry setting from
  // the probe.
  CPUCheckSetTestOverride(-1);
  ASSERT_EQ(SetSettingDWORD("CPUCHECK", CPUCHECK_OFF << CPUCHECK_SHIFT_SSE2), 0);
  CNonlinearStretchEffect s;
  EXPECT_STREQ(s.Kernels()->name, "plain");
  ASSERT_EQ(SetSettingDWORD("CPUCHECK", 0), 0);
  // A new effect is built after the setting changes, so that the choice is made afresh; 0 leaves
  // SSE2 to detection, so the machine must have it.
  CNonlinearStretchEffect s2;
  EXPECT_STREQ(s2.Kernels()->name, "sse2");
}

} // namespace
