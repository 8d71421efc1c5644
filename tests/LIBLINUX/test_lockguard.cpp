// The one scope guard of the tree on each kind of lock it takes: the lock is
// given back on every way out of the scope, and early when asked.
#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>
#include <thread>

#include "LIBLINUX/lockguard.h"
#include "LIBLINUX/windows.h"

namespace {

// Whether another thread could take the mutex now (the emulated critical
// section is recursive, so the owner's own trylock would always succeed).
bool FreeForOthers(pthread_mutex_t *m) {
  struct Arg {
    pthread_mutex_t *m;
    bool took;
  } a{m, false};
  pthread_t t;
  pthread_create(
      &t, nullptr,
      [](void *p) -> void * {
        Arg *a = static_cast<Arg *>(p);
        if (pthread_mutex_trylock(a->m) == 0) {
          a->took = true;
          pthread_mutex_unlock(a->m);
        }
        return nullptr;
      },
      &a);
  pthread_join(t, nullptr);
  return a.took;
}

struct Counted {
  int depth = 0, takes = 0;
  void Lock() { ++depth, ++takes; }
  void Unlock() { --depth; }
};

TEST(LockGuard, CriticalSectionIsGivenBackOnEveryExit) {
  tagCRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  {
    CLockGuard hold(&cs);
    EXPECT_FALSE(FreeForOthers(&cs.mutex));
  }
  EXPECT_TRUE(FreeForOthers(&cs.mutex));
  try {
    CLockGuard hold(&cs);
    throw std::runtime_error("leave");
  } catch (const std::runtime_error &) {
  }
  EXPECT_TRUE(FreeForOthers(&cs.mutex));
  DeleteCriticalSection(&cs);
}

TEST(LockGuard, PosixMutexAndEarlyUnlock) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  {
    CLockGuard hold(&m);
    EXPECT_FALSE(FreeForOthers(&m));
    hold.Unlock();
    EXPECT_TRUE(FreeForOthers(&m));
    hold.Unlock(); // a second give-back does nothing
  }
  EXPECT_TRUE(FreeForOthers(&m));
  pthread_mutex_destroy(&m);
}

TEST(LockGuard, ObjectsWithLockAndUnlockAndNull) {
  Counted c;
  {
    CLockGuard a(&c);
    CLockGuard b(&c);
    EXPECT_EQ(c.depth, 2);
  }
  EXPECT_EQ(c.depth, 0);
  EXPECT_EQ(c.takes, 2);
  Counted *none = nullptr;
  CLockGuard nothing(none);
  CLockGuard also(nullptr);
}

// True when another thread could take the mutex handle at once.
bool OtherThreadGets(HANDLE m) {
  bool got = false;
  std::thread([&] {
    got = WaitForSingleObject(m, 0) == WAIT_OBJECT_0;
    if (got) ReleaseMutex(m);
  }).join();
  return got;
}

TEST(LockGuard, MutexHandleIsHeldForTheScope) {
  HANDLE m = CreateMutex(nullptr, FALSE, nullptr);
  ASSERT_NE(m, nullptr);
  {
    CLockGuard hold(m);
    EXPECT_FALSE(OtherThreadGets(m));
    CLockGuard again(m); // recursive for its owner
    EXPECT_FALSE(OtherThreadGets(m));
  }
  EXPECT_TRUE(OtherThreadGets(m));
  {
    CLockGuard hold(m);
    hold.Unlock();
    EXPECT_TRUE(OtherThreadGets(m));
  } // given back once only: nobody owns it now
  EXPECT_FALSE(ReleaseMutex(m));
  HANDLE no_handle = nullptr;
  CLockGuard nothing(no_handle);
  CloseHandle(m);
}

} // namespace
