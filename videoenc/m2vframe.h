#pragma once
// Reference-counted frames of the encoder's pool and their plane sets.
#include <cstdint>

#include "LIBLINUX/windows.h"
#include "mpegsys/SQueueT.h"

// Shareable data: a recursive lock and a reference count.
class CSData {
public:
  CSData();
  virtual ~CSData();
  CSData(const CSData &) = delete;
  CSData &operator=(const CSData &) = delete;
  void Lock() { EnterCriticalSection(&m_Lock); }
  void Unlock() { LeaveCriticalSection(&m_Lock); }
  // Adds one reference under the lock.
  void AddRef();
  uint32_t RefCount() const { return __atomic_load_n(&m_nRef, __ATOMIC_ACQUIRE); }

protected:
  tagCRITICAL_SECTION m_Lock;
  uint32_t m_nRef = 0;
};

enum { M2V_FRAME_NONE = -1, M2V_FRAME_EOS = -2 };
enum { M2V_PLANES_420 = 1 };

class CM2VFrame : public CSData {
public:
  CM2VFrame();
  ~CM2VFrame() override;

  // 1 when both plane sets exist (kind 1, 4:2:0), else 0.
  int AllocPlanes(int kind, uint32_t width, uint32_t height);
  void FreePlanes();
  // Drops one reference; at count 0 the frame goes to the tail of its free
  // queue. A release at count 0 is a fault in the caller (asserted in tests,
  // counted in release builds) and never queues the frame twice.
  void Release();
  void PutReady();
  void PutThird();
  // Puts a frame that has never been in a queue into its free queue (the
  // initial fill of the pool).
  void PutFreeInitial();
  static uint32_t ReleaseFaults(); // releases seen at count 0

  uint32_t pool_size = 0;
  uint32_t index = 0;
  int32_t status = M2V_FRAME_NONE;
  uint32_t width = 0, height = 0;
  uint32_t luma_pitch = 0;
  uint32_t chroma_width = 0, chroma_height = 0;
  uint32_t chroma_pitch = 0;
  uint32_t plane_set_size = 0;
  uint8_t *input[3] = {nullptr, nullptr, nullptr}; // Y, Cb, Cr
  uint8_t *recon[3] = {nullptr, nullptr, nullptr};
  int32_t frame_number = 0;
  int32_t repeat_number = 0;
  int64_t time_stamp = 0;
  uint32_t plane_kind = 0;
  int32_t picture_type = 0;
  int32_t picture_structure = 0;
  int32_t second_field = 0;
  int32_t forward_range[2] = {0, 0};
  int32_t backward_range[2] = {0, 0};
  CSQueueT<CM2VFrame *> *free_queue = nullptr;
  CSQueueT<CM2VFrame *> *ready_queue = nullptr;
  CSQueueT<CM2VFrame *> *third_queue = nullptr;
};

enum { M2V_POOL_SIZE = 20 };
