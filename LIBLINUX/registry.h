#pragma once
// Registry emulation kept as files: one folder per key, one text file per
// value, under $RAVOTHHOME (else $HOME, else /tmp) + "/.corvanthel".
#include "LIBLINUX/windows.h"
#include <string>

typedef void *HKEY;
#define HKEY_CLASSES_ROOT ((HKEY)(uintptr_t)0x80000000)
#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002)
#define HKEY_USERS ((HKEY)(uintptr_t)0x80000003)
#define REG_SZ 1
#define REG_DWORD 4
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_MORE_DATA 234L
#define ERROR_INVALID_HANDLE 6L

// Folder that holds the tree, computed from the environment at each call.
std::string RegistryHome();

LONG RegOpenKeyEx(HKEY root, LPCSTR subkey, DWORD options, DWORD access, HKEY *out);
LONG RegCreateKeyEx(HKEY root, LPCSTR subkey, HKEY *out);
LONG RegQueryValueEx(HKEY key, LPCSTR name, DWORD *reserved, DWORD *type, BYTE *data, DWORD *size);
LONG RegSetValueEx(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE *data, DWORD size);
LONG RegCloseKey(HKEY key);
