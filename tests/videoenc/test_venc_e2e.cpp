// End to end through the host tool: 720x576 clips coded as I-only, IP and
// IBBP streams (MPEG-2 and MPEG-1), judged by ffmpeg and mpeg2dec: clean
// decoding, one picture out per picture in, display order, and quality.
// judge: ffmpeg mpeg2dec
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/videoenc/vdecode.h"

namespace {
// The parameterised tests turn each Case into tool options through Args, run the encoder as a
// child process on files in a temporary directory, and then question both decoders about the
// stream. One feeds a moving pattern through a named pipe and checks picture counts and PSNR; the
// other writes flat grey pictures whose level tells their position. The two plain tests cover
// refused input and raw pixel formats. Child exit codes decide most steps, and the collected log
// text serves to explain a failure.
const std::string kTool = std::string(BRASTEL_BINARY_DIR) + "/tools/brastel-venc";
// 25 pictures a second for 10 seconds make the 250 pictures expected below. The same expression is
// generated again as the PSNR reference, so both runs must give identical pictures.
const char *kSource = "testsrc2=size=720x576:rate=25:duration=10";

struct Case {
  const char *name;
  int N, M;
  bool mpeg1;
  // The measured value must be above this; equality fails.
  double psnrFloor; // luminance, dB, over the 10-second clip
};
const Case kCases[] = {
    {"IntraOnly", 1, 1, false, 40.0}, {"IP_N15", 15, 1, false, 43.0}, {"IBBP_N15", 15, 3, false, 43.0},
    {"IBBP_N12", 12, 3, false, 43.0}, {"IBBP_N15_Mpeg1", 15, 3, true, 43.0},
};

// The leading space lets the result be appended straight to a command. The last case gives " -N 15
// -M 3 --mpeg1".
std::string Args(const Case &c) {
  std::string a = " -N " + std::to_string(c.N) + " -M " + std::to_string(c.M);
  if (c.mpeg1) a += " --mpeg1";
  return a;
}

// Strict ffmpeg decode; the number of pictures it produced, -1 on an error.
int FfmpegCount(const std::string &stream, std::string *log) {
  // The passthrough mode keeps ffmpeg from repeating or dropping pictures to suit timestamps, so
  // the count is what the decoder really produced.
  std::string out;
  const int rc = tu::Run("timeout 600 ffmpeg -nostdin -v error -xerror -err_detect explode -i " + tu::Q(stream) +
                             " -fps_mode passthrough -f framemd5 -",
                         &out);
  *log += out;
  if (rc != 0) return -1;
  int n = 0;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t e = out.find('\n', pos);
    if (e == std::string::npos) e = out.size();
    // framemd5 prints '#' header lines, then one line per picture that starts with the stream
    // index, as in "0, 0, 0, 1, 622080, ...". Only those lines count; blank lines and headers do
    // not.
    if (e > pos && out[pos] != '#' && out.compare(pos, 1, "0") == 0) n++;
    pos = e + 1;
  }
  return n;
}

// Takes the number in front of " frames decoded" in mpeg2dec's summary. A failed run and a missing
// summary both give -1, which no expected count equals.
int Mpeg2decCount(const std::string &stream, std::string *log) {
  std::string out;
  if (tu::Run("timeout 600 mpeg2dec -o null " + tu::Q(stream), &out) != 0) return -1;
  *log += out;
  int n = -1;
  const size_t p = out.find(" frames decoded");
  if (p != std::string::npos) {
    size_t b = out.rfind('\n', p);
    // Parsing starts at the beginning of the summary's line, or of the text when no newline
    // precedes it; atoi stops at the space after the number.
    n = atoi(out.c_str() + (b == std::string::npos ? 0 : b + 1));
  }
  return n;
}

// GoogleTest finds this by argument lookup and shows the case name instead of the bytes of the
// struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class VencE2E : public ::testing::TestWithParam<Case> {};

TEST_P(VencE2E, TenSecondClipDecodesWithQuality) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("mpeg2dec");
  const Case c = GetParam();
  tu::TempDir t;
  const std::string fifo = t.file("in.y4m"), out = t.file("out.m2v");
  // The pipe must exist before ffmpeg starts, or -y would create an ordinary file there. ffmpeg
  // runs in the background because opening a pipe for writing blocks until the encoder opens it
  // for reading.
  ASSERT_EQ(tu::Run("mkfifo " + tu::Q(fifo)), 0);
  // The source streams through a pipe, so no 150 MB fixture lands on disk.
  tu::Run("(timeout 600 ffmpeg -nostdin -v error -f lavfi -i " + std::string(kSource) +
          " -pix_fmt yuv420p -f yuv4mpegpipe -y " + tu::Q(fifo) + " >/dev/null 2>&1 &)");
  std::string log;
  ASSERT_EQ(tu::Run("timeout 600 " + tu::Q(kTool) + " -q -i " + tu::Q(fifo) + Args(c) + " -o " + tu::Q(out), &log), 0)
      << log;
  EXPECT_EQ(FfmpegCount(out, &log), 250) << log;
  EXPECT_EQ(Mpeg2decCount(out, &log), 250) << log;
  std::string ps;
  // Both inputs get their picture number as timestamp, so psnr compares picture n with picture n
  // whatever times the stream carries. The summary is printed at info level, hence -v info.
  tu::Run("timeout 600 ffmpeg -nostdin -v info -i " + tu::Q(out) + " -f lavfi -i " + kSource +
              " -lavfi \"[0:v]settb=1/25,setpts=N[a];[1:v]settb=1/25,setpts=N[b];[a][b]psnr\" -f null -",
          &ps);
  const size_t p = ps.find("PSNR y:");
  ASSERT_NE(p, std::string::npos) << ps;
  // 7 is the length of "PSNR y:".
  const double y = atof(ps.c_str() + p + 7);
  printf("%s: luminance PSNR %.2f dB (floor %.1f)\n", c.name, y, c.psnrFloor);
  EXPECT_GT(y, c.psnrFloor);
}

