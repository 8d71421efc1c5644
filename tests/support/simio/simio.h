#pragma once
// What a stand-in device family offers, so that one interposer serves it to
// a whole process (LD_PRELOAD) and one table serves it to a test through the
// device-I/O layer. No platform or test-framework code: the preloaded
// objects carry nothing but the C library.
#include <cstddef>
#include <poll.h>
#include <sys/types.h>

namespace simio {
struct Backend {
  // Paths the preloaded interposer answers for; any other path reaches the
  // C library. A claimed path that the simulator does not serve is absent.
  bool (*claims)(const char *path);
  // 1: path is a simulated node that now stands behind fd (a descriptor the
  // caller opened on /dev/null); 0: not one of ours; -1: ours but it cannot
  // open (errno set). flags are the caller's open flags.
  int (*open)(const char *path, int flags, int fd);
  bool (*handles)(int fd);
  int (*close)(int fd);
  int (*ioctl)(int fd, unsigned long request, void *arg);
  ssize_t (*read)(int fd, void *buf, size_t len);
  // Called only when every descriptor of fds is simulated.
  int (*poll)(struct pollfd *fds, nfds_t n, int timeout);
  // Optional: a family without mapped buffers leaves both null. munmap
  // returns 1 when addr was the simulator's (and is now released).
  void *(*mmap)(void *addr, size_t len, int prot, int flags, int fd, off_t offset);
  int (*munmap)(void *addr, size_t len);
};

// The family a preloaded object serves: each such object defines it once.
// Hidden, so that two preloaded objects in one process keep their own.
__attribute__((visibility("hidden"))) const Backend &Preloaded();
} // namespace simio
