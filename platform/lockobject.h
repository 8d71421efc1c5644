/*
 * Wraps a critical section and keeps a count of Lock calls not yet matched by Unlock.
 */
#pragma once
#include "LIBLINUX/lockguard.h"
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
