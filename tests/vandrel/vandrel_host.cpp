// A 32-bit Windows host for the tests: loads the DLL named on the command
// line, finds the export by name and by ordinal 1, and prints its result.
#include <windows.h>

#include <cstdio>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vandrel_host DLL\n");
    return 2;
  }
  HMODULE h = LoadLibraryA(argv[1]);
  if (!h) {
    std::fprintf(stderr, "cannot load %s (error %lu)\n", argv[1], GetLastError());
    return 3;
  }
  typedef int (*ProbeFn)(void);
  ProbeFn by_name = reinterpret_cast<ProbeFn>(reinterpret_cast<void *>(GetProcAddress(h, "vandrel")));
  ProbeFn by_ordinal =
      reinterpret_cast<ProbeFn>(reinterpret_cast<void *>(GetProcAddress(h, MAKEINTRESOURCEA(1))));
  if (!by_name || by_name != by_ordinal) {
    std::fprintf(stderr, "export vandrel not found at ordinal 1\n");
    return 4;
  }
  std::printf("vandrel=%d\n", by_name());
  FreeLibrary(h);
  return 0;
}
