#pragma once
// Installs a device table for the life of the object: a copy of the system
// calls in which a simulator replaces the entries it serves. Header-only so
// that the test-support library itself needs no platform code.
#include "platform/deviceio.h"

namespace tu {
class ScopedDeviceIO {
public:
  ScopedDeviceIO() : table_(SystemDeviceIO()) {}
  ~ScopedDeviceIO() { Uninstall(); }
  ScopedDeviceIO(const ScopedDeviceIO &) = delete;
  ScopedDeviceIO &operator=(const ScopedDeviceIO &) = delete;
  // Fill in the entries to replace, then Install(); entries left alone stay
  // the real system calls.
  DeviceIO &table() { return table_; }
  void Install() {
    if (!installed_) prev_ = SetDeviceIO(&table_);
    installed_ = true;
  }
  void Uninstall() {
    if (installed_) SetDeviceIO(prev_ == &SystemDeviceIO() ? nullptr : prev_);
    installed_ = false;
  }

private:
  DeviceIO table_;
  const DeviceIO *prev_ = nullptr;
  bool installed_ = false;
};
} // namespace tu
