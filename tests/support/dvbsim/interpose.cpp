// Serves the stand-in DVB adapter (and Twinhan driver, with
// BRASTEL_DVBSIM_TWINHAN=1) to a whole process through LD_PRELOAD; fixtures
// from BRASTEL_DVBSIM_DIR.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include "dvbsim.h"

namespace {
template <class F> F Next(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }
using OpenFn = int (*)(const char *, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using ReadFn = ssize_t (*)(int, void *, size_t);
using PollFn = int (*)(struct pollfd *, nfds_t, int);

bool Ours(const char *p) {
  return p && (!std::strncmp(p, "/dev/dvb/", 9) || !std::strncmp(p, "/dev/twinhan", 12));
}

int DoOpen(const char *name, const char *path, int flags, mode_t mode) {
  static OpenFn real = Next<OpenFn>(name);
  static bool twin = [] {
    const char *t = std::getenv("BRASTEL_DVBSIM_TWINHAN");
    dvbsim::EnableTwinhan(t && *t == '1');
    if (const char *s = std::getenv("BRASTEL_DVBSIM_SPEED")) dvbsim::SetSpeed(std::atof(s));
    return true;
  }();
  (void)twin;
  if (!Ours(path)) return real(path, flags, mode);
  const int fd = real("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  const int r = dvbsim::Open(path, fd);
  if (r == 1) return fd;
  Next<CloseFn>("close")(fd);
  errno = ENOENT;
  return -1;
}
} // namespace

extern "C" {
int open(const char *path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = mode_t(va_arg(ap, int));
    va_end(ap);
  }
  return DoOpen("open", path, flags, mode);
}
int open64(const char *path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = mode_t(va_arg(ap, int));
    va_end(ap);
  }
  return DoOpen("open64", path, flags, mode);
}
int close(int fd) {
  static CloseFn real = Next<CloseFn>("close");
  if (dvbsim::Handles(fd)) dvbsim::Close(fd);
  return real(fd);
}
int ioctl(int fd, unsigned long request, ...) {
  static IoctlFn real = Next<IoctlFn>("ioctl");
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (dvbsim::Handles(fd)) return dvbsim::Ioctl(fd, request, arg);
  return real(fd, request, arg);
}
ssize_t read(int fd, void *buf, size_t len) {
  static ReadFn real = Next<ReadFn>("read");
  if (dvbsim::Handles(fd)) return dvbsim::Read(fd, buf, len);
  return real(fd, buf, len);
}
int poll(struct pollfd *fds, nfds_t n, int timeout) {
  static PollFn real = Next<PollFn>("poll");
  if (n > 0 && dvbsim::Handles(fds[0].fd)) return dvbsim::Poll(fds, n, timeout);
  return real(fds, n, timeout);
}
}
