#include "mpegsys/GEIstream.h"
#include "LIBLINUX/lockguard.h"
#include "mpegsys/GEImux.h"
#include "mpegsys/SSBaseTime.h"
#include "mpegsys/StdBufModel.h"
#include "mpegsys/psutil.h"
#include "platform/dprint.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {
// Before the first access unit the parser may have to wade through bytes that
// never reach a packet; once the ring is this full they are let go, keeping
// this many bytes behind the parser for a unit that starts just before it.
const uint32_t kPreUnitMargin = 65536;
// How long Close waits for a feeder that is still inside Input.
const uint32_t kCloseWaitMs = 2000;
// A feeder waiting for room looks again after this long even unwoken.
const uint32_t kRoomWaitMs = 30;
} // namespace

// ---------------------------------------------------------------- CESBaseTime

void CESBaseTime::SetDelayFromBuffer(uint32_t buffer_bytes) {
  const int32_t rate = bit_rate.load();
  if (rate < 0 && delay.load() < 0) return;
  if (delay.load() > 0) return;
  if (rate <= 0) return; // no rate to fill the buffer with
  int64_t d = int64_t(buffer_bytes) * 720000 / rate;
  if (d > INT32_MAX) d = INT32_MAX;
  if (d < 1) d = 1;
  delay = static_cast<int32_t>(d);
}

// ---------------------------------------------------------------- CGEIstream

CGEIstream::CGEIstream() : short_queue_(10, true), fu_queue_(10, true), au_queue_(10, true) {
  InitializeCriticalSection(&lock_);
  ring_mutex_ = CreateMutex(nullptr, FALSE, nullptr);
  room_event_ = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  control_flags_ = 0;
  mux_type_ = 1;
  zero_base_time_ = 1;
  Start();
}

CGEIstream::~CGEIstream() {
  closed_ = 1;
  if (room_event_) SetEvent(room_event_);
  for (uint32_t waited = 0; inside_input_.load() != 0 && waited < kCloseWaitMs; waited += 5)
    Sleep(5);
  delete parser_;
  parser_ = nullptr;
  FreeRings();
  DeleteCriticalSection(&lock_);
  if (ring_mutex_) {
    WaitForSingleObject(ring_mutex_, INFINITE);
    ReleaseMutex(ring_mutex_);
    CloseHandle(ring_mutex_);
  }
  if (room_event_) CloseHandle(room_event_);
}

void CGEIstream::WakeFeeder() {
  const uint32_t want = waiting_for_.load(std::memory_order_acquire);
  if (want == 0 || !room_event_) return;
  const uint32_t enough = want < ring_size_ / 8 ? want : ring_size_ / 8;
  if (FreeSpace() >= enough) SetEvent(room_event_);
}

void CGEIstream::LockRing() {
  if (ring_mutex_) WaitForSingleObject(ring_mutex_, INFINITE);
}

void CGEIstream::UnlockRing() {
  if (ring_mutex_) ReleaseMutex(ring_mutex_);
}

void CGEIstream::FreeRings() {
  std::free(ring_);
  ring_ = nullptr;
  ring_size_ = 0;
  delete[] au_ring_;
  au_ring_ = nullptr;
  au_index_ = 0;
  delete[] fu_ring_;
  fu_ring_ = nullptr;
  fu_index_ = 0;
  delete[] short_ring_;
  short_ring_ = nullptr;
  short_index_ = 0;
  au_queue_.Reset();
  fu_queue_.Reset();
  short_queue_.Reset();
  read_ = end_ = nullptr;
  mux_read_ = 0;
  write_pos_ = 0;
  parse_pos_ = 0;
}

