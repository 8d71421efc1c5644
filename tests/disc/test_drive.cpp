// The drive object's settings: registry values, environment, defaults, the
// device it opens and what an unanswered INQUIRY makes of it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "LIBLINUX/registry.h"
#include "disc/lncdrom.h"
#include "platform/settings.h"
#include "tests/disc/disc_fixtures.h"

namespace {

// The ASSERT macros need a function returning void, and a failure here ends only this helper, not
// the test that called it. The stored size includes the NUL, which counts towards the length limit
// tested below.
void SetText(const char *name, const std::string &value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Corvanthel\\Pelmar", &k), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueEx(k, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                          DWORD(value.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

// Declared first in a test, it gives a registry of the test's own and unsets both variables, so
// nothing from the machine running the tests reaches the constructor. It is also destroyed last.
struct Env {
  tu::ScopedRegistryHome home;
  tu::ScopedEnv folder{"CDROMFOLDER", nullptr};
  tu::ScopedEnv device{"CDROMDEVICE", nullptr};
};

TEST(DriveObject, DefaultsWithoutSettings) {
  Env env;
  tu::MmcDrive sim;
  // The simulated drive takes the default device path, so an object without any settings finds it.
  sim.path = "/dev/cdrom";
  tu::MmcDriveInstall install(sim);
  {
    // Lives in its own block so that the destructor has run before the last check.
    LnCdrom cd;
    EXPECT_STREQ(cd.GetFolder(), "/mnt/cdrom");
    EXPECT_STREQ(cd.GetDevice(), "/dev/cdrom");
    ASSERT_EQ(sim.opened.size(), 1u);
    EXPECT_EQ(sim.opened[0], "/dev/cdrom");
    EXPECT_EQ(cd.GetMode(), 1);
    EXPECT_TRUE(sim.is_open());
    EXPECT_EQ(LnCdrom::MaxReadTries(), 3u);
  }
  EXPECT_FALSE(sim.is_open()); // the destructor closes it
}

TEST(DriveObject, RegistryValues) {
  Env env;
  SetText("CDROMFOLDER", "/media/dvd");
  SetText("CDROMDEVICE", "/dev/sim-sr0");
  tu::MmcDrive sim;
  tu::MmcDriveInstall install(sim);
  LnCdrom cd;
  EXPECT_STREQ(cd.GetFolder(), "/media/dvd");
  EXPECT_STREQ(cd.GetDevice(), "/dev/sim-sr0");
  EXPECT_EQ(cd.GetMode(), 1);
}

TEST(DriveObject, RegistryTextTooLongKeepsTheDefault) {
  Env env;
  SetText("CDROMFOLDER", std::string(32, 'f'));  // 33 bytes with its NUL
  SetText("CDROMDEVICE", "/dev/" + std::string(26, 'd')); // 31 characters fit
  tu::MmcDrive sim;
  tu::MmcDriveInstall install(sim);
  LnCdrom cd;
  EXPECT_STREQ(cd.GetFolder(), "/mnt/cdrom");
  EXPECT_EQ(std::string(cd.GetDevice()), "/dev/" + std::string(26, 'd'));
  // The 31-character device name is kept, but the simulated drive answers at another path, so the
  // object ends in mode 2.
  EXPECT_EQ(cd.GetMode(), 2);
}

TEST(DriveObject, EnvironmentFolderMeansFolderModeAndNoDevice) {
  Env env;
  tu::MmcDrive sim;
  tu::MmcDriveInstall install(sim);
  tu::ScopedEnv f("CDROMFOLDER", ("/srv/" + std::string(40, 'x')).c_str());
  // A usable device is offered as well, to show that the folder variable takes precedence.
  tu::ScopedEnv d("CDROMDEVICE", sim.path.c_str());
  LnCdrom cd;
  EXPECT_EQ(cd.GetMode(), 2);
  // 45 characters are cut to 31, "/srv/" and 26 more. A registry text that is too long is dropped
  // as a whole instead.
  EXPECT_EQ(std::string(cd.GetFolder()), ("/srv/" + std::string(26, 'x')));
  EXPECT_TRUE(sim.opened.empty());
  EXPECT_EQ(cd.GetFd(), -1);
  EXPECT_EQ(cd.GetFileStart("/VIDEO_TS/VIDEO_TS.IFO"), -1);
  int32_t s = 0, z = 0;
  EXPECT_EQ(cd.FindFile("/VIDEO_TS/VIDEO_TS.IFO", &s, &z), 0);
  EXPECT_EQ(cd.Inquiry('D'), 0);
}

TEST(DriveObject, EnvironmentDeviceReplacesTheSetting) {
  Env env;
  SetText("CDROMDEVICE", "/dev/other");
  tu::MmcDrive sim;
  tu::MmcDriveInstall install(sim);
  tu::ScopedEnv d("CDROMDEVICE", sim.path.c_str());
  LnCdrom cd;
  EXPECT_STREQ(cd.GetDevice(), "/dev/sim-sr0");
  EXPECT_EQ(cd.GetMode(), 1);
}

TEST(DriveObject, UnansweredInquiryOrFailedOpenGivesModeTwo) {
  Env env;
  tu::MmcDrive sim;
  tu::MmcDriveInstall install(sim);
  tu::ScopedEnv d("CDROMDEVICE", sim.path.c_str());
  sim.answer_inquiry = false;
  {
    LnCdrom cd;
    EXPECT_EQ(cd.GetMode(), 2);
    // A drive that opens but leaves INQUIRY unanswered keeps its descriptor; only a failed open
    // gives -1.
    EXPECT_GE(cd.GetFd(), 0);
  }
  sim.answer_inquiry = true;
  sim.open_fails = true;
  LnCdrom cd;
  EXPECT_EQ(cd.GetMode(), 2);
  EXPECT_EQ(cd.GetFd(), -1);
  uint8_t buf[2048];
  EXPECT_EQ(cd.ReadSectorsRaw(0, buf, 1, 0), 0);
  EXPECT_EQ(cd.GetDriveStatus('D'), 0);
  EXPECT_EQ(cd.GetDiscType("D"), DISC_TYPE_UNKNOWN); // folder mode, no such folder
}

class MaxReadTries : public ::testing::TestWithParam<std::pair<uint32_t, uint32_t>> {};

TEST_P(MaxReadTries, ReadAtEveryConstruction) {
  Env env;
  tu::MmcDrive sim;
  tu::MmcDriveInstall install(sim);
  // The limit is static but read by the constructor, so the setting has to be stored before the
  // object is made.
  ASSERT_EQ(SetSettingDWORD("MAXREADTRIES", GetParam().first), 0);
  LnCdrom cd;
  EXPECT_EQ(LnCdrom::MaxReadTries(), GetParam().second);
}

// A runaway value is held to 64 attempts.
INSTANTIATE_TEST_SUITE_P(Disc, MaxReadTries,
                         ::testing::Values(std::make_pair(0u, 0u), std::make_pair(7u, 7u),
                                           std::make_pair(64u, 64u), std::make_pair(0xFFFFFFFFu, 64u)));

TEST(Buffers, ResizeKeepsOnlyAtTheSameSize) {
  LnBuffer<uint8_t> b;
  EXPECT_EQ(b.size(), 0u);
  ASSERT_TRUE(b.Resize(4096));
  memset(b.data(), 0xAB, 4096);
  ASSERT_TRUE(b.Resize(4096));
  // Resizing to the same size keeps the contents, so the caller must not expect zeros.
  EXPECT_EQ(b[4095], 0xAB);
  ASSERT_TRUE(b.Resize(2048));
  EXPECT_EQ(b.size(), 2048u);
  // Any other size, even a smaller one, starts from zeros and loses the old bytes.
  EXPECT_EQ(b[0], 0);
  ASSERT_TRUE(b.Resize(0));
  // Size 0 counts as success and leaves a null pointer.
  EXPECT_EQ(b.data(), nullptr);
  LnBuffer<uint32_t> w;
  ASSERT_TRUE(w.Resize(3));
  // The size is in elements, not bytes.
  EXPECT_EQ(w.size(), 3u);
}

} // namespace

namespace {
// Disc access is offered to hosts that link the classes; the shared library
// hands none of it out.
TEST(DriveObject, SharedLibraryExportsNoDiscSymbol) {
  // nm lists the dynamic symbols the library defines. C++ mangling leaves class names readable
  // inside them, so a plain text search finds any member of these classes.
  std::string out;
  ASSERT_EQ(tu::Run("nm -D --defined-only " + tu::Q(std::string(BRASTEL_BINARY_DIR) + "/libbrastel.so"), &out), 0)
      << out;
  for (const char *name : {"LnCdrom", "LnAtapi", "LnScsiGeneric", "LnVatReader"})
    EXPECT_EQ(out.find(name), std::string::npos) << name;
}
} // namespace
