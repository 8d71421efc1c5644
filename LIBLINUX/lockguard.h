#pragma once
// CLockGuard: holds one lock for the rest of a scope, so that every return
// and every exception gives it back. One guard serves all the locks of the
// tree: an emulated critical section, a POSIX mutex, an emulated mutex
// handle, or any object with
// Lock() and Unlock() (CLockObject, the encoder's frames and caption
// buffer). Write `CLockGuard hold(&lock);`; the lock's type is deduced.
// A null lock holds nothing, so optional locks need no branch at the caller.
#include <pthread.h>

#include <cstddef>

#include "LIBLINUX/windows.h"

template <class T> class CLockGuard {
public:
  explicit CLockGuard(T *lock) : lock_(lock) {
    if (lock_) Take(lock_);
  }
  ~CLockGuard() { Unlock(); }
  CLockGuard(const CLockGuard &) = delete;
  CLockGuard &operator=(const CLockGuard &) = delete;

  // Gives the lock back before the scope ends (before a wait or a callback
  // that must not run under it); the destructor then does nothing.
  void Unlock() {
    if (lock_) Give(lock_);
    lock_ = nullptr;
  }

private:
  static void Take(tagCRITICAL_SECTION *cs) { EnterCriticalSection(cs); }
  static void Give(tagCRITICAL_SECTION *cs) { LeaveCriticalSection(cs); }
  static void Take(pthread_mutex_t *m) { pthread_mutex_lock(m); }
  static void Give(pthread_mutex_t *m) { pthread_mutex_unlock(m); }
  // An emulated mutex handle (a HANDLE is a void pointer), waited for
  // without deadline. A handle that is no mutex refuses the release.
  static void Take(void *mutex) { WaitForSingleObject(mutex, INFINITE); }
  static void Give(void *mutex) { ReleaseMutex(mutex); }
  template <class U> static void Take(U *o) { o->Lock(); }
  template <class U> static void Give(U *o) { o->Unlock(); }

  T *lock_;
};

// `CLockGuard none(nullptr)` names no lock type; it holds nothing.
CLockGuard(std::nullptr_t)->CLockGuard<tagCRITICAL_SECTION>;
