// Card detection reads the PCI bus as the kernel lists it: the first
// multimedia video or other multimedia function is the card, and its ids
// fill the card record. The bus is served from a folder through the
// device-I/O layer.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "capture/carddetect.h"
#include "platform/deviceio.h"
#include "tests/support/testutil.h"

namespace {

std::string g_root;

int OpenUnderRoot(const char *path, int flags, int mode) {
  const char *bus = "/proc/bus/pci/";
  if (std::strncmp(path, bus, std::strlen(bus)) == 0)
    return SystemDeviceIO().open((g_root + path).c_str(), flags, mode);
  return SystemDeviceIO().open(path, flags, mode);
}

class FakeBus {
public:
  FakeBus() {
    g_root = dir_.path();
    table_ = SystemDeviceIO();
    table_.open = &OpenUnderRoot;
    previous_ = SetDeviceIO(&table_);
    tu::Run("mkdir -p " + tu::Q(dir_.path() + "/proc/bus/pci"), nullptr);
  }
  ~FakeBus() { SetDeviceIO(previous_); }
  // One function: its line in the device list and its configuration space.
  void Add(unsigned bus, unsigned slot, unsigned fn, uint16_t vendor, uint16_t device, uint8_t base,
           uint8_t sub, uint16_t subvendor, uint16_t subdevice, size_t config_bytes = 256) {
    char line[128];
    std::snprintf(line, sizeof line, "%02x%02x\t%04x%04x\t10\tfebff000\t0\n", bus, slot << 3 | fn, vendor,
                  device);
    list_ += line;
    std::vector<uint8_t> c(config_bytes, 0);
    auto put16 = [&](size_t at, uint16_t v) {
      if (at + 1 < c.size()) {
        c[at] = uint8_t(v);
        c[at + 1] = uint8_t(v >> 8);
      }
    };
    put16(0, vendor);
    put16(2, device);
    if (c.size() > 0x0b) {
      c[0x0a] = sub;
      c[0x0b] = base;
    }
    put16(0x2c, subvendor);
    put16(0x2e, subdevice);
    char dir[32], file[64];
    std::snprintf(dir, sizeof dir, "/proc/bus/pci/%02x", bus);
    std::snprintf(file, sizeof file, "%s/%02x.%x", dir, slot, fn);
    tu::Run("mkdir -p " + tu::Q(dir_.path() + dir), nullptr);
    tu::WriteFile(dir_.path() + file, c.data(), c.size());
  }
  void AddLine(const std::string &l) { list_ += l; }
  void Write() { tu::WriteFile(dir_.path() + "/proc/bus/pci/devices", list_.data(), list_.size()); }

private:
  tu::TempDir dir_;
  DeviceIO table_;
  const DeviceIO *previous_ = nullptr;
  std::string list_;
};

TEST(CardDetect, TheFirstMultimediaVideoFunctionIsTheCard) {
  FakeBus bus;
  bus.Add(0, 0, 0, 0x8086, 0x1237, 0x06, 0x00, 0, 0);          // host bridge
  bus.Add(0, 3, 0, 0x1274, 0x5000, 0x04, 0x01, 0x1274, 0x5000); // sound card
  bus.Add(2, 4, 0, 0x109e, 0x036e, 0x04, 0x00, 0x1822, 0x0001); // Bt878 video
  bus.Add(2, 4, 1, 0x109e, 0x0878, 0x04, 0x80, 0x1822, 0x0001); // its audio function
  bus.Write();
  DriverID c = {};
  c.Mode = 2;
  ASSERT_TRUE(DetectPciCard(&c));
  EXPECT_EQ(c.VendorID, 0x109eu);
  EXPECT_EQ(c.DeviceID, 0x036eu);
  EXPECT_EQ(c.SubVendorID, 0x1822u);
  EXPECT_EQ(c.SubDeviceID, 0x0001u);
  EXPECT_EQ(c.ProjectType, 0u);
  EXPECT_EQ(c.Mode, 2u);
}

TEST(CardDetect, AnOtherMultimediaFunctionCountsAndPicksTheTwinhanSubDevice) {
  FakeBus bus;
  bus.Add(1, 9, 0, 0x1131, 0x7146, 0x04, 0x80, 0x1822, 0xa0fc);
  bus.Write();
  DriverID c = {};
  ASSERT_TRUE(DetectPciCard(&c));
  EXPECT_EQ(c.SubDeviceID, 0xa0fcu);
}

TEST(CardDetect, NoCardLeavesTheRecordAlone) {
  {
    FakeBus bus; // no device list at all
    DriverID c = {};
    c.VendorID = 7;
    EXPECT_FALSE(DetectPciCard(&c));
    EXPECT_EQ(c.VendorID, 7u);
  }
  {
    // Garbage lines, a function without its configuration space, one whose
    // configuration space is cut short, and only a sound card besides.
    FakeBus bus;
    bus.AddLine("not a device line\n\n\tzz\n");
    bus.AddLine("0308\t109e036e\t10\n");
    bus.Add(0, 2, 0, 0x109e, 0x036e, 0x04, 0x00, 0x1822, 0x0001, 0x20);
    bus.Add(0, 3, 0, 0x1274, 0x5000, 0x04, 0x01, 0x1274, 0x5000);
    bus.Write();
    DriverID c = {};
    EXPECT_FALSE(DetectPciCard(&c));
    EXPECT_EQ(c.VendorID, 0u);
    EXPECT_FALSE(DetectPciCard(nullptr));
  }
}

} // namespace
