/*
 * Fixes the byte layouts of the program, channel and tuning records and declares the tuner
 * controller that works with them. Calls arrive through the CDVBTunerCtrl overrides, with the
 * private helpers, ring, thread and state flags behind them. The flags are atomic, so a thread and
 * the callers can share them without a lock. The static_asserts stop the build when an edit shifts
 * a layout.
 */
#pragma once
// The controller for Twinhan DST cards, through the vendor driver's nodes
// /dev/twinhan0, /dev/twinhan_demux0 and /dev/twinhan_si0.
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "capture/dvbtunerctrl.h"
#include "tuners/dvb/tsring.h"

// Members are 32-bit words or char arrays whose sizes are multiples of four, so no padding
// appears: 16 + 20 + 20 + 40 + 4 + 512 + 24 = 636 bytes.
struct TwinhanProgramInfo {
  uint32_t ProgramNumber;
  uint32_t PMTPID;
  uint32_t VideoPID; // 0: no video
  uint32_t VideoType;
  uint32_t AudioPID[5];
  uint32_t AudioType[5];
  char AudioLanguage[5][8];
  uint32_t ValidAuioCount;
  char ProviderName[256];
  char ProgramName[256];
  // The number in a Driver name is the field's byte offset: ProgramName starts at 356 and is 256
  // long, so this one sits at 612.
  uint32_t Driver612;
  uint32_t Driver616;
  uint32_t PCRPID;
  uint32_t Driver624;
  uint32_t Driver628;
  uint32_t Driver632;
};
static_assert(sizeof(TwinhanProgramInfo) == 636, "TwinhanProgramInfo");
static_assert(offsetof(TwinhanProgramInfo, AudioType) == 36 &&
                  offsetof(TwinhanProgramInfo, AudioLanguage) == 56 &&
                  offsetof(TwinhanProgramInfo, ValidAuioCount) == 96 &&
                  offsetof(TwinhanProgramInfo, ProgramName) == 356 &&
                  offsetof(TwinhanProgramInfo, PCRPID) == 620,
              "TwinhanProgramInfo offsets");

// The count comes after the whole array, at offset 1024 * 636 = 651264, so it stays there however
// few entries are in use.
struct TwinhanProgramList {
  TwinhanProgramInfo Entry[1024];
  uint32_t nPNT_Count;
};
static_assert(sizeof(TwinhanProgramList) == 651268, "TwinhanProgramList");

// One record of program_list.dat.
struct TwinhanChannelRecord {
  uint32_t FrequencyKHz;
  uint32_t Channel;
  uint32_t BandwidthMHz;
  TwinhanProgramInfo Program;
};
// Three words and the program: 12 + 636 = 648. A change to TwinhanProgramInfo would therefore also
// change the record size of the channel file.
static_assert(sizeof(TwinhanChannelRecord) == 648, "TwinhanChannelRecord");

struct TwinhanTuneParams {
  uint32_t FrequencyKHz;
  uint32_t BandwidthMHz;
  uint32_t w2;
  uint32_t w3;
  uint32_t w4;
  uint32_t w5;
  char text[4];
  uint8_t zero[36];
};
static_assert(sizeof(TwinhanTuneParams) == 64, "TwinhanTuneParams");

class CDVBTunerTwinhanCtrl : public CDVBTunerCtrl {
public:
  static constexpr int kRingSize = 524288;
  CDVBTunerTwinhanCtrl();
  ~CDVBTunerTwinhanCtrl() override;
  // Opens /dev/twinhan0 and asks for the card type; false when either fails.
  bool Probe();
  int SetChannel(int mode, DVBChannelInfo *out, int index) override;
  int ScanChannel(int country) override;
  int InstallCallBackFunction(TunerCallBackFunction cb, void *context, int kind) override;
  int UninstallCallBackFunction(int kind) override;
  // The audio queries return 0 and leave the caller's structure untouched.
  int GetAudioStatus(DVBAudioStatus *) override { return 0; }
  int GetAudioPID(DVBAudioSelection *, int) override { return 0; }
  int Reserved8() override { return -1; }
  uint32_t GetCurrentChannel() override { return currentChannel; }
  int LoadChannelList() override;
  int ReadTSData(uint8_t *buffer, int length) override;
  int PauseGrab(int mode) override;
  int ContinueGrab() override;
  int StopScan() override { return -1; }

  // Seen by tests.
  std::vector<TwinhanChannelRecord> programList;
  int GrabState() const { return grabState.load(); }
  // The SI node's descriptor while something holds it open (-1 closed); the
  // offered SI requests use and close it.
  int si = -1;

private:
  int StartGrab();
  int StopGrab();
  bool TuneTransponder(const TwinhanTuneParams &p);
  unsigned ReadStep();

  TunerCallBackFunction cb_[2] = {nullptr, nullptr};
  void *ctx_[2] = {nullptr, nullptr};
  // Both start at -1 because 0 is a valid descriptor and could not mark a closed node.
  int tuner = -1, demux = -1;
  std::atomic<int> grabState{1}, grabFlag{0}, pausedFlag{0};
  std::vector<uint8_t> chunk;
  CTSRing ring{kRingSize};
  uint64_t readTotal = 0;
  std::atomic<uint8_t> tuningFlag{0};
  DVBChannelInfo current{};
  // Destroying a std::thread that is still joinable ends the process, so it has to be joined
  // before the controller goes away.
  std::thread readThread;
};
