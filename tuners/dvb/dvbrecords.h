#pragma once
// Records of the DVB controllers. The layouts are fixed: they cross the
// library boundary or are files on disk.
#include <cstddef>
#include <cstdint>
#include <string>
#include <linux/dvb/frontend.h>

#include "capture/kzb.h"

class CDVBTunerCtrl;
CDVBTunerCtrl *CreateDVBTunerCtrl(void *host, DriverID *card);
void ReleaseDVBTunerCtrl(CDVBTunerCtrl *ctrl);

struct DVBFreqEntry {
  uint32_t FrequencyKHz;
  uint32_t Channel;
  uint32_t BandwidthMHz;
};

// One service of DTVCHANNELLIST.DAT or DRADIOCHANNELLIST.DAT.
struct DVBChannelRecord {
  uint32_t unused0;
  dvb_frontend_parameters Frontend;
  uint8_t unused40[12];
  uint32_t ProgramNumber;
  uint32_t PMTPID;
  uint32_t VideoPID;
  uint32_t VideoType;
  uint32_t AudioPID[32];
  uint32_t AudioType[32];
  char AudioLanguage[32][8];
  uint32_t CurrentAudio;
  uint32_t AudioCount;
  char ProviderName[256];
  char ServiceName[256];
  uint32_t unused1100;
  uint32_t FreeCA;
  uint16_t PCRPID;
  uint16_t unused1110;
  uint8_t unused1112[72];
  uint32_t ChannelNumber;
  uint8_t IsTV;
  uint8_t unused1189[3];
  uint32_t unused1192;
  uint8_t unused1196[320];
  uint32_t unused1516;
  uint8_t unused1520[400];
};

// A record with the constructor's defaults.
DVBChannelRecord NewChannelRecord();

static_assert(sizeof(dvb_frontend_parameters) == 36, "kernel tuning record");
static_assert(sizeof(DVBChannelInfo) == 528, "DVBChannelInfo");
static_assert(offsetof(DVBChannelInfo, VideoPID) == 2 && offsetof(DVBChannelInfo, AudioType) == 4 &&
                  offsetof(DVBChannelInfo, AudioPID) == 6 &&
                  offsetof(DVBChannelInfo, ChannelNumber) == 8 &&
                  offsetof(DVBChannelInfo, FreeCA) == 12 &&
                  offsetof(DVBChannelInfo, ServiceName) == 16 &&
                  offsetof(DVBChannelInfo, ProviderName) == 272,
              "DVBChannelInfo offsets");
static_assert(sizeof(DVBServiceInfo) == 524, "DVBServiceInfo");
static_assert(offsetof(DVBServiceInfo, ServiceName) == 4 && offsetof(DVBServiceInfo, FreeCA) == 260 &&
                  offsetof(DVBServiceInfo, ProviderName) == 264 &&
                  offsetof(DVBServiceInfo, IsTV) == 520,
              "DVBServiceInfo offsets");
static_assert(sizeof(DVBAudioStatus) == 4 + 32 * 8 && offsetof(DVBAudioSelection, AudioPID) == 2,
              "audio records");
static_assert(sizeof(DVBFreqEntry) == 12, "DVBFreqEntry");
static_assert(sizeof(DVBChannelRecord) == 1920, "DVBChannelRecord");
static_assert(offsetof(DVBChannelRecord, Frontend) == 4 &&
                  offsetof(DVBChannelRecord, ProgramNumber) == 52 &&
                  offsetof(DVBChannelRecord, PMTPID) == 56 && offsetof(DVBChannelRecord, VideoPID) == 60 &&
                  offsetof(DVBChannelRecord, VideoType) == 64 &&
                  offsetof(DVBChannelRecord, AudioPID) == 68 &&
                  offsetof(DVBChannelRecord, AudioType) == 196 &&
                  offsetof(DVBChannelRecord, AudioLanguage) == 324 &&
                  offsetof(DVBChannelRecord, CurrentAudio) == 580 &&
                  offsetof(DVBChannelRecord, AudioCount) == 584 &&
                  offsetof(DVBChannelRecord, ProviderName) == 588 &&
                  offsetof(DVBChannelRecord, ServiceName) == 844 &&
                  offsetof(DVBChannelRecord, FreeCA) == 1104 &&
                  offsetof(DVBChannelRecord, PCRPID) == 1108 &&
                  offsetof(DVBChannelRecord, ChannelNumber) == 1184 &&
                  offsetof(DVBChannelRecord, IsTV) == 1188,
              "DVBChannelRecord offsets");

// Frequency tables by international dialling code; false only for a null
// output pointer.
bool GetDVBFreqTable(int country, uint32_t *count, const DVBFreqEntry **table);

// Service-information text into a zeroed 256-byte field; bytes written
// before the terminator, or -1.
int DecodeDVBText(const uint8_t *text, int length, char *out);
int WideCharToUTF16BE(const wchar_t *wide, int count, char *out, int outSize);

// Forwards to the host's PostMessageENG when the host provides one.
void PostMessageToHost(void *host, uint32_t msg, uint32_t wParam, intptr_t lParam);

// The fixed channel-file folder (tests move it with BRASTEL_TEST_ROOT).
std::string DvbChannelFolder();

// Scales the scan's and tuning's fixed waits down; tests only.
void DvbSetTimeScale(int divisor);
void DvbSleepMs(unsigned ms);


// The use count of the process's controller (for tests).
uint16_t DvbUseCount();
