// The Twinhan controller over the stand-in driver: the records it hands the
// driver, the scan and its retries, program_list.dat, the read deadline, and
// the SI node's offered requests.
// label: threads
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "dvbsim.h"
#include "install.h"
#include "testutil.h"
#include "platform/deviceio.h"
#include "tuners/dvb/dvbfacilities.h"
#include "tuners/dvb/dvbrecords.h"
#include "tuners/dvb/twinhanctrl.h"

namespace {
dvbsim::TwinhanProgram Program(uint32_t number, uint32_t video, uint32_t audio, const char *name) {
  TwinhanProgramInfo p;
  std::memset(&p, 0, sizeof p);
  p.ProgramNumber = number;
  p.PMTPID = 0x1000 + number;
  p.VideoPID = video;
  p.VideoType = 2;
  p.AudioPID[0] = audio;
  p.AudioType[0] = 3;
  std::strcpy(p.AudioLanguage[0], "eng");
  p.ValidAuioCount = 1;
  std::strcpy(p.ProviderName, "Provider");
  std::strcpy(p.ProgramName, name);
  p.Driver612 = 0x12345678;
  p.Driver616 = 0xffffffff;
  p.PCRPID = video;
  p.Driver624 = 0x1fff;
  dvbsim::TwinhanProgram r;
  std::memcpy(r.raw, &p, sizeof p);
  return r;
}

class Twinhan : public ::testing::Test {
protected:
  void SetUp() override {
    dvbsim::Reset();
    dvbsim::EnableTwinhan(true);
    // A small stream of numbered packets on the first and third entries of
    // the 886 table.
    std::vector<uint8_t> ts(188 * 2000);
    for (size_t i = 0; i < ts.size(); ++i) ts[i] = i % 188 == 0 ? 0x47 : uint8_t(i / 188 + i);
    for (const char *f : {"/533000.ts", "/545000.ts"}) tu::WriteFile(fx_.path() + f, ts.data(), ts.size());
    dvbsim::SetFixtureDir(fx_.path());
    ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
    ASSERT_EQ(chdir(cwd_.path().c_str()), 0);
    dvbsim::SetTwinhanPrograms(533000, {Program(1, 0x100, 0x101, "One"), Program(2, 0, 0x201, "Radio"),
                                        Program(3, 0x300, 0x301, "Three")},
                               2);
    // Never answers with video: asked again three times, then left.
    dvbsim::SetTwinhanPrograms(539000, {Program(9, 0x900, 0x901, "Late")}, 5);
    dvbsim::SetTwinhanPrograms(545000, {Program(4, 0x400, 0, "No audio")}, 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(old_), 0);
    dvbsim::SetFixtureDir("");
    dvbsim::Reset();
  }
  tu::TempDir fx_, cwd_;
  char old_[4096];
  dvbsim::Installed sim_;
};

TEST_F(Twinhan, ScanTuneAndRead) {
  DriverID card{};
  card.SubDeviceID = 0xa0fc;
  card.Mode = 3;
  CDVBTunerCtrl *c = CreateDVBTunerCtrl(nullptr, &card);
  ASSERT_NE(c, nullptr);
  CDVBTunerTwinhanCtrl *t = dynamic_cast<CDVBTunerTwinhanCtrl *>(c);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(c->TunerGet(3, 8, nullptr, 0, 0, 0, 0), -1);
  EXPECT_EQ(c->StopScan(), -1);
  EXPECT_EQ(c->Reserved20(), -1);

  const dvbsim::TwinhanLog before = dvbsim::GetTwinhanLog();
  EXPECT_EQ(c->ScanChannel(886), 3);
  const dvbsim::TwinhanLog log = dvbsim::GetTwinhanLog();
  // One tune record per table entry; two transponders empty at first.
  EXPECT_EQ(log.tuneRecords.size(), 9u);
  // 533000: two empty answers, asked again twice; 539000 and the six
  // silent entries: asked again three times; 545000: once.
  EXPECT_EQ(log.programListRequests - before.programListRequests, 3u + 4u + 1u + 6u * 4u);
  // The tune record of the first entry, byte for byte.
  uint8_t want[64] = {};
  const uint32_t w[6] = {533000, 6, 0, 0x70, 0x72, 0};
  std::memcpy(want, w, sizeof w);
  std::memcpy(want + 24, ",,,", 4);
  ASSERT_EQ(log.tuneRecords[0].size(), 64u);
  EXPECT_EQ(std::memcmp(log.tuneRecords[0].data(), want, 64), 0);

  // program_list.dat: 648-byte records, the driver's entries unchanged.
  const std::vector<uint8_t> file = tu::ReadFile(cwd_.file("program_list.dat"));
  ASSERT_EQ(file.size(), 3u * 648);
  const dvbsim::TwinhanProgram one = Program(1, 0x100, 0x101, "One");
  const dvbsim::TwinhanProgram three = Program(3, 0x300, 0x301, "Three");
  uint32_t head[3];
  std::memcpy(head, file.data(), 12);
  EXPECT_EQ(head[0], 533000u);
  EXPECT_EQ(head[1], 24u);
  EXPECT_EQ(head[2], 6u);
  EXPECT_EQ(std::memcmp(file.data() + 12, one.raw, 636), 0);
  EXPECT_EQ(std::memcmp(file.data() + 648 + 12, three.raw, 636), 0);
  std::memcpy(head, file.data() + 2 * 648, 12);
  EXPECT_EQ(head[0], 545000u);
  EXPECT_EQ(head[1], 26u);
  // Loading it back gives the same bytes.
  ASSERT_EQ(c->LoadChannelList(), 0);
  ASSERT_EQ(t->programList.size(), 3u);
  EXPECT_EQ(std::memcmp(t->programList.data(), file.data(), file.size()), 0);

  ASSERT_EQ(c->InstallCallBackFunction(nullptr, nullptr, 0), 0);
  EXPECT_EQ(t->GrabState(), 2);
  DVBChannelInfo info{};
  // By index: data flows at once.
  ASSERT_EQ(c->SetChannel(2, &info, 4), 0); // 4 modulo 3
  EXPECT_EQ(c->currentChannel, 1u);
  EXPECT_EQ(info.VideoPID, 0x300);
  EXPECT_EQ(info.AudioPID, 0x301);
  EXPECT_EQ(info.ChannelNumber, 24u);
  EXPECT_STREQ(info.ServiceName, "Three");
  const dvbsim::TwinhanLog tuned = dvbsim::GetTwinhanLog();
  ASSERT_FALSE(tuned.readEnableRecords.empty());
  const uint32_t re[4] = {0x70, 0x70, 0x72, 3};
  EXPECT_EQ(std::memcmp(tuned.readEnableRecords.back().data(), re, 16), 0);
  std::vector<uint8_t> buf(188 * 100);
  ASSERT_EQ(c->ReadTSData(buf.data(), int(buf.size())), int(buf.size()));
  EXPECT_EQ(buf[0], 0x47);

  // Previous from 1 is 0, next from 0 is 1; no data until continued, and a
  // read without data ends at its deadline.
  ASSERT_EQ(c->SetChannel(0, &info, 0), 0);
  EXPECT_EQ(c->currentChannel, 0u);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c->ReadTSData(buf.data(), int(buf.size())), 0);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0 * tu::kBuildSlowdown);
  ASSERT_EQ(c->ContinueGrab(), 0);
  EXPECT_EQ(c->ReadTSData(buf.data(), int(buf.size())), int(buf.size()));
  ASSERT_EQ(c->SetChannel(1, &info, 0), 0);
  EXPECT_EQ(c->currentChannel, 1u);
  ASSERT_EQ(c->SetChannel(1, &info, 0), -1); // channel 2 has no audio PID
  // A driver that stops delivering.
  ASSERT_EQ(c->SetChannel(2, &info, 0), 0);
  dvbsim::SetTwinhanStall(true);
  ASSERT_EQ(c->PauseGrab(0), 0);
  ASSERT_EQ(c->ContinueGrab(), 0);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c->ReadTSData(buf.data(), int(buf.size())), 0);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0 * tu::kBuildSlowdown);
  EXPECT_EQ(c->UninstallCallBackFunction(0), 0);
  ReleaseDVBTunerCtrl(c);
  EXPECT_EQ(DvbUseCount(), 0u);
}

