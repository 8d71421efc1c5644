// Handles, waits, threads, events, mutexes and critical sections.
#include "LIBLINUX/windows.h"
#include "tests/support/testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

namespace {

// Drives the Win32-style handle calls, and the CLinux objects behind them, from several threads
// and checks their return codes and side effects. A test that needs a thread to be blocked first
// polls the object's waiter count through Waiting, and only then signals, releases or closes.
// Thread routines report through g_runs, which is shared, so a test that checks it sets it to 0
// before starting its thread. Long timeouts such as 30000 only bound a failing run; the short ones
// are expected to expire.
std::atomic<int> g_runs{0};

// Returns once n threads are blocked on the handle, so that what the test
// does next happens while they wait, however slowly they were scheduled.
::testing::AssertionResult Waiting(CLinuxSyncObject *o, int n) {
  // The test is for at least n, so extra waiters do not fail it. The count is read again for the
  // failure message and may differ from the one last polled.
  if (tu::WaitUntil([&] { return o->Waiters() >= n; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << o->Waiters() << " waiters, not " << n;
}
::testing::AssertionResult Waiting(HANDLE h, int n) { return Waiting(static_cast<CLinuxSyncObject *>(h), n); }

// The sleep keeps the routine running while the creator begins its wait, so a wait that returned
// without joining would find g_runs still 0. The argument comes back as the exit code, which lets
// a test check both with one value.
DWORD CountRun(LPVOID arg) {
  Sleep(30);
  g_runs.fetch_add(1);
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(arg));
}

TEST(Sync, AutoResetEventReleasesOneWaiter) {
  HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      // The 400 ms must outlast the start of all three threads, since the event is set only once
      // all are blocked. The two threads that are not released then time out, so woken is final
      // after the joins.
      if (WaitForSingleObject(ev, 400) == WAIT_OBJECT_0) woken.fetch_add(1);
    });
  ASSERT_TRUE(Waiting(ev, 3));
  EXPECT_TRUE(SetEvent(ev));
  for (auto &t : waiters) t.join();
  EXPECT_EQ(woken.load(), 1);
  // The successful wait reset it.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(ev));
}

TEST(Sync, ManualResetEventReleasesAllAndStaysSet) {
  HANDLE ev = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (WaitForSingleObject(ev, 30000) == WAIT_OBJECT_0) woken.fetch_add(1);
    });
  EXPECT_TRUE(Waiting(ev, 3));
  SetEvent(ev);
  for (auto &t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  // Three waits have already succeeded, so a signal that is still there shows that waiting does
  // not reset this kind of event. Only ResetEvent clears it.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(ev));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST(Sync, InitialStateSignalled) {
  HANDLE ev = CreateEvent(nullptr, FALSE, TRUE, "ignored name");
  // The first poll takes the initial signal and the second finds none, so an event created
  // signalled still resets automatically.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST(Sync, TimeoutReturns0x102AfterTheDeadline) {
  HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  DWORD t0 = GetTickCount();
  EXPECT_EQ(WaitForSingleObject(ev, 80), 0x102u);
  // Unsigned subtraction gives the elapsed time even if the tick count wraps between the two
  // readings. The lower bound of 75 leaves 5 ms of slack for the clock's granularity.
  DWORD dt = GetTickCount() - t0;
  EXPECT_GE(dt, 75u);
  EXPECT_LT(dt, 30000u); // only that it ends
  // The same handle may appear twice in one wait; the call still times out normally.
  HANDLE hs[2] = {ev, ev};
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 20), 0x102u);
  CLinuxSyncObject *o = static_cast<CLinuxSyncObject *>(ev);
  EXPECT_EQ(o->Wait(10), 0x102);
  CloseHandle(ev);
}

TEST(Sync, WaitForMultipleReturnsIndexOfSignalled) {
  for (int which = 0; which < 5; ++which) {
    HANDLE hs[5];
    for (auto &h : hs) h = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    std::thread t([&] {
      // A wait on several handles is counted as a waiter on the handle polled here, so the event
      // is set while the main thread is blocked on all five.
      if (Waiting(hs[which], 1)) SetEvent(hs[which]);
    });
    EXPECT_EQ(WaitForMultipleObjects(5, hs, FALSE, INFINITE), WAIT_OBJECT_0 + which);
    t.join();
    // The auto-reset event was consumed by that wait.
    EXPECT_EQ(WaitForSingleObject(hs[which], 0), WAIT_TIMEOUT);
    for (auto &h : hs) CloseHandle(h);
  }
}

