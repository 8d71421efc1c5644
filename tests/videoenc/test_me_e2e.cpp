// End to end with motion: panning, zooming and cut clips coded as IBBP and
// judged by two decoders; skipped and intra macroblocks where the content
// asks for them; PSNR against zero motion; no drift between our
// reconstruction and a decoder's.
// judge: ffmpeg mpeg2dec
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/videoenc/me_harness.h"

using namespace mh;

namespace {
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSeconds = 2; // the sanitizer build keeps its clips short
#else
constexpr int kSeconds = 10;
#endif
constexpr int kFrames = 25 * kSeconds;

Clip Pan() {
  return {"pan", "-loop 1 -framerate 25 -i " + tu::Q(GetStills().a),
          "[0:v]crop=720:576:x='40+t*32':y='20+t*13',noise=alls=6:allf=t,format=yuv420p[v]"};
}
Clip Zoom() {
  return {"zoom", "-loop 1 -framerate 25 -i " + tu::Q(GetStills().a),
          "[0:v]scale=1440:1152,zoompan=z='1+0.003*on':x='iw/2-(iw/zoom/2)':y='ih/2-(ih/zoom/2)':d=1:s=720x576:fps=25,"
          "format=yuv420p[v]"};
}
Clip Cut() {
  return {"cut", "-loop 1 -framerate 25 -i " + tu::Q(GetStills().a) + " -loop 1 -framerate 25 -i " + tu::Q(GetStills().b),
          "[0:v]crop=720:576:x='40+t*32':y=20,trim=end_frame=" + std::to_string(kFrames / 2 + 1) +
              ",setpts=PTS-STARTPTS[p];[1:v]crop=720:576:x=100:y='30+t*20',trim=end_frame=" +
              std::to_string(kFrames - kFrames / 2 - 1) + ",setpts=PTS-STARTPTS[q];[p][q]concat=n=2,format=yuv420p[v]",
          kFrames / 2};
}
Clip Still() {
  return {"still", "-loop 1 -framerate 25 -i " + tu::Q(GetStills().a), "[0:v]crop=720:576:x=40:y=20,format=yuv420p[v]"};
}

// Average luminance PSNR of our stream against the clip, by ffmpeg's filter.
double Psnr(const Clip &clip, const std::string &path, int frames) {
  std::string out;
  tu::Run("ffmpeg -v info -f mpegvideo -i " + tu::Q(path) + " " + clip.inputs + " -filter_complex \"" +
              [&] {
                std::string g = clip.graph;
                // Shift the clip's input labels by one: input 0 is our stream.
                for (int k = 1; k >= 0; --k) {
                  const std::string from = "[" + std::to_string(k) + ":v]", to = "[" + std::to_string(k + 1) + ":v]";
                  for (size_t p = g.find(from); p != std::string::npos; p = g.find(from, p + to.size()))
                    g.replace(p, from.size(), to);
                }
                return g;
              }() +
              ";[0:v]settb=1/25,setpts=N[a];[v]settb=1/25,setpts=N[b];[a][b]psnr\" -frames:v " + std::to_string(frames) + " -f null - 2>&1",
          &out);
  const size_t p = out.find("PSNR y:");
  if (p == std::string::npos) std::printf("psnr run said: %s\n", out.c_str());
  return p == std::string::npos ? 0.0 : std::atof(out.c_str() + p + 7);
}
} // namespace

// One clip per case, so that each names itself and the three run side by side.
class MotionClips : public testing::TestWithParam<const char *> {};

