// Default device table: the real system calls.
#include "platform/deviceio.h"

#include <atomic>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {
// The wrapper gives the variadic open a fixed signature that fits the table's pointer type;
// SysIoctl does the same for ioctl.
int SysOpen(const char *path, int flags, int mode) { return ::open(path, flags, mode); }
int SysClose(int fd) { return ::close(fd); }
int SysIoctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
ssize_t SysRead(int fd, void *buf, size_t len) { return ::read(fd, buf, len); }
ssize_t SysWrite(int fd, const void *buf, size_t len) { return ::write(fd, buf, len); }
int SysPoll(struct pollfd *fds, nfds_t n, int timeout) { return ::poll(fds, n, timeout); }
void *SysMmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  return ::mmap(addr, len, prot, flags, fd, off);
}
int SysMunmap(void *addr, size_t len) { return ::munmap(addr, len); }

// Filled by position, so the order must follow the members of DeviceIO.
const DeviceIO kSystem = {SysOpen, SysClose, SysIoctl, SysRead, SysWrite, SysPoll, SysMmap, SysMunmap};
std::atomic<const DeviceIO *> g_current{&kSystem};
} // namespace

const DeviceIO &SystemDeviceIO() { return kSystem; }

// The acquire load pairs with the exchange in SetDeviceIO, so a table filled before installation
// is seen complete.
const DeviceIO &Dev() { return *g_current.load(std::memory_order_acquire); }

const DeviceIO *SetDeviceIO(const DeviceIO *io) {
  // Only the pointer is stored, so an installed table must outlive its use.
  return g_current.exchange(io ? io : &kSystem, std::memory_order_acq_rel);
}
