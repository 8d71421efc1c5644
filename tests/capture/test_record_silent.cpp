// judge: ffmpeg
// A capture that stops delivering pictures part-way (a signal gone, a card
// that hangs) is ended by the recording's deadline: brastel-record stops
// with an error naming it and a non-zero exit, and what was recorded is a
// stream of whole packs that decodes up to the cut. The stand-in card runs
// its clock eight times as fast, so the ten-second deadline passes in
// about a second of the test's time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/psjudge.h"
#include "tests/support/testutil.h"

namespace {

struct Case {
  const char *name;
  int type;
  size_t pack;
};

class SilentCapture : public testing::TestWithParam<Case> {};

TEST_P(SilentCapture, IsEndedByTheDeadlineAndTheStreamDecodes) {
  REQUIRE_TOOL("ffmpeg");
  const Case &c = GetParam();
  tu::TempDir dir;
  const std::string out = dir.file("out.mpg");
  const std::string tool = std::string(BRASTEL_BINARY_DIR) + "/tools/brastel-record";
  // A minute of recording asked for; the card falls silent after 100 frames.
  const std::string cmd = "BRASTEL_SIM_SPEED=8 BRASTEL_SIM_SILENT_AFTER=100 timeout 120 " + tu::Q(tool) +
                          " -q -t " + std::to_string(c.type) + " --seconds 60 -o " + tu::Q(out) + " 2>&1";
  std::string log;
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = tu::Run(cmd, &log);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_NE(rc, 0) << log;
  EXPECT_NE(rc, 124) << "the recording did not end: " << log;
  EXPECT_NE(log.find("the capture stopped delivering pictures"), std::string::npos) << log;
  EXPECT_LT(secs, 60.0) << log;
  const auto bytes = tu::ReadFile(out);
  ASSERT_GT(bytes.size(), 100000u) << log;
  EXPECT_EQ(bytes.size() % c.pack, 0u);
  std::vector<psj::Pack> packs;
  std::string err;
  EXPECT_TRUE(psj::Walk(bytes, &packs, &err)) << err;
  std::string dec, n;
  EXPECT_EQ(tu::Run("ffmpeg -v error -i " + tu::Q(out) + " -f null - 2>&1", &dec), 0) << dec;
  EXPECT_EQ(dec, "");
  tu::Run("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames "
          "-of csv=p=0 " + tu::Q(out), &n);
  const int frames = std::atoi(n.c_str());
  EXPECT_GE(frames, 50) << log;
  EXPECT_LE(frames, 101) << log;
}

INSTANTIATE_TEST_SUITE_P(Types, SilentCapture,
                         testing::Values(Case{"dvd", 4, 2048}, Case{"vcd", 2, 2324}),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
