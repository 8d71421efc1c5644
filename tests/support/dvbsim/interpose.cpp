// Serves the stand-in DVB adapter (and Twinhan driver, with
// BRASTEL_DVBSIM_TWINHAN=1) to a whole process through LD_PRELOAD; fixtures
// from BRASTEL_DVBSIM_DIR, delivery rate times BRASTEL_DVBSIM_SPEED.
#include <cstdlib>

#include "dvbsim.h"

namespace {
int OpenConfigured(const char *path, int flags, int fd) {
  static const bool configured = [] {
    const char *t = std::getenv("BRASTEL_DVBSIM_TWINHAN");
    dvbsim::EnableTwinhan(t && *t == '1');
    if (const char *s = std::getenv("BRASTEL_DVBSIM_SPEED")) dvbsim::SetSpeed(std::atof(s));
    return true;
  }();
  (void)configured;
  return dvbsim::Open(path, flags, fd);
}
} // namespace

const simio::Backend &simio::Preloaded() {
  static const simio::Backend b = [] {
    simio::Backend x = dvbsim::Backend();
    x.open = OpenConfigured;
    return x;
  }();
  return b;
}
