// Linux DVB API controller: frontend, demultiplexer and DVR of adapter 0,
// a read thread feeding a 5 MB ring, and the host's pull of the stream.
#include "tuners/dvb/linuxtvctrl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/dvb/dmx.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "LIBLINUX/windows.h"
#include "platform/deviceio.h"
#include "platform/settings.h"

DVBChannelRecord NewChannelRecord() {
  DVBChannelRecord r;
  std::memset(&r, 0, sizeof r);
  r.PMTPID = 0x1fff;
  r.VideoPID = 0x1fff;
  r.PCRPID = 0x1fff;
  r.unused1110 = 0x1fff;
  return r;
}

CDVBTunerLinuxTVCtrl::CDVBTunerLinuxTVCtrl(DriverID *c) : chunk(kChunkSize), ring(kRingSize) {
  card = c;
  pthread_mutex_init(&ringMutex, nullptr);
}

CDVBTunerLinuxTVCtrl::~CDVBTunerLinuxTVCtrl() {
  scanAbort = 1;
  if (scanThread.joinable()) scanThread.join();
  if (grabState == 2 || readThread.joinable()) StopGrab();
  else CloseDevices();
  pthread_mutex_destroy(&ringMutex);
}

void CDVBTunerLinuxTVCtrl::EmptyRing() {
  writePos = 0;
  readPos = 0;
}

int CDVBTunerLinuxTVCtrl::InstallCallBackFunction(TunerCallBackFunction cb, void *context, int kind) {
  if (kind == 0 || kind == 1) {
    cb_[kind] = cb;
    ctx_[kind] = context;
  }
  if (grabState == 1 && StartGrab() != 0) grabState = 1;
  return 0;
}

int CDVBTunerLinuxTVCtrl::UninstallCallBackFunction(int kind) {
  if (kind == 0 || kind == 1) {
    cb_[kind] = nullptr;
    ctx_[kind] = nullptr;
  }
  return StopGrab();
}

int CDVBTunerLinuxTVCtrl::StartGrab() {
  grabState = 2;
  if (OpenDevices() != 0) {
    std::fprintf(stderr, "Error: Initialization error!\n");
    CloseDevices();
    return kError;
  }
  EmptyRing();
  readErrors = 0;
  if (readThread.joinable()) readThread.join();
  try {
    readThread = std::thread(&CDVBTunerLinuxTVCtrl::ReadThread, this);
  } catch (...) {
    std::fprintf(stderr, "Can't create get image thread!\n");
  }
  return 0;
}

int CDVBTunerLinuxTVCtrl::OpenDevices() {
  if (fe < 0) fe = Dev().open(fePath, O_RDWR, 0);
  if (fe < 0) return kError;
  if (demux < 0) demux = Dev().open(demuxPath, O_RDWR | O_NONBLOCK, 0);
  if (demux < 0) return kError;
  if (Dev().ioctl(fe, FE_GET_INFO, &frontendInfo) != 0 || frontendInfo.type != FE_OFDM)
    return kError;
  if (inversion == INVERSION_AUTO && !(frontendInfo.caps & FE_CAN_INVERSION_AUTO))
    inversion = INVERSION_OFF;
  return LoadChannelList();
}

int CDVBTunerLinuxTVCtrl::StopGrab() {
  grabState = 1;
  grabFlag = 0;
  stoppedFlag = 1;
  if (readThread.joinable()) readThread.join();
  CloseDevices();
  return 0;
}

void CDVBTunerLinuxTVCtrl::CloseDevices() {
  if (demux >= 0) {
    Dev().ioctl(demux, DMX_STOP, nullptr);
    Dev().close(demux);
    demux = -1;
  }
  if (dvr >= 0) {
    Dev().close(dvr);
    dvr = -1;
    pollRecord.fd = -1;
  }
  if (fe >= 0) {
    Dev().close(fe);
    fe = -1;
  }
}

void CDVBTunerLinuxTVCtrl::ReadThread() {
  while (grabState == 2) {
    pthread_mutex_lock(&ringMutex);
    if (grabFlag == 1) ReadTSChunk();
    pthread_mutex_unlock(&ringMutex);
    Sleep(1);
  }
}

void CDVBTunerLinuxTVCtrl::ReadTSChunk() {
  if (pollRecord.fd < 0) return;
  pollRecord.revents = 0;
  if (Dev().poll(&pollRecord, 1, 1) <= 0 || !(pollRecord.revents & POLLIN)) return;
  const ssize_t n = Dev().read(pollRecord.fd, chunk.data(), chunk.size());
  if (n < 0) {
    std::printf("<Tuner ERROR> : 0x%x\n", unsigned(n));
    ++readErrors;
  } else if (n < 1) {
    std::printf("read 0 Byte \n");
  } else {
    RingWrite(chunk.data(), int(n));
  }
}

