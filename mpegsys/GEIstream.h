#pragma once
// One elementary stream of the program-stream multiplexer: the encoder side
// writes into its ring through IGEIinput, its parser finds the access units,
// and the multiplexer thread takes packets out of it.
#include "mpegsys/GEIdata.h"
#include "mpegsys/GEImux.h"
#include "mpegsys/GEIparser.h"
#include "mpegsys/GMIwriters.h"
#include "mpegsys/SQueueT.h"
#include <atomic>
#include <cstdint>

// LPCM format of a stream description.
struct t_PcmFormat {
  uint32_t channels;
  uint32_t sampling_rate;
  uint32_t bits_per_sample;
  uint32_t reserved;
};

// Control flags of a stream.
enum : uint32_t {
  GEI_SF_FLUSHING = 0x1,
  GEI_SF_EOS = 0x2,
  GEI_SF_LAST_CLOSED = 0x4,
};

// Stream parameters (the multiplexer's ids).
enum : uint32_t {
  GEI_P_TYPE = 0x203,
  GEI_P_ZERO_BASE = 0x206,
  GEI_P_TIMESYNC = 0x209,
  GEI_P_NO_MODEL = 0x20D,
  GEI_P_END_INPUT = 0x20E,
};

// Per-stream time base. The parser writes the rate, delay, frame rate,
// awaited flag and frame duration offset (from whichever thread runs the
// parse step) while the multiplexer's clock reads them, so those are atomic.
class CESBaseTime {
public:
  CESBaseTime() { Reset(); }
  virtual ~CESBaseTime() = default;
  void Reset() {
    bit_rate = -1;
    delay = -1;
    frame_rate = 0.0;
    awaited = 1;
    dts_offset = 0;
    pts_offset = 0;
    delivery_start = 0;
    frame_duration_offset = 0;
    start_time = -1;
  }
  // Bit rate known and decoding delay above 0.
  bool IsReady() const { return bit_rate.load() >= 0 && delay.load() > 0; }
  // A delay from the time the buffer takes to fill at the bit rate.
  void SetDelayFromBuffer(uint32_t buffer_bytes);
  static uint64_t To27MHz(uint64_t t90, uint64_t add) { return t90 * 300 + add; }

  std::atomic<int32_t> bit_rate;   // bit/s, -1 unknown
  std::atomic<int32_t> delay;      // 90 kHz, -1 unknown
  std::atomic<double> frame_rate;  // frames/s, 0 for audio
  std::atomic<uint8_t> awaited;
  uint64_t dts_offset;             // 90 kHz, set by CSSBaseTime::Sync
  uint64_t pts_offset;             // 90 kHz, set by CSSBaseTime::Sync
  uint64_t delivery_start;         // 27 MHz, set by CSSBaseTime::Sync
  std::atomic<uint64_t> frame_duration_offset; // 27 MHz
  std::atomic<int64_t> start_time; // 90 kHz, -1 unset
};

class CGEIstream : public CGMIstream, public IGEIinput {
public:
  struct t_AccessUnitData {
    uint32_t position; // ring offset of the unit's first byte
    uint32_t type;     // 1 I picture opening a group, 5/6 audio frame, 7 sub-picture
    uint64_t pts;      // 90 kHz
    uint64_t dts;      // 90 kHz
    uint64_t dts27;    // 27 MHz
    uint64_t duration; // 27 MHz, 0 until the next unit is reported
    uint64_t ptm;      // 90 kHz
    uint32_t size;     // bytes
    uint32_t bit_rate;
    uint32_t marker;
    uint32_t open;    // its end is not known yet (no later unit reported)
    uint32_t started; // its first byte went out; position is where the rest begins
  };
  struct t_FrameUnitData {
    uint32_t position;
    uint32_t type; // 1, 2, 3 picture coding type; 8 sequence end
    uint64_t pts;  // 90 kHz display time of the picture
    uint64_t dts;  // 90 kHz
  };
  struct t_AccessUnitShort {
    uint32_t position;
    uint64_t dts;    // 90 kHz
    uint32_t length; // bytes
  };

