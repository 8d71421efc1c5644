/*
 * Adds DVD-Video navigation packs to the pack multiplexer; with navigation off, packs go straight
 * to the base class. SendPack counts a finished pack into the current VOBU and copies it to a pool
 * block queued in look_. PostPack, the accounting or a full pool asks for a close; WriteNavPack
 * then fills the VOBU's reserved first pack and moves its packs to ready_. Release sends from
 * ready_ once enough later VOBUs are known to fill in the forward search table. NavLock guards
 * queues, pool and counters; where Lock is needed too, it is taken first.
 */
#include "mpegsys/GEImuxnav.h"

#include "mpegsys/GEIstream.h"
#include "mpegsys/psutil.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

// Flags of a vobus_ entry: bit 31 says the VOBU holds video, bit 30 that the VOBU before it did.
// The low 30 bits hold the sector number of its navigation pack.
const uint32_t kBit31 = 0x80000000u;
const uint32_t kBit30 = 0x40000000u;
const uint32_t kLbnMask = 0x3FFFFFFFu;
const uint32_t kVobuListSize = 242;
const uint32_t kPoolStart = 2300;
const uint32_t kPoolStep = 50;

void Put32(uint8_t *p, uint64_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

uint32_t Get32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Search table entries hold unsigned distances, so the same function serves VOBUs before and after
// the pack.
uint32_t Distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

} // namespace

CGEImuxnav::CGEImuxnav() { InitializeCriticalSection(&nav_lock_); }

