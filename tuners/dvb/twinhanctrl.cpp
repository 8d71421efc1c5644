/*
 * Drives a DVB card through separate tuner, demux and service-information device nodes.
 * ScanChannel or LoadChannelList fills programList, and SetChannel needs that list before it can
 * tune an entry and open the demux. Installing a callback starts a read thread that moves demux
 * bytes into the ring, from which ReadTSData serves the host. The ring's lock also covers the
 * demux descriptor while channels change, and grabFlag, tuningFlag and pausedFlag tell the two
 * sides when to hold off.
 */
#include "tuners/dvb/twinhanctrl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "LIBLINUX/windows.h"
#include "platform/deviceio.h"
#include "tuners/dvb/dvbrecords.h"

namespace {
// The driver's card record: the name first, the packet size in its third
// word; room is left for the rest of the driver's record.
struct TwinhanCardType {
  char Name[8];
  uint32_t Word2;
  // Lies at byte offset 12, after the eight name bytes and Word2, so the fields above it must keep
  // their sizes.
  uint32_t TSSize;
  uint8_t rest[240];
};
struct TwinhanSignal {
  uint32_t LockFlag, Strength, Quality;
};
struct TwinhanReadEnable {
  uint32_t w[4];
};
constexpr unsigned long kSetTuner = 0x40045100, kStartCapture = 0x4004510c, kSignal = 0xc0045121,
                        DST_GET_CARD_TYPE = 0x80045122, READ_ENABLE = 0x4004511e,
                        SI_GET_PROGGRAM_LIST = 0x80045136;
const char *const kTuner = "/dev/twinhan0", *const kDemux = "/dev/twinhan_demux0",
                  *const kSI = "/dev/twinhan_si0";

int OpenOrSay(const char *path) {
  const int fd = Dev().open(path, O_RDONLY, 0);
  if (fd < 0) std::printf("Error: Can't open %s: %s(%d)\n", path, std::strerror(errno), fd);
  return fd;
}

TwinhanTuneParams TuneParams(uint32_t khz, uint32_t mhz) {
  TwinhanTuneParams p;
  std::memset(&p, 0, sizeof p);
  p.FrequencyKHz = khz;
  p.BandwidthMHz = mhz;
  p.w3 = 0x70;
  p.w4 = 0x72;
  // Four bytes take in the terminating zero as well as the three commas.
  std::memcpy(p.text, ",,,", 4);
  return p;
}

bool SetTuner(const TwinhanTuneParams &p) {
  const int fd = OpenOrSay(kTuner);
  if (fd < 0) return false;
  // The request takes a writable pointer, so it gets a copy and the caller's parameters stay
  // const.
  TwinhanTuneParams q = p;
  const bool ok = Dev().ioctl(fd, kSetTuner, &q) == 0;
  if (!ok) std::printf("ioctl Set tuner failed !\n");
  Dev().close(fd);
  return ok;
}

bool GetSignalStatus(TwinhanSignal *s) {
  const int fd = OpenOrSay(kTuner);
  if (fd < 0) return false;
  const bool ok = Dev().ioctl(fd, kSignal, s) == 0;
  Dev().close(fd);
  return ok;
}
} // namespace

CDVBTunerTwinhanCtrl::CDVBTunerTwinhanCtrl() : chunk(2048) {}

CDVBTunerTwinhanCtrl::~CDVBTunerTwinhanCtrl() {
  // The thread has to be joined before the member goes away, because destroying a joinable
  // std::thread terminates the program.
  if (grabState == 2 || readThread.joinable()) StopGrab();
  if (si >= 0) Dev().close(si);
}

