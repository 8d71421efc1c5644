#pragma once
// The source end of a toolkit chain: a thread reads a file in blocks of 2048
// bytes, hands each to a target and then sends end of stream.
#include "mpegsys/GEIdata.h"
#include <atomic>

class CGEIfilereader {
public:
  static const uint32_t kBlock = 2048;
  CGEIfilereader();
  ~CGEIfilereader();
  CGEIfilereader(const CGEIfilereader &) = delete;
  CGEIfilereader &operator=(const CGEIfilereader &) = delete;

  // 0, or -1 when the reader thread cannot be made. A file that cannot be
  // opened gives no blocks, only the end of stream.
  int Open(IGEIinput *target, const char *file_name);
  int Start();
  // Stops the thread before its next read; it still sends end of stream.
  int Close();
  HANDLE GetThread() const { return thread_; }

private:
  static DWORD ThreadProc(LPVOID self);
  DWORD Run();

  HANDLE file_ = INVALID_HANDLE_VALUE;
  HANDLE start_event_ = nullptr;
  IGEIinput *target_ = nullptr;
  std::atomic<int32_t> stop_{0};
  HANDLE thread_ = nullptr;
};
