#pragma once
// The byte and bit source that the elementary-stream parsers read, and the
// parser interface with its time-sync points.
#include "mpegsys/SQueueT.h"
#include <cstdint>

// A readable window over some byte store plus a bit cache. The bit reader
// below is the only way the parsers look at elementary-stream bytes.
class CGMIstream {
public:
  CGMIstream() = default;
  virtual ~CGMIstream() = default;
  CGMIstream(const CGMIstream &) = delete;
  CGMIstream &operator=(const CGMIstream &) = delete;

  // Copies up to n bytes out of the window, refilling it as it empties;
  // returns the bytes copied.
  virtual uint32_t Read(uint8_t *dst, uint32_t n);
  // Makes more bytes readable; the base has none to offer.
  virtual int Refill() { return 0; }
  virtual int Reset();
  virtual int Flush();
  // Loads the cache with 00 00 01 B7 (a sequence end) and returns 0x1B7, so a
  // parser that reads past the data sees the end of a sequence.
  virtual uint32_t EndOfData();

  // ---- bit reader ----
  // The next n (1..32) bits without consuming them; the end-of-data value
  // once the data is exhausted.
  uint32_t PeekBits(int n);
  void SkipBits(int n);
  uint32_t GetBits(int n) {
    uint32_t v = PeekBits(n);
    SkipBits(n);
    return v;
  }
  // Moves the read position on by n bytes, leaving the cache alone.
  uint32_t SkipBytes(uint32_t n);
  // Finds the next byte-aligned 00 00 01 and leaves it in the cache (1), or
  // remembers the trailing zero bytes and returns 0 when the data runs out.
  int NextStartCode(int no_refill);

  // Where the reader stands on a whole byte with two bytes in the cache (as a
  // search in 4-bit steps leaves it) and the current position holds no 12
  // one bits: moves on to where that search would next stop, looking at the
  // bytes at hand only and leaving margin bytes unread, with the cache as
  // those steps would leave it. False when it cannot (nothing moved).
  bool SkipToTwelveOnes(uint32_t margin);
  // Whether the last read ran into the end of the data (reset by the next
  // byte that arrives).
  bool HitEnd() const { return hit_end_; }
  // Forgets whatever the cache holds.
  void DropCache() {
    valid_bits_ = 0;
    cache_ = 0;
    hit_end_ = false;
  }
  int32_t ValidBits() const { return valid_bits_; }

protected:
  // Window refill that the bit reader uses: true when bytes are readable.
  bool EnsureBytes() {
    if (read_ < end_) return true;
    Refill();
    return read_ < end_;
  }

  int32_t valid_bits_ = 0;
  // Wider than the 32 bits the reader hands out, so that a 32-bit peek at an
  // odd bit position never loses its leading bits.
  uint64_t cache_ = 0;
  const uint8_t *read_ = nullptr;
  const uint8_t *end_ = nullptr;
  bool hit_end_ = false;
};

class CGEIstream;
class CESBaseTime;

class CGEIparser {
public:
  struct t_TimeSyncPoint {
    uint32_t position; // ring offset of the stream's write position
    uint64_t time;     // 90 kHz, relative to the stream's base time
  };
  static const int kMaxTimeSyncPoints = 5;

  CGEIparser();
  virtual ~CGEIparser();
  CGEIparser(const CGEIparser &) = delete;
  CGEIparser &operator=(const CGEIparser &) = delete;

  virtual int SetStream(CGEIstream *stream) = 0;
  virtual int Close() = 0;
  // 0 after one unit (or an element that needs no report), -1 when more data
  // is needed or parsing cannot go on.
  virtual int Parse() = 0;
  virtual int Reset();
  virtual uint32_t GetPayloadAlignment() { return 0; }
  virtual int32_t GetMinParseBytes() { return 4; }
  // False while the stream's start-up decoding delay may still come from the
  // stream itself; until then no delay is derived from the buffer size.
  virtual bool StartDelayKnown() const { return true; }
  virtual int AddTimeSyncPoint(uint32_t position, uint64_t time);
  // 0 when the oldest queued point lies at or before position.
  virtual int IsTimeSyncDue(uint32_t position);

  void SetTimeBase(CESBaseTime *time_base) { time_base_ = time_base; }
  CESBaseTime *GetTimeBase() const { return time_base_; }
  uint32_t QueuedTimeSyncPoints() { return queue_.Count(); }

protected:
  // Removes the oldest point and returns its time (the caller checked that
  // one is due).
  uint64_t TakeTimeSyncPoint();

  CGEIstream *stream_ = nullptr;
  CESBaseTime *time_base_ = nullptr;
  t_TimeSyncPoint *points_ = nullptr;
  int32_t last_point_ = 0;
  CSQueueT<t_TimeSyncPoint *> queue_;
};

struct t_PcmFormat;
// The parser for a stream, by its ids; null for DTS, which this library does
// not parse, and for LPCM without its format.
CGEIparser *CreateParser(uint32_t stream_id, uint32_t substream_id,
                         const t_PcmFormat *format = nullptr);
