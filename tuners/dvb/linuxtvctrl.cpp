// Linux DVB API controller: frontend, demultiplexer and DVR of adapter 0
// (or, on the hybrid cards, the capture device /dev/video1), a read thread
// feeding a 5 MB ring, and the host's pull of the stream.
#include "tuners/dvb/linuxtvctrl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <cstdlib>
#include <linux/dvb/dmx.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "LIBLINUX/windows.h"
#include "platform/deviceio.h"
#include "platform/settings.h"
#include "tuners/analog/v4l2devcontext.h"

// Moves a transport stream from the card to the host. StartGrab opens the devices, loads the
// channel list or starts a scan for it, and runs the read thread, whose ReadStep fills the ring
// that ReadTSData empties. ContinueGrab lets data flow and PauseGrab holds it, each emptying the
// ring under its lock. SetChannel tunes and, for cards without a capture device, opens the DVR
// that the read thread polls. Methods that use the channel list take channelMutex, since the scan
// thread adds to it. StopGrab joins the read thread before closing the devices.
DVBChannelRecord NewChannelRecord() {
  DVBChannelRecord r;
  std::memset(&r, 0, sizeof r);
  // 0x1fff is the null-packet PID and stands for not known; ScanThread tells radio from TV by it.
  // The memset matters too, since whole records, unused bytes included, are written to disk.
  r.PMTPID = 0x1fff;
  r.VideoPID = 0x1fff;
  r.PCRPID = 0x1fff;
  r.unused1110 = 0x1fff;
  return r;
}

namespace {
const char *const kTSVideoPath = "/dev/video1";
} // namespace

// When the context is not ready tsVideo stays null. StartTSVideo then fails, while the DVR path
// works without it.
CDVBTunerLinuxTVCtrl::CDVBTunerLinuxTVCtrl(DriverID *c) : chunk(kChunkSize) {
  card = c;
  tsVideo = new CV4L2DevContext;
  if (!tsVideo->IsReady()) {
    delete tsVideo;
    tsVideo = nullptr;
  }
}

// The scan is joined first because it uses the frontend and demultiplexer that are closed next.
// tsVideo goes last because the read thread uses it until StopGrab has joined that thread. A
// controller that is not grabbing closes directly and skips the hybrid cards' wait.
CDVBTunerLinuxTVCtrl::~CDVBTunerLinuxTVCtrl() {
  scanAbort = 1;
  if (scanThread.joinable()) scanThread.join();
  if (grabState == 2 || readThread.joinable()) StopGrab();
  else {
    CloseDemuxAndFrontend();
    CloseTSVideo();
  }
  delete tsVideo;
}

bool CDVBTunerLinuxTVCtrl::IsTSVideoCard() const {
  const uint32_t id = Card().SubDeviceID;
  return id == 0x2c00 || id == 0xf636 || id == 0xf436;
}

int CDVBTunerLinuxTVCtrl::InstallCallBackFunction(TunerCallBackFunction cb, void *context, int kind) {
  if (kind == 0 || kind == 1) {
    cb_[kind] = cb;
    ctx_[kind] = context;
  }
  // Installing a callback in state 1 starts the grab. StartGrab leaves grabState at 2 when it
  // fails, so it is put back to 1 here and a later install tries again.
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
  // Set before the thread exists, since its loop runs only while grabState is 2.
  grabState = 2;
  if (OpenDevices() != 0) {
    std::fprintf(stderr, "Error: Initialization error!\n");
    // Nothing is left open by a start that failed, and the hybrid cards'
    // close-down wait is not needed for devices that never ran.
    CloseDemuxAndFrontend();
    CloseTSVideo();
    isTSVideoCard = false;
    return kError;
  }
  {
    std::lock_guard<CTSRing> g(ring);
    ring.Empty();
  }
  readErrors = 0;
  tsVideoFailed = false;
  if (readThread.joinable()) readThread.join();
  try {
    readThread = std::thread([this] {
      ring.Loop([this] { return grabState == 2; }, [this] { return ReadStep(); },
                [this] {
                  // Posted without the ring's lock: the host may pause or
                  // continue from its message function.
                  if (signalLost) {
                    signalLost = false;
                    PostMessageToHost(host, TUNER_MSG_DVB_SIGNAL_LOST, 0, 0);
                  }
                });
      // The thread that used the stream also stops it, so the mappings are gone before StopGrab,
      // which joins first, goes on to close the devices.
      if (tsVideoStreaming) {
        std::lock_guard<CTSRing> g(ring);
        StopTSVideo();
      }
    });
  } catch (...) {
    std::fprintf(stderr, "Can't create get image thread!\n");
  }
  return 0;
}

