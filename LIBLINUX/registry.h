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
#define HKEY_PERFORMANCE_DATA ((HKEY)(uintptr_t)0x80000004)
#define HKEY_CURRENT_CONFIG ((HKEY)(uintptr_t)0x80000005)
#define HKEY_DYN_DATA ((HKEY)(uintptr_t)0x80000006)
#define REG_NONE 0
#define REG_SZ 1
#define REG_BINARY 3
#define REG_DWORD 4
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_MORE_DATA 234L
#define ERROR_INVALID_HANDLE 6L

#define ERROR_INVALID_PARAMETER 87L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_WRITE_FAULT 29L

// Folder that holds the tree, computed from the environment at each call.
std::string RegistryHome();
// Folder of a key (root key or opened key, plus an optional subkey path with
// '\' or '/' separators); empty for an invalid key or a path that would
// leave the tree ("..").
std::string RegistryKeyFolder(HKEY key, LPCSTR subkey);

// Value files: the first line names the type ("REG_DWORD", "REG_SZ",
// "REG_BINARY"), the rest is the value as text (decimal, the text itself,
// hexadecimal bytes). A file without such a first line is a text value
// holding the whole file (without one trailing newline), so that values may
// be written by hand.

// 0 and the key when the key's folder exists; ERROR_FILE_NOT_FOUND otherwise.
LONG RegOpenKeyEx(HKEY root, LPCSTR subkey, DWORD options, DWORD access, HKEY *out);
// Creates the folders as needed.
LONG RegCreateKeyEx(HKEY root, LPCSTR subkey, HKEY *out);
// 0 when the value exists and fits *size (text values with their NUL);
// ERROR_MORE_DATA (with *size the size needed) when it does not fit.
LONG RegQueryValueEx(HKEY key, LPCSTR name, DWORD *reserved, DWORD *type, BYTE *data, DWORD *size);
LONG RegSetValueEx(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE *data, DWORD size);
LONG RegCloseKey(HKEY key);
