// judge: wine
// The DLL as Windows sees it: its export and import tables, read by the
// cross toolchain's objdump, and its answers under wine in a 32-bit prefix
// whose registry the test sets.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "tests/support/testutil.h"

namespace {

// BRASTEL_BINARY_DIR must be a string literal supplied by the build, and the DLL and its host must
// already be built there.
const std::string kDir = std::string(BRASTEL_BINARY_DIR) + "/vandrel";
const std::string kDll = kDir + "/vandrel.dll";
const std::string kHost = kDir + "/vandrel_host.exe";

TEST(VandrelDll, ExportsVandrelAtOrdinalOneAndImportsOnlyItsCalls) {
  REQUIRE_TOOL("i686-w64-mingw32-objdump");
  std::string out;
  ASSERT_EQ(tu::Run("i686-w64-mingw32-objdump -p " + tu::Q(kDll), &out), 0) << out;
  EXPECT_NE(out.find("file format pei-i386"), std::string::npos) << "not a 32-bit PE";
  EXPECT_NE(out.find("Ordinal Base \t\t\t1"), std::string::npos) << out;
  EXPECT_NE(out.find("[   0] +base[   1]"), std::string::npos) << out;
  // The newline ends the name, so a longer name that starts with vandrel does not match.
  EXPECT_NE(out.find("[   0] vandrel\n"), std::string::npos) << out;
  size_t exports = 0;
  for (size_t p = out.find("+base["); p != std::string::npos; p = out.find("+base[", p + 1))
    ++exports;
  EXPECT_EQ(exports, 1u) << "exactly one export";

  std::set<std::string> dlls, names;
  std::istringstream in(out);
  std::string line;
  bool in_imports = false;
  while (std::getline(in, line)) {
    auto p = line.find("DLL Name: ");
    if (p != std::string::npos) {
      dlls.insert(line.substr(p + 10));
      in_imports = true;
      continue;
    }
    if (in_imports) {
      std::istringstream f(line);
      std::string vma, hint, name;
      // Import rows start with a tab and hold an address, a hint and a name. The column heading
      // has Member-Name as its third word and is skipped. A blank line keeps the state, and other
      // unindented text ends the import list.
      if (line.size() > 1 && line[0] == '\t' && (f >> vma >> hint >> name) && name != "Member-Name")
        names.insert(name);
      else if (line.empty() || line[0] != '\t')
        in_imports = line.empty() ? in_imports : false;
    }
  }
  EXPECT_EQ(dlls, (std::set<std::string>{"ADVAPI32.dll", "KERNEL32.dll", "USER32.dll"}))
      << "the DLL must carry its run-time library";
  // The sets must be equal, so a newly linked import fails the test as surely as a missing one,
  // while order and repeats do not matter.
  EXPECT_EQ(names, (std::set<std::string>{"GetModuleHandleA", "GetProcAddress", "GetVersion",
                                          "GetSystemInfo", "lstrlenA", "GetSystemMetrics",
                                          "RegOpenKeyExA", "RegQueryValueExA", "RegCloseKey"}));
}

class VandrelWine : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new tu::TempDir();
    // This goes in front of shell commands, hence the trailing space. The private prefix gives the
    // suite its own registry.
    env_ = "WINEPREFIX=" + tu::Q(dir_->file("prefix")) + " WINEARCH=win32 WINEDEBUG=-all ";
  }
  static void TearDownTestSuite() {
    // The server of this prefix is stopped before the directory object is destroyed, so that it
    // does not outlive its files.
    tu::Run(env_ + "wineserver -k");
    delete dir_;
    dir_ = nullptr;
  }
  // A failing command does not fail the test here: its exit code and both output streams come back
  // as text for the caller to search.
  static std::string Wine(const std::string &args) {
    std::string out;
    int rc = tu::Run(env_ + "wine " + args + " 2>&1", &out);
    return "rc=" + std::to_string(rc) + " " + out;
  }
  static tu::TempDir *dir_;
  static std::string env_;
};
tu::TempDir *VandrelWine::dir_;
std::string VandrelWine::env_;

// The steps share one registry and depend on their order: key missing, Installed 1, Installed 0,
// key deleted.
TEST_F(VandrelWine, AnswersFromTheMediaCenterKey) {
  REQUIRE_TOOL("wine");
  REQUIRE_TOOL("wineserver");
  const std::string key = "'HKLM\\System\\WPA\\MediaCenter'";
  const std::string probe = tu::Q(kHost) + " " + tu::Q(kDll);
  // Missing key first, on the fresh prefix.
  EXPECT_NE(Wine(probe).find("vandrel=0"), std::string::npos) << Wine(probe);
  Wine("reg add " + key + " /v Installed /t REG_DWORD /d 1 /f");
  std::string one = Wine(probe);
  EXPECT_NE(one.find("vandrel=1"), std::string::npos) << one;
  Wine("reg add " + key + " /v Installed /t REG_DWORD /d 0 /f");
  std::string zero = Wine(probe);
  EXPECT_NE(zero.find("vandrel=0"), std::string::npos) << zero;
  Wine("reg delete " + key + " /f");
  std::string gone = Wine(probe);
  EXPECT_NE(gone.find("vandrel=0"), std::string::npos) << gone;
}

} // namespace
