// Bounded blocking queue of fixed-size records kept in place.
#include "platform/recqueue.h"

#include <cerrno>
#include <cstdlib>

namespace {
void SemWait(sem_t *s) {
  while (sem_wait(s) != 0 && errno == EINTR) {
  }
}
} // namespace

CUTILrecqueue::CUTILrecqueue(unsigned capacity, unsigned record_size)
    : capacity_(capacity), record_size_(record_size) {
  pthread_mutex_init(&lock_, nullptr);
  sem_init(&items_, 0, 0);
  sem_init(&slots_, 0, capacity);
  if (capacity && record_size &&
      static_cast<uint64_t>(capacity) * record_size <= static_cast<uint64_t>(SIZE_MAX / 2))
    buf_ = static_cast<uint8_t *>(calloc(capacity, record_size));
}

CUTILrecqueue::~CUTILrecqueue() {
  free(buf_);
  sem_destroy(&slots_);
  sem_destroy(&items_);
  pthread_mutex_destroy(&lock_);
}

void *CUTILrecqueue::GetWriteSlot() {
  if (!buf_) return nullptr;
  SemWait(&slots_);
  pthread_mutex_lock(&lock_);
  void *p = buf_ + static_cast<size_t>(tail_) * record_size_;
  pthread_mutex_unlock(&lock_);
  return p;
}

void CUTILrecqueue::CommitWrite() {
  if (!buf_) return;
  pthread_mutex_lock(&lock_);
  tail_ = (tail_ + 1) % capacity_;
  ++count_;
  pthread_mutex_unlock(&lock_);
  sem_post(&items_);
}

void *CUTILrecqueue::GetReadSlot() {
  if (!buf_) return nullptr;
  pthread_mutex_lock(&lock_);
  bool give_up = woken_ && count_ == 0;
  pthread_mutex_unlock(&lock_);
  if (give_up) return nullptr;
  SemWait(&items_);
  pthread_mutex_lock(&lock_);
  // Empty after a token: that token was the one Wake released.
  void *p = count_ ? buf_ + static_cast<size_t>(head_) * record_size_ : nullptr;
  pthread_mutex_unlock(&lock_);
  return p;
}

void CUTILrecqueue::ReleaseReadSlot() {
  if (!buf_) return;
  pthread_mutex_lock(&lock_);
  if (count_ == 0) {
    pthread_mutex_unlock(&lock_);
    return;
  }
  head_ = (head_ + 1) % capacity_;
  --count_;
  pthread_mutex_unlock(&lock_);
  sem_post(&slots_);
}

void CUTILrecqueue::Wake() {
  pthread_mutex_lock(&lock_);
  bool first = !woken_;
  woken_ = 1;
  pthread_mutex_unlock(&lock_);
  if (first) sem_post(&items_);
}
