#include "mpegsys/GEImux.h"
#include "LIBLINUX/lockguard.h"

#include "mpegsys/GEIstream.h"
#include "mpegsys/navpack.h"
#include "mpegsys/psutil.h"

#include <cstdio>
#include <cstring>

namespace {

// A due time at or beyond this is "the model cannot place the stream".
const int64_t kNotDue = INT64_MAX;

bool DescIsAudio(const t_StreamDesc *d) {
  uint32_t id = d->stream_id & 0xFF, sub = d->substream_id & 0xFF;
  if (id >= 0xC0 && id <= 0xDF) return true;
  return id == 0xBD && ((sub >= 0x80 && sub <= 0x8F) || (sub >= 0xA0 && sub <= 0xA7));
}

bool DescIsVideo(const t_StreamDesc *d) {
  uint32_t id = d->stream_id & 0xFF;
  return id >= 0xE0 && id <= 0xEF;
}

} // namespace

// ---------------------------------------------------------------- lifecycle

CGEImux::CGEImux() {
  lock_ = CreateMutex(nullptr, FALSE, nullptr);
  wake_ = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  pack_.Alloc(pack_size_);
  model_.Init();
  clock_.Reset();
  CGEImux::Start();
}

CGEImux::~CGEImux() {
  if (streams_) CGEImux::Close();
  if (thread_) {
    state_ = GEIMUX_STATE_CLOSED;
    SetEvent(wake_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  if (wake_) CloseHandle(wake_);
  if (lock_) CloseHandle(lock_);
  wake_ = lock_ = nullptr;
  pack_.Free();
  padding_.Free();
  model_.Init();
}

void CGEImux::Lock() { WaitForSingleObject(lock_, INFINITE); }
void CGEImux::Unlock() { ReleaseMutex(lock_); }

void CGEImux::SetDeadlines(uint32_t first_pack_ms, uint32_t drain_ms) {
  first_pack_deadline_ms_ = first_pack_ms;
  drain_deadline_ms_ = drain_ms;
}

int CGEImux::Open(IGEIinput *output) {
  if (streams_) return -1; // already open: a second thread would leak
  {
    CLockGuard hold(lock_);
    output_ = output;
    all_mask_ = 0xE;
    any_mask_ = 0x10;
    count_ = 0;
    streams_.reset(new CGEIstream *[kMaxStreams]());
    flags_.reset(new std::atomic<uint32_t>[kMaxStreams]);
    for (uint32_t i = 0; i < kMaxStreams; ++i) flags_[i] = 0;
    state_ = GEIMUX_STATE_IDLE;
  }
  thread_ = CreateThread(nullptr, 0, &CGEImux::ThreadProc,
                         this, 0, nullptr);
  if (!thread_) {
    Close();
    return -1;
  }
  return 0;
}

int CGEImux::Close() {
  if (!streams_) return -1;
  state_ = GEIMUX_STATE_CLOSED;
  SetEvent(wake_);
  if (thread_) {
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  while (count_ > 0)
    if (RemoveStream(0) != 0) break;
  CLockGuard hold(lock_);
  for (uint32_t i = 0; i < kMaxStreams; ++i) {
    // Slots left behind by a failed removal.
    if (streams_[i]) {
      streams_[i]->Close();
      delete streams_[i];
    }
  }
  streams_.reset();
  flags_.reset();
  count_ = 0;
  video_index_ = audio_index_ = -1;
  return 0;
}

uint32_t CGEImux::WaitMs() const {
  // While a stream is awaited, the pacing budget is its deadline: the thread
  // looks again when it runs out, if no data woke it before.
  const int32_t awaited = awaited_.load();
  if (awaited < 0 || budget_ == 0 || first_pack_bits_ != 0) return kCycleWaitMs;
  const uint32_t elapsed = GetTickCount() - pacing_tick_;
  if (elapsed > budget_) return kCycleWaitMs; // passed over already: data wakes the thread
  const uint32_t left = budget_ - elapsed + 1;
  return left < kCycleWaitMs ? left : kCycleWaitMs;
}

DWORD CGEImux::ThreadProc(LPVOID self) { return static_cast<CGEImux *>(self)->Run(); }

DWORD CGEImux::Run() {
  thread_id_ = pthread_self();
  running_thread_ = true;
  uint32_t wait = kCycleWaitMs;
  while (state_ != GEIMUX_STATE_CLOSED) {
    WaitForMultipleObjects(1, &wake_, FALSE, wait);
    if (state_ == GEIMUX_STATE_CLOSED) break;
    CLockGuard hold(lock_);
    uint32_t packs = 0;
    // An ended run has sent everything: its one more cycle only moves it to
    // idle, and builds no buffer model that nothing would use.
    if (state_ == GEIMUX_STATE_RUNNING) {
      for (;;) {
        padded_ = false;
        int32_t index = BuildPack();
        if (index < 0) {
          // A padding pack kept the constant rate: the clock moved, so the
          // data that was not yet due may be due now.
          if (padded_ && state_ != GEIMUX_STATE_CLOSED) {
            ++packs;
            continue;
          }
          break;
        }
        if (PostPack(index) < 0) break;
        if (OutputPack(index) < 0) break;
        ++packs;
        if (state_ == GEIMUX_STATE_CLOSED) break;
      }
    }
    EndCycle(packs);
    wait = WaitMs();
    hold.Unlock();
    ++cycles_;
  }
  running_thread_ = false;
  return 0;
}

int CGEImux::Start() {
  CLockGuard hold(lock_);
  header_pending_ = 1;
  audio_first_ = (type_info_->audio_first && audio_index_ >= 0) ? 1 : 0;
  clock_.Reset();
  clock_.SetStreamCount(count_);
  // A model left over from an earlier run would schedule the new streams
  // against bytes that are gone.
  model_.Init();
  pacing_tick_ = GetTickCount();
  start_tick_ = pacing_tick_;
  awaited_ = -1;
  first_pack_bits_ = 0;
  given_up_ = 0;
  error_ = false;
  packs_sent_ = 0;
  if (streams_) {
    for (uint32_t i = 0; i < count_; ++i) {
      if (!streams_[i]) continue;
      streams_[i]->Start();
      first_pack_bits_ |= 1u << i;
    }
    for (uint32_t i = 0; i < kMaxStreams; ++i) flags_[i] = 0;
  }
  clock_.SetTypeDefaults(int(type_));
  uint32_t cur = state_.load();
  while (cur != GEIMUX_STATE_CLOSED && !state_.compare_exchange_weak(cur, GEIMUX_STATE_RUNNING)) {
  }
  bool open = cur != GEIMUX_STATE_CLOSED;
  hold.Unlock();
  if (open) SetEvent(wake_);
  return open ? 1 : 0;
}

// --------------------------------------------------------------- parameters

int32_t CGEImux::GetParam(uint32_t id) {
  switch (id) {
  case GEIMUX_PARAM_PACK_SIZE: return int32_t(pack_size_);
  case GEIMUX_PARAM_PACKETS_PER_PACK: return int32_t(packets_per_pack_);
  case GEIMUX_PARAM_TYPE: return int32_t(type_);
  case GEIMUX_PARAM_PADDING_PACKETS: return padding_packets_ ? 1 : 0;
  case GEIMUX_PARAM_FIXED_PACKS: return fixed_packs_ ? 1 : 0;
  case GEIMUX_PARAM_PACING: return budget_ != 0 ? 1 : 0;
  case GEIMUX_PARAM_PACING_BUDGET: return int32_t(budget_);
  case GEIMUX_PARAM_STREAM_OPTION: return int32_t(stream_option_);
  case GEIMUX_PARAM_PAD: return pad_ ? 1 : 0;
  case GEIMUX_PARAM_NO_MODEL: return no_model_ ? 1 : 0;
  default: return -1; // 0x208 and 0x20E cannot be read back
  }
}

int CGEImux::SetParam(uint32_t id, intptr_t value) {
  if (id == GEIMUX_PARAM_END_STREAMS) {
    // Not under the multiplexer lock: a stream may wait in its input for the
    // thread to make room.
    if (streams_)
      for (uint32_t i = 0; i < count_; ++i)
        if (streams_[i]) streams_[i]->SetParam(id, int32_t(value));
    return 0;
  }
  int32_t v = int32_t(value);
  int result = 0;
  CLockGuard hold(lock_);
  switch (id) {
  case GEIMUX_PARAM_PACK_SIZE:
    // A pack must hold its headers and a packet, and a packet's length field
    // is 16 bits.
    if (v < 256 || v > 65536) {
      result = -1;
      break;
    }
    if (uint32_t(v) != pack_size_) {
      if (pack_.Alloc(uint32_t(v)) != 0) {
        pack_.Alloc(pack_size_);
        result = -1;
        break;
      }
      pack_size_ = uint32_t(v);
      shared_pack_size_ = pack_size_;
      clock_.SetPackSize(pack_size_);
    }
    break;
  case GEIMUX_PARAM_PACKETS_PER_PACK:
    // No packet at all per pack would stall every stream.
    packets_per_pack_ = v < 1 ? 1 : uint32_t(v);
    break;
  case GEIMUX_PARAM_TYPE:
    // A type without a bit rate could never write a pack.
    if (!GetMuxTypeInfo(v)) {
      result = -1;
      break;
    }
    type_ = uint32_t(v);
    type_info_ = GetMuxTypeInfo(v);
    pad_ = type_info_->pad;
    // The pack size comes with the type: a VCD or SVCD pack is the 2324 bytes
    // of user data of the sector it fills.
    if (type_info_->pack_size != pack_size_) {
      if (pack_.Alloc(type_info_->pack_size) != 0) {
        pack_.Alloc(pack_size_);
        result = -1;
        break;
      }
      pack_size_ = type_info_->pack_size;
      shared_pack_size_ = pack_size_;
    }
    if (streams_)
      for (uint32_t i = 0; i < count_; ++i)
        if (streams_[i]) streams_[i]->SetParam(id, v);
    break;
  case GEIMUX_PARAM_PADDING_PACKETS: padding_packets_ = uint32_t(v); break;
  case GEIMUX_PARAM_FIXED_PACKS: fixed_packs_ = uint32_t(v); break;
  case GEIMUX_PARAM_PACING:
    budget_ = v ? 650 : 0;
    if (streams_)
      for (uint32_t i = 0; i < count_; ++i)
        if (streams_[i]) streams_[i]->SetParam(id, v);
    break;
  case GEIMUX_PARAM_PACING_BUDGET:
    if (v > 650) budget_ = 650;
    else if (v == 0) budget_ = 0;
    else if (v < 30) budget_ = 30;
    else budget_ = uint32_t(v);
    break;
  case GEIMUX_PARAM_NAV_TAP: nav_tap_ = reinterpret_cast<IGEIinput *>(value); break;
  case GEIMUX_PARAM_STREAM_OPTION:
    stream_option_ = v ? 1 : 0;
    if (streams_)
      for (uint32_t i = 0; i < count_; ++i)
        if (streams_[i]) streams_[i]->SetParam(id, int32_t(stream_option_));
    break;
  case GEIMUX_PARAM_PAD: pad_ = v != 0; break;
  case GEIMUX_PARAM_NO_MODEL: no_model_ = v != 0; break;
  default: result = -1; break;
  }
  return result;
}

// ------------------------------------------------------------------ streams

int32_t CGEImux::AddStream(const t_StreamDesc *desc) {
  if (!desc) return -1;
  CLockGuard hold(lock_);
  if (!streams_ || count_ >= kMaxStreams) return -1;
  uint32_t index = count_;
  flags_[index] = 0;
  CGEIstream *s = new CGEIstream();
  if (s->Init(int32_t(index), desc, this) != 0) {
    delete s;
    streams_[index] = nullptr;
    return -1;
  }
  streams_[index] = s;
  s->SetParam(GEIMUX_PARAM_TYPE, int32_t(type_));
  s->SetParam(GEIMUX_PARAM_STREAM_OPTION, int32_t(stream_option_));
  if (DescIsAudio(desc) && audio_index_ < 0) audio_index_ = int32_t(index);
  else if (DescIsVideo(desc) && video_index_ < 0) video_index_ = int32_t(index);
  ++count_;
  return int32_t(index);
}

int CGEImux::RemoveStream(uint32_t index) {
  CLockGuard hold(lock_);
  if (!streams_ || index >= count_) return -1;
  CGEIstream *s = streams_[index];
  // An empty slot below the count leaves the count as it is.
  if (!s) return 0;
  s->Close();
  delete s;
  streams_[index] = nullptr;
  if (video_index_ == int32_t(index)) {
    video_index_ = -1;
  } else if (audio_index_ == int32_t(index)) {
    audio_index_ = -1;
    audio_first_ = 0;
  }
  --count_;
  uint32_t last = count_;
  if (last != index && streams_[last]) {
    streams_[index] = streams_[last];
    streams_[last] = nullptr;
    flags_[index] = flags_[last].load();
    flags_[last] = 0;
    streams_[index]->SetIndex(int32_t(index));
    uint32_t bit = 1u << last;
    first_pack_bits_ = (first_pack_bits_ & ~(bit | (1u << index))) |
                       ((first_pack_bits_ & bit) ? (1u << index) : 0);
    given_up_ = (given_up_ & ~(bit | (1u << index))) | ((given_up_ & bit) ? (1u << index) : 0);
    if (video_index_ == int32_t(last)) video_index_ = int32_t(index);
    if (audio_index_ == int32_t(last)) audio_index_ = int32_t(index);
  }
  return 0;
}

CGEIstream *CGEImux::GetStream(uint32_t index) {
  if (!streams_ || index >= count_) return nullptr;
  return streams_[index];
}

IGEIinput *CGEImux::GetOutput() { return output_; }

int CGEImux::SetOutput(IGEIinput *output) {
  output_ = output;
  return 0;
}

int CGEImux::OnStreamControl(CGEIcontrol *control, uint32_t index) {
  if (control && flags_ && index < kMaxStreams) flags_[index] |= control->code;
  WakeUp(int32_t(index));
  return 0;
}

int CGEImux::WakeUp(int32_t index) {
  if (index != awaited_.load()) awaited_ = -1;
  // The thread's own parse steps do not wake it again: a cycle that ended
  // waiting for data would otherwise start over at once, and the host could
  // not get the lock for its end of stream or drain.
  if (running_thread_.load() && pthread_equal(pthread_self(), thread_id_)) return 0;
  if (wake_) SetEvent(wake_);
  return 0;
}

int CGEImux::SendEndOfStream() {
  uint32_t st = state_;
  if (st == GEIMUX_STATE_IDLE || st == GEIMUX_STATE_ENDED || !streams_) return error_ ? -1 : 0;
  CLockGuard hold(lock_);
  // Looked at again under the lock: the streams' own ends may have ended the
  // run while this call waited for it, and the flags set below would end it
  // a second time, with more end packs and a second end of stream.
  st = state_;
  if (st == GEIMUX_STATE_IDLE || st == GEIMUX_STATE_ENDED || !streams_) return error_ ? -1 : 0;
  CGEIcontrol c(GEI_CTRL_EOS);
  for (uint32_t i = 0; i < count_; ++i)
    if (streams_[i]) streams_[i]->Control(&c);
  return error_ ? -1 : 0;
}

int CGEImux::Drain() {
  if (!streams_) return -1;
  Lock();
  CGEIcontrol flush(GEI_CTRL_FLUSH);
  for (uint32_t i = 0; i < count_; ++i)
    if (streams_[i]) streams_[i]->Control(&flush);
  // Waits while some stream still has a full pack for the thread; gives up
  // when nothing moves for the drain deadline.
  uint32_t last_change = GetTickCount();
  uint64_t last_sent = packs_sent_;
  bool timed_out = false;
  for (;;) {
    bool waiting = false;
    for (uint32_t i = 0; i < count_ && !waiting; ++i)
      if (streams_[i] && !((given_up_ >> i) & 1) && StreamHasPacket(int32_t(i), 1)) waiting = true;
    if (!waiting) break;
    if (packs_sent_ != last_sent) {
      last_sent = packs_sent_;
      last_change = GetTickCount();
    } else if (GetTickCount() - last_change > drain_deadline_ms_ ||
               state_ == GEIMUX_STATE_IDLE || state_ == GEIMUX_STATE_CLOSED) {
      timed_out = true;
      break;
    }
    Unlock();
    SetEvent(wake_);
    Sleep(5);
    Lock();
  }
  CGEIcontrol end_flush(GEI_CTRL_END_FLUSH);
  for (uint32_t i = 0; i < count_; ++i)
    if (streams_[i]) streams_[i]->Control(&end_flush);
  Unlock();
  if (timed_out) {
    std::fprintf(stderr, "Error: multiplexer drain made no progress for %u ms\n",
                 unsigned(drain_deadline_ms_));
    error_ = true;
  }
  return error_ ? -1 : 0;
}

void CGEImux::CheckDeadlines(uint32_t now) {
  if (clock_.IsSynchronised() || first_pack_bits_ == 0) return;
  const bool late = now - start_tick_ > first_pack_deadline_ms_;
  // A stream whose input ended without a single unit never gets a time base.
  auto ended_empty = [&](uint32_t i) {
    return !streams_[i]->GetTimeBase()->IsReady() && (flags_[i].load() & GEI_CTRL_EOS) &&
           !StreamHasPacket(int32_t(i), 1);
  };
  bool others = false;
  for (uint32_t i = 0; i < count_ && !others; ++i)
    others = streams_[i] && !((given_up_ >> i) & 1) && !ended_empty(i);
  // The clock cannot start while a stream's time base is unknown; a stream
  // that has delivered nothing by the deadline is left out so the others can
  // go on, and so, at once, is one that ended empty while others have data,
  // and one that ended with data but can never get a time base.
  for (uint32_t i = 0; i < count_; ++i) {
    if (!streams_[i] || !((first_pack_bits_ >> i) & 1) || ((given_up_ >> i) & 1)) continue;
    if (streams_[i]->GetTimeBase()->IsReady()) continue;
    if (late) GiveUpStream(int32_t(i));
    else if (others && ended_empty(i)) GiveUpStream(int32_t(i), kEndedEmpty);
    else if (EndedWithoutTimeBase(i)) GiveUpStream(int32_t(i), kEndedWithoutTimeBase);
  }
}

bool CGEImux::EndedWithoutTimeBase(uint32_t index) {
  // After its end no input reaches the stream, and while the clock waits for
  // it no packet leaves it to make room for more parsing: once a parse step
  // takes nothing more, its time base stays unknown for good. Its data would
  // hold the end of the run until the deadline; a stream without data does
  // not, and ends with the others as it always has.
  CGEIstream *s = streams_[index];
  if (!(flags_[index].load() & GEI_CTRL_EOS) || !(s->GetControlFlags() & GEI_SF_EOS)) return false;
  const uint32_t before = s->UnparsedBytes();
  s->Update(0);
  if (s->GetTimeBase()->IsReady() || s->UnparsedBytes() != before) return false;
  return StreamHasPacket(int32_t(index), 0);
}

void CGEImux::GiveUpStream(int32_t index, GiveUpReason why) {
  if (index < 0 || uint32_t(index) >= count_ || !streams_[index]) return;
  const int id = int(streams_[index]->GetStreamId());
  if (why == kEndedEmpty)
    std::fprintf(stderr, "Error: stream %d (id 0x%02X) ended without a single unit; it is left out\n",
                 int(index), unsigned(id));
  else if (why == kEndedWithoutTimeBase)
    std::fprintf(stderr, "Error: stream %d (id 0x%02X) ended without a time base; it is left out\n",
                 int(index), unsigned(id));
  else
    std::fprintf(stderr, "Error: stream %d (id 0x%02X) delivered nothing for %u ms; it is left out\n",
                 int(index), unsigned(id), unsigned(first_pack_deadline_ms_));
  given_up_ |= 1u << index;
  first_pack_bits_ &= ~(1u << index);
  clock_.ExcludeStream(uint32_t(index));
  // Whatever the stream's feeder sends later would never be scheduled and
  // would only fill the ring until the feeder blocks: refuse it instead.
  streams_[index]->SetParam(GEIMUX_PARAM_END_STREAMS, 1);
  flags_[index] |= GEI_CTRL_EOS;
  error_ = true;
  if (awaited_ == index) awaited_ = -1;
}

// ------------------------------------------------------------------ cycles

int CGEImux::EndCycle(uint32_t packs) {
  // Close changes the state without the lock: a transition here never
  // overrides it, or the thread would not see that it must end.
  if (packs == 0) {
    uint32_t ended = GEIMUX_STATE_ENDED;
    state_.compare_exchange_strong(ended, GEIMUX_STATE_IDLE);
  }
  if (!streams_ || count_ == 0) return 0;
  uint32_t any = 0, all = 0xFFFFFFFFu;
  // A stream left out agrees with the others while the run goes on. Once it
  // has ended it agrees with nothing: where every stream was left out, its
  // agreement alone would end the run again, with end packs, at every cycle.
  const bool running = state_.load() == GEIMUX_STATE_RUNNING;
  for (uint32_t i = 0; i < count_; ++i) {
    uint32_t f = flags_[i].load();
    if (running && ((given_up_ >> i) & 1)) f |= all_mask_;
    any |= f;
    all &= f;
  }
  uint32_t events = (all & all_mask_) | (any & any_mask_);
  if (events == 0) return 0;
  if (events & GEI_CTRL_EOS) {
    for (uint32_t i = 0; i < count_; ++i) {
      if ((given_up_ >> i) & 1) continue;
      // Before the first stream pack the clock may still start (within the
      // first-pack deadline), so buffered data is not thrown away.
      bool may_sync = clock_.IsSynchronised() ||
                      GetTickCount() - start_tick_ <= first_pack_deadline_ms_ ||
                      clock_.Sync(true);
      if ((flags_[i].load() & GEI_CTRL_EOS) && may_sync && StreamHasPacket(int32_t(i), 0)) {
        events &= ~uint32_t(GEI_CTRL_EOS);
        break;
      }
    }
    if (events & GEI_CTRL_EOS) {
      WriteEndPack();
      model_.Init();
      uint32_t cur = state_.load();
      while (cur != GEIMUX_STATE_CLOSED && !state_.compare_exchange_weak(cur, GEIMUX_STATE_ENDED)) {
      }
    }
  }
  for (uint32_t bit = 1; bit != 0 && bit <= any; bit <<= 1)
    if ((events & bit) && output_) {
      CGEIcontrol c(bit);
      output_->Control(&c);
    }
  uint32_t keep = (all_mask_ | any_mask_) & ~events;
  for (uint32_t i = 0; i < count_; ++i) flags_[i] &= keep;
  return 0;
}

int CGEImux::PostPack(int32_t) { return 0; }

namespace {

// A parse step finds nothing to do when every byte written was parsed and,
// for a final one, the stream has not ended or its last unit is closed.
// The scheduler looks at every stream for every pack it builds, padding
// packs too, and the step's locks would cost more than the pack.
bool ParseStepIsIdle(const CGEIstream *s, bool final) {
  if (s->WritePosition() != s->ParserPosition()) return false;
  const uint32_t f = s->GetControlFlags();
  return !final || !(f & GEI_SF_EOS) || (f & GEI_SF_LAST_CLOSED);
}

} // namespace

bool CGEImux::StreamHasPacket(int32_t index, int32_t mode) {
  if (!streams_ || index < 0 || uint32_t(index) >= count_ || !streams_[index]) return false;
  CGEIstream *s = streams_[index];
  switch (mode) {
  case 2: return s->AvailableBytes(0) >= pack_size_;
  case 1:
    if (!s->HasParsedBytes()) return false;
    if (!ParseStepIsIdle(s, false)) s->Update(0);
    return s->AvailableBytes(0) >= pack_size_;
  default:
    if (!s->HasParsedBytes()) return false;
    if (!ParseStepIsIdle(s, true)) s->Update(1);
    return s->AvailableBytes(1) != 0;
  }
}

uint32_t CGEImux::GatherPStd(t_PStdInfo *out) {
  uint32_t n = 0;
  for (uint32_t i = 0; streams_ && i < count_; ++i)
    if (streams_[i]) out[n++] = *streams_[i]->GetPStdInfo();
  return n;
}

void CGEImux::BuildModelIfNeeded() {
  if (model_.IsBuilt() || !streams_) return;
  const t_PStdInfo *recs[CStdBufModel::kMaxStreams] = {};
  uint32_t n = 0;
  for (uint32_t i = 0; i < count_ && n < CStdBufModel::kMaxStreams; ++i) {
    if (!streams_[i]) break;
    recs[n++] = streams_[i]->GetPStdInfo();
  }
  model_.SetStreams(n, recs);
}

int32_t CGEImux::BuildPack() {
  if (!streams_) return -1;
  if (!no_model_) {
    BuildModelIfNeeded();
    model_.Drop(clock_.GetSCR());
  }
  if (header_pending_) {
    if (WriteHeaderPack(nullptr) == 0) {
      header_pending_ = 0;
      // Go on at once: data that is already there must not wait for the
      // next wake-up of the thread.
      padded_ = true;
    }
    return -1;
  }
  uint32_t now = GetTickCount();
  CheckDeadlines(now);
  if (audio_first_ && audio_index_ >= 0 && uint32_t(audio_index_) < count_ &&
      (((given_up_ >> audio_index_) & 1) ||
       ((flags_[audio_index_].load() & GEI_CTRL_EOS) && !StreamHasPacket(audio_index_, 1)))) {
    // No first audio pack is coming: the stream ended empty or was left out.
    audio_first_ = 0;
  }
  if (audio_first_ && now - start_tick_ > first_pack_deadline_ms_) audio_first_ = 0;
  if (audio_first_) {
    if (audio_index_ < 0 || uint32_t(audio_index_) >= count_) {
      --audio_first_;
      return -1;
    }
    if (StreamHasPacket(audio_index_, 1)) {
      awaited_ = -1;
      int32_t chosen = audio_index_;
      // Counted only once the pack is made: while another stream's time
      // base is still unknown the clock cannot start, and the first stream
      // pack must still be the audio one.
      if (!EmitPack(chosen, 2)) return -1;
      --audio_first_;
      return chosen;
    }
    // Until the deadline (checked above) the audio stream is awaited; after
    // it, normal scheduling gives up on it if it still has nothing.
    awaited_ = audio_index_;
    return -1;
  }
  uint32_t elapsed = budget_ ? now - pacing_tick_ : 0;
  int32_t chosen = -1;
  int32_t chosen_mode = 2;
  int64_t best = 0;
  // A stream passed over without its packet may get one at any time.
  bool passed_over = false;
  for (uint32_t i = 0; i < count_; ++i) {
    if (!streams_[i] || ((given_up_ >> i) & 1)) continue;
    bool has = StreamHasPacket(int32_t(i), 2);
    bool ending = false;
    if (!has && (elapsed <= budget_ || first_pack_bits_ != 0)) {
      // Decided from the stream's state alone: a whole packet after a parse
      // step, or its end. Otherwise the cycle ends and the thread waits for
      // the stream's data (or the pacing deadline), so that when data arrives
      // never changes what is built.
      ending = (flags_[i].load() & GEI_CTRL_EOS) != 0;
      has = StreamHasPacket(int32_t(i), ending ? 0 : 1);
      if (!has && !ending) {
        if (((first_pack_bits_ >> i) & 1) && GetTickCount() - start_tick_ > first_pack_deadline_ms_) {
          // A stream that never delivers must not hold the others for ever:
          // without a time base it is left out, else the pacing budget
          // decides from now on as it does after a first pack.
          if (!streams_[i]->GetTimeBase()->IsReady()) GiveUpStream(int32_t(i));
          else first_pack_bits_ &= ~(1u << i);
          passed_over = true;
          continue;
        }
        awaited_ = int32_t(i);
        return -1;
      }
    }
    if (!has && !ending) passed_over = true;
    if (has) {
      int64_t t = streams_[i]->NextTime();
      if (t >= kNotDue) {
        // The model covers the first eight streams; one beyond them is due
        // now. Any other stream the model cannot place is not due.
        if (no_model_ || i < CStdBufModel::kMaxStreams) continue;
        t = int64_t(clock_.GetSCR());
      }
      if (chosen < 0 || t < best) {
        chosen = int32_t(i);
        best = t;
        chosen_mode = ending ? 0 : 2;
      }
      if (awaited_ == int32_t(i)) awaited_ = -1;
    }
  }
  if (chosen >= 0 && pad_ && best >= 0 && clock_.GetSCR() < uint64_t(best)) {
    // Until the clock reaches the earliest due time no stream's due time
    // moves: the buffer model only frees what left before it. When every
    // stream has its packet or has ended, nothing else can come first, and
    // the padding up to it goes out at once instead of one pack per look at
    // every stream.
    for (;;) {
      const uint64_t before = clock_.GetSCR();
      WritePaddingPack();
      const uint64_t after = clock_.GetSCR();
      if (passed_over || after <= before || after >= uint64_t(best) || state_ == GEIMUX_STATE_CLOSED)
        break;
    }
    padded_ = true;
    chosen = -1;
  }
  if (chosen >= 0 && !EmitPack(chosen, chosen_mode)) chosen = -1;
  return chosen;
}

int CGEImux::EmitPack(int32_t index, int32_t mode) {
  if (!clock_.IsSynchronised() && !clock_.Sync(true)) return 0;
  if (!StreamHasPacket(index, mode)) return 0;
  BeginPack(&pack_);
  if (WritePES(&pack_, index, mode) == 0) return 0;
  EndPack(&pack_);
  if ((pack_.flags & GEI_F_AU_START) && video_index_ >= 0 && index != video_index_)
    pack_.flags &= ~uint32_t(GEI_F_AU_START);
  pack_.flags |= GEI_F_PACKET;
  first_pack_bits_ &= ~(1u << index);
  return 1;
}

// ------------------------------------------------------------ pack assembly

uint32_t CGEImux::BeginPack(CGEIdata *b) {
  b->Reset();
  b->length = FixedPacks() ? (b->size < pack_size_ ? b->size : pack_size_) : 0;
  b->scr = clock_.GetSCR();
  uint64_t base, ext;
  CSSBaseTime::SplitSCR(b->scr, &base, &ext);
  uint32_t rate = clock_.GetBitRate() / 400;
  int n = type_info_->write_pack_header(b->data, base, ext, rate);
  b->used = uint32_t(n);
  return b->used;
}

uint32_t CGEImux::WritePES(CGEIdata *b, int32_t index, int32_t mode) {
  CGEIstream *s = streams_[index];
  uint32_t start = b->used;
  uint32_t total = b->used;
  uint32_t size = 0;
  uint32_t packets = 0;
  uint8_t ts_flags = 0;
  uint32_t limit = b->length ? b->length : b->size;
  while ((s->AvailableBytes(0) >= pack_size_ || mode == 0) && total + size < pack_size_ &&
         packets < packets_per_pack_ && s->PreparePacket(b, &size, &ts_flags)) {
    uint32_t gap = 0;
    if (FixedPacks() && b->length >= size + b->used) {
      gap = b->length - (size + b->used);
      if (gap < 8) size += gap;
      else gap = 0;
    }
    if (b->used + size > limit) break; // the stream overstated what fits
    total += size;
    uint8_t *p = b->data + b->used;
    uint8_t *end = p + size;
    uint32_t id = s->GetStreamId(), sub = s->GetSubStreamId();
    t_SubStreamHeader sh = {};
    const t_SubStreamHeader *shp = nullptr;
    if (IsAc3Stream(id, sub) || IsLpcmStream(id, sub)) {
      if (b->au_count[6]) {
        sh.frames = b->au_count[6];
        sh.channel_code = 2;
      } else {
        sh.frames = b->au_count[5];
        sh.channel_code = 1;
      }
      sh.first_au = uint16_t(b->first_au + (IsLpcmStream(id, sub) && b->first_au ? 3 : 0));
      sh.frame_number = b->frame_number;
      shp = &sh;
    }
    const int h = type_info_->write_pes(p, end, id, sub, ts_flags, b->pts, b->dts, gap,
                                        s->GetPStdFlag(), s->GetPStdInfo(), shp);
    if (h <= 0 || uint32_t(h) > size) break;
    uint32_t want = size - uint32_t(h);
    uint32_t got = s->ReadPayload(p + h, want);
    if (got < want) std::memset(p + h + got, 0, want - got); // never leave stale bytes
    b->used = uint32_t(end - b->data);
    b->flags |= ts_flags;
    s->SetPStdFlag(false);
    ++packets;
    if (!no_model_) {
      model_.Drop(b->scr);
      model_.Add(uint32_t(index), b->au_time, b->au_bytes);
    }
  }
  return packets ? total - start : 0;
}

uint32_t CGEImux::EndPack(CGEIdata *b) {
  uint32_t before = b->used;
  if (!FixedPacks() || b->length == 0) {
    b->length = b->used;
    return 0;
  }
  if (b->used >= b->length) {
    b->used = b->length;
    return 0;
  }
  uint8_t *p = b->data + b->used;
  uint8_t *end = b->data + b->length;
  if (IsMpegAudioStream(b->stream_id) && uint32_t(end - p) >= type_info_->audio_tail)
    end -= ZeroAudioTail(end, b->stream_id, 0);
  uint32_t gap = uint32_t(end - p);
  if (!padding_packets_ || gap < 8) {
    std::memset(p, 0, gap);
  } else {
    const int h = type_info_->write_padding(p, end);
    std::memset(p + h, 0xFF, gap - uint32_t(h));
  }
  b->used = b->length;
  return b->used - before;
}

void CGEImux::AdvanceClock(CGEIdata *pack) {
  uint32_t n = pack->length ? pack->length : pack->used;
  uint64_t scr = clock_.GetSCR();
  uint64_t next = clock_.GetNextSCR();
  uint64_t delta;
  // A due time the model could not place never moves the clock.
  if (pad_ || pack->scr <= next || pack->scr >= uint64_t(kNotDue)) delta = next > scr ? next - scr : 0;
  else delta = pack->scr - scr;
  clock_.Advance(delta);
  clock_.SetNextSCR(FixedPacks() ? 0 : n);
  uint64_t base, ext;
  clock_.SplitSCR(&base, &ext);
  uint8_t *p = pack->data;
  if (!p || pack->size < 10) return;
  type_info_->write_scr(p, base, ext);
  if (type_info_->navigation_packs && IsNavigationPack(p, p + pack->size))
    WriteNavPackSCR(p, pack->size, base);
}

int CGEImux::OutputPack(int32_t) {
  AdvanceClock(&pack_);
  SendPack(&pack_);
  if (awaited_ < 0) pacing_tick_ = GetTickCount();
  return 0;
}

int CGEImux::SendPack(CGEIdata *b) {
  if (!output_) return -1;
  if (b->length == 0) b->length = b->used;
  int r = output_->Input(b);
  ++packs_sent_;
  return r;
}

// ------------------------------------------------------- special packs

int CGEImux::WriteHeaderPack(CGEIdata *block) {
  uint32_t rate = clock_.SetTypeDefaults(int(type_));
  if (rate == 0) return -1;
  CGEIdata tmp;
  CGEIdata *b = block;
  if (!b) {
    if (tmp.Alloc(pack_size_) != 0) return -1;
    b = &tmp;
  }
  if (!b->data || b->size < 64) return -1;
  t_PStdInfo recs[kMaxStreams];
  uint32_t n = GatherPStd(recs);
  uint32_t mux_rate = rate / 400;
  uint32_t psize = b->size < pack_size_ ? b->size : pack_size_;
  int result = 0;
  const bool per_stream = type_info_->start_pack_per_stream;
  uint32_t packs = per_stream ? n : 1;
  for (uint32_t k = 0; k < packs; ++k) {
    b->Reset();
    b->length = FixedPacks() ? psize : 0;
    b->scr = clock_.GetSCR();
    uint64_t base, ext;
    CSSBaseTime::SplitSCR(b->scr, &base, &ext);
    uint8_t *p = b->data;
    uint8_t *end = p + psize;
    std::memset(p, 0xFF, psize);
    if (per_stream) {
      b->stream_id = recs[k].stream_id;
      end -= ZeroAudioTail(end, recs[k].stream_id, 0);
    }
    const int h = type_info_->write_start_header(p, base, ext, mux_rate, n, recs, k);
    type_info_->write_padding(p + h, end);
    b->used = psize;
    if (!block) {
      AdvanceClock(b);
      result = SendPack(b);
    } else {
      break;
    }
  }
  if (per_stream) result = 0;
  return block ? 0 : result;
}

uint32_t CGEImux::ZeroAudioTail(uint8_t *end, uint32_t stream_id, uint32_t before) const {
  const uint32_t tail = IsMpegAudioStream(stream_id) ? type_info_->audio_tail : 0;
  if (tail + before) std::memset(end - tail - before, 0, tail + before);
  return tail;
}

int CGEImux::WritePaddingPack() {
  CGEIdata &tmp = padding_;
  if ((!tmp.data || tmp.size != pack_size_) && tmp.Alloc(pack_size_) != 0) return -1;
  tmp.Reset();
  tmp.length = pack_size_;
  tmp.stream_id = 0xBE;
  tmp.scr = clock_.GetSCR();
  uint64_t base, ext;
  CSSBaseTime::SplitSCR(tmp.scr, &base, &ext);
  uint8_t *p = tmp.data;
  std::memset(p, 0xFF, pack_size_);
  const int h = type_info_->write_pack_header(p, base, ext, clock_.GetBitRate() / 400);
  type_info_->write_padding(p + h, p + pack_size_);
  tmp.used = pack_size_;
  AdvanceClock(&tmp);
  return SendPack(&tmp);
}

int CGEImux::WriteEndPack() {
  if (!type_info_->end_packs || !streams_) return 0;
  static const uint8_t kEndCode[4] = {0x00, 0x00, 0x01, 0xB7};
  t_PStdInfo recs[kMaxStreams];
  uint32_t n = GatherPStd(recs);
  for (uint32_t k = 0; k < n; ++k) {
    CGEIdata tmp;
    if (tmp.Alloc(pack_size_) != 0) return 0;
    tmp.Reset();
    tmp.length = FixedPacks() ? pack_size_ : 0;
    tmp.stream_id = recs[k].stream_id;
    tmp.scr = clock_.GetSCR();
    uint64_t base, ext;
    CSSBaseTime::SplitSCR(tmp.scr, &base, &ext);
    uint8_t *p = tmp.data;
    std::memset(p, 0xFF, pack_size_);
    // The end code, then an audio pack's zero tail, close the pack.
    uint8_t *code = p + pack_size_ - sizeof kEndCode -
                    ZeroAudioTail(p + pack_size_, recs[k].stream_id, sizeof kEndCode);
    std::memcpy(code, kEndCode, sizeof kEndCode);
    const int h = type_info_->write_pack_header(p, base, ext, clock_.GetBitRate() / 400);
    type_info_->write_padding(p + h, code);
    tmp.used = uint32_t(code - p);
    AdvanceClock(&tmp);
    if (SendPack(&tmp) != 0) break;
  }
  return 0;
}
