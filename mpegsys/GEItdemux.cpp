/*
 * Cuts incoming blocks into 188-byte packets and gathers the payload of each followed PID in that
 * output's block, which goes to the sink when a time-stamped PES header, a full block or a flush
 * ends it. Input finds the packets, and ParsePacket routes them to the table readers or to
 * ProcessPayload. table_state_ orders this: 0 waits for the association table, 1 for the program
 * map, and 2 lets payload through, while manual mode bypasses the tables. ReadMap gives PIDs only
 * to slots with a sink, so an output added later waits for the next map. All slots share one
 * base_time.
 */
#include "mpegsys/GEItdemux.h"
#include "platform/dprint.h"

#include <cstring>
#include <new>

// ---------------------------------------------------------------- CGMItime

int CGMItime::Set(uint32_t unit, int64_t value) {
  switch (unit) {
  case kUnit100ns: value_ = value; return 0;
  // Both directions truncate, so a round trip can lose a tick: 1 tick is stored as 111 units and
  // reads back as 999 / 1000 = 0, while 90 ticks become 10000 units and come back exact.
  case kUnit90kHz: value_ = value * 1000 / 9; return 0;
  case kUnitMs: value_ = value * 10000; return 0;
  default: value_ = 0; return 1;
  }
}

int CGMItime::Get(uint32_t unit, int64_t *value) const {
  int64_t v;
  switch (unit) {
  case kUnit100ns: v = value_; break;
  case kUnit90kHz: v = value_ * 9 / 1000; break;
  case kUnitMs: v = value_ / 10000; break;
  default: return 1;
  }
  // A null pointer is accepted and leaves only the check of the unit.
  if (value) *value = v;
  return 0;
}

// ---------------------------------------------------------------- CGEItdemux

namespace {
// The top three bits of the first byte are flags: 0x41 0x00 gives PID 0x100.
inline uint16_t Pid13(const uint8_t *q) { return uint16_t(((q[0] & 0x1F) << 8) | q[1]); }
// Only the low four bits of the first byte count: 0xB0 0x0D gives a length of 13.
inline uint16_t Len12(const uint8_t *q) { return uint16_t(((q[0] & 0x0F) << 8) | q[1]); }

// The 33-bit time stamp of a 5-byte PTS/DTS field.
inline int64_t TimeStamp33(const uint8_t *q) {
  // The stamp lies in groups of 3, 8, 7, 8 and 7 bits, and the masks and the last shift drop the
  // marker bits between them. Bytes 21 00 05 BF 21 give 65536 + 24448 + 16 = 90000 ticks, one
  // second.
  return (int64_t(q[0] & 0x0E) << 29) | (int64_t(q[1]) << 22) | (int64_t(q[2] & 0xFE) << 14) |
         (int64_t(q[3]) << 7) | (int64_t(q[4]) >> 1);
}
} // namespace

CGEItdemux::CGEItdemux() { Reset(true); }

// The slots own their blocks but not their sinks, so the sinks are left alone.
CGEItdemux::~CGEItdemux() {
  for (Slot &s : program_.out) {
    if (s.block) {
      s.block->Free();
      delete s.block;
      s.block = nullptr;
    }
  }
}

// Drops partial packets and gathered payload, and makes the tables and every stream start again.
// PIDs, sinks and manual mode survive. With full false the times survive as well, so later blocks
// continue on the same time line.
int CGEItdemux::Reset(bool full) {
  table_state_ = 0;
  held_ = 0;
  for (Slot &s : program_.out) {
    s.started = 0;
    s.last_counter = 0;
    if (s.block) {
      s.block->length = 0;
      // The flag goes out with the next block delivered; Input here takes the same bit as a
      // request to reset.
      s.block->flags = 0x4;
    }
    if (full) {
      s.last_time = 0;
      s.last_tick = 0;
    }
  }
  if (full) program_.base_time = 0;
  return 0;
}

