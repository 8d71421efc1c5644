// libFuzzer target: the ISO 9660 and UDF readers of the drive object, over
// a disc served by the simulated drive. The input's 2048-byte pieces become
// the sectors where the file systems keep their structures (the volume
// descriptors, the UDF sequence and anchor, the start of the data areas);
// every other sector reads as zeros.
#include "disc/lncdrom.h"
#include "tests/support/mmcdrive.h"
#include "tests/support/mmcdrive_install.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
const uint32_t kPlaces[] = {16, 17, 18, 19, 20, 32, 33, 34, 35, 256, 257, 258, 259, 260, 261, 262, 263, 264,
                            265, 266, 267, 268, 269, 270, 271, 272, 273, 274, 275, 299};
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("NODP", "1", 1);
  setenv("RAVOTHHOME", "/nonexistent-fuzz-home", 1);
  unsetenv("CDROMFOLDER");
  setenv("CDROMDEVICE", "/dev/sim-sr0", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // One drive over a blank disc for every input; the input's sectors are
  // served in place of the blank ones, and what the drive logs is dropped.
  static tu::MmcDrive *sim = [] {
    const std::vector<uint8_t> blank(300 * 2048, 0);
    auto *d = new tu::MmcDrive(blank.data(), blank.size());
    d->tracks = {{0, 16}, {16, 284}};
    return d;
  }();
  sim->ClearPuts();
  sim->log.clear();
  sim->opened.clear();
  for (size_t k = 0; k < sizeof kPlaces / sizeof kPlaces[0] && k * 2048 < size; k++) {
    const size_t n = size - k * 2048 < 2048 ? size - k * 2048 : 2048;
    sim->Put(kPlaces[k], std::vector<uint8_t>(data + k * 2048, data + k * 2048 + n));
  }
  tu::MmcDriveInstall install(*sim);
  LnCdrom cd;
  int32_t start = 0, bytes = 0;
  for (const char *p : {"/VIDEO_TS/VIDEO_TS.IFO", "/A/B/", "/DVD_RTAV/VR_MOVIE.VRO", "/x"})
    cd.FindFile(p, &start, &bytes);
  uint32_t n = 0;
  if (cd.GetUdfAllocationSize("/A", &n, nullptr) && n && n < (1u << 20)) {
    std::vector<LnShortAd> ads(n / 8 + 1);
    cd.GetUdfAllocation("/A", ads.data());
  }
  char name[200], date[17];
  cd.GetVolumeInfo(nullptr, name, sizeof name, nullptr, nullptr, nullptr, date, sizeof date);
  cd.GetDiscType("/");
  return 0;
}
