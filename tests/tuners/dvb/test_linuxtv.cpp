// The Linux DVB controller over the stand-in adapter, through the KZB_
// functions: scan of three multiplexes judged by ffprobe, the channel-list
// files, and the transport stream read back through the 5 MB ring.
// judge: ffmpeg
// label: threads
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "capture/dvbtunerctrl.h"
#include "capture/kzb.h"
#include "dvbfixture.h"
#include "tuners/dvb/linuxtvctrl.h"

extern "C" int PostMessageENG(void *, unsigned msg, unsigned wParam, intptr_t lParam) {
  dvbt::RecordMessage(msg, wParam, lParam);
  return 1;
}

namespace {
using namespace dvbt;

std::vector<DVBChannelRecord> ReadList(const std::string &path) {
  std::vector<DVBChannelRecord> v;
  std::vector<uint8_t> b = tu::ReadFile(path);
  for (size_t p = 0; p + 1920 <= b.size(); p += 1920) {
    DVBChannelRecord r;
    std::memcpy(&r, &b[p], 1920);
    v.push_back(r);
  }
  return v;
}

// What ffprobe sees of one program.
struct Probed {
  unsigned program, pmt, video = 0x1fff;
  std::string name, provider;
  std::vector<std::pair<unsigned, std::string>> audio; // pid, language
  std::vector<std::string> codecs;
};

std::vector<Probed> Probe(const std::string &ts) {
  std::string out;
  EXPECT_EQ(tu::Run("ffprobe -v error -show_programs -show_streams -of flat " + tu::Q(ts) +
                        " | grep '^programs\\.'",
                    &out),
            0);
  std::map<int, Probed> progs;
  std::map<std::pair<int, int>, std::map<std::string, std::string>> streams;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    int p = -1, s = -1;
    char key[128] = {};
    std::string val = line.substr(line.find('=') + 1);
    if (val.size() >= 2 && val.front() == '"') val = val.substr(1, val.size() - 2);
    if (std::sscanf(line.c_str(), "programs.program.%d.streams.stream.%d.%127[^=]", &p, &s, key) == 3) {
      streams[{p, s}][key] = val;
    } else if (std::sscanf(line.c_str(), "programs.program.%d.%127[^=]", &p, key) == 2) {
      Probed &x = progs[p];
      const std::string k = key;
      if (k == "program_id") x.program = unsigned(std::stoul(val));
      if (k == "pmt_pid") x.pmt = unsigned(std::stoul(val));
      if (k == "tags.service_name") x.name = val;
      if (k == "tags.service_provider") x.provider = val;
    }
  }
  for (auto &e : streams) {
    Probed &x = progs[e.first.first];
    auto &f = e.second;
    const unsigned pid = unsigned(std::stoul(f["id"], nullptr, 16));
    if (f["codec_type"] == "video") x.video = pid;
    else if (f["codec_type"] == "audio") {
      x.audio.push_back({pid, f["tags.language"]});
      x.codecs.push_back(f["codec_name"]);
    }
  }
  std::vector<Probed> v;
  for (auto &e : progs) v.push_back(e.second);
  return v;
}

class LinuxTV : public ::testing::Test {
protected:
  void SetUp() override {
    ClearMessages();
    dvbsim::Reset();
    DvbSetTimeScale(50);
  }
  void TearDown() override {
    DvbSetTimeScale(1);
    dvbsim::SetFixtureDir("");
  }
  void UseFixtures() {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    ASSERT_TRUE(Fixtures().made());
    dvbsim::SetFixtureDir(Fixtures().path());
  }
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> g(TheHost().m);
    return TheHost().messages;
  }
  tu::ScopedRegistryHome reg_;
  ChannelFolder folder_;
  dvbsim::Installed sim_;
};

