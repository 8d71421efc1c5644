// The hybrid cards' path of the Linux DVB controller: the transport stream
// comes from the capture device /dev/video1 in memory-mapped buffers, let
// through only while the frontend's SNR has been good, with the host told
// once when it drops.
// judge: ffmpeg
// label: threads
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "capture/kzb.h"
#include "dvbfixture.h"
#include "tuners/dvb/linuxtvctrl.h"

extern "C" int PostMessageENG(void *, unsigned msg, unsigned wParam, intptr_t lParam) {
  dvbt::RecordMessage(msg, wParam, lParam);
  return 1;
}

namespace {
using namespace dvbt;

class TSVideo : public ::testing::TestWithParam<uint32_t> {
protected:
  void SetUp() override {
    ClearMessages();
    dvbsim::Reset();
    dvbsim::EnableTSVideo(true);
    // Fast enough to be cheap, slow enough that a loaded machine's pauses do
    // not overrun the device's eight buffers.
    dvbsim::SetSpeed(4);
    DvbSetTimeScale(50);
    card_.SubDeviceID = GetParam();
    card_.Mode = 3;
  }
  void TearDown() override {
    DvbSetTimeScale(1);
    dvbsim::SetFixtureDir("");
    dvbsim::Reset();
  }
  // A controller with a one-channel list, tuned and delivering.
  void Start(CDVBTunerLinuxTVCtrl &c) {
    REQUIRE_TOOL("ffmpeg");
    ASSERT_TRUE(Fixtures().made());
    dvbsim::SetFixtureDir(Fixtures().path());
    ASSERT_TRUE(WriteOneChannel(folder_.file("DTVCHANNELLIST.DAT")));
    c.host = &card_;
    ASSERT_EQ(c.InstallCallBackFunction(nullptr, nullptr, 0), 0);
    ASSERT_EQ(c.GrabState(), 2);
    DVBChannelInfo info{};
    ASSERT_EQ(c.SetChannel(2, &info, 0), 0);
    EXPECT_EQ(info.VideoPID, 0x100);
    ASSERT_EQ(c.ContinueGrab(), 0);
  }
  DriverID card_{};
  tu::ScopedRegistryHome reg_;
  ChannelFolder folder_;
  dvbsim::Installed sim_;
};

int Read(CDVBTunerLinuxTVCtrl &c, std::vector<uint8_t> &buf) { return c.ReadTSData(buf.data(), int(buf.size())); }

TEST_P(TSVideo, StreamsTheTunedMultiplexFromTheCaptureDevice) {
  CDVBTunerLinuxTVCtrl c(&card_);
  Start(c);
  if (HasFatalFailure()) return;
  std::string why;
  EXPECT_TRUE(ReadsBackTheFixture([&](uint8_t *b, int n) { return c.ReadTSData(b, n); },
                                  dvbsim::FixtureBytes(533000000), 1u << 20, 188 * 100, &why))
      << why;
  const dvbsim::Stats st = dvbsim::GetStats();
  // Eight buffers mapped (from a descriptor opened for writing: the stand-in
  // refuses a shared writable mapping of a read-only one, as the kernel does),
  // one stream start, and nothing through the demux's DVR path.
  EXPECT_EQ(st.mapped, 8u);
  EXPECT_EQ(st.streamOns, 1u);
  EXPECT_GT(st.tsVideoBytes, 1u << 20);
  EXPECT_EQ(st.dvrBytes, 0u);
  EXPECT_TRUE(c.TSVideoStreaming());
  EXPECT_EQ(CountMessages(TUNER_MSG_DVB_SIGNAL_LOST), 0u);
  EXPECT_EQ(c.UninstallCallBackFunction(0), 0);
  EXPECT_FALSE(c.TSVideoStreaming());
  EXPECT_EQ(dvbsim::GetStats().streamOffs, 1u);
}

TEST_P(TSVideo, ALowSignalStopsTheStreamAndIsReportedOnce) {
  CDVBTunerLinuxTVCtrl c(&card_);
  Start(c);
  if (HasFatalFailure()) return;
  std::vector<uint8_t> buf(188 * 100);
  ASSERT_EQ(Read(c, buf), int(buf.size()));
  // 119 is not good enough: the count falls to 0, the host hears of it once
  // and nothing more reaches the ring.
  dvbsim::SetSNR(119);
  ASSERT_TRUE(WaitUntil([] { return CountMessages(TUNER_MSG_DVB_SIGNAL_LOST) == 1; }, 10));
  const unsigned reads = dvbsim::GetStats().snrReads;
  ASSERT_TRUE(WaitUntil([&] { return dvbsim::GetStats().snrReads > reads + 30; }, 10));
  EXPECT_EQ(CountMessages(TUNER_MSG_DVB_SIGNAL_LOST), 1u);
  ASSERT_EQ(c.ContinueGrab(), 0); // empties the ring and counts the signal good again
  dvbsim::SetSNR(0);
  ASSERT_TRUE(WaitUntil([] { return CountMessages(TUNER_MSG_DVB_SIGNAL_LOST) == 2; }, 10));
  // Whatever the ring still held from before the drop is read; then a read
  // finds nothing and gives up after its waits.
  while (Read(c, buf) == int(buf.size())) {
  }
  EXPECT_EQ(Read(c, buf), 0);
  // 120 is good: after twenty good readings in a row data flows again.
  const unsigned before = dvbsim::GetStats().snrReads;
  dvbsim::SetSNR(120);
  // Twenty buffers' time can exceed one read's waits: read until it comes.
  ASSERT_TRUE(WaitUntil([&] { return Read(c, buf) == int(buf.size()); }, 30));
  EXPECT_GE(dvbsim::GetStats().snrReads - before, 20u);
  EXPECT_EQ(CountMessages(TUNER_MSG_DVB_SIGNAL_LOST), 2u);
  EXPECT_EQ(c.UninstallCallBackFunction(0), 0);
}

TEST_P(TSVideo, TheHostMayPauseFromTheSignalMessage) {
  CDVBTunerLinuxTVCtrl c(&card_);
  Start(c);
  if (HasFatalFailure()) return;
  std::atomic<int> paused{0};
  TheHost().onMessage = [&](unsigned msg) {
    if (msg == TUNER_MSG_DVB_SIGNAL_LOST) paused = c.PauseGrab(1) == 0 ? 1 : -1;
  };
  dvbsim::SetSNR(0);
  ASSERT_TRUE(WaitUntil([&] { return paused != 0; }, 10));
  EXPECT_EQ(paused, 1);
  std::vector<uint8_t> buf(188 * 100);
  EXPECT_EQ(Read(c, buf), 0);
  EXPECT_EQ(c.UninstallCallBackFunction(0), 0);
  TheHost().onMessage = nullptr;
}

TEST_P(TSVideo, PauseKeepsOrStopsTheCaptureByMode) {
  CDVBTunerLinuxTVCtrl c(&card_);
  Start(c);
  if (HasFatalFailure()) return;
  std::vector<uint8_t> buf(188 * 100);
  ASSERT_EQ(Read(c, buf), int(buf.size()));
  // Mode 1 keeps the capture streaming; the read returns 0 at once.
  ASSERT_EQ(c.PauseGrab(1), 0);
  EXPECT_EQ(Read(c, buf), 0);
  const unsigned dq = dvbsim::GetStats().snrReads;
  ASSERT_EQ(c.ContinueGrab(), 0);
  ASSERT_EQ(Read(c, buf), int(buf.size()));
  EXPECT_GT(dvbsim::GetStats().snrReads, dq);
  EXPECT_EQ(dvbsim::GetStats().streamOns, 1u);
  EXPECT_EQ(dvbsim::GetStats().streamOffs, 0u);
  // Mode 0 stops it; a continue starts it again.
  ASSERT_EQ(c.PauseGrab(0), 0);
  ASSERT_TRUE(WaitUntil([&] { return !c.TSVideoStreaming(); }, 10));
  EXPECT_EQ(dvbsim::GetStats().streamOffs, 1u);
  ASSERT_EQ(c.ContinueGrab(), 0);
  ASSERT_EQ(Read(c, buf), int(buf.size()));
  EXPECT_EQ(dvbsim::GetStats().streamOns, 2u);
  EXPECT_EQ(c.UninstallCallBackFunction(0), 0);
  EXPECT_EQ(dvbsim::GetStats().streamOffs, 2u);
}

TEST_P(TSVideo, WithoutItsCaptureDeviceTheCardStaysIdle) {
  REQUIRE_TOOL("ffmpeg");
  ASSERT_TRUE(Fixtures().made());
  dvbsim::SetFixtureDir(Fixtures().path());
  dvbsim::EnableTSVideo(false);
  ASSERT_TRUE(WriteOneChannel(folder_.file("DTVCHANNELLIST.DAT")));
  CDVBTunerLinuxTVCtrl c(&card_);
  EXPECT_EQ(c.InstallCallBackFunction(nullptr, nullptr, 0), 0);
  EXPECT_EQ(c.GrabState(), 1);
}

INSTANTIATE_TEST_SUITE_P(HybridCards, TSVideo, ::testing::Values(0x2c00u, 0xf636u, 0xf436u));

TEST(TSVideoCard, OnlyTheThreeHybridCards) {
  DriverID card{};
  for (uint32_t id : {0x2c00u, 0xf636u, 0xf436u, 0x2c01u, 0u, 0xa0fcu}) {
    card.SubDeviceID = id;
    CDVBTunerLinuxTVCtrl c(&card);
    EXPECT_EQ(c.IsTSVideoCard(), id == 0x2c00u || id == 0xf636u || id == 0xf436u) << std::hex << id;
  }
}
} // namespace
