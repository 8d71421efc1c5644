// Win32-style handles, waits, threads, events, mutexes, files and memory on
// POSIX threads.
#include "LIBLINUX/windows.h"
#include "LIBLINUX/lockguard.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

// Live handles. Allocated once and never freed, so that objects with static
// storage may still unregister while the process shuts down.
struct HandleTable {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::unordered_set<const void *> live;
};
HandleTable &Handles() {
  static HandleTable *t = new HandleTable;
  return *t;
}

// The condition must use the same clock as DeadlineAfter. A monotonic clock also keeps time-outs
// unaffected when the system time is changed.
void InitMonotonicCond(pthread_cond_t *c) {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(c, &a);
  pthread_condattr_destroy(&a);
}

// Turns a time-out into an absolute time. With the clock at 10.7 s, 1500 ms gives 11 s and
// 1200000000 ns, carried over to 12.2 s. Both nanosecond parts are below one second, so a single
// carry is enough.
timespec DeadlineAfter(int64_t ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += static_cast<time_t>(ms / 1000);
  long ns = ts.tv_nsec + static_cast<long>(ms % 1000) * 1000000L;
  if (ns >= 1000000000L) {
    ts.tv_sec += 1;
    ns -= 1000000000L;
  }
  ts.tv_nsec = ns;
  return ts;
}

// Checks the table before the cast, so an unknown pointer is never dereferenced. The cast from
// void pointer is right only if the handle was made from a CLinuxSyncObject pointer, which is why
// the Create functions convert to that base first.
CLinuxSyncObject *AsObject(HANDLE h) {
  if (!IsValidHandle(h)) return nullptr;
  return static_cast<CLinuxSyncObject *>(h);
}

} // namespace

// One wait on several handles: each object it watches pulses it when it
// becomes signalled, so the waiter can look at all of them again.
class CLinuxMultiWait {
public:
  CLinuxMultiWait() {
    pthread_mutex_init(&lock, nullptr);
    InitMonotonicCond(&cond);
  }
  ~CLinuxMultiWait() {
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&lock);
  }
  void Pulse() {
    CLockGuard hold(&lock);
    // The flag remembers a pulse that arrives while the waiter is still looking at the objects;
    // the broadcast alone would be lost, as nobody is asleep then.
    pulsed = 1;
    pthread_cond_broadcast(&cond);
  }
  // False when the deadline passed without a pulse.
  bool WaitPulse(bool forever, const timespec &deadline) {
    bool ok = true;
    CLockGuard hold(&lock);
    // A condition may wake without cause, so only the flag ends the wait. The deadline is
    // absolute, so going round again does not lengthen it.
    while (!pulsed) {
      if (forever) {
        pthread_cond_wait(&cond, &lock);
      } else if (pthread_cond_timedwait(&cond, &lock, &deadline) == ETIMEDOUT) {
        ok = pulsed != 0;
        break;
      }
    }
    // Several pulses merge into one. Nothing is lost, because Run looks at all the objects again
    // after each.
    pulsed = 0;
    return ok;
  }

  static int Run(int count, CLinuxSyncObject *const *handles, int wait_all, int64_t ms);

private:
  static bool TryAny(int count, CLinuxSyncObject *const *handles, int *index);
  static bool TryAll(int count, CLinuxSyncObject *const *handles);
  pthread_mutex_t lock;
  pthread_cond_t cond;
  int pulsed = 0;
};

// Entry in an object's list of multi-handle waits. The entries live in a vector local to Run, so
// they must be unlinked before Run returns.
struct MultiLink {
  CLinuxMultiWait *wait;
  MultiLink *next;
};

// ---------------------------------------------------------------------------
// Handle table

bool IsValidHandle(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  HandleTable &t = Handles();
  CLockGuard hold(&t.lock);
  return t.live.count(h) != 0;
}

void RegisterHandle(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  HandleTable &t = Handles();
  CLockGuard hold(&t.lock);
  t.live.insert(h);
}

// Erasing an absent handle does nothing. That is the normal case after CloseHandle, where
// TakeHandle has already removed it before the destructor runs.
static void UnregisterHandle(const void *h) {
  HandleTable &t = Handles();
  CLockGuard hold(&t.lock);
  t.live.erase(h);
}

