#include "mpegsys/parse_audio.h"
#include "mpegsys/GEIstream.h"

namespace {
// Bytes left unread by the fast sync search, so that no step it replaces
// could have run out of data or met the end-of-stream check.
const uint32_t kSyncMargin = 8;
// kbit/s by bitrate_index, rows Layer I, II, III (ID = 1).
const uint16_t kBitRates[3][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
};
const uint32_t kRatesHz[4] = {44100, 48000, 32000, 0};
} // namespace

uint32_t CMPEGAparser::BitRateKbps(int32_t layer, int32_t index) {
  if (layer < 1 || layer > 3 || index < 0 || index > 15) return 0;
  return kBitRates[3 - layer][index];
}

uint32_t CMPEGAparser::SamplesPerFrame(int32_t layer) {
  if (layer == 3) return 384;
  if (layer == 1 || layer == 2) return 1152;
  return 0;
}

uint32_t CMPEGAparser::SamplingRateHz(int32_t sf) { return sf >= 0 && sf <= 3 ? kRatesHz[sf] : 0; }

uint32_t CMPEGAparser::FrameBytes(int32_t layer, int32_t index, int32_t sf, int32_t padding) {
  const uint64_t kbps = BitRateKbps(layer, index);
  const uint64_t hz = SamplingRateHz(sf);
  if (kbps == 0 || hz == 0) return 0;
  if (layer == 3) return static_cast<uint32_t>((12000 * kbps / hz + (padding & 1)) * 4);
  return static_cast<uint32_t>(144000 * kbps / hz + (padding & 1));
}

int CMPEGAparser::SetStream(CGEIstream *stream) {
  stream_ = stream;
  return 0;
}

int CMPEGAparser::Reset() {
  CGEIparser::Reset();
  frames_ = 0;
  pts_ = 0;
  dts_ = 0;
  pts_base_ = 0;
  samples_ = 0;
  rate_ = 0;
  return 0;
}

int CMPEGAparser::Parse() {
  CGEIstream *s = stream_;
  if (!s) return -1;
  const bool eos = (s->GetControlFlags() & GEI_SF_EOS) != 0;
  // A whole frame of the largest size is always at hand before parsing.
  if (s->UnparsedBytes() < 2048 && !eos) return -1;

  // Sync word, searched in steps of 4 bits.
  while (s->PeekBits(12) != 0xFFF) {
    if (s->HitEnd()) {
      // Ran past the data without finding a frame: what was searched is
      // garbage, and the end-of-data bits in the cache must not be mistaken
      // for stream bits later.
      s->DropCache();
      return -1;
    }
    if (eos && s->UnparsedBytes() < 4) return -1;
    // Where plenty of bytes follow, none of the steps over them could stop
    // short: the same place is found a byte pair at a time.
    if (s->SkipToTwelveOnes(kSyncMargin)) continue;
    s->SkipBits(4);
  }
  const uint32_t position = s->PositionAt(-2);

  s->SkipBits(12);
  s->GetBits(1); // ID: every frame is read as MPEG-1
  layer_ = s->GetBits(2);
  protection_bit_ = s->GetBits(1);
  bitrate_index_ = s->GetBits(4);
  sampling_frequency_ = s->GetBits(2);
  padding_bit_ = s->GetBits(1);
  s->GetBits(1); // private_bit
  mode_ = s->GetBits(2);
  mode_extension_ = s->GetBits(2);
  copyright_ = s->GetBits(1);
  original_ = s->GetBits(1);
  emphasis_ = s->GetBits(2);
  const bool crc = protection_bit_ == 0;
  if (crc) s->GetBits(16);

  const uint32_t kbps = BitRateKbps(layer_, bitrate_index_);
  const uint32_t samples = SamplesPerFrame(layer_);
  const uint32_t hz = SamplingRateHz(sampling_frequency_);
  const bool codable = kbps != 0 && samples != 0 && hz != 0;

  if (time_base_) {
    time_base_->bit_rate = static_cast<int32_t>(kbps * 1000);
    time_base_->frame_rate = 0.0;
    if (time_base_->frame_duration_offset.load() == 0 && samples != 0 && hz != 0)
      time_base_->frame_duration_offset = uint64_t(samples) * 27000000u / hz;
  }

  if (samples != 0 && hz != 0) {
    // Time from the sample count since the last rebase, so that truncating
    // each frame's duration never accumulates into drift.
    if (hz != rate_) {
      pts_base_ = pts_;
      samples_ = 0;
      rate_ = hz;
    }
    samples_ += samples;
    pts_ = pts_base_ + samples_ * 90000u / hz;
  }
  if (IsTimeSyncDue(position) == 0) {
    pts_ = TakeTimeSyncPoint();
    pts_base_ = pts_;
    samples_ = 0;
  }
  dts_ = pts_;
  frames_ += 1;

  const uint32_t size = codable ? FrameBytes(layer_, bitrate_index_, sampling_frequency_, padding_bit_) : 0;
  if (size != 0) s->ReportAccessUnit(position, pts_, dts_, 1, mode_ == 3 ? 5 : 6, size, 0);

  const uint32_t rest = size - (crc ? 6u : 4u);
  if (rest <= 16384) {
    if (s->ValidBits() == 0) {
      // Byte-aligned: the same skip without going through the cache.
      s->SkipBytes(rest);
    } else {
      if (rest & 3) s->GetBits(static_cast<int>((rest & 3) * 8));
      for (uint32_t k = rest / 4; k > 0 && !s->HitEnd(); --k) s->GetBits(32);
      // The data ended inside the frame: the end-of-data bits are no data.
      if (s->HitEnd()) s->DropCache();
    }
  }
  return 0;
}