bool CDVBTunerTwinhanCtrl::Probe() {
  const int fd = Dev().open(kTuner, O_RDONLY, 0);
  if (fd < 0) {
    std::printf("No device finded!\n");
    return false;
  }
  TwinhanCardType t;
  std::memset(&t, 0, sizeof t);
  if (Dev().ioctl(fd, DST_GET_CARD_TYPE, &t) != 0) {
    std::printf("ioctl DST_GET_CARD_TYPE failed !\n");
    Dev().close(fd);
    return false;
  }
  // The driver may fill all eight bytes, so the last is forced to zero before the name is printed
  // as a string.
  t.Name[sizeof t.Name - 1] = 0;
  std::printf("Card Name=%s,  TS_Size=%d !\n", t.Name, int(t.TSSize));
  Dev().close(fd);
  return true;
}

int CDVBTunerTwinhanCtrl::InstallCallBackFunction(TunerCallBackFunction cb, void *context, int kind) {
  if (kind == 0 || kind == 1) {
    cb_[kind] = cb;
    ctx_[kind] = context;
  }
  // A grabState of 1 means idle and 2 means running, so installing a second callback does not
  // start a second thread.
  if (grabState == 1) StartGrab();
  return 0;
}

int CDVBTunerTwinhanCtrl::UninstallCallBackFunction(int kind) {
  if (kind == 0 || kind == 1) {
    cb_[kind] = nullptr;
    ctx_[kind] = nullptr;
  }
  // Removing either kind stops the grab, even when the other callback is still installed.
  return StopGrab();
}

int CDVBTunerTwinhanCtrl::StartGrab() {
  grabState = 2;
  std::printf("Using Twinhan tuner controller.\n");
  if (tuner < 0) {
    // The node is opened only to prove that it can be, and closed again below; each tuning opens
    // it afresh.
    const int fd = OpenOrSay(kTuner);
    if (fd < 0) {
      std::fprintf(stderr, "Error: Initialization error!\n");
      grabState = 1;
      return -1;
    }
    Dev().close(fd);
  }
  {
    std::lock_guard<CTSRing> g(ring);
    ring.Empty();
  }
  // Assigning to a std::thread that is still joinable would terminate the program, so an earlier
  // one is joined first.
  if (readThread.joinable()) readThread.join();
  try {
    readThread = std::thread(
        [this] { ring.Loop([this] { return grabState == 2; }, [this] { return ReadStep(); }); });
  } catch (...) {
    std::fprintf(stderr, "Can't create get image thread!\n");
  }
  return 0;
}

int CDVBTunerTwinhanCtrl::StopGrab() {
  // The order matters: the state change ends the thread's loop, the join waits for its last pass,
  // and only then are the descriptors closed, so no read can run on a closed one.
  grabState = 1;
  grabFlag = 0;
  if (readThread.joinable()) readThread.join();
  for (int *fd : {&tuner, &demux, &si})
    if (*fd >= 0) {
      Dev().close(*fd);
      *fd = -1;
    }
  return 0;
}

// One pass of the read thread, with the ring's lock held; the result is the
// sleep that follows without it.
unsigned CDVBTunerTwinhanCtrl::ReadStep() {
  // Without an enabled grab or an open demux the pass does nothing and looks again 5 ms later.
  if (grabFlag != 1 || demux < 0) return 5;
  const ssize_t n = Dev().read(demux, chunk.data(), chunk.size());
  if (n < 0 && errno != EAGAIN) {
    std::printf("<ERROR> : 0x%x\n", unsigned(n));
    // The stall lets go of the ring so that the host's calls need not wait
    // five seconds for it; it ends early when grabbing stops.
    return 5000;
  }
  if (n > 0) {
    // Counts what the device delivered, including chunks the ring then drops for lack of space.
    readTotal += uint64_t(n);
    if (!ring.Write(chunk.data(), int(n))) std::printf(" BUFFER NOT ENOUGH  \n!!!!!!!!!");
  }
  return 1;
}