void CDVBTunerLinuxTVCtrl::RingWrite(const uint8_t *data, int len) {
  const int32_t w = writePos.load(), r = readPos.load();
  const int32_t space = w < r ? r - w : r - w + kRingSize;
  if (len >= space) {
    std::printf(" BUFFER NOT ENOUGH  !!!!!!!!!\n");
    return;
  }
  const int first = len < kRingSize - w ? len : kRingSize - w;
  std::memcpy(ring.data() + w, data, size_t(first));
  if (len > first) std::memcpy(ring.data(), data + first, size_t(len - first));
  writePos = (w + len) % kRingSize;
}

int CDVBTunerLinuxTVCtrl::ReadTSData(uint8_t *buffer, int length) {
  // A length the ring can never hold (it keeps one byte free) cannot succeed.
  if (!buffer || length <= 0 || length >= kRingSize) return 0;
  for (int shortage = 0;;) {
    if (grabFlag != 1 && stoppedFlag) return 0;
    int32_t avail = writePos.load() - readPos.load();
    if (avail < 0) avail += kRingSize;
    if (avail >= length) break;
    if (readErrors > 5) return 0;
    if (++shortage >= 11) return 0;
    Sleep(100);
  }
  // The copy holds the ring's lock so that a pause or continue that empties
  // the ring cannot interleave with it; the read thread holds the lock only
  // for one chunk.
  pthread_mutex_lock(&ringMutex);
  int32_t avail = writePos.load() - readPos.load();
  if (avail < 0) avail += kRingSize;
  if (avail < length || (grabFlag != 1 && stoppedFlag)) {
    pthread_mutex_unlock(&ringMutex);
    return 0;
  }
  const int32_t r = readPos.load();
  const int first = length < kRingSize - r ? length : kRingSize - r;
  std::memcpy(buffer, ring.data() + r, size_t(first));
  if (length > first) std::memcpy(buffer + first, ring.data(), size_t(length - first));
  readPos = (r + length) % kRingSize;
  pthread_mutex_unlock(&ringMutex);
  return length;
}

int CDVBTunerLinuxTVCtrl::PauseGrab(int mode) {
  pthread_mutex_lock(&ringMutex);
  grabFlag = mode == 1 ? 2 : 0;
  stoppedFlag = 1;
  EmptyRing();
  pthread_mutex_unlock(&ringMutex);
  return 0;
}

int CDVBTunerLinuxTVCtrl::ContinueGrab() {
  pthread_mutex_lock(&ringMutex);
  grabFlag = 1;
  stoppedFlag = 0;
  EmptyRing();
  pthread_mutex_unlock(&ringMutex);
  return 0;
}

int CDVBTunerLinuxTVCtrl::TuneFrontend(const dvb_frontend_parameters &p) {
  if (fe < 0) return kError;
  dvb_frontend_parameters q = p;
  if (Dev().ioctl(fe, FE_SET_FRONTEND, &q) != 0) return kError;
  fe_status_t status = FE_TIMEDOUT;
  for (int i = 0; i < 10; ++i) {
    if (scanAbort) return kError;
    DvbSleepMs(200);
    fe_status_t s;
    if (Dev().ioctl(fe, FE_READ_STATUS, &s) == 0) {
      status = s;
      uint32_t ber = 0, strength32 = 0;
      uint16_t snr = 0, strength = 0;
      (void)strength32;
      Dev().ioctl(fe, FE_READ_BER, &ber);
      Dev().ioctl(fe, FE_READ_SNR, &snr);
      Dev().ioctl(fe, FE_READ_SIGNAL_STRENGTH, &strength);
    }
    if (status & FE_HAS_LOCK) return 0;
  }
  return kError;
}

int CDVBTunerLinuxTVCtrl::SetPESFilter(int pid, dmx_output out) {
  if (demux < 0) return kError;
  dmx_pes_filter_params f{};
  f.pid = uint16_t(pid);
  f.input = DMX_IN_FRONTEND;
  f.output = out;
  f.pes_type = DMX_PES_OTHER;
  f.flags = DMX_IMMEDIATE_START;
  if (Dev().ioctl(demux, DMX_SET_PES_FILTER, &f) != 0) {
    std::perror("ioctl DMX_SET_PES_FILTER Failed");
    return kError;
  }
  return 0;
}

bool CDVBTunerLinuxTVCtrl::ValidCurrent() const {
  return currentChannel < channelList.size();
}

