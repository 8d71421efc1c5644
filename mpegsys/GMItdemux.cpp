/*
 * Turns a run of 188-byte transport packets into PES packets for the record passed along with
 * them, and follows the program tables on the way. ProcessPacket and Flush take lock_ and enter
 * Process, which sends PID 0 to ReadAssociation and packets on a known map PID to AssembleMap;
 * ReadMap runs once a section's last byte is in. Program state is shared by all records, while
 * fill level, start flag and held packet live in the record, so one object can serve several PIDs.
 * Payload copying does not wait for the tables.
 */
#include "mpegsys/GMItdemux.h"
#include "LIBLINUX/lockguard.h"

#include <cstring>
#include <new>

namespace {
inline uint16_t Pid13(const uint8_t *q) { return uint16_t(((q[0] & 0x1F) << 8) | q[1]); }
inline uint16_t Len12(const uint8_t *q) { return uint16_t(((q[0] & 0x0F) << 8) | q[1]); }

// Payload start of a packet, or -1 when its adaptation field overruns it.
inline int PayloadStart(const uint8_t *p) {
  // The length byte at p[4] does not count itself: 183 gives 4 + 1 + 183 = 188, an empty payload,
  // while 184 gives 189 and is refused.
  int pos = 4;
  if (p[3] & 0x20) {
    pos += 1 + p[4];
    if (pos > 188) return -1;
  }
  if (!(p[3] & 0x10)) pos = 188;
  return pos;
}

// Longest private section the standard allows for these tables.
const uint16_t kMaxSection = 1021;
} // namespace

CGMItdemux::CGMItdemux() { InitializeCriticalSection(&lock_); }

CGMItdemux::~CGMItdemux() {
  for (Program &pr : programs_) {
    delete[] pr.streams;
    pr.streams = nullptr;
    ReleaseSection(&pr);
  }
  delete[] sections_seen_;
  DeleteCriticalSection(&lock_);
}

void CGMItdemux::ReleaseSection(Program *pr) {
  delete[] pr->section;
  pr->section = nullptr;
  pr->section_complete = 0;
  pr->section_filled = 0;
}

int CGMItdemux::Reset(int32_t full) {
  // Process calls this with lock_ already held, so the lock has to let its owning thread enter
  // again.
  CLockGuard hold(&lock_);
  table_state_ = 0;
  if (full && current_program_ >= 0 && current_program_ < kPrograms) {
    programs_[current_program_].derived1 = 0;
    programs_[current_program_].derived2 = 0;
  }
  return 0;
}

int32_t CGMItdemux::ProcessPacket(const uint8_t *packet, t_TsOutput *out) {
  if (!packet || !out) return 0;
  CLockGuard hold(&lock_);
  return Process(packet, out);
}

int32_t CGMItdemux::Flush(t_TsOutput *out) {
  if (!out) return 0;
  CLockGuard hold(&lock_);
  // The held packet opened the last PES packet and has not been copied yet. Clearing held before
  // Process keeps Process from replaying it a second time.
  if (out->held) {
    uint8_t p[kPacket];
    std::memcpy(p, out->held_packet, kPacket);
    out->held = 0;
    Process(p, out);
  }
  const int32_t r = int32_t(out->filled);
  out->filled = 0;
  return r;
}