TEST(Sync, WaitForMultipleOnObjectsDirectly) {
  // The form the video encoder's worker uses: objects built by hand.
  CLinuxEvent *evs[5];
  for (auto &e : evs) {
    e = new CLinuxEvent;
    e->SetManualReset(0);
    e->SetState(0, 1);
  }
  std::thread t([&] {
    if (Waiting(evs[3], 1)) evs[3]->SetState(1, 1);
  });
  // An array of CLinuxEvent pointers does not convert to an array of base pointers, so each
  // element is converted here. The order fixes the result: evs[3] is index 3.
  CLinuxSyncObject *objs[5] = {evs[0], evs[1], evs[2], evs[3], evs[4]};
  EXPECT_EQ(CLinuxSyncObject::WaitForMultiple(5, objs, 0, -1), 3);
  t.join();
  // The previous wait consumed evs[3], so a zero timeout finds nothing signalled. Had the event
  // stayed set, this would return 3 again.
  EXPECT_EQ(CLinuxSyncObject::WaitForMultiple(5, objs, 0, 0), 0x102);
  for (auto e : evs) delete e;
}

TEST(Sync, WaitForMultipleAlreadySignalledGivesLowestIndex) {
  HANDLE hs[3];
  for (auto &h : hs) h = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  // Index 2 is set before index 1, so the expected result of 1 shows that position in the array
  // decides, not the order of signalling.
  SetEvent(hs[2]);
  SetEvent(hs[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
  for (auto &h : hs) CloseHandle(h);
}

TEST(Sync, WaitForAllNeedsEveryHandle) {
  HANDLE hs[3];
  for (auto &h : hs) h = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  SetEvent(hs[0]);
  SetEvent(hs[2]);
  EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 30), WAIT_TIMEOUT);
  // Nothing was consumed by the failed wait.
  std::thread t([&] {
    // Only hs[1] is set here. The second wait can succeed only if hs[0] and hs[2] kept their
    // signals through the timed-out one.
    if (Waiting(hs[1], 1)) SetEvent(hs[1]);
  });
  EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 30000), WAIT_OBJECT_0);
  t.join();
  // A successful wait for all consumes every auto-reset event in the array, not just the last one
  // to be signalled.
  for (auto &h : hs) EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  for (auto &h : hs) CloseHandle(h);
}

