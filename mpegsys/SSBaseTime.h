#pragma once
// The multiplexer's system clock: the SCR in 27 MHz ticks, the multiplex bit
// rate, the transmission time of one pack, and the alignment of every
// stream's time base to one another and to the SCR.
#include <cstdint>
#include <memory>

class CESBaseTime;

class CSSBaseTime {
public:
  CSSBaseTime();
  virtual ~CSSBaseTime();
  CSSBaseTime(const CSSBaseTime &) = delete;
  CSSBaseTime &operator=(const CSSBaseTime &) = delete;

  void Reset();
  void SetStreamCount(uint32_t n);
  // 1 when stored (the table exists and the index is below its count).
  int SetStreamTimeBase(uint32_t index, CESBaseTime *time_base);
  CESBaseTime *GetStreamTimeBase(uint32_t index) const;
  uint32_t GetStreamCount() const { return count_; }
  // Leaves a stream out of the alignment (a stream that never delivered).
  void ExcludeStream(uint32_t index);

  void SetBitRate(uint32_t bit_rate) { bit_rate_ = bit_rate; }
  uint32_t GetBitRate() const { return bit_rate_; }
  // No change while the bit rate is 0.
  void SetPackSize(uint64_t bytes);
  // The type's bit rate and pack duration; returns the bit rate (0 for an
  // unknown type).
  uint32_t SetTypeDefaults(int type);

  static void SplitSCR(uint64_t t, uint64_t *base, uint64_t *extension);
  void SplitSCR(uint64_t *base, uint64_t *extension) const { SplitSCR(scr_, base, extension); }

  void Advance(uint64_t delta);
  // next scr = scr + pack duration (bytes 0) or the transmission time of
  // bytes; false (and no change) when there is no bit rate.
  bool SetNextSCR(uint32_t bytes);
  // Transmission time of n bytes at the bit rate, rounded up; 0 without rate.
  uint64_t TransmissionTime(uint64_t bytes) const;

  int Sync(bool with_decode_offsets);

  bool IsSynchronised() const { return synchronised_; }
  uint64_t GetSCR() const { return scr_; }
  uint64_t GetNextSCR() const { return next_scr_; }
  uint64_t GetStartOffset() const { return start_offset_; }
  uint64_t GetDelay() const { return delay_; }
  uint64_t GetFramePeriod() const { return frame_period_; }
  uint64_t GetPackDuration() const { return pack_duration_; }
  // Frame rate found by the last alignment (0 before).
  double GetFrameRate() const { return frame_rate_; }
  // Test and restart hooks.
  void SetSCR(uint64_t scr) { scr_ = scr; }

private:
  std::unique_ptr<CESBaseTime *[]> bases_;
  uint32_t count_ = 0;
  bool synchronised_ = false;
  uint32_t bit_rate_ = 0;
  uint64_t scr_ = 0;
  uint64_t next_scr_ = 0;
  uint64_t start_offset_ = 0;
  uint64_t delay_ = 0;
  uint64_t frame_period_ = 3003;
  uint64_t pack_duration_ = 0;
  double frame_rate_ = 0;
  uint32_t excluded_ = 0;
};
