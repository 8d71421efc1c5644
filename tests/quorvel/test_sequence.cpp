// Random sequences of host calls: format, size and alignment changes between
// frames, with and without new parameters. Every frame stays inside its
// buffers, and the stretch gives what a freshly configured effect gives.
#include "qtest.h"

#include <gtest/gtest.h>

namespace {

class CallSequence : public ::testing::TestWithParam<int> {};

// Keeps a shadow copy of the last accepted format, sizes, alignments and parameters next to the
// effect under test. The shadow changes only after a call has succeeded, so it can configure a
// second effect at any step.
TEST_P(CallSequence, FramesStayInsideAndMatchAFreshEffect) {
  std::mt19937 rng(GetParam());
  // Seeds 1 to 16 split evenly: odd ones drive the stretch (11), even ones the tone effect (13).
  const int type = GetParam() % 2 ? 11 : 13;
  auto e = qt::Make(type);
  const int widths[] = {2, 8, 98, 176, 352, 720};
  uint32_t format = 0;
  int w = 0, h = 0, srcAlign = 1, dstAlign = 1;
  EffectParams params = {{100, 0, 0}};
  bool formatSet = false, paramsSet = false;
  for (int step = 0; step < 60; step++) {
    switch (rng() % 4) {
    case 0: {
      const uint32_t f = rng() % 10;
      // Heights are even for the 4:2:0 formats. Width 2 can give height 0, and 8 can give 8 x 4, a
      // ratio of 2, so both return codes are accepted below.
      const int nw = widths[rng() % 6], nh = ((nw * 2 / 3) & ~1) + 2 * (int)(rng() % 8);
      const int na = 1 + (int)(rng() % 20);
      ASSERT_EQ(e->SetFormat(f, nw, nh, na), 0);
      format = f, w = nw, h = nh, srcAlign = na, formatSet = true;
      break;
    }
    case 1: {
      EffectParams p = {{(uint32_t)(rng() % 101), (uint32_t)(rng() % 101), (uint32_t)(rng() % 101)}};
      ASSERT_EQ(e->SetParams(&p), 0);
      params = p, paramsSet = true;
      break;
    }
    case 2: {
      const int a = 1 + (int)(rng() % 20);
      ASSERT_EQ(e->SetDstAlign(a), 0);
      dstAlign = a;
      break;
    }
    default: {
      if (!formatSet || !paramsSet) {
        uint8_t b[64] = {};
        // A missing format is reported before missing parameters: -1 without a format, -2 with a
        // format alone.
        EXPECT_EQ(e->Process(b, b), formatSet ? -2 : -1);
        break;
      }
      const size_t ns = qt::FrameSize(format, w, h, qt::Pad(e.get(), srcAlign, w));
      const size_t nd = qt::FrameSize(format, w, h, qt::Pad(e.get(), dstAlign, w));
      qt::Buffer src(ns, (int)(rng() % 16)), dst(nd, (int)(rng() % 16));
      qt::Fill(src.data, ns, rng);
      const int rc = e->Process(dst.data, src.data);
      ASSERT_TRUE(rc == 0 || rc == 1) << rc;
      ASSERT_TRUE(dst.Intact()) << "step " << step << " " << qt::FormatName(format) << " " << w << "x" << h;
      ASSERT_TRUE(src.Intact());
      // Only the stretch can be compared this way, because the tone effect's output also depends
      // on the luma of earlier frames.
      if (type == 11) {
        auto fresh = qt::Make(11);
        ASSERT_EQ(fresh->SetFormat(format, w, h, srcAlign), 0);
        ASSERT_EQ(fresh->SetDstAlign(dstAlign), 0);
        ASSERT_EQ(fresh->SetParams(&params), 0);
        // This buffer has shift 0 while dst has a random one, so the result must not depend on the
        // start address either.
        qt::Buffer want(nd, 0);
        memcpy(want.data, dst.data, nd); // the padding bytes as they were
        ASSERT_EQ(fresh->Process(want.data, src.data), rc);
        ASSERT_EQ(dst.bytes(), want.bytes()) << "step " << step << " " << qt::FormatName(format) << " " << w;
      }
    }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, CallSequence, ::testing::Range(1, 17));

} // namespace