// Removes the handle from the table; true when it was there. Whoever gets
// true owns the deletion, so a handle closed twice is deleted once.
static bool TakeHandle(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  HandleTable &t = Handles();
  CLockGuard hold(&t.lock);
  return t.live.erase(h) != 0;
}

// ---------------------------------------------------------------------------
// CLinuxSyncObject

CLinuxSyncObject::CLinuxSyncObject() {
  pthread_mutex_init(&lock_, nullptr);
  InitMonotonicCond(&cond_);
  RegisterHandle(static_cast<HANDLE>(this));
}

CLinuxSyncObject::~CLinuxSyncObject() {
  // Leaves the table before the condition and the lock are destroyed, so later lookups already
  // refuse the handle.
  UnregisterHandle(static_cast<const void *>(this));
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&lock_);
}

// All waiters wake and compete: each tests again under lock_, and those that find the signal
// consumed go back to sleep. Pulse takes the wait's own lock while lock_ is held, so code holding
// a wait's lock must not take an object's lock.
void CLinuxSyncObject::NotifyLocked() {
  pthread_cond_broadcast(&cond_);
  for (MultiLink *l = multi_; l; l = l->next) l->wait->Pulse();
}

int CLinuxSyncObject::Wait(int ms) { return WaitFor(ms < 0 ? -1 : ms); }

int CLinuxSyncObject::WaitFor(int64_t ms) {
  const bool forever = ms < 0;
  timespec deadline{};
  // Computed once before the loop, so repeated wake-ups do not extend the time-out.
  if (!forever) deadline = DeadlineAfter(ms);
  CLockGuard hold(&lock_);
  for (;;) {
    if (IsSignalled() && Acquire()) return 0;
    // A time-out of 0 only polls: it never sleeps and never shows up in blocked_.
    if (!forever && ms == 0) return static_cast<int>(WAIT_TIMEOUT);
    // Raised under lock_, which the condition wait then releases, so whoever reads a raised count
    // under the lock knows that this thread has reached its wait.
    ++blocked_;
    const int r = forever ? pthread_cond_wait(&cond_, &lock_)
                          : pthread_cond_timedwait(&cond_, &lock_, &deadline);
    --blocked_;
    // The signal may arrive just as the deadline passes, so the state is tested once more before a
    // time-out is reported.
    if (r == ETIMEDOUT) return IsSignalled() && Acquire() ? 0 : static_cast<int>(WAIT_TIMEOUT);
  }
}

int CLinuxSyncObject::Waiters() {
  CLockGuard hold(&lock_);
  int n = blocked_;
  for (MultiLink *l = multi_; l; l = l->next) ++n;
  return n;
}

// Pass take_lock 0 only with lock_ already held: it is not recursive, and taking it twice would
// hang. Waiters are notified only on the change from 0 to 1, so setting an already signalled event
// twice still leaves one signal.
void CLinuxSyncObject::SetState(int state, int take_lock) {
  CLockGuard hold(take_lock ? &lock_ : nullptr);
  int was = signalled_;
  signalled_ = state ? 1 : 0;
  if (!was && signalled_) NotifyLocked();
}

int CLinuxSyncObject::WaitForMultiple(int count, CLinuxSyncObject *const *handles, int wait_all,
                                      int ms) {
  return CLinuxMultiWait::Run(count, handles, wait_all, ms < 0 ? -1 : ms);
}

// Tests the objects in order, locking one at a time, so the lowest signalled index wins and only
// that object is consumed.
bool CLinuxMultiWait::TryAny(int count, CLinuxSyncObject *const *handles, int *index) {
  for (int i = 0; i < count; ++i) {
    CLinuxSyncObject *o = handles[i];
    bool got;
    {
      CLockGuard hold(&o->lock_);
      got = o->IsSignalled() && o->Acquire();
    }
    if (got) {
      *index = i;
      return true;
    }
  }
  return false;
}

