#pragma once
// The Windows edition probe: classifies the running Windows into a
// WinEditionRecord. The classification reads the system through IWinApi, so
// that every branch can be driven by a table of fakes on any host; the DLL
// supplies the implementation over the real Windows calls.
#include <stddef.h>
#include <stdint.h>

namespace winedition {

struct WinEditionRecord {
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  uint32_t platform;
  uint32_t arch;
  char sp_text[128];
  uint16_t sp_major;
  uint16_t sp_minor;
  uint32_t eff_major;
  uint32_t eff_minor;
  uint32_t eff_build;
  uint32_t eff_platform;
  char eff_sp_text[128];
  uint16_t eff_sp_major;
  uint16_t eff_sp_minor;
  uint32_t flags;
  uint32_t product_type;
  uint32_t native_arch;
};
static_assert(sizeof(WinEditionRecord) == 312, "record layout");
static_assert(offsetof(WinEditionRecord, sp_text) == 20, "record layout");
static_assert(offsetof(WinEditionRecord, eff_major) == 152, "record layout");
static_assert(offsetof(WinEditionRecord, eff_sp_text) == 168, "record layout");
static_assert(offsetof(WinEditionRecord, flags) == 300, "record layout");

enum : uint32_t {
  kFlagSmallBusiness = 0x1,
  kFlagEnterprise = 0x2,
  kFlagLanmanNT = 0x4,
  kFlagLansecNT = 0x8,
  kFlagTerminal = 0x10,
  kFlagDatacenter = 0x20,
  kFlagPersonal = 0x40,
  kFlagBlade = 0x80,
  kFlagEmbedded = 0x100,
  kFlagSingleUserTS = 0x200,
  kFlagUniFree = 0x400,
  kFlagUniChecked = 0x800,
  kFlagMultiFree = 0x1000,
  kFlagMultiChecked = 0x2000,
  kFlagMediaCenter = 0x4000,
  kFlagTabletPC = 0x8000,
};

// What the version queries report, in the shape of the Windows version
// structures. The plain query fills the fields up to sp_text.
struct WinVersionInfo {
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  uint32_t platform_id;
  char sp_text[128];
  uint16_t sp_major;
  uint16_t sp_minor;
  uint16_t suite_mask;
  uint8_t product_type;
};

// Registry value types as the registry reports them.
enum : uint32_t { kRegSz = 1, kRegDword = 4, kRegMultiSz = 7 };

// The Windows calls the probe relies on. Registry keys are opened under
// HKEY_LOCAL_MACHINE; a key is an opaque token.
class IWinApi {
public:
  virtual bool HaveKernel32() = 0;
  virtual bool HaveGetVersionEx() = 0;
  virtual bool HaveGetNativeSystemInfo() = 0;
  virtual bool GetVersionExtended(WinVersionInfo *out) = 0; // 156-byte form
  virtual bool GetVersionPlain(WinVersionInfo *out) = 0;    // 148-byte form
  virtual uint32_t GetVersionWord() = 0;
  virtual uint16_t SystemInfoArch() = 0;
  virtual uint16_t NativeSystemInfoArch() = 0;
  virtual int SystemMetric(int index) = 0;
  virtual bool RegOpen(const char *path, void **key) = 0;
  // *size is the capacity on entry and the stored length on return.
  virtual bool RegQuery(void *key, const char *name, uint32_t *type, uint8_t *data,
                        uint32_t *size) = 0;
  virtual void RegClose(void *key) = 0;
  virtual int StrLen(const char *s) = 0;

protected:
  // Never deleted through the interface, which keeps operator delete (and
  // with it the C run-time) out of the DLL.
  ~IWinApi() {}
};

class CWinEditionProbe {
public:
  CWinEditionProbe() {}
  ~CWinEditionProbe() {}
  // 1 when the record was filled, 0 when no version could be obtained.
  int ProbeWindowsEdition(WinEditionRecord *rec, IWinApi &api);
  int IsMediaCenter(const WinEditionRecord *rec);
};

// Maps a Windows processor-architecture value to the record's code.
uint32_t ArchitectureCode(uint16_t windows_arch);

} // namespace winedition