// Descriptors already open are kept, so a repeated call opens only what is missing. The list is
// loaded last because a missing file starts a scan, and that needs the frontend and the
// demultiplexer.
int CDVBTunerLinuxTVCtrl::OpenDevices() {
  if (IsTSVideoCard()) {
    if (tsVideoFd < 0) {
      tsVideoFd = Dev().open(kTSVideoPath, O_RDONLY, 0);
      tsVideoWritable = false;
    }
    if (tsVideoFd < 0) return kError;
    isTSVideoCard = true;
  }
  if (fe < 0) fe = Dev().open(fePath, O_RDWR, 0);
  if (fe < 0) return kError;
  if (demux < 0) demux = Dev().open(demuxPath, O_RDWR | O_NONBLOCK, 0);
  if (demux < 0) return kError;
  if (Dev().ioctl(fe, FE_GET_INFO, &frontendInfo) != 0 || frontendInfo.type != FE_OFDM)
    return kError;
  // Automatic inversion is asked for only if the frontend offers it; ScanThread puts this value
  // into each frequency it tunes.
  if (inversion == INVERSION_AUTO && !(frontendInfo.caps & FE_CAN_INVERSION_AUTO))
    inversion = INVERSION_OFF;
  return LoadChannelList();
}

int CDVBTunerLinuxTVCtrl::StopGrab() {
  // The state ends the read thread's loop, and the two flags make a waiting ReadTSData return 0.
  // The join must come before the close, because the thread polls and reads these descriptors.
  grabState = 1;
  grabFlag = 0;
  stoppedFlag = 1;
  if (readThread.joinable()) readThread.join();
  CloseDevices();
  return 0;
}

void CDVBTunerLinuxTVCtrl::CloseDevices() {
  // The hybrid cards keep their capture device open while the frontend
  // closes, and a while after.
  const bool hybrid = IsTSVideoCard();
  // StopTSVideo has closed the descriptor if the stream ran, so it is opened again just to be held
  // through the frontend's close and the five seconds after it.
  if (hybrid && tsVideoFd < 0) {
    tsVideoFd = Dev().open(kTSVideoPath, O_RDONLY, 0);
    tsVideoWritable = false;
    if (tsVideoFd < 0) std::printf("Open AverMedia_TSVideo_Dev failed\n");
  }
  CloseDemuxAndFrontend();
  if (hybrid) {
    DvbSleepMs(5000);
    CloseTSVideo();
  }
  isTSVideoCard = false;
}