TEST_F(LinuxTV, ScanOfThreeMultiplexesMatchesFfprobe) {
  UseFixtures();
  if (HasFatalFailure()) return;
  int host = 0;
  ASSERT_EQ(KZB_OpenTuner(&host, KZB_MODE_DVB_TV), 0);
  // No list yet: installing the callback opens the devices, reports the
  // missing list and scans the default country.
  ASSERT_EQ(KZB_InstallTunerCallBackFunction(nullptr, nullptr, 0), 0);
  // The host asks for the channel status while the scan thread sets it.
  uint32_t polledCount = 0, polledCurrent = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        EXPECT_EQ(KZB_Get_DVB_Channel_status(&polledCount, &polledCurrent), 0);
        return TheHost().WaitFor(TUNER_MSG_DVB_SCAN, 0, 0);
      },
      120));
  EXPECT_EQ(KZB_ScanChannel(3, 0), 0);

  const std::vector<Message> m = Messages();
  ASSERT_GE(m.size(), 3u);
  EXPECT_EQ(m[0].msg, unsigned(TUNER_MSG_DVB_LIST_MISSING));
  EXPECT_EQ(m[1].msg, unsigned(TUNER_MSG_DVB_SCAN));
  EXPECT_EQ(m[1].wParam, 1u);
  std::vector<DVBServiceInfo> reported;
  for (size_t i = 2; i + 1 < m.size(); ++i) {
    EXPECT_EQ(m[i].msg, unsigned(TUNER_MSG_DVB_SCAN));
    EXPECT_EQ(m[i].wParam, 2u);
    reported.push_back(m[i].info);
  }
  EXPECT_EQ(m.back().msg, unsigned(TUNER_MSG_DVB_SCAN));
  EXPECT_EQ(m.back().wParam, 0u);
  EXPECT_EQ(m.back().lParam, 4); // TV services of mode 3

  // The frontend was asked for every entry of the table, in order.
  const dvbsim::Stats st = dvbsim::GetStats();
  uint32_t n;
  const DVBFreqEntry *t;
  ASSERT_TRUE(GetDVBFreqTable(886, &n, &t));
  ASSERT_EQ(st.tunedFrequencies.size(), n);
  for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(st.tunedFrequencies[i], t[i].FrequencyKHz * 1000);

  const std::vector<DVBChannelRecord> tv = ReadList(folder_.file("DTVCHANNELLIST.DAT"));
  const std::vector<DVBChannelRecord> radio = ReadList(folder_.file("DRADIOCHANNELLIST.DAT"));
  EXPECT_EQ(tu::ReadFile(folder_.file("DTVCHANNELLIST.DAT")).size(), 4u * 1920);
  ASSERT_EQ(tv.size(), 4u);
  ASSERT_EQ(radio.size(), 1u);
  ASSERT_EQ(reported.size(), 5u);

  // Every record against ffprobe's view of its multiplex.
  const std::map<std::string, uint32_t> channel = {{kMuxA, 24}, {kMuxB, 26}, {kMuxC, 34}};
  std::vector<DVBChannelRecord> all;
  size_t seen = 0;
  for (const char *mux : {kMuxA, kMuxB, kMuxC}) {
    for (const Probed &p : Probe(Fixtures().path() + "/" + mux + ".ts")) {
      const DVBChannelRecord *r = nullptr;
      for (const auto *list : {&tv, &radio})
        for (const DVBChannelRecord &x : *list)
          if (x.ProgramNumber == p.program && x.Frontend.frequency == std::stoul(mux) * 1000) r = &x;
      ASSERT_NE(r, nullptr) << mux << " program " << p.program;
      ++seen;
      EXPECT_EQ(r->PMTPID, p.pmt);
      EXPECT_EQ(r->VideoPID, p.video);
      EXPECT_EQ(r->IsTV, p.video != 0x1fff ? 1 : 0);
      if (p.video != 0x1fff) {
        EXPECT_EQ(r->VideoType, 2u);
      }
      EXPECT_STREQ(r->ServiceName, p.name.c_str());
      EXPECT_STREQ(r->ProviderName, p.provider.c_str());
      EXPECT_EQ(r->ChannelNumber, channel.at(mux));
      EXPECT_EQ(r->Frontend.u.ofdm.bandwidth, BANDWIDTH_6_MHZ);
      EXPECT_EQ(r->FreeCA, 0u);
      ASSERT_EQ(r->AudioCount, p.audio.size());
      for (size_t i = 0; i < p.audio.size(); ++i) {
        EXPECT_EQ(r->AudioPID[i], p.audio[i].first);
        EXPECT_STREQ(r->AudioLanguage[i], p.audio[i].second.c_str());
        EXPECT_EQ(r->AudioType[i], p.codecs[i] == "ac3" ? 0x81u : 3u) << p.codecs[i];
      }
      bool reportedIt = false;
      for (const DVBServiceInfo &s : reported)
        reportedIt |= std::string(s.ServiceName) == p.name && s.IsTV == r->IsTV &&
                      s.ChannelNumber == r->ChannelNumber;
      EXPECT_TRUE(reportedIt) << p.name;
    }
  }
  EXPECT_EQ(seen, 5u);
  // Frequency order, then PAT order.
  EXPECT_EQ(tv[0].ProgramNumber, 101u);
  EXPECT_EQ(tv[1].ProgramNumber, 102u);
  EXPECT_EQ(tv[2].ProgramNumber, 201u);
  EXPECT_EQ(tv[3].ProgramNumber, 301u);

  uint32_t count = 0, cur = 99;
  EXPECT_EQ(KZB_Get_DVB_Channel_status(&count, &cur), 0);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(cur, 0u);
  EXPECT_EQ(KZB_UninstallTunerCallBackFunction(0), 0);
  EXPECT_EQ(KZB_CloseTuner(), 0);
  EXPECT_EQ(DvbUseCount(), 0u);
}

