#pragma once
// Transport-stream demultiplexer: a sink that takes a transport stream in
// blocks of any size, follows the first program's tables and hands the
// elementary-stream payload of up to five streams to five sinks, one block per
// time-stamped PES packet. Block times are in 100 ns units.
#include "mpegsys/GEIdata.h"
#include <cstdint>

// A signed count of 100 ns units, convertible from and to 90 kHz ticks and
// milliseconds.
class CGMItime {
public:
  enum : uint32_t { kUnit100ns = 0, kUnit90kHz = 1, kUnitMs = 2 };
  CGMItime() = default;
  CGMItime(uint32_t unit, int64_t value) { Set(unit, value); }
  // 0, or 1 (and the value 0) for an unknown unit.
  int Set(uint32_t unit, int64_t value);
  // 0 with the value in the unit, or 1 for an unknown unit.
  int Get(uint32_t unit, int64_t *value) const;
  int64_t Value() const { return value_; }
  CGMItime &operator+=(const CGMItime &o) {
    value_ += o.value_;
    return *this;
  }
  CGMItime &operator-=(const CGMItime &o) {
    value_ -= o.value_;
    return *this;
  }
  bool operator>=(const CGMItime &o) const { return value_ >= o.value_; }
  bool operator<=(const CGMItime &o) const { return value_ <= o.value_; }
  bool operator>(const CGMItime &o) const { return value_ > o.value_; }
  bool operator<(const CGMItime &o) const { return value_ < o.value_; }
  bool operator==(const CGMItime &o) const { return value_ == o.value_; }
  bool operator!=(const CGMItime &o) const { return value_ != o.value_; }

private:
  int64_t value_ = 0;
};

// 90 kHz ticks to 100 ns units, truncated.
inline int64_t TsTicksTo100ns(int64_t t90) { return t90 * 1000 / 9; }

class CGEIdemux : public IGEIinput {
public:
  int32_t Input(CGEIdata *data) override = 0;
  int32_t Control(CGEIcontrol *control) override = 0;
  // Operations without a role of their own yet.
  virtual int Reserved1() = 0;
  virtual int Reserved2() = 0;
  virtual int Reserved3() { return 0; }
  virtual int Reset() = 0;
  virtual int Reserved4() = 0;
  virtual int SetParam(uint32_t, uint32_t) { return -1; }
  virtual int GetParam(uint32_t, uint32_t *) { return -1; }
  virtual int AddOutput(IGEIinput *sink, int32_t kind, int32_t program) = 0;
  virtual int RemoveOutput(int32_t kind, int32_t program) = 0;
  virtual int Reserved5() { return -1; }
};

enum : uint32_t {
  GEITD_PARAM_AUDIO_PID = 0x307,
  GEITD_PARAM_VIDEO_PID = 0x308,
  GEITD_PARAM_MANUAL = 0x309,
  GEITD_PARAM_USER = 0x30A,
};

// Output kinds: 0 video, 1 audio, 0xBD private stream 1 (any byte is taken).
enum : int32_t { GEITD_KIND_VIDEO = 0, GEITD_KIND_AUDIO = 1, GEITD_KIND_PRIVATE1 = 0xBD };

class CGEItdemux : public CGEIdemux {
public:
  static const int kOutputs = 5;
  static const uint32_t kBlockSize = 131072;
  static const int kPacket = 188;

  CGEItdemux();
  ~CGEItdemux() override;
  CGEItdemux(const CGEItdemux &) = delete;
  CGEItdemux &operator=(const CGEItdemux &) = delete;

  // Always 0: malformed input is skipped, never reported.
  int32_t Input(CGEIdata *data) override;
  // Flush and end of stream first hand on what every output holds; then the
  // record goes to each output's sink. 0.
  int32_t Control(CGEIcontrol *control) override;
  int Reserved1() override { return 0; }
  int Reserved2() override { return 0; }
  int Reset() override { return Reset(true); }
  int Reserved4() override { return 0; }
  int SetParam(uint32_t id, uint32_t value) override;
  int GetParam(uint32_t id, uint32_t *value) override;
  int AddOutput(IGEIinput *sink, int32_t kind, int32_t program) override;
  int RemoveOutput(int32_t kind, int32_t program) override;
  int GetPids(uint16_t *audio, uint16_t *video, int32_t which);

  // Views for callers and tests.
  int32_t TableState() const { return table_state_; }
  uint16_t PmtPid() const { return program_.pmt_pid; }
  uint16_t ProgramNumber() const { return program_.program_number; }
  uint16_t OutputPid(int slot) const { return slot >= 0 && slot < kOutputs ? program_.out[slot].pid : 0; }
  int64_t BaseTime() const { return program_.base_time; }

  // One packet of exactly 188 bytes starting with 0x47, as the block input
  // finds them.
  void ParsePacket(const uint8_t *p);

private:
  struct Slot {
    uint8_t started = 0;
    uint8_t kind = 0;
    int8_t last_counter = 0;
    uint16_t pid = 0;
    uint16_t manual_pid = 0;
    int64_t last_time = 0;
    uint32_t last_tick = 0;
    CGEIdata *block = nullptr;
    IGEIinput *sink = nullptr;
  };
  struct Program {
    uint16_t program_number = 0;
    uint16_t pmt_pid = 0;
    int64_t base_time = 0;
    Slot out[kOutputs];
  };

  int Reset(bool full);
  // True when the table changed what the demultiplexer follows.
  bool ReadAssociation(const uint8_t *p, int pos);
  bool ReadMap(const uint8_t *p, int pos);
  void ProcessPayload(const uint8_t *p, int pos);
  int DeliverBlock(int slot);
  int Append(int slot, const uint8_t *src, uint32_t n);

  uint32_t held_ = 0;
  uint8_t carry_[kPacket] = {};
  int32_t table_state_ = 0;
  Program program_;
  int32_t program_count_ = 0;
  uint32_t user_value_ = 0;
  uint32_t manual_mode_ = 0;
  // The packet being parsed.
  uint8_t tei_ = 0, pusi_ = 0, priority_ = 0;
  uint16_t pid_ = 0;
  uint8_t scrambling_ = 0, afc_ = 0, cc_ = 0;
  // The last table.
  uint8_t table_id_ = 0, ssi_ = 0;
  uint16_t section_length_ = 0, ts_id_ = 0;
  uint8_t version_ = 0, current_next_ = 0, section_number_ = 0, last_section_number_ = 0;
  uint32_t network_word_ = 0;
  uint16_t program_info_length_ = 0, map_program_number_ = 0;
};