void CDVBTunerLinuxTVCtrl::CloseDemuxAndFrontend() {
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

void CDVBTunerLinuxTVCtrl::CloseTSVideo() {
  if (tsVideoFd >= 0) Dev().close(tsVideoFd);
  tsVideoFd = -1;
  tsVideoWritable = false;
}

// One pass of the read thread, with the ring's lock held; the result is the
// sleep that follows without it.
unsigned CDVBTunerLinuxTVCtrl::ReadStep() {
  // A grabFlag of 1 means running, 0 paused with the capture stopped, and 2 paused with the
  // capture still streaming.
  if (grabFlag == 1) {
    if (!isTSVideoCard) {
      ReadTSChunk();
      return 1;
    }
    // One failed start is remembered, or it would be tried again on each pass, about a millisecond
    // apart. StartGrab and ContinueGrab clear the mark.
    if (!tsVideoStreaming && !tsVideoFailed) {
      if (StartTSVideo() == 0) {
        tsVideoStreaming = 1;
      } else {
        tsVideoFailed = true;
        std::fprintf(stderr, "Error: Can't start the TS video stream of %s\n", kTSVideoPath);
      }
    }
    if (tsVideoStreaming) {
      ReadTSVideoChunk();
      bufferIndex = tsVideoCount ? (bufferIndex + 1) % tsVideoCount : 0;
    }
    return 1;
  }
  // A pause with mode 1 keeps the capture running so that it resumes at once.
  if (isTSVideoCard && grabFlag == 0 && tsVideoStreaming) StopTSVideo();
  return 1;
}

void CDVBTunerLinuxTVCtrl::ReadTSChunk() {
  if (pollRecord.fd < 0) return;
  pollRecord.revents = 0;
  // The wait is only 1 ms because the ring's lock is held meanwhile.
  if (Dev().poll(&pollRecord, 1, 1) <= 0 || !(pollRecord.revents & POLLIN)) return;
  const ssize_t n = Dev().read(pollRecord.fd, chunk.data(), chunk.size());
  if (n < 0) {
    std::printf("<Tuner ERROR> : 0x%x\n", unsigned(n));
    // With more than 5 of these since StartGrab, ReadTSData gives up as soon as the ring runs
    // short.
    ++readErrors;
  } else if (n < 1) {
    std::printf("read 0 Byte \n");
  } else {
    RingWrite(chunk.data(), int(n));
  }
}

// Handles one buffer per call. Data reaches the ring only after kSNRGoodCount good SNR readings in
// a row, and one low or failed reading sets the count back to 0. The buffer is dequeued and queued
// again even when its data is dropped, so the driver does not run out of buffers.
void CDVBTunerLinuxTVCtrl::ReadTSVideoChunk() {
  uint16_t snr = 0;
  if (fe >= 0 && Dev().ioctl(fe, FE_READ_SNR, &snr) == 0 && snr > kSNRFloor) {
    if (snrGood < kSNRGoodCount) ++snrGood;
  } else {
    snrGood = 0;
  }
  v4l2_buffer *b = tsVideo && tsVideo->buffers ? tsVideo->buffers[bufferIndex] : nullptr;
  if (!b) return;
  b->index = bufferIndex;
  b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b->memory = V4L2_MEMORY_MMAP;
  if (Dev().ioctl(tsVideoFd, VIDIOC_DQBUF, b) != 0) {
    std::printf("VIDIOC_DQBUF %d error\n", int(bufferIndex));
  } else if (snrGood == kSNRGoodCount) {
    // Only whole packets, and only what the driver filled: the rest of a
    // buffer holds an older capture.
    const uint32_t filled = b->bytesused && b->bytesused <= b->length ? b->bytesused : b->length;
    // A filled size of 1000 bytes gives 940, that is 5 packets of 188.
    uint32_t n = filled / 188 * 188;
    if (n > uint32_t(kChunkSize)) n = uint32_t(kChunkSize) / 188 * 188;
    // VIDIOC_DQBUF has written the index of the buffer it took into b, so the data is looked up by
    // that.
    const uint8_t *mem = static_cast<const uint8_t *>(tsVideo->mapped[b->index < tsVideoCount ? b->index : 0]);
    if (n && mem) {
      std::memcpy(chunk.data(), mem, n);
      RingWrite(chunk.data(), int(n));
    }
  } else if (snrGood != snrGoodPrevious && snrGood == 0) {
    // Reached only when the count has just dropped to 0, so one loss is not reported on every
    // pass. The read thread posts the message after the ring's lock is released.
    signalLost = true;
  }
  snrGoodPrevious = snrGood;
  b->index = bufferIndex;
  b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b->memory = V4L2_MEMORY_MMAP;
  if (Dev().ioctl(tsVideoFd, VIDIOC_QBUF, b) != 0) std::printf("VIDIOC_QBUF %d error\n", int(bufferIndex));
  Sleep(1);
}

// Follows the V4L2 order: request the buffers, query and map each, queue them all, then turn the
// stream on. A failure after the buffers were granted goes through StopTSVideo, which can undo a
// start that got only part of the way.
int CDVBTunerLinuxTVCtrl::StartTSVideo() {
  if (!tsVideo) return kError;
  // The descriptor held since the devices were opened is read-only, and a
  // shared writable mapping needs one opened for writing.
  if (tsVideoFd >= 0 && !tsVideoWritable) {
    Dev().close(tsVideoFd);
    tsVideoFd = -1;
  }
  if (tsVideoFd < 0) {
    tsVideoFd = Dev().open(kTSVideoPath, O_RDWR, 0);
    if (tsVideoFd < 0) return kError;
    tsVideoWritable = true;
  }
  v4l2_requestbuffers *req = tsVideo->req;
  std::memset(req, 0, sizeof *req);
  req->count = kTSVideoBuffers;
  req->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req->memory = V4L2_MEMORY_MMAP;
  if (Dev().ioctl(tsVideoFd, VIDIOC_REQBUFS, req) != 0 || req->count == 0) {
    req->count = 0;
    return kError;
  }
  // The driver may grant another number than was asked for, so the arrays and loops use its
  // figure.
  const unsigned count = req->count;
  tsVideo->buffers = static_cast<v4l2_buffer **>(std::calloc(count, sizeof(v4l2_buffer *)));
  tsVideo->mapped = static_cast<void **>(std::calloc(count, sizeof(void *)));
  tsVideoCount = 0;
  bool ok = tsVideo->buffers && tsVideo->mapped;
  for (unsigned i = 0; ok && i < count; ++i) {
    v4l2_buffer *b = static_cast<v4l2_buffer *>(std::calloc(1, sizeof(v4l2_buffer)));
    tsVideo->buffers[i] = b;
    ok = b != nullptr;
    if (!ok) break;
    b->index = i;
    b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b->memory = V4L2_MEMORY_MMAP;
    ok = Dev().ioctl(tsVideoFd, VIDIOC_QUERYBUF, b) == 0;
    if (!ok) break;
    void *m = Dev().mmap(nullptr, b->length, PROT_READ | PROT_WRITE, MAP_SHARED, tsVideoFd, off_t(b->m.offset));
    ok = m != MAP_FAILED;
    if (!ok) break;
    tsVideo->mapped[i] = m;
    // Counts only the entries that are mapped. If the third of four mappings fails this stays at
    // 2, and StopTSVideo unmaps two buffers but frees all four record pointers, the fourth being
    // null.
    tsVideoCount = i + 1;
  }
  for (unsigned i = 0; ok && i < count; ++i) ok = Dev().ioctl(tsVideoFd, VIDIOC_QBUF, tsVideo->buffers[i]) == 0;
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (ok) ok = Dev().ioctl(tsVideoFd, VIDIOC_STREAMON, &type) == 0;
  bufferIndex = 0;
  if (!ok) {
    StopTSVideo();
    return kError;
  }
  return 0;
}

void CDVBTunerLinuxTVCtrl::StopTSVideo() {
  if (tsVideoFd >= 0) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Dev().ioctl(tsVideoFd, VIDIOC_STREAMOFF, &type) != 0)
      std::fprintf(stderr, "Error: Can't VIDIOC_STREAMOFF\n");
  }
  if (tsVideo) {
    // The request records and the mapped addresses are made again by the
    // next start; the context frees its records only once, at the end.
    const unsigned count = tsVideo->req ? tsVideo->req->count : 0;
    // Unmapping reads each record's length, so it comes before the records are freed.
    for (unsigned i = 0; i < tsVideoCount; ++i)
      if (tsVideo->mapped && tsVideo->mapped[i] && tsVideo->buffers[i])
        Dev().munmap(tsVideo->mapped[i], tsVideo->buffers[i]->length);
    if (tsVideo->buffers)
      for (unsigned i = 0; i < count; ++i) std::free(tsVideo->buffers[i]);
    std::free(tsVideo->buffers);
    std::free(tsVideo->mapped);
    tsVideo->buffers = nullptr;
    tsVideo->mapped = nullptr;
    if (tsVideo->req) tsVideo->req->count = 0;
  }
  tsVideoCount = 0;
  bufferIndex = 0;
  CloseTSVideo();
  tsVideoStreaming = 0;
}