int32_t CGMItdemux::Process(const uint8_t *p, t_TsOutput *out) {
  // A wrong sync byte or a set transport error bit drops the packet before any state changes; a
  // held packet stays held for the next call.
  if (p[0] != 0x47 || (p[1] & 0x80)) return 0;
  if (out->held) {
    uint8_t h[kPacket];
    std::memcpy(h, out->held_packet, kPacket);
    out->held = 0;
    Process(h, out);
  }
  const uint16_t pid = Pid13(p + 1);
  const bool start = (p[1] & 0x40) != 0;
  const int pos = PayloadStart(p);
  if (pos < 0) return 0;

  if (pid == 0) {
    const bool changed = ReadAssociation(p, pos);
    // Reset puts the state back to 0 and the next line raises it to 1. A repeated, unchanged table
    // leaves a state of 2 alone.
    if (changed && table_state_ >= 1) Reset(0);
    if (changed || table_state_ == 0) table_state_ = 1;
    return 0;
  }
  // A newer association table may list fewer programs, which would leave the index past the end.
  if (current_program_ >= program_count_) current_program_ = 0;
  for (int i = 0; i < program_count_ && i < kPrograms; ++i)
    if (pid != 0x1FFF && programs_[i].pmt_pid == pid) AssembleMap(&programs_[i], p, pos, start);
  // State 2 means that a packet off PID 0 has arrived, not that a map has been parsed.
  table_state_ = 2;

  // Clock references, whichever record the packet came with.
  if ((p[3] & 0x20) && p[4] >= 7 && (p[5] & 0x10)) {
    const uint8_t *c = p + 6;
    const uint64_t base = (uint64_t(c[0]) << 25) | (uint64_t(c[1]) << 17) | (uint64_t(c[2]) << 9) |
                          (uint64_t(c[3]) << 1) | (c[4] >> 7);
    // The 33-bit base counts at 90 kHz and the 9-bit extension at 27 MHz, so a base of 90000 with
    // extension 0 becomes 27000000, one second.
    const uint64_t pcr = base * 300 + ((uint64_t(c[4] & 1) << 8) | c[5]);
    for (int i = 0; i < program_count_ && i < kPrograms; ++i) {
      Program &pr = programs_[i];
      if (pr.pcr_pid != pid) continue;
      if (!pr.pcr_seen) {
        pr.pcr_seen = 1;
        pr.first_pcr = pcr;
        pr.last_pcr = pcr;
        // The record that brought the first reference becomes the owner, and later references
        // count only when they come with it. The pointer is compared, not followed.
        pr.pcr_owner = out;
      } else if (pr.pcr_owner == out) {
        pr.last_pcr = pcr;
      }
    }
  }
  Program &cur = programs_[current_program_];
  // A PES packet opening with 00 00 01 BD on the audio PID is private stream 1, so type 0x81 is
  // reported whatever the map said. This repeats at each start until the derived class records
  // that type.
  if (start && pid == cur.audio_stream.pid && cur.audio_stream.type != 0x81 && pos + 4 <= kPacket &&
      p[pos] == 0 && p[pos + 1] == 0 && p[pos + 2] == 1 && p[pos + 3] == 0xBD)
    OnStreamType(0x81, pid);

  if (pid != out->pid || !out->buffer || out->capacity < kMinCapacity) return 0;
  if (start) {
    if (out->started) {
      // The finished packet still occupies the buffer, so the new one waits in held_packet until
      // the next call. Its start bit is cleared so that the replay appends it instead of ending a
      // packet again.
      const int32_t r = int32_t(out->filled);
      out->filled = 0;
      std::memcpy(out->held_packet, p, kPacket);
      out->held_packet[1] &= uint8_t(~0x40);
      out->held = kPacket;
      return r;
    }
    out->started = 1;
    out->last_counter = p[3] & 0x0F;
  }
  if (!out->started) return 0;
  out->last_counter = p[3] & 0x0F;
  const uint32_t n = uint32_t(kPacket - pos);
  // Testing filled first keeps the unsigned subtraction from wrapping.
  if (out->filled > out->capacity || n > out->capacity - out->filled) {
    // Cannot happen with the partial-packet rule below, but a caller may
    // have changed the record.
    const int32_t r = int32_t(out->filled);
    out->filled = 0;
    if (n <= out->capacity) {
      std::memcpy(out->buffer, p + pos, n);
      out->filled = n;
    }
    return r;
  }
  std::memcpy(out->buffer + out->filled, p + pos, n);
  out->filled += n;
  // On return 0 at least 188 bytes stay free, enough for any next payload. With capacity 564 and
  // pos 4 the limit is 372: one packet leaves 380 and goes on, the second leaves 196 and hands out
  // 368 bytes.
  if (out->capacity - out->filled < uint32_t(2 * kPacket - pos)) {
    const int32_t r = int32_t(out->filled);
    out->filled = 0;
    return r;
  }
  return 0;
}

