// Bounded blocking queue of fixed-size records kept in place.
#include "platform/recqueue.h"
#include "LIBLINUX/lockguard.h"

#include <cerrno>
#include <cstdlib>
#include <new>

namespace {
// Tries without blocking first, so the counter rises only for calls that found no token. A wait
// cut short by a signal is taken up again.
void SemWait(sem_t *s, std::atomic<uint32_t> *blocks) {
  if (sem_trywait(s) == 0) return;
  blocks->fetch_add(1);
  while (sem_wait(s) != 0 && errno == EINTR) {
  }
}
} // namespace

CUTILrecqueue::CUTILrecqueue(unsigned capacity, unsigned record_size)
    : capacity_(capacity), record_size_(record_size) {
  pthread_mutex_init(&lock_, nullptr);
  sem_init(&items_, 0, 0);
  sem_init(&slots_, 0, capacity);
  // A zero size or an oversized product leaves buf_ null, and the four slot methods then return
  // before touching a semaphore.
  if (capacity && record_size &&
      static_cast<uint64_t>(capacity) * record_size <= static_cast<uint64_t>(SIZE_MAX / 2))
    buf_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(capacity) * record_size]());
}

CUTILrecqueue::~CUTILrecqueue() {
  sem_destroy(&slots_);
  sem_destroy(&items_);
  pthread_mutex_destroy(&lock_);
}

void *CUTILrecqueue::GetWriteSlot() {
  if (!buf_) return nullptr;
  SemWait(&slots_, &writer_blocks_);
  // tail_ moves only in CommitWrite, so a second call before the commit would get the same slot.
  CLockGuard hold(&lock_);
  return Slot(tail_);
}

void CUTILrecqueue::CommitWrite() {
  if (!buf_) return;
  {
    CLockGuard hold(&lock_);
    tail_ = (tail_ + 1) % capacity_;
    ++count_;
  }
  // Posted after count_ has risen, so the reader that takes this token finds the record counted.
  sem_post(&items_);
}

void *CUTILrecqueue::GetReadSlot() {
  if (!buf_) return nullptr;
  {
    CLockGuard hold(&lock_);
    if (woken_ && count_ == 0) return nullptr;
  }
  SemWait(&items_, &reader_blocks_);
  CLockGuard hold(&lock_);
  // Empty after a token: that token was the one Wake released.
  return count_ ? Slot(head_) : nullptr;
}

void CUTILrecqueue::ReleaseReadSlot() {
  if (!buf_) return;
  {
    CLockGuard hold(&lock_);
    // Without this check, a release on an empty queue would post a slot that does not exist and
    // let a writer pass the capacity.
    if (count_ == 0) return;
    head_ = (head_ + 1) % capacity_;
    --count_;
  }
  sem_post(&slots_);
}

void CUTILrecqueue::Wake() {
  bool first;
  {
    CLockGuard hold(&lock_);
    first = !woken_;
    woken_ = 1;
  }
  if (first) sem_post(&items_);
}
