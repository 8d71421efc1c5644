#pragma once
// Parser of MPEG audio elementary streams (Layers I, II and III): every frame
// is one access unit, stamped from a running count of samples.
#include "mpegsys/GEIparser.h"
#include <cstdint>

class CMPEGAparser : public CGEIparser {
public:
  CMPEGAparser() = default;
  int SetStream(CGEIstream *stream) override;
  int Close() override { return 0; }
  int Parse() override;
  int Reset() override;

  // Table look-ups by layer code (3 Layer I, 2 Layer II, 1 Layer III); 0 for
  // the reserved codes.
  static uint32_t BitRateKbps(int32_t layer, int32_t bitrate_index);
  static uint32_t SamplesPerFrame(int32_t layer);
  static uint32_t SamplingRateHz(int32_t sampling_frequency);
  // Frame length in bytes; 0 when the header describes no codable frame
  // (free format, bad rate index, reserved layer or sampling frequency).
  static uint32_t FrameBytes(int32_t layer, int32_t bitrate_index, int32_t sampling_frequency,
                             int32_t padding);

  int32_t FramesParsed() const { return frames_; }
  uint64_t RunningPTS() const { return pts_; }
  int32_t Layer() const { return layer_; }
  int32_t Mode() const { return mode_; }

private:
  int32_t frames_ = 0;
  uint64_t pts_ = 0;
  uint64_t dts_ = 0;
  // The running clock: the time of the last rebase plus the samples since.
  uint64_t pts_base_ = 0;
  uint64_t samples_ = 0;
  uint32_t rate_ = 0;
  int32_t layer_ = 0;
  int32_t protection_bit_ = 0;
  int32_t bitrate_index_ = 0;
  int32_t sampling_frequency_ = 0;
  int32_t padding_bit_ = 0;
  int32_t mode_ = 0;
  int32_t mode_extension_ = 0;
  int32_t copyright_ = 0;
  int32_t original_ = 0;
  int32_t emphasis_ = 0;
};
