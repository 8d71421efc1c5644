#pragma once
// Lock-protected ring queue of pointer-sized values with access by position
// from either end. The queue never owns what its items point to.
#include "LIBLINUX/lockguard.h"
#include "LIBLINUX/windows.h"
#include <cstdint>
#include <memory>
#include <new>

template <typename T> class CSQueueT {
public:
  CSQueueT(uint32_t capacity, bool growable)
      : items_(new (std::nothrow) T[capacity ? capacity : 1]()), capacity_(capacity ? capacity : 1),
        growable_(growable) {
    InitializeCriticalSection(&lock_);
    if (!items_) capacity_ = 0;
    Reset();
  }
  virtual ~CSQueueT() { DeleteCriticalSection(&lock_); }
  CSQueueT(const CSQueueT &) = delete;
  CSQueueT &operator=(const CSQueueT &) = delete;

  bool IsReady() const { return items_ != nullptr; }
  uint32_t Capacity() const { return capacity_; }
  bool Growable() const { return growable_; }

  void Reset() {
    CLockGuard hold(&lock_);
    count_ = 0;
    head_ = 0;
    tail_ = 0;
  }
  // Read without the lock: may be one step out of date.
  uint32_t Count() const { return __atomic_load_n(&count_, __ATOMIC_ACQUIRE); }

  // Returns false only when the item could not be stored at all (a failed
  // growth of a growable queue, or a queue without storage).
  bool Put(T item, int at_tail) {
    CLockGuard hold(&lock_);
    if (capacity_ == 0) return false;
    if (count_ == capacity_) {
      if (growable_) {
        if (!Resize(capacity_ + 10, true)) return false;
      } else {
        Get(0, 1);
      }
    }
    items_[tail_] = item;
    tail_ = (tail_ + 1) % capacity_;
    SetCount(count_ + 1);
    if (!at_tail) {
      // Rotate the older items behind the new one so it becomes the oldest.
      for (uint32_t k = count_ - 1; k > 0; --k) {
        T t = items_[head_];
        head_ = (head_ + 1) % capacity_;
        items_[tail_] = t;
        tail_ = (tail_ + 1) % capacity_;
      }
    }
    return true;
  }

  T Get(uint32_t index, int from_head) {
    CLockGuard hold(&lock_);
    if (index >= count_) return T();
    T item;
    if (from_head) {
      uint32_t slot = (head_ + index) % capacity_;
      item = items_[slot];
      // Close the gap from the head side.
      for (uint32_t k = index; k > 0; --k) {
        uint32_t dst = (head_ + k) % capacity_;
        uint32_t src = (head_ + k - 1) % capacity_;
        items_[dst] = items_[src];
      }
      head_ = (head_ + 1) % capacity_;
    } else {
      uint32_t newest = (tail_ + capacity_ - 1) % capacity_;
      uint32_t slot = (newest + capacity_ - index) % capacity_;
      item = items_[slot];
      for (uint32_t k = index; k > 0; --k) {
        uint32_t dst = (newest + capacity_ - k) % capacity_;
        uint32_t src = (newest + capacity_ - k + 1) % capacity_;
        items_[dst] = items_[src];
      }
      tail_ = (tail_ + capacity_ - 1) % capacity_;
    }
    SetCount(count_ - 1);
    return item;
  }

  T Peek(uint32_t index, int from_head) {
    CLockGuard hold(&lock_);
    T item = T();
    if (index < count_) {
      if (from_head)
        item = items_[(head_ + index) % capacity_];
      else
        item = items_[(tail_ + 2 * capacity_ - 1 - index) % capacity_];
    }
    return item;
  }

  int Resize(uint32_t new_capacity, bool growable) {
    CLockGuard hold(&lock_);
    int done = 0;
    if (growable_ && new_capacity >= count_ && new_capacity > 0) {
      std::unique_ptr<T[]> n(new (std::nothrow) T[new_capacity]());
      if (n) {
        for (uint32_t k = 0; k < count_; ++k) n[k] = items_[(head_ + k) % capacity_];
        items_ = std::move(n);
        capacity_ = new_capacity;
        head_ = 0;
        tail_ = count_ % capacity_;
        done = 1;
      }
    }
    growable_ = growable;
    return done;
  }

private:
  void SetCount(uint32_t c) { __atomic_store_n(&count_, c, __ATOMIC_RELEASE); }
  std::unique_ptr<T[]> items_;
  uint32_t capacity_;
  bool growable_;
  tagCRITICAL_SECTION lock_;
  uint32_t count_ = 0;
  uint32_t head_ = 0;
  uint32_t tail_ = 0;
};
