// 32-bit settings over the registry emulation.
#include "LIBLINUX/registry.h"
#include "platform/settings.h"
#include "tests/support/testutil.h"

#include <gtest/gtest.h>

namespace {

// Checks where 32-bit settings are stored and in which order the places are searched.
// SaveDWORDSetting and LoadDWORDSetting work on the product key, while the Get and Set calls first
// look to the component key named by this environment variable, when it is set. Without it, Get
// tries the user root before the machine root. Every test works in a temporary registry home, and
// most clear the variable so that an inherited value cannot redirect them.
const char kComponentVar[] = "__@@0C025CFF_37A9_4908_9323_15FA0E0D5E06_4";

TEST(Settings, DefaultWhenMissing) {
  tu::ScopedRegistryHome home;
  tu::ScopedEnv comp(kComponentVar, nullptr);
  EXPECT_EQ(GetSettingDWORD("CPUCHECK", 0x1234), 0x1234u);
  // A third argument of 1 limits the search to the machine root.
  EXPECT_EQ(GetSettingDWORD("CPUCHECK", 7, 1), 7u);
  EXPECT_EQ(LoadDWORDSetting("TamrickTunerCountry", 99), 99u);
  // A null or empty name is not an error when reading: the default comes back. Writing under a
  // null name reports -1.
  EXPECT_EQ(GetSettingDWORD(nullptr, 5), 5u);
  EXPECT_EQ(LoadDWORDSetting("", 6), 6u);
  EXPECT_EQ(SetSettingDWORD(nullptr, 1), -1);
}

TEST(Settings, SaveAndLoadUnderTheProductKey) {
  tu::ScopedRegistryHome home;
  tu::ScopedEnv comp(kComponentVar, nullptr);
  // The largest value must come back whole, not be taken for a failure or a missing entry.
  SaveDWORDSetting("TamrickLastChannel", 0xFFFFFFFFu);
  EXPECT_EQ(LoadDWORDSetting("TamrickLastChannel", 0), 0xFFFFFFFFu);
  SaveDWORDSetting("TamrickLastChannel", 12);
  EXPECT_EQ(LoadDWORDSetting("TamrickLastChannel", 0), 12u);
  EXPECT_EQ(GetSettingDWORD("TamrickLastChannel", 0), 12u);
  EXPECT_EQ(GetSettingDWORD("TamrickLastChannel", 0, 1), 12u);
  // Where it lives: the product key of the machine root.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Corvanthel\\Pelmar", 0, 0, &k),
            ERROR_SUCCESS);
  // The size goes in as the room available, 4 bytes for a DWORD.
  DWORD v = 0, size = 4;
  EXPECT_EQ(RegQueryValueEx(k, "TamrickLastChannel", nullptr, nullptr, reinterpret_cast<BYTE *>(&v),
                            &size),
            ERROR_SUCCESS);
  EXPECT_EQ(v, 12u);
  RegCloseKey(k);

  EXPECT_EQ(SetSettingDWORD("MAXREADTRIES", 9), 0);
  EXPECT_EQ(GetSettingDWORD("MAXREADTRIES", 3), 9u);
  EXPECT_EQ(LoadDWORDSetting("MAXREADTRIES", 3), 9u);
}

TEST(Settings, UserRootComesFirstUnlessMachineOnly) {
  tu::ScopedRegistryHome home;
  tu::ScopedEnv comp(kComponentVar, nullptr);
  SaveDWORDSetting("VOLUME", 1);
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Corvanthel\\Pelmar", &k), ERROR_SUCCESS);
  // The two roots hold different numbers, 2 for the user and 1 for the machine, so the result
  // tells which one answered.
  DWORD v = 2;
  RegSetValueEx(k, "VOLUME", 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4);
  RegCloseKey(k);
  EXPECT_EQ(GetSettingDWORD("VOLUME", 0), 2u);
  EXPECT_EQ(GetSettingDWORD("VOLUME", 0, 1), 1u);
}

TEST(Settings, ComponentRootIsSearchedFirst) {
  tu::ScopedRegistryHome home;
  SaveDWORDSetting("SPICN", 1);
  {
    tu::ScopedEnv comp(kComponentVar, "Software\\Corvanthel\\Component4");
    EXPECT_EQ(GetSettingDWORD("SPICN", 0), 1u); // falls through to the product key
    // With the variable set, the write goes to the component key and hides the product key's 1
    // from Get without changing it.
    EXPECT_EQ(SetSettingDWORD("SPICN", 5), 0);
    EXPECT_EQ(GetSettingDWORD("SPICN", 0), 5u);
    EXPECT_EQ(LoadDWORDSetting("SPICN", 0), 1u); // the product key is unchanged
  }
  EXPECT_EQ(GetSettingDWORD("SPICN", 0), 1u);
}

TEST(Settings, HandWrittenNumberIsRead) {
  tu::ScopedRegistryHome home;
  tu::ScopedEnv comp(kComponentVar, nullptr);
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Corvanthel\\Pelmar", &k), ERROR_SUCCESS);
  // The key is created only so that a value file can be placed in it by hand.
  RegCloseKey(k);
  std::string f = home.tree() + "/HKEY_LOCAL_MACHINE/Software/Corvanthel/Pelmar/CPUCHECK";
  // Four bytes of text, the newline included and no terminating zero; the reader must accept the
  // hexadecimal prefix and ignore the line end.
  ASSERT_TRUE(tu::WriteFile(f, "0x8\n", 4));
  EXPECT_EQ(GetSettingDWORD("CPUCHECK", 0), 8u);
}

// Runs in a child process. Its exit code is the only result the parent sees, so a failed write
// gives 3.
int WriteSetting(void *) {
  SaveDWORDSetting("TamrickRadioLastChannel", 31337);
  return SetSettingDWORD("L21BGPERCENT", 55) == 0 ? 0 : 3;
}

struct ReadResult {
  uint32_t a, b;
};

TEST(Settings, WrittenByOneProcessReadByAnother) {
  tu::ScopedRegistryHome home;
  tu::ScopedEnv comp(kComponentVar, nullptr);
  // The child writes; this process reads.
  ASSERT_EQ(tu::RunInChild(WriteSetting, nullptr), 0);
  EXPECT_EQ(LoadDWORDSetting("TamrickRadioLastChannel", 0), 31337u);
  EXPECT_EQ(GetSettingDWORD("L21BGPERCENT", 0), 55u);
  // And the other way round: this process writes, a child reads.
  SaveDWORDSetting("L21FGPERCENT", 77);
  // Captures nothing, so it converts to the plain function pointer that the child runner takes.
  auto reader = [](void *) -> int { return LoadDWORDSetting("L21FGPERCENT", 0) == 77 ? 0 : 4; };
  EXPECT_EQ(tu::RunInChild(reader, nullptr), 0);
  // A child with another home sees nothing.
  auto other = [](void *) -> int {
    tu::TempDir d;
    // Changes the environment of the child only; the parent keeps its own home.
    setenv("RAVOTHHOME", d.path().c_str(), 1);
    // The default 1 must come back; finding the parent's 77 would end the child with 5.
    return LoadDWORDSetting("L21FGPERCENT", 1) == 1 ? 0 : 5;
  };
  EXPECT_EQ(tu::RunInChild(other, nullptr), 0);
}

} // namespace