TEST_P(MotionClips, IbbpDecodesCleanlyAndBeatsZeroMotion) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("mpeg2dec");
  tu::TempDir dir;
  const std::string name = GetParam();
  const Clip clip = name == "pan" ? Pan() : name == "zoom" ? Zoom() : Cut();
  ASSERT_EQ(name, clip.name);
  const std::string path = dir.file(name + ".m2v");
  Seen seen;
  ASSERT_TRUE(Encode(clip, path, Options(kFrames), &seen));
  std::string why;
  EXPECT_TRUE(DecodesCleanly(path, &why)) << why;
  // Flat areas and the still centre of the zoom keep the zero vector
  // without compensation; the panned picture moves everywhere.
  const bool pan = name == "pan";
  for (int t = 1; t <= 3; ++t)
    std::printf("%s type %d: %d macroblocks, %d skipped, %d intra, %d compensated\n", clip.name, t, seen.mbs[t],
                seen.skipped[t], seen.intra[t], seen.compensated[t]);
  EXPECT_GT(seen.compensated[P_TYPE], seen.mbs[P_TYPE] / (pan ? 2 : 10));
  EXPECT_GT(seen.compensated[B_TYPE], seen.mbs[B_TYPE] / (pan ? 2 : 10));
  if (name == "cut") {
    std::printf("cut: %d intra macroblocks in the first P picture after the cut\n", seen.intra_in_p_after_cut);
    EXPECT_GT(seen.intra_in_p_after_cut, C::mb_width * 2);
  }
  if (pan) {
    const double moving = Psnr(clip, path, kFrames);
    Options zero(kFrames);
    zero.range = 0;
    Seen z;
    const std::string zpath = dir.file("pan-zero.m2v");
    ASSERT_TRUE(Encode(clip, zpath, zero, &z));
    const double still = Psnr(clip, zpath, kFrames);
    std::printf("pan PSNR %.2f dB with motion, %.2f dB with zero motion\n", moving, still);
    EXPECT_GT(moving, still + 1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Clips, MotionClips, testing::Values("pan", "zoom", "cut"),
                         [](const testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

TEST(MotionEndToEnd, StaticContentIsSkipped) {
  REQUIRE_TOOL("ffmpeg");
  tu::TempDir dir;
  Seen seen;
  Options o(25);
  ASSERT_TRUE(Encode(Still(), dir.file("still.m2v"), o, &seen));
  for (int t = 1; t <= 3; ++t)
    std::printf("type %d: %d macroblocks, %d skipped, %d intra, %d compensated\n", t, seen.mbs[t], seen.skipped[t],
                seen.intra[t], seen.compensated[t]);
  // Residue of the first I picture is still being refined at this rate, so
  // not every macroblock skips; a good share of them does.
  EXPECT_GT(seen.skipped[P_TYPE], 0);
  EXPECT_GT(seen.skipped[B_TYPE], seen.mbs[B_TYPE] / 10);
  EXPECT_EQ(seen.intra[P_TYPE] + seen.intra[B_TYPE], 0);
  std::string why;
  EXPECT_TRUE(DecodesCleanly(dir.file("still.m2v"), &why)) << why;
}

// The plain path's reconstruction equals what a decoder makes of the
// stream, picture by picture through a GOP, within the tolerance of the
// inverse transform, and the difference does not grow.
TEST(MotionEndToEnd, NoDriftAgainstTheDecoderOnThePlainPath) {
  REQUIRE_TOOL("ffmpeg");
  tu::TempDir dir;
  Seen seen;
  Options o(16);
  o.plain = true;
  o.capture = true;
  ASSERT_TRUE(Encode(Pan(), dir.file("drift.m2v"), o, &seen));
  auto dec = DecodeRaw(dir.file("drift.m2v"));
  ASSERT_EQ(dec.size(), kFrameBytes * o.frames);
  ASSERT_GE(seen.recon.size(), 4u);
  int worst_first = -1, worst_last = 0;
  for (auto &r : seen.recon) {
    const int worst = LargestDifference(dec, r.first, r.second);
    std::printf("picture %d: largest difference %d\n", r.first, worst);
    EXPECT_LE(worst, 2) << "picture " << r.first;
    if (worst_first < 0) worst_first = worst;
    worst_last = worst;
  }
  EXPECT_LE(worst_last, std::max(worst_first, 2));
}