// Takes the first slot without a sink. Slot order matters, because ReadMap matches the streams of
// the map to slots by position.
int CGEItdemux::AddOutput(IGEIinput *sink, int32_t kind, int32_t program) {
  if (program != 0 || !sink) return -1;
  for (Slot &s : program_.out) {
    if (s.sink) continue;
    CGEIdata *b = new (std::nothrow) CGEIdata();
    if (!b || b->Alloc(kBlockSize) != 0 || !b->data) {
      delete b;
      return -1;
    }
    // The sink marks the slot as taken, so it is set only once the block exists; a failed
    // allocation leaves the slot free.
    s.sink = sink;
    s.kind = uint8_t(kind);
    s.last_time = 0;
    b->stream_id = s.kind;
    b->substream_id = s.kind == 0xBD ? 0x81 : uint32_t(program);
    b->length = 0;
    b->flags = 0x4;
    s.block = b;
    return 0;
  }
  return -1;
}

int CGEItdemux::RemoveOutput(int32_t kind, int32_t program) {
  (void)program;
  for (Slot &s : program_.out) {
    if (!s.sink || s.kind != uint8_t(kind)) continue;
    // Payload still in the block is discarded, so a caller who wants it must send a flush through
    // Control first.
    s.sink = nullptr;
    if (s.block) {
      s.block->Free();
      delete s.block;
      s.block = nullptr;
    }
    return 0;
  }
  return -1;
}

// Outputs without a matching slot leave the caller's variable untouched, and with several slots of
// one kind the last one wins.
int CGEItdemux::GetPids(uint16_t *audio, uint16_t *video, int32_t which) {
  for (const Slot &s : program_.out) {
    if (!s.sink) continue;
    const uint16_t v = which == 1 ? s.manual_pid : s.pid;
    if (s.kind == 1 && audio) *audio = v;
    if (s.kind == 0 && video) *video = v;
  }
  return 0;
}

int CGEItdemux::SetParam(uint32_t id, uint32_t value) {
  switch (id) {
  case GEITD_PARAM_AUDIO_PID:
  case GEITD_PARAM_VIDEO_PID: {
    const uint8_t kind = id == GEITD_PARAM_AUDIO_PID ? 1 : 0;
    for (Slot &s : program_.out) {
      if (!s.sink || s.kind != kind) continue;
      // The PID is only stored here and takes effect when GEITD_PARAM_MANUAL is next set to 1.
      // Once manual mode is on, values below 16 are ignored.
      if (!(value < 16 && manual_mode_ == 1)) s.manual_pid = uint16_t(value & 0x1FFF);
      break;
    }
    return 0;
  }
  case GEITD_PARAM_MANUAL: {
    if (value != 1) {
      manual_mode_ = value;
      return 0;
    }
    // Free slots read as kind 0, so only slots with a sink count.
    int a = 0, v = 0;
    for (int k = 0; k < kOutputs; ++k) {
      if (!program_.out[k].sink) continue;
      if (program_.out[k].kind == 1) a = k;
      if (program_.out[k].kind == 0) v = k;
    }
    Slot &sa = program_.out[a], &sv = program_.out[v];
    // Both PIDs must be set, or the mode stays as it was although the result is still 0. A kind
    // without an output falls back on slot 0: with a lone video output there, both references name
    // that slot and its one PID is enough.
    if (sa.manual_pid != 0 && sv.manual_pid != 0) {
      manual_mode_ = 1;
      sa.pid = sa.manual_pid;
      sv.pid = sv.manual_pid;
    }
    return 0;
  }
  case GEITD_PARAM_USER: user_value_ = value; return 0;
  default: return -1;
  }
}

int CGEItdemux::GetParam(uint32_t id, uint32_t *value) {
  if (!value) return -1;
  switch (id) {
  case GEITD_PARAM_AUDIO_PID:
  case GEITD_PARAM_VIDEO_PID: {
    const uint8_t kind = id == GEITD_PARAM_AUDIO_PID ? 1 : 0;
    *value = 0;
    for (const Slot &s : program_.out) {
      if (!s.sink || s.kind != kind) continue;
      *value = manual_mode_ ? s.manual_pid : s.pid;
      break;
    }
    return 0;
  }
  case GEITD_PARAM_MANUAL: *value = manual_mode_ != 0 ? 1 : 0; return 0;
  case GEITD_PARAM_USER: *value = user_value_; return 0;
  default: return -1;
  }
}

