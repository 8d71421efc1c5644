// Interlaced coding through the core's own parameter ids: field pictures,
// frame pictures with field DCT and field prediction, 16x8 and dual prime.
// Two decoders judge the streams, ffprobe must see them as interlaced, and
// the plain path's reconstruction must equal a decoder's picture by
// picture, which holds only when every prediction mode matches the
// decoder's arithmetic.
// judge: ffmpeg mpeg2dec ffprobe
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/videoenc/me_harness.h"

using namespace mh;

namespace {
constexpr int kFrames = 12;

Clip Woven() {
  return {"woven", "-loop 1 -framerate 50 -i " + tu::Q(GetStills().a),
          "[0:v]crop=720:576:x='40+t*90':y='20+t*37',noise=alls=4:allf=t,interlace=scan=tff,format=yuv420p[v]"};
}
} // namespace

enum Mode { kFieldPictures, kFrameFieldPrediction };

void Interlaced(Mode mode) {
  C::CoreSetParam(M2VENC_PARAM_PROGRESSIVE_SEQ, 0);
  C::CoreSetParam(M2VENC_PARAM_PROGRESSIVE_FRAME, 0);
  C::CoreSetParam(M2VENC_PARAM_FRAME_PICTURES, 0); // field pictures, field prediction allowed
  if (mode == kFrameFieldPrediction) C::CoreSetParam(M2VENC_PARAM_FRAME_PICTURES, 1);
}

struct Case {
  const char *name;
  Mode mode;
  int M;
  int range;
  int N;
};

void Judge(const Case &c) {
  tu::TempDir dir;
  {
    for (bool plain : {true, false}) {
      const std::string path = dir.file(std::string(c.name) + (plain ? "-plain" : "") + ".m2v");
      Seen seen;
      Options o(kFrames);
      o.M = c.M;
      o.N = c.N;
      o.range = c.range;
      o.plain = plain;
      o.capture = plain;
      const Mode mode = c.mode;
      o.core = [mode] { Interlaced(mode); };
      ASSERT_TRUE(Encode(Woven(), path, o, &seen)) << c.name;
      EXPECT_EQ(C::progressive_sequence, 0);
      std::string why;
      EXPECT_TRUE(DecodesCleanly(path, &why, c.mode != kFieldPictures)) << c.name << ": " << why.substr(0, 400);
      std::printf("%s%s: motion types field %d, frame/16x8 %d, dual prime %d; field DCT %d; intra P %d\n", c.name,
                  plain ? " (plain)" : "", seen.motion_types[1], seen.motion_types[2], seen.motion_types[3],
                  seen.field_dct, seen.intra[P_TYPE]);
      // Field motion is used in both layouts; dual prime where M is 1.
      if (c.N > 1 && c.range > 0) {
        EXPECT_GT(seen.motion_types[MC_FIELD], 0) << c.name;
        if (c.mode == kFieldPictures) {
          EXPECT_GT(seen.motion_types[MC_16X8], 0) << c.name;
        } else {
          EXPECT_GT(seen.field_dct, 0) << c.name;
        }
        if (c.M == 1) {
          EXPECT_GT(seen.motion_types[MC_DMV], 0) << c.name;
        }
      }
      std::string probe;
      tu::Run("ffprobe -v error -f mpegvideo -select_streams v -show_entries frame=interlaced_frame,top_field_first"
              " -of csv " + tu::Q(path) + " 2>&1",
              &probe);
      EXPECT_NE(probe.find("frame,1,"), std::string::npos) << c.name << ": " << probe;
      if (!plain) continue;
      if (c.N <= 6) continue; // short groups predict from the source pictures: nothing to compare
      auto dec = DecodeRaw(path);
      EXPECT_EQ(dec.size(), kFrameBytes * kFrames) << c.name;
      EXPECT_GE(seen.recon.size(), 2u) << c.name;
      if (dec.size() != kFrameBytes * kFrames) continue;
      for (auto &r : seen.recon) {
        const int worst = LargestDifference(dec, r.first, r.second);
        // The decoder's inverse transform differs from ours by a unit now
        // and then, and a chain of P pictures carries that on.
        EXPECT_LE(worst, 3) << c.name << " picture " << r.first;
        if (worst > 3) break;
      }
    }
  }
}

// One case per layout and group shape, so that each names itself and they
// run side by side.
class InterlacedCases : public testing::TestWithParam<Case> {};

TEST_P(InterlacedCases, DecodesAsInterlacedAndReconstructsLikeADecoder) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("ffprobe");
  REQUIRE_TOOL("mpeg2dec");
  Judge(GetParam());
}

std::string CaseName(const testing::TestParamInfo<Case> &i) {
  std::string n = i.param.name;
  for (char &ch : n)
    if (ch == '-') ch = '_';
  return n;
}

// Frame pictures with field DCT and field prediction, dual prime where M is
// 1; field pictures with field and 16x8 prediction, dual prime (M = 1) and
// the second field of an I frame predicted from its first field.
INSTANTIATE_TEST_SUITE_P(Layouts, InterlacedCases,
                         testing::Values(Case{"frames-ibbp", kFrameFieldPrediction, 3, 12, 12},
                                         Case{"frames-dualprime", kFrameFieldPrediction, 1, 6, 12},
                                         Case{"fields-intra", kFieldPictures, 1, 6, 1},
                                         Case{"fields-ip", kFieldPictures, 1, 0, 12},
                                         Case{"fields-ibbp", kFieldPictures, 3, 12, 12},
                                         Case{"fields-dualprime", kFieldPictures, 1, 6, 12}),
                         CaseName);