bool CLinuxMultiWait::TryAll(int count, CLinuxSyncObject *const *handles) {
  // Take every lock in one global order, so two waits over overlapping sets
  // cannot deadlock, and acquire only when all are signalled at once.
  std::vector<CLinuxSyncObject *> objs(handles, handles + count);
  std::sort(objs.begin(), objs.end());
  // A handle listed twice must be locked and acquired once: a second lock on the same object would
  // block this thread on itself.
  objs.erase(std::unique(objs.begin(), objs.end()), objs.end());
  for (CLinuxSyncObject *o : objs) pthread_mutex_lock(&o->lock_);
  bool all = true;
  for (CLinuxSyncObject *o : objs) all = all && o->IsSignalled();
  if (all)
    for (CLinuxSyncObject *o : objs) o->Acquire();
  for (auto it = objs.rbegin(); it != objs.rend(); ++it) pthread_mutex_unlock(&(*it)->lock_);
  return all;
}

int CLinuxMultiWait::Run(int count, CLinuxSyncObject *const *handles, int wait_all, int64_t ms) {
  const int kMaxObjects = 64;
  if (count <= 0 || count > kMaxObjects || !handles) return -1;
  for (int i = 0; i < count; ++i)
    if (!IsValidHandle(static_cast<HANDLE>(handles[i]))) return -1;

  CLinuxMultiWait mw;
  // Sized once and never grown, because the objects keep pointers to its elements.
  std::vector<MultiLink> links(count);
  // Linked to every object before the first look. A signal set between that look and the sleep
  // then still leaves a pulse, and WaitPulse returns at once.
  for (int i = 0; i < count; ++i) {
    CLinuxSyncObject *o = handles[i];
    CLockGuard hold(&o->lock_);
    links[i].wait = &mw;
    links[i].next = o->multi_;
    o->multi_ = &links[i];
  }

  const bool forever = ms < 0;
  timespec deadline{};
  if (!forever) deadline = DeadlineAfter(ms);
  int result;
  for (;;) {
    int index = 0;
    // TryAll leaves index at 0, which is the result promised for a wait on all.
    if (wait_all ? TryAll(count, handles) : TryAny(count, handles, &index)) {
      result = index;
      break;
    }
    if ((!forever && ms == 0) || !mw.WaitPulse(forever, deadline)) {
      // One last look: a pulse may have raced with the deadline.
      if (wait_all ? TryAll(count, handles) : TryAny(count, handles, &index))
        result = index;
      else
        result = static_cast<int>(WAIT_TIMEOUT);
      break;
    }
  }

  // Every link must go before mw and links leave scope, or a later NotifyLocked would follow
  // pointers into a dead stack frame. Other waits may have put their links in front, so ours is
  // searched for by address.
  for (int i = 0; i < count; ++i) {
    CLinuxSyncObject *o = handles[i];
    CLockGuard hold(&o->lock_);
    for (MultiLink **p = &o->multi_; *p; p = &(*p)->next) {
      if (*p == &links[i]) {
        *p = links[i].next;
        break;
      }
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// CLinuxThread

// What the running thread and the handle share; whichever lets go last frees
// it, so deleting the handle while the thread runs is safe.
struct CLinuxThread::Shared {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  // Cleared under lock when the handle object is destroyed, which tells the thread that nobody is
  // left to signal.
  CLinuxThread *owner = nullptr;
  Routine routine = nullptr;
  LPTHREAD_START_ROUTINE win_routine = nullptr;
  void *arg = nullptr;
  unsigned long exit_code = 0;
  // One reference for the CLinuxThread and one for the running thread. Both are counted before the
  // thread starts, so a very short routine cannot free the block too early.
  int refs = 2;
};

CLinuxThread::CLinuxThread() { pthread_mutex_init(&join_lock_, nullptr); }

CLinuxThread::~CLinuxThread() {
  {
    CLockGuard hold(&join_lock_);
    // A thread that was never joined is detached, so the system reclaims its resources when it
    // ends.
    if (started_ && !joined_) pthread_detach(thread_);
    joined_ = true;
  }
  if (shared_) {
    bool last;
    {
      CLockGuard hold(&shared_->lock);
      // Takes the same lock under which Trampoline signals its owner. The thread has therefore
      // either finished with this object or will find a null owner and leave it alone.
      shared_->owner = nullptr;
      last = --shared_->refs == 0;
    }
    if (last) delete shared_;
    shared_ = nullptr;
  }
  pthread_mutex_destroy(&join_lock_);
}

void *CLinuxThread::Trampoline(void *p) {
  Shared *s = static_cast<Shared *>(p);
  unsigned long r = s->routine ? s->routine(s->arg) : s->win_routine(s->arg);
  bool last;
  {
    CLockGuard hold(&s->lock);
    s->exit_code = r;
    // Done with the shared lock held, which makes the owner's destructor wait until SetState has
    // returned. The exit code is stored before the signal.
    if (s->owner) s->owner->SetState(1, 1);
    last = --s->refs == 0;
  }
  if (last) delete s;
  return nullptr;
}

long CLinuxThread::Start(Routine routine, LPTHREAD_START_ROUTINE win_routine, void *arg) {
  // shared_ stays set after the routine ends, so one object runs at most one thread in its
  // lifetime; only a failed start can be repeated.
  if ((!routine && !win_routine) || shared_) return -1;
  Shared *s = new (std::nothrow) Shared;
  if (!s) return -1;
  s->owner = this;
  s->routine = routine;
  s->win_routine = win_routine;
  s->arg = arg;
  shared_ = s;
  // Held across pthread_create, so a Wait called from another thread, or from the new one, sees
  // thread_ and started_ only once both are set.
  CLockGuard hold(&join_lock_);
  if (pthread_create(&thread_, nullptr, &CLinuxThread::Trampoline, s) != 0) {
    shared_ = nullptr;
    // No thread exists to drop the second reference, so the block is deleted directly.
    delete s;
    return -1;
  }
  started_ = true;
  return static_cast<long>(thread_);
}

long CLinuxThread::Create(Routine routine, void *arg, int) { return Start(routine, nullptr, arg); }

long CLinuxThread::Create(LPTHREAD_START_ROUTINE routine, void *arg, int) {
  return Start(nullptr, routine, arg);
}

int CLinuxThread::Wait(int) {
  // Held during the join as well: a second waiter blocks here until the first has joined, then
  // finds joined_ set and returns 0.
  CLockGuard hold(&join_lock_);
  if (!started_) return -1;
  if (!joined_) {
    // A thread cannot join itself; refuse instead of hanging.
    if (pthread_equal(thread_, pthread_self())) return -1;
    pthread_join(thread_, nullptr);
    joined_ = true;
    // The join guarantees that the thread has stored its result, so it is read without the shared
    // lock.
    exit_code_ = shared_ ? shared_->exit_code : 0;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// CLinuxEvent, CLinuxMutex, CLinuxFile

CLinuxEvent::CLinuxEvent(int manual_reset, int initial) : manual_reset_(manual_reset) {
  signalled_ = initial ? 1 : 0;
}

void CLinuxEvent::Reset() { SetState(0, 1); }

bool CLinuxEvent::Acquire() {
  // Runs under the lock that also covered the test, so an auto-reset signal releases exactly one
  // waiter. A manual-reset event stays signalled until Reset.
  if (!manual_reset_) signalled_ = 0;
  return true;
}

CLinuxMutex::CLinuxMutex() {}

// Uses depth_ and owner_ instead of signalled_: the mutex is available when nobody holds it or
// when the caller already does, which makes it recursive.
bool CLinuxMutex::IsSignalled() { return depth_ == 0 || pthread_equal(owner_, pthread_self()); }

bool CLinuxMutex::Acquire() {
  owner_ = pthread_self();
  ++depth_;
  return true;
}

BOOL CLinuxMutex::Release() {
  CLockGuard hold(&lock_);
  if (depth_ <= 0 || !pthread_equal(owner_, pthread_self())) return FALSE;
  // A mutex taken twice goes from depth 2 to 1 and stays owned; waiters are woken only when it
  // reaches 0.
  if (--depth_ == 0) NotifyLocked();
  return TRUE;
}

CLinuxFile::~CLinuxFile() {
  if (fd != -1) close(fd);
  fd = -1;
}

// ---------------------------------------------------------------------------
// Win32 functions

HANDLE CreateThread(void *, size_t, LPTHREAD_START_ROUTINE routine, LPVOID arg, DWORD,
                    LPDWORD thread_id) {
  if (!routine) return nullptr;
  CLinuxThread *t = new (std::nothrow) CLinuxThread;
  if (!t) return nullptr;
  long id = t->Create(routine, arg, 0);
  if (id == -1) {
    delete t;
    return nullptr;
  }
  if (thread_id) *thread_id = static_cast<DWORD>(id);
  return static_cast<HANDLE>(static_cast<CLinuxSyncObject *>(t));
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
  CLinuxSyncObject *o = AsObject(h);
  if (!o) return WAIT_FAILED;
  // Wait takes an int, so INFINITE and values above INT_MAX, such as 0x80000000, become a wait
  // without deadline.
  int t = (ms == INFINITE || ms > static_cast<DWORD>(INT_MAX)) ? -1 : static_cast<int>(ms);
  // An error of -1 converts to 0xFFFFFFFF, which is WAIT_FAILED.
  return static_cast<DWORD>(o->Wait(t));
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL wait_all, DWORD ms) {
  if (!handles || count == 0 || count > 64) return WAIT_FAILED;
  CLinuxSyncObject *objs[64];
  for (DWORD i = 0; i < count; ++i) {
    objs[i] = AsObject(handles[i]);
    if (!objs[i]) return WAIT_FAILED;
  }
  int64_t t = (ms == INFINITE) ? -1 : static_cast<int64_t>(ms);
  // Called directly instead of through WaitForMultiple, whose int time-out could not hold every
  // DWORD value.
  int r = CLinuxMultiWait::Run(static_cast<int>(count), objs, wait_all, t);
  if (r < 0) return WAIT_FAILED;
  // Indexes stay below 64, so 0x102 cannot be mistaken for one.
  if (r == static_cast<int>(WAIT_TIMEOUT)) return WAIT_TIMEOUT;
  return WAIT_OBJECT_0 + static_cast<DWORD>(r);
}

BOOL CloseHandle(HANDLE h) {
  // Removal from the table comes first and settles ownership, so of two simultaneous closes only
  // one reaches the delete. The virtual destructor then does what each kind of object needs.
  if (!TakeHandle(h)) return FALSE;
  delete static_cast<CLinuxSyncObject *>(h);
  return TRUE;
}

HANDLE CreateEvent(void *, BOOL manual_reset, BOOL initial, LPCSTR) {
  CLinuxEvent *e = new (std::nothrow) CLinuxEvent(manual_reset ? 1 : 0, initial ? 1 : 0);
  return e ? static_cast<HANDLE>(static_cast<CLinuxSyncObject *>(e)) : nullptr;
}

BOOL SetEvent(HANDLE h) {
  // The cast gives null for an invalid handle and for one of another kind, such as a thread, so
  // both return FALSE.
  CLinuxEvent *e = dynamic_cast<CLinuxEvent *>(AsObject(h));
  if (!e) return FALSE;
  e->SetState(1, 1);
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  CLinuxEvent *e = dynamic_cast<CLinuxEvent *>(AsObject(h));
  if (!e) return FALSE;
  e->Reset();
  return TRUE;
}

HANDLE CreateMutex(void *, BOOL, LPCSTR) {
  CLinuxMutex *m = new (std::nothrow) CLinuxMutex;
  return m ? static_cast<HANDLE>(static_cast<CLinuxSyncObject *>(m)) : nullptr;
}

BOOL ReleaseMutex(HANDLE h) {
  CLinuxMutex *m = dynamic_cast<CLinuxMutex *>(AsObject(h));
  return m ? m->Release() : FALSE;
}

void Sleep(DWORD ms) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep stores the time left in ts, so after a signal only the remainder is slept.
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

DWORD GetTickCount() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  uint64_t us = static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  // Rounds to the nearest millisecond: 2 s and 1600000 ns give 1600 us, then 2000 + 2 = 2002. The
  // cast to 32 bits wraps after about 49.7 days; unsigned subtraction of two readings stays right
  // across one wrap.
  uint64_t t = static_cast<uint64_t>(ts.tv_sec) * 1000u + (us + 500u) / 1000u;
  return static_cast<DWORD>(t);
}

HANDLE CreateFile(LPCSTR name, DWORD access, DWORD, void *, DWORD disposition, DWORD mode,
                  HANDLE) {
  if (!name) return INVALID_HANDLE_VALUE;
  int fd;
  do {
    // The mode matters only when the file is created; 0 selects 0644.
    fd = open(name, static_cast<int>(access | disposition), mode ? static_cast<mode_t>(mode) : 0644);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) return INVALID_HANDLE_VALUE;
  CLinuxFile *f = new (std::nothrow) CLinuxFile(fd);
  if (!f) {
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  return static_cast<HANDLE>(static_cast<CLinuxSyncObject *>(f));
}

BOOL ReadFile(HANDLE h, LPVOID buf, DWORD size, LPDWORD count, void *) {
  CLinuxFile *f = dynamic_cast<CLinuxFile *>(AsObject(h));
  if (!f || !count || f->fd == -1) return FALSE;
  if (!buf && size) {
    *count = 0;
    return FALSE;
  }
  ssize_t n;
  do {
    // At the end of the file read returns 0, which is reported as TRUE with a count of 0. Callers
    // must test the count to notice the end.
    n = read(f->fd, buf, size);
  } while (n == -1 && errno == EINTR);
  if (n < 0) {
    *count = 0;
    return FALSE;
  }
  *count = static_cast<DWORD>(n);
  return TRUE;
}

BOOL WriteFile(HANDLE h, LPCVOID buf, DWORD size, LPDWORD count, void *) {
  CLinuxFile *f = dynamic_cast<CLinuxFile *>(AsObject(h));
  if (!f || !count || f->fd == -1) return FALSE;
  if (!buf && size) {
    *count = 0;
    return FALSE;
  }
  const uint8_t *p = static_cast<const uint8_t *>(buf);
  DWORD done = 0;
  // A short write continues with the rest: if 4 of 10 bytes go out, the next call starts at offset
  // 4 with 6 left. With size 0 nothing is written and the result is TRUE.
  while (done < size) {
    ssize_t n = write(f->fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *count = done;
      return FALSE;
    }
    if (n == 0) {
      *count = done;
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  *count = done;
  return TRUE;
}

void ZeroMemory(void *dst, size_t len) {
  if (dst && len) memset(dst, 0, len);
}

LPVOID VirtualAlloc(LPVOID, size_t size, DWORD, DWORD) {
  if (size == 0) return nullptr;
  long page = sysconf(_SC_PAGESIZE);
  void *p = nullptr;
  // Aligned to the page size, or to 4096 if that cannot be read. The requested address is ignored,
  // so callers must use the returned pointer.
  if (posix_memalign(&p, page > 0 ? static_cast<size_t>(page) : 4096u, size) != 0) return nullptr;
  return p;
}

// Gives the block back with free, so addr must be the exact pointer VirtualAlloc returned. The
// whole block goes, whatever size is passed.
BOOL VirtualFree(LPVOID addr, size_t, DWORD) {
  if (!addr) return FALSE;
  free(addr);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Critical sections

void InitializeCriticalSection(tagCRITICAL_SECTION *cs) {
  if (!cs) return;
  pthread_mutexattr_init(&cs->attr);
  // Recursive, so a thread may enter a section it already holds; it must leave as many times as it
  // entered before another thread can get in.
  pthread_mutexattr_settype(&cs->attr, PTHREAD_MUTEX_RECURSIVE);
  if (pthread_mutex_init(&cs->mutex, &cs->attr) != 0)
    fprintf(stderr, "Error: critical section could not be initialised\n");
}

void EnterCriticalSection(tagCRITICAL_SECTION *cs) {
  if (cs) pthread_mutex_lock(&cs->mutex);
}

void LeaveCriticalSection(tagCRITICAL_SECTION *cs) {
  if (cs) pthread_mutex_unlock(&cs->mutex);
}

// The section must be neither held nor waited for at this point, and needs
// InitializeCriticalSection again before further use.
void DeleteCriticalSection(tagCRITICAL_SECTION *cs) {
  if (!cs) return;
  pthread_mutex_destroy(&cs->mutex);
  pthread_mutexattr_destroy(&cs->attr);
}
