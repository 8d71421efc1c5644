#pragma once
// A thread switch for toolkit chains: blocks and controls given to its input
// are queued (headers in a bounded record queue, payloads copied into a
// circular byte store) and handed on in order by a worker thread of its own.
#include "mpegsys/GEIdata.h"
#include "platform/recqueue.h"
#include <atomic>
#include <memory>
#include <mutex>

class CGEIstorage {
public:
  explicit CGEIstorage(uint32_t size);
  virtual ~CGEIstorage();
  CGEIstorage(const CGEIstorage &) = delete;
  CGEIstorage &operator=(const CGEIstorage &) = delete;

  // A copy of n bytes of src, or null when there is no room. The store never
  // fills completely.
  uint8_t *Alloc(const void *src, uint32_t n);
  // Frees the oldest n bytes (blocks are freed in the order they were made).
  int Free(uint32_t n);
  uint8_t *GetReadPtr() const { return read_; }
  uint32_t Size() const { return size_; }
  // Times the writer went back to the start of the buffer.
  uint32_t Wraps() const { return wraps_; }

private:
  uint32_t size_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint8_t *read_;
  uint8_t *write_;
  uint8_t *wrap_mark_ = nullptr;
  tagCRITICAL_SECTION lock_;
  uint32_t wraps_ = 0;
};

class CGEItsq : public IGEIinput {
public:
  static const uint32_t kStorage = 409600;
  static const uint32_t kRecords = 200;
  CGEItsq();
  ~CGEItsq() override;
  // 0; -1 for a payload the store can never hold or after a quit.
  int32_t Input(CGEIdata *data) override;
  int32_t Control(CGEIcontrol *control) override;
  // The oldest record, blocking; null once woken by a quit.
  virtual CGEIdata *Get();
  virtual int Release();
  const CGEIstorage *Storage() const { return storage_; }

private:
  CGEIdata *Queue(const CGEIdata *header, uint32_t control);
  CGEIstorage *storage_;
  CUTILrecqueue *records_;
  CGEIdata *current_ = nullptr;
  HANDLE space_event_;
  // Producers are served one at a time, so that records and their payloads
  // are queued in the same order.
  std::mutex producer_;
  std::atomic<int32_t> quit_{0};
};

class CGEIts : public IGEIinput {
public:
  CGEIts() = default;
  ~CGEIts() override;
  int32_t Input(CGEIdata *data) override;
  int32_t Control(CGEIcontrol *control) override;
  // 0, or -1 when the worker cannot be started.
  int Start(IGEIinput *next);
  int Stop();
  CGEItsq *Queue() { return queue_; }
  // Operations without a caller.
  int Reserved1() { return 0; }
  int Reserved2() { return 0; }
  int Reserved3() { return -1; }
  int Reserved4() { return -1; }

private:
  static DWORD ThreadProc(LPVOID self);
  DWORD Run();
  IGEIinput *next_ = nullptr;
  CGEItsq *queue_ = nullptr;
  HANDLE thread_ = nullptr;
};