int32_t CGEItdemux::Control(CGEIcontrol *control) {
  if (control && (control->code & (GEI_CTRL_FLUSH | GEI_CTRL_EOS))) {
    // The last PES packet of every stream has no successor to push it out.
    for (int k = 0; k < kOutputs; ++k) {
      const Slot &s = program_.out[k];
      // A stream that has not started, or has nothing gathered, sends no empty block.
      if (s.sink && s.block && s.started && s.block->length > 0) DeliverBlock(k);
    }
  }
  for (Slot &s : program_.out)
    if (s.sink) s.sink->Control(control);
  return 0;
}

int32_t CGEItdemux::Input(CGEIdata *data) {
  if (!data) return 0;
  // The sender marks a break in the data, so a packet half held from before it must not be joined
  // to the new bytes. The time base is kept.
  if (data->flags & 0x4) Reset(false);
  const uint8_t *p = data->data;
  uint32_t n = p ? data->length : 0;
  if (data->size && n > data->size) n = data->size;
  if (held_ != 0) {
    // Completes the packet cut off by the previous block: with 100 bytes held, 88 are needed. A
    // block shorter than that is added to the held bytes and the wait goes on.
    const uint32_t need = kPacket - held_;
    if (n < need) {
      std::memcpy(carry_ + held_, p, n);
      held_ += n;
      return 0;
    }
    uint8_t packet[kPacket];
    std::memcpy(packet, carry_, held_);
    std::memcpy(packet + held_, p, need);
    held_ = 0;
    ParsePacket(packet);
    p += need;
    n -= need;
  }
  uint32_t i = 0;
  for (;;) {
    while (i < n && p[i] != 0x47) ++i;
    if (i >= n) {
      held_ = 0;
      return 0;
    }
    // At least a full packet has to be here. When it ends exactly at the block's end there is no
    // following byte to check, and it is accepted on its own sync byte.
    if (n - i < uint32_t(kPacket)) break;
    // A 0x47 inside garbage is no packet start when the byte where the next
    // packet would begin is here and is no sync byte.
    if (n - i > uint32_t(kPacket) && p[i + kPacket] != 0x47) {
      ++i;
      continue;
    }
    ParsePacket(p + i);
    i += kPacket;
  }
  // Fewer than 188 bytes remain and they begin with 0x47, so they fit carry_ and the next call can
  // complete them.
  held_ = n - i;
  std::memcpy(carry_, p + i, held_);
  return 0;
}

// Decodes the header into members that ProcessPayload and the table readers use, then picks the
// packet's route. pos ends up at the first payload byte.
void CGEItdemux::ParsePacket(const uint8_t *p) {
  tei_ = p[1] & 0x80;
  pusi_ = p[1] & 0x40;
  priority_ = p[1] & 0x20;
  pid_ = Pid13(p + 1);
  scrambling_ = uint8_t(p[3] >> 6);
  afc_ = uint8_t((p[3] >> 4) & 3);
  cc_ = p[3] & 0x0F;
  int pos = 4;
  if (afc_ & 2) {
    // The length byte does not count itself: a field length of 7 puts the payload at 4 + 1 + 7 =
    // 12, and 183 leaves none.
    pos += 1 + p[4];
    // An adaptation field that claims more than the packet holds.
    if (pos > kPacket) return;
  }
  if (!(afc_ & 1)) pos = kPacket; // no payload

  if (manual_mode_ == 1) {
    ProcessPayload(p, pos);
    return;
  }
  if (pid_ == 0) {
    OutputDebugString("program association table\n");
    const bool changed = ReadAssociation(p, pos);
    // Reset puts table_state_ back to 0, so the state is set after it. A repeated, unchanged table
    // must leave state 2 alone, or payload would stop until the next map.
    if (changed && table_state_ > 0) Reset(false);
    if (changed || table_state_ == 0) table_state_ = 1;
    return;
  }
  if (table_state_ > 0 && pid_ == program_.pmt_pid) {
    OutputDebugString("program map section\n");
    const bool changed = ReadMap(p, pos);
    if (changed && table_state_ > 1) Reset(false);
    // Set after the Reset above, which would otherwise leave the state at 0 and hold back all
    // payload.
    table_state_ = 2;
    return;
  }
  if (table_state_ == 2) ProcessPayload(p, pos);
}

