#include "capture/audiocapture.h"
#include "LIBLINUX/lockguard.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <poll.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/soundcard.h>

#include "platform/deviceio.h"

namespace {
int64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
} // namespace

CTVAudioCapture::CTVAudioCapture() {
  // The mixer is optional: a card without one still captures.
  mixer_ = Dev().open("/dev/mixer", O_RDWR, 0);
  lock_ = CreateMutex(nullptr, FALSE, nullptr);
  event_ = CreateEvent(nullptr, FALSE, FALSE, nullptr);
}

CTVAudioCapture::~CTVAudioCapture() {
  Stop();
  if (mixer_ >= 0) Dev().close(mixer_);
  if (lock_) CloseHandle(lock_);
  if (event_) CloseHandle(event_);
}

int CTVAudioCapture::SetSampleRate(int rate) {
  if (rate != 32000 && rate != 44100 && rate != 48000 && rate != 22050 && rate != 24000 &&
      rate != 16000)
    return -1;
  if (running_) return -1;
  rate_ = rate;
  return 0;
}

int CTVAudioCapture::Start() {
  if (running_) return 0;
  if (!lock_ || !event_) return -1;
  if (!ring_) ring_.reset(new (std::nothrow) uint8_t[kRingBytes]);
  if (!ring_) return -1;
  dsp_ = Dev().open("/dev/dsp", O_RDONLY, 0);
  if (dsp_ < 0) {
    std::fprintf(stderr, "Error: cannot open /dev/dsp: %s\n", std::strerror(errno));
    return -1;
  }
  int fmt = AFMT_S16_LE, ch = 2, speed = rate_;
  if (Dev().ioctl(dsp_, SNDCTL_DSP_SETFMT, &fmt) != 0 || fmt != AFMT_S16_LE ||
      Dev().ioctl(dsp_, SNDCTL_DSP_CHANNELS, &ch) != 0 || ch != 2 ||
      Dev().ioctl(dsp_, SNDCTL_DSP_SPEED, &speed) != 0 || speed != rate_) {
    std::fprintf(stderr, "Error: the sound device refuses 16-bit stereo at %d Hz\n", rate_);
    Dev().close(dsp_);
    dsp_ = -1;
    return -1;
  }
  read_ = fill_ = 0;
  first_time_ = -1;
  captured_ = 0;
  overrun_ = 0;
  running_ = true;
  thread_ = std::thread(&CTVAudioCapture::Loop, this);
  return 0;
}

int CTVAudioCapture::Stop() {
  if (!running_ && !thread_.joinable()) return 0;
  running_ = false;
  if (thread_.joinable()) thread_.join();
  if (dsp_ >= 0) Dev().close(dsp_);
  dsp_ = -1;
  SetEvent(event_);
  return 0;
}

void CTVAudioCapture::Loop() {
  uint8_t chunk[4096];
  const int64_t bytes_per_s = int64_t(rate_) * 4;
  uint64_t total = 0;
  while (running_) {
    pollfd p = {dsp_, POLLIN, 0};
    int pr = Dev().poll(&p, 1, 200);
    if (pr <= 0) continue;
    ssize_t n = Dev().read(dsp_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      std::fprintf(stderr, "Error: reading /dev/dsp failed: %s\n", std::strerror(errno));
      break;
    }
    if (n == 0) continue;
    n &= ~ssize_t(3);
    // The first sample's time: each read says it was at most now less what
    // has come so far; a read that returns late only says a later time, so
    // the earliest answer stands.
    total += uint64_t(n);
    captured_ = total;
    const int64_t t0 = NowUs() - int64_t(total * 1000000 / uint64_t(bytes_per_s));
    if (first_time_.load() < 0 || t0 < first_time_.load()) first_time_ = t0;
    {
      CLockGuard hold(lock_);
      uint32_t room = kRingBytes - fill_;
      if (uint32_t(n) > room) {
        // Nobody read in time: the oldest samples go, whole sample frames.
        uint32_t drop = uint32_t(n) - room;
        read_ = (read_ + drop) % kRingBytes;
        fill_ -= drop;
        overrun_ += drop;
      }
      uint32_t w = (read_ + fill_) % kRingBytes;
      uint32_t first = std::min<uint32_t>(uint32_t(n), kRingBytes - w);
      std::memcpy(ring_.get() + w, chunk, first);
      std::memcpy(ring_.get(), chunk + first, size_t(n) - first);
      fill_ += uint32_t(n);
    }
    SetEvent(event_);
  }
  running_ = false;
  SetEvent(event_);
}

int CTVAudioCapture::Read(uint8_t *buffer, int length, uint32_t timeout_ms) {
  if (!buffer || length < 0) return -1;
  if (!ring_) return -1;
  for (;;) {
    {
      CLockGuard hold(lock_);
      if (fill_ > 0) {
        uint32_t n = std::min<uint32_t>(fill_, uint32_t(length));
        uint32_t first = std::min<uint32_t>(n, kRingBytes - read_);
        std::memcpy(buffer, ring_.get() + read_, first);
        std::memcpy(buffer + first, ring_.get(), n - first);
        read_ = (read_ + n) % kRingBytes;
        fill_ -= n;
        return int(n);
      }
    }
    if (!running_) return -1;
    if (WaitForSingleObject(event_, timeout_ms) != WAIT_OBJECT_0) return 0;
  }
}
