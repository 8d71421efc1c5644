// The card record a DVB controller reads from its own threads, while the
// host opens and closes the tuner: another user of the factory keeps the
// controller alive across the closes, so its scan thread and its readers
// see every record KZB_OpenTuner builds and KZB_CloseTuner clears. Each
// copy they take is a whole record, and ThreadSanitizer sees no race.
// label: threads
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

// What a reader may see: the other user's card, the tuner's card of a DVB
// mode with its DVB project type, or the cleared record of a closed tuner.
bool Whole(const DriverID &c, const DriverID &own) {
  const DriverID zero{};
  if (std::memcmp(&c, &zero, sizeof c) == 0 || std::memcmp(&c, &own, sizeof c) == 0) return true;
  return (c.Mode == 3 || c.Mode == 4) && c.ProjectType == 5;
}

TEST(CardRecord, ControllerThreadsReadWholeRecordsWhileTheTunerOpensAndCloses) {
  tu::ScopedRegistryHome reg;
  ChannelFolder folder;
  dvbsim::Installed sim;
  dvbsim::Reset();
  DvbSetTimeScale(50);
  DriverID own{};
  own.Mode = 3;
  own.SubDeviceID = 0x1234;
  CDVBTunerCtrl *held = CreateDVBTunerCtrl(nullptr, &own);
  ASSERT_NE(held, nullptr);

  std::atomic<bool> done{false};
  std::atomic<long> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done) {
      if (!Whole(held->Card(), own)) ++torn;
      ++reads;
    }
  });
  int host = 0;
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(KZB_OpenTuner(&host, i % 2 ? KZB_MODE_DVB_RADIO : KZB_MODE_DVB_TV), 0);
    EXPECT_EQ(DvbUseCount(), 2u);
    DriverID seen{};
    ASSERT_EQ(KZB_GetDriverID(&seen), 0);
    EXPECT_EQ(seen.Mode, i % 2 ? 4u : 3u);
    EXPECT_EQ(seen.ProjectType, 5u);
    // A scan thread reads the mode of the record just published; the next
    // close and open race with it unless the record is locked.
    if (i % 4 == 0) EXPECT_EQ(held->ScanChannel(886), 0);
    EXPECT_EQ(KZB_CloseTuner(), 0);
    EXPECT_EQ(DvbUseCount(), 1u);
    if (i % 4 == 3) held->StopScan();
  }
  held->StopScan();
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  ReleaseDVBTunerCtrl(held);
  EXPECT_EQ(DvbUseCount(), 0u);
  DvbSetTimeScale(1);
}

} // namespace
