#pragma once
// Puts an MmcDrive behind the device layer for the life of the object.
#include "tests/support/deviceio_sim.h"
#include "tests/support/mmcdrive.h"

namespace tu {
class MmcDriveInstall {
public:
  explicit MmcDriveInstall(MmcDrive &drive) {
    MmcDrive::current = &drive;
    io_.table().open = MmcDrive::Open;
    io_.table().close = MmcDrive::Close;
    io_.table().ioctl = MmcDrive::Ioctl;
    io_.Install();
  }
  ~MmcDriveInstall() {
    io_.Uninstall();
    MmcDrive::current = nullptr;
  }

private:
  ScopedDeviceIO io_;
};
} // namespace tu
