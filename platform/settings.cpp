// 32-bit settings kept in the registry emulation.
#include "platform/settings.h"

#include "LIBLINUX/registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kProductKey[] = "Software\\Corvanthel\\Pelmar";
const int kComponent = 4;

// Key paths searched for a setting, first match wins: the component's own
// root when the process names one, then the product key.
std::vector<std::string> SettingsRoots() {
  std::vector<std::string> roots;
  char var[64];
  // The component number is part of the variable's name. An unset or empty variable adds no root,
  // which leaves the product key as the first one.
  snprintf(var, sizeof var, "__@@0C025CFF_37A9_4908_9323_15FA0E0D5E06_%d", kComponent);
  const char *comp = getenv(var);
  if (comp && *comp) roots.push_back(comp);
  roots.push_back(kProductKey);
  return roots;
}

bool QueryDWORD(HKEY root, const std::string &path, const char *name, uint32_t *out) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(root, path.c_str(), 0, 0, &key) != ERROR_SUCCESS) return false;
  BYTE buf[64];
  // One byte is held back so that text filling the buffer still has room for its terminator.
  DWORD size = sizeof buf - 1;
  DWORD type = REG_NONE;
  LONG rc = RegQueryValueEx(key, name, nullptr, &type, buf, &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return false;
  if (type == REG_DWORD && size == 4) {
    memcpy(out, buf, 4);
    return true;
  }
  if (type == REG_SZ) {
    // A value written by hand as text.
    buf[size < sizeof buf ? size : sizeof buf - 1] = 0;
    char *end = nullptr;
    // Base 0 takes the radix from the prefix: "16" and "0x10" both give 16, while "010" gives 8.
    unsigned long long v = strtoull(reinterpret_cast<char *>(buf), &end, 0);
    // Text without a leading number is refused, and so is a value beyond 32 bits. "-1" wraps to
    // the largest 64-bit number and fails the same test.
    if (end == reinterpret_cast<char *>(buf) || v > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(v);
    return true;
  }
  return false;
}

bool StoreDWORD(HKEY root, const std::string &path, const char *name, uint32_t value) {
  HKEY key = nullptr;
  if (RegCreateKeyEx(root, path.c_str(), &key) != ERROR_SUCCESS) return false;
  DWORD v = value;
  LONG rc = RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), 4);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

} // namespace

uint32_t GetSettingDWORD(const char *name, uint32_t def, int machine_only) {
  if (!name || !*name) return def;
  // The root outranks the hive: a machine value under the component's root wins over a user value
  // under the product key. Within one root the user's value comes first, unless machine_only skips
  // it.
  for (const std::string &root : SettingsRoots()) {
    uint32_t v;
    if (!machine_only && QueryDWORD(HKEY_CURRENT_USER, root, name, &v)) return v;
    if (QueryDWORD(HKEY_LOCAL_MACHINE, root, name, &v)) return v;
  }
  return def;
}

// Writes to the machine hive under the first root only, so the value lands where GetSettingDWORD
// looks first when machine_only is set. The unnamed third argument has no effect.
int SetSettingDWORD(const char *name, uint32_t value, int) {
  if (!name || !*name) return -1;
  return StoreDWORD(HKEY_LOCAL_MACHINE, SettingsRoots().front(), name, value) ? 0 : -1;
}

// Reads the product key of the machine hive alone; neither the component's root nor a user value
// can override it. SaveDWORDSetting writes to the same place.
uint32_t LoadDWORDSetting(const char *name, uint32_t def) {
  uint32_t v;
  if (name && *name && QueryDWORD(HKEY_LOCAL_MACHINE, kProductKey, name, &v)) return v;
  return def;
}

void SaveDWORDSetting(const char *name, uint32_t value) {
  if (name && *name) StoreDWORD(HKEY_LOCAL_MACHINE, kProductKey, name, value);
}
