#pragma once
// Parsers for the DVD-Video sub-streams of private stream 1: linear PCM
// (frames of 1/600 s) and sub-picture units.
#include "mpegsys/GEIparser.h"
#include <cstdint>

struct t_PcmFormat;

class CPCMparser : public CGEIparser {
public:
  explicit CPCMparser(const t_PcmFormat *format = nullptr);
  // -1 without a format.
  int SetStream(CGEIstream *stream) override;
  int Close() override { return 0; }
  int Parse() override;
  int Reset() override;
  // Two samples of every channel, so that a payload holds whole sample pairs.
  uint32_t GetPayloadAlignment() override { return ((bits_ * channels_) & 0x7FFFFFFFu) / 4; }
  int32_t GetMinParseBytes() override { return static_cast<int32_t>(frame_bytes_); }

  uint32_t FrameBytes() const { return frame_bytes_; }
  uint64_t RunningPTS() const { return pts_; }

private:
  int32_t known_ = 0;
  uint32_t channels_ = 0;
  uint32_t rate_ = 0;
  uint32_t bits_ = 0;
  uint32_t word4_ = 0;
  uint64_t pts_ = 0;
  uint32_t frame_bytes_ = 0;
};

// A sub-picture unit: a 16-bit unit size, the 16-bit offset of the first
// display control sequence, and control sequences that each begin with a
// 16-bit delay and the offset of the next (the last points to itself).
class CSPICparser : public CGEIparser {
public:
  CSPICparser() { Reset(); }
  int SetStream(CGEIstream *stream) override;
  int Close() override { return 0; }
  int Parse() override;
  int Reset() override;
  int32_t State() const { return state_; }

private:
  int32_t target_ = 0;
  int32_t consumed_ = 0;
  int32_t state_ = 0;
  int32_t unit_size_ = 0;
  uint64_t pts_ = 0;
  uint32_t unit_start_ = 0;
};
