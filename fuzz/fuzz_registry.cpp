// Registry value files as anyone may write them by hand: the input becomes a
// value file under a private registry home, and is read back as a text,
// binary or DWORD value at every buffer size, and as a setting.
#include "LIBLINUX/registry.h"
#include "fuzz/fuzzinput.h"
#include "platform/settings.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string g_folder;
std::string g_home;

void RemoveHome() {
  std::error_code ec;
  std::filesystem::remove_all(g_home, ec);
}

void Once() {
  if (!g_folder.empty()) return;
  // Every input is a file written, truncated and read back several times: on
  // a disk filesystem the truncation flushes it, and that cost far more than
  // the parsing, so the home lives in memory where the host has it.
  char shm[] = "/dev/shm/brastel-fuzz-registry-XXXXXX";
  char tmp[] = "/tmp/brastel-fuzz-registry-XXXXXX";
  const char *home = mkdtemp(shm);
  if (!home) home = mkdtemp(tmp);
  if (!home) std::abort();
  g_home = home;
  std::atexit(RemoveHome);
  setenv("RAVOTHHOME", home, 1);
  HKEY key = nullptr;
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Corvanthel\\Pelmar", &key) != ERROR_SUCCESS)
    std::abort();
  RegCloseKey(key);
  g_folder = RegistryKeyFolder(HKEY_LOCAL_MACHINE, "Software\\Corvanthel\\Pelmar");
  if (g_folder.empty()) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Once();
  const std::string path = g_folder + "/FUZZVALUE";
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Corvanthel\\Pelmar", 0, 0, &key) != ERROR_SUCCESS)
    std::abort();
  DWORD type = 0, need = 0;
  LONG r = RegQueryValueEx(key, "FUZZVALUE", nullptr, &type, nullptr, &need);
  if (r == ERROR_SUCCESS || r == ERROR_MORE_DATA) {
    const DWORD sizes[] = {0, 1, 3, 4, 5, need > 0 ? need - 1 : 0, need, need + 1};
    for (DWORD cap : sizes) {
      if (cap > (1u << 20)) continue;
      std::vector<BYTE> buf(cap ? cap : 1); // exact size (one byte for none)
      DWORD n = cap;
      r = RegQueryValueEx(key, "FUZZVALUE", nullptr, &type, buf.data(), &n);
      if (r == ERROR_SUCCESS && n > cap) __builtin_trap(); // wrote past the buffer
    }
  }
  RegCloseKey(key);
  (void)LoadDWORDSetting("FUZZVALUE", 7);
  (void)GetSettingDWORD("FUZZVALUE", 7);
  return 0;
}
