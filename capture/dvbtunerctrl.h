#pragma once
// The DVB controller interface: the order of the virtual operations is the
// contract between the KZB_ functions and the controllers.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "capture/kzb.h"

// A card record that a controller points at is written by the host's thread
// (KZB_OpenTuner publishes it whole, KZB_CloseTuner clears it) while the
// controllers' threads read it, and a controller another user of the factory
// holds outlives the tuner's close: both sides take this lock, and readers
// work on a copy.
inline std::mutex &CardRecordLock() {
  static std::mutex m;
  return m;
}

inline DriverID ReadCardRecord(const DriverID *card) {
  if (!card) return DriverID();
  std::lock_guard<std::mutex> g(CardRecordLock());
  return *card;
}

inline void WriteCardRecord(DriverID *card, const DriverID &value) {
  std::lock_guard<std::mutex> g(CardRecordLock());
  *card = value;
}

class CDVBTunerCtrl {
public:
  virtual ~CDVBTunerCtrl() = default;
  virtual int SetChannel(int mode, DVBChannelInfo *out, int index) = 0;
  virtual int ScanChannel(int country) = 0;
  virtual int InstallCallBackFunction(TunerCallBackFunction cb, void *context, int kind) = 0;
  virtual int UninstallCallBackFunction(int kind) = 0;
  virtual int GetAudioStatus(DVBAudioStatus *out) = 0;
  virtual int GetAudioPID(DVBAudioSelection *out, int index) = 0;
  virtual int Reserved8() { return -1; }
  virtual int Reserved9() { return -1; }
  virtual int Reserved10() { return -1; }
  virtual int Reserved11() { return -1; }
  virtual int Reserved12() { return -1; }
  virtual int Reserved13() { return -1; }
  virtual int Reserved14() { return -1; }
  virtual int Reserved15() { return -1; }
  virtual int Reserved16() { return -1; }
  virtual int Reserved17() { return -1; }
  virtual int Reserved18() { return -1; }
  virtual int Reserved19() { return -1; }
  virtual int Reserved20() { return -1; }
  virtual int Reserved21() { return -1; }
  virtual int Reserved22() { return -1; }
  virtual int Reserved23() { return -1; }
  virtual int Reserved24() { return -1; }
  virtual int Reserved25() { return -1; }
  virtual int Reserved26() { return -1; }
  virtual int Reserved27() { return -1; }
  virtual int Reserved28() { return -1; }
  virtual int Reserved29() { return -1; }
  virtual int Reserved30() { return -1; }
  virtual int Reserved31() { return -1; }
  virtual int Reserved32() { return -1; }
  virtual int Reserved33() { return -1; }
  virtual int Reserved34() { return -1; }
  virtual int Reserved35(uint8_t) { return -1; }
  virtual int Reserved36() { return -1; }
  virtual int Reserved37() { return -1; }
  virtual int Reserved38() { return -1; }
  virtual int Reserved39() { return -1; }
  virtual int Reserved40() { return -1; }
  virtual int Reserved41() { return -1; }
  virtual int Reserved42() { return -1; }
  virtual int Reserved43() { return -1; }
  virtual uint32_t GetCurrentChannel() = 0;
  virtual int LoadChannelList() = 0;
  virtual int ReadTSData(uint8_t *buffer, int length) { return -1; }
  virtual int PauseGrab(int mode) = 0;
  virtual int ContinueGrab() = 0;
  virtual int GetChannelStatus(uint32_t *count, uint32_t *current) {
    if (count) *count = channelCount;
    if (current) *current = currentChannel;
    return 0;
  }
  virtual int StopScan() = 0;
  virtual int TunerGet(int first, int property, void *out, int a, int b, int c, int d) { return -1; }
  virtual int TunerSet(int first, int property, int a, int b, int c, int d) { return -1; }

  // The controllers' threads read the card and the host while the host's
  // thread may open the tuner again or release it.
  std::atomic<DriverID *> card{nullptr};
  // A copy of the card record, whole; zero when there is none.
  DriverID Card() const { return ReadCardRecord(card.load()); }
  // A scan thread sets it while the host asks for the channel status.
  std::atomic<uint32_t> channelCount{0};
  uint32_t currentChannel = 0;
  std::atomic<void *> host{nullptr};
};

static_assert(sizeof(std::atomic<uint32_t>) == 4 && alignof(std::atomic<uint32_t>) == 4 &&
                  std::atomic<uint32_t>::is_always_lock_free &&
                  sizeof(std::atomic<void *>) == sizeof(void *) &&
                  std::atomic<void *>::is_always_lock_free,
              "the shared words keep the layout of plain words");

// Provided by the DVB controllers once they are built in; until then the
// DVB modes have no controller and KZB_OpenTuner returns -1 for them.
CDVBTunerCtrl *CreateDVBTunerCtrl(void *host, DriverID *card) __attribute__((weak));
void ReleaseDVBTunerCtrl(CDVBTunerCtrl *ctrl) __attribute__((weak));
