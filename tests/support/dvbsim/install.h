#pragma once
// Puts the stand-in DVB adapter behind the device-I/O layer for the life of
// the object; every other path reaches the system.
#include "deviceio_sim.h"
#include "dvbsim.h"

namespace dvbsim {
class Installed {
public:
  Installed() : io_(Backend()) {}

private:
  tu::SimDeviceIO io_;
};
} // namespace dvbsim
