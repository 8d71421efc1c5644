// brastel-venc reads what users feed it: Y4M of any size recognised by its
// magic whatever the file is called, pipes in and out, raw planar pictures
// of odd sizes, and raw RGB top-down by default or bottom-up when told. Each
// stream is judged by ffmpeg: clean decoding, one picture out per picture
// in, and the luminance PSNR against the source (cropped to the coded size).
// judge: ffmpeg
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace {
const std::string kTool = std::string(BRASTEL_BINARY_DIR) + "/tools/brastel-venc";

struct Case {
  const char *name;
  int w, h;          // source size
  const char *make;  // ffmpeg output options for the source (after the lavfi input)
  const char *file;  // name of the source file
  const char *run;   // the tool's command; IN, OUT, TOOL are replaced
  int cw, ch;        // coded size
  double floor;      // luminance PSNR, dB
};

std::string Replace(std::string s, const std::string &from, const std::string &to) {
  for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
  return s;
}

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }
class VencInput : public ::testing::TestWithParam<Case> {};

TEST_P(VencInput, DecodesLikeTheSource) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("ffprobe");
  const Case &c = GetParam();
  tu::TempDir t;
  const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
  const std::string in = t.file(c.file), out = t.file("out.m2v"), ref = t.file("ref.y4m");
  std::string log;
  // ffmpeg keeps 4:2:0 sizes even: an odd source is cut from the next even
  // size here, its chroma planes of (w+1)/2 x (h+1)/2 as they stand.
  const bool odd = (c.w | c.h) & 1;
  const std::string even = std::to_string((c.w + 1) & ~1) + "x" + std::to_string((c.h + 1) & ~1);
  const std::string lavfi = "-f lavfi -i testsrc2=size=" + (odd ? even : size) + ":rate=25:duration=1";
  if (odd) {
    const std::string raw = t.file("even.yuv");
    ASSERT_EQ(tu::Run("ffmpeg -nostdin -v error " + lavfi + " -pix_fmt yuv420p -f rawvideo -y " + tu::Q(raw), &log), 0)
        << log;
    const std::vector<uint8_t> d = tu::ReadFile(raw);
    const int W = (c.w + 1) & ~1, H = (c.h + 1) & ~1, cw = (c.w + 1) / 2, ch = (c.h + 1) / 2;
    const size_t frame = (size_t)W * H * 3 / 2;
    std::string o;
    if (std::string(c.make) == "y4m") o = "YUV4MPEG2 W" + std::to_string(c.w) + " H" + std::to_string(c.h) + " F25:1 C420\n";
    for (size_t f = 0; f + frame <= d.size(); f += frame) {
      if (std::string(c.make) == "y4m") o += "FRAME\n";
      const uint8_t *y = d.data() + f, *u = y + (size_t)W * H, *v = u + (size_t)W * H / 4;
      for (int r = 0; r < c.h; r++) o.append((const char *)y + (size_t)r * W, c.w);
      for (const uint8_t *p : {u, v})
        for (int r = 0; r < ch; r++) o.append((const char *)p + (size_t)r * (W / 2), cw);
    }
    tu::WriteFile(in, o.data(), o.size());
  } else {
    ASSERT_EQ(tu::Run("ffmpeg -nostdin -v error " + lavfi + " " + c.make + " -y " + tu::Q(in), &log), 0) << log;
  }
  // The reference: the same pictures as planar 4:2:0, cut to the coded size.
  ASSERT_EQ(tu::Run("ffmpeg -nostdin -v error " + lavfi + " -vf crop=" + std::to_string(c.cw) + ":" +
                        std::to_string(c.ch) + ":0:0 -pix_fmt yuv420p -y " + tu::Q(ref),
                    &log),
            0)
      << log;
  std::string cmd = Replace(Replace(Replace(c.run, "TOOL", tu::Q(kTool) + " -q -b 4000"), "IN", tu::Q(in)), "OUT",
                            tu::Q(out));
  ASSERT_EQ(tu::Run(cmd, &log), 0) << cmd << "\n" << log;
  std::string probe;
  ASSERT_EQ(tu::Run("ffprobe -v error -count_frames -show_entries stream=width,height,nb_read_frames -of csv=p=0 " +
                        tu::Q(out),
                    &probe),
            0)
      << probe;
  EXPECT_EQ(probe.rfind(std::to_string(c.cw) + "," + std::to_string(c.ch) + ",25", 0), 0u) << probe;
  ASSERT_EQ(tu::Run("ffmpeg -nostdin -v error -xerror -err_detect explode -i " + tu::Q(out) + " -f null -", &log), 0)
      << log;
  std::string psnr;
  tu::Run("ffmpeg -nostdin -v info -i " + tu::Q(out) + " -i " + tu::Q(ref) +
              " -lavfi \"[0]setpts=N/25/TB[a];[1]setpts=N/25/TB[b];[a][b]psnr\" -f null - 2>&1",
          &psnr);
  const size_t at = psnr.rfind("PSNR y:");
  ASSERT_NE(at, std::string::npos) << psnr;
  const double y = atof(psnr.c_str() + at + 7);
  printf("%s: luminance PSNR %.2f dB\n", c.name, y);
  EXPECT_GT(y, c.floor);
}

