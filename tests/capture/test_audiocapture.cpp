// The live audio capture on the stand-in sound device, installed through the
// device-I/O layer: sound the device throws away in an overrun comes out as
// exactly as much silence, at the place it was lost, and is counted.
// label: threads
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <thread>
#include <vector>

#include "capsim.h"
#include "capture/audiocapture.h"
#include "tests/support/deviceio_sim.h"

namespace {

struct Capture {
  std::vector<int16_t> left; // one channel of what was read
  uint64_t counted = 0, stand_in = 0;
};

// Reads seconds of sound at rate, the device made to lose fragments at the
// given instant of the stand-in's clock.
Capture Record(int rate, double seconds, const char *overruns) {
  setenv("BRASTEL_SIM_OVERRUN", overruns, 1);
  tu::SimDeviceIO io(capsim::Backend());
  CTVAudioCapture cap;
  Capture r;
  EXPECT_EQ(cap.SetSampleRate(rate), 0);
  EXPECT_EQ(cap.Start(), 0);
  std::vector<uint8_t> buf(4608);
  const size_t want = size_t(seconds * rate);
  while (r.left.size() < want) {
    const int n = cap.Read(buf.data(), int(buf.size()), 5000);
    if (n <= 0) {
      ADD_FAILURE() << "the capture stopped delivering: " << n;
      break;
    }
    for (int i = 0; i + 3 < n; i += 4) r.left.push_back(int16_t(buf[size_t(i)] | buf[size_t(i) + 1] << 8));
  }
  r.counted = cap.SamplesLost();
  cap.Stop();
  r.stand_in = capsim::SoundLost();
  return r;
}

// The generated tone never rests: only silence makes runs of zero samples.
std::vector<std::pair<size_t, size_t>> Silences(const std::vector<int16_t> &s) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    while (j < s.size() && s[j] == 0) ++j;
    if (j - i > 8) out.push_back({i, j - i});
    i = j > i ? j : i + 1;
  }
  return out;
}

struct Case {
  int rate;
  int fragments;
};

class AudioOverrun : public testing::TestWithParam<Case> {};

TEST_P(AudioOverrun, LostSoundIsCountedAndFilledWithAsMuchSilence) {
  const Case c = GetParam();
  const std::string spec = "1.3:" + std::to_string(c.fragments);
  const Capture r = Record(c.rate, 3.5, spec.c_str());
  const uint64_t lost = uint64_t(c.fragments) * 1024;
  EXPECT_EQ(r.stand_in, lost);
  EXPECT_EQ(r.counted, r.stand_in);
  const auto quiet = Silences(r.left);
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_EQ(quiet[0].second, lost);
  // The silence stands where the lost sound was: the stand-in's clock had
  // run 1.3 s when the reader was held.
  const double at = double(quiet[0].first) / c.rate;
  EXPECT_GT(at, 0.8);
  EXPECT_LT(at, 1.4);
  // After it the tone goes on at its own time: its phase agrees with the
  // phase before the gap (1 kHz, so whole milliseconds apart).
  const size_t before = quiet[0].first - 64 - 441, after = quiet[0].first + quiet[0].second + 64;
  const auto phase = [&](size_t k) {
    const double t = double(k) / c.rate;
    double si = 0, co = 0;
    for (size_t i = 0; i < 441; ++i) {
      const double u = 2 * M_PI * 1000 * (t + double(i) / c.rate);
      si += r.left[k + i] * std::sin(u);
      co += r.left[k + i] * std::cos(u);
    }
    return std::atan2(co, si);
  };
  double d = std::fabs(phase(before) - phase(after));
  if (d > M_PI) d = 2 * M_PI - d;
  EXPECT_LT(d, 0.2) << "phase moved by " << d << " rad";
}

INSTANTIATE_TEST_SUITE_P(Rates, AudioOverrun,
                         testing::Values(Case{44100, 20}, Case{48000, 7}, Case{32000, 40}),
                         [](const testing::TestParamInfo<Case> &i) {
                           return "Hz" + std::to_string(i.param.rate) + "Lost" +
                                  std::to_string(i.param.fragments);
                         });

TEST(AudioCapture, NothingIsLostOrFilledWhenTheReaderKeepsUp) {
  const Capture r = Record(44100, 1.5, "");
  EXPECT_EQ(r.stand_in, 0u);
  EXPECT_EQ(r.counted, 0u);
  EXPECT_TRUE(Silences(r.left).empty());
}

TEST(AudioCapture, ARingNobodyReadsOwesSilenceForWhatItLost) {
  setenv("BRASTEL_SIM_OVERRUN", "", 1);
  tu::SimDeviceIO io(capsim::Backend());
  CTVAudioCapture cap;
  ASSERT_EQ(cap.SetSampleRate(48000), 0);
  ASSERT_EQ(cap.Start(), 0);
  // The ring holds about 5.5 s; wait until it has lost a fifth of a second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (cap.Overruns() < 48000 * 4 / 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cap.Stop();
  const uint64_t dropped = cap.Overruns();
  ASSERT_GE(dropped, uint64_t(48000 * 4 / 5));
  EXPECT_EQ(cap.SamplesLost(), dropped / 4);
  EXPECT_EQ(cap.DeviceLost(), 0u);
  // Everything captured comes out, the lost front as silence.
  std::vector<uint8_t> all, buf(4608);
  for (int n; (n = cap.Read(buf.data(), int(buf.size()), 100)) > 0;) all.insert(all.end(), buf.begin(), buf.begin() + n);
  EXPECT_EQ(all.size(), cap.Captured());
  ASSERT_GT(all.size(), dropped);
  size_t zeros = 0;
  while (zeros < all.size() && all[zeros] == 0) ++zeros;
  EXPECT_GE(zeros, dropped);
  EXPECT_LT(zeros, dropped + 64);
}

} // namespace
