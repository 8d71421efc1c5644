// A faster clock for the whole process, so that a long recording from the
// stand-in card takes a fraction of its length: with BRASTEL_SIM_SPEED=N
// (a whole number, 2 to 64) the monotonic clock runs N times as fast, and
// every sleep and timed wait is N times as short. The card
// and sound device pace themselves by that clock, and so does everything
// in the recording that reads the time, so the streams' timestamps stay
// true to one another; only the processor's work is not sped up, so a
// speed the recording cannot keep up with loses frames as a slow machine
// would, and the count is printed at exit.
//
// The real calls are taken with dlsym(RTLD_NEXT): loaded ahead of the C
// library, these replace its entries for the whole process. Wall-clock
// time (CLOCK_REALTIME, gettimeofday) is left alone.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include "capsim.h"

namespace {
using ClockGettimeFn = int (*)(clockid_t, timespec *);
using NanosleepFn = int (*)(const timespec *, timespec *);
using ClockNanosleepFn = int (*)(clockid_t, int, const timespec *, timespec *);
using UsleepFn = int (*)(useconds_t);
using TimedwaitFn = int (*)(pthread_cond_t *, pthread_mutex_t *, const timespec *);
using ClockwaitFn = int (*)(pthread_cond_t *, pthread_mutex_t *, clockid_t, const timespec *);

template <class F> F Next(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

ClockGettimeFn RealClock() {
  static ClockGettimeFn f = Next<ClockGettimeFn>("clock_gettime");
  return f;
}

int64_t Speed() {
  static const int64_t s = [] {
    const char *e = std::getenv("BRASTEL_SIM_SPEED");
    const long v = e ? std::strtol(e, nullptr, 10) : 1;
    return v >= 2 && v <= 64 ? int64_t(v) : int64_t(1);
  }();
  return s;
}

bool Monotonic(clockid_t c) {
  return c == CLOCK_MONOTONIC || c == CLOCK_MONOTONIC_RAW || c == CLOCK_MONOTONIC_COARSE ||
         c == CLOCK_BOOTTIME;
}

int64_t Ns(const timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }
timespec Ts(int64_t ns) {
  if (ns < 0) ns = 0;
  return timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
}

// The fast clock agrees with the real one at the instant it was first read.
int64_t Epoch() {
  static const int64_t e = [] {
    timespec t;
    RealClock()(CLOCK_MONOTONIC, &t);
    return Ns(t);
  }();
  return e;
}

int64_t ToReal(int64_t fast) { return Epoch() + (fast - Epoch()) / Speed(); }

// Deadlines of condition variables made for the monotonic clock are small
// numbers (the time since boot); those for the wall clock are near the
// time since 1970, which the monotonic clock does not reach.
bool LooksMonotonic(const timespec *t) { return t && t->tv_sec < 1000000000; }

struct Report {
  ~Report() {
    if (Speed() > 1)
      std::fprintf(stderr, "capture stand-in: %lldx clock, %u frames lost for want of a queued buffer\n",
                   static_cast<long long>(Speed()), capsim::FramesDropped());
    if (const uint64_t lost = capsim::SoundLost())
      std::fprintf(stderr, "capture stand-in: %llu sound samples lost in overruns\n",
                   static_cast<unsigned long long>(lost));
  }
} report;
} // namespace

extern "C" {

int clock_gettime(clockid_t c, timespec *t) {
  const int r = RealClock()(c, t);
  if (r == 0 && Speed() > 1 && Monotonic(c)) *t = Ts(Epoch() + (Ns(*t) - Epoch()) * Speed());
  return r;
}

int nanosleep(const timespec *req, timespec *rem) {
  static NanosleepFn real = Next<NanosleepFn>("nanosleep");
  if (Speed() == 1 || !req) return real(req, rem);
  const timespec d = Ts(Ns(*req) / Speed());
  const int r = real(&d, rem);
  if (r != 0 && rem) *rem = Ts(Ns(*rem) * Speed());
  return r;
}

int clock_nanosleep(clockid_t c, int flags, const timespec *req, timespec *rem) {
  static ClockNanosleepFn real = Next<ClockNanosleepFn>("clock_nanosleep");
  if (Speed() == 1 || !req || !Monotonic(c)) return real(c, flags, req, rem);
  const timespec d = (flags & TIMER_ABSTIME) ? Ts(ToReal(Ns(*req))) : Ts(Ns(*req) / Speed());
  const int r = real(c, flags, &d, rem);
  if (r == EINTR && rem && !(flags & TIMER_ABSTIME)) *rem = Ts(Ns(*rem) * Speed());
  return r;
}

int usleep(useconds_t us) {
  static UsleepFn real = Next<UsleepFn>("usleep");
  return real(Speed() == 1 ? us : useconds_t(us / Speed()));
}

int pthread_cond_timedwait(pthread_cond_t *c, pthread_mutex_t *m, const timespec *abs) {
  static TimedwaitFn real = Next<TimedwaitFn>("pthread_cond_timedwait");
  if (Speed() == 1 || !LooksMonotonic(abs)) return real(c, m, abs);
  const timespec d = Ts(ToReal(Ns(*abs)));
  return real(c, m, &d);
}

int pthread_cond_clockwait(pthread_cond_t *c, pthread_mutex_t *m, clockid_t clk, const timespec *abs) {
  static ClockwaitFn real = Next<ClockwaitFn>("pthread_cond_clockwait");
  if (Speed() == 1 || !Monotonic(clk)) return real(c, m, clk, abs);
  const timespec d = Ts(ToReal(Ns(*abs)));
  return real(c, m, clk, &d);
}

} // extern "C"
