// The packet side of an elementary stream: what the multiplexer thread asks
// of a stream while it builds a pack.
#include "mpegsys/GEImux.h"
#include "mpegsys/GEIstream.h"
#include "mpegsys/StdBufModel.h"

#include <cstring>

namespace {
// Scan-information user data: its start code, tag 0x10 and length 14, then
// four offsets of three bytes.
const uint8_t kScanInfo[6] = {0x00, 0x00, 0x01, 0xB2, 0x10, 0x0E};
const uint32_t kScanInfoBytes = 18;
// User data ends where the next start code begins; a reader of the sector
// that does not see that prefix behind it does not take the data as whole.
const uint32_t kScanInfoGuard = kScanInfoBytes + 3;
} // namespace

uint32_t CGEIstream::AvailableBytes(int final) {
  LockRing();
  uint32_t result = 0;
  t_AccessUnitData *newest = ring_ ? au_queue_.Peek(0, 0) : nullptr;
  if (newest) {
    const uint32_t d = RingDistance(MuxReadPosition(), newest->position);
    const uint32_t p = ParsedBytes();
    // Outside a final drain only whole units go out: the newest one's end is
    // not known yet. A unit that fills the ring cannot wait for its end: it
    // leaves in parts, so no unit size can stall the stream.
    result = (final || p < d || UnderPressure()) ? p : d;
  }
  UnlockRing();
  return result;
}

int64_t CGEIstream::NextTime() {
  LockRing();
  int64_t t = -1;
  if (!ring_) {
    // nothing queued
  } else if (!NoModel()) {
    t_AccessUnitShort *s = short_queue_.Peek(0, 1);
    if (s) {
      int64_t m = owner_ ? owner_->GetBufModel()->Lookup(static_cast<uint32_t>(index_)) : 0;
      if (m > 0)
        t = m;
      else if (m == 0)
        t = static_cast<int64_t>(s->dts * 300);
      else
        t = INT64_MAX; // the model has no room for it yet
    }
  } else {
    t_AccessUnitData *u = au_queue_.Peek(0, 1);
    if (u) {
      const uint32_t taken = RingDistance(u->position, MuxReadPosition());
      int64_t v = static_cast<int64_t>(u->dts27);
      if (taken != 0 && u->size != 0)
        v += static_cast<int64_t>(u->duration) * taken / static_cast<int64_t>(u->size);
      v += static_cast<int64_t>(time_base_.delivery_start);
      v += static_cast<int64_t>(time_base_.frame_duration_offset.load());
      t = v;
    }
  }
  UnlockRing();
  return t;
}

