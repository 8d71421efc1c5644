#pragma once
#include <cstddef>
#include <cstdint>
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

private:
  unsigned capacity_, record_size_;
  uint8_t *buf_ = nullptr;
  unsigned head_ = 0, tail_ = 0, count_ = 0;
  pthread_mutex_t lock_;
  sem_t items_, slots_;
  int woken_ = 0; // under lock_
};
