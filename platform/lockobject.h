#pragma once
#include "LIBLINUX/windows.h"
#include <atomic>
class CLockObject {
public:
  CLockObject();
  ~CLockObject();
  void Lock();
  void Unlock();
  int Depth() const { return depth_.load(); }

private:
  tagCRITICAL_SECTION cs_;
  std::atomic<int> depth_{0};
};

class CLockGuard {
public:
  explicit CLockGuard(CLockObject *lock) : lock_(lock) { if (lock_) lock_->Lock(); }
  ~CLockGuard() { if (lock_) lock_->Unlock(); }
  CLockGuard(const CLockGuard &) = delete;
  CLockGuard &operator=(const CLockGuard &) = delete;

private:
  CLockObject *lock_;
};