TEST(Sync, WaitOnThreadJoinsItWhateverTheTimeout) {
  g_runs = 0;
  DWORD id = 0;
  HANDLE th = CreateThread(nullptr, 0, CountRun, reinterpret_cast<LPVOID>(7), 0, &id);
  ASSERT_NE(th, nullptr);
  EXPECT_NE(id, 0u);
  // A zero timeout still joins: the routine has finished afterwards.
  EXPECT_EQ(WaitForSingleObject(th, 0), WAIT_OBJECT_0);
  EXPECT_EQ(g_runs.load(), 1);
  // The handle is a void pointer holding the address of the CLinuxSyncObject base. It must go back
  // to that type first and then down to CLinuxThread, so that the compiler can adjust the address
  // if the base is not at offset zero.
  EXPECT_EQ(static_cast<CLinuxThread *>(static_cast<CLinuxSyncObject *>(th))->ExitCode(), 7u);
  // Joined once only: a second wait returns at once.
  EXPECT_EQ(WaitForSingleObject(th, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(th));
}

unsigned long EncodeLike(void *) {
  Sleep(20);
  g_runs.fetch_add(1);
  return 0;
}

TEST(Sync, ThreadObjectCreateAndWait) {
  g_runs = 0;
  CLinuxThread *t = new CLinuxThread;
  EXPECT_EQ(t->Wait(-1), -1); // never started
  long id = t->Create(EncodeLike, nullptr, 2);
  EXPECT_NE(id, -1);
  EXPECT_TRUE(t->Started());
  EXPECT_EQ(t->Create(EncodeLike, nullptr, 2), -1); // one thread per object
  EXPECT_EQ(t->Wait(-1), 0);
  EXPECT_EQ(g_runs.load(), 1);
  // The thread was joined by the wait before, so this repeat returns success without joining
  // again.
  EXPECT_EQ(t->Wait(5), 0);
  delete t;
}

// WaitForGo ignores its argument and reaches both events through these globals, so they must be
// created before the thread starts.
HANDLE g_go = nullptr;
HANDLE g_gone = nullptr;

DWORD WaitForGo(LPVOID) {
  WaitForSingleObject(g_go, INFINITE);
  // The count goes up before g_gone is set, so whoever has waited for g_gone sees the run in
  // g_runs.
  g_runs.fetch_add(1);
  SetEvent(g_gone);
  return 0;
}

TEST(Sync, ClosingThreadHandleNeitherStopsNorJoins) {
  g_runs = 0;
  g_go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  g_gone = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE th = CreateThread(nullptr, 0, WaitForGo, nullptr, 0, nullptr);
  ASSERT_NE(th, nullptr);
  ASSERT_TRUE(Waiting(g_go, 1));
  EXPECT_TRUE(CloseHandle(th)); // returns at once although the thread waits
  // The thread is still blocked on g_go, so a count of 0 shows that closing the handle did not
  // wait for the routine to finish.
  EXPECT_EQ(g_runs.load(), 0);
  SetEvent(g_go); // the thread still runs and finishes on its own
  // With the thread handle closed there is nothing left to join, so g_gone is the only sign that
  // the routine ran.
  EXPECT_EQ(WaitForSingleObject(g_gone, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(g_runs.load(), 1);
  // The thread may still be inside SetEvent(g_gone): that event stays.
  CloseHandle(g_go);
}

TEST(Sync, ThreadHandleInWaitForMultiple) {
  g_runs = 0;
  HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE th = CreateThread(nullptr, 0, CountRun, nullptr, 0, nullptr);
  HANDLE hs[2] = {ev, th};
  // Nothing sets ev, so the wait can end only through the thread finishing, which reports its
  // index, 1.
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 30000), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(g_runs.load(), 1);
  EXPECT_EQ(WaitForSingleObject(th, INFINITE), WAIT_OBJECT_0);
  CloseHandle(th);
  CloseHandle(ev);
}

TEST(Sync, MutexIsRecursiveForOwnerAndCreatedUnowned) {
  // Asking for initial ownership still gives an unowned mutex.
  HANDLE m = CreateMutex(nullptr, TRUE, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(ReleaseMutex(m)); // nobody owns it
  std::atomic<bool> other_got{false};
  // Ownership belongs to a thread, so a separate one must do the asking: the owner's own wait
  // would succeed recursively. It releases what it took, or the mutex would stay held after it
  // ended.
  std::thread([&] {
    other_got = WaitForSingleObject(m, 0) == WAIT_OBJECT_0;
    if (other_got) ReleaseMutex(m);
  }).join();
  EXPECT_TRUE(other_got.load());

  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); // again, as owner
  std::atomic<DWORD> r{0};
  std::thread([&] { r = WaitForSingleObject(m, 20); }).join();
  EXPECT_EQ(r.load(), WAIT_TIMEOUT);
  std::thread([&] { r = ReleaseMutex(m); }).join();
  EXPECT_EQ(r.load(), static_cast<DWORD>(FALSE)); // not the owner
  // Two waits took the mutex twice, so this release lowers the hold from 2 to 1 and other threads
  // still time out. The second release frees it.
  EXPECT_TRUE(ReleaseMutex(m));
  std::thread([&] { r = WaitForSingleObject(m, 0); }).join();
  EXPECT_EQ(r.load(), WAIT_TIMEOUT); // still held once
  EXPECT_TRUE(ReleaseMutex(m));
  std::thread t([&] {
    r = WaitForSingleObject(m, 30000);
    ReleaseMutex(m);
  });
  t.join();
  EXPECT_EQ(r.load(), WAIT_OBJECT_0);
  CloseHandle(m);
}

TEST(Sync, MutexHandsOverToAWaiter) {
  HANDLE m = CreateMutex(nullptr, FALSE, nullptr);
  ASSERT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
  std::atomic<int> got{0};
  std::thread t([&] {
    if (WaitForSingleObject(m, 30000) == WAIT_OBJECT_0) {
      got = 1;
      ReleaseMutex(m);
    }
  });
  EXPECT_TRUE(Waiting(m, 1));
  EXPECT_EQ(got.load(), 0);
  ReleaseMutex(m);
  t.join();
  EXPECT_EQ(got.load(), 1);
  CloseHandle(m);
}

TEST(Sync, WaitForMultipleTakesAMutexWhenItIsFree) {
  HANDLE m = CreateMutex(nullptr, FALSE, nullptr);
  HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE hs[2] = {m, ev};
  HANDLE held = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::thread owner([&] {
    WaitForSingleObject(m, INFINITE);
    // Setting held after the wait guarantees that the mutex is taken before the main thread tries
    // it. The owner then keeps it until go is set.
    SetEvent(held);
    WaitForSingleObject(go, INFINITE);
    ReleaseMutex(m);
  });
  WaitForSingleObject(held, INFINITE);
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 20), WAIT_TIMEOUT);
  SetEvent(ev);
  // The mutex at index 0 is still held elsewhere, so the wait passes over it and returns the event
  // at index 1, consuming it. That leaves only the mutex to satisfy the next wait.
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 30000), WAIT_OBJECT_0 + 1);
  SetEvent(go);
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 30000), WAIT_OBJECT_0); // the mutex, now ours
  owner.join();
  EXPECT_TRUE(ReleaseMutex(m));
  for (HANDLE h : {m, ev, held, go}) CloseHandle(h);
}

