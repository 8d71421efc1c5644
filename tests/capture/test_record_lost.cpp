// judge: ffmpeg ffprobe
// Frames the capture card loses in bursts, as a starved machine makes it do:
// every lost picture of the recording is filled with the one before it, so
// the flashes that come after a burst still meet their beeps within one
// frame in the decoded output, the recording keeps its length, and the
// frames lost are all counted, also those lost before the first picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "tests/capture/rec_judge.h"
#include "tests/support/testutil.h"

namespace {

struct Case {
  const char *name;
  const char *bursts; // frame:count of the stand-in card
  long lost;          // frames those bursts take
  uint32_t last_burst_end; // capture frame after the last burst
  int seconds;
  bool ntsc;
  const char *env = ""; // more of the stand-in's settings
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name << " " << c.bursts; }

class LostFrames : public testing::TestWithParam<Case> {};

TEST_P(LostFrames, AreFilledSoPicturesStayWithTheSoundAndAreCounted) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("ffprobe");
  const Case &c = GetParam();
  const double fps = c.ntsc ? 30000.0 / 1001 : 25.0;
  const double frame = 1 / fps;
  const long frames = std::lround(c.seconds * fps);
  tu::TempDir dir;
  const std::string out = dir.file("rec.mpg");
  const std::string cmd = std::string(c.env) + " BRASTEL_SIM_LOSE_FRAMES=" + c.bursts + " " + BRASTEL_BINARY_DIR +
                          "/tools/brastel-record --simulate -t 0 --seconds " + std::to_string(c.seconds) +
                          (c.ntsc ? " --ntsc" : "") + " -o " + tu::Q(out) + " 2>&1";
  std::string log;
  ASSERT_EQ(tu::Run(cmd, &log), 0) << log;
  const size_t at = log.rfind(" frames lost");
  ASSERT_NE(at, std::string::npos) << log;
  const size_t num = log.find_last_not_of("0123456789", at - 1) + 1;
  ASSERT_LT(num, at) << log;
  const long lost = std::atol(log.c_str() + num);
  // A busy machine may lose a few more than the bursts; never fewer.
  EXPECT_GE(lost, c.lost) << log;

  std::string errors;
  EXPECT_EQ(tu::Run("ffmpeg -v error -i " + tu::Q(out) + " -f null - 2>&1", &errors), 0);
  EXPECT_EQ(errors, "");
  const rj::Analysis a = rj::Analyse(dir, out);
  ASSERT_TRUE(a.ok) << a.problem;
  EXPECT_EQ(a.video_frames, frames);
  EXPECT_NEAR(a.a_start, a.v_start, frame);
  size_t matched = 0;
  EXPECT_EQ(rj::SyncProblem(a, frame, a.v_start + c.seconds, &matched), "") << lost << " frames lost";
  // The flashes inside a burst are gone with their pictures; those after it
  // are demanded. The recording starts within half a second of the card.
  const double after = c.last_burst_end / fps + 0.5;
  size_t later = 0;
  for (double f : a.flashes)
    if (f - a.v_start > after && f < a.v_start + c.seconds - 0.2) ++later;
  EXPECT_GE(later, size_t(std::max(0.0, std::floor(c.seconds - after - 1))));
  EXPECT_GE(matched, later);
  double worst = 0;
  for (double f : a.flashes) {
    double best = 1e9;
    for (double b : a.beeps) best = std::min(best, std::fabs(b - f));
    if (best < 0.5) worst = std::max(worst, best);
  }
  std::printf("%s: %ld frames lost, %zu flashes (%zu after the bursts), worst beep-flash %.1f ms\n", c.name,
              lost, a.flashes.size(), later, 1000 * worst);
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, LostFrames,
    testing::Values(Case{"OverFiftyInOneJump", "100:60", 60, 160, 10, false},
                    Case{"SeveralJumps", "40:3,90:68,170:1", 72, 171, 10, false},
                    Case{"OverFiftyInOneJumpNtsc", "100:70", 70, 170, 10, true},
                    Case{"BeforeTheFirstPicture", "0:7", 7, 7, 6, false},
                    // Lost between the frame thrown away and the first picture.
                    Case{"RightBeforeTheFirstPicture", "1:7", 7, 8, 6, false},
                    // Without the driver's numbering the stamps tell the gaps.
                    Case{"UnnumberedFrames", "60:40,150:3", 43, 153, 10, false, "BRASTEL_SIM_NO_SEQUENCE=1"}),
    [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