int CGEIstream::Init(int32_t index, const t_StreamDesc *desc, CGEImux *owner) {
  if (!desc) return -1;
  stream_id_ = desc->stream_id & 0xFF;
  substream_id_ = desc->substream_id & 0xFF;
  word3_ = desc->word3;
  owner_ = owner;
  index_ = index;
  frame_counter_ = 0;
  frame_modulus_ = 0;
  reserved_bytes_ = 0;

  const bool video_like =
      !IsAudioStream(stream_id_, substream_id_) && !IsSubPictureStream(stream_id_, substream_id_);
  uint32_t ring_bytes = kOtherRing;
  if (video_like) {
    ring_bytes = kVideoRing;
    several_units_ = 1;
    unit_may_continue_ = 1;
  } else if (IsMpegAudioStream(stream_id_)) {
    ApplyTypeSettings();
  } else if (IsAc3Stream(stream_id_, substream_id_)) {
    several_units_ = 1;
    unit_may_continue_ = 0;
  } else if (IsLpcmStream(stream_id_, substream_id_)) {
    if (!desc->format) return -1;
    several_units_ = 1;
    unit_may_continue_ = 1;
    frame_modulus_ = 20;
  } else if (IsSubPictureStream(stream_id_, substream_id_)) {
    several_units_ = 1;
    unit_may_continue_ = 1;
  } else {
    // DTS is not parsed by this library.
    return -1;
  }
  delete parser_;
  parser_ = CreateParser(stream_id_, substream_id_, desc->format);
  if (!parser_) return -1;

  no_model_ = owner_ ? owner_->GetParam(GEI_P_NO_MODEL) != 0 : false;
  // A stream set up again keeps the rings it has when they are the ones it
  // needs; Start below empties them.
  const bool keep = ring_ && ring_size_ == ring_bytes && au_ring_ && (fu_ring_ != nullptr) == video_like &&
                    (short_ring_ != nullptr) == !no_model_;
  if (!keep) {
    FreeRings();
    ring_ = static_cast<uint8_t *>(std::malloc(ring_bytes));
    // Every record is written whole before its queue hands it out, so the
    // record rings are left uncleared: a megabyte of stores per stream, and
    // pages that a short stream never touches stay unmapped.
    au_ring_ = new (std::nothrow) t_AccessUnitData[kAccessUnits];
    if (video_like) fu_ring_ = new (std::nothrow) t_FrameUnitData[kFrameUnits];
    if (!no_model_) short_ring_ = new (std::nothrow) t_AccessUnitShort[kAccessUnits];
    if (!ring_ || !au_ring_ || (video_like && !fu_ring_) || (!no_model_ && !short_ring_)) {
      FreeRings();
      delete parser_;
      parser_ = nullptr;
      return -1;
    }
    ring_size_ = ring_bytes;
  }

  Start();
  parser_->SetStream(this);
  parser_->Reset();
  parser_->SetTimeBase(&time_base_);
  clock_ = owner_ ? owner_->GetClock() : nullptr;
  closed_ = 0;
  return 0;
}

int CGEIstream::SetParam(uint32_t id, int32_t value) {
  switch (id) {
  case GEI_P_TYPE:
    mux_type_ = value;
    if (IsMpegAudioStream(stream_id_)) ApplyTypeSettings();
    groups_open_packets_ = !GetMuxTypeInfo(value) || GetMuxTypeInfo(value)->groups_open_packets;
    whole_scan_info_ = IsVideoStream(stream_id_) && GetMuxTypeInfo(value) &&
                       GetMuxTypeInfo(value)->whole_scan_info;
    TakeStreamDefaults();
    return 0;
  case GEI_P_ZERO_BASE:
    zero_base_time_ = value != 0;
    return 0;
  case GEI_P_TIMESYNC:
    timesync_option_ = value;
    return 0;
  case GEI_P_END_INPUT: {
    {
      CLockGuard hold(&lock_);
      if (!closed_.load() && ring_ && IsVideoStream(stream_id_)) {
        // The sequence end code closes the last group; it is written only when
        // it fits, so ending a stream whose ring is full cannot block.
        static const uint8_t kEnd[4] = {0x00, 0x00, 0x01, 0xB7};
        if (FreeSpace() >= sizeof kEnd) {
          WriteRing(kEnd, sizeof kEnd);
          ParseInput(0);
        } else {
          DPrint("Warning: stream 0x%X ended with a full ring; no sequence end code\n",
                 stream_id_);
        }
      }
      closed_ = 1;
      if (room_event_) SetEvent(room_event_);
    }
    CLockGuard hold(&lock_);
    CGEIcontrol eos(GEI_CTRL_EOS);
    Control(&eos);
    return 0;
  }
  default:
    return -1;
  }
}

