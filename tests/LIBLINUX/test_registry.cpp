// Registry emulation kept as files.
#include "LIBLINUX/registry.h"
#include "tests/support/testutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Checks the registry calls on real files: a key is a folder and a value is a file inside it. The
// tree's place comes from RAVOTHHOME, else HOME, else /tmp. Later tests write one way and read
// another, through the calls and the file system or from two processes, so the stored form and the
// locking are exercised along with the return codes. The size argument goes in as capacity and
// comes back as length, so it is set again between queries.
TEST(Registry, HomeFollowsTheEnvironment) {
  {
    tu::ScopedEnv a("RAVOTHHOME", "/some/where/");
    tu::ScopedEnv b("HOME", "/home/x");
    EXPECT_EQ(RegistryHome(), "/some/where/.corvanthel");
  }
  {
    tu::ScopedEnv a("RAVOTHHOME", nullptr);
    tu::ScopedEnv b("HOME", "/home/x");
    EXPECT_EQ(RegistryHome(), "/home/x/.corvanthel");
  }
  {
    tu::ScopedEnv a("RAVOTHHOME", nullptr);
    tu::ScopedEnv b("HOME", nullptr);
    EXPECT_EQ(RegistryHome(), "/tmp/.corvanthel");
  }
}

TEST(Registry, MissingTreeOrKeyIsAnError) {
  tu::ScopedRegistryHome home; // the tree does not exist yet
  // A non-null start value proves that the failing open itself stores null in the handle.
  HKEY k = reinterpret_cast<HKEY>(1);
  EXPECT_NE(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Corvanthel\\Pelmar", 0, 0, &k),
            ERROR_SUCCESS);
  EXPECT_EQ(k, nullptr);
  BYTE buf[8];
  DWORD size = sizeof buf;
  EXPECT_NE(RegQueryValueEx(HKEY_LOCAL_MACHINE, "CPUCHECK", nullptr, nullptr, buf, &size),
            ERROR_SUCCESS);
  EXPECT_NE(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "x", 0, 0, nullptr), ERROR_SUCCESS);
}

