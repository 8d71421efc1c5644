// The DLL's one export and its entry point. The DLL links no C run-time
// start-up: it needs none, and so imports only the Windows calls it makes.
#include <windows.h>

#include "vandrel/winapi.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

// 1 on the Media Center edition, else 0.
extern "C" int vandrel(void) {
  winedition::WinEditionRecord rec;
  winedition::CWinApi api;
  winedition::CWinEditionProbe probe;
  int result = 0;
  if (probe.ProbeWindowsEdition(&rec, api))
    result = probe.IsMediaCenter(&rec);
  return result;
}
