#pragma once
// The analog controller interface through which the KZB_ functions reach a
// card's controller, and the factory that picks one.
#include <cstdint>

#include "capture/kzb.h"

// Results: 0 or -1 unless said otherwise.
class CTVTunerCtrl {
public:
  virtual ~CTVTunerCtrl() = default;
  virtual int SetVideoInput(int input) = 0;
  virtual int SetVideoStandard(int standard) = 0;
  // Tunes to the carrier (kHz): the volume is saved, muted and restored.
  virtual int SetFrequency(uint32_t khz) = 0;
  // Picture size of the frames to deliver (packed 4:2:2); the driver may
  // pick another, which the frames then carry.
  virtual int SetCaptureSize(int width, int height) = 0;
  virtual int InstallCallBackFunction(TunerCallBackFunction cb, void *context, int kind) = 0;
  virtual int UninstallCallBackFunction(int kind) = 0;
  // True for a raw-frame card, whose recordings the software encoder object
  // makes.
  virtual bool DeliversRawFrames() const { return true; }
  // Frames the capture had to skip because delivery was behind.
  virtual uint32_t FramesLost() const = 0;
  // True while frames are being captured (a recording or a preview).
  virtual bool Capturing() const { return false; }
  // 25 or 30000/1001 frames/s as the standard gives.
  virtual int GetVideoStandard() const = 0;
};

// The Video4Linux 2 controller (tuners/analog): null when the node does not
// answer as a capture device.
CTVTunerCtrl *CreateV4L2TunerCtrl(const char *node, const DriverID *card);
