#include "platform/lockobject.h"

CLockObject::CLockObject() { InitializeCriticalSection(&cs_); }

CLockObject::~CLockObject() { DeleteCriticalSection(&cs_); }

void CLockObject::Lock() {
  EnterCriticalSection(&cs_);
  depth_.fetch_add(1);
}

void CLockObject::Unlock() {
  // Counted down while still held, so another thread's Lock never sees the
  // depth of two owners.
  depth_.fetch_sub(1);
  LeaveCriticalSection(&cs_);
}
