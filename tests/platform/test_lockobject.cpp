// Recursive lock object, its scope guard, and the device-I/O table.
#include "platform/deviceio.h"
#include "platform/lockobject.h"
#include "tests/support/deviceio_sim.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Exercises two pieces of shared platform state: a recursive lock whose depth counts nested holds,
// and the table of device calls reached through Dev(). Each Lock or guard needs its own release
// before the depth is back at 0. Fake tables are swapped in for a while, and the system table has
// to be current again when a test ends.
TEST(LockObject, RecursiveWithDepth) {
  CLockObject lock;
  EXPECT_EQ(lock.Depth(), 0);
  lock.Lock();
  lock.Lock();
  EXPECT_EQ(lock.Depth(), 2);
  {
    CLockGuard g(&lock);
    EXPECT_EQ(lock.Depth(), 3);
  }
  lock.Unlock();
  lock.Unlock();
  EXPECT_EQ(lock.Depth(), 0);
  CLockGuard none(nullptr); // a null lock is allowed
}

TEST(LockObject, GuardExcludesOtherThreads) {
  CLockObject lock;
  long counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 20000; ++k) {
        CLockGuard g(&lock);
        CLockGuard again(&lock);
        // A plain increment, so overlapping threads would lose counts; 4 threads of 20000 rounds
        // must give exactly 80000.
        ++counter;
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(counter, 80000);
  EXPECT_EQ(lock.Depth(), 0);
}

int g_opens = 0;
int FakeOpen(const char *, int, int) {
  ++g_opens;
  errno = ENOENT;
  return -1;
}

TEST(DeviceIO, DefaultIsTheSystemAndTablesSwap) {
  EXPECT_EQ(&Dev(), &SystemDeviceIO());
  int fd = Dev().open("/dev/null", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  char c;
  EXPECT_EQ(Dev().read(fd, &c, 1), 0);
  EXPECT_EQ(Dev().close(fd), 0);

  // Starts as a copy so that only open is replaced. The table is a local and is installed by
  // address, so it must be taken out before the function returns.
  DeviceIO sim = SystemDeviceIO();
  sim.open = FakeOpen;
  const DeviceIO *prev = SetDeviceIO(&sim);
  EXPECT_EQ(prev, &SystemDeviceIO());
  EXPECT_EQ(Dev().open("/dev/video0", O_RDWR, 0), -1);
  EXPECT_EQ(g_opens, 1);
  EXPECT_EQ(SetDeviceIO(nullptr), &sim);
  EXPECT_EQ(&Dev(), &SystemDeviceIO());
}

// Ignores the descriptor, which lets the test read from -1, and writes nothing when the length is
// 0.
ssize_t FakeRead(int, void *buf, size_t len) {
  if (len) static_cast<char *>(buf)[0] = 'S';
  return len ? 1 : 0;
}

TEST(DeviceIO, ScopedTableRestoresThePrevious) {
  {
    tu::ScopedDeviceIO sim;
    sim.table().read = FakeRead;
    sim.Install();
    char c = 0;
    EXPECT_EQ(Dev().read(-1, &c, 1), 1);
    EXPECT_EQ(c, 'S');
    EXPECT_EQ(Dev().close, SystemDeviceIO().close); // untouched entries stay real
  }
  EXPECT_EQ(&Dev(), &SystemDeviceIO());
}

} // namespace