TEST_F(Twinhan, ScanThatFindsNothingKeepsTheOldList) {
  dvbsim::SetTwinhanPrograms(533000, {}, 0);
  dvbsim::SetTwinhanPrograms(539000, {}, 0);
  dvbsim::SetTwinhanPrograms(545000, {}, 0);
  ASSERT_TRUE(tu::WriteFile(cwd_.file("program_list.dat"), "keep", 4));
  CDVBTunerTwinhanCtrl t;
  EXPECT_EQ(t.ScanChannel(886), 0);
  EXPECT_EQ(tu::ReadFile(cwd_.file("program_list.dat")).size(), 4u);
  DVBChannelInfo info;
  EXPECT_EQ(t.SetChannel(2, &info, 0), -1);
}
// Tunes the stand-in driver as the controller does, by the tuner node.
void TuneDriver(uint32_t khz) {
  const int fd = Dev().open("/dev/twinhan0", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  TwinhanTuneParams p;
  std::memset(&p, 0, sizeof p);
  p.FrequencyKHz = khz;
  p.BandwidthMHz = 6;
  ASSERT_EQ(Dev().ioctl(fd, 0x40045100, &p), 0);
  Dev().close(fd);
}

uint32_t Word(const std::vector<uint8_t> &b) {
  uint32_t w = 0;
  std::memcpy(&w, b.data(), 4);
  return w;
}

TEST_F(Twinhan, SIStatusUsesTheOpenDescriptorAndClosesIt) {
  CDVBTunerTwinhanCtrl t;
  uint32_t rec = 0xdeadbeef;
  // Nothing open: refused without a request.
  EXPECT_EQ(QuerySIStatus(&t, &rec), -1);
  EXPECT_EQ(rec, 0xdeadbeefu);
  EXPECT_TRUE(dvbsim::GetTwinhanLog().siRequests.empty());
  // 539000 has not gathered its tables yet, 533000 has (after its first two
  // empty answers are taken by the driver's list requests).
  TuneDriver(539000);
  t.si = Dev().open("/dev/twinhan_si0", O_RDONLY, 0);
  ASSERT_GE(t.si, 0);
  EXPECT_EQ(QuerySIStatus(&t, &rec), 0);
  EXPECT_EQ(rec, 0u);
  EXPECT_EQ(t.si, -1);
  dvbsim::SetTwinhanPrograms(533000, {Program(1, 0x100, 0x101, "One")}, 0);
  TuneDriver(533000);
  t.si = Dev().open("/dev/twinhan_si0", O_RDONLY, 0);
  EXPECT_EQ(QuerySIStatus(&t, &rec), 0);
  EXPECT_EQ(rec, 1u);
  const dvbsim::TwinhanLog log = dvbsim::GetTwinhanLog();
  ASSERT_EQ(log.siRequests.size(), 2u);
  EXPECT_EQ(log.siRequests[0].first, 0x80045133ul);
  EXPECT_EQ(Word(log.siRequests[0].second), 0u);
  EXPECT_EQ(Word(log.siRequests[1].second), 1u);
  // The descriptor is gone: a second query is refused.
  EXPECT_EQ(QuerySIStatus(&t, &rec), -1);
  EXPECT_EQ(QuerySIStatus(&t, nullptr), -1);
}

TEST_F(Twinhan, SIRequestThenReadAfterTheDelay) {
  DvbSetTimeScale(1000);
  CDVBTunerTwinhanCtrl t;
  // 539000 answers without its tables until asked to gather: the read after
  // the request finds its one program.
  TuneDriver(539000);
  uint32_t rec = 0xdeadbeef;
  EXPECT_EQ(RequestSIWithDelay(&t, 2, &rec), 0);
  EXPECT_EQ(rec, 1u);
  dvbsim::TwinhanLog log = dvbsim::GetTwinhanLog();
  ASSERT_EQ(log.siRequests.size(), 2u);
  // The gather request, with its zero word, comes before the read.
  EXPECT_EQ(log.siRequests[0].first, 0x40045134ul);
  EXPECT_EQ(Word(log.siRequests[0].second), 0u);
  EXPECT_EQ(log.siRequests[1].first, 0x80045135ul);
  EXPECT_EQ(Word(log.siRequests[1].second), 1u);
  TuneDriver(533000);
  EXPECT_EQ(RequestSIWithDelay(&t, 0, &rec), 0);
  EXPECT_EQ(rec, 3u);
  // A transponder the driver knows nothing of gathers nothing.
  TuneDriver(599000);
  EXPECT_EQ(RequestSIWithDelay(&t, 0, &rec), 0);
  EXPECT_EQ(rec, 0u);
  // No SI node: the read fails.
  dvbsim::EnableTwinhan(false);
  EXPECT_EQ(RequestSIWithDelay(&t, 0, &rec), -1);
  EXPECT_EQ(RequestSIWithDelay(&t, 0, nullptr), -1);
  DvbSetTimeScale(1);
}
} // namespace