void CGEIstream::ApplyTypeSettings() {
  // VCD, SVCD and DVD packs are filled with as many audio frames, whole or
  // split, as fit; a VCD audio pack also ends in 20 zero bytes.
  const t_MuxTypeInfo *t = GetMuxTypeInfo(mux_type_);
  const bool spans = t && t->audio_spans;
  several_units_ = spans || mux_type_ != 4 ? 1 : 0;
  unit_may_continue_ = spans ? 1 : 0;
  reserved_bytes_ = t ? t->audio_tail : 0;
}

bool CGEIstream::UnderPressure() const { return FreeSpace() < ring_size_ / 8; }

void CGEIstream::TakeStreamDefaults() {
  GetStreamDefaults(stream_id_, substream_id_, mux_type_, &pstd_, nullptr);
  pstd_bytes_ = uint32_t(pstd_.size) * (pstd_.scale == 1 ? 1024u : 128u);
}

int32_t CGEIstream::GetParam(uint32_t id) {
  if (id == GEI_P_TYPE) return mux_type_;
  if (id == GEI_P_TIMESYNC) return timesync_option_;
  return -1;
}

int CGEIstream::Start() {
  CLockGuard hold(&lock_);
  CLockGuard ring(ring_mutex_);
  CGMIstream::Reset();
  read_ = end_ = ring_;
  write_pos_ = 0;
  mux_read_ = 0;
  parse_pos_ = 0;
  frame_counter_ = 0;
  au_queue_.Reset();
  fu_queue_.Reset();
  short_queue_.Reset();
  au_index_ = fu_index_ = short_index_ = 0;
  time_base_.Reset();
  first_unit_seen_ = 0;
  base_time_ = INT64_MAX;
  last_stamp_dts_ = -1;
  if (parser_) parser_->Reset();
  control_flags_ = 0;
  if (owner_) {
    // The model switch may have changed since the stream was added.
    no_model_ = owner_->GetParam(GEI_P_NO_MODEL) != 0;
    if (!no_model_ && !short_ring_ && ring_)
      short_ring_ = new (std::nothrow) t_AccessUnitShort[kAccessUnits];
  }
  if (clock_) clock_->SetStreamTimeBase(static_cast<uint32_t>(index_), &time_base_);
  pstd_flag_ = false;
  TakeStreamDefaults();
  // A new run takes input again, also on a stream whose input was ended or
  // that was given up in the run before; a closed stream has no ring.
  if (ring_) closed_ = 0;
  return 0;
}

int CGEIstream::Update(int final) {
  ParseInput(final);
  return 0;
}

int CGEIstream::Close() {
  closed_ = 1;
  if (room_event_) SetEvent(room_event_);
  // A feeder that waits for room in Input notices the close on its next turn
  // and leaves; give it that turn before the ring goes away.
  for (uint32_t waited = 0; inside_input_.load() != 0 && waited < kCloseWaitMs; waited += 5)
    Sleep(5);
  CLockGuard hold(&lock_);
  CLockGuard ring(ring_mutex_);
  if (parser_) {
    parser_->Close();
    delete parser_;
    parser_ = nullptr;
  }
  FreeRings();
  return 0;
}

// ---------------------------------------------------------------- ring

uint32_t CGEIstream::RingDistance(uint64_t from, uint64_t to) const {
  const uint64_t size = ring_size_;
  if (size == 0) return 0;
  if (from >= size) from -= size;
  if (to >= size) to -= size;
  if (from >= size) from %= size; // callers never pass more than one lap
  if (to >= size) to %= size;
  return static_cast<uint32_t>(to >= from ? to - from : to + size - from);
}

bool CGEIstream::IsWithin(uint32_t position, uint32_t count, uint32_t extra) const {
  if (count == 0 || ring_size_ == 0) return false;
  uint64_t p = (uint64_t(position) + extra) % ring_size_;
  return RingDistance(MuxReadPosition(), p) < count;
}

uint32_t CGEIstream::FreeSpace() const {
  if (ring_size_ == 0) return 0;
  uint32_t used = RingDistance(MuxReadPosition(), WritePosition());
  return used + 1 >= ring_size_ ? 0 : ring_size_ - used - 1;
}

