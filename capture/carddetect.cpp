#include "capture/carddetect.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>

#include "platform/deviceio.h"

namespace {
// A whole small file; the device list of a big machine is a few kilobytes.
bool ReadAll(const char *path, std::string *out, size_t limit) {
  const int fd = Dev().open(path, O_RDONLY, 0);
  if (fd < 0) return false;
  char buf[4096];
  out->clear();
  for (;;) {
    const ssize_t n = Dev().read(fd, buf, sizeof buf);
    if (n < 0) {
      Dev().close(fd);
      return false;
    }
    if (n == 0 || out->size() >= limit) break;
    out->append(buf, size_t(n));
  }
  Dev().close(fd);
  return true;
}

uint16_t Le16(const std::string &c, size_t at) {
  return uint16_t(uint8_t(c[at]) | uint8_t(c[at + 1]) << 8);
}
} // namespace

bool DetectPciCard(DriverID *card) {
  std::string list;
  if (!card || !ReadAll("/proc/bus/pci/devices", &list, 1u << 20)) return false;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find('\n', pos);
    if (end == std::string::npos) end = list.size();
    const std::string line = list.substr(pos, end - pos);
    pos = end + 1;
    // Each line begins with the bus and device-function number and the
    // vendor and device ids, in hexadecimal.
    unsigned bdf = 0, ids = 0;
    if (std::sscanf(line.c_str(), "%x %x", &bdf, &ids) != 2 || bdf > 0xffff) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/bus/pci/%02x/%02x.%x", bdf >> 8, (bdf & 0xff) >> 3, bdf & 7);
    std::string config;
    // The class code and the subsystem ids lie in the first 48 bytes.
    if (!ReadAll(path, &config, 256) || config.size() < 0x30) continue;
    const uint8_t base = uint8_t(config[0x0b]), sub = uint8_t(config[0x0a]);
    if (base != 0x04 || (sub != 0x00 && sub != 0x80)) continue;
    card->VendorID = ids >> 16;
    card->DeviceID = ids & 0xffff;
    card->SubVendorID = Le16(config, 0x2c);
    card->SubDeviceID = Le16(config, 0x2e);
    return true;
  }
  return false;
}
