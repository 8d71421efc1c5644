#pragma once
// Transport-stream packet reassembler: driven one 188-byte packet at a time
// with an output record, it returns each whole PES packet of the record's PID.
// Along the way it reads the association table, assembles map sections that
// span packets, keeps the programs' clock references and chooses the first
// program that carries video. A derived class decides what a stream type
// means.
#include "LIBLINUX/windows.h"
#include <cstdint>

// One PID followed by a caller: the caller owns the buffer.
struct t_TsOutput {
  uint8_t *buffer = nullptr;
  uint32_t capacity = 0;
  uint32_t filled = 0;
  uint32_t held = 0; // 0 or 188
  uint8_t held_packet[188] = {};
  uint8_t started = 0;
  uint8_t last_counter = 0;
  uint16_t pid = 0;
};

struct t_TsStream {
  uint8_t type = 0;
  uint16_t pid = 0;
};

class CGMItdemux {
public:
  static const int kPrograms = 20;
  static const int kAudio = 32;
  static const int kPacket = 188;
  // A record must hold the two packets that the partial-packet rule keeps
  // free plus the one being copied.
  static const uint32_t kMinCapacity = 3 * 188;

  struct Program {
    uint16_t program_number = 0;
    uint16_t pmt_pid = 0;
    uint32_t derived1 = 0, derived2 = 0;
    uint16_t section_length = 0;
    uint8_t version = 0x20;
    uint16_t map_program_number = 0;
    uint8_t current_next = 0;
    uint16_t pcr_pid = 0;
    int32_t stream_count = 0;
    t_TsStream *streams = nullptr;
    uint32_t crc = 0;
    uint8_t *section = nullptr;
    uint8_t section_complete = 0;
    int32_t section_filled = 0;
    uint8_t has_video = 0;
    uint8_t chosen = 0;
    uint8_t multi_audio = 0;
    uint8_t cleared_on_choice = 0;
    t_TsStream audio[kAudio];
    int32_t audio_count = 0;
    uint8_t pcr_seen = 0;
    uint64_t first_pcr = 0; // 27 MHz
    uint64_t last_pcr = 0;  // 27 MHz
    const t_TsOutput *pcr_owner = nullptr;
    t_TsStream video_stream, audio_stream; // set by the derived class
  };

  CGMItdemux();
  virtual ~CGMItdemux();
  CGMItdemux(const CGMItdemux &) = delete;
  CGMItdemux &operator=(const CGMItdemux &) = delete;

  virtual int Reserved() = 0;
  virtual int Reset(int32_t full);
  virtual int32_t OnStreamType(uint8_t type, uint16_t pid) = 0;
  virtual int Reserved2() { return 0; }

  // 0, or the bytes of a complete (or, when the buffer fills, partial) PES
  // packet now in out->buffer. A record whose buffer is below kMinCapacity is
  // not filled.
  int32_t ProcessPacket(const uint8_t *packet, t_TsOutput *out);
  // At the end of the stream: the bytes of the last PES packet (a held packet
  // included), or 0.
  int32_t Flush(t_TsOutput *out);
  // Reads a map section held whole in one packet and reports each distinct
  // stream type; the OR of the results, 0 for a section that does not fit.
  int32_t ReportMapTypes(const uint8_t *packet);

  int32_t TableState() const { return table_state_; }
  int32_t CurrentProgram() const { return current_program_; }
  int32_t ProgramCount() const { return program_count_; }
  Program *GetProgram(int i) { return i >= 0 && i < kPrograms ? &programs_[i] : nullptr; }

private:
  int32_t Process(const uint8_t *packet, t_TsOutput *out);
  bool ReadAssociation(const uint8_t *p, int pos);
  void AssembleMap(Program *pr, const uint8_t *p, int pos, bool start);
  void ReadMap(Program *pr, int index);
  void ReleaseSection(Program *pr);

  uint8_t pat_version_ = 0x20;
  int32_t table_state_ = 0;
  int32_t fixed_program_ = 0;
  Program programs_[kPrograms];
  tagCRITICAL_SECTION lock_;
  uint8_t flag_ = 1;
  int32_t current_program_ = 0;
  struct Seen {
    uint32_t unused;
    uint32_t seen;
  };
  Seen *sections_seen_ = nullptr;
  uint32_t sections_count_ = 0;
  int32_t program_count_ = 1;
};