bool CGEItdemux::ReadAssociation(const uint8_t *p, int pos) {
  // Sections are read only from the packet that starts them, after the
  // pointer field.
  if (!pusi_ || pos >= kPacket) return false;
  // The pointer field counts the bytes to skip before the section: with pos 4 and a pointer of 0,
  // the section starts at 5.
  const int t = pos + 1 + p[pos];
  if (t + 8 > kPacket) return false;
  const uint8_t *s = p + t;
  // The length counts what follows its own field, so the section takes 3 + len bytes. The minimum
  // of 9 is five header bytes and four of CRC. With len 13 the CRC starts at 12, which leaves one
  // entry at offset 8.
  const uint16_t len = Len12(s + 1);
  // The whole section, CRC included, lies in this packet.
  if (s[0] != 0x00 || len < 9 || t + 3 + len > kPacket) return false;
  table_id_ = s[0];
  ssi_ = s[1] & 0x80;
  section_length_ = len;
  ts_id_ = uint16_t((s[3] << 8) | s[4]);
  version_ = uint8_t((s[5] >> 1) & 0x1F);
  current_next_ = s[5] & 1;
  section_number_ = s[6];
  last_section_number_ = s[7];
  bool changed = false;
  // Entries end where the CRC begins.
  for (int off = 8; off + 4 <= 3 + len - 4; off += 4) {
    const uint16_t number = uint16_t((s[off] << 8) | s[off + 1]);
    // Number 0 announces the network PID and is no program; the first other entry is followed and
    // ends the loop.
    if (number == 0) {
      network_word_ = 0;
      continue;
    }
    const uint16_t pmt = Pid13(s + off + 2);
    changed = pmt != program_.pmt_pid;
    program_.program_number = number;
    program_.pmt_pid = pmt;
    program_count_ = 1;
    break;
  }
  return changed;
}

bool CGEItdemux::ReadMap(const uint8_t *p, int pos) {
  if (!pusi_ || pos >= kPacket) return false;
  const int t = pos + 1 + p[pos];
  if (t + 12 > kPacket) return false;
  const uint8_t *s = p + t;
  const uint16_t len = Len12(s + 1);
  if (s[0] != 0x02 || len < 13 || t + 3 + len > kPacket) return false;
  section_length_ = len;
  map_program_number_ = uint16_t((s[3] << 8) | s[4]);
  program_info_length_ = Len12(s + 10);
  const int crc = 3 + len - 4; // offset of the CRC in the section
  if (12 + program_info_length_ > crc) return false;
  bool changed = false;
  int k = 0;
  // k counts every stream, even those without a slot, so the n-th stream of the map belongs to the
  // n-th slot. An entry takes 5 bytes plus its descriptors: with len 23 and no descriptors the CRC
  // is at 22, and entries lie at 12 and 17.
  for (int off = 12 + program_info_length_; off + 5 <= crc; ++k) {
    const uint8_t type = s[off];
    const uint16_t es_pid = Pid13(s + off + 1);
    const int info = Len12(s + off + 3);
    // Descriptors that would run into the CRC end the walk; PIDs already assigned stay.
    if (off + 5 + info > crc) break;
    if (k < kOutputs && type != 0 && program_.out[k].sink) {
      Slot &o = program_.out[k];
      if (o.pid != es_pid) changed = true;
      o.pid = es_pid;
      DPrint("Stream %d: PID %d\n", k, es_pid);
    }
    off += 5 + info;
  }
  return changed;
}

// The slot keeps the block and refills it after the call, so a sink must finish with the bytes or
// copy them before its Input returns.
int CGEItdemux::DeliverBlock(int k) {
  Slot &s = program_.out[k];
  if (!s.block) return -1;
  if (s.sink) s.sink->Input(s.block);
  s.block->length = 0;
  s.block->flags = 0;
  return 0;
}

int CGEItdemux::Append(int k, const uint8_t *src, uint32_t n) {
  Slot &s = program_.out[k];
  if (!s.block || !s.block->data) return -1;
  if (n == 0) return 0;
  // Hands on a block that the new bytes would fill. With a size of 131072, 712 payloads of 184
  // bytes make 131008, and the next one goes into an emptied block, whose cleared flags show that
  // it has no time stamp of its own.
  if (s.block->length + n >= s.block->size) DeliverBlock(k);
  if (n > s.block->size) return -1;
  std::memcpy(s.block->data + s.block->length, src, n);
  s.block->length += n;
  return 0;
}