CGEImuxnav::~CGEImuxnav() {
  // The thread calls this object's operations: it must end while they still
  // exist, before the base part takes the object apart.
  if (streams_) Close();
  if (thread_) {
    state_ = GEIMUX_STATE_CLOSED;
    SetEvent(wake_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  // The pool may go only after the thread has ended, since the thread works on these blocks.
  NavOff();
  DeleteCriticalSection(&nav_lock_);
}

// ---------------------------------------------------------------- switching

void CGEImuxnav::NavOn() {
  if (NavigationOn()) return;
  NavLock();
  look_ = new (std::nothrow) CSQueueT<CGEIdata *>(10, true);
  ready_ = new (std::nothrow) CSQueueT<CGEIdata *>(10, true);
  pool_index_ = 0;
  PoolRealloc(kPoolStart);
  search_ = new (std::nothrow) uint32_t[NAV_SRI_ENTRIES]();
  vobus_ = new (std::nothrow) CSQueueT<unsigned long>(10, true);
  if (vobus_) vobus_->Resize(kVobuListSize, false);
  // NavOff takes NavLock again while it is held here. That works because a critical section can be
  // re-entered by its own thread, and NavOff copes with a partly built state.
  if (!look_ || !ready_ || !pool_ || !search_ || !vobus_ || !look_->IsReady() || !ready_->IsReady() ||
      !vobus_->IsReady())
    NavOff(); // out of memory: stay a plain multiplexer
  NavUnlock();
}

void CGEImuxnav::NavOff() {
  NavLock();
  delete look_;
  delete ready_;
  look_ = ready_ = nullptr;
  // Blocks queued in look_ and ready_ belong to the pool, so they are freed here, once, and not
  // through the queues.
  if (pool_) {
    for (uint32_t i = 0; i < pool_size_; ++i) delete pool_[i];
    delete[] pool_;
  }
  pool_ = nullptr;
  pool_size_ = pool_index_ = 0;
  delete[] search_;
  search_ = nullptr;
  delete vobus_;
  vobus_ = nullptr;
  NavUnlock();
}

// ---------------------------------------------------------------- parameters

int32_t CGEImuxnav::GetParam(uint32_t id) {
  switch (id) {
  case GEIMUX_PARAM_CELL_ID: return int32_t(info_.c_idn);
  case GEIMUX_PARAM_VOB_ID: return int32_t(info_.vob_idn);
  case GEIMUX_PARAM_SEARCH_RANGE: return int32_t(range_);
  case GEIMUX_PARAM_PSTD_INSERTION: return int32_t(pstd_insertion_);
  default: return CGEImux::GetParam(id);
  }
}

int CGEImuxnav::SetParam(uint32_t id, intptr_t value) {
  // The base class sees every id first, so its own settings are already up to date when the cases
  // below use them.
  int r = CGEImux::SetParam(id, value);
  switch (id) {
  case GEIMUX_PARAM_TYPE:
    Lock();
    if (value == GMI_TYPE_DVD) NavOn();
    else NavOff();
    Unlock();
    return r;
  case GEIMUX_PARAM_FIXED_PACKS:
    Lock();
    NavLock();
    for (uint32_t i = 0; pool_ && i < pool_size_; ++i)
      pool_[i]->length = FixedPacks() ? (pool_[i]->size < pack_size_ ? pool_[i]->size : pack_size_) : 0;
    NavUnlock();
    Unlock();
    return r;
  case GEIMUX_PARAM_CELL_ID: {
    intptr_t v = value < 1 ? 1 : value > 254 ? 254 : value;
    info_.c_idn = uint32_t(v);
    return 0;
  }
  case GEIMUX_PARAM_VOB_ID: info_.vob_idn = uint32_t(value); return 0;
  case GEIMUX_PARAM_SEARCH_RANGE: {
    if (value < 0) return 0;
    Lock();
    // The pool is sized from the range, because a longer look-ahead holds more packs back. A range
    // of 15 gives 300 * 20.25 = 6075, so the limit stays at 7000 and a pool of 2300 grows to 3037;
    // a range of 20 gives a limit of 7575.
    range_ = value > intptr_t(kVobuListSize) ? kVobuListSize : uint32_t(value);
    uint32_t limit = uint32_t(300.0 * (double(range_) + 5.25));
    uint32_t half = uint32_t(0.5 * double(limit));
    uint32_t new_limit = limit > 7000 ? limit : 7000;
    // A lower limit shrinks a pool that is larger than it (when nothing is
    // held); it never makes a small pool larger.
    if (new_limit < pool_limit_ && pool_ && pool_size_ > new_limit) PoolResize(new_limit);
    // The new limit must be stored before growing: PoolResize compares with it, and a size above
    // the limit closes the VOBU instead of allocating.
    pool_limit_ = new_limit;
    if (pool_ && pool_size_ < half) PoolResize(half);
    Unlock();
    return 0;
  }
  case GEIMUX_PARAM_PSTD_INSERTION: pstd_insertion_ = value != 0; return 0;
  default: return r;
  }
}

// ---------------------------------------------------------------- lifecycle

void CGEImuxnav::SetStreamsPStd() {
  // The streams get the opposite of pstd_insertion_: with insertion on, InsertPStd adds the field
  // as packs leave.
  if (!streams_) return;
  for (uint32_t i = 0; i < count_; ++i)
    if (streams_[i]) streams_[i]->SetPStdFlag(!pstd_insertion_);
}

int CGEImuxnav::Start() {
  Lock();
  int r = CGEImux::Start();
  NavLock();
  // Clearing info_ also drops ids set before Start: VOB and cell numbers begin at 1 again.
  std::memset(&info_, 0, sizeof info_);
  info_.vob_v_e_ptm = 0xBBB00000u;
  info_.frame_rate_code = 3;
  info_.vob_idn = 1;
  info_.c_idn = 1;
  lbn_ = nav_lbn_ = unresolved_ = 0;
  std::memset(au_counts_, 0, sizeof au_counts_);
  cell_start_ = last_ptm_ = 0;
  video_present_ = skip_ = prev_rel_ = prev_kinds_ = refs_found_ = 0;
  pending_ = 0;
  first_after_nav_[0] = first_after_nav_[1] = first_after_nav_[2] = 0;
  if (NavigationOn()) {
    // The first navigation pack stands where the start pack would.
    header_pending_ = 0;
    audio_first_ = 0;
    skip_ = 0;
    // OpenVobu reads lbn_ and vobu_e_ptm, so it has to follow the clearing above. It leaves sector
    // 0 to the navigation pack and lbn_ at 1.
    OpenVobu();
    look_->Reset();
    ready_->Reset();
    vobus_->Reset();
    // With both queues empty no block is held, so the ring can start again at its first block.
    pool_index_ = 0;
    SetStreamsPStd();
  }
  NavUnlock();
  Unlock();
  return r;
}

void CGEImuxnav::OpenVobu() {
  // The new VOBU starts where the old one ended, so the end time is copied before it is cleared.
  info_.vobu_s_ptm = info_.vobu_e_ptm;
  info_.vobu_e_ptm = info_.vobu_se_e_ptm = 0;
  video_present_ = 0;
  nav_lbn_ = lbn_;
  // One sector is set aside for the navigation pack, so the first data pack has relative address
  // 1. That leaves 0 free to mean "not found" in a_synca and audio_cand_.
  lbn_ += 1;
  info_.nv_pck_lbn = nav_lbn_;
  info_.vobu_ea = 0;
  // Bit 2 of pending_ asks WriteNavPack to reserve the block for that sector; bit 1 asks it to
  // close the current VOBU.
  pending_ |= 2;
  std::memset(info_.ref_ea, 0, sizeof info_.ref_ea);
  info_.ref_count = 0;
  refs_found_ = 0;
  std::memset(au_counts_, 0, sizeof au_counts_);
  prev_rel_ = prev_kinds_ = 0;
  std::memset(info_.a_synca, 0, sizeof info_.a_synca);
  std::memset(audio_cand_, 0, sizeof audio_cand_);
  info_.a_count = 0;
}

void CGEImuxnav::NewCell() {
  NavLock();
  info_.c_eltm = 0;
  // The cell's elapsed time is measured from the last pack accounted for; WriteNavPack works it
  // out anew at each close.
  cell_start_ = last_ptm_;
  info_.c_idn += 1;
  NavUnlock();
}

void CGEImuxnav::NewVob() {
  Lock();
  NavLock();
  // With nav_lbn_ at 0, the next VOBU closed counts as the first of its VOB and sets the VOB's
  // start and end times.
  lbn_ = nav_lbn_ = unresolved_ = 0;
  std::memset(au_counts_, 0, sizeof au_counts_);
  prev_rel_ = prev_kinds_ = refs_found_ = 0;
  SetStreamsPStd();
  info_.vob_idn += 1;
  NavUnlock();
  Unlock();
}

// ---------------------------------------------------------------- packs

int CGEImuxnav::WriteHeaderPack(CGEIdata *block) {
  if (block) block->Reset();
  int r = CGEImux::WriteHeaderPack(block);
  // The rate is taken over only while the navigation pack is at sector 0. Exactly 25.0 gives code
  // 1, other positive rates code 3; an unknown rate leaves the values of Start.
  if (info_.nv_pck_lbn == 0 && r == 0 && clock_.GetFrameRate() > 0) {
    if (clock_.GetFrameRate() == 25.0) {
      info_.vob_v_e_ptm = 0xE1000000u;
      info_.frame_rate_code = 1;
    } else {
      info_.vob_v_e_ptm = 0xBBB00000u;
      info_.frame_rate_code = 3;
    }
  }
  return r;
}

int CGEImuxnav::PostPack(int32_t) {
  if (!NavigationOn()) return 0;
  if (pack_.flags & GEI_F_AU_START) {
    // Times are in 90 kHz ticks, so a VOBU may end at an access unit 0.4 to 1 second after its
    // start. With a start of 180000, a pack at 225000 gives 45000 and closes the VOBU there; one
    // at 200000 does not. The signed difference keeps a pack earlier than the start from looking
    // like a huge distance.
    int64_t d = info_.vobu_s_ptm > 0 ? int64_t(pack_.ptm) - int64_t(info_.vobu_s_ptm) : 0;
    if (skip_) {
      skip_ = 0;
    } else if (d >= 36000 && d <= 90000) {
      pending_ |= 1;
      info_.vobu_e_ptm = pack_.ptm;
    } else if (d > 90000) {
      pending_ |= 1;
    }
    // The flag is cleared so that the same access unit is not judged a second time.
    pack_.flags &= ~uint32_t(GEI_F_AU_START);
  }
  if (pending_) return int(WriteNavPack());
  return 0;
}

uint32_t CGEImuxnav::WriteNavPack() {
  NavLock();
  if (!NavigationOn()) {
    NavUnlock();
    return pending_;
  }
  // Closing comes first: OpenVobu at its end sets bit 2, so the same call also reserves the pack
  // of the next VOBU.
  if (pending_ & 1) {
    // Address of the VOBU's last pack relative to its navigation pack. lbn_ is the next free
    // sector: with nav_lbn_ 100 and lbn_ 220 the result is 119.
    info_.vobu_ea = lbn_ - nav_lbn_ - 1;
    // Audio that never got past the VOBU's start has just a candidate, which is now final.
    for (uint32_t n = 0; n < 8; ++n)
      if (info_.a_synca[n] == 0 && audio_cand_[n]) SetAudioStart(n, audio_cand_[n]);
    // This must run before the VOBU gets its own entry in vobus_, because the newest entry is
    // taken as the previous VOBU.
    BuildBackward(nav_lbn_);
    info_.search_table = search_;
    info_.search_count = NAV_SRI_ENTRIES;
    CGEIdata *nav = FetchNavPack();
    uint64_t f = clock_.GetFramePeriod();
    const uint32_t pictures = uint32_t(au_counts_[1]) + au_counts_[2] + au_counts_[3];
    if (f > 0 && last_vobu_ && video_present_ && pictures) {
      // The stream's last VOBU ends when its last picture has been shown;
      // a sequence end time only where the stream has its end code.
      info_.vobu_e_ptm = info_.vobu_s_ptm + f * pictures;
      info_.vobu_se_e_ptm = au_counts_[8] ? info_.vobu_e_ptm : 0;
      info_.vob_v_e_ptm = info_.vobu_e_ptm;
    } else if (f > 0) {
      // Durations are whole frames. An unknown end becomes at most one second: a period of 3003
      // gives 29 frames, 87087 ticks. An end under 0.4 seconds is raised past that: 11 frames plus
      // one, 36036 ticks.
      if (info_.vobu_e_ptm == info_.vobu_s_ptm)
        info_.vobu_e_ptm = info_.vobu_s_ptm + f * (90000 / f);
      else if (info_.vobu_e_ptm < info_.vobu_s_ptm + 36000)
        info_.vobu_e_ptm = info_.vobu_s_ptm + f * (36000 / f) + f;
      if (au_counts_[8])
        info_.vobu_se_e_ptm =
            info_.vobu_s_ptm + f * (uint64_t(au_counts_[1]) + au_counts_[2] + au_counts_[3]);
    }
    if (nav_lbn_ == 0) {
      info_.vob_v_s_ptm = info_.vobu_s_ptm;
      info_.vob_v_e_ptm = info_.vobu_e_ptm;
      cell_start_ = info_.vobu_s_ptm;
    }
    info_.c_eltm = info_.vobu_s_ptm > cell_start_ ? info_.vobu_s_ptm - cell_start_ : 0;
    // The first reference found starts the count without giving an end address, so four found mean
    // three addresses in ref_ea.
    info_.ref_count = refs_found_ > 1 ? (refs_found_ - 1 > 3 ? 3 : refs_found_ - 1) : 0;
    if (nav && nav->data && nav->size >= NAV_PACK_SIZE) {
      uint8_t *p = nav->data;
      static const uint8_t kPci[7] = {0x00, 0x00, 0x01, 0xBF, 0x03, 0xD4, 0x00};
      static const uint8_t kDsi[7] = {0x00, 0x00, 0x01, 0xBF, 0x03, 0xFA, 0x01};
      // Each packet has a head of seven bytes, so its data starts at offset 7; Release counts from
      // the same offset.
      std::memcpy(p + NAV_PCI_PACKET, kPci, 7);
      WritePCI(p + NAV_PCI_PACKET + 7, &info_);
      std::memcpy(p + NAV_DSI_PACKET, kDsi, 7);
      WriteDSI(p + NAV_DSI_PACKET + 7, &info_);
      nav->length = nav->used = NAV_PACK_SIZE;
      nav->flags |= GEI_F_AU_START;
      if (nav_tap_) nav->pts = info_.vobu_e_ptm;
    }
    // The whole VOBU moves over in order, its navigation pack in front. look_ must be empty
    // afterwards, or the next FetchNavPack would find the old navigation pack again.
    while (look_->Count()) {
      CGEIdata *b = look_->Get(0, 1);
      if (b) ready_->Put(b, 1);
    }
    // Release runs before this VOBU is counted in unresolved_ and entered in vobus_; the two must
    // change together, as BuildForward derives positions from both.
    Release(false);
    unsigned long newest = vobus_->Count() ? vobus_->Peek(0, 0) : 0;
    unsigned long entry = (nav_lbn_ & kLbnMask) | (video_present_ ? kBit31 : 0) |
                          ((newest & kBit31) ? kBit30 : 0);
    vobus_->Put(entry, 1);
    unresolved_ += 1;
    OpenVobu();
    pending_ &= ~1u;
  }
  if (pending_ & 2) {
    FetchNavPack();
    uint64_t base, ext;
    CSSBaseTime::SplitSCR(clock_.GetSCR(), &base, &ext);
    info_.nv_pck_scr = base;
    pending_ &= ~2u;
  }
  uint32_t left = pending_;
  NavUnlock();
  return left;
}

CGEIdata *CGEImuxnav::FetchNavPack() {
  // A reserved navigation pack is recognised by the system header it begins with. If it is already
  // in front it is returned, so calling this twice reserves one pack.
  CGEIdata *h = look_->Peek(0, 1);
  if (h && h->data) {
    const uint8_t *end = h->data + (h->size < NAV_PACK_SIZE ? h->size : NAV_PACK_SIZE);
    const uint8_t *q = FirstPacket(h->data, end, false);
    if (q && StartsWithSystemHeader(q, end)) return h;
  }
  Release(false);
  // No early close is allowed here: it would call WriteNavPack, which calls this method again.
  CGEIdata *d = TakeBlock(false);
  if (!d) return nullptr;
  WriteHeaderPack(d);
  // The clock passes the pack now, although its contents come later, so the data packs behind it
  // get later clock values.
  AdvanceClock(d);
  look_->Put(d, 0);
  return d;
}

// ---------------------------------------------------------------- accounting

int CGEImuxnav::SendPack(CGEIdata *b) {
  if (!NavigationOn()) return CGEImux::SendPack(b);
  NavLock();
  if (b->length == 0) b->length = b->used;
  // Accounting comes before storing, and PoolResize relies on that: when Store forces a close,
  // this pack is already in lbn_ but not yet in look_.
  Account(b);
  int r = Store(b);
  NavUnlock();
  return r;
}

void CGEImuxnav::Account(CGEIdata *b) {
  last_ptm_ = b->ptm;
  if (IsVideoStream(b->stream_id)) {
    if (b->length == NAV_PACK_SIZE) AccountVideo(b);
  } else if (IsAudioStream(b->stream_id, b->substream_id)) {
    if (b->length == NAV_PACK_SIZE) AccountAudio(b);
  }
  // Advanced last, so the accounting above sees the pack's own sector number.
  lbn_ += b->length / NAV_PACK_SIZE;
}

void CGEImuxnav::AccountVideo(CGEIdata *b) {
  uint32_t rel = lbn_ - nav_lbn_;
  uint32_t kinds = 0;
  for (uint32_t k = 0; k < 9; ++k) {
    if (!b->au_count[k]) continue;
    kinds |= 1u << k;
    uint32_t s = uint32_t(au_counts_[k]) + b->au_count[k];
    au_counts_[k] = uint8_t(s > 255 ? 255 : s); // a count that saturates, never wraps
  }
  bool seq_end = au_counts_[8] != 0;
  // Set so that prev_rel_ + dist is this pack when it has a first access unit, else the previous
  // video pack. With the previous pack at 40 and this one at 43, the reference ends at 43 or 40.
  uint32_t dist = b->first_au ? rel - prev_rel_ : 0;
  uint32_t r = refs_found_;
  bool ref = false;
  bool b_pic = (kinds & (1u << 3)) != 0;
  uint32_t p_count = au_counts_[2];
  // What counts as the next reference depends on how many were found. The first is any picture or
  // a sequence end; the second needs a P or B picture in the VOBU. The third and fourth need one
  // more P picture, or a B picture in this pack after the P pictures so far. au_counts_ already
  // includes this pack.
  switch (r) {
  case 0:
    ref = seq_end || (kinds & ((1u << 1) | (1u << 2) | (1u << 3))) != 0;
    if (info_.vobu_s_ptm == 0 || b->pts < info_.vobu_s_ptm) info_.vobu_s_ptm = b->ptm;
    video_present_ = !seq_end;
    dist = 0;
    break;
  case 1: ref = au_counts_[2] != 0 || au_counts_[3] != 0; break;
  case 2: ref = p_count > 1 || (p_count == 1 && b_pic); break;
  case 3: ref = p_count > 2 || (p_count == 2 && b_pic); break;
  default: ref = false; break;
  }
  // Packs without a picture start, or with the same mix of kinds as before, change nothing. While
  // the count stands still, a later change overwrites the same ref_ea entry.
  if (kinds && kinds != prev_kinds_) {
    if (r >= 1 && r <= 3) info_.ref_ea[r - 1] = prev_rel_ + dist;
    if (ref) refs_found_ = r + 1;
    prev_kinds_ = kinds;
  }
  if (info_.vobu_s_ptm + 90000 <= b->ptm) pending_ |= 1;
  if (b->ptm > info_.vobu_e_ptm) info_.vobu_e_ptm = b->ptm;
  prev_rel_ = rel;
}

void CGEImuxnav::SetAudioStart(uint32_t n, uint32_t rel) {
  info_.a_synca[n] = rel;
  // The count is the highest stream number plus one, so stream 2 alone gives 3.
  if (info_.a_count < n + 1) info_.a_count = n + 1;
}

void CGEImuxnav::AccountAudio(CGEIdata *b) {
  int n = AudioStreamNumber(b->stream_id, b->substream_id);
  if (n < 0 || n > 7) return;
  bool seq_end = au_counts_[8] != 0;
  const bool stamped = (b->flags & GMI_TS_PTS) != 0;
  // Audio sets the VOBU's times only when there is no running video to do so. Until the audio
  // start is settled, the VOBU's start moves back to the earliest stamp.
  if (!(video_present_ && !seq_end)) {
    if (stamped) {
      if (info_.a_synca[n] == 0 && (info_.vobu_s_ptm == 0 || info_.vobu_s_ptm > b->pts))
        info_.vobu_s_ptm = b->pts;
      if (info_.vobu_s_ptm + 90000 <= b->pts) pending_ |= 1;
      if (b->pts > info_.vobu_e_ptm) info_.vobu_e_ptm = b->pts;
    }
  }
  // The audio of a VOBU starts at the pack that holds the frame presented at
  // the VOBU's start: the last stamped pack not later than that start
  // (audio is sent later than video, so the first packs of a VOBU still
  // carry the sound of the VOBU before), else the first stamped one.
  if (info_.a_synca[n] == 0 && stamped) {
    const uint32_t rel = lbn_ - nav_lbn_;
    // With a start of 90000 and stamps 88000, 89500 and 91000 at addresses 5, 9 and 14, the
    // candidate goes from 5 to 9 and the third pack makes 9 final.
    if (info_.vobu_s_ptm != 0 && b->pts <= info_.vobu_s_ptm) {
      audio_cand_[n] = rel;
    } else {
      SetAudioStart(uint32_t(n), audio_cand_[n] ? audio_cand_[n] : rel);
    }
  }
}

int CGEImuxnav::WriteEndPack() {
  if (NavigationOn()) {
    NavLock();
    info_.vobu_se_e_ptm = info_.vobu_e_ptm;
    info_.vob_v_e_ptm = info_.vobu_se_e_ptm;
    pending_ |= 1;
    last_vobu_ = true;
    if (!video_present_ && au_counts_[8] == 0) au_counts_[8] = 1;
    WriteNavPack();
    last_vobu_ = false;
    // No later VOBU will come to complete the forward tables, so everything closed is sent with
    // the entries known so far.
    Release(true);
    // The VOBU opened by the close above never gets data: its reserved pack
    // is dropped, so a restart begins clean.
    NavUnlock();
  }
  CGEImux::WriteEndPack();
  return 0;
}

// ---------------------------------------------------------------- holding

uint32_t CGEImuxnav::Held() const {
  return (look_ ? look_->Count() : 0) + (ready_ ? ready_->Count() : 0);
}

CGEIdata *CGEImuxnav::TakeBlock(bool allow_close) {
  for (int tries = 0; tries < 4; ++tries) {
    // Blocks are handed out round the ring and leave the queues in the same order, so the one at
    // pool_index_ is free while fewer than pool_size_ - 1 are held.
    if (pool_ && pool_size_ > 0 && pool_size_ - 1 > Held()) {
      CGEIdata *d = pool_[pool_index_ % pool_size_];
      pool_index_ = (pool_index_ + 1) % pool_size_;
      return d;
    }
    uint32_t n = pool_size_ + kPoolStep;
    if (n <= pool_limit_ || !allow_close) {
      // Growth past the limit is allowed only where an early close cannot
      // run (while a navigation pack is being fetched).
      if (!PoolRealloc(n)) return nullptr;
    } else {
      PoolResize(n); // closes the current VOBU early
      if (pool_size_ - 1 <= Held()) {
        // Nothing could leave through the normal release: send the oldest
        // closed packs now rather than lose the new one.
        uint32_t before = ready_->Count();
        Release(true);
        if (before == 0 && !PoolRealloc(n)) return nullptr;
      }
    }
  }
  return nullptr;
}

int CGEImuxnav::Store(CGEIdata *b) {
  if (!NavigationOn()) return -1;
  CGEIdata *d = nullptr;
  if (pool_ && pool_size_ > 0 && pool_size_ - 1 > Held()) Release(false);
  d = TakeBlock(true);
  if (!d) return -1;
  *d = *b;
  if (!d->data || d->size != b->size) return -1;
  d->scr = b->scr;
  d->ptm = b->ptm;
  if (!look_->Put(d, 1)) return -1;
  return 0;
}

int CGEImuxnav::PoolResize(uint32_t n) {
  uint32_t held = Held();
  // A pool that holds packs is not made smaller.
  if (n < pool_size_ && held) return 0;
  if (n > pool_limit_) {
    pending_ |= 1;
    // The pack being stored is already counted but belongs to the next VOBU, so it is taken out
    // for the close and put back after. With nav_lbn_ 100 and lbn_ 221, the old VOBU ends at
    // relative address 119, the new navigation pack gets 220 and the waiting pack 221.
    lbn_ -= 1;
    uint32_t r = WriteNavPack();
    lbn_ += 1;
    return int(r);
  }
  NavLock();
  int r = PoolRealloc(n) ? 1 : 0;
  NavUnlock();
  return r;
}

bool CGEImuxnav::PoolRealloc(uint32_t n) {
  uint32_t held = Held();
  if (held > n) return false;
  CGEIdata **arr = nullptr;
  if (n) {
    arr = new (std::nothrow) CGEIdata *[n]();
    if (!arr) return false;
  }
  uint32_t moved = n < pool_size_ ? n : pool_size_;
  // New blocks are all allocated before the old pool is touched, so a failure leaves it as it was.
  for (uint32_t k = moved; k < n; ++k) {
    CGEIdata *d = new (std::nothrow) CGEIdata;
    if (!d || d->Alloc(pack_size_) != 0) {
      delete d;
      for (uint32_t j = moved; j < k; ++j) delete arr[j];
      delete[] arr;
      return false;
    }
    d->length = FixedPacks() ? (d->size < pack_size_ ? d->size : pack_size_) : 0;
    arr[k] = d;
  }
  if (pool_) {
    // Held blocks move first, oldest first, so the ring stays in order.
    uint32_t start = (pool_index_ + pool_size_ - held % (pool_size_ ? pool_size_ : 1)) %
                     (pool_size_ ? pool_size_ : 1);
    std::vector<bool> taken(pool_size_, false);
    for (uint32_t k = 0; k < moved; ++k) {
      uint32_t s = (start + k) % pool_size_;
      arr[k] = pool_[s];
      taken[s] = true;
    }
    // Reached only by free blocks when shrinking, since held ones never exceed n and were moved
    // first.
    for (uint32_t s = 0; s < pool_size_; ++s)
      if (!taken[s]) delete pool_[s];
    delete[] pool_;
  }
  pool_ = arr;
  pool_size_ = n;
  pool_index_ = n ? (held < n ? held : n) % n : 0;
  return true;
}

void CGEImuxnav::Release(bool force) {
  if (!vobus_ || !ready_) return;
  // A navigation pack waits until range_ closed VOBUs are entered and unsent, which gives its
  // forward table the VOBUs it refers to.
  if (unresolved_ < range_ && !force) return;
  uint32_t n = ready_->Count();
  // At most two packs leave per call, so the backlog drains a little with each stored pack instead
  // of in one burst.
  if (!force && n > 2) n = 2;
  for (uint32_t i = 0; i < n; ++i) {
    CGEIdata *d = ready_->Get(0, 1);
    if (!d) break;
    uint32_t len = d->size < NAV_PACK_SIZE ? d->size : NAV_PACK_SIZE;
    if (d->data && IsNavigationPack(d->data, d->data + len)) {
      // The next packet of each kind after a navigation pack is due for a P-STD field.
      first_after_nav_[0] = first_after_nav_[1] = first_after_nav_[2] = 1;
      uint8_t *dsi = const_cast<uint8_t *>(FindNavSubstream(d->data, d->data + len, 0));
      if (dsi) {
        uint32_t room = uint32_t((d->data + len) - dsi);
        uint8_t *sri = FindVobuSearchTable(dsi, room);
        if (sri && room >= 7 + 8) {
          // The pack's own sector number is read back from its data, because nav_lbn_ has moved on
          // to a later VOBU.
          uint32_t x = Get32(dsi + 7 + 4);
          uint32_t fwd[21];
          BuildForward(x, fwd);
          for (uint32_t k = 0; k < 21; ++k) Put32(sri + 4 * k, fwd[k]);
        }
      }
      // Lowered after BuildForward, which finds this VOBU's place in the list from the count.
      if (unresolved_ > 0) unresolved_ -= 1;
      if (nav_tap_) nav_tap_->Input(d);
    } else if (pstd_insertion_) {
      InsertPStd(d);
    }
    CGEImux::SendPack(d);
  }
}

void CGEImuxnav::InsertPStd(CGEIdata *d) {
  if (!d->data || d->size < NAV_PACK_SIZE) return;
  uint8_t *p = d->data;
  const uint8_t *end = p + NAV_PACK_SIZE;
  uint8_t *pk = const_cast<uint8_t *>(FirstPacket(p, end, true));
  if (!pk || end - pk < 9 || !IsStartCodePrefix(pk)) return;
  uint32_t id = pk[3];
  uint32_t sub = PacketSubStreamId(pk, end);
  int kind;
  if (IsVideoStream(id)) kind = 1;
  else if (IsAudioStream(id, sub)) kind = 0;
  else if (IsSubPictureStream(id, sub)) kind = 2;
  else return;
  if (!first_after_nav_[kind]) return;
  // Cleared before the checks below, so a packet that cannot take the field is not made up for by
  // a later one in the same VOBU.
  first_after_nav_[kind] = 0;
  if (!IsMpeg2PesHeader(pk) || (pk[7] & 1)) return;
  uint32_t len = (uint32_t(pk[4]) << 8) | pk[5];
  uint8_t *pend = pk + 6 + len;
  if (pend + 3 > end) return;
  // Only what follows the packet may give way: a padding packet or filler.
  uint32_t gap = uint32_t(end - pend);
  bool padding = gap >= 6 && IsStartCodePrefix(pend) && pend[3] == 0xBE;
  bool filler = gap < 8;
  for (uint32_t k = 0; filler && k < gap; ++k) filler = pend[k] == 0 || pend[k] == 0xFF;
  if (!padding && !filler) return;
  // The field goes behind the time stamps: 10 bytes for PTS and DTS, 5 for PTS alone.
  uint32_t ts = (pk[7] >> 6) == 3 ? 10 : (pk[7] >> 6) == 2 ? 5 : 0;
  uint8_t *ins = pk + 9 + ts;
  if (ins > pk + 9 + pk[8] || ins > pend) return;
  std::memmove(ins + 3, ins, size_t(pend - ins));
  ins[0] = 0x1E;
  if (kind == 1) {
    ins[1] = 0x60;
    ins[2] = 0xE8;
  } else if (IsMpegAudioStream(id)) {
    ins[1] = 0x40;
    ins[2] = 0x20;
  } else {
    ins[1] = 0x60;
    ins[2] = 0x3A;
  }
  len += 3;
  pk[7] |= 1;
  pk[8] = uint8_t(pk[8] + 3);
  pend += 3;
  // The space left after the three bytes must still be filled. With 10 bytes behind the packet, 7
  // remain, too few here for a padding packet, so they become stuffing in the header and the
  // length grows by 10. With 20 bytes, 17 remain and form a padding packet of length 11.
  uint32_t rem = uint32_t(end - pend);
  if (rem > 0 && rem < 8) {
    // pk[8] already includes the new field, so this is where the payload starts; it moves up to
    // make room for the stuffing.
    uint8_t *hend = pk + 9 + pk[8];
    std::memmove(hend + rem, hend, size_t(pend - hend));
    std::memset(hend, 0xFF, rem);
    pk[8] = uint8_t(pk[8] + rem);
    len += rem;
  } else if (rem >= 8) {
    pend[0] = 0;
    pend[1] = 0;
    pend[2] = 1;
    pend[3] = 0xBE;
    pend[4] = uint8_t((rem - 6) >> 8);
    pend[5] = uint8_t(rem - 6);
    std::memset(pend + 6, 0xFF, rem - 6);
  }
  pk[4] = uint8_t(len >> 8);
  pk[5] = uint8_t(len);
}

// ---------------------------------------------------------------- search table

uint32_t CGEImuxnav::EntryAt(uint32_t pos, uint32_t x) const {
  if (!vobus_ || pos >= vobus_->Count()) return NAV_SRI_NONE;
  uint32_t e = uint32_t(vobus_->Peek(pos, 1));
  // The flags stay and the sector becomes a distance: sector 1000 seen from 1240 gives 240. pos
  // counts from the oldest entry.
  return (e & (kBit31 | kBit30)) | (Distance(e & kLbnMask, x) & kLbnMask);
}

uint32_t CGEImuxnav::VideoEntryFrom(int64_t pos, int step, uint32_t x) const {
  if (!vobus_) return NAV_SRI_NONE;
  int64_t cnt = vobus_->Count();
  for (int64_t i = pos; i >= 0 && i < cnt; i += step) {
    uint32_t e = uint32_t(vobus_->Peek(uint32_t(i), 1));
    if (e & kBit31) return kBit31 | (Distance(e & kLbnMask, x) & kLbnMask);
  }
  return NAV_SRI_NONE;
}

void CGEImuxnav::BuildBackward(uint32_t x) {
  if (!search_ || !vobus_) return;
  for (uint32_t i = 0; i < NAV_SRI_ENTRIES; ++i) search_[i] = NAV_SRI_NONE;
  int64_t cnt = vobus_->Count();
  // Positions counted back from the newest entry.
  auto back = [&](int64_t k) -> uint32_t {
    int64_t pos = cnt - 1 - k;
    return pos < 0 ? NAV_SRI_NONE : EntryAt(uint32_t(pos), x);
  };
  // Slots 21 to 41 look back: the previous VOBU, the last 15, those 20, 60, 120 and 240 back, and
  // the nearest with video. Places before the start of the list stay NAV_SRI_NONE.
  search_[21] = back(0) & ~kBit30;
  for (int64_t k = 0; k < 15; ++k) {
    uint32_t v = back(k);
    if (range_ == 7) v &= ~kBit30;
    search_[22 + k] = v;
  }
  search_[37] = back(19);
  search_[38] = back(59);
  search_[39] = back(119);
  search_[40] = back(239);
  search_[41] = VideoEntryFrom(cnt - 1, -1, x);
}

void CGEImuxnav::BuildForward(uint32_t x, uint32_t *t) {
  for (uint32_t i = 0; i < 21; ++i) t[i] = NAV_SRI_NONE;
  if (!vobus_) return;
  int64_t cnt = vobus_->Count();
  // First VOBU after the one being sent. With 30 entries and 10 unsent, the one being sent is at
  // 20 and this is 21.
  int64_t p0 = cnt - int64_t(unresolved_) + 1;
  if (p0 < 0) p0 = 0;
  auto at = [&](int64_t pos) -> uint32_t {
    return pos < 0 || pos >= cnt ? NAV_SRI_NONE : EntryAt(uint32_t(pos), x);
  };
  t[20] = at(p0) & ~kBit30;
  // A normal release guarantees range_ - 1 later VOBUs, so no more slots are filled: a range of 8
  // fills seven, t[19] down to t[13].
  uint32_t m = range_ > 0 ? range_ - 1 : 0;
  if (m > 15) m = 15;
  for (uint32_t j = 0; j < m; ++j) {
    uint32_t v = at(p0 + j);
    if (range_ == 7) v &= ~kBit30;
    t[19 - j] = v;
  }
  if (range_ == 7) {
    // A range of 7 knows six VOBUs ahead, t[19] to t[14]; the next four slots repeat the farthest
    // of them.
    for (uint32_t j = 6; j < 10; ++j) t[19 - j] = t[14];
  } else {
    static const uint32_t kFar[4] = {20, 60, 120, 240};
    // The test is strict because the VOBU being sent counts in the range itself: 20 ahead needs a
    // range of at least 21.
    for (uint32_t k = 0; k < 4; ++k)
      if (range_ > kFar[k]) t[4 - k] = at(p0 + kFar[k] - 1);
  }
  t[0] = VideoEntryFrom(p0, 1, x);
}