void CDVBTunerLinuxTVCtrl::RingWrite(const uint8_t *data, int len) {
  if (!ring.Write(data, len)) std::printf(" BUFFER NOT ENOUGH  !!!!!!!!!\n");
}

// Gives the whole length or nothing. It waits without the lock, so the read thread can go on
// filling the ring, for at most ten sleeps of 100 ms, about a second. Then it takes the lock and
// tests the flags again, as a pause may have come in between.
int CDVBTunerLinuxTVCtrl::ReadTSData(uint8_t *buffer, int length) {
  // A length the ring can never hold (it keeps one byte free) cannot succeed.
  if (!buffer || length <= 0 || length >= kRingSize) return 0;
  for (int shortage = 0;;) {
    if (grabFlag != 1 && stoppedFlag) return 0;
    if (ring.Available() >= length) break;
    if (readErrors > 5) return 0;
    if (++shortage >= 11) return 0;
    Sleep(100);
  }
  // A pause or continue that empties the ring cannot interleave with the
  // copy; the read thread holds the lock only for one chunk.
  std::lock_guard<CTSRing> g(ring);
  if (grabFlag != 1 && stoppedFlag) return 0;
  return ring.Take(buffer, length) ? length : 0;
}

int CDVBTunerLinuxTVCtrl::PauseGrab(int mode) {
  std::lock_guard<CTSRing> g(ring);
  // Mode 1 keeps the capture streaming; with any other mode ReadStep stops it.
  grabFlag = mode == 1 ? 2 : 0;
  stoppedFlag = 1;
  ring.Empty();
  return 0;
}