void CGEItdemux::ProcessPayload(const uint8_t *p, int pos) {
  // Slots without a PID hold 0 and would match here.
  if (pid_ == 0) return;
  int k = 0;
  while (k < kOutputs && program_.out[k].pid != pid_) ++k;
  if (k >= kOutputs) return;
  Slot &s = program_.out[k];
  const uint8_t *q = p + pos;
  int rest = kPacket - pos;

  if (pusi_) {
    const bool pes = rest >= 9 && q[0] == 0 && q[1] == 0 && q[2] == 1;
    // A time stamp needs its flag bit and 9 + 5 = 14 bytes in this packet.
    if (pes && (q[7] & 0x80) && rest >= 14) {
      // The gathered payload belongs to the previous stamp, so it must leave before pts is
      // overwritten.
      if (s.started) DeliverBlock(k);
      int64_t t = TsTicksTo100ns(TimeStamp33(q + 9));
      // The first stamp of any stream becomes time 0 for all. If it is 90000 ticks, the base is
      // 10000000, and a later stamp of 93600 ticks gives 400000, or 40 ms.
      if (program_.base_time == 0) program_.base_time = t;
      t -= program_.base_time;
      if (s.last_time != 0) {
        const int64_t jump = t - s.last_time;
        // A step of more than two seconds either way is taken as a break in the clock. The base
        // absorbs it and the block repeats the last time: after 400000, a stamp at 50400000 moves
        // the base by 50000000 and yields 400000 again.
        if (jump > 20000000 || jump < -20000000) {
          DPrint("*** discontinuity %lld\n", static_cast<long long>(jump));
          program_.base_time += jump;
          t = s.last_time;
        }
      }
      if (s.block) {
        if (t >= 0) {
          s.block->pts = uint64_t(t);
        } else {
          s.block->pts = 0;
          // A stamp before the base pulls the base back to itself: with base 10000000 and a raw
          // time of 9700000, the base becomes 9700000.
          program_.base_time += t;
        }
        // Added to the flags, so that a 0x4 left by a reset still reaches the sink.
        s.block->flags |= 0x1;
        DPrint("stream %d %llx\n", k, static_cast<unsigned long long>(s.block->pts));
      }
      s.last_time = t;
      s.last_tick = GetTickCount();
    }
    if (rest >= 9 && q[0] == 0 && q[1] == 0 && q[2] != 0) {
      // Nine fixed bytes plus the count in q[8]: a lone 5-byte stamp gives 14. A header that runs
      // past this packet drops the packet.
      const int header = 9 + q[8];
      if (header > rest) return;
      q += header;
      rest -= header;
    }
    if (!s.started) {
      // Video starts only where the payload opens with a sequence header, so its sink never begins
      // in mid-picture. Other kinds start at their first unit.
      if (s.kind == 0 && s.sink) {
        int i = 0;
        while (i < rest && q[i] == 0) ++i;
        // Steps back to the last two zeros before the first nonzero byte, so extra zeros are
        // dropped: 00 00 00 01 B3 counts 3 and starts at 1.
        i -= 2;
        if (i >= 0 && i + 3 < rest && q[i + 1] == 0 && q[i + 2] == 1 && q[i + 3] == 0xB3) {
          OutputDebugString("found sequence start\n");
          q += i;
          rest -= i;
          s.started = 1;
          s.last_counter = int8_t(cc_);
        }
      } else {
        s.started = 1;
        s.last_counter = int8_t(cc_);
      }
    }
  }
  if (!s.started) return;
  // An equal counter passes because a stream that has just started stored this packet's own value.
  // The next value wraps from 15 to 0. A gap is only logged, and the payload is still appended.
  if (cc_ != uint8_t(s.last_counter) && cc_ != ((uint8_t(s.last_counter) + 1) & 0x0F))
    DPrint("stream %d is discontinuous: %d, %d\n", k, (s.last_counter + 1) & 0x0F, cc_);
  s.last_counter = int8_t(cc_);
  if (rest > 0) Append(k, q, uint32_t(rest));
}
