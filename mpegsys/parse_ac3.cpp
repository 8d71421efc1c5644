/*
 * Finds AC-3 sync frames, reads five header bytes of each and reports one access unit per
 * successful Parse call. The code table gives bit rate and frame length, from which come the
 * unit's size, its duration and the number of bytes to pass over. Bytes of a frame that have not
 * arrived yet are remembered in skip_, and the next calls must clear that debt before they search
 * for a sync word, since frame data may contain the same pattern.
 */
#include "mpegsys/parse_ac3.h"
#include "mpegsys/GEIstream.h"

namespace {
// Codes come in pairs of equal bit rate. Only the 44.1 kHz length differs within a pair, by one
// word, as with 69 and 70 at 32 kbit/s.
struct Row {
  uint16_t kbps;
  uint16_t words[3]; // 48, 44.1, 32 kHz
};
// frmsizecod 0x00..0x25.
const Row kFrameSizes[38] = {
    {32, {64, 69, 96}},       {32, {64, 70, 96}},       {40, {80, 87, 120}},
    {40, {80, 88, 120}},      {48, {96, 104, 144}},     {48, {96, 105, 144}},
    {56, {112, 121, 168}},    {56, {112, 122, 168}},    {64, {128, 139, 192}},
    {64, {128, 140, 192}},    {80, {160, 174, 240}},    {80, {160, 175, 240}},
    {96, {192, 208, 288}},    {96, {192, 209, 288}},    {112, {224, 243, 336}},
    {112, {224, 244, 336}},   {128, {256, 278, 384}},   {128, {256, 279, 384}},
    {160, {320, 348, 480}},   {160, {320, 349, 480}},   {192, {384, 417, 576}},
    {192, {384, 418, 576}},   {224, {448, 487, 672}},   {224, {448, 488, 672}},
    {256, {512, 557, 768}},   {256, {512, 558, 768}},   {320, {640, 696, 960}},
    {320, {640, 697, 960}},   {384, {768, 835, 1152}},  {384, {768, 836, 1152}},
    {448, {896, 975, 1344}},  {448, {896, 976, 1344}},  {512, {1024, 1114, 1536}},
    {512, {1024, 1115, 1536}}, {576, {1152, 1253, 1728}}, {576, {1152, 1254, 1728}},
    {640, {1280, 1393, 1920}}, {640, {1280, 1394, 1920}},
};
} // namespace

uint32_t CAC3parser::BitRateKbps(uint32_t code) { return code < 38 ? kFrameSizes[code].kbps : 0; }

uint32_t CAC3parser::FrameWords(uint32_t fscod, uint32_t code) {
  return code < 38 && fscod < 3 ? kFrameSizes[code].words[fscod] : 0;
}

int CAC3parser::SetStream(CGEIstream *stream) {
  stream_ = stream;
  return 0;
}

int CAC3parser::Reset() {
  CGEIparser::Reset();
  pts_ = 0;
  skip_ = 0;
  return 0;
}

int CAC3parser::Parse() {
  CGEIstream *s = stream_;
  if (!s) return -1;
  const bool eos = (s->GetControlFlags() & GEI_SF_EOS) != 0;
  uint32_t n = s->UnparsedBytes();
  for (;;) {
    // The sync word, crc1 and the code byte make five bytes; fewer are accepted only at the end of
    // the stream.
    if (n <= 4 && !eos) return -1;
    if (skip_ != 0) {
      // The debt is paid in one piece, so skip_ stays unchanged while the caller waits for more
      // data.
      if (n < skip_) {
        if (!eos) return -1;
        // The stream ends inside the frame: nothing more will come.
        s->SkipBytes(n);
        skip_ = 0;
        return -1;
      }
      s->SkipBytes(skip_);
      skip_ = 0;
      n = s->UnparsedBytes();
      continue;
    }
    if (s->PeekBits(16) == 0x0B77 && !s->HitEnd()) break;
    if (s->HitEnd()) {
      // The search ran off the end of the data.
      s->DropCache();
      return -1;
    }
    s->SkipBits(8);
    n = s->UnparsedBytes();
  }
  s->SkipBits(16);
  s->GetBits(16); // crc1
  const uint32_t fscod = s->GetBits(2);
  const uint32_t code = s->GetBits(6);
  // Fields read past the end of the data are no header, so nothing is reported.
  if (s->HitEnd()) {
    s->DropCache();
    return -1;
  }
  // The table look-ups below need valid codes: they return 0 otherwise, and rate is a divisor.
  if (fscod == 3 || code >= 38) return -1;
  const uint32_t position = s->PositionAt(-5);

  const uint32_t rate = BitRateKbps(code) * 1000;
  if (time_base_) {
    time_base_->bit_rate = static_cast<int32_t>(rate);
    time_base_->frame_rate = 0.0;
  }
  const uint32_t frame = FrameWords(fscod, code) * 2;
  // The header's five bytes are read; the rest is skipped now or, when it has
  // not all arrived, once it has.
  const uint32_t rest = frame - 5;
  // Bytes are skipped directly only when the bit cache is empty; otherwise the whole rest is left
  // to skip_. With 1787 bytes to go and 1000 at hand, skip_ becomes 787.
  const uint32_t here = s->ValidBits() == 0 ? s->UnparsedBytes() : 0;
  const uint32_t take = here < rest ? here : rest;
  skip_ = rest - take;
  s->SkipBytes(take);

  // Bytes times 8 bits times 90000 ticks, over the bit rate: 1792 bytes at 448000 bit/s last 2880
  // ticks, or 32 ms. The clock moves before the report, so without a sync point the first frame is
  // stamped with its own duration.
  pts_ += uint64_t(int64_t(720000) * frame / rate);
  if (IsTimeSyncDue(position) == 0) pts_ = TakeTimeSyncPoint();
  s->ReportAccessUnit(position, pts_, pts_, 1, 6, frame, 0);
  return 0;
}
