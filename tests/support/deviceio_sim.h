#pragma once
// Installs a device table for the life of the object: a copy of the system
// calls in which a simulator replaces the entries it serves. Header-only so
// that the test-support library itself needs no platform code.
#include <cerrno>
#include <fcntl.h>

#include "platform/deviceio.h"
#include "simio/simio.h"

namespace tu {
class ScopedDeviceIO {
public:
  ScopedDeviceIO() : table_(SystemDeviceIO()) {}
  ~ScopedDeviceIO() { Uninstall(); }
  ScopedDeviceIO(const ScopedDeviceIO &) = delete;
  ScopedDeviceIO &operator=(const ScopedDeviceIO &) = delete;
  // Fill in the entries to replace, then Install(); entries left alone stay
  // the real system calls.
  DeviceIO &table() { return table_; }
  void Install() {
    if (!installed_) prev_ = SetDeviceIO(&table_);
    installed_ = true;
  }
  void Uninstall() {
    if (installed_) SetDeviceIO(prev_ == &SystemDeviceIO() ? nullptr : prev_);
    installed_ = false;
  }

private:
  DeviceIO table_;
  const DeviceIO *prev_ = nullptr;
  bool installed_ = false;
};

// Serves one stand-in device family behind the device-I/O layer for the
// life of the object; every path it does not serve reaches the system. One
// family at a time: a nested one is put back when the inner one goes.
class SimDeviceIO {
public:
  explicit SimDeviceIO(const simio::Backend &b) : prev_(current()) {
    current() = &b;
    DeviceIO &t = io_.table();
    t.open = Open;
    t.close = Close;
    t.ioctl = Ioctl;
    t.read = Read;
    t.poll = Poll;
    t.mmap = Mmap;
    t.munmap = Munmap;
    io_.Install();
  }
  ~SimDeviceIO() {
    io_.Uninstall();
    current() = prev_;
  }
  SimDeviceIO(const SimDeviceIO &) = delete;
  SimDeviceIO &operator=(const SimDeviceIO &) = delete;

private:
  static const simio::Backend *&current() {
    static const simio::Backend *b = nullptr;
    return b;
  }
  static const simio::Backend &B() { return *current(); }
  static int Open(const char *path, int flags, int mode) {
    const int fd = SystemDeviceIO().open("/dev/null", O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int r = B().open(path, flags, fd);
    if (r == 1) return fd;
    const int e = errno;
    SystemDeviceIO().close(fd);
    if (r < 0) {
      errno = e;
      return -1;
    }
    return SystemDeviceIO().open(path, flags, mode);
  }
  static int Close(int fd) {
    if (B().handles(fd)) B().close(fd);
    return SystemDeviceIO().close(fd);
  }
  static int Ioctl(int fd, unsigned long r, void *a) {
    return B().handles(fd) ? B().ioctl(fd, r, a) : SystemDeviceIO().ioctl(fd, r, a);
  }
  static ssize_t Read(int fd, void *buf, size_t n) {
    return B().handles(fd) ? B().read(fd, buf, n) : SystemDeviceIO().read(fd, buf, n);
  }
  static int Poll(pollfd *f, nfds_t n, int timeout) {
    bool sim = n > 0;
    for (nfds_t i = 0; i < n && sim; ++i) sim = B().handles(f[i].fd);
    return sim ? B().poll(f, n, timeout) : SystemDeviceIO().poll(f, n, timeout);
  }
  static void *Mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
    if (B().mmap && fd >= 0 && B().handles(fd)) return B().mmap(addr, len, prot, flags, fd, off);
    return SystemDeviceIO().mmap(addr, len, prot, flags, fd, off);
  }
  static int Munmap(void *addr, size_t len) {
    if (B().munmap && B().munmap(addr, len)) return 0;
    return SystemDeviceIO().munmap(addr, len);
  }

  const simio::Backend *prev_;
  ScopedDeviceIO io_;
};
} // namespace tu
