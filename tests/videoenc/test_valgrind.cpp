// Coding pictures whose height (or width) is not a whole number of
// macroblocks reads no uninitialised memory: the rows and columns past the
// picture are filled before motion estimation and the transform read them.
// valgrind watches the host tool code P and B pictures at such sizes.
// judge: valgrind ffmpeg
#include <gtest/gtest.h>

#include <string>

#include "tests/support/testutil.h"

namespace {
const std::string kTool = std::string(BRASTEL_BINARY_DIR) + "/tools/brastel-venc";

struct Case {
  const char *name;
  const char *size;
  const char *rgb; // ffmpeg pixel format of a raw RGB source, or null for the generated picture
  const char *args;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }
class Uninitialised : public ::testing::TestWithParam<Case> {};

TEST_P(Uninitialised, NoneRead) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "valgrind cannot run a sanitizer build; the plain builds run this test";
#endif
  REQUIRE_TOOL("valgrind");
  REQUIRE_TOOL("ffmpeg");
  const Case &c = GetParam();
  tu::TempDir t;
  const std::string out = t.file("o.m2v");
  std::string input, log;
  if (c.rgb) {
    input = t.file("in.rgb");
    ASSERT_EQ(tu::Run("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=" + std::string(c.size) +
                          ":rate=25:duration=0.16 -vf vflip -pix_fmt " + c.rgb + " -f rawvideo -y " + tu::Q(input),
                      &log),
              0)
        << log;
    input = " -i " + tu::Q(input) + " -f rgb24 --bottom-up";
  }
  const std::string cmd = "valgrind -q --error-exitcode=9 " + tu::Q(kTool) + " -q -s " + c.size + input +
                          " --frames 4 -N 4 -M 2 " + c.args + " -o " + tu::Q(out);
  EXPECT_EQ(tu::Run(cmd, &log), 0) << cmd << "\n" << log.substr(0, 4000);
  EXPECT_EQ(log.find("uninitialised"), std::string::npos) << log.substr(0, 4000);
  EXPECT_EQ(tu::Run("ffmpeg -nostdin -v error -xerror -err_detect explode -i " + tu::Q(out) + " -f null -", &log), 0)
      << log;
}

const Case kCases[] = {
    {"Generated704x570", "704x570", nullptr, ""},
    {"Generated1920x1080", "1920x1080", nullptr, ""},
    {"BottomUpRgb704x570", "704x570", "bgr24", ""},
    {"Mpeg1At352x270", "352x270", nullptr, "--mpeg1"},
};
INSTANTIATE_TEST_SUITE_P(Sizes, Uninitialised, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });
} // namespace