int CGEIstream::PreparePacket(CGEIdata *pack, uint32_t *size_out, uint8_t *flags_out) {
  if (size_out) *size_out = 0;
  if (flags_out) *flags_out = 0;
  if (!pack) return 0;
  LockRing();
  t_AccessUnitData *unit = ring_ ? au_queue_.Peek(0, 1) : nullptr;
  if (!unit) {
    UnlockRing();
    return 0;
  }
  uint32_t size = 0;
  uint8_t pts_flags = 0;
  const uint32_t read = MuxReadPosition();

  pack->stream_id = stream_id_;
  pack->substream_id = substream_id_;
  pack->pts = unit->pts;
  pack->dts = unit->dts;
  // A due time the scheduler could not place leaves the pack's current SCR:
  // the clock must never be pushed to the end of time.
  const int64_t due = NextTime();
  if (due >= 0 && due != INT64_MAX) pack->scr = static_cast<uint64_t>(due);
  pack->ptm = unit->ptm;

  const uint32_t capacity = pack->length ? pack->length : pack->size;
  const uint32_t room = capacity > pack->used ? capacity - pack->used : 0;
  uint32_t header = GetPESHeaderSize(stream_id_, substream_id_, 0, mux_type_, pstd_flag_);
  int64_t budget = int64_t(room) - header - reserved_bytes_;
  if (budget <= 0) {
    // No room for a packet behind its header.
    UnlockRing();
    return 0;
  }
  // Payload can only be bytes that the parser has already been through.
  const int64_t parsed = ParsedBytes();
  const uint32_t align = parser_ ? parser_->GetPayloadAlignment() : 0;
  uint32_t count = 0;
  bool going = true;
  bool unit_stamp = false;

  // Where no unit starts in this packet for a long time (a long group of
  // pictures), the first picture that starts in it carries the stamps, so
  // that stamps are never more than 0.7 s apart.
  t_FrameUnitData *stamped_picture = nullptr;
  if (fu_ring_ && last_stamp_dts_ >= 0) {
    bool unit_starts = !unit->started && IsWithin(unit->position, room, 0);
    t_AccessUnitData *second = au_queue_.Peek(1, 1);
    if (second && !second->started && IsWithin(second->position, room, 0)) unit_starts = true;
    t_FrameUnitData *f = nullptr;
    for (uint32_t i = 0; (f = fu_queue_.Peek(i, 1)) != nullptr && IsBehind(f->position); ++i) {
    }
    if (!unit_starts && f && f->type >= 1 && f->type <= 3 &&
        f->dts >= uint64_t(last_stamp_dts_) + kStampEvery) {
      const uint8_t nf = f->dts == f->pts ? 2 : 3;
      const uint32_t nh = GetPESHeaderSize(stream_id_, substream_id_, nf, mux_type_, pstd_flag_);
      const int64_t b2 = int64_t(room) - nh - reserved_bytes_;
      if (b2 > 0 && IsWithin(f->position, uint32_t(b2), 0) &&
          int64_t(RingDistance(read, f->position)) < parsed) {
        stamped_picture = f;
        pack->pts = f->pts;
        pack->dts = f->dts;
        pts_flags = nf;
        header = nh;
        budget = b2;
      }
    }
  }

  // The unit the packet ends in, where its bytes in this packet begin, and
  // what of it is left for later packets.
  t_AccessUnitData *last = nullptr;
  uint32_t last_from = 0;
  int64_t last_rest = 0;
  while (going && unit && budget != 0) {
    t_AccessUnitData *next = au_queue_.Peek(1, 1);
    // A picture that starts in this packet before the unit would take the
    // unit's stamps for its own.
    bool picture_first = false;
    if (count == 0 && size != 0) {
      t_FrameUnitData *f = nullptr;
      for (uint32_t i = 0; (f = fu_queue_.Peek(i, 1)) != nullptr && IsBehind(f->position); ++i) {
      }
      picture_first = f && RingDistance(read, f->position) < RingDistance(read, unit->position);
    }
    if (!unit->started && IsWithin(unit->position, room, 0)) {
      if (whole_scan_info_ && size != 0) {
        // A disc author takes a sector for an I picture's scan point only
        // when it holds the headers from the sequence header through the
        // scan information: where they do not fit in what is left, the
        // group opens the next packet.
        const uint32_t span = ScanInfoSpan(unit->position);
        // It takes an I picture for a scan point only where the packet's
        // time stamps are the picture's own: behind a picture that already
        // started here, or a stamp already taken, the group waits for the
        // next packet.
        if ((span != 0 || unit->type == 1) && (pts_flags != 0 || picture_first)) break;
        int64_t stamps = 0;
        if (span != 0)
          stamps = int64_t(GetPESHeaderSize(stream_id_, substream_id_, unit->dts == unit->pts ? 2 : 3,
                                            mux_type_, pstd_flag_)) -
                   header;
        if (span != 0 && int64_t(span) + stamps > budget) break;
      }
      if (pts_flags == 0 && !picture_first) {
        const uint8_t nf = unit->dts == unit->pts ? 2 : 3;
        const uint32_t nh = GetPESHeaderSize(stream_id_, substream_id_, nf, mux_type_, pstd_flag_);
        const int64_t growth = int64_t(nh) - header;
        if (growth > budget) break; // its time stamps do not fit: it opens the next packet
        pack->pts = unit->pts;
        pack->dts = unit->dts;
        pts_flags = nf;
        unit_stamp = true;
        budget -= growth;
        header = nh;
      }
      if (count == 0) pack->first_au = RingDistance(read, unit->position) + 1;
      if (unit->type < sizeof pack->au_count && pack->au_count[unit->type] < 255)
        pack->au_count[unit->type]++;
      count += 1;
    }
    last = unit;
    last_from = size;
    const int64_t done = RingDistance(unit->position, uint64_t(read) + size);
    int64_t left = int64_t(unit->size) - done;
    if (left < 0) left = 0;
    // The newest unit's end is not known: it goes on past what is parsed.
    if (unit->open) left = INT64_MAX / 4;
    const int64_t avail = parsed - int64_t(size);
    int64_t rest;
    if (budget < left || avail < left) {
      const int64_t take = budget < avail ? budget : (avail > 0 ? avail : 0);
      size += static_cast<uint32_t>(take);
      rest = left - take;
      budget = 0;
    } else {
      size += static_cast<uint32_t>(left);
      budget -= left;
      rest = 0;
    }
    if (align != 0) {
      const uint32_t r = size % align;
      if (r != 0) {
        size -= r;
        budget += r;
        rest += r;
        going = false;
      }
    }
    if (unit->open && rest > 0) {
      // The newest unit may be larger than the ring: it is followed from
      // the part still to go, so that its position never falls a lap behind
      // and its size, once known, is the size of that part.
      unit->position = static_cast<uint32_t>((uint64_t(read) + size) % ring_size_);
      unit->started = 1;
    }
    last_rest = rest;
    if (rest == 0) au_queue_.Get(0, 1);
    if (!several_units_ || !next) break;
    if (RingDistance(unit->position, next->position) != unit->size) break;
    if (rest == 0 && IsEntryUnit(next->type) && groups_open_packets_) break;
    if (!unit_may_continue_ && budget < int64_t(next->size)) going = false;
    unit = next;
  }

  if (whole_scan_info_ && align == 0 && last && last_rest > 0) {
    // Ending the packet early costs a few bytes of padding; the unit goes on
    // in the next packet from the user data's start.
    const uint32_t safe = ScanInfoSafeSize(read, size);
    if (safe < size && safe > last_from) {
      size = safe;
      if (last->open) last->position = static_cast<uint32_t>((uint64_t(read) + size) % ring_size_);
    }
  }

  // Decode units for the buffer model.
  if (!NoModel()) {
    uint32_t k = 0;
    for (;;) {
      t_AccessUnitShort *s = short_queue_.Peek(0, 1);
      if (!s) break;
      if (k == 0 && IsBehind(s->position) && RingDistance(s->position, read) >= s->length) {
        short_queue_.Get(0, 1); // already gone out entirely
        continue;
      }
      if (k > 0 && !IsWithin(s->position, size, 0)) break;
      if (k > 30) break;
      pack->au_time[k] = (s->dts + time_base_.dts_offset) * 300;
      const uint32_t start = k == 0 ? read : s->position;
      const bool ends_inside = s->length == 0 || IsWithin(s->position, size, s->length - 1);
      if (!ends_inside) {
        pack->au_bytes[k] = RingDistance(start, uint64_t(read) + size);
        k += 1;
        break;
      }
      pack->au_bytes[k] = RingDistance(start, uint64_t(s->position) + s->length);
      short_queue_.Get(0, 1);
      k += 1;
    }
    pack->au_bytes[k] = 0;
  }

  if (stamped_picture && !IsWithin(stamped_picture->position, size, 0)) {
    // The picture did not make it into this packet after all.
    pts_flags = 0;
    header = GetPESHeaderSize(stream_id_, substream_id_, 0, mux_type_, pstd_flag_);
  }
  if (pts_flags != 0) last_stamp_dts_ = int64_t(pack->dts);
  // Only a unit's start opens a new group of pictures (and a DVD VOBU).
  if (unit_stamp) pack->flags |= GEI_F_AU_START;

  if (frame_modulus_ != 0) {
    pack->frame_number = static_cast<uint8_t>(frame_counter_);
    frame_counter_ = (frame_counter_ + count) % frame_modulus_;
  }

  for (;;) {
    t_FrameUnitData *f = fu_queue_.Peek(0, 1);
    if (!f) break;
    if (IsWithin(f->position, size, 0)) {
      if (f->type < sizeof pack->au_count && pack->au_count[f->type] < 255)
        pack->au_count[f->type]++;
      count += 1;
      if (count == 1) pack->first_au = RingDistance(read, f->position) + 1;
      fu_queue_.Get(0, 1);
    } else if (IsBehind(f->position)) {
      fu_queue_.Get(0, 1); // a unit whose bytes already went out
    } else {
      break;
    }
  }

  pack->pts += time_base_.pts_offset;
  pack->dts += time_base_.dts_offset;
  pack->ptm += time_base_.pts_offset;

  const int result = size != 0 ? 1 : 0;
  if (size_out) *size_out = size + header;
  if (flags_out) *flags_out = pts_flags;
  UnlockRing();
  return result;
}

