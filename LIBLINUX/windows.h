#pragma once
// Win32-style programming interface on POSIX: handles, threads, events,
// mutexes, waits, critical sections, files and page-aligned memory.
#include <cstddef>
#include <cstdint>
#include <pthread.h>

typedef int BOOL;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef DWORD *LPDWORD;
typedef const char *LPCSTR;
typedef char *LPSTR;
typedef void *HANDLE;
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID);

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x0u
#define WAIT_TIMEOUT 0x102u
#define WAIT_FAILED 0xFFFFFFFFu
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

// CreateFile: access and disposition are POSIX open flags, OR-ed together.
#define GENERIC_READ 0x0    /* O_RDONLY */
#define GENERIC_WRITE 0x1   /* O_WRONLY */
#define CREATE_ALWAYS 0x240 /* O_CREAT | O_TRUNC */
#define OPEN_EXISTING 0x0

struct MultiLink;

// Base of every handle. A waiter blocks on the object's condition until it is
// signalled; SetState wakes every waiter on a change to signalled.
class CLinuxSyncObject {
public:
  CLinuxSyncObject();
  virtual ~CLinuxSyncObject();
  // 0 when signalled, 0x102 on timeout, -1 on error; ms -1 waits for ever.
  virtual int Wait(int ms);
  void SetState(int state, int take_lock);
  // Index of the handle that ended a wait for any (0 when all were waited
  // for), 0x102 on timeout, -1 on error.
  static int WaitForMultiple(int count, CLinuxSyncObject *const *handles, int wait_all, int ms);
  // Threads blocked on this object right now, in a wait on it alone or on
  // several handles: what a test watches to know a waiter is really waiting.
  int Waiters();
  CLinuxSyncObject(const CLinuxSyncObject &) = delete;
  CLinuxSyncObject &operator=(const CLinuxSyncObject &) = delete;

protected:
  // The wait behind Wait, with a 64-bit time-out in milliseconds (-1: none).
  int WaitFor(int64_t ms);
  // Called with the lock held once the object is signalled: consumes the
  // signal (auto-reset event, mutex ownership). Returns false when the object
  // cannot be taken after all.
  virtual bool Acquire() { return true; }
  virtual bool IsSignalled() { return signalled_ != 0; }
  // With lock_ held: wakes this object's own waiters and every wait on
  // several handles that includes it.
  void NotifyLocked();
  friend class CLinuxMultiWait;
  pthread_mutex_t lock_;
  pthread_cond_t cond_;
  int signalled_ = 0;
  int blocked_ = 0;            // single waits asleep on cond_, under lock_
  MultiLink *multi_ = nullptr; // waits on several handles, under lock_
};

class CLinuxThread : public CLinuxSyncObject {
public:
  typedef unsigned long (*Routine)(void *);
  CLinuxThread();
  // Neither stops nor joins the thread: one never waited for is detached.
  ~CLinuxThread() override;
  // Starts routine(arg) on a new POSIX thread; its id, or -1 (also when this
  // object already runs a thread).
  long Create(Routine routine, void *arg, int flags);
  long Create(LPTHREAD_START_ROUTINE routine, void *arg, int flags);
  // Joins the thread whatever the timeout, once only; -1 when never started.
  int Wait(int ms) override;
  bool Started() const { return started_; }
  // The routine's result once joined.
  unsigned long ExitCode() const { return exit_code_; }

private:
  struct Shared;
  long Start(Routine routine, LPTHREAD_START_ROUTINE win_routine, void *arg);
  static void *Trampoline(void *shared);
  pthread_t thread_{};
  Shared *shared_ = nullptr;
  bool started_ = false;
  bool joined_ = false;
  pthread_mutex_t join_lock_;
  unsigned long exit_code_ = 0;
};

class CLinuxEvent : public CLinuxSyncObject {
public:
  explicit CLinuxEvent(int manual_reset = 0, int initial = 0);
  void SetManualReset(int manual) { manual_reset_ = manual; }
  void Reset();

protected:
  bool Acquire() override;

private:
  int manual_reset_;
};

// Recursive for its owner; always created unowned.
class CLinuxMutex : public CLinuxSyncObject {
public:
  CLinuxMutex();
  // FALSE when the calling thread does not own the mutex.
  BOOL Release();

protected:
  bool Acquire() override;
  bool IsSignalled() override;

private:
  pthread_t owner_{};
  int depth_ = 0;
};

class CLinuxFile : public CLinuxSyncObject {
public:
  CLinuxFile() = default;
  explicit CLinuxFile(int fd) : fd(fd) {}
  ~CLinuxFile() override;
  int fd = -1;
};

// Every live CLinuxSyncObject is tracked (from its constructor to its
// destructor), so that an invalid or already closed handle is refused instead
// of being used. RegisterHandle is kept for callers that track by hand; the
// constructor already does it.
bool IsValidHandle(HANDLE h);
void RegisterHandle(HANDLE h);

HANDLE CreateThread(void *security, size_t stack, LPTHREAD_START_ROUTINE routine, LPVOID arg,
                    DWORD flags, LPDWORD thread_id);
DWORD WaitForSingleObject(HANDLE h, DWORD ms);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL wait_all, DWORD ms);
BOOL CloseHandle(HANDLE h);
HANDLE CreateEvent(void *security, BOOL manual_reset, BOOL initial, LPCSTR name);
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);
HANDLE CreateMutex(void *security, BOOL initial_owner, LPCSTR name);
BOOL ReleaseMutex(HANDLE h);
void Sleep(DWORD ms);
DWORD GetTickCount();
HANDLE CreateFile(LPCSTR name, DWORD access, DWORD share, void *security, DWORD disposition,
                  DWORD mode, HANDLE tmpl);
// One read of at most size bytes; FALSE (count set to 0) when it fails.
BOOL ReadFile(HANDLE h, LPVOID buf, DWORD size, LPDWORD count, void *overlapped);
// Writes all size bytes, looping over short writes; FALSE when a write fails
// (count then holds what was written).
BOOL WriteFile(HANDLE h, LPCVOID buf, DWORD size, LPDWORD count, void *overlapped);
void ZeroMemory(void *dst, size_t len);
LPVOID VirtualAlloc(LPVOID addr, size_t size, DWORD type, DWORD protect);
BOOL VirtualFree(LPVOID addr, size_t size, DWORD type);

typedef struct tagCRITICAL_SECTION {
  pthread_mutex_t mutex;
  pthread_mutexattr_t attr;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

void InitializeCriticalSection(tagCRITICAL_SECTION *cs);
void EnterCriticalSection(tagCRITICAL_SECTION *cs);
void LeaveCriticalSection(tagCRITICAL_SECTION *cs);
void DeleteCriticalSection(tagCRITICAL_SECTION *cs);