int CDVBTunerTwinhanCtrl::ReadTSData(uint8_t *buffer, int length) {
  if (!buffer || length <= 0 || length >= kRingSize) return 0;
  // The driver can fail to deliver: after about a second without enough
  // data the read gives up instead of waiting for a pause.
  for (int waits = 0; waits <= 10; ++waits) {
    // Waiting for a tuning uses up the same eleven rounds of 100 ms as waiting for data.
    if (tuningFlag) {
      Sleep(100);
      if (pausedFlag) return 0;
      continue;
    }
    // This first look needs no lock; Take checks again under it, since a pause or a tuning may
    // have emptied the ring in between.
    if (ring.Available() >= length) {
      std::lock_guard<CTSRing> g(ring);
      if (ring.Take(buffer, length)) return length;
    }
    Sleep(100);
    if (pausedFlag) return 0;
  }
  return 0;
}

int CDVBTunerTwinhanCtrl::PauseGrab(int) {
  // Taking the lock waits out a read pass in progress, so no chunk lands after the ring is
  // emptied. A ReadTSData that is waiting sees pausedFlag after its current sleep and returns 0.
  std::lock_guard<CTSRing> g(ring);
  grabFlag = 0;
  pausedFlag = 1;
  ring.Empty();
  return 0;
}

int CDVBTunerTwinhanCtrl::ContinueGrab() {
  std::lock_guard<CTSRing> g(ring);
  grabFlag = 1;
  pausedFlag = 0;
  return 0;
}

// Runs with the ring's lock held by SetChannel, which keeps ReadStep away from the demux
// descriptor while it is replaced. It must not take that lock itself, as the mutex is not
// recursive.
bool CDVBTunerTwinhanCtrl::TuneTransponder(const TwinhanTuneParams &p) {
  const int fd = OpenOrSay(kTuner);
  if (fd < 0) return false;
  TwinhanTuneParams q = p;
  if (Dev().ioctl(fd, kSetTuner, &q) != 0) {
    std::printf("ioctl Set tuner failed !\n");
    Dev().close(fd);
    return false;
  }
  // Drops bytes stored from the previous transponder, so the host does not get them after the
  // change.
  ring.Empty();
  if (Dev().ioctl(fd, kStartCapture, nullptr) != 0) {
    std::printf("ioctl start capture failed!\n");
    Dev().close(fd);
    return false;
  }
  Dev().close(fd);
  // A demux node left open by an earlier tuning is closed first.
  if (demux >= 0) {
    Dev().close(demux);
    demux = -1;
  }
  // The demux is given the same w3 and w4 that went to the tuner, so the two requests stay in
  // step.
  TwinhanReadEnable re{{p.w3, p.w3, p.w4, 3}};
  demux = OpenOrSay(kDemux);
  bool ok = demux >= 0;
  if (ok && Dev().ioctl(demux, READ_ENABLE, &re) != 0) {
    std::printf("ioctl READ_ENABLE err !!\n");
    Dev().close(demux);
    // Back to -1, so that ReadStep idles instead of reading a closed descriptor.
    demux = -1;
    ok = false;
  }
  if (!ok) {
    std::printf("ioctl Init_Demux failed!\n");
    return false;
  }
  return true;
}

