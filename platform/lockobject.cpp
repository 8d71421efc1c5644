#include "platform/lockobject.h"

CLockObject::CLockObject() { InitializeCriticalSection(&cs_); }

CLockObject::~CLockObject() { DeleteCriticalSection(&cs_); }

void CLockObject::Lock() {
  EnterCriticalSection(&cs_);
  depth_.fetch_add(1);
}

void CLockObject::Unlock() {
  LeaveCriticalSection(&cs_);
  depth_.fetch_sub(1);
}