bool CGEIstream::IsBehind(uint32_t position) const {
  const uint32_t r = MuxReadPosition();
  return RingDistance(r, position) > RingDistance(r, WritePosition());
}

uint32_t CGEIstream::ReadOffset() const {
  if (!ring_ || !read_) return 0;
  return static_cast<uint32_t>(read_ - ring_);
}

uint32_t CGEIstream::ParsedBytes() const { return RingDistance(MuxReadPosition(), ParserPosition()); }

uint32_t CGEIstream::UnparsedBytes() const { return RingDistance(ReadOffset(), WritePosition()); }

uint32_t CGEIstream::PositionAt(int32_t offset) const {
  if (ring_size_ == 0) return 0;
  int64_t p = int64_t(ReadOffset()) + offset;
  const int64_t size = ring_size_;
  p %= size;
  if (p < 0) p += size;
  return static_cast<uint32_t>(p);
}

void CGEIstream::PublishParsePosition() {
  uint32_t r = ReadOffset();
  if (r >= ring_size_ && ring_size_) r -= ring_size_;
  parse_pos_.store(r, std::memory_order_release);
}

uint32_t CGEIstream::WriteRing(const uint8_t *src, uint32_t n) {
  CLockGuard ring(ring_mutex_);
  if (!ring_) return 0;
  uint32_t room = FreeSpace();
  if (n > room) n = room;
  uint32_t w = WritePosition();
  uint32_t first = ring_size_ - w < n ? ring_size_ - w : n;
  std::memcpy(ring_ + w, src, first);
  if (n > first) std::memcpy(ring_, src + first, n - first);
  w += n;
  if (w >= ring_size_) w -= ring_size_;
  write_pos_.store(w, std::memory_order_release);
  return n;
}

int CGEIstream::Refill() {
  if (!ring_) return 0;
  const uint8_t *ring_end = ring_ + ring_size_;
  const uint8_t *wp = ring_ + WritePosition();
  if (end_ != wp) {
    if (end_ < wp) {
      end_ = wp;
    } else if (end_ == ring_end) {
      read_ = ring_;
      end_ = wp;
    } else {
      end_ = ring_end;
    }
  }
  return 0;
}

int CGEIstream::Flush() {
  cache_ = 0;
  return 0;
}

uint32_t CGEIstream::EndOfData() {
  cache_ = 0x1B7;
  valid_bits_ = 32;
  return 0x1B7;
}

// ---------------------------------------------------------------- input

int32_t CGEIstream::Input(CGEIdata *data) {
  if (!data) return -1;
  inside_input_.fetch_add(1);
  EnterCriticalSection(&lock_);
  if (closed_.load() || !ring_ || (data->length && !data->data)) {
    LeaveCriticalSection(&lock_);
    inside_input_.fetch_sub(1);
    return -1;
  }
  const bool stamped = (data->flags & GEI_F_TIME) != 0;
  if (stamped) {
    if (!first_unit_seen_.load() && base_time_.load() == INT64_MAX) {
      int64_t base = zero_base_time_ ? 0 : static_cast<int64_t>(data->pts);
      base_time_ = base;
      time_base_.start_time = base;
    } else if (first_unit_seen_.load() && timesync_option_ == 0 && (data->flags & GEI_F_SYNC) &&
               parser_) {
      parser_->AddTimeSyncPoint(WritePosition(),
                                data->pts - static_cast<uint64_t>(base_time_.load()));
    }
  } else if (!first_unit_seen_.load() && base_time_.load() == INT64_MAX) {
    base_time_ = 0;
    time_base_.start_time = 0;
  }

  const uint8_t *p = data->data;
  uint32_t remaining = data->length;
  int32_t result = 0;
  uint32_t last_read = MuxReadPosition();
  uint32_t stall_start = GetTickCount();
  while (remaining > 0) {
    if (FreeSpace() > 0) {
      uint32_t n = WriteRing(p, remaining);
      ParseInput(0);
      remaining -= n;
      p += n;
    }
    if (remaining > 0) {
      // The ring is full: the feeder waits here until the multiplexer thread
      // has taken packets out.
      waiting_for_.store(remaining, std::memory_order_release);
      LeaveCriticalSection(&lock_);
      // Room made between the write above and the store woke nobody: look
      // before waiting. The timeout only lets the close and the stall
      // deadline be seen.
      const uint32_t enough = remaining < ring_size_ / 8 ? remaining : ring_size_ / 8;
      if (FreeSpace() < enough) {
        if (room_event_)
          WaitForSingleObject(room_event_, kRoomWaitMs);
        else
          Sleep(kRoomWaitMs);
      }
      waiting_for_.store(0, std::memory_order_release);
      ++input_waits_;
      EnterCriticalSection(&lock_);
      if (closed_.load() || !ring_) {
        result = -1; // closed while waiting: the rest of the block is dropped
        break;
      }
      if (MuxReadPosition() != last_read) {
        last_read = MuxReadPosition();
        stall_start = GetTickCount();
      } else if (GetTickCount() - stall_start > input_stall_ms_) {
        DPrint("Error: stream 0x%X: the multiplexer took nothing for %u ms; input refused\n",
               stream_id_, input_stall_ms_);
        result = -1;
        break;
      }
    }
  }
  LeaveCriticalSection(&lock_);
  inside_input_.fetch_sub(1);
  return result;
}