int CDVBTunerLinuxTVCtrl::ContinueGrab() {
  std::lock_guard<CTSRing> g(ring);
  grabFlag = 1;
  stoppedFlag = 0;
  ring.Empty();
  // Starting with a full count lets data pass from the first buffer, and a bad first reading then
  // counts as a loss of signal.
  snrGood = snrGoodPrevious = kSNRGoodCount;
  tsVideoFailed = false;
  return 0;
}

// Reads the status up to ten times, 200 ms apart, about 2 s in all, and returns as soon as
// FE_HAS_LOCK shows. A raised scanAbort ends the wait early with kError, which lets StopScan
// interrupt a tune.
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

// Needed because currentChannel may come from a stored setting that lies beyond the present list.
// The callers hold channelMutex.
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
    // An index past the end wraps: 12 with 5 channels selects 2.
    currentChannel = uint32_t(index) % channelCount;
    // The record is copied so that channelMutex is free again during the tuning below, which can
    // take about 2 s.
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
  // The hybrid cards' stream comes from their capture device instead.
  if (isTSVideoCard) return 0;
  // PID 0x2000 asks the Linux demultiplexer for the whole transport stream, and DMX_OUT_TS_TAP
  // sends it to the DVR device.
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

// Selects another audio stream as well as reporting it; an index that is already current gives
// kError. The choice is kept in the list in memory, so the next SetChannel to this channel uses
// it, while the file is unchanged.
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

// Answers only property 8, for which out must have room for a DVBServiceInfo of 524 bytes.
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
  const uint32_t mode = Card().Mode;
  const char *file;
  const char *last;
  if (mode == 3) file = "DTVCHANNELLIST.DAT", last = "TamrickLastChannel";
  else if (mode == 4) file = "DRADIOCHANNELLIST.DAT", last = "TamrickRadioLastChannel";
  else return kError;
  const std::string path = DvbChannelFolder() + file;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) {
    PostMessageToHost(host, TUNER_MSG_DVB_LIST_MISSING, 0, 0);
    // The scan fills the list in the background, so 0 is returned while the list may still be
    // empty. Without a stored country, 886 selects table 1.
    ScanChannel(int(LoadDWORDSetting("TamrickTunerCountry", 886)));
    return 0;
  }
  std::vector<DVBChannelRecord> list;
  DVBChannelRecord r;
  while (std::fread(&r, sizeof r, 1, f) == 1) list.push_back(r);
  std::fclose(f);
  // The file was read into a local list, so the lock covers only the swap and the counters.
  std::lock_guard<std::mutex> g(channelMutex);
  channelList.swap(list);
  channelCount = uint32_t(channelList.size());
  currentChannel = LoadDWORDSetting(last, 0);
  return 0;
}
