// The Video4Linux 2 controller on the stand-in capture card, installed
// through the device-I/O layer: frames reach the callback at the standard's
// frame rate with the driver's stamps, and uninstalling joins the threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <vector>

#include "capsim.h"
#include "tests/support/deviceio_sim.h"
#include "tuners/analog/v4l2ctrl.h"
#include "tuners/analog/v4l2devcontext.h"

namespace {

// Drives the capture controller against a simulated card and checks what reaches the callback. A
// StandIn has to exist before a controller is created and outlive it, which the tests ensure by
// declaring it first. The rate test sets standard, frequency and size, installs the callback,
// waits for 30 frames, uninstalls, and only then examines what Seen collected.
class StandIn {
public:
  StandIn() : io_(capsim::Backend()) {}

private:
  tu::SimDeviceIO io_;
};

// Linux keeps one entry per thread in /proc/self/task; names starting with a dot are the folder's
// own links. If the folder cannot be opened the result is 0.
int Threads() {
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  while (dirent *e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') ++n;
  if (d) closedir(d);
  return n;
}

struct Seen {
  std::mutex lock;
  std::vector<TunerFrame> frames;
  std::atomic<int> count{0};
  // Static, so that it fits a plain function pointer; the Seen object travels in ctx.
  static void Cb(void *ctx, void *frame) {
    Seen *s = static_cast<Seen *>(ctx);
    std::lock_guard<std::mutex> g(s->lock);
    s->frames.push_back(*static_cast<TunerFrame *>(frame));
    // Counted after the push, so a reader that sees 30 can rely on at least 30 stored frames.
    s->count++;
  }
};

TEST(V4L2DevContext, HoldsZeroedRecords) {
  CV4L2DevContext c;
  ASSERT_TRUE(c.IsReady());
  EXPECT_EQ(c.req->count, 0u);
  EXPECT_EQ(c.fmt->type, 0u);
  EXPECT_EQ(c.buffers, nullptr);
}

TEST(V4L2Ctrl, ANodeThatIsNoCaptureDeviceGivesNoController) {
  StandIn s;
  EXPECT_EQ(CreateV4L2TunerCtrl("/dev/null", nullptr), nullptr);
  EXPECT_EQ(CreateV4L2TunerCtrl("/dev/video7-absent", nullptr), nullptr);
}

class V4L2Rates : public testing::TestWithParam<int> {};

TEST_P(V4L2Rates, FramesArriveAtTheStandardsRate) {
  StandIn s;
  const int standard = GetParam();
  // Taken before the controller exists, so the later comparison also catches a thread started by
  // its creation.
  const int before = Threads();
  CTVTunerCtrl *c = CreateV4L2TunerCtrl("/dev/video0", nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->SetVideoStandard(standard), 0);
  ASSERT_EQ(c->SetFrequency(471250), 0);
  ASSERT_EQ(c->SetCaptureSize(352, standard ? 240 : 288), 0);
  Seen seen;
  ASSERT_EQ(c->InstallCallBackFunction(&Seen::Cb, &seen, 0), 0);
  EXPECT_EQ(c->SetCaptureSize(720, 576), -1); // not while grabbing
  // Thirty frames need about 1.2 s at 40 ms each, so the limit only ends a failing run.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.count < 30 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(c->UninstallCallBackFunction(0), 0);
  EXPECT_EQ(Threads(), before);
  // In microseconds: 25 frames a second give 40000, and 30000/1001 give 33366.67, rounded here to
  // 33367. The tolerance of 2 below absorbs that rounding.
  const int64_t period = standard ? 33367 : 40000;
  std::lock_guard<std::mutex> g(seen.lock);
  ASSERT_GE(seen.frames.size(), 30u);
  for (size_t i = 1; i < seen.frames.size(); ++i) {
    const TunerFrame &a = seen.frames[i - 1], &b = seen.frames[i];
    EXPECT_EQ(b.Width, 352);
    EXPECT_EQ(b.Height, standard ? 240 : 288);
    EXPECT_EQ(b.Pitch, 704);
    // Numbers must rise but may skip. The stamp check scales with the gap: a step of 2 at 40000
    // expects 80000.
    EXPECT_GT(b.Sequence, a.Sequence);
    // Stamps follow the sequence at the frame period, to the microsecond.
    EXPECT_NEAR(double(b.Timestamp - a.Timestamp), double(period) * (b.Sequence - a.Sequence), 2.0);
  }
  const double span = double(seen.frames.back().Timestamp - seen.frames.front().Timestamp);
  EXPECT_NEAR(span / (seen.frames.back().Sequence - seen.frames.front().Sequence), double(period), 2.0);
  delete c;
}

INSTANTIATE_TEST_SUITE_P(Standards, V4L2Rates, testing::Values(0, 1));

} // namespace
