#pragma once
// Card detection on the PCI bus, through the device-I/O layer.
#include "capture/kzb.h"

// Fills the vendor, device, sub-vendor and sub-device words of the card
// record from the first multimedia video (or other multimedia) function that
// /proc/bus/pci lists. False, with the record untouched, when there is none
// or the bus cannot be read.
bool DetectPciCard(DriverID *card);
