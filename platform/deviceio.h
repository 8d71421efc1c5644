#pragma once
// The one door to devices. Its default is the real system call; tests install
// simulators behind it.
#include <cstddef>
#include <sys/types.h>
#include <poll.h>

struct DeviceIO {
  int (*open)(const char *path, int flags, int mode);
  int (*close)(int fd);
  int (*ioctl)(int fd, unsigned long request, void *arg);
  ssize_t (*read)(int fd, void *buf, size_t len);
  ssize_t (*write)(int fd, const void *buf, size_t len);
  int (*poll)(struct pollfd *fds, nfds_t n, int timeout);
  void *(*mmap)(void *addr, size_t len, int prot, int flags, int fd, off_t off);
  int (*munmap)(void *addr, size_t len);
};

// The table in force; never null.
const DeviceIO &Dev();
// Installs a table (null restores the system calls); returns the previous one.
const DeviceIO *SetDeviceIO(const DeviceIO *io);
const DeviceIO &SystemDeviceIO();