  static const uint32_t kAccessUnits = 9830;
  static const uint32_t kFrameUnits = 2048;
  static const uint32_t kVideoRing = 4194304;
  static const uint32_t kOtherRing = 1572864;
  // Pictures are stamped at least this often (90 kHz) where a group of
  // pictures is longer, so that stamps are never more than 0.7 s apart.
  static const uint64_t kStampEvery = 36000;
  // A feeder whose ring stays full this long without the multiplexer taking
  // anything gives up (milliseconds).
  static const uint32_t kInputStallMs = 30000;
  // A shorter wait, for tests that show the give-up without waiting for it.
  void SetInputStallMs(uint32_t ms) { input_stall_ms_ = ms; }

  CGEIstream();
  ~CGEIstream() override;

  // ---- multiplexer side ----
  // 0, or -1 when the stream cannot be handled (the caller deletes it).
  int Init(int32_t index, const t_StreamDesc *desc, CGEImux *owner);
  int SetParam(uint32_t id, int32_t value);
  int32_t GetParam(uint32_t id);
  virtual int Start();
  int Update(int final);
  int GetIndex() const { return index_; }
  void SetIndex(int32_t index) { index_ = index; }
  int Close();

  // Packet side (run on the multiplexer thread).
  uint32_t AvailableBytes(int final);
  int64_t NextTime();
  // 1 when payload bytes were assigned to the next packet; *size is then the
  // header plus payload length and *pts_flags 0, 2 or 3.
  int PreparePacket(CGEIdata *pack, uint32_t *size, uint8_t *pts_flags);
  uint32_t ReadPayload(uint8_t *dst, uint32_t n);
  // Parsed bytes that no packet has taken yet.
  bool HasParsedBytes() const { return ParsedBytes() != 0; }
  uint32_t ParsedBytes() const;

  t_PStdInfo *GetPStdInfo() { return &pstd_; }
  bool GetPStdFlag() const { return pstd_flag_; }
  void SetPStdFlag(bool on) { pstd_flag_ = on; }
  uint32_t GetStreamId() const { return stream_id_; }
  uint32_t GetSubStreamId() const { return substream_id_; }
  CESBaseTime *GetTimeBase() { return &time_base_; }
  CGEIparser *GetParser() const { return parser_; }
  bool IsClosedForInput() const { return closed_.load() != 0; }
  // The operation that nothing calls.
  int Unused() { return -2; }

  // ---- IGEIinput (the feeder's side) ----
  // 0; -1 when the stream is closed for input (the block is dropped) or has
  // no ring.
  int32_t Input(CGEIdata *data) override;
  int32_t Control(CGEIcontrol *control) override;

  // ---- parser side ----
  void ReportAccessUnit(uint32_t position, uint64_t pts, uint64_t dts, int is_access_unit,
                        uint32_t type, uint32_t size, uint64_t ptm);
  uint32_t UnparsedBytes() const;
  uint32_t GetControlFlags() const { return control_flags_.load(); }
  // Ring offset of the byte offset bytes from the parser's read position.
  uint32_t PositionAt(int32_t offset) const;
  int Refill() override;
  int Flush() override;
  uint32_t EndOfData() override;

  // ---- ring arithmetic (offsets) ----
  uint32_t RingDistance(uint64_t from, uint64_t to) const;
  bool IsWithin(uint32_t position, uint32_t count, uint32_t extra) const;
  uint32_t FreeSpace() const;
  uint32_t RingSize() const { return ring_size_; }
  // Times a feeder has waited for room in the ring (observers count on it).
  uint32_t InputWaits() const { return input_waits_.load(); }
  uint32_t WritePosition() const { return write_pos_.load(std::memory_order_acquire); }
  uint32_t MuxReadPosition() const { return mux_read_.load(std::memory_order_acquire); }
  uint32_t ParserPosition() const { return parse_pos_.load(std::memory_order_acquire); }
  static bool IsEntryUnit(uint32_t type) { return type == 1 || type == 7; }

