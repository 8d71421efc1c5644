#pragma once
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <semaphore.h>
// Bounded blocking queue of fixed-size records kept in place.
class CUTILrecqueue {
public:
  CUTILrecqueue(unsigned capacity, unsigned record_size);
  ~CUTILrecqueue();
  CUTILrecqueue(const CUTILrecqueue &) = delete;
  CUTILrecqueue &operator=(const CUTILrecqueue &) = delete;
  bool IsReady() const { return buf_ != nullptr; }
  void *GetWriteSlot();   // blocks while full
  void CommitWrite();
  void *GetReadSlot();    // blocks while empty; null once woken and empty
  void ReleaseReadSlot();  // no effect on an empty queue
  void Wake();
  // Calls that found the queue full (writers) or empty (readers) and had to
  // block; a test watches these instead of guessing how long a block takes.
  uint32_t WriterBlocks() const { return writer_blocks_.load(); }
  uint32_t ReaderBlocks() const { return reader_blocks_.load(); }

private:
  uint8_t *Slot(unsigned index) const { return buf_.get() + static_cast<size_t>(index) * record_size_; }
  unsigned capacity_, record_size_;
  std::unique_ptr<uint8_t[]> buf_;
  unsigned head_ = 0, tail_ = 0, count_ = 0;
  pthread_mutex_t lock_;
  sem_t items_, slots_;
  int woken_ = 0; // under lock_
  std::atomic<uint32_t> writer_blocks_{0}, reader_blocks_{0};
};
