// The process's one DVB controller, its use count and the host messages.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cerrno>

#include "capture/dvbtunerctrl.h"
#include "tuners/dvb/dvbrecords.h"
#include "tuners/dvb/linuxtvctrl.h"
#include "tuners/dvb/twinhanctrl.h"

// The host's message function; a host without one gets no messages.
extern "C" int PostMessageENG(void *host, unsigned msg, unsigned wParam, intptr_t lParam)
    __attribute__((weak));

namespace {
CDVBTunerCtrl *g_ctrl = nullptr;
uint16_t g_uses = 0;
// Kept at 1 or more by DvbSetTimeScale, because DvbSleepMs divides by it.
int g_timeScale = 1;
} // namespace

void PostMessageToHost(void *host, uint32_t msg, uint32_t wParam, intptr_t lParam) {
  if (PostMessageENG) PostMessageENG(host, msg, wParam, lParam);
}

std::string DvbChannelFolder() {
  std::string root;
  if (const char *r = std::getenv("BRASTEL_TEST_ROOT")) root = r;
  return root + "/root/.corvanthel/HKEY_LOCAL_MACHINE/Software/Corvanthel/Pelmar/";
}

void DvbSetTimeScale(int divisor) { g_timeScale = divisor < 1 ? 1 : divisor; }

// The product is formed in 64 bits, since 5000 ms is already 5,000,000,000 ns. At scale 10 a wait
// of 15000 ms becomes 1 s and 500,000,000 ns. nanosleep leaves the remainder in t, so an
// interrupted wait resumes instead of restarting.
void DvbSleepMs(unsigned ms) {
  const unsigned long long ns = 1000000ull * ms / unsigned(g_timeScale);
  timespec t{time_t(ns / 1000000000ull), long(ns % 1000000000ull)};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Later calls get the same controller, with its card and host replaced by the new arguments; the
// card picks the class only while no controller exists. Only a successful call raises the count.
CDVBTunerCtrl *CreateDVBTunerCtrl(void *host, DriverID *card) {
  if (!g_ctrl && card) {
    const uint32_t sub = ReadCardRecord(card).SubDeviceID;
    if (sub == 0xa0fc || sub == 0xffff) {
      CDVBTunerTwinhanCtrl *t = new CDVBTunerTwinhanCtrl;
      if (t->Probe()) g_ctrl = t;
      else delete t;
    } else {
      g_ctrl = new CDVBTunerLinuxTVCtrl(card);
    }
  }
  if (!g_ctrl) {
    std::fprintf(stderr,
                 "Error: Can't create tuner controller, please confirm the build and the driver!\n");
    return nullptr;
  }
  ++g_uses;
  g_ctrl->card = card;
  g_ctrl->host = host;
  return g_ctrl;
}

void ReleaseDVBTunerCtrl(CDVBTunerCtrl *ctrl) {
  // A release without a matching creation does not wrap the count.
  if (g_uses == 0) return;
  if (--g_uses > 0) return;
  // Cleared first, so whatever the destructor still posts while it stops its threads goes out with
  // a null host.
  if (g_ctrl) g_ctrl->host = nullptr;
  delete ctrl;
  g_ctrl = nullptr;
}

uint16_t DvbUseCount() { return g_uses; }