bool CGMItdemux::ReadAssociation(const uint8_t *p, int pos) {
  if (!(p[1] & 0x40) || pos >= kPacket) return false;
  const int t = pos + 1 + p[pos];
  // The section is taken only when it lies whole in this packet; eight bytes reach through the
  // last-section number.
  if (t + 8 > kPacket) return false;
  const uint8_t *s = p + t;
  const uint16_t len = Len12(s + 1);
  if (s[0] != 0x00 || len < 9 || t + 3 + len > kPacket) return false;
  const uint8_t version = uint8_t((s[5] >> 1) & 0x1F);
  const uint8_t number = s[6], last = s[7];
  if (number > last) return false;
  // pat_version_ starts at 0x20, which no 5-bit version can equal, so the first table is read.
  const bool seen = version == pat_version_ && sections_seen_ && number < sections_count_ &&
                    sections_seen_[number].seen;
  if (seen) return false;
  if (version != pat_version_ || !sections_seen_ || sections_count_ != uint32_t(last) + 1) {
    // The new array is zeroed, and it is allocated before the old one goes, so a failed allocation
    // changes nothing.
    Seen *fresh = new (std::nothrow) Seen[uint32_t(last) + 1]();
    if (!fresh) return false;
    delete[] sections_seen_;
    sections_seen_ = fresh;
    sections_count_ = uint32_t(last) + 1;
  }
  pat_version_ = version;
  sections_seen_[number].seen = 1;
  bool changed = false;
  int taken = 0;
  // Entries end where the CRC begins.
  for (int off = 8; off + 4 <= 3 + len - 4 && taken < kPrograms; off += 4) {
    const uint16_t program_number = uint16_t((s[off] << 8) | s[off + 1]);
    // Program number 0 carries the network PID, not a map.
    if (program_number == 0) continue;
    Program &pr = programs_[taken++];
    const uint16_t pmt = Pid13(s + off + 2);
    if (pr.pmt_pid != pmt) {
      changed = true;
      // A map on another PID is a new map, whatever its version.
      pr.version = 0x20;
      ReleaseSection(&pr);
    }
    pr.program_number = program_number;
    pr.pmt_pid = pmt;
  }
  program_count_ = taken;
  // True only when some map PID moved; a new version with the same PIDs does not restart the table
  // state.
  return changed;
}

void CGMItdemux::AssembleMap(Program *pr, const uint8_t *p, int pos, bool start) {
  if (pos >= kPacket) return;
  int from = pos, to = kPacket;
  int table = -1;
  if (start) {
    // The pointer byte counts the bytes before the new section. Zero makes from equal to, so no
    // tail is copied.
    table = pos + 1 + p[pos];
    if (table > kPacket) return;
    from = pos + 1;
    to = table; // the tail of a section begun earlier comes before the pointer
  }
  if (pr->section && !pr->section_complete) {
    const int missing = int(pr->section_length) - pr->section_filled;
    const int n = to - from < missing ? to - from : missing;
    if (n > 0) {
      std::memcpy(pr->section + pr->section_filled, p + from, size_t(n));
      pr->section_filled += n;
    }
    if (pr->section_filled == int(pr->section_length)) {
      pr->section_complete = 1;
      // The index comes from pointer distance, so pr must be an element of programs_.
      ReadMap(pr, int(pr - programs_));
    }
  }
  if (!start || table + 3 > kPacket) return;
  const uint8_t *s = p + table;
  if (s[0] == 0xFF) return; // stuffing after the pointer
  // An older section that is still incomplete is given up here, as its tail should have come
  // before the pointer.
  ReleaseSection(pr);
  const uint16_t len = Len12(s + 1);
  if (s[0] != 0x02 || len < 13 || len > kMaxSection) return;
  // The buffer starts after the length field, so ReadMap's offsets are three lower than in the
  // section: the version sits at b[2], not at byte 5.
  pr->section = new (std::nothrow) uint8_t[len];
  if (!pr->section) return;
  pr->section_length = len;
  const int avail = kPacket - (table + 3);
  const int n = avail < int(len) ? avail : int(len);
  std::memcpy(pr->section, s + 3, size_t(n));
  pr->section_filled = n;
  if (n == int(len)) {
    pr->section_complete = 1;
    ReadMap(pr, int(pr - programs_));
  }
}