  // Queue views for the multiplexer and the tests.
  uint32_t QueuedAccessUnits() { return au_queue_.Count(); }
  uint32_t QueuedFrameUnits() { return fu_queue_.Count(); }
  uint32_t QueuedShortUnits() { return short_queue_.Count(); }
  t_AccessUnitData *PeekAccessUnit(uint32_t i) { return au_queue_.Peek(i, 1); }
  t_FrameUnitData *PeekFrameUnit(uint32_t i) { return fu_queue_.Peek(i, 1); }
  t_AccessUnitShort *PeekShortUnit(uint32_t i) { return short_queue_.Peek(i, 1); }
  int64_t BaseTime() const { return base_time_.load(); }
  int32_t MuxType() const { return mux_type_; }

protected:
  int ParseInput(int final);
  void DelayFromBuffer();
  uint32_t WriteRing(const uint8_t *src, uint32_t n);
  int CloseAccessUnit(uint32_t position, uint64_t end27);
  void LockRing();
  void UnlockRing();
  // Publishes the parser's read position to the other thread.
  void PublishParsePosition();
  uint32_t ReadOffset() const;
  bool NoModel() const { return no_model_ || !short_ring_; }
  // A position that lies outside the bytes between the multiplexer's read
  // position and the write position (already behind the reader).
  bool IsBehind(uint32_t position) const;
  void FreeRings();
  // The settings of an MPEG audio stream that follow the multiplexer type.
  void ApplyTypeSettings();
  // True when the ring is so full that the unit in hand must leave in parts.
  bool UnderPressure() const;
  // DTS (90 kHz, before the offsets) of the last time stamp written, -1 none.
  int64_t last_stamp_dts_ = -1;

  tagCRITICAL_SECTION lock_;
  CGEImux *owner_ = nullptr;
  CGEIparser *parser_ = nullptr;
  uint32_t stream_id_ = 0;
  uint32_t substream_id_ = 0;
  uint32_t word3_ = 0;
  int32_t index_ = 0;
  std::atomic<uint32_t> control_flags_{0};
  int32_t mux_type_ = 1;
  std::atomic<int32_t> timesync_option_{0};
  CESBaseTime time_base_;
  CSSBaseTime *clock_ = nullptr;
  std::atomic<uint8_t> first_unit_seen_{0};
  std::atomic<int64_t> base_time_{INT64_MAX};
  uint32_t ring_size_ = 0;
  uint8_t *ring_ = nullptr;
  std::atomic<uint32_t> mux_read_{0};
  std::atomic<uint32_t> write_pos_{0};
  std::atomic<uint32_t> parse_pos_{0};
  t_PStdInfo pstd_ = {};
  // The P-STD buffer in bytes, for the parse step on the feeder's thread.
  std::atomic<uint32_t> pstd_bytes_{0};
  void TakeStreamDefaults();
  bool pstd_flag_ = false;
  int32_t several_units_ = 1;
  int32_t unit_may_continue_ = 1;
  bool groups_open_packets_ = true; // from the multiplexer type
  bool whole_scan_info_ = false;    // from the multiplexer type, for a video stream
  // The payload length, at most size, at which a packet starting at read
  // ends without cutting scan-information user data and the start code that
  // closes it.
  uint32_t ScanInfoSafeSize(uint32_t read, uint32_t size) const;
  // Bytes from the group starting at position through its scan-information
  // user data and the start code that closes it; 0 when it has none.
  uint32_t ScanInfoSpan(uint32_t position) const;
  uint32_t frame_counter_ = 0;
  uint32_t frame_modulus_ = 0;
  uint32_t reserved_bytes_ = 0;
  t_AccessUnitData *au_ring_ = nullptr;
  uint32_t au_index_ = 0;
  t_FrameUnitData *fu_ring_ = nullptr;
  uint32_t fu_index_ = 0;
  CSQueueT<t_AccessUnitShort *> short_queue_;
  t_AccessUnitShort *short_ring_ = nullptr;
  uint32_t short_index_ = 0;
  CSQueueT<t_FrameUnitData *> fu_queue_;
  CSQueueT<t_AccessUnitData *> au_queue_;
  HANDLE ring_mutex_ = nullptr;
  std::atomic<int32_t> closed_{0};
  std::atomic<int32_t> inside_input_{0}; // feeders inside Input
  // A feeder waiting for room, and how much it still has to write: the
  // packet side wakes it as soon as that much (or an eighth of the ring) is
  // free instead of letting it sleep out its whole step.
  HANDLE room_event_ = nullptr;
  std::atomic<uint32_t> waiting_for_{0};
  std::atomic<uint32_t> input_waits_{0};
  uint32_t input_stall_ms_ = kInputStallMs;
  void WakeFeeder();
  std::atomic<int32_t> zero_base_time_{1};
  bool no_model_ = false;
};