const Case kCases[] = {
    // A Y4M of odd width and height, one picture after another.
    {"OddSizeY4m", 177, 145, "y4m", "odd.y4m", "TOOL -i IN -o OUT", 176, 144, 40},
    // A height that is not a whole number of macroblocks.
    {"Y4m352x270", 352, 270, "-pix_fmt yuv420p -f yuv4mpegpipe", "in.y4m", "TOOL -i IN -o OUT", 352, 270, 40},
    // Known by its magic, not its name.
    {"Y4mWithoutSuffix", 176, 144, "-pix_fmt yuv420p -f yuv4mpegpipe", "clip.bin", "TOOL -i IN -o OUT", 176, 144,
     40},
    // Pipes in and out.
    {"Y4mPipes", 176, 144, "-pix_fmt yuv420p -f yuv4mpegpipe", "in.y4m", "cat IN | TOOL -i - -o - > OUT", 176, 144,
     40},
    {"RawI420Pipes", 176, 144, "-pix_fmt yuv420p -f rawvideo", "in.yuv",
     "cat IN | TOOL -i - -s 176x144 -f i420 -o - > OUT", 176, 144, 40},
    {"RawOddI420", 177, 145, "raw", "in.yuv", "TOOL -i IN -s 177x145 -f i420 -o OUT", 176,
     144, 36},
    // RGB rows top-down, as other tools write them, and bottom-up when told.
    {"Rgb24TopDown", 176, 144, "-pix_fmt bgr24 -f rawvideo", "in.rgb", "TOOL -i IN -s 176x144 -f rgb24 -o OUT", 176,
     144, 38},
    {"Rgb24BottomUp", 176, 144, "-vf vflip -pix_fmt bgr24 -f rawvideo", "in.rgb",
     "TOOL -i IN -s 176x144 -f rgb24 --bottom-up -o OUT", 176, 144, 38},
    {"Rgb32BottomUp270", 352, 270, "-vf vflip -pix_fmt bgra -f rawvideo", "in.rgb",
     "TOOL -i IN -s 352x270 -f rgb32 --bottom-up -o OUT", 352, 270, 38},
};
INSTANTIATE_TEST_SUITE_P(Inputs, VencInput, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

TEST(VencHelp, ListsTheDefaults) {
  std::string out;
  ASSERT_EQ(tu::Run(tu::Q(kTool) + " --help", &out), 0);
  for (const char *s : {"default 6000", "default 15", "default 3", "default predictive", "--bottom-up", "YUV4MPEG2",
                        "720x576", "default 25", "1000 bit/s"})
    EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
}

// In a log, progress is one line per update, each with frames and a rate.
TEST(VencProgress, OneLinePerUpdateInALog) {
  tu::TempDir t;
  std::string log;
  ASSERT_EQ(tu::Run(tu::Q(kTool) + " -s 176x144 --frames 30 -o " + tu::Q(t.file("o.m2v")) + " 2>&1 | cat", &log), 0)
      << log;
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
  EXPECT_NE(log.find("frame 30 of 30"), std::string::npos) << log;
  EXPECT_NE(log.find(" fps"), std::string::npos) << log;
}
} // namespace
