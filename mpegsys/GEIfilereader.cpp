/*
 * Pumps a file into a target on a thread of its own. Open creates the thread, which waits on an
 * event until Start or Close signals it, then reads block by block and ends with an end-of-stream
 * control. Close joins the thread before it closes the file, so the handle stays valid during a
 * read.
 */
#include "mpegsys/GEIfilereader.h"
#include "platform/dprint.h"

CGEIfilereader::CGEIfilereader() { start_event_ = CreateEvent(nullptr, FALSE, FALSE, nullptr); }

CGEIfilereader::~CGEIfilereader() {
  // A reader still running would outlive its object.
  Close();
  if (start_event_) CloseHandle(start_event_);
}

int CGEIfilereader::Open(IGEIinput *target, const char *file_name) {
  if (thread_) Close();
  target_ = target;
  file_ = CreateFile(file_name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0644, nullptr);
  stop_ = 0;
  thread_ = CreateThread(nullptr, 0, ThreadProc, this, 0, nullptr);
  if (!thread_) {
    Close();
    return -1;
  }
  return 0;
}

int CGEIfilereader::Start() {
  if (start_event_) SetEvent(start_event_);
  return 0;
}

int CGEIfilereader::Close() {
  stop_ = 1;
  // Wakes a thread that was never started; stop_ is already set, so it reads nothing.
  if (start_event_) SetEvent(start_event_);
  if (thread_) {
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  if (file_ != INVALID_HANDLE_VALUE && file_) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  return 0;
}

DWORD CGEIfilereader::ThreadProc(LPVOID self) { return static_cast<CGEIfilereader *>(self)->Run(); }

DWORD CGEIfilereader::Run() {
  CGEIdata block;
  block.Init(kBlock);
  CGEIcontrol eos(GEI_CTRL_EOS);
  WaitForSingleObject(start_event_, INFINITE);
  while (!stop_.load() && block.data) {
    DWORD count = 0;
    // A failed read ends the loop just as the end of the file does.
    if (!ReadFile(file_, block.data, block.size, &count, nullptr) || count == 0) break;
    block.length = count;
    if (target_ && target_->Input(&block) < 0) DPrint("geifilereader: write error\n");
  }
  if (target_) target_->Control(&eos);
  block.Free();
  return 0;
}
