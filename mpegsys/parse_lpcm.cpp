/*
 * Splits two kinds of DVD sub-stream into access units. The PCM parser needs no header: its format
 * fixes the frame size, and each frame moves the clock by a constant. The sub-picture parser is a
 * state machine that follows the unit's chain of control sequences and keeps its place in members,
 * so a unit may arrive over many Parse calls. Both report one unit per successful call and take
 * their time from a sync point when one is due.
 */
#include "mpegsys/parse_lpcm.h"
#include "mpegsys/GEIstream.h"

CPCMparser::CPCMparser(const t_PcmFormat *f) {
  if (!f) return;
  known_ = 1;
  channels_ = f->channels;
  rate_ = f->sampling_rate;
  bits_ = f->bits_per_sample;
  word4_ = f->reserved;
  // A frame is 1/600 s: 80 samples at 48 kHz, 160 at 96 kHz. 16-bit stereo at 48 kHz gives 80 * 2
  // * 2 = 320 bytes. Without a format the size stays 0 and Parse refuses to run.
  frame_bytes_ = (rate_ == 48000 ? 80u : 160u) * (bits_ / 8) * channels_;
}

int CPCMparser::SetStream(CGEIstream *stream) {
  stream_ = stream;
  return known_ ? 0 : -1;
}

int CPCMparser::Reset() {
  CGEIparser::Reset();
  pts_ = 0;
  return 0;
}

int CPCMparser::Parse() {
  CGEIstream *s = stream_;
  if (!s) return -1;
  if (time_base_) {
    time_base_->bit_rate = static_cast<int32_t>(uint64_t(bits_) * rate_ * channels_);
    time_base_->frame_rate = 0.0;
  }
  const uint32_t n = s->UnparsedBytes();
  const bool eos = (s->GetControlFlags() & GEI_SF_EOS) != 0;
  // A format without bytes per frame would report empty units for ever.
  if (!known_ || frame_bytes_ == 0 || n == 0 || (n < frame_bytes_ && !eos)) return -1;
  const uint32_t position = s->PositionAt(0);
  // 1/600 s in 90 kHz ticks.
  pts_ += 150;
  if (IsTimeSyncDue(position) == 0) pts_ = TakeTimeSyncPoint();
  s->SkipBytes(frame_bytes_);
  s->ReportAccessUnit(position, pts_, pts_, 1, channels_ == 1 ? 5 : 6, frame_bytes_, 0);
  return 0;
}

// ---------------------------------------------------------------- sub-pictures

int CSPICparser::SetStream(CGEIstream *stream) {
  stream_ = stream;
  return 0;
}

int CSPICparser::Reset() {
  CGEIparser::Reset();
  pts_ = 0;
  unit_start_ = 0;
  unit_size_ = 0;
  target_ = 0;
  consumed_ = 0;
  state_ = 0;
  return 0;
}

int CSPICparser::Parse() {
  CGEIstream *s = stream_;
  if (!s) return -1;
  uint32_t avail = s->UnparsedBytes();
  // Offsets are kept inside the unit and moving forward, so that a damaged
  // unit still ends and the next one is looked for after it.
  auto clamp = [this](int32_t t) {
    if (t < consumed_) t = consumed_;
    if (t > unit_size_) t = unit_size_;
    return t;
  };
  // State 4 only reports and needs no input, so it must run even when the unit's last byte was
  // also the last one available.
  while (avail > 0 || state_ == 4) {
    switch (state_) {
    case 0:
      // The four header bytes are read together.
      if (avail < 4) return -1;
      unit_start_ = s->PositionAt(0);
      unit_size_ = static_cast<int32_t>(s->GetBits(16));
      target_ = static_cast<int32_t>(s->GetBits(16));
      consumed_ = 4;
      // The header already counts as consumed, so a smaller size would put consumed_ beyond the
      // unit.
      if (unit_size_ < 4) unit_size_ = 4;
      target_ = clamp(target_);
      state_ = 1;
      break;
    case 1:
    case 3: {
      // A skip may span several calls; consumed_ records how far it got, and the state changes
      // only on reaching target_.
      const uint32_t want = uint32_t(target_ - consumed_);
      const uint32_t k = want < avail ? want : avail;
      consumed_ += static_cast<int32_t>(s->SkipBytes(k));
      if (consumed_ == target_) {
        if (state_ == 3) state_ = 4;
        else state_ = unit_size_ - consumed_ < 4 ? 3 : 2;
        if (state_ == 3) target_ = unit_size_;
      }
      break;
    }
    case 2: {
      if (avail < 4) return -1;
      s->GetBits(16); // delay
      const int32_t next = static_cast<int32_t>(s->GetBits(16));
      // The sequence's own offset, taken before its four bytes are counted. In a 100-byte unit, a
      // sequence at 60 linking to 60 is the last, and 36 bytes remain to skip; a link to 80 means
      // skipping 16 bytes to the next sequence.
      const int32_t here = consumed_;
      consumed_ += 4;
      if (next <= here || next > unit_size_) {
        // The last sequence (or one whose link leads nowhere ahead).
        target_ = unit_size_;
        state_ = 3;
      } else {
        target_ = clamp(next);
        state_ = 1;
      }
      break;
    }
    case 4:
      if (consumed_ != unit_size_) return -1;
      if (time_base_) {
        time_base_->awaited = 1;
        time_base_->bit_rate = 2450000;
        time_base_->frame_rate = 0.0;
      }
      // No clock runs between units: pts_ keeps its value until another sync point is taken.
      if (IsTimeSyncDue(unit_start_) == 0) pts_ = TakeTimeSyncPoint();
      s->ReportAccessUnit(unit_start_, pts_, pts_, 1, 7, uint32_t(unit_size_), 0);
      state_ = 0;
      return 0;
    default:
      return -1;
    }
    avail = s->UnparsedBytes();
  }
  return -1;
}
