// judge: ffmpeg ffprobe
// Whole recordings through brastel-record in which the stand-in sound device
// overruns twice by a known amount: the lost sound is filled with as much
// silence, so every beep that survives still comes out with its flash, the
// sound keeps its length, and the tool reports what the device lost.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/capture/rec_judge.h"
#include "tests/support/testutil.h"

namespace {

struct Case {
  int type;
  int rate;
  int seconds;
};

class RecordOverrun : public testing::TestWithParam<Case> {};

// The number just before the words at the last place they appear; -1 when
// they are missing.
long NumberBefore(const std::string &log, const std::string &words) {
  const size_t at = log.rfind(words);
  if (at == std::string::npos || at == 0) return -1;
  const size_t num = log.find_last_not_of("0123456789", at - 1) + 1;
  return num < at ? std::atol(log.c_str() + num) : -1;
}

TEST_P(RecordOverrun, LostSoundIsSilenceOfItsLengthAndReported) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("ffprobe");
  const Case c = GetParam();
  // Each overrun loses the sound just after the instant the reader was held
  // (x.3 s of the stand-in's clock), 0.4 to 1.4 s of it: none begins or ends
  // inside a beep (the first 0.1 s of every second), so the beeps left are
  // whole. Without the silence the sound would move 0.43-0.46 s early after
  // the first and 0.71-0.86 s (modulo a second) after the second.
  const int first = 20, second = 60;
  const std::string overruns = "4.3:" + std::to_string(first) + ",8.3:" + std::to_string(second);
  const long lost_expected = long(first + second) * 1024;
  const double fps = 25.0;
  const long frames = std::lround(c.seconds * fps);
  tu::TempDir dir;
  const std::string out = dir.file("rec.mpg");
  const std::string cmd = "BRASTEL_SIM_OVERRUN=" + overruns + " " + std::string(BRASTEL_BINARY_DIR) +
                          "/tools/brastel-record --simulate -t " + std::to_string(c.type) + " --seconds " +
                          std::to_string(c.seconds) + " -o " + tu::Q(out);
  std::string log;
  ASSERT_EQ(tu::Run(cmd, &log), 0) << log;

  // What the host was told equals what the device lost.
  const long reported = NumberBefore(log, " sound samples lost\n");
  const long stand_in = NumberBefore(log, " sound samples lost in overruns");
  std::printf("type %d: %ld sound samples lost by the stand-in (%ld forced), %ld reported\n", c.type,
              stand_in, lost_expected, reported);
  ASSERT_GE(stand_in, lost_expected) << log;
  EXPECT_EQ(reported, stand_in) << log;
  const long frames_lost = NumberBefore(log, " frames lost,");
  ASSERT_GE(frames_lost, 0) << log;

  std::string errors;
  EXPECT_EQ(tu::Run("ffmpeg -v error -i " + tu::Q(out) + " -f null -", &errors), 0);
  EXPECT_EQ(errors, "");

  const rj::Analysis a = rj::Analyse(dir, out);
  ASSERT_TRUE(a.ok) << a.problem;
  EXPECT_EQ(a.sample_rate, c.rate);
  EXPECT_EQ(a.video_frames, frames);
  const double frame = 1.0 / fps, tail = 2 * 1152.0 / c.rate;
  EXPECT_NEAR(a.audio_seconds, frames / fps + tail, frame) << "audio " << a.audio_seconds << " s";
  std::printf("sound %.4f s for %.4f s of pictures + %.4f s of flush, start sound-picture %+.1f ms\n",
              a.audio_seconds, frames / fps, tail, 1000 * (a.a_start - a.v_start));
  EXPECT_NEAR(a.a_start, a.v_start, frame);

  // Every flash has its beep within a frame, or none within half a second
  // (its beep was lost: at most one in the first overrun, two in the
  // second); a beep that moved is a failure.
  size_t matched = 0, beepless = 0, late_matched = 0;
  const double begin = std::max(a.v_start, a.a_start) + 0.2, end = a.v_start + c.seconds - 0.2;
  double worst = 0;
  for (double f : a.flashes) {
    if (f <= begin || f >= end) continue;
    double best = 1e9;
    for (double b : a.beeps)
      if (std::fabs(b - f) < std::fabs(best)) best = b - f;
    if (std::fabs(best) <= frame) {
      ++matched;
      worst = std::max(worst, std::fabs(best));
      // Flashes after both overruns: the last seconds of the recording.
      if (f > a.v_start + c.seconds - 3.5) ++late_matched;
    } else if (std::fabs(best) >= 0.5) {
      ++beepless;
    } else {
      ADD_FAILURE() << "the flash at " << f << " s is " << best << " s from its beep";
    }
  }
  std::printf("%zu flashes with their beep (worst %.1f ms), %zu whose beep was lost, %zu after both "
              "overruns\n",
              matched, 1000 * worst, beepless, late_matched);
  EXPECT_LE(beepless, size_t(3 + frames_lost));
  EXPECT_GE(late_matched, size_t(2));
  EXPECT_GE(matched + beepless, size_t(c.seconds - 3));
}

INSTANTIATE_TEST_SUITE_P(Types, RecordOverrun,
                         testing::Values(Case{0, 44100, 14}, Case{4, 48000, 14}),
                         [](const testing::TestParamInfo<Case> &i) {
                           return "Type" + std::to_string(i.param.type);
                         });

} // namespace
