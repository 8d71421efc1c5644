#include "tuners/dvb/twinhanctrl.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "platform/deviceio.h"

namespace {
// The driver's card record: the name first, the packet size in its third
// word; room is left for the rest of the driver's record.
struct TwinhanCardType {
  char Name[8];
  uint32_t Word2;
  uint32_t TSSize;
  uint8_t rest[240];
};
constexpr unsigned long DST_GET_CARD_TYPE = 0x80045122;
} // namespace

bool CDVBTunerTwinhanCtrl::Probe() {
  const int fd = Dev().open("/dev/twinhan0", O_RDONLY, 0);
  if (fd < 0) {
    std::printf("No device finded!\n");
    return false;
  }
  TwinhanCardType t;
  std::memset(&t, 0, sizeof t);
  if (Dev().ioctl(fd, DST_GET_CARD_TYPE, &t) != 0) {
    std::printf("ioctl DST_GET_CARD_TYPE failed !\n");
    Dev().close(fd);
    return false;
  }
  t.Name[sizeof t.Name - 1] = 0;
  std::printf("Card Name=%s,  TS_Size=%d !\n", t.Name, int(t.TSSize));
  Dev().close(fd);
  return true;
}