TEST(Registry, KeysAreFoldersAndValuesAreFiles) {
  tu::ScopedRegistryHome home;
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Corvanthel\\Pelmar", &k), ERROR_SUCCESS);
  DWORD v = 0xC0FFEE;
  ASSERT_EQ(RegSetValueEx(k, "MAXREADTRIES", 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4),
            ERROR_SUCCESS);
  const char text[] = "/mnt/cdrom";
  // sizeof counts the terminating NUL, so 11 bytes are stored for the 10 characters, and the query
  // below must report 11 as well.
  ASSERT_EQ(RegSetValueEx(k, "CDROMFOLDER", 0, REG_SZ, reinterpret_cast<const BYTE *>(text),
                          sizeof text),
            ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  EXPECT_NE(RegCloseKey(k), ERROR_SUCCESS); // closed twice

  // Each backslash in the key name becomes a folder level under the root key's own folder.
  std::string folder = home.tree() + "/HKEY_LOCAL_MACHINE/Software/Corvanthel/Pelmar";
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(tu::ReadFile(folder + "/MAXREADTRIES").empty());
  EXPECT_FALSE(tu::ReadFile(folder + "/CDROMFOLDER").empty());

  // Opened again the way disc access does it.
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Corvanthel\\Pelmar", 0, 0, &k),
            ERROR_SUCCESS);
  BYTE buf[32];
  DWORD size = sizeof buf, type = 0;
  ASSERT_EQ(RegQueryValueEx(k, "CDROMFOLDER", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, sizeof text); // with its NUL
  EXPECT_STREQ(reinterpret_cast<char *>(buf), text);
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueEx(k, "MAXREADTRIES", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(size, 4u);
  DWORD back;
  memcpy(&back, buf, 4);
  EXPECT_EQ(back, v);
  // A capacity too small for the text is refused, and nothing is copied.
  memset(buf, 0x55, sizeof buf);
  // The capacity of 5 is below the 11 bytes needed. The call fails but still reports 11, so a
  // caller can learn the size to allocate.
  size = 5;
  EXPECT_NE(RegQueryValueEx(k, "CDROMFOLDER", nullptr, nullptr, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, sizeof text);
  EXPECT_EQ(buf[0], 0x55);
  // Missing value.
  size = sizeof buf;
  EXPECT_EQ(RegQueryValueEx(k, "NOPE", nullptr, nullptr, buf, &size), ERROR_FILE_NOT_FOUND);
  // Subkey opened from an opened key.
  HKEY sub = nullptr;
  // Opening never creates: the child key exists only after the RegCreateKeyEx that follows.
  EXPECT_NE(RegOpenKeyEx(k, "Child", 0, 0, &sub), ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyEx(k, "Child", &sub), ERROR_SUCCESS);
  RegCloseKey(sub);
  ASSERT_EQ(RegOpenKeyEx(k, "Child", 0, 0, &sub), ERROR_SUCCESS);
  RegCloseKey(sub);
  RegCloseKey(k);
}

TEST(Registry, HandWrittenValueIsText) {
  tu::ScopedRegistryHome home;
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software/Corvanthel/Pelmar", &k), ERROR_SUCCESS);
  std::string f = home.tree() + "/HKEY_LOCAL_MACHINE/Software/Corvanthel/Pelmar/CDROMDEVICE";
  // The file has no type line, so it reads back as REG_SZ. Its newline is dropped and a NUL added,
  // which is why the size is again 9: 8 characters plus the NUL.
  ASSERT_TRUE(tu::WriteFile(f, "/dev/sr0\n", 9));
  BYTE buf[32];
  DWORD size = sizeof buf, type = 0;
  ASSERT_EQ(RegQueryValueEx(k, "CDROMDEVICE", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_STREQ(reinterpret_cast<char *>(buf), "/dev/sr0");
  EXPECT_EQ(size, 9u);
  RegCloseKey(k);
}

TEST(Registry, BadKeysAndNamesAreRefused) {
  tu::ScopedRegistryHome home;
  HKEY k = nullptr;
  // A handle value that no call returned must be refused by every function that takes one.
  HKEY bogus = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x4321));
  EXPECT_NE(RegOpenKeyEx(bogus, "a", 0, 0, &k), ERROR_SUCCESS);
  EXPECT_NE(RegCreateKeyEx(nullptr, "a", &k), ERROR_SUCCESS);
  BYTE buf[4];
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueEx(bogus, "a", nullptr, nullptr, buf, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegSetValueEx(bogus, "a", 0, REG_DWORD, buf, 4), ERROR_INVALID_HANDLE);
  EXPECT_NE(RegCloseKey(bogus), ERROR_SUCCESS);
  EXPECT_NE(RegCloseKey(nullptr), ERROR_SUCCESS);
  // Nothing leaves the tree.
  EXPECT_NE(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "..\\..\\escape", &k), ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software", &k), ERROR_SUCCESS);
  DWORD v = 1;
  // A value name is a single file name, so a separator or ".." in it is refused; otherwise the
  // write would land outside the key's folder.
  EXPECT_NE(RegSetValueEx(k, "../x", 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4), ERROR_SUCCESS);
  EXPECT_NE(RegSetValueEx(k, "..", 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4), ERROR_SUCCESS);
  // A REG_DWORD must come with exactly its 4 bytes; a length of 2 or null data is an error.
  EXPECT_NE(RegSetValueEx(k, "a", 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 2), ERROR_SUCCESS);
  EXPECT_NE(RegSetValueEx(k, "a", 0, REG_DWORD, nullptr, 4), ERROR_SUCCESS);
  // A corrupt number is not a value.
  ASSERT_TRUE(tu::WriteFile(home.tree() + "/HKEY_LOCAL_MACHINE/Software/bad", "REG_DWORD\nxyz\n", 14));
  size = 4;
  EXPECT_NE(RegQueryValueEx(k, "bad", nullptr, nullptr, buf, &size), ERROR_SUCCESS);
  RegCloseKey(k);
  struct stat st;
  // Two steps up from the HKEY_LOCAL_MACHINE folder lead out of the tree, so this is where the
  // refused key would have appeared.
  EXPECT_NE(stat((home.path() + "/escape").c_str(), &st), 0);
}

TEST(Registry, ValueSeenByAnotherProcess) {
  tu::ScopedRegistryHome home;
  // The exit codes separate the failures: 1 when the key can't be created, 2 when the value can't
  // be written. The parent reads only after the child has finished, so the number can reach it
  // only through the stored files.
  auto writer = [](void *) -> int {
    HKEY k = nullptr;
    if (RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Corvanthel\\Pelmar", &k) != ERROR_SUCCESS)
      return 1;
    DWORD v = 424242;
    LONG rc = RegSetValueEx(k, "FromChild", 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4);
    RegCloseKey(k);
    return rc == ERROR_SUCCESS ? 0 : 2;
  };
  ASSERT_EQ(tu::RunInChild(writer, nullptr), 0);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Corvanthel\\Pelmar", 0, 0, &k),
            ERROR_SUCCESS);
  DWORD v = 0, size = 4;
  EXPECT_EQ(RegQueryValueEx(k, "FromChild", nullptr, nullptr, reinterpret_cast<BYTE *>(&v), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(v, 424242u);
  RegCloseKey(k);
}

// Rewrites one value 400 times, alternating 3000 'a' and 5000 'b'. Length and letter change
// together, so a read that mixes two writes matches neither string. Also run once before the fork,
// so that the reader's open and first query can't fail for lack of a value.
int RewriteManyTimes(void *) {
  HKEY k = nullptr;
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Corvanthel\\Pelmar", &k) != ERROR_SUCCESS)
    return 1;
  std::string a(3000, 'a'), b(5000, 'b');
  for (int i = 0; i < 400; ++i) {
    const std::string &s = (i & 1) ? b : a;
    if (RegSetValueEx(k, "Busy", 0, REG_SZ, reinterpret_cast<const BYTE *>(s.c_str()),
                      static_cast<DWORD>(s.size() + 1)) != ERROR_SUCCESS)
      return 2;
  }
  RegCloseKey(k);
  return 0;
}

TEST(Registry, ReadersNeverSeeAHalfWrittenValue) {
  tu::ScopedRegistryHome home;
  ASSERT_EQ(RewriteManyTimes(nullptr), 0); // the value exists before the race
  // The writer runs in a second process; the file locks keep every read whole.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // _exit ends the child without running the destructors and exit handlers it inherited from the
  // test process.
  if (pid == 0) _exit(RewriteManyTimes(nullptr));
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Corvanthel\\Pelmar", 0, 0, &k),
            ERROR_SUCCESS);
  // Larger than the longest value, 5001 bytes with its NUL, so a failed query can't be blamed on
  // capacity.
  std::vector<char> buf(8000);
  int whole = 0;
  for (int i = 0; i < 400; ++i) {
    DWORD size = static_cast<DWORD>(buf.size());
    ASSERT_EQ(RegQueryValueEx(k, "Busy", nullptr, nullptr, reinterpret_cast<BYTE *>(buf.data()),
                              &size),
              ERROR_SUCCESS);
    std::string got(buf.data());
    ASSERT_TRUE(got == std::string(3000, 'a') || got == std::string(5000, 'b'))
        << "torn read of " << got.size() << " bytes";
    ++whole;
  }
  RegCloseKey(k);
  int st = 0;
  waitpid(pid, &st, 0);
  // The writer must also have finished cleanly: a failed write in the child gives exit status 2
  // and fails the test here.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(whole, 400);
}

} // namespace
