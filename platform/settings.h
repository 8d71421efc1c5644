#pragma once
#include <cstdint>
// 32-bit settings under the product key of the registry emulation.
uint32_t GetSettingDWORD(const char *name, uint32_t def, int machine_only = 0);
int SetSettingDWORD(const char *name, uint32_t value, int machine_only = 0);
uint32_t LoadDWORDSetting(const char *name, uint32_t def);
void SaveDWORDSetting(const char *name, uint32_t value);