TEST_F(LinuxTV, RingReadsBackByteIdenticalAcrossTheWrap) {
  UseFixtures();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WriteOneChannel(folder_.file("DTVCHANNELLIST.DAT")));
  // The adapter's buffer holds about 0.6 s of the stream at this speed: a
  // loaded machine's pauses do not overrun it.
  dvbsim::SetSpeed(12);
  int host = 0;
  ASSERT_EQ(KZB_OpenTuner(&host, KZB_MODE_DVB_TV), 0);
  ASSERT_EQ(KZB_InstallTunerCallBackFunction(nullptr, nullptr, 0), 0);
  DVBChannelInfo info;
  std::memset(&info, 0x55, sizeof info);
  ASSERT_EQ(KZB_SetDVBChannel(2, &info, 7), 0); // 7 modulo 1
  EXPECT_EQ(info.VideoPID, 0x100);
  EXPECT_EQ(info.AudioPID, 0x101);
  EXPECT_EQ(info.ChannelNumber, 24u);
  EXPECT_STREQ(info.ServiceName, "Alpha One");
  ASSERT_TRUE(TheHost().WaitFor(TUNER_MSG_DVB_CHANNEL_INFO, 0, 5));

  // Before delivery is turned on the read gives up after its waits.
  std::vector<uint8_t> buf(188 * 348);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(KZB_ReadTVMPEGData(buf.data(), int(buf.size())), 0);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  RecordProperty("read_before_continue_ms", int(waited * 1000));
  EXPECT_GT(waited, 0.5);
  EXPECT_LT(waited, 2.0 * tu::kBuildSlowdown); // gives up, and not much later
  EXPECT_EQ(dvbsim::GetStats().dvrBytes, 0u);

  ASSERT_EQ(KZB_DVB_continue_Grab_Get(), 0);
  std::string why;
  EXPECT_TRUE(ReadsBackTheFixture(KZB_ReadTVMPEGData, dvbsim::FixtureBytes(533000000), 6u * 1024 * 1024,
                                  buf.size(), &why))
      << why;

  // Audio selection of the current channel.
  DVBAudioStatus as;
  ASSERT_EQ(KZB_Get_Audio_Status(&as), 0);
  EXPECT_EQ(as.Count, 2u);
  EXPECT_STREQ(as.Stream[1].Language, "fra");
  DVBAudioSelection sel;
  EXPECT_EQ(KZB_Get_Audio_PID(&sel, 0), int(0x80000008u)); // already selected
  ASSERT_EQ(KZB_Get_Audio_PID(&sel, 1), 0);
  EXPECT_EQ(sel.AudioType, 0x81);
  EXPECT_EQ(sel.AudioPID, 0x104);
  EXPECT_EQ(KZB_Get_Audio_PID(&sel, 2), int(0x80000008u));
  DVBServiceInfo si;
  ASSERT_EQ(KZB_TunerGet(3, 8, &si, 0, 0, 0, 0), 0);
  EXPECT_STREQ(si.ServiceName, "Alpha One");
  EXPECT_EQ(si.IsTV, 1);
  EXPECT_EQ(KZB_TunerGet(3, 7, &si, 0, 0, 0, 0), int(0x80000008u));
  EXPECT_EQ(KZB_TunerSet(3, 8, 0, 0, 0, 0), int(0x80000008u));
  EXPECT_EQ(KZB_TunerGet(2, 8, &si, 0, 0, 0, 0), -2);

  // After a pause the read returns at once.
  ASSERT_EQ(KZB_DVB_Pause_Grab_Get(0), 0);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(KZB_ReadTVMPEGData(buf.data(), int(buf.size())), 0);
  // A read that waits at all sleeps its ten 100 ms steps.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.9);
  // A length the ring cannot hold, or none, is refused at once.
  ASSERT_EQ(KZB_DVB_continue_Grab_Get(), 0);
  EXPECT_EQ(KZB_ReadTVMPEGData(buf.data(), 5242880), 0);
  EXPECT_EQ(KZB_ReadTVMPEGData(buf.data(), -4), 0);
  EXPECT_EQ(KZB_ReadTVMPEGData(nullptr, 188), 0);

  EXPECT_EQ(KZB_UninstallTunerCallBackFunction(0), 0);
  EXPECT_EQ(KZB_CloseTuner(), 0);
}