// Pictures up to five apart differ by at least 15 grey levels, far beyond the tolerance of 1.5, so
// a picture shown a few places early or late is caught.
TEST_P(VencE2E, DisplayOrderOfFlatLevels) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("mpeg2dec");
  const Case c = GetParam();
  const int W = 720, H = 576, frames = 40;
  tu::TempDir t;
  const std::string in = t.file("flat.y4m"), out = t.file("flat.m2v");
  {
    FILE *f = fopen(in.c_str(), "wb");
    ASSERT_TRUE(f);
    fprintf(f, "YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n", W, H);
    // The second string holds both chroma planes, 2 x 360 x 288 bytes, at the neutral value 128.
    std::string y(W * H, 0), uv(W * H / 2, (char)128);
    for (int n = 0; n < frames; n++) {
      // Levels stay within 20..219: picture 1 gets 57, and picture 6 gets 20 + 222 % 200 = 42.
      y.assign(W * H, (char)(20 + (n * 37) % 200));
      fputs("FRAME\n", f);
      fwrite(y.data(), 1, y.size(), f);
      fwrite(uv.data(), 1, uv.size(), f);
    }
    fclose(f);
  }
  std::string log;
  ASSERT_EQ(tu::Run("timeout 600 " + tu::Q(kTool) + " -q -i " + tu::Q(in) + Args(c) + " -o " + tu::Q(out), &log), 0)
      << log;
  std::vector<vdec::Picture> ff, m2;
  ASSERT_TRUE(vdec::DecodeFfmpeg(out, W, H, &ff, &log)) << log;
  ASSERT_TRUE(vdec::DecodeMpeg2dec(out, &m2, &log)) << log;
  // The counts are asserted first because the loop below indexes both vectors by picture number.
  ASSERT_EQ((int)ff.size(), frames);
  ASSERT_EQ((int)m2.size(), frames);
  for (int n = 0; n < frames; n++) {
    const int want = 20 + (n * 37) % 200;
    for (const auto *pics : {&ff, &m2}) {
      const auto &yp = (*pics)[n].y;
      long sum = 0;
      for (uint8_t v : yp) sum += v;
      EXPECT_NEAR((double)sum / yp.size(), want, 1.5) << c.name << " picture " << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, VencE2E, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

TEST(VencTool, RefusesBadInput) {
  tu::TempDir t;
  std::string log;
  EXPECT_NE(tu::Run(tu::Q(kTool) + " -q", &log), 0); // no output
  EXPECT_NE(log.find("usage"), std::string::npos);
  EXPECT_NE(tu::Run(tu::Q(kTool) + " -q -i " + tu::Q(t.file("missing.y4m")) + " -o " + tu::Q(t.file("o.m2v"))), 0);
  tu::WriteFile(t.file("bad.y4m"), "YUV4MPEG2 W64 H64 C444\nFRAME\n", 30);
  EXPECT_NE(tu::Run(tu::Q(kTool) + " -q -i " + tu::Q(t.file("bad.y4m")) + " -o " + tu::Q(t.file("o.m2v"))), 0);
  // 64 x 64 in 4:2:0 takes 6144 bytes, so the 100 bytes after it cannot form a second picture.
  std::string raw(64 * 64 * 3 / 2 + 100, 'x'); // one picture and a truncated one
  tu::WriteFile(t.file("in.yuv"), raw.data(), raw.size());
  EXPECT_NE(tu::Run(tu::Q(kTool) + " -q -i " + tu::Q(t.file("in.yuv")) + " -s 64x64 -f i420 -o " +
                    tu::Q(t.file("o.m2v"))),
            0);
  EXPECT_NE(tu::Run(tu::Q(kTool) + " -q -f nosuch -i " + tu::Q(t.file("in.yuv")) + " -s 64x64 -o " +
                    tu::Q(t.file("o.m2v"))),
            0);
  EXPECT_NE(tu::Run(tu::Q(kTool) + " -q -N 0 -o " + tu::Q(t.file("o.m2v"))), 0);
}

TEST(VencTool, RawFormatsDecode) {
  REQUIRE_TOOL("ffmpeg");
  tu::TempDir t;
  // The tool's format name, then the ffmpeg format with the same byte order. The tool's rgb24 is
  // paired with bgr24, which stores blue first.
  const char *fmts[][2] = {{"i420", "yuv420p"}, {"yuy2", "yuyv422"}, {"uyvy", "uyvy422"}, {"rgb24", "bgr24"}};
  for (auto &f : fmts) {
    const std::string in = t.file(std::string("in.") + f[0]), out = t.file(std::string("o_") + f[0] + ".m2v");
    ASSERT_EQ(tu::Run("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=176x144:rate=25:duration=1 -pix_fmt " +
                      std::string(f[1]) + " -f rawvideo -y " + tu::Q(in)),
              0);
    std::string log;
    ASSERT_EQ(tu::Run(tu::Q(kTool) + " -q -i " + tu::Q(in) + " -s 176x144 -r 25 -f " + f[0] + " -o " + tu::Q(out),
                      &log),
              0)
        << log;
    // One second at 25 pictures a second. A wrong picture size would change the count: i420 takes
    // 38016 bytes a picture here, yuy2 50688.
    EXPECT_EQ(FfmpegCount(out, &log), 25) << f[0] << log;
  }
}
} // namespace
