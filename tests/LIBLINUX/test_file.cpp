// Files and memory of the emulation.
#include "LIBLINUX/windows.h"
#include "tests/support/testutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Checks the emulated file and memory calls against the real system: what CreateFile and WriteFile
// leave on disk, what ReadFile hands back, and what a failed call does to its byte count. Failure
// checks seed the count with a nonzero value, so that a call which stores 0 can be told from one
// which leaves it alone. The pipe tests wrap a descriptor in a CLinuxFile directly, and the memory
// tests cover page alignment, zero sizes and null pointers.
TEST(File, CreateWriteReadBack) {
  tu::TempDir dir;
  std::string path = dir.file("out.bin");
  HANDLE h = CreateFile(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
  EXPECT_EQ(n, data.size());
  EXPECT_TRUE(CloseHandle(h));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask can only be read by setting it, so the second call puts it back. A mask of 022 leaves
  // 0644, one of 077 leaves 0600.
  mode_t um = umask(0);
  umask(um);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~um); // mode 0 means 0644
  EXPECT_EQ(tu::ReadFile(path), data);

  h = CreateFile(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0644, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> back(data.size() + 10);
  size_t got = 0;
  for (;;) {
    // The end of the file is a successful read with a count of 0, so the call must overwrite this
    // seed or the loop would not stop.
    DWORD k = 0xDEAD;
    ASSERT_TRUE(ReadFile(h, back.data() + got, 4096, &k, nullptr));
    if (k == 0) break; // end of file
    EXPECT_LE(k, 4096u);
    got += k;
  }
  back.resize(got);
  EXPECT_EQ(back, data);
  CloseHandle(h);

  // Truncated when created again.
  h = CreateFile(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0644, nullptr);
  CloseHandle(h);
  EXPECT_TRUE(tu::ReadFile(path).empty());
}

TEST(File, FailuresAreReported) {
  tu::TempDir dir;
  EXPECT_EQ(CreateFile(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateFile(dir.file("missing").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateFile(dir.file("no/such/folder/f").c_str(), GENERIC_WRITE, 0, nullptr,
                       CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);

  char buf[16] = {};
  DWORD n = 77;
  EXPECT_FALSE(ReadFile(nullptr, buf, sizeof buf, &n, nullptr));
  EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, buf, sizeof buf, &n, nullptr));
  EXPECT_FALSE(WriteFile(INVALID_HANDLE_VALUE, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 77u); // untouched for an invalid handle

  std::string path = dir.file("f");
  tu::WriteFile(path, "hello", 5);
  HANDLE ro = CreateFile(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(ro, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ReadFile(ro, buf, sizeof buf, nullptr, nullptr)); // null count
  // A write to a read-only descriptor fails and says so.
  EXPECT_FALSE(WriteFile(ro, "x", 1, &n, nullptr));
  EXPECT_EQ(n, 0u);
  CloseHandle(ro);

  HANDLE wo = CreateFile(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(wo, INVALID_HANDLE_VALUE);
  // Unlike the invalid handles above, a valid handle whose read fails must set the count to 0.
  n = 5;
  EXPECT_FALSE(ReadFile(wo, buf, sizeof buf, &n, nullptr)); // read on write-only
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(CloseHandle(wo));
  EXPECT_FALSE(CloseHandle(wo));
}

TEST(File, WriteFileFinishesShortWrites) {
  // A pipe takes at most its buffer per write when the reader is slow, so
  // a large block arrives in several partial writes.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 4096) >= 0, true);
  signal(SIGPIPE, SIG_IGN);
  HANDLE h = static_cast<CLinuxSyncObject *>(new CLinuxFile(fds[1]));
  std::vector<uint8_t> data(1 << 20);
  // Mixing in the higher bits makes neighbouring 256-byte runs differ (byte 0 is 0, byte 256 is
  // 1), so partial writes resumed at a wrong offset show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ (i >> 8));
  std::vector<uint8_t> got;
  std::thread reader([&] {
    uint8_t buf[1000];
    ssize_t k;
    while ((k = read(fds[0], buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + k);
  });
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
  EXPECT_EQ(n, data.size());
  // This must come before the join: the reader's loop ends only when read returns 0, which needs
  // the write end closed.
  CloseHandle(h); // closes the write end
  reader.join();
  close(fds[0]);
  EXPECT_EQ(got, data);
}

TEST(File, WriteToClosedPipeFails) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Without this, writing to a pipe that has no reader would kill the test process instead of
  // returning an error.
  signal(SIGPIPE, SIG_IGN);
  close(fds[0]);
  CLinuxFile *f = new CLinuxFile(fds[1]);
  DWORD n = 9;
  EXPECT_FALSE(WriteFile(static_cast<CLinuxSyncObject *>(f), "abc", 3, &n, nullptr));
  EXPECT_EQ(n, 0u);
  delete f; // the destructor closes the descriptor
  EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
}

TEST(File, FileObjectWithoutDescriptor) {
  CLinuxFile *f = new CLinuxFile;
  EXPECT_EQ(f->fd, -1);
  DWORD n = 0;
  EXPECT_FALSE(WriteFile(static_cast<CLinuxSyncObject *>(f), "a", 1, &n, nullptr));
  delete f; // nothing to close
}

TEST(Memory, VirtualAllocIsPageAligned) {
  long page = sysconf(_SC_PAGESIZE);
  // One byte, just under and exactly 4096, a 720 x 576 frame at 1.5 bytes per pixel (622080), and
  // a larger block. The memset below shows that the full size is writable.
  for (size_t size : {1u, 4095u, 4096u, 720u * 576u * 3u / 2u, 3000000u}) {
    void *p = VirtualAlloc(nullptr, size, 0, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % static_cast<uintptr_t>(page), 0u);
    memset(p, 0xAB, size);
    EXPECT_TRUE(VirtualFree(p, 0, 0));
  }
  EXPECT_EQ(VirtualAlloc(nullptr, 0, 0, 0), nullptr);
  EXPECT_FALSE(VirtualFree(nullptr, 0, 0));
}

TEST(Memory, ZeroMemory) {
  uint8_t buf[37];
  memset(buf, 0xFF, sizeof buf);
  // Bytes 0 and 36 lie just outside the 35 cleared ones and catch a fill that starts early or runs
  // over.
  ZeroMemory(buf + 1, 35);
  EXPECT_EQ(buf[0], 0xFF);
  EXPECT_EQ(buf[36], 0xFF);
  for (int i = 1; i < 36; ++i) EXPECT_EQ(buf[i], 0);
  ZeroMemory(nullptr, 10); // refused quietly
}

} // namespace
