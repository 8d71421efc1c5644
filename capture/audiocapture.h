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
  // Sound that was lost comes out as the same length of silence, so what is
  // read keeps its time.
  int Read(uint8_t *buffer, int length, uint32_t timeout_ms);
  // Monotonic microseconds of the first sample captured, refined by every
  // read; -1 before the first.
  int64_t FirstSampleTime() const { return first_time_.load(); }
  // Bytes of sound since the start, the silence put for lost sound included.
  uint64_t Captured() const { return captured_.load(); }
  // Bytes the ring had to throw away because nobody read them in time.
  uint64_t Overruns() const { return overrun_.load(); }
  // Bytes the sound device threw away in its own overruns, as its counters
  // tell.
  uint64_t DeviceLost() const { return device_lost_.load(); }
  // Sample frames of sound lost either way since the start, each replaced
  // by silence.
  uint64_t SamplesLost() const { return (overrun_.load() + device_lost_.load()) / 4; }
  bool Running() const { return running_.load(); }

private:
  void Loop();
  uint32_t DeviceLoss();
  void Put(const uint8_t *data, uint32_t n);
  int mixer_ = -1;
  int dsp_ = -1;
  int rate_ = 44100;
  std::unique_ptr<uint8_t[]> ring_;
  uint32_t read_ = 0, fill_ = 0; // fill_: bytes held
  // Silence owed ahead of the ring's oldest byte, for bytes the ring lost.
  uint64_t silence_ahead_ = 0;
  HANDLE lock_ = nullptr;
  HANDLE event_ = nullptr;
  std::atomic<bool> running_{false};
  std::atomic<int64_t> first_time_{-1};
  std::atomic<uint64_t> overrun_{0};
  std::atomic<uint64_t> device_lost_{0};
  std::atomic<uint64_t> captured_{0};
  // The device's own account of what it lost, kept modulo 2^31 as its
  // counter wraps: bytes read from it, and the loss at the last look.
  uint32_t device_read_ = 0;
  uint32_t loss_mark_ = 0;
  uint32_t held_ = 0; // what the device held at the last look, read next
  bool loss_counted_ = false; // the device answers GETIPTR and GETISPACE
  bool loss_marked_ = false;
  std::thread thread_;
};
