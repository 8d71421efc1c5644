#pragma once
// Live audio capture: a thread reads the sound device into a 1 MB ring that
// KZB_ReadAudioData empties.
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "LIBLINUX/windows.h"

class CTVAudioCapture {
public:
  static const uint32_t kRingBytes = 1 << 20;
  CTVAudioCapture();
  ~CTVAudioCapture();
  int SetSampleRate(int rate);
  int SampleRate() const { return rate_; }
  int Start();
  int Stop();
  // Up to length bytes of 16-bit stereo PCM; waits up to timeout_ms while the
  // ring is empty. 0 when nothing came, -1 when the capture is not running.
  int Read(uint8_t *buffer, int length, uint32_t timeout_ms);
  // Monotonic microseconds of the first sample captured, refined by every
  // read; -1 before the first.
  int64_t FirstSampleTime() const { return first_time_.load(); }
  // Bytes read from the device since the start.
  uint64_t Captured() const { return captured_.load(); }
  // Bytes the ring had to throw away because nobody read them in time.
  uint64_t Overruns() const { return overrun_.load(); }
  bool Running() const { return running_.load(); }

private:
  void Loop();
  int mixer_ = -1;
  int dsp_ = -1;
  int rate_ = 44100;
  std::unique_ptr<uint8_t[]> ring_;
  uint32_t read_ = 0, fill_ = 0; // fill_: bytes held
  HANDLE lock_ = nullptr;
  HANDLE event_ = nullptr;
  std::atomic<bool> running_{false};
  std::atomic<int64_t> first_time_{-1};
  std::atomic<uint64_t> overrun_{0};
  std::atomic<uint64_t> captured_{0};
  std::thread thread_;
};
