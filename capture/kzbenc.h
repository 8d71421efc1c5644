#pragma once
// Encoder objects: the operations every card's encoder offers, and the
// software encoder object of raw-frame cards, the last stage of the
// multiplexer's chain, which keeps the finished packs in a 4 MB ring for
// KZB_Record.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "capture/swrecorder.h"
#include "mpegsys/GEIdata.h"

class CGEImuxnav;
class CTVAudioCapture;

class CKZBEnc_Base {
public:
  virtual ~CKZBEnc_Base() = default;
  virtual int Open() = 0;
  virtual int Close() = 0;
  virtual int Pause();
  virtual int Resume();
  virtual int Start() = 0;
  virtual int Stop() = 0;
  virtual int Read(uint8_t *buffer, int length) = 0;
  virtual int GetProperty(int id, int *value) = 0;
  virtual int SetProperty(int id, int value) = 0;
};

class CKZBEnc : public CKZBEnc_Base, public IGEIinput {
public:
  static const uint32_t kRingBytes = 4u << 20;
  // standard: 0 for 625 lines at 25 frames/s, 1 for 525 at 29.97.
  CKZBEnc(CTVAudioCapture *capture, int standard);
  ~CKZBEnc() override;
  int Open() override;
  int Close() override;
  int Start() override;
  int Stop() override;
  int Read(uint8_t *buffer, int length) override;
  int GetProperty(int id, int *value) override;
  int SetProperty(int id, int value) override;

  // The file writer's next stage: whole packs into the ring.
  int32_t Input(CGEIdata *data) override;
  int32_t Control(CGEIcontrol *control) override;

  uint64_t DroppedPacks() const { return dropped_.load(); }
  const t_RecordSettings &Settings() const { return s_; }

private:
  void ApplyType(int type);
  void Finish();
  static void OnLimit(void *self);
  void JoinFinisher();

  CTVAudioCapture *capture_;
  int standard_;
  int type_ = 1;
  t_RecordSettings s_;
  CGEIfilewriter *writer_ = nullptr;
  CGEImuxnav *mux_ = nullptr;
  CSwRecorder *recorder_ = nullptr;
  int32_t video_index_ = -1, audio_index_ = -1;

  // Output ring: bytes of whole packs, and the length of each pack held.
  uint8_t *ring_ = nullptr;
  uint32_t head_ = 0, held_ = 0;
  std::deque<uint32_t> packs_;
  HANDLE ring_lock_ = nullptr;
  HANDLE ring_event_ = nullptr;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> delivered_{0};
  std::atomic<bool> recording_{false};
  std::atomic<bool> ended_{true};

  std::mutex finish_lock_;
  bool finished_ = true;
  int finish_status_ = 0;
  std::mutex thread_lock_; // guards the finisher's handle
  std::thread finisher_;
  std::atomic<bool> finisher_started_{false};
};
