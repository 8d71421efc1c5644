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
  silence_ahead_ = 0;
  first_time_ = -1;
  captured_ = 0;
  overrun_ = 0;
  device_lost_ = 0;
  device_read_ = loss_mark_ = 0;
  loss_marked_ = false;
  loss_counted_ = true;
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

// What the device threw away since the last look. It counts every byte it
// captured (GETIPTR) and says what it holds (GETISPACE); what was neither
// read nor held was lost. A driver drops the oldest fragments, those right
// at the reader's place. The holding is asked twice: when a fragment came
// in between, the count is left to the next look.
uint32_t CTVAudioCapture::DeviceLoss() {
  if (!loss_counted_) return 0;
  audio_buf_info before = {}, after = {};
  count_info count = {};
  if (Dev().ioctl(dsp_, SNDCTL_DSP_GETISPACE, &before) != 0 ||
      Dev().ioctl(dsp_, SNDCTL_DSP_GETIPTR, &count) != 0 ||
      Dev().ioctl(dsp_, SNDCTL_DSP_GETISPACE, &after) != 0) {
    // A device without the counters: its losses cannot be measured.
    loss_counted_ = false;
    return 0;
  }
  if (before.bytes != after.bytes || before.bytes < 0) return 0;
  held_ = uint32_t(before.bytes);
  const uint32_t kMod = 0x7fffffffu;
  const uint32_t lost = (uint32_t(count.bytes) - device_read_ - uint32_t(before.bytes)) & kMod;
  if (!loss_marked_) {
    // What went before the first look predates the recording's sound.
    loss_marked_ = true;
    loss_mark_ = lost;
    return 0;
  }
  uint32_t grown = (lost - loss_mark_) & kMod;
  if (grown >= 0x40000000u) {
    // Ran backwards: the device restarted its counts.
    loss_mark_ = lost;
    return 0;
  }
  grown &= ~3u; // whole sample frames; a part waits for the rest
  loss_mark_ = (loss_mark_ + grown) & kMod;
  return grown;
}

// Appends n bytes (silence when data is null) under the lock. A ring too
// full for them lets its oldest bytes go and owes silence in their place.
void CTVAudioCapture::Put(const uint8_t *data, uint32_t n) {
  if (n > kRingBytes) {
    // Silence longer than the ring: what it held and the front of the
    // silence are owed, the ring holds the rest.
    overrun_ += fill_;
    silence_ahead_ += uint64_t(fill_) + (n - kRingBytes);
    std::memset(ring_.get(), 0, kRingBytes);
    read_ = 0;
    fill_ = kRingBytes;
    return;
  }
  const uint32_t room = kRingBytes - fill_;
  if (n > room) {
    const uint32_t drop = n - room;
    read_ = (read_ + drop) % kRingBytes;
    fill_ -= drop;
    overrun_ += drop;
    silence_ahead_ += drop;
  }
  const uint32_t w = (read_ + fill_) % kRingBytes;
  const uint32_t first = std::min<uint32_t>(n, kRingBytes - w);
  if (data) {
    std::memcpy(ring_.get() + w, data, first);
    std::memcpy(ring_.get(), data + first, size_t(n) - first);
  } else {
    std::memset(ring_.get() + w, 0, first);
    std::memset(ring_.get(), 0, size_t(n) - first);
  }
  fill_ += n;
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
    device_read_ = (device_read_ + uint32_t(n)) & 0x7fffffffu;
    // Asked at once after the read: a loss since the last read was of the
    // bytes ahead of the ones just read (the device cannot fill up again in
    // the moment between), so its silence goes before them.
    held_ = 0;
    const uint32_t gap = DeviceLoss();
    n &= ~ssize_t(3);
    // The first sample's time: each read says it was at most now less what
    // the device has taken in so far, what is read and what it still holds.
    // Counting what it holds keeps a reader that runs behind (a loaded
    // machine) from moving the start late by its lag; a read that returns
    // late only says a later time, so the earliest answer stands.
    device_lost_ += gap;
    total += uint64_t(gap) + uint64_t(n);
    captured_ = total;
    const uint64_t taken = total + held_;
    const int64_t t0 = NowUs() - int64_t(taken * 1000000 / uint64_t(bytes_per_s));
    if (first_time_.load() < 0 || t0 < first_time_.load()) first_time_ = t0;
    {
      CLockGuard hold(lock_);
      if (gap) Put(nullptr, gap);
      Put(chunk, uint32_t(n));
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
      if (silence_ahead_ > 0 || fill_ > 0) {
        const uint32_t quiet = uint32_t(std::min<uint64_t>(silence_ahead_, uint64_t(length)));
        std::memset(buffer, 0, quiet);
        silence_ahead_ -= quiet;
        const uint32_t n = std::min<uint32_t>(fill_, uint32_t(length) - quiet);
        const uint32_t first = std::min<uint32_t>(n, kRingBytes - read_);
        std::memcpy(buffer + quiet, ring_.get() + read_, first);
        std::memcpy(buffer + quiet + first, ring_.get(), n - first);
        read_ = (read_ + n) % kRingBytes;
        fill_ -= n;
        return int(quiet + n);
      }
    }
    if (!running_) return -1;
    if (WaitForSingleObject(event_, timeout_ms) != WAIT_OBJECT_0) return 0;
  }
}
