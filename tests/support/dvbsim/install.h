#pragma once
// Puts the stand-in DVB adapter behind the device-I/O layer for the life of
// the object; every other path reaches the system.
#include <fcntl.h>
#include <unistd.h>

#include "deviceio_sim.h"
#include "dvbsim.h"

namespace dvbsim {
class Installed {
public:
  Installed() {
    DeviceIO &t = io_.table();
    t.open = [](const char *p, int f, int m) -> int {
      const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (fd < 0) return -1;
      const int r = dvbsim::Open(p, fd);
      if (r == 1) return fd;
      ::close(fd);
      if (r < 0) return -1;
      return ::open(p, f, m);
    };
    t.close = [](int fd) -> int {
      if (dvbsim::Handles(fd)) dvbsim::Close(fd);
      return ::close(fd);
    };
    t.ioctl = [](int fd, unsigned long r, void *a) -> int {
      return dvbsim::Handles(fd) ? dvbsim::Ioctl(fd, r, a) : SystemDeviceIO().ioctl(fd, r, a);
    };
    t.read = [](int fd, void *b, size_t n) -> ssize_t {
      return dvbsim::Handles(fd) ? dvbsim::Read(fd, b, n) : ::read(fd, b, n);
    };
    t.poll = [](pollfd *f, nfds_t n, int to) -> int {
      return n > 0 && dvbsim::Handles(f[0].fd) ? dvbsim::Poll(f, n, to) : ::poll(f, n, to);
    };
    io_.Install();
  }

private:
  tu::ScopedDeviceIO io_;
};
} // namespace dvbsim