int32_t CGEIstream::Control(CGEIcontrol *control) {
  if (!control) return 0;
  switch (control->code) {
  case GEI_CTRL_FLUSH: {
    CLockGuard hold(&lock_);
    control_flags_.fetch_or(GEI_SF_FLUSHING);
    Update(1);
    break;
  }
  case GEI_CTRL_END_FLUSH:
    control_flags_.fetch_and(~uint32_t(GEI_SF_FLUSHING));
    break;
  case GEI_CTRL_EOS: {
    CLockGuard hold(&lock_);
    control_flags_.fetch_or(GEI_SF_EOS);
    Update(1);
    break;
  }
  case GEI_CTRL_CLEAR_EOS:
    control_flags_.fetch_and(~uint32_t(GEI_SF_EOS));
    break;
  default:
    break;
  }
  if (owner_) owner_->OnStreamControl(control, static_cast<uint32_t>(index_));
  return 0;
}

// ---------------------------------------------------------------- parse step

void CGEIstream::DelayFromBuffer() {
  if (parser_ && !parser_->StartDelayKnown()) return;
  const uint32_t buffer = IsAudioStream(stream_id_, substream_id_) ? 4096u : pstd_bytes_.load();
  time_base_.SetDelayFromBuffer(buffer);
}

int CGEIstream::ParseInput(int final) {
  CLockGuard ring(ring_mutex_);
  if (!ring_ || !parser_) return 0;
  auto drain_tail = [this]() {
    if (UnparsedBytes() < static_cast<uint32_t>(parser_->GetMinParseBytes() > 0
                                                     ? parser_->GetMinParseBytes()
                                                     : 0)) {
      // Too little for one more unit: the rest is dropped.
      read_ = end_ = ring_ + WritePosition();
      PublishParsePosition();
      const uint32_t f = control_flags_.load();
      if ((f & GEI_SF_EOS) && !(f & GEI_SF_LAST_CLOSED)) {
        CloseAccessUnit(WritePosition(), 0);
        control_flags_.fetch_or(GEI_SF_LAST_CLOSED);
      }
    }
  };
  if (final) drain_tail();

  int result = 0;
  while (UnparsedBytes() > 0 && result >= 0 && au_queue_.Count() < kAccessUnits) {
    const uint32_t before = ReadOffset();
    const int32_t bits = valid_bits_;
    result = parser_->Parse();
    // The clock waits for every time base; one that can be ready is made so
    // at once rather than after the whole input has been parsed.
    if (!time_base_.IsReady()) DelayFromBuffer();
    if (result >= 0 && ReadOffset() == before && valid_bits_ == bits) break; // no progress
  }
  PublishParsePosition();
  // The same check once more after parsing, so that one final step both
  // parses the tail and closes the last unit.
  if (final) drain_tail();

  if (!first_unit_seen_.load()) {
    // Nothing before the first unit is ever packetised; let it go once the
    // ring fills up, so that a feeder cannot block on bytes nobody takes.
    uint32_t parsed = ParsedBytes();
    if (parsed > kPreUnitMargin && FreeSpace() < ring_size_ / 4) {
      uint32_t to = (ParserPosition() + ring_size_ - kPreUnitMargin) % ring_size_;
      mux_read_.store(to, std::memory_order_release);
    }
  }

  if (!time_base_.IsReady()) DelayFromBuffer();
  // A multiplexer that waits for this stream can do nothing with less than a
  // whole packet: it is woken once one is there (its end wakes it too), not
  // for every block that a feeder hands in.
  if (owner_ && (owner_->AwaitedStream() != index_ ||
                 AvailableBytes(0) >= owner_->SharedPackSize()))
    owner_->WakeUp(index_);
  return 0;
}