int CDVBTunerTwinhanCtrl::SetChannel(int mode, DVBChannelInfo *out, int index) {
  channelCount = uint32_t(programList.size());
  // Locked by hand, not by a guard, so every return below needs its own unlock.
  ring.lock();
  grabFlag = 0;
  tuningFlag = 1;
  if (channelCount == 0) {
    ring.unlock();
    std::printf("Error: Set Channel fail!!!!\n");
    return -1;
  }
  // Both steps wrap around. With 5 channels, mode 1 goes from 4 to 0, and mode 0 goes from 0 to (5
  // + 0 - 1) % 5 = 4; adding the count first keeps the unsigned subtraction from going below zero.
  if (mode == 1) currentChannel = (currentChannel + 1) % channelCount;
  else if (mode == 0) currentChannel = (channelCount + currentChannel % channelCount - 1) % channelCount;
  else currentChannel = uint32_t(index) % channelCount;
  std::printf(" Playing Channel Number = %d \n", int(currentChannel));
  const TwinhanChannelRecord &r = programList[currentChannel];
  const TwinhanTuneParams p = TuneParams(r.FrequencyKHz, r.BandwidthMHz);
  // An entry lacking video or a first audio PID is refused before the tuner is touched.
  // currentChannel has already moved, so the next step goes on past this entry.
  if (r.Program.VideoPID == 0 || r.Program.AudioPID[0] == 0) {
    std::printf("****************************************************************\n");
    std::printf("*                                                              *\n");
    std::printf("*  Error: Set frequence error %u!!! Please choose next channel *\n", unsigned(mode));
    std::printf("*                                                              *\n");
    std::printf("****************************************************************\n");
    ring.unlock();
    return -1;
  }
  if (!TuneTransponder(p)) {
    std::printf("Error: Set frequence error %u!!! Please choose next channel \n", unsigned(mode));
    ring.unlock();
    return -1;
  }
  tuningFlag = 0;
  current.VideoType = uint8_t(r.Program.VideoType);
  current.VideoPID = uint16_t(r.Program.VideoPID);
  current.AudioType = uint8_t(r.Program.AudioType[0]);
  current.AudioPID = uint16_t(r.Program.AudioPID[0]);
  current.ChannelNumber = r.Channel;
  std::memcpy(current.ServiceName, r.Program.ProgramName, 256);
  if (out) {
    out->VideoType = current.VideoType;
    out->VideoPID = current.VideoPID;
    out->AudioType = current.AudioType;
    out->AudioPID = current.AudioPID;
    out->ChannelNumber = current.ChannelNumber;
    std::memcpy(out->ServiceName, current.ServiceName, 256);
  }
  // After a step with mode 0 or 1 the read thread stays idle until ContinueGrab sets grabFlag.
  if (mode != 0 && mode != 1) grabFlag = 1;
  ring.unlock();
  return 0;
}

