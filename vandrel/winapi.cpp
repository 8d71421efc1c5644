// IWinApi over the real Windows calls. The two calls that older systems
// lack are looked up at run time, so the DLL loads everywhere.
#include <windows.h>

#include "vandrel/winapi.h"

namespace winedition {
namespace {

// WINAPI must stay in these types: on 32-bit x86 it selects stdcall, and a call through a pointer
// with another convention would unbalance the stack.
typedef BOOL(WINAPI *GetVersionExFn)(LPOSVERSIONINFOA);
typedef void(WINAPI *GetNativeSystemInfoFn)(LPSYSTEM_INFO);

// GetModuleHandleA adds no reference to the module, so there is nothing to release afterwards.
HMODULE Kernel32() { return GetModuleHandleA("KERNEL32.DLL"); }

// Looks the function up afresh on each call, so no pointer is cached and no initialisation order
// matters.
GetVersionExFn VersionEx() {
  HMODULE k = Kernel32();
  return k ? reinterpret_cast<GetVersionExFn>(
                 reinterpret_cast<void *>(GetProcAddress(k, "GetVersionExA")))
           : nullptr;
}

GetNativeSystemInfoFn NativeInfo() {
  HMODULE k = Kernel32();
  return k ? reinterpret_cast<GetNativeSystemInfoFn>(
                 reinterpret_cast<void *>(GetProcAddress(k, "GetNativeSystemInfo")))
           : nullptr;
}

// The volatile writes keep the compiler from turning the loop into a call to memset, which a DLL
// without the C run-time could not link.
void ZeroBytes(void *p, size_t n) {
  volatile unsigned char *b = static_cast<volatile unsigned char *>(p);
  for (size_t i = 0; i < n; ++i)
    b[i] = 0;
}

// Both arrays must hold 128 bytes, since the loop does not stop at the terminator. The last byte
// is then forced to NUL.
void CopyCSD(char *dst, const char *src) {
  for (size_t i = 0; i < 128; ++i)
    dst[i] = src[i];
  dst[127] = 0;
}

} // namespace

bool CWinApi::HaveKernel32() { return Kernel32() != nullptr; }
bool CWinApi::HaveGetVersionEx() { return VersionEx() != nullptr; }
bool CWinApi::HaveGetNativeSystemInfo() { return NativeInfo() != nullptr; }

bool CWinApi::GetVersionExtended(WinVersionInfo *out) {
  GetVersionExFn fn = VersionEx();
  if (!fn)
    return false;
  OSVERSIONINFOEXA v;
  static_assert(sizeof(v) == 156, "extended version structure");
  ZeroBytes(&v, sizeof(v));
  // The size tells Windows which structure it was given. Systems that know only the 148-byte form
  // reject 156 and the call fails, which sends the probe on to GetVersionPlain.
  v.dwOSVersionInfoSize = sizeof(v);
  if (!fn(reinterpret_cast<LPOSVERSIONINFOA>(&v)))
    return false;
  out->major = v.dwMajorVersion;
  out->minor = v.dwMinorVersion;
  out->build = v.dwBuildNumber;
  out->platform_id = v.dwPlatformId;
  CopyCSD(out->sp_text, v.szCSDVersion);
  out->sp_major = v.wServicePackMajor;
  out->sp_minor = v.wServicePackMinor;
  out->suite_mask = v.wSuiteMask;
  out->product_type = v.wProductType;
  return true;
}

// Fills nothing past sp_text. The service pack numbers, suite mask and product type keep what the
// caller had in them, so the caller clears the structure first.
bool CWinApi::GetVersionPlain(WinVersionInfo *out) {
  GetVersionExFn fn = VersionEx();
  if (!fn)
    return false;
  OSVERSIONINFOA v;
  static_assert(sizeof(v) == 148, "plain version structure");
  ZeroBytes(&v, sizeof(v));
  v.dwOSVersionInfoSize = sizeof(v);
  if (!fn(&v))
    return false;
  out->major = v.dwMajorVersion;
  out->minor = v.dwMinorVersion;
  out->build = v.dwBuildNumber;
  out->platform_id = v.dwPlatformId;
  CopyCSD(out->sp_text, v.szCSDVersion);
  return true;
}

uint32_t CWinApi::GetVersionWord() { return GetVersion(); }

// In a 32-bit process on 64-bit Windows this reports the emulated processor; NativeSystemInfoArch
// reports the real one.
uint16_t CWinApi::SystemInfoArch() {
  SYSTEM_INFO si;
  ZeroBytes(&si, sizeof(si));
  GetSystemInfo(&si);
  return si.wProcessorArchitecture;
}

uint16_t CWinApi::NativeSystemInfoArch() {
  GetNativeSystemInfoFn fn = NativeInfo();
  if (!fn)
    return SystemInfoArch();
  SYSTEM_INFO si;
  ZeroBytes(&si, sizeof(si));
  fn(&si);
  return si.wProcessorArchitecture;
}

int CWinApi::SystemMetric(int index) { return GetSystemMetrics(index); }

// The key is stored only on success, and the caller must then hand it to RegClose.
bool CWinApi::RegOpen(const char *path, void **key) {
  HKEY hk = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &hk) != ERROR_SUCCESS)
    return false;
  *key = hk;
  return true;
}

// On failure neither type nor size is changed. On success size is the byte count, which for a text
// includes the terminator only if one was stored.
bool CWinApi::RegQuery(void *key, const char *name, uint32_t *type, uint8_t *data,
                       uint32_t *size) {
  DWORD t = 0, n = *size;
  // A value larger than the buffer fails here rather than being cut short.
  if (RegQueryValueExA(static_cast<HKEY>(key), name, nullptr, &t, data, &n) != ERROR_SUCCESS)
    return false;
  *type = t;
  *size = n;
  return true;
}

void CWinApi::RegClose(void *key) { RegCloseKey(static_cast<HKEY>(key)); }

// lstrlenA comes from Windows itself, so no C library strlen is needed.
int CWinApi::StrLen(const char *s) { return lstrlenA(s); }

} // namespace winedition
