#pragma once
// Parser of AC-3 elementary streams (sync frames) in private stream 1: every
// sync frame is one access unit, stamped from a running clock advanced by the
// frame's duration at its bit rate.
#include "mpegsys/GEIparser.h"
#include <cstdint>

class CAC3parser : public CGEIparser {
public:
  CAC3parser() = default;
  int SetStream(CGEIstream *stream) override;
  int Close() override { return 0; }
  int Parse() override;
  int Reset() override;
  int32_t GetMinParseBytes() override { return 5; }

  // Rows of the frame size code table: nominal kbit/s, or the sync frame's
  // size in 16-bit words for fscod 0 (48 kHz), 1 (44.1 kHz), 2 (32 kHz); 0
  // for a code or fscod outside the table.
  static uint32_t BitRateKbps(uint32_t frmsizecod);
  static uint32_t FrameWords(uint32_t fscod, uint32_t frmsizecod);

  uint64_t RunningPTS() const { return pts_; }
  uint32_t PendingSkip() const { return skip_; }

private:
  uint64_t pts_ = 0;
  uint32_t skip_ = 0;
};
