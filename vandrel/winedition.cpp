// The classification itself. It runs inside a DLL without a C run-time, so
// it uses no library function: byte loops stand in for memset and friends.
#include "vandrel/winedition.h"

namespace winedition {
namespace {

// Volatile, so that the compiler cannot replace the loop with a memset call.
void Zero(void *p, size_t n) {
  volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
  for (size_t i = 0; i < n; ++i)
    b[i] = 0;
}

// Copies a text into a field of cap bytes, always terminated.
void CopyText(char *dst, size_t cap, const char *src, size_t src_cap) {
  // Stops one short of cap to leave room for the NUL, so a 128-byte field takes at most 127
  // characters. The second loop clears the whole rest of the field, not just one byte. cap must be
  // at least 1.
  size_t i = 0;
  for (; i + 1 < cap && i < src_cap && src[i]; ++i)
    dst[i] = src[i];
  for (; i < cap; ++i)
    dst[i] = 0;
}

// Folds ASCII letters only and does not depend on a locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool EqualNoCase(const char *a, const char *b) {
  for (; *a && *b; ++a, ++b)
    if (Lower(*a) != Lower(*b))
      return false;
  // The loop ends when either text does. They are equal only if both ended together: "a" against
  // "ab" compares NUL with 'b' and fails.
  return *a == *b;
}

// The number that starts at the text's first digit; 0 without one.
uint16_t NumberAtFirstDigit(const char *s, size_t cap) {
  // Skips the words before the number: "Service Pack 6a" gives 6, and the letter after it ends the
  // number.
  size_t i = 0;
  while (i < cap && s[i] && !(s[i] >= '0' && s[i] <= '9'))
    ++i;
  uint32_t v = 0;
  for (; i < cap && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + uint32_t(s[i] - '0');
    // Saturates, so 70000 gives 65535. Checking after each digit also keeps v * 10 from
    // overflowing 32 bits.
    if (v > 0xFFFF)
      return 0xFFFF;
  }
  return uint16_t(v);
}

const char kProductOptions[] = "System\\CurrentControlSet\\Control\\ProductOptions";
const char kTerminalServer[] = "System\\CurrentControlSet\\Control\\Terminal Server";
const char kCurrentVersion[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const char kHotfix[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009";
// Registry paths ignore case, so this names the same key as kCurrentVersion.
const char kCSDKey[] = "Software\\Microsoft\\Windows NT\\CurrentVersion";

// A registry value read into a buffer that always ends in two NULs, so that
// a text or multi-string that the registry stored without its terminator is
// still bounded.
struct RegValue {
  uint32_t type = 0;
  uint32_t size = 0;
  char data[512 + 2];
};

bool ReadValue(IWinApi &api, const char *path, const char *name, RegValue *v) {
  void *key = nullptr;
  if (!api.RegOpen(path, &key))
    return false;
  // Offers 512 of the 514 bytes, which keeps two back for the closing NULs.
  uint32_t size = 512;
  Zero(v->data, sizeof(v->data));
  bool ok = api.RegQuery(key, name, &v->type, reinterpret_cast<uint8_t *>(v->data), &size);
  // Closed before the result is tested, so a failed query does not leak the key.
  api.RegClose(key);
  if (!ok)
    return false;
  // Keeps the two writes below inside the buffer: the last index they can reach is 513.
  if (size > 512)
    size = 512;
  v->size = size;
  v->data[size] = 0;
  v->data[size + 1] = 0;
  return true;
}

// Demands the DWORD type and four bytes. On failure *out is untouched, so the caller's initial
// value serves as the default.
bool ReadDword(IWinApi &api, const char *path, const char *name, uint32_t *out) {
  RegValue v;
  if (!ReadValue(api, path, name, &v) || v.type != kRegDword || v.size < 4)
    return false;
  const uint8_t *b = reinterpret_cast<const uint8_t *>(v.data);
  *out = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return true;
}

bool ReadText(IWinApi &api, const char *path, const char *name, RegValue *v) {
  return ReadValue(api, path, name, v) && v->type == kRegSz;
}

bool KeyExists(IWinApi &api, const char *path) {
  void *key = nullptr;
  if (!api.RegOpen(path, &key))
    return false;
  api.RegClose(key);
  return true;
}

// Translates Windows suite bits to the record's own flags, whose values differ: a mask of 0x300
// gives kFlagPersonal | kFlagSingleUserTS, which is 0x240. Unlisted bits are dropped.
uint32_t SuiteFlags(uint16_t mask) {
  static const struct { uint16_t bit; uint32_t flag; } kMap[] = {
      {0x1, kFlagSmallBusiness}, {0x2, kFlagEnterprise}, {0x10, kFlagTerminal},
      {0x80, kFlagDatacenter},   {0x200, kFlagPersonal}, {0x400, kFlagBlade},
      {0x40, kFlagEmbedded},     {0x100, kFlagSingleUserTS},
  };
  uint32_t f = 0;
  for (const auto &m : kMap)
    if (mask & m.bit)
      f |= m.flag;
  return f;
}

// An unknown suite name gives 0, which changes nothing when it is OR-ed into the flags.
uint32_t SuiteEntryFlag(const char *entry) {
  static const struct { const char *name; uint32_t flag; } kMap[] = {
      {"SBS", kFlagSmallBusiness},      {"Small Business", kFlagSmallBusiness},
      {"Enterprise", kFlagEnterprise},  {"Terminal Server", kFlagTerminal},
      {"Personal", kFlagPersonal},
  };
  for (const auto &m : kMap)
    if (EqualNoCase(entry, m.name))
      return m.flag;
  return 0;
}

// The edition held by a metric, else by the "Installed" value of a key.
bool EditionPresent(IWinApi &api, int metric, const char *key) {
  // The registry is consulted only when the metric is zero.
  if (api.SystemMetric(metric) != 0)
    return true;
  uint32_t installed = 0;
  return ReadDword(api, key, "Installed", &installed) && installed != 0;
}

uint32_t PlatformCode(uint32_t id) {
  switch (id) {
  case 1: return 2;
  case 2: return 3;
  case 3: return 4;
  default: return 0;
  }
}

// The plain fields keep what the system reported, while the eff_ fields can be adjusted
// afterwards. Call this once the plain fields are final and before any correction, because the
// corrections test the eff_ copies and a later copy would overwrite them.
void CopyEffective(WinEditionRecord *r) {
  r->eff_major = r->major;
  r->eff_minor = r->minor;
  r->eff_build = r->build;
  r->eff_platform = r->platform;
  CopyText(r->eff_sp_text, sizeof(r->eff_sp_text), r->sp_text, sizeof(r->sp_text));
  r->eff_sp_major = r->sp_major;
  r->eff_sp_minor = r->sp_minor;
}

// Adds what the version calls do not tell: the "a" re-releases of two service packs, recorded as
// minor number 1 in both sets of fields, and the kernel build kind. Needs CopyEffective to have
// run.
void NTCorrections(IWinApi &api, WinEditionRecord *r) {
  // Version 4 with service pack 6 and this hotfix key becomes 6.1, that is, pack 6a.
  if (r->eff_major == 4 && r->eff_sp_major == 6 && KeyExists(api, kHotfix)) {
    r->sp_minor = 1;
    r->eff_sp_minor = 1;
  }
  RegValue v;
  if (r->eff_major == 5 && r->eff_minor != 0 && r->eff_sp_major == 1 &&
      ReadText(api, kCurrentVersion, "SubVersionNumber", &v) && EqualNoCase(v.data, "a")) {
    r->sp_minor = 1;
    r->eff_sp_minor = 1;
  }
  if (ReadText(api, kCurrentVersion, "CurrentType", &v)) {
    static const struct { const char *name; uint32_t flag; } kKinds[] = {
        {"Uniprocessor Free", kFlagUniFree},
        {"Uniprocessor Checked", kFlagUniChecked},
        {"Multiprocessor Free", kFlagMultiFree},
        {"Multiprocessor Checked", kFlagMultiChecked},
    };
    for (const auto &k : kKinds)
      if (EqualNoCase(v.data, k.name))
        r->flags |= k.flag;
  }
}

// Windows 9x service packs follow from the build number.
void Win9xServicePack(WinEditionRecord *r) {
  // Changes only the eff_ service pack; the reported one stays as it was. With minor version 0,
  // build 1000 gives 1.0, 1111 gives 2.0 and 1214 gives 2.5. With minor version 10, build 1998
  // matches no range and 2000 gives 1.0.
  if (r->eff_major != 4)
    return;
  uint32_t b = r->eff_build;
  if (b >= 951 && b <= 1080) {
    r->eff_sp_major = 1;
  } else if (r->eff_minor < 10 && b >= 1081 && b <= 1213) {
    r->eff_sp_major = 2;
  } else if (r->eff_minor < 10 && b >= 1214) {
    r->eff_sp_major = 2;
    r->eff_sp_minor = 5;
  } else if (r->eff_minor == 10 && b >= 1999 && b <= 2182) {
    r->eff_sp_major = 1;
  }
}

// Used when only the short version structure is available. It has no service pack number, product
// type or suite mask, so these come from the text and the registry.
void PlainNT(IWinApi &api, WinEditionRecord *r) {
  r->platform = 3;
  r->sp_major = NumberAtFirstDigit(r->sp_text, sizeof(r->sp_text));
  RegValue v;
  // A missing or unknown type leaves product_type at the 0 set by the initial clearing, the same
  // value as "WinNT".
  if (ReadText(api, kProductOptions, "ProductType", &v)) {
    if (EqualNoCase(v.data, "LANMANNT")) {
      r->product_type = 2;
      r->flags |= kFlagLanmanNT;
    } else if (EqualNoCase(v.data, "SERVERNT")) {
      r->product_type = 1;
    } else if (EqualNoCase(v.data, "LANSECNT")) {
      r->product_type = 2;
      r->flags |= kFlagLansecNT;
    } else if (EqualNoCase(v.data, "WinNT")) {
      r->product_type = 0;
    }
  }
  if (ReadValue(api, kProductOptions, "ProductSuite", &v) && v.type == kRegMultiSz) {
    // The buffer ends in two NULs, so every entry is terminated and the walk
    // stops inside it.
    uint32_t pos = 0;
    while (pos < v.size && v.data[pos]) {
      r->flags |= SuiteEntryFlag(v.data + pos);
      // Steps over the entry and its NUL. For "Enterprise", "Terminal Server" pos goes 0, 11, 27,
      // where the empty entry ends the list.
      pos += uint32_t(api.StrLen(v.data + pos)) + 1;
    }
  }
  // Starts at 1 so that a missing value does not set the flag; only a stored 0 does.
  uint32_t ts = 1;
  if (ReadDword(api, kTerminalServer, "TSAppCompat", &ts) && ts == 0)
    r->flags |= kFlagSingleUserTS;
  // Has to follow the parsing of sp_major and precede NTCorrections, which tests the effective
  // copy.
  CopyEffective(r);
  NTCorrections(api, r);
}

} // namespace

// The record's codes are not the Windows values: 9 becomes 6, and both 0 and 10 become 1. Unknown
// values give 0.
uint32_t ArchitectureCode(uint16_t a) {
  switch (a) {
  case 0: case 10: return 1;
  case 1: return 2;
  case 2: return 3;
  case 3: return 4;
  case 4: return 10;
  case 5: return 9;
  case 6: return 5;
  case 7: return 7;
  case 8: return 8;
  case 9: return 6;
  default: return 0;
  }
}

// Takes the richest source that works: the extended version structure, then the plain one, or the
// bare version word when GetVersionEx does not exist. The architecture is added at the end for all
// three.
int CWinEditionProbe::ProbeWindowsEdition(WinEditionRecord *r, IWinApi &api) {
  // Clearing first makes 0 the default of every field below and leaves a blank record when the
  // probe returns 0.
  Zero(r, sizeof(*r));
  if (!api.HaveKernel32())
    return 0;
  WinVersionInfo vi;
  Zero(&vi, sizeof(vi));
  if (!api.HaveGetVersionEx()) {
    uint32_t w = api.GetVersionWord();
    // The low byte is the major version and the next one the minor: 0x3303 means 3.51, as 0x33 is
    // 51.
    r->major = w & 0xFF;
    r->minor = (w >> 8) & 0xFF;
    r->build = 0;
    r->platform = 3;
    RegValue v;
    uint16_t sp = 0;
    if (ReadValue(api, kCSDKey, "CSDVersion", &v)) {
      if (v.type == kRegSz) {
        sp = NumberAtFirstDigit(v.data, v.size);
      } else if (v.type == kRegDword && v.size >= 4) {
        // As a DWORD the pack number sits in the second byte: 0x300 is stored as 00 03 00 00 and
        // gives 3.
        sp = uint8_t(v.data[1]);
      }
    }
    r->sp_major = sp;
    CopyEffective(r);
  } else if (api.GetVersionExtended(&vi)) {
    r->major = vi.major;
    r->minor = vi.minor;
    r->build = vi.build & 0xFFFF;
    CopyText(r->sp_text, sizeof(r->sp_text), vi.sp_text, sizeof(vi.sp_text));
    r->sp_major = vi.sp_major;
    r->sp_minor = vi.sp_minor;
    r->flags |= SuiteFlags(vi.suite_mask);
    // Workstation becomes 0, domain controller 2 and server 1, the same codes that PlainNT derives
    // from the registry.
    switch (vi.product_type) {
    case 1: r->product_type = 0; break;
    case 2: r->product_type = 2; break;
    case 3: r->product_type = 1; break;
    default: break;
    }
    RegValue v;
    // Here the registry adds only the flag for the kind of domain controller; product_type stays
    // as the version call gave it.
    if (ReadText(api, kProductOptions, "ProductType", &v)) {
      if (EqualNoCase(v.data, "LANMANNT"))
        r->flags |= kFlagLanmanNT;
      else if (EqualNoCase(v.data, "LANSECNT"))
        r->flags |= kFlagLansecNT;
    }
    // Metrics 87 and 86 are SM_MEDIACENTER and SM_TABLETPC, which are nonzero on those editions.
    if (EditionPresent(api, 87, "System\\WPA\\MediaCenter"))
      r->flags |= kFlagMediaCenter;
    if (EditionPresent(api, 86, "System\\WPA\\TabletPC"))
      r->flags |= kFlagTabletPC;
    r->platform = PlatformCode(vi.platform_id);
    CopyEffective(r);
    NTCorrections(api, r);
  } else {
    // Cleared again in case the failed extended call wrote something; GetVersionPlain fills only
    // part of it.
    Zero(&vi, sizeof(vi));
    if (!api.GetVersionPlain(&vi))
      return 0;
    r->major = vi.major;
    r->minor = vi.minor;
    // Windows 9x repeats the version in the high word: 0x040A08AE is 4.10 build 0x08AE, or 2222.
    r->build = vi.build & 0xFFFF;
    CopyText(r->sp_text, sizeof(r->sp_text), vi.sp_text, sizeof(vi.sp_text));
    switch (vi.platform_id) {
    case 1:
      r->platform = 2;
      r->product_type = 0;
      CopyEffective(r);
      Win9xServicePack(r);
      break;
    case 2:
      PlainNT(api, r);
      break;
    case 3:
      r->platform = 4;
      r->product_type = 0;
      CopyEffective(r);
      break;
    // The record keeps the reported version, while the effective one becomes Windows 3.10 with
    // platform code 1 and no service pack text.
    case 0: // Win32s
      r->platform = 2;
      CopyEffective(r);
      r->eff_major = 3;
      r->eff_minor = 10;
      r->eff_build = 0;
      r->eff_platform = 1;
      Zero(r->eff_sp_text, sizeof(r->eff_sp_text));
      break;
    default:
      CopyEffective(r);
      break;
    }
  }
  // The two can differ: a 32-bit process on x64 Windows gets arch 1 and native_arch 6. Without the
  // native call both are the same.
  if (api.HaveGetNativeSystemInfo()) {
    r->native_arch = ArchitectureCode(api.NativeSystemInfoArch());
    r->arch = ArchitectureCode(api.SystemInfoArch());
  } else {
    r->arch = ArchitectureCode(api.SystemInfoArch());
    r->native_arch = r->arch;
  }
  return 1;
}

// The flag is set only on the extended path, so a record filled in another way, or left blank by a
// failed probe, gives 0.
int CWinEditionProbe::IsMediaCenter(const WinEditionRecord *r) {
  return (r->flags & kFlagMediaCenter) ? 1 : 0;
}

} // namespace winedition
