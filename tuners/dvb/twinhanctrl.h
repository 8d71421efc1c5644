#pragma once
// The controller for Twinhan DST cards, through the vendor driver's nodes.
#include "capture/dvbtunerctrl.h"

class CDVBTunerTwinhanCtrl : public CDVBTunerCtrl {
public:
  CDVBTunerTwinhanCtrl() = default;
  ~CDVBTunerTwinhanCtrl() override = default;
  // Opens /dev/twinhan0 and asks for the card type; false when either fails.
  bool Probe();
  int SetChannel(int, DVBChannelInfo *, int) override { return -1; }
  int ScanChannel(int) override { return -1; }
  int InstallCallBackFunction(TunerCallBackFunction, void *, int) override { return 0; }
  int UninstallCallBackFunction(int) override { return 0; }
  int GetAudioStatus(DVBAudioStatus *) override { return 0; }
  int GetAudioPID(DVBAudioSelection *, int) override { return 0; }
  uint32_t GetCurrentChannel() override { return currentChannel; }
  int LoadChannelList() override { return -1; }
  int ReadTSData(uint8_t *, int) override { return 0; }
  int PauseGrab(int) override { return 0; }
  int ContinueGrab() override { return 0; }
  int StopScan() override { return -1; }
};
