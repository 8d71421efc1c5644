// Serves the stand-in capture card and sound device to a whole process: the
// C library's device calls are replaced, the simulated nodes answered here and
// every other file passed on unchanged. Loaded with LD_PRELOAD (or linked
// ahead of the C library).
#include <dlfcn.h>
#include <fcntl.h>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "capsim.h"

namespace {
template <class F> F Next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
using OpenFn = int (*)(const char *, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using ReadFn = ssize_t (*)(int, void *, size_t);
using PollFn = int (*)(struct pollfd *, nfds_t, int);
using MmapFn = void *(*)(void *, size_t, int, int, int, off_t);
using Mmap64Fn = void *(*)(void *, size_t, int, int, int, off64_t);
using MunmapFn = int (*)(void *, size_t);

bool IsNode(const char *p) {
  return p && (!std::strncmp(p, "/dev/video", 10) || !std::strncmp(p, "/dev/dsp", 8) ||
               !std::strncmp(p, "/dev/mixer", 10));
}

int OpenSim(const char *path, OpenFn real) {
  const int fd = real("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  const int r = capsim::Open(path, fd);
  if (r == 1) return fd;
  Next<CloseFn>("close")(fd);
  if (r == 0) errno = ENOENT; // another numbered node: not present
  return -1;
}

int DoOpen(const char *name, const char *path, int flags, mode_t mode) {
  static OpenFn real = Next<OpenFn>(name);
  if (IsNode(path)) return OpenSim(path, real);
  return real(path, flags, mode);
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
  if (capsim::Handles(fd)) capsim::Close(fd);
  return real(fd);
}

int ioctl(int fd, unsigned long request, ...) {
  static IoctlFn real = Next<IoctlFn>("ioctl");
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (capsim::Handles(fd)) return capsim::Ioctl(fd, request, arg);
  return real(fd, request, arg);
}

ssize_t read(int fd, void *buf, size_t len) {
  static ReadFn real = Next<ReadFn>("read");
  if (capsim::Handles(fd)) return capsim::Read(fd, buf, len);
  return real(fd, buf, len);
}

int poll(struct pollfd *fds, nfds_t n, int timeout) {
  static PollFn real = Next<PollFn>("poll");
  bool sim = n > 0;
  for (nfds_t i = 0; i < n; ++i) sim = sim && capsim::Handles(fds[i].fd);
  if (sim) return capsim::Poll(fds, n, timeout);
  return real(fds, n, timeout);
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  static MmapFn real = Next<MmapFn>("mmap");
  if (fd >= 0 && capsim::Handles(fd)) return capsim::Mmap(len, fd, off);
  return real(addr, len, prot, flags, fd, off);
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off) {
  static Mmap64Fn real = Next<Mmap64Fn>("mmap64");
  if (fd >= 0 && capsim::Handles(fd)) return capsim::Mmap(len, fd, off_t(off));
  return real(addr, len, prot, flags, fd, off);
}

int munmap(void *addr, size_t len) {
  static MunmapFn real = Next<MunmapFn>("munmap");
  if (capsim::Munmap(addr, len)) return 0;
  return real(addr, len);
}

} // extern "C"