void CGMItdemux::ReadMap(Program *pr, int index) {
  const uint8_t *b = pr->section;
  const int len = pr->section_length;
  const uint8_t version = uint8_t((b[2] >> 1) & 0x1F);
  // Maps repeat constantly; one with a known version is dropped without reporting types again.
  if (version == pr->version) {
    ReleaseSection(pr);
    return;
  }
  const int pil = Len12(b + 7);
  const int end = len - 4; // the CRC
  if (9 + pil > end) {
    ReleaseSection(pr);
    return;
  }
  int count = 0;
  // This pass counts entries and stops at one that overruns the CRC, so the filling pass below
  // walks exactly the entries checked here.
  for (int off = 9 + pil; off + 5 <= end;) {
    const int info = Len12(b + off + 3);
    if (off + 5 + info > end) break;
    ++count;
    off += 5 + info;
  }
  t_TsStream *list = count ? new (std::nothrow) t_TsStream[count] : nullptr;
  // The old list and version survive a failed allocation, so the next repeat of the map is tried
  // again.
  if (count && !list) {
    ReleaseSection(pr);
    return;
  }
  delete[] pr->streams;
  pr->streams = list;
  pr->map_program_number = uint16_t((b[0] << 8) | b[1]);
  pr->version = version;
  pr->current_next = b[2] & 1;
  pr->pcr_pid = Pid13(b + 5);
  pr->stream_count = count;
  pr->audio_count = 0;
  int k = 0;
  for (int off = 9 + pil; k < count; ++k) {
    const int info = Len12(b + off + 3);
    t_TsStream &st = list[k];
    st.type = b[off];
    st.pid = Pid13(b + off + 1);
    if (!pr->has_video) {
      if (st.type == 1 || st.type == 2) pr->has_video = 1;
    } else if ((st.type == 0x81 || st.type == 4 || st.type == 3) && pr->audio_count < kAudio) {
      pr->audio[pr->audio_count++] = st;
    }
    off += 5 + info;
  }
  // For the program in use, a PID that keeps its number but changes its type is reported again.
  if (pr->chosen) {
    for (int i = 0; i < count; ++i) {
      const t_TsStream &st = list[i];
      if ((st.pid == pr->video_stream.pid && st.type != pr->video_stream.type) ||
          (st.pid == pr->audio_stream.pid && st.type != pr->audio_stream.type))
        OnStreamType(st.type, st.pid);
    }
  }
  pr->crc = (uint32_t(b[end]) << 24) | (uint32_t(b[end + 1]) << 16) | (uint32_t(b[end + 2]) << 8) |
            b[end + 3];
  pr->multi_audio = pr->audio_count >= 2;
  bool any_chosen = false;
  for (const Program &q : programs_) any_chosen = any_chosen || q.chosen;
  // The choice is made once, while no program is chosen. chosen and current_program_ are set
  // before the callbacks, which run under lock_ and can rely on them.
  if (!any_chosen && fixed_program_ == 0 && pr->has_video) {
    pr->chosen = 1;
    pr->cleared_on_choice = 0;
    current_program_ = index;
    uint8_t types[32];
    int n = 0;
    for (int i = 0; i < count && n < 32; ++i) {
      bool dup = false;
      for (int j = 0; j < n; ++j) dup = dup || types[j] == list[i].type;
      if (dup) continue;
      types[n++] = list[i].type;
      OnStreamType(list[i].type, list[i].pid);
    }
  }
  ReleaseSection(pr);
}

int32_t CGMItdemux::ReportMapTypes(const uint8_t *p) {
  if (!p) return 0;
  CLockGuard hold(&lock_);
  int32_t r = 0;
  const int pos = PayloadStart(p);
  if (pos >= 0 && pos < kPacket) {
    const int t = pos + 1 + p[pos];
    if (t + 12 <= kPacket) {
      const uint8_t *s = p + t;
      const int len = Len12(s + 1);
      // The bound of 181 follows from the packet: a section begins at byte 5 at the earliest, and
      // 5 + 3 + 180 = 188.
      if (s[0] == 0x02 && len >= 13 && len < 181 && t + 3 + len <= kPacket) {
        const uint8_t *b = s + 3;
        const int end = len - 4;
        const int pil = Len12(b + 7);
        uint8_t types[32];
        int n = 0;
        for (int off = 9 + pil; off + 5 <= end && n < 32;) {
          const int info = Len12(b + off + 3);
          if (off + 5 + info > end) break;
          bool dup = false;
          for (int j = 0; j < n; ++j) dup = dup || types[j] == b[off];
          // The first PID of each type is reported, and the programs' own state is left untouched.
          if (!dup) {
            types[n++] = b[off];
            r |= OnStreamType(b[off], Pid13(b + off + 1));
          }
          off += 5 + info;
        }
      }
    }
  }
  return r;
}