TEST(Sync, BadHandlesAreRefused) {
  HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1234));
  int on_stack = 0;
  // The last entry points to real, readable memory that is not a handle, so being able to read an
  // address must not be enough to accept it.
  const HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE, bogus, &on_stack};
  for (HANDLE h : bad) {
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_FAILED);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_FALSE(SetEvent(h));
    EXPECT_FALSE(ResetEvent(h));
    EXPECT_FALSE(ReleaseMutex(h));
    EXPECT_FALSE(IsValidHandle(h));
    // The first handle is already signalled and would satisfy a wait for any. WAIT_FAILED is still
    // expected, so one bad handle must refuse the whole call.
    HANDLE two[2] = {CreateEvent(nullptr, TRUE, TRUE, nullptr), h};
    EXPECT_EQ(WaitForMultipleObjects(2, two, FALSE, 0), WAIT_FAILED);
    CloseHandle(two[0]);
  }
  EXPECT_EQ(WaitForMultipleObjects(0, nullptr, FALSE, 0), WAIT_FAILED);
  HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  // Win32 allows at most 64 handles in one wait. The pointer covers a single handle, so the count
  // has to be refused before the array is read.
  EXPECT_EQ(WaitForMultipleObjects(65, &ev, FALSE, 0), WAIT_FAILED);
  CloseHandle(ev);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
}

TEST(Sync, WrongKindOfHandleIsRefused) {
  HANDLE m = CreateMutex(nullptr, FALSE, nullptr);
  HANDLE e = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  EXPECT_FALSE(SetEvent(m));
  EXPECT_FALSE(ReleaseMutex(e));
  DWORD n = 0;
  char buf[4];
  EXPECT_FALSE(ReadFile(e, buf, sizeof buf, &n, nullptr));
  CloseHandle(m);
  CloseHandle(e);
}

TEST(Sync, DoubleCloseIsRefusedAndDeletesOnce) {
  // Under AddressSanitizer a second delete would abort the test.
  HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  EXPECT_TRUE(IsValidHandle(ev));
  EXPECT_TRUE(CloseHandle(ev));
  EXPECT_FALSE(IsValidHandle(ev));
  EXPECT_FALSE(CloseHandle(ev));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_FAILED);
  HANDLE th = CreateThread(nullptr, 0, CountRun, nullptr, 0, nullptr);
  EXPECT_EQ(WaitForSingleObject(th, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(th));
  EXPECT_FALSE(CloseHandle(th));
}

TEST(Sync, DeletedObjectLeavesTheTable) {
  CLinuxEvent *e = new CLinuxEvent(0, 0);
  // The handle value is the address of the base object. An event built with new is valid as a
  // handle too, so registration does not depend on CreateEvent.
  HANDLE h = static_cast<CLinuxSyncObject *>(e);
  EXPECT_TRUE(IsValidHandle(h));
  delete e;
  EXPECT_FALSE(CloseHandle(h));
}

TEST(Sync, SetStateWakesEveryWaiter) {
  CLinuxEvent ev(1, 0);
  std::atomic<int> woken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      if (ev.Wait(30000) == 0) woken.fetch_add(1);
    });
  EXPECT_TRUE(Waiting(&ev, 4));
  ev.SetState(1, 1);
  for (auto &t : ts) t.join();
  EXPECT_EQ(woken.load(), 4);
}

TEST(Sync, CriticalSectionIsRecursiveAndExcludes) {
  tagCRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  // A plain long, not an atomic, so that only the critical section protects it. Four threads
  // adding 10000 each give 40000 if no increment is lost.
  long counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) {
        EnterCriticalSection(&cs);
        EnterCriticalSection(&cs);
        ++counter;
        LeaveCriticalSection(&cs);
        LeaveCriticalSection(&cs);
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(counter, 40000);
  DeleteCriticalSection(&cs);
}

TEST(Sync, SleepAndTickCount) {
  DWORD a = GetTickCount();
  Sleep(50);
  DWORD b = GetTickCount();
  EXPECT_GE(b - a, 49u); // a millisecond of truncation at each end
  EXPECT_LT(b - a, 30000u);
  // Monotonic clock: CLOCK_MONOTONIC in milliseconds, read between two
  // readings of that clock (truncated here, rounded by GetTickCount).
  auto mono_ms = [] {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<DWORD>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                              static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
  };
  const DWORD before = mono_ms();
  const DWORD now = GetTickCount();
  const DWORD after = mono_ms();
  // The unsigned differences check both bounds at once. With before at 100 and after at 102, now
  // may be 100 to 103, the extra 1 covering rounding up; a now of 99 would wrap to a huge value
  // and fail.
  EXPECT_LE(static_cast<DWORD>(now - before), static_cast<DWORD>(after - before + 1));
}

} // namespace
