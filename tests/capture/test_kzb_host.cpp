// judge: ffmpeg
// A host of libbrastel.so, as a TV program is: the public header only, the
// stand-in capture card and sound device serving the whole process. Reading
// too slowly, stopping in the middle, recording twice in one process, the
// threads left behind, and the DVB functions without a DVB card.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kzb.h"
#include "tests/support/psjudge.h"
#include "tests/support/testutil.h"

namespace {

int Threads() {
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// Waits for a counter of the recording, never for a fixed time.
bool WaitForProperty(int id, int at_least, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int v = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (KZB_GetProperty(id, &v) == 0 && v >= at_least) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Reads until KZB_Record reports the end; every call must return whole packs.
struct Reader {
  std::vector<uint8_t> data;
  int pack = 2048;
  bool whole = true;
  int calls = 0;
  void Run() {
    std::vector<uint8_t> buf(65536 + 100);
    for (;;) {
      const int n = KZB_Record(buf.data(), int(buf.size()));
      if (n <= 0) {
        if (n < 0) whole = false;
        return;
      }
      ++calls;
      if (n % pack != 0 || buf[0] != 0 || buf[1] != 0 || buf[2] != 1 || buf[3] != 0xBA) whole = false;
      data.insert(data.end(), buf.begin(), buf.begin() + n);
    }
  }
};

bool PacksWhole(const std::vector<uint8_t> &d, size_t pack) {
  if (d.empty() || d.size() % pack) return false;
  for (size_t p = 0; p < d.size(); p += pack)
    if (d[p] || d[p + 1] || d[p + 2] != 1 || d[p + 3] != 0xBA) return false;
  return true;
}

std::string DecodeErrors(const tu::TempDir &dir, const std::vector<uint8_t> &d, int *frames) {
  const std::string f = dir.file("rec.mpg");
  tu::WriteFile(f, d.data(), d.size());
  std::string err, n;
  tu::Run("ffmpeg -v error -i " + tu::Q(f) + " -f null -", &err);
  tu::Run("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames "
          "-of csv=p=0 " + tu::Q(f), &n);
  *frames = std::atoi(n.c_str());
  return err;
}

class KzbHost : public testing::Test {
protected:
  void SetUp() override {
    baseline_ = Threads();
    ASSERT_EQ(KZB_OpenTuner(nullptr, KZB_MODE_TV), 0);
    ASSERT_EQ(KZB_SetCountryCode(44), 0);
    ASSERT_EQ(KZB_SetTVInputType(0), 0);
    ASSERT_GT(KZB_GetChannelCount(), 0);
    ASSERT_EQ(KZB_SelectChannel(0), 0);
  }
  void TearDown() override {
    KZB_Close();
    EXPECT_EQ(KZB_CloseTuner(), 0);
    EXPECT_EQ(Threads(), baseline_);
  }
  int baseline_ = 0;
};

TEST_F(KzbHost, ASlowReaderLosesWholePacksAndIsTold) {
  REQUIRE_TOOL("ffmpeg");
  ASSERT_EQ(KZB_Open(), 0);
  ASSERT_EQ(KZB_SetProperty(KZB_PROP_MUX_TYPE, 1), 0);
  // A high rate fills the 4 MB ring in about two seconds.
  ASSERT_EQ(KZB_SetProperty(KZB_PROP_BIT_RATE, 15000), 0);
  ASSERT_EQ(KZB_SetProperty(KZB_PROP_FRAME_LIMIT, 150), 0);
  ASSERT_EQ(KZB_StartEncode(), 0);
  // Nobody reads until packs have been lost.
  ASSERT_TRUE(WaitForProperty(KZB_PROP_DROPPED_PACKS, 1, 60));
  Reader r;
  r.Run();
  int dropped = 0, delivered = 0;
  ASSERT_EQ(KZB_GetProperty(KZB_PROP_DROPPED_PACKS, &dropped), 0);
  ASSERT_EQ(KZB_GetProperty(KZB_PROP_BYTES_DELIVERED, &delivered), 0);
  EXPECT_GT(dropped, 0);
  std::printf("slow reader: %d packs dropped, %d bytes delivered in %d reads\n", dropped, delivered,
              r.calls);
  EXPECT_TRUE(r.whole);
  EXPECT_TRUE(PacksWhole(r.data, 2048));
  EXPECT_EQ(size_t(delivered), r.data.size());
  // What was kept is the newest part of the recording.
  EXPECT_GE(r.data.size(), size_t(3u << 20));
  EXPECT_EQ(KZB_StopEncode(), 0);
}

TEST_F(KzbHost, AReaderThatStopsForTenSecondsLosesWholePacksAndIsTold) {
  REQUIRE_TOOL("ffmpeg");
  tu::TempDir dir;
  ASSERT_EQ(KZB_Open(), 0);
  ASSERT_EQ(KZB_SetProperty(KZB_PROP_MUX_TYPE, 1), 0);
  // At 8 Mbit/s the 4 MB ring holds about four seconds of the recording, so
  // ten seconds without a reader overflow it.
  ASSERT_EQ(KZB_SetProperty(KZB_PROP_BIT_RATE, 8000), 0);
  ASSERT_EQ(KZB_SetProperty(KZB_PROP_FRAME_LIMIT, 20 * 25), 0);
  ASSERT_EQ(KZB_StartEncode(), 0);
  std::vector<uint8_t> buf(65536), before, after;
  bool whole = true;
  auto read = [&](std::vector<uint8_t> *to) {
    const int n = KZB_Record(buf.data(), int(buf.size()));
    if (n > 0) {
      whole = whole && n % 2048 == 0;
      to->insert(to->end(), buf.begin(), buf.begin() + n);
    }
    return n;
  };
  // The host reads as the packs come, about two seconds of the recording...
  int frames = 0, dropped = -1;
  while (before.size() < (2u << 20)) ASSERT_GT(read(&before), 0);
  ASSERT_EQ(KZB_GetProperty(KZB_PROP_FRAMES_ENCODED, &frames), 0);
  ASSERT_LT(frames, 200);
  ASSERT_EQ(KZB_GetProperty(KZB_PROP_DROPPED_PACKS, &dropped), 0);
  EXPECT_EQ(dropped, 0);
  // ...then stops reading while ten seconds of it go by, and resumes.
  ASSERT_TRUE(WaitForProperty(KZB_PROP_FRAMES_ENCODED, frames + 250, 120));
  int at_resume = 0;
  ASSERT_EQ(KZB_GetProperty(KZB_PROP_DROPPED_PACKS, &at_resume), 0);
  EXPECT_GT(at_resume, 0);
  while (read(&after) > 0) {
  }
  int delivered = 0;
  ASSERT_EQ(KZB_GetProperty(KZB_PROP_DROPPED_PACKS, &dropped), 0);
  ASSERT_EQ(KZB_GetProperty(KZB_PROP_BYTES_DELIVERED, &delivered), 0);
  EXPECT_GE(dropped, at_resume);
  EXPECT_TRUE(whole);
  EXPECT_TRUE(PacksWhole(before, 2048));
  EXPECT_TRUE(PacksWhole(after, 2048));
  EXPECT_EQ(size_t(delivered), before.size() + after.size());
  // The packs lost are the ones between the last read before the stall and
  // the first after it: their count matches the gap in the packs' clock.
  std::vector<psj::Pack> pb, pa;
  std::string err;
  ASSERT_TRUE(psj::Walk(before, &pb, &err)) << err;
  ASSERT_TRUE(psj::Walk(after, &pa, &err)) << err;
  ASSERT_GT(pb.size(), 100u);
  ASSERT_FALSE(pa.empty());
  const double per_pack = double(pb.back().scr - pb.front().scr) / double(pb.size() - 1);
  const double missing = double(pa.front().scr - pb.back().scr) / per_pack - 1;
  EXPECT_NEAR(missing, dropped, 0.1 * dropped + 10) << "per pack " << per_pack / 27000 << " ms";
  // What came before the cut is a stream that ffmpeg reads to its end; only
  // the picture the cut ended is short.
  const std::string f = dir.file("before.mpg");
  ASSERT_TRUE(tu::WriteFile(f, before.data(), before.size()));
  std::string dec, n;
  EXPECT_EQ(tu::Run("ffmpeg -v error -i " + tu::Q(f) + " -f null -", &dec), 0) << dec;
  size_t lines = 0;
  for (char ch : dec) lines += ch == '\n';
  EXPECT_LE(lines, 3u) << dec;
  tu::Run("ffprobe -v quiet -count_frames -select_streams v -show_entries stream=nb_read_frames "
          "-of csv=p=0 " + tu::Q(f), &n);
  EXPECT_GE(std::atoi(n.c_str()), 25) << n;
  EXPECT_EQ(KZB_StopEncode(), 0);
}

TEST_F(KzbHost, AStopInTheMiddleEndsTheReadAndTheStreamDecodes) {
  REQUIRE_TOOL("ffmpeg");
  tu::TempDir dir;
  ASSERT_EQ(KZB_Open(), 0);
  ASSERT_EQ(KZB_SetProperty(KZB_PROP_MUX_TYPE, 1), 0);
  ASSERT_EQ(KZB_StartEncode(), 0);
  Reader r;
  std::thread t(&Reader::Run, &r);
  EXPECT_TRUE(WaitForProperty(KZB_PROP_FRAMES_ENCODED, 75, 60));
  EXPECT_EQ(KZB_StopEncode(), 0);
  t.join(); // the reader's wait ends with the recording
  int frames = 0, encoded = 0, recording = 1;
  KZB_GetProperty(KZB_PROP_FRAMES_ENCODED, &encoded);
  KZB_GetProperty(KZB_PROP_RECORDING, &recording);
  EXPECT_EQ(recording, 0);
  EXPECT_TRUE(r.whole);
  EXPECT_TRUE(PacksWhole(r.data, 2048));
  EXPECT_EQ(DecodeErrors(dir, r.data, &frames), "");
  EXPECT_GE(encoded, 75);
  EXPECT_EQ(frames, encoded);
}

TEST_F(KzbHost, TwoRecordingsInOneProcessLeaveNoThreadBehind) {
  REQUIRE_TOOL("ffmpeg");
  for (int type : {4, 3}) {
    SCOPED_TRACE(type);
    tu::TempDir dir;
    const int before = Threads();
    ASSERT_EQ(KZB_Open(), 0);
    ASSERT_EQ(KZB_SetProperty(KZB_PROP_MUX_TYPE, type), 0);
    ASSERT_EQ(KZB_SetProperty(KZB_PROP_FRAME_LIMIT, 50), 0);
    int pack = 0;
    ASSERT_EQ(KZB_GetProperty(KZB_PROP_PACK_SIZE, &pack), 0);
    EXPECT_EQ(pack, type == 3 ? 2324 : 2048);
    ASSERT_EQ(KZB_StartEncode(), 0);
    Reader r;
    r.pack = pack;
    r.Run();
    EXPECT_EQ(KZB_StopEncode(), 0);
    EXPECT_EQ(KZB_Close(), 0);
    EXPECT_EQ(Threads(), before);
    EXPECT_TRUE(r.whole);
    EXPECT_TRUE(PacksWhole(r.data, size_t(pack)));
    int frames = 0;
    EXPECT_EQ(DecodeErrors(dir, r.data, &frames), "");
    EXPECT_EQ(frames, 50);
  }
}

// The video rate a host asks for, in kbit/s of 1000 bits, is the one the
// stream carries: VCD, SVCD and DVD-Video rates are multiples of 400 bit/s.
struct RateCase {
  int type;
  int kbits;
};
class KzbHostRate : public KzbHost, public testing::WithParamInterface<RateCase> {};

TEST_P(KzbHostRate, TheSequenceHeaderCarriesTheRateAskedFor) {
  const RateCase c = GetParam();
  ASSERT_EQ(KZB_Open(), 0);
  ASSERT_EQ(KZB_SetProperty(KZB_PROP_MUX_TYPE, c.type), 0);
  ASSERT_EQ(KZB_SetProperty(KZB_PROP_BIT_RATE, c.kbits), 0);
  ASSERT_EQ(KZB_SetProperty(KZB_PROP_FRAME_LIMIT, 5), 0);
  ASSERT_EQ(KZB_StartEncode(), 0);
  Reader r;
  KZB_GetProperty(KZB_PROP_PACK_SIZE, &r.pack);
  r.Run();
  EXPECT_EQ(KZB_StopEncode(), 0);
  const std::vector<uint8_t> &d = r.data;
  size_t at = 0;
  while (at + 12 <= d.size() && !(d[at] == 0 && d[at + 1] == 0 && d[at + 2] == 1 && d[at + 3] == 0xB3)) ++at;
  ASSERT_LE(at + 12, d.size()) << "no sequence header";
  const uint32_t r400 = uint32_t(d[at + 8]) << 10 | uint32_t(d[at + 9]) << 2 | d[at + 10] >> 6;
  EXPECT_EQ(r400 * 400, uint32_t(c.kbits) * 1000);
}

INSTANTIATE_TEST_SUITE_P(StandardRates, KzbHostRate,
                         testing::Values(RateCase{2, 1150}, RateCase{3, 2500}, RateCase{3, 2300},
                                         RateCase{4, 6000}, RateCase{4, 9800}),
                         [](const testing::TestParamInfo<RateCase> &i) {
                           return "Type" + std::to_string(i.param.type) + "At" +
                                  std::to_string(i.param.kbits);
                         });

TEST_F(KzbHost, ReadingWithRoomForLessThanAPackIsRefused) {
  ASSERT_EQ(KZB_Open(), 0);
  ASSERT_EQ(KZB_SetProperty(KZB_PROP_FRAME_LIMIT, 25), 0);
  ASSERT_EQ(KZB_StartEncode(), 0);
  uint8_t small[1000];
  EXPECT_EQ(KZB_Record(small, sizeof small), -1);
  Reader r;
  r.Run();
  EXPECT_TRUE(r.whole);
  EXPECT_EQ(KZB_StopEncode(), 0);
}

TEST_F(KzbHost, DvbFunctionsWithoutADvbCard) {
  DVBChannelInfo info;
  DVBAudioStatus st;
  DVBAudioSelection sel;
  uint8_t ts[188];
  uint32_t count = 0, current = 0;
  EXPECT_EQ(KZB_SetDVBChannel(2, &info, 0), 0);
  EXPECT_EQ(KZB_ScanChannel(1, 886), KZB_E_UNSUPPORTED);
  EXPECT_EQ(KZB_Get_Audio_Status(&st), KZB_E_UNSUPPORTED);
  EXPECT_EQ(KZB_Get_Audio_PID(&sel, 0), KZB_E_UNSUPPORTED);
  EXPECT_EQ(KZB_ReadTVMPEGData(ts, sizeof ts), KZB_E_UNSUPPORTED);
  EXPECT_EQ(KZB_DVB_Pause_Grab_Get(1), KZB_E_UNSUPPORTED);
  EXPECT_EQ(KZB_DVB_continue_Grab_Get(), KZB_E_UNSUPPORTED);
  EXPECT_EQ(KZB_Get_DVB_Channel_status(&count, &current), KZB_E_UNSUPPORTED);
  EXPECT_EQ(KZB_TunerGet(1, 8, nullptr, 0, 0, 0, 0), -2);
  EXPECT_EQ(KZB_TunerSet(2, 8, 0, 0, 0, 0), -2);
  EXPECT_EQ(KZB_TunerGet(3, 8, nullptr, 0, 0, 0, 0), KZB_E_UNSUPPORTED);
  EXPECT_EQ(KZB_TunerSet(4, 8, 0, 0, 0, 0), KZB_E_UNSUPPORTED);
}

TEST(KzbHostFailures, NoSoundDeviceFailsTheStartAndLeavesNothingRunning) {
  tu::ScopedEnv no_dsp("BRASTEL_SIM_NO_DSP", "1");
  const int before = Threads();
  ASSERT_EQ(KZB_OpenTuner(nullptr, KZB_MODE_TV), 0);
  ASSERT_EQ(KZB_Open(), 0);
  EXPECT_EQ(KZB_StartEncode(), -1);
  uint8_t buf[4096];
  EXPECT_EQ(KZB_Record(buf, sizeof buf), 0); // nothing records: no wait
  EXPECT_EQ(KZB_Close(), 0);
  EXPECT_EQ(KZB_CloseTuner(), 0);
  EXPECT_EQ(Threads(), before);
}

TEST(KzbHostFailures, ACaptureThatDeliversNothingEndsTheRecording) {
  // The recording gives up on a capture after 10 s without a picture. On the
  // stand-in's 8x clock that takes little more than a second, but the clock
  // is chosen once, when a process starts: the case runs in a copy of this
  // program started with it.
  if (!std::getenv("BRASTEL_SIM_SPEED")) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    std::string out;
    const int rc = tu::Run("BRASTEL_SIM_SPEED=8 " + tu::Q(self) +
                               " --gtest_filter=KzbHostFailures.ACaptureThatDeliversNothingEndsTheRecording 2>&1",
                           &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
    EXPECT_NE(out.find("8x clock"), std::string::npos) << "the copy did not run on the fast clock:\n" << out;
    return;
  }
  tu::ScopedEnv no_frames("BRASTEL_SIM_NO_FRAMES", "1");
  const int before = Threads();
  ASSERT_EQ(KZB_OpenTuner(nullptr, KZB_MODE_TV), 0);
  ASSERT_EQ(KZB_Open(), 0);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(KZB_StartEncode(), 0);
  Reader r;
  r.Run(); // returns once the recording gave up
  // Not before its deadline, on the process's own clock.
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 9.9);
  EXPECT_TRUE(r.whole);
  EXPECT_EQ(KZB_StopEncode(), -1);
  EXPECT_EQ(KZB_Close(), 0);
  EXPECT_EQ(KZB_CloseTuner(), 0);
  EXPECT_EQ(Threads(), before);
}

TEST(KzbHostNoTuner, EveryFunctionWithoutItsObjectFails) {
  uint8_t buf[4096];
  int v = 0;
  EXPECT_EQ(KZB_Open(), -1);
  EXPECT_EQ(KZB_SetProperty(KZB_PROP_MUX_TYPE, 1), -1);
  EXPECT_EQ(KZB_GetProperty(KZB_PROP_MUX_TYPE, &v), -1);
  EXPECT_EQ(KZB_StartEncode(), -1);
  EXPECT_EQ(KZB_Record(buf, sizeof buf), -1);
  EXPECT_EQ(KZB_StopEncode(), -1);
  EXPECT_EQ(KZB_Close(), -1);
  EXPECT_EQ(KZB_StartCapture(), -1);
  EXPECT_EQ(KZB_ReadAudioData(buf, sizeof buf), -1);
  EXPECT_EQ(KZB_SelectChannel(0), -1);
  EXPECT_EQ(KZB_CloseTuner(), -1);
  // Without an open DVB tuner the DVB functions give their no-card results.
  EXPECT_EQ(KZB_OpenTuner(nullptr, 7), -1);
  EXPECT_EQ(KZB_TunerGet(0, 8, nullptr, 0, 0, 0, 0), -2);
  EXPECT_EQ(KZB_SetDVBChannel(2, nullptr, 0), 0);
  EXPECT_EQ(KZB_ReadTVMPEGData(buf, 188), int(0x80000008u));
  EXPECT_EQ(KZB_DVB_continue_Grab_Get(), int(0x80000008u));
  // A Linux DVB controller is made even without an adapter; it has no
  // channels, and closing it keeps its last channel in a private registry.
  tu::ScopedRegistryHome reg;
  ASSERT_EQ(KZB_OpenTuner(nullptr, KZB_MODE_DVB_TV), 0);
  EXPECT_EQ(KZB_SetDVBChannel(2, nullptr, 0), -1);
  EXPECT_EQ(KZB_CloseTuner(), 0);
}

TEST(KzbHostNoTuner, TwoOpensNeedTwoCloses) {
  const int before = Threads();
  ASSERT_EQ(KZB_OpenTuner(nullptr, KZB_MODE_TV), 0);
  ASSERT_EQ(KZB_OpenTuner(nullptr, KZB_MODE_TV), 0);
  EXPECT_EQ(KZB_CloseTuner(), 0);
  EXPECT_EQ(KZB_SelectChannel(0), 0); // still open
  EXPECT_EQ(KZB_CloseTuner(), 0);
  EXPECT_EQ(KZB_SelectChannel(0), -1);
  EXPECT_EQ(Threads(), before);
}

} // namespace