int CDVBTunerLinuxTVCtrl::SetChannel(int, DVBChannelInfo *out, int index) {
  CLockGuard hold(&listLock);
  DVBChannelRecord rec;
  {
    std::lock_guard<std::mutex> g(channelMutex);
    channelCount = uint32_t(channelList.size());
    if (channelCount == 0) {
      std::printf("Error: Set Channel fail!!!!\n");
      return -1;
    }
    currentChannel = uint32_t(index) % channelCount;
    rec = channelList[currentChannel];
  }
  const uint32_t a = rec.CurrentAudio < 32 ? rec.CurrentAudio : 0;
  DVBChannelInfo info{};
  info.VideoType = uint8_t(rec.VideoType);
  info.VideoPID = uint16_t(rec.VideoPID);
  info.AudioType = uint8_t(rec.AudioType[a]);
  info.AudioPID = uint16_t(rec.AudioPID[a]);
  info.ChannelNumber = rec.ChannelNumber;
  std::memcpy(info.ServiceName, rec.ServiceName, 256);
  std::memcpy(info.ProviderName, rec.ProviderName, 256);
  current = info;
  info.FreeCA = rec.FreeCA;
  if (out) *out = info;
  currentAudio = a;
  DVBServiceInfo *si = new DVBServiceInfo();
  si->ChannelNumber = rec.ChannelNumber;
  si->FreeCA = rec.FreeCA;
  std::memcpy(si->ServiceName, rec.ServiceName, 256);
  std::memcpy(si->ProviderName, rec.ProviderName, 256);
  si->IsTV = rec.IsTV;
  TuneFrontend(rec.Frontend);
  PostMessageToHost(host, TUNER_MSG_DVB_CHANNEL_INFO, 0, reinterpret_cast<intptr_t>(si));
  if (SetPESFilter(0x2000, DMX_OUT_TS_TAP) != 0) return kError;
  Dev().ioctl(demux, DMX_START, nullptr);
  if (dvr < 0) dvr = Dev().open(dvrPath, O_RDONLY | O_NONBLOCK, 0);
  pollRecord.fd = dvr;
  pollRecord.events = POLLIN;
  return 0;
}

int CDVBTunerLinuxTVCtrl::GetAudioStatus(DVBAudioStatus *out) {
  std::lock_guard<std::mutex> g(channelMutex);
  if (!out || channelList.empty() || !ValidCurrent()) return kError;
  const DVBChannelRecord &r = channelList[currentChannel];
  const uint32_t n = r.AudioCount > 32 ? 32 : r.AudioCount;
  out->Count = n;
  for (uint32_t i = 0; i < n; ++i) std::memcpy(&out->Stream[i], r.AudioLanguage[i], 8);
  return 0;
}

int CDVBTunerLinuxTVCtrl::GetAudioPID(DVBAudioSelection *out, int index) {
  std::lock_guard<std::mutex> g(channelMutex);
  if (!out || channelList.empty() || !ValidCurrent()) return kError;
  DVBChannelRecord &r = channelList[currentChannel];
  const uint32_t n = r.AudioCount > 32 ? 32 : r.AudioCount;
  if (index < 0 || uint32_t(index) >= n || uint32_t(index) == r.CurrentAudio) return kError;
  r.CurrentAudio = uint32_t(index);
  currentAudio = uint32_t(index);
  out->AudioType = uint8_t(r.AudioType[index]);
  out->AudioPID = uint16_t(r.AudioPID[index]);
  return 0;
}

int CDVBTunerLinuxTVCtrl::TunerGet(int, int property, void *out, int, int, int, int) {
  if (property != 8 || !out) return kError;
  std::lock_guard<std::mutex> g(channelMutex);
  if (!ValidCurrent()) return kError;
  const DVBChannelRecord &r = channelList[currentChannel];
  DVBServiceInfo *si = static_cast<DVBServiceInfo *>(out);
  std::memset(si, 0, sizeof *si);
  si->ChannelNumber = r.ChannelNumber;
  si->FreeCA = r.FreeCA;
  std::memcpy(si->ServiceName, r.ServiceName, 256);
  std::memcpy(si->ProviderName, r.ProviderName, 256);
  si->IsTV = r.IsTV;
  return 0;
}

std::vector<DVBChannelRecord> CDVBTunerLinuxTVCtrl::ChannelListCopy() {
  std::lock_guard<std::mutex> g(channelMutex);
  return channelList;
}

int CDVBTunerLinuxTVCtrl::OpenDemux() {
  if (demux < 0) demux = Dev().open(demuxPath, O_RDWR | O_NONBLOCK, 0);
  return demux < 0 ? kError : 0;
}

int CDVBTunerLinuxTVCtrl::LoadChannelList() {
  {
    std::lock_guard<std::mutex> g(channelMutex);
    channelList.clear();
  }
  const uint32_t mode = card ? card->Mode : 0;
  const char *file;
  const char *last;
  if (mode == 3) file = "DTVCHANNELLIST.DAT", last = "TamrickLastChannel";
  else if (mode == 4) file = "DRADIOCHANNELLIST.DAT", last = "TamrickRadioLastChannel";
  else return kError;
  const std::string path = DvbChannelFolder() + file;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) {
    PostMessageToHost(host, TUNER_MSG_DVB_LIST_MISSING, 0, 0);
    ScanChannel(int(LoadDWORDSetting("TamrickTunerCountry", 886)));
    return 0;
  }
  std::vector<DVBChannelRecord> list;
  DVBChannelRecord r;
  while (std::fread(&r, sizeof r, 1, f) == 1) list.push_back(r);
  std::fclose(f);
  std::lock_guard<std::mutex> g(channelMutex);
  channelList.swap(list);
  channelCount = uint32_t(channelList.size());
  currentChannel = LoadDWORDSetting(last, 0);
  return 0;
}
