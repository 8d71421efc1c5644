/*
 * Keeps a 27 MHz clock and works out how long bytes take at the multiplex rate. The rate has to be
 * set before the pack size, because the pack duration is computed from it. SetNextSCR only
 * proposes a time; Advance is what moves the clock. Sync reads the registered time bases and
 * writes offsets back into them, shifted by whatever the clock advanced while the streams were not
 * yet aligned.
 */
#include "mpegsys/SSBaseTime.h"

#include "mpegsys/GEIstream.h"
#include "mpegsys/GMIwriters.h"

CSSBaseTime::CSSBaseTime() { Reset(); }

CSSBaseTime::~CSSBaseTime() = default;

void CSSBaseTime::Reset() {
  scr_ = 0;
  next_scr_ = 0;
  delay_ = 0;
  synchronised_ = false;
}

// Only the pointer array is owned, so the time bases outlive it. The exclusion mask is cleared
// too, so ExcludeStream has to follow this call.
void CSSBaseTime::SetStreamCount(uint32_t n) {
  bases_.reset();
  count_ = 0;
  excluded_ = 0;
  if (n) {
    bases_.reset(new CESBaseTime *[n]());
    count_ = n;
  }
}

int CSSBaseTime::SetStreamTimeBase(uint32_t index, CESBaseTime *time_base) {
  if (!bases_ || index >= count_) return 0;
  bases_[index] = time_base;
  return 1;
}

CESBaseTime *CSSBaseTime::GetStreamTimeBase(uint32_t index) const {
  return bases_ && index < count_ ? bases_[index] : nullptr;
}

void CSSBaseTime::ExcludeStream(uint32_t index) {
  if (index < 32) excluded_ |= 1u << index;
}

// The duration is fixed at the current rate; a later SetBitRate does not recompute it.
void CSSBaseTime::SetPackSize(uint64_t bytes) {
  if (bit_rate_ == 0) return;
  pack_duration_ = TransmissionTime(bytes);
}

// 2048 bytes at 10,080,000 bit/s give 43885.7, so 43886 ticks.
uint64_t CSSBaseTime::TransmissionTime(uint64_t bytes) const {
  if (bit_rate_ == 0) return 0;
  // bytes x 8 bits at 27 MHz, rounded up; 64-bit all the way.
  return (bytes * 216000000ull + bit_rate_ - 1) / bit_rate_;
}

uint32_t CSSBaseTime::SetTypeDefaults(int type) {
  // A pack is timed as the sector it fills, whatever the pack size says.
  uint32_t sector = 2048;
  uint32_t rate = GetStreamDefaults(0xBE, 0, type, nullptr, &sector);
  bit_rate_ = rate;
  if (rate) SetPackSize(sector);
  return rate;
}

// The base counts at 90 kHz and wraps at 33 bits; t = 27000001 splits into base 90000 and
// extension 1.
void CSSBaseTime::SplitSCR(uint64_t t, uint64_t *base, uint64_t *extension) {
  if (base) *base = (t / 300) & 0x1FFFFFFFFull;
  if (extension) *extension = t % 300;
}

void CSSBaseTime::Advance(uint64_t delta) {
  scr_ += delta;
  if (!synchronised_) start_offset_ += delta;
}

bool CSSBaseTime::SetNextSCR(uint32_t bytes) {
  if (bit_rate_ == 0) {
    // Without a rate there is no transmission time; the clock stands still
    // rather than dividing by zero.
    next_scr_ = scr_;
    return false;
  }
  next_scr_ = scr_ + (bytes == 0 ? pack_duration_ : TransmissionTime(bytes));
  return true;
}

int CSSBaseTime::Sync(bool with_decode_offsets) {
  if (!bases_ || count_ == 0) return 0;
  auto used = [this](uint32_t i) { return !(i < 32 && (excluded_ >> i) & 1); };

  // Frame rate: the first positive one, looking no further than the first
  // entry that is missing or not ready.
  for (uint32_t i = 0; i < count_; ++i) {
    if (!used(i)) continue;
    CESBaseTime *tb = bases_[i];
    if (!tb || !tb->IsReady()) break;
    double fr = tb->frame_rate.load();
    if (fr > 0) {
      frame_rate_ = fr;
      frame_period_ = uint64_t(90000.0 / fr);
      break;
    }
  }
  bool any = false;
  for (uint32_t i = 0; i < count_; ++i) {
    if (!used(i)) continue;
    CESBaseTime *tb = bases_[i];
    // Checked for every used stream before an offset is written, so a 0 return leaves all offsets
    // as they were.
    if (!tb || tb->bit_rate.load() < 0 || tb->delay.load() <= 0) return 0;
    any = true;
  }
  if (!any) return 0;

  int64_t first = INT64_MAX;
  for (uint32_t i = 0; i < count_; ++i)
    if (used(i) && bases_[i]->start_time.load() < first) first = bases_[i]->start_time.load();

  int64_t delay = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    if (!used(i) || !bases_[i]->awaited.load()) continue;
    int64_t d = int64_t(bases_[i]->delay.load());
    if (d > delay) delay = d;
  }
  delay_ = uint64_t(delay);

  int64_t period = int64_t(frame_period_);
  for (uint32_t i = 0; i < count_; ++i) {
    if (!used(i)) continue;
    CESBaseTime *tb = bases_[i];
    int64_t offset = int64_t(start_offset_ / 300) + delay + (tb->start_time.load() - first);
    // Awaited streams are moved up to a frame boundary: with a period of 3600, 7201 becomes 10800
    // and 7200 stays.
    if (tb->awaited.load() && period != 0) offset = ((offset - 1) / period + 1) * period;
    tb->dts_offset = uint64_t(offset);
    tb->pts_offset = uint64_t(offset);
    // Delivery starts the stream's own delay ahead of its offset, converted from 90 kHz to 27 MHz.
    int64_t start = (offset - int64_t(tb->delay.load())) * 300;
    tb->delivery_start = with_decode_offsets && start > 0 ? uint64_t(start) : 0;
  }
  synchronised_ = true;
  return 1;
}