// ---------------------------------------------------------------- units

void CGEIstream::ReportAccessUnit(uint32_t position, uint64_t pts, uint64_t dts,
                                  int is_access_unit, uint32_t type, uint32_t size,
                                  uint64_t ptm) {
  if (!ring_) return;
  if (position >= ring_size_) position %= ring_size_;
  if (type == 7 && clock_) {
    pts += clock_->GetFramePeriod();
    dts += clock_->GetFramePeriod();
  }
  const uint32_t w = WritePosition();
  if (is_access_unit && !first_unit_seen_.load()) {
    // Units found before the first access unit lie in bytes that are never
    // packetised.
    fu_queue_.Reset();
    short_queue_.Reset();
  }
  if (!NoModel() && short_queue_.Count() < kAccessUnits) {
    t_AccessUnitShort *newest = short_queue_.Peek(0, 0);
    short_index_ = (short_index_ + 1) % kAccessUnits;
    t_AccessUnitShort *r = &short_ring_[short_index_];
    r->position = position;
    r->dts = dts;
    r->length = RingDistance(position, w);
    if (newest) newest->length = RingDistance(newest->position, position);
    short_queue_.Put(r, 1);
  }
  if (!is_access_unit) {
    if (fu_ring_ && fu_queue_.Count() < kFrameUnits) {
      fu_index_ = (fu_index_ + 1) % kFrameUnits;
      t_FrameUnitData *r = &fu_ring_[fu_index_];
      r->position = position;
      r->type = type;
      // The parser gives a picture's display time as its ptm.
      r->pts = static_cast<int64_t>(ptm) > 0 ? ptm : pts;
      r->dts = dts;
      fu_queue_.Put(r, 1);
    }
    return;
  }
  if (au_queue_.Count() >= kAccessUnits) return;
  au_index_ = (au_index_ + 1) % kAccessUnits;
  if (!first_unit_seen_.load()) {
    // Bytes before the first access unit never reach a packet.
    mux_read_.store(position, std::memory_order_release);
    first_unit_seen_ = 1;
  }
  t_AccessUnitData *r = &au_ring_[au_index_];
  r->position = position;
  r->type = type;
  r->pts = pts;
  r->dts = dts;
  r->size = size ? size : RingDistance(position, w);
  r->marker = 1;
  r->ptm = static_cast<int64_t>(ptm) > 0 ? ptm : pts;
  r->duration = 0;
  const int32_t rate = time_base_.bit_rate.load();
  r->bit_rate = rate > 0 ? static_cast<uint32_t>(rate) : 0;
  r->dts27 = dts * 300;
  CloseAccessUnit(position, r->dts27);
  r->open = 1;
  r->started = 0;
  au_queue_.Put(r, 1);
}

int CGEIstream::CloseAccessUnit(uint32_t position, uint64_t end27) {
  t_AccessUnitData *newest = au_queue_.Peek(0, 0);
  if (!newest) return 0;
  newest->size = RingDistance(newest->position, position);
  newest->open = 0;
  if (end27 == 0) {
    t_AccessUnitData *earlier = au_queue_.Peek(1, 0);
    if (earlier) end27 = earlier->dts27 + 2 * earlier->duration;
    // The last short record ends here too.
    t_AccessUnitShort *s = NoModel() ? nullptr : short_queue_.Peek(0, 0);
    if (s) s->length = RingDistance(s->position, position);
  }
  if (end27 != 0) newest->duration = end27 > newest->dts27 ? end27 - newest->dts27 : 0;
  return 1;
}