uint32_t CGEIstream::ScanInfoSafeSize(uint32_t read, uint32_t size) const {
  // The ring is locked: every byte up to the write position is the stream's.
  const uint32_t written = RingDistance(read, WritePosition());
  const uint32_t from = size >= kScanInfoGuard ? size - (kScanInfoGuard - 1) : 1;
  for (uint32_t at = from; at < size && at + sizeof kScanInfo <= written; ++at) {
    bool match = true;
    for (uint32_t k = 0; k < sizeof kScanInfo && match; ++k)
      match = ring_[(uint64_t(read) + at + k) % ring_size_] == kScanInfo[k];
    if (match) return at;
  }
  return size;
}

uint32_t CGEIstream::ScanInfoSpan(uint32_t position) const {
  // The headers of a group come before its first slice; a group whose
  // headers run longer than this carries no scan information worth keeping.
  const uint32_t kHeadersAtMost = 1024;
  const uint32_t read = MuxReadPosition();
  const uint32_t written = RingDistance(read, WritePosition());
  const uint32_t from = RingDistance(read, position);
  auto at = [&](uint32_t offset) { return ring_[(uint64_t(read) + offset) % ring_size_]; };
  for (uint32_t o = from; o < from + kHeadersAtMost && o + sizeof kScanInfo <= written; ++o) {
    if (at(o) != 0 || at(o + 1) != 0 || at(o + 2) != 1) continue;
    const uint8_t code = at(o + 3);
    if (code >= 0x01 && code <= 0xAF) return 0; // a slice: the headers are over
    if (code != 0xB2) continue;
    bool match = true;
    for (uint32_t k = 4; k < sizeof kScanInfo && match; ++k) match = at(o + k) == kScanInfo[k];
    if (match) return o - from + kScanInfoGuard;
  }
  return 0;
}

uint32_t CGEIstream::ReadPayload(uint8_t *dst, uint32_t n) {
  if (!dst) return 0;
  LockRing();
  if (!ring_) {
    UnlockRing();
    return 0;
  }
  const uint32_t parsed = ParsedBytes();
  if (n > parsed) n = parsed;
  uint32_t r = MuxReadPosition();
  const uint32_t first = ring_size_ - r < n ? ring_size_ - r : n;
  std::memcpy(dst, ring_ + r, first);
  if (n > first) std::memcpy(dst + first, ring_, n - first);
  r += n;
  if (r >= ring_size_) r -= ring_size_;
  mux_read_.store(r, std::memory_order_release);
  UnlockRing();
  WakeFeeder();
  return n;
}
