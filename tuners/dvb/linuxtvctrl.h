#pragma once
// The controller for DVB-T frontends of the Linux DVB API on adapter 0.
#include <atomic>
#include <mutex>
#include <poll.h>
#include <linux/dvb/dmx.h>
#include <string>
#include <thread>
#include <vector>

#include "capture/dvbtunerctrl.h"
#include "platform/lockobject.h"
#include "tuners/dvb/dvbrecords.h"
#include "tuners/dvb/tsring.h"

class CV4L2DevContext;

struct DVBTuningEntry {
  uint32_t Type; // 0 satellite, 1 cable, 2 terrestrial
  uint32_t Frequency;
  uint32_t Inversion;
  uint32_t SymbolRateOrBandwidth;
  uint32_t Fec;
  uint32_t ModulationOrFecLP;
  uint32_t Modulation;
  uint32_t TransmissionMode;
  uint32_t GuardInterval;
  uint32_t Hierarchy;
  uint32_t Polarisation;
  uint8_t unused[540 - 44];
};
static_assert(sizeof(DVBTuningEntry) == 540, "DVBTuningEntry");

struct DVBTransponder {
  dvb_frontend_parameters Frontend;
  uint32_t Channel;
};

struct SDTService {
  uint32_t FrequencyHz, ServiceId, EitSchedule, EitPresent, Running, FreeCA, ServiceType;
  char Provider[256];
  char Name[256];
};

class CDVBTunerLinuxTVCtrl : public CDVBTunerCtrl {
public:
  static constexpr int kRingSize = 5242880;
  static constexpr int kChunkSize = 65536;
  static constexpr int kError = int(0x80000008u);
  // SNR readings above this count as good; this many in a row let the
  // hybrid cards' capture through.
  static constexpr uint16_t kSNRFloor = 119;
  static constexpr int kSNRGoodCount = 20;
  static constexpr unsigned kTSVideoBuffers = 8;

  explicit CDVBTunerLinuxTVCtrl(DriverID *card);
  ~CDVBTunerLinuxTVCtrl() override;

  int SetChannel(int mode, DVBChannelInfo *out, int index) override;
  int ScanChannel(int country) override;
  int InstallCallBackFunction(TunerCallBackFunction cb, void *context, int kind) override;
  int UninstallCallBackFunction(int kind) override;
  int GetAudioStatus(DVBAudioStatus *out) override;
  int GetAudioPID(DVBAudioSelection *out, int index) override;
  int Reserved8() override { return -1; }
  uint32_t GetCurrentChannel() override { return currentChannel; }
  int LoadChannelList() override;
  int ReadTSData(uint8_t *buffer, int length) override;
  int PauseGrab(int mode) override;
  int ContinueGrab() override;
  int StopScan() override;
  int TunerGet(int first, int property, void *out, int a, int b, int c, int d) override;
  int TunerSet(int first, int property, int a, int b, int c, int d) override { return kError; }

  // Offered, unused by the library.
  std::vector<DVBTuningEntry> tuningEntries;
  int OpenDemux();

  // Seen by tests.
  std::vector<DVBChannelRecord> ChannelListCopy();
  int GrabState() const { return grabState.load(); }
  bool IsTSVideoCard() const;
  bool TSVideoStreaming() const { return tsVideoStreaming.load() != 0; }
  // Scan parsers, reachable for the edge cases.
  int ParsePAT(const DVBTransponder &tp, std::vector<DVBChannelRecord> &list);
  int ParsePMT(DVBChannelRecord &rec);
  int ParseSDT(const DVBTransponder &tp, std::vector<DVBChannelRecord> &list);
  int TuneFrontend(const dvb_frontend_parameters &p);
  uint32_t inversion = INVERSION_AUTO;

private:
  int StartGrab();
  int StopGrab();
  int OpenDevices();
  void CloseDevices();
  int SetPESFilter(int pid, dmx_output out);
  void CloseDemuxAndFrontend();
  unsigned ReadStep();
  void ReadTSChunk();
  void ReadTSVideoChunk();
  int StartTSVideo();
  void StopTSVideo();
  void CloseTSVideo();
  void RingWrite(const uint8_t *data, int len);
  void ScanThread();
  int ReadSection(int pid, int timeoutMs, int kind, std::vector<uint8_t> &out);
  bool ValidCurrent() const;

  // The hybrid cards' capture device, when its request records could be
  // made.
  CV4L2DevContext *tsVideo = nullptr;
  TunerCallBackFunction cb_[2] = {nullptr, nullptr};
  void *ctx_[2] = {nullptr, nullptr};
  CLockObject listLock;
  int fe = -1, demux = -1, dvr = -1, tsVideoFd = -1;
  bool isTSVideoCard = false, tsVideoWritable = false;
  // A capture start that failed is not retried on every pass; a continue
  // tries again.
  bool tsVideoFailed = false;
  unsigned tsVideoCount = 0, bufferIndex = 0;
  std::atomic<int> grabState{1};
  const char *fePath = "/dev/dvb/adapter0/frontend0";
  const char *demuxPath = "/dev/dvb/adapter0/demux0";
  const char *dvrPath = "/dev/dvb/adapter0/dvr0";
  dvb_frontend_info frontendInfo{};
  std::vector<uint8_t> chunk;
  CTSRing ring{kRingSize};
  std::atomic<uint32_t> readErrors{0};
  int snrGood = kSNRGoodCount, snrGoodPrevious = kSNRGoodCount;
  // Set by the read thread's pass, posted by the same thread after it.
  bool signalLost = false;
  uint32_t currentAudio = 0;
  std::atomic<int> grabFlag{0}, stoppedFlag{0}, tsVideoStreaming{0};
  std::atomic<uint8_t> scanAbort{0};
  uint32_t tvCount = 0, radioCount = 0;
  pollfd pollRecord{-1, POLLIN, 0};
  uint32_t freqCount = 0;
  const DVBFreqEntry *freqTable = nullptr;
  // The scan thread appends while the host reads the list: guarded here.
  std::mutex channelMutex;
  std::vector<DVBChannelRecord> channelList;
  std::vector<SDTService> sdtServices;
  DVBChannelInfo current{};
  std::thread readThread, scanThread;
};