int CDVBTunerTwinhanCtrl::ScanChannel(int country) {
  programList.clear();
  uint32_t n = 0;
  const DVBFreqEntry *table = nullptr;
  if (!GetDVBFreqTable(country, &n, &table)) return -1;
  std::unique_ptr<TwinhanProgramList> list(new TwinhanProgramList);
  for (uint32_t i = 0; i < n; ++i) {
    const DVBFreqEntry &e = table[i];
    const TwinhanTuneParams p = TuneParams(e.FrequencyKHz, e.BandwidthMHz);
    std::printf("scan channel=%d\n", int(e.FrequencyKHz));
    TwinhanSignal sig{};
    // A frequency that fails here is passed over and the scan goes on with the next one.
    if (!SetTuner(p) || !GetSignalStatus(&sig)) continue;
    std::printf("Device signal: LockFlag=%d,  strength=%d,  quality=%d\n", int(sig.LockFlag),
                int(sig.Strength), int(sig.Quality));
    usleep(5);
    if (si >= 0) Dev().close(si);
    si = OpenOrSay(kSI);
    const int fd = si;
    if (fd < 0) continue;
    // The buffer is reused for each frequency; clearing it keeps the previous one's entries from
    // being taken for new ones.
    std::memset(list.get(), 0, sizeof *list);
    if (Dev().ioctl(fd, SI_GET_PROGGRAM_LIST, list.get()) != 0) {
      std::printf("ioctl SI_GET_PROGGRAM_LIST failed !\n");
      Dev().close(fd);
      si = -1;
      continue;
    }
    // A driver that has not gathered the tables yet answers without video
    // in its first entry: it is asked again, at most three times, and the
    // list is taken as it then is (entries without video are not kept).
    for (int t = 0; t < 3 && list->Entry[0].VideoPID == 0; ++t) {
      std::printf("try again \n");
      if (Dev().ioctl(fd, SI_GET_PROGGRAM_LIST, list.get()) == 0) std::printf("try again successed !!");
      else std::printf("try again failed !!\n");
    }
    const bool accepted = true;
    // The count comes from the driver and is used as an index, so 2000 would be cut to 1024.
    const uint32_t count = list->nPNT_Count > 1024 ? 1024 : list->nPNT_Count;
    if (accepted) {
      for (uint32_t k = 0; k < count; ++k) {
        std::printf(" nPNT_Count = %d \n", int(count));
        if (list->Entry[k].VideoPID == 0) continue;
        TwinhanChannelRecord r;
        r.FrequencyKHz = e.FrequencyKHz;
        r.Channel = e.Channel;
        r.BandwidthMHz = e.BandwidthMHz;
        std::memcpy(&r.Program, &list->Entry[k], sizeof r.Program);
        programList.push_back(r);
      }
    }
    Dev().close(fd);
    si = -1;
    std::printf("Frequence\t\t\t= %d \n", int(e.FrequencyKHz));
    std::printf("Total Program Count = %d \n", int(count));
    std::printf("************************************************* \n");
    for (uint32_t k = 0; accepted && k < count; ++k) {
      TwinhanProgramInfo &pi = list->Entry[k];
      if (pi.VideoPID == 0) continue;
      pi.ProgramName[255] = 0;
      pi.ProviderName[255] = 0;
      std::printf("Channel\t\t\t\t  : %d \n", int(e.Channel));
      std::printf("Program Number        : %d \n", int(pi.ProgramNumber));
      std::printf("Program Name          : %s \n", pi.ProgramName);
      std::printf("Service_provider_name : %s \n", pi.ProviderName);
      std::printf("PMT Pid               : %d \n", int(pi.PMTPID));
      std::printf("PCR Pid               : %d \n", int(pi.PCRPID));
      std::printf("VideoPid\t\t\t  : %d \n", int(pi.VideoPID));
      // Limits the loop to five audio entries, while the line below prints the count as the driver
      // gave it.
      const uint32_t na = pi.ValidAuioCount > 5 ? 5 : pi.ValidAuioCount;
      std::printf("***********  ValidAuioCount = %d********************* \n", int(pi.ValidAuioCount));
      for (uint32_t a = 0; a < na; ++a) {
        pi.AudioLanguage[a][7] = 0;
        std::printf("AudioPid\t\t\t  : %d \n", int(pi.AudioPID[a]));
        std::printf("Language\t\t\t  : %s \n", pi.AudioLanguage[a]);
      }
      std::printf("************************************************* \n");
    }
  }
  channelCount = uint32_t(programList.size());
  std::printf("Total Channel number = %d \n", int(channelCount));
  currentChannel = 0;
  // A scan that finds nothing leaves an earlier file as it was.
  if (channelCount != 0) {
    FILE *f = std::fopen("program_list.dat", "wb");
    if (f) {
      // Records are written as raw memory, so the layout of TwinhanChannelRecord is the file
      // format: changing it makes existing files unreadable to LoadChannelList.
      std::fwrite(programList.data(), sizeof(TwinhanChannelRecord), programList.size(), f);
      std::fclose(f);
    } else {
      std::printf("Error: Can't write program_list.dat\n");
    }
  }
  return int(channelCount);
}

int CDVBTunerTwinhanCtrl::LoadChannelList() {
  // Cleared before the file is opened, so a missing file leaves an empty list, which SetChannel
  // then refuses.
  programList.clear();
  FILE *f = std::fopen("program_list.dat", "rb");
  if (!f) {
    std::printf("The file 'data' was not opened\n");
    return -1;
  }
  // Reading ends at the first incomplete record, so a cut-off tail is ignored. SetChannel takes
  // its count from the list, so none is set here.
  TwinhanChannelRecord r;
  while (std::fread(&r, sizeof r, 1, f) == 1) programList.push_back(r);
  std::fclose(f);
  return 0;
}
