// Replaces the C library's device calls for a whole process: the nodes the
// preloaded family claims are answered by it, everything else reaches the
// next definition (the C library, or another preloaded family).
#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "simio.h"

namespace {
// RTLD_NEXT searches behind this object, which gives the definition that the functions here
// shadow; calling by plain name would come back into them.
template <class F> F Next(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }
using OpenFn = int (*)(const char *, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using ReadFn = ssize_t (*)(int, void *, size_t);
using PollFn = int (*)(struct pollfd *, nfds_t, int);
using MmapFn = void *(*)(void *, size_t, int, int, int, off_t);
using Mmap64Fn = void *(*)(void *, size_t, int, int, int, off64_t);
using MunmapFn = int (*)(void *, size_t);

const simio::Backend &B() { return simio::Preloaded(); }

int DoOpen(const char *name, const char *path, int flags, mode_t mode) {
  static OpenFn real = Next<OpenFn>(name);
  if (!path || !B().claims(path)) return real(path, flags, mode);
  // Opening /dev/null reserves a true descriptor number, so the kernel cannot hand the same one to
  // another file while the simulated node uses it. The caller's flags go to the backend only.
  const int fd = real("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  const int r = B().open(path, flags, fd);
  if (r == 1) return fd;
  // Closing may change errno, so the backend's value is saved first. The next close is called
  // directly, because the backend never took this descriptor.
  const int e = errno;
  Next<CloseFn>("close")(fd);
  errno = r == 0 ? ENOENT : e;
  return -1;
}

mode_t ModeArg(int flags, va_list ap) {
  return flags & (O_CREAT | O_TMPFILE) ? mode_t(va_arg(ap, int)) : 0;
}
} // namespace

extern "C" {
int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  return DoOpen("open", path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  return DoOpen("open64", path, flags, mode);
}

int close(int fd) {
  static CloseFn real = Next<CloseFn>("close");
  // The backend lets go before the number is freed. The other way round, another thread could be
  // given the number while the backend still claims it.
  if (B().handles(fd)) B().close(fd);
  return real(fd);
}

int ioctl(int fd, unsigned long request, ...) {
  static IoctlFn real = Next<IoctlFn>("ioctl");
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (B().handles(fd)) return B().ioctl(fd, request, arg);
  return real(fd, request, arg);
}

ssize_t read(int fd, void *buf, size_t len) {
  static ReadFn real = Next<ReadFn>("read");
  if (B().handles(fd)) return B().read(fd, buf, len);
  return real(fd, buf, len);
}

int poll(struct pollfd *fds, nfds_t n, int timeout) {
  static PollFn real = Next<PollFn>("poll");
  bool sim = n > 0;
  // One descriptor that is not simulated sends the whole set to the real poll, and so does an
  // empty set, which is just a timed wait.
  for (nfds_t i = 0; i < n && sim; ++i) sim = B().handles(fds[i].fd);
  if (sim) return B().poll(fds, n, timeout);
  return real(fds, n, timeout);
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  static MmapFn real = Next<MmapFn>("mmap");
  // Anonymous mappings usually pass -1 as fd and skip the backend, as does a family without the
  // mmap hook.
  if (B().mmap && fd >= 0 && B().handles(fd)) return B().mmap(addr, len, prot, flags, fd, off);
  return real(addr, len, prot, flags, fd, off);
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off) {
  static Mmap64Fn real = Next<Mmap64Fn>("mmap64");
  if (B().mmap && fd >= 0 && B().handles(fd)) return B().mmap(addr, len, prot, flags, fd, off_t(off));
  return real(addr, len, prot, flags, fd, off);
}

int munmap(void *addr, size_t len) {
  static MunmapFn real = Next<MunmapFn>("munmap");
  // There is no descriptor to decide by, so the backend is asked first whether the address is its
  // own.
  if (B().munmap && B().munmap(addr, len)) return 0;
  return real(addr, len);
}
} // extern "C"
