/*
 * Declares the adapter that answers the edition probe's questions with real Windows calls. It has
 * no data members, so an instance can live on the stack for a single probe, and opened registry
 * keys belong to the caller until RegClose.
 */
#pragma once
// IWinApi over the real Windows calls (built only for the DLL).
#include "vandrel/winedition.h"

namespace winedition {

class CWinApi : public IWinApi {
public:
  bool HaveKernel32() override;
  bool HaveGetVersionEx() override;
  bool HaveGetNativeSystemInfo() override;
  bool GetVersionExtended(WinVersionInfo *out) override;
  bool GetVersionPlain(WinVersionInfo *out) override;
  uint32_t GetVersionWord() override;
  uint16_t SystemInfoArch() override;
  uint16_t NativeSystemInfoArch() override;
  int SystemMetric(int index) override;
  bool RegOpen(const char *path, void **key) override;
  bool RegQuery(void *key, const char *name, uint32_t *type, uint8_t *data,
                uint32_t *size) override;
  void RegClose(void *key) override;
  int StrLen(const char *s) override;
};

} // namespace winedition