TEST_F(LinuxTV, ChannelListLoadsWholeRecordsAndTheLastChannel) {
  UseFixtures();
  if (HasFatalFailure()) return;
  std::vector<uint8_t> file;
  for (int i = 0; i < 3; ++i) {
    DVBChannelRecord r = NewChannelRecord();
    r.Frontend.frequency = 533000000;
    r.ProgramNumber = uint32_t(101 + i);
    r.ChannelNumber = uint32_t(i);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&r);
    file.insert(file.end(), p, p + sizeof r);
  }
  file.insert(file.end(), 100, 0x7a);
  ASSERT_TRUE(tu::WriteFile(folder_.file("DRADIOCHANNELLIST.DAT"), file.data(), file.size()));
  DriverID card{};
  card.Mode = 4;
  CDVBTunerLinuxTVCtrl c(&card);
  EXPECT_EQ(c.LoadChannelList(), 0);
  EXPECT_EQ(c.channelCount.load(), 3u);
  const std::vector<DVBChannelRecord> l = c.ChannelListCopy();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(std::memcmp(l.data(), file.data(), 3 * 1920), 0);
  // Mode 3 has no list: the host hears of it and a scan starts.
  card.Mode = 3;
  EXPECT_EQ(c.LoadChannelList(), 0);
  EXPECT_TRUE(TheHost().WaitFor(TUNER_MSG_DVB_LIST_MISSING, 0, 1));
  // The scan that started reads the card's mode from its own thread, so an
  // analog card is another card, not this one changed under it.
  DriverID analog{};
  analog.Mode = 2;
  CDVBTunerLinuxTVCtrl a(&analog);
  EXPECT_EQ(a.LoadChannelList(), int(0x80000008u));
}

TEST_F(LinuxTV, FactoryCountsUsesAndSlotsAreReserved) {
  DriverID card{};
  card.Mode = 3;
  CDVBTunerCtrl *a = CreateDVBTunerCtrl(nullptr, &card);
  ASSERT_NE(a, nullptr);
  CDVBTunerCtrl *b = CreateDVBTunerCtrl(&card, &card);
  EXPECT_EQ(a, b);
  EXPECT_EQ(DvbUseCount(), 2u);
  EXPECT_EQ(a->host, &card);
  ReleaseDVBTunerCtrl(a);
  EXPECT_EQ(DvbUseCount(), 1u);
  EXPECT_EQ(a->Reserved8(), -1);
  EXPECT_EQ(a->Reserved35(1), -1);
  EXPECT_EQ(a->Reserved43(), -1);
  DVBChannelInfo info;
  EXPECT_EQ(a->SetChannel(2, &info, 0), -1); // empty list
  // No adapter: grabbing fails and the controller stays idle.
  dvbsim::SetFixtureDir("");
  EXPECT_EQ(a->InstallCallBackFunction(nullptr, nullptr, 0), 0);
  EXPECT_EQ(static_cast<CDVBTunerLinuxTVCtrl *>(a)->GrabState(), 1);
  EXPECT_EQ(a->StopScan(), 0);
  ReleaseDVBTunerCtrl(a);
  EXPECT_EQ(DvbUseCount(), 0u);
  ReleaseDVBTunerCtrl(nullptr); // no wrap below zero
  EXPECT_EQ(DvbUseCount(), 0u);
  // A Twinhan card without its driver: no controller, and a later open
  // probes again.
  card.SubDeviceID = 0xa0fc;
  EXPECT_EQ(CreateDVBTunerCtrl(nullptr, &card), nullptr);
  EXPECT_EQ(DvbUseCount(), 0u);
}

TEST_F(LinuxTV, FrontendThatIsNotTerrestrialFailsTheStart) {
  UseFixtures();
  if (HasFatalFailure()) return;
  dvbsim::SetFrontendType(FE_QPSK);
  DriverID card{};
  card.Mode = 3;
  CDVBTunerLinuxTVCtrl c(&card);
  EXPECT_EQ(c.InstallCallBackFunction(nullptr, nullptr, 0), 0);
  EXPECT_EQ(c.GrabState(), 1);
  EXPECT_TRUE(Messages().empty());
}
} // namespace
