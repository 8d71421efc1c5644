/*
 * Runs a recording and hands its MPEG packs to the host. The recorder feeds one picture and one
 * sound stream to the multiplexer, whose output passes through the writer to Input; Input queues
 * it in a byte ring and Read copies whole packs out. Open comes first, then the properties, then
 * Start, which freezes them. Stop or a frame limit ends the recording, both through Finish, which
 * does its work once per recording.
 */
#include "capture/kzbenc.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "capture/audiocapture.h"
#include "capture/kzb.h"
#include "mpegsys/GEImuxnav.h"
#include "mpegsys/GEIstream.h"

int CKZBEnc_Base::Pause() { return KZB_E_NOTIMPL; }
int CKZBEnc_Base::Resume() { return KZB_E_NOTIMPL; }

CKZBEnc::CKZBEnc(CTVAudioCapture *capture, int standard)
    : capture_(capture), standard_(standard == 1 ? 1 : 0) {
  ApplyType(1);
}

CKZBEnc::~CKZBEnc() {
  // Close joins the threads that use the lock and event before these go.
  Close();
  if (ring_lock_) CloseHandle(ring_lock_);
  if (ring_event_) CloseHandle(ring_event_);
}

// Each multiplexer type records in its format's own settings.
void CKZBEnc::ApplyType(int type) {
  const bool ntsc = standard_ == 1;
  const uint32_t limit = s_.frame_limit;
  // Everything but the frame limit falls back to the type's defaults, so the host sets type and
  // frame rate code first: a size, bit rate or GOP set earlier is lost.
  s_ = t_RecordSettings();
  s_.frame_limit = limit;
  s_.frame_rate_code = ntsc ? 4 : 3;
  // Both come to about 0.6 s: 18 frames at 29.97 a second, 15 at 25.
  s_.gop = ntsc ? 18 : 15;
  switch (type) {
  case 0:
  case 2:
    s_.width = 352;
    s_.height = ntsc ? 240 : 288;
    s_.mpeg2 = 0;
    s_.kbits = 1150;
    s_.vbv = 20; // 40 KB
    s_.audio_index = 11; // 224 kbit/s
    s_.audio_rate = 44100;
    break;
  case 3:
    s_.width = 480;
    s_.height = ntsc ? 480 : 576;
    s_.kbits = 2300;
    s_.max_kbits = 0;
    s_.scan_offsets = true;
    s_.audio_index = 11;
    s_.audio_rate = 44100;
    break;
  case 4:
    s_.width = 720;
    s_.height = ntsc ? 480 : 576;
    s_.kbits = 6000;
    s_.audio_rate = 48000;
    break;
  default:
    s_.width = 720;
    s_.height = ntsc ? 480 : 576;
    s_.kbits = 6000;
    break;
  }
}

int CKZBEnc::Open() {
  if (mux_) return 0;
  // Lock and event are made once and outlive Close; only the ring is allocated anew.
  if (!ring_lock_) ring_lock_ = CreateMutex(nullptr, FALSE, nullptr);
  if (!ring_event_) ring_event_ = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  if (!ring_) ring_ = new (std::nothrow) uint8_t[kRingBytes];
  if (!ring_lock_ || !ring_event_ || !ring_) return -1;
  writer_ = new CGEIfilewriter(nullptr, nullptr);
  writer_->SetNext(this);
  mux_ = new CGEImuxnav;
  if (mux_->Open(writer_) != 0) {
    delete mux_;
    mux_ = nullptr;
    delete writer_;
    writer_ = nullptr;
    return -1;
  }
  recorder_ = new CSwRecorder(capture_);
  recorder_->SetOnLimit(&CKZBEnc::OnLimit, this);
  // Needs mux_, so it comes last: it gives the new multiplexer its parameters and resets the
  // settings to the type's defaults.
  SetProperty(KZB_PROP_MUX_TYPE, type_);
  return 0;
}

int CKZBEnc::Close() {
  Stop();
  JoinFinisher();
  if (mux_) {
    // The multiplexer closes while the writer and ring its output runs through still exist.
    mux_->Close();
    delete mux_;
    mux_ = nullptr;
  }
  delete recorder_;
  recorder_ = nullptr;
  delete writer_;
  writer_ = nullptr;
  delete[] ring_;
  ring_ = nullptr;
  packs_.clear();
  head_ = held_ = 0;
  // With no packs left and this set, a Read returns 0 instead of waiting.
  ended_ = true;
  if (ring_event_) SetEvent(ring_event_);
  return 0;
}

int CKZBEnc::SetProperty(int id, int value) {
  // After a frame limit ended the recording, recording_ stays true until Stop, so properties and
  // Start are refused until then.
  if (!mux_ || recording_) return -1;
  switch (id) {
  case KZB_PROP_MUX_TYPE:
    if (value < 0 || value > 4) return -1;
    type_ = value;
    mux_->SetParam(GEIMUX_PARAM_TYPE, value);
    mux_->SetParam(GEIMUX_PARAM_SEARCH_RANGE, 2);
    mux_->SetParam(GEIMUX_PARAM_PADDING_PACKETS, 1);
    mux_->SetParam(GEIMUX_PARAM_FIXED_PACKS, 1);
    // The sound arrives in 51200-byte gathers, seconds apart: the
    // multiplexer waits for it rather than letting it fall behind the
    // pictures past its decoding time.
    mux_->SetParam(GEIMUX_PARAM_PACING, 0);
    ApplyType(value);
    return 0;
  case KZB_PROP_FRAME_RATE_CODE:
    if (value != 3 && value != 4) return -1;
    standard_ = value == 4 ? 1 : 0;
    ApplyType(type_);
    return 0;
  case KZB_PROP_WIDTH:
    if (value < 16 || value > 720 || value % 2) return -1;
    s_.width = value;
    return 0;
  case KZB_PROP_HEIGHT:
    if (value < 16 || value > 576 || value % 2) return -1;
    s_.height = value;
    return 0;
  case KZB_PROP_MPEG2:
    s_.mpeg2 = value ? 1 : 0;
    return 0;
  case KZB_PROP_BIT_RATE:
    if (value < 64 || value > 15000) return -1;
    s_.kbits = value;
    return 0;
  case KZB_PROP_MAX_BIT_RATE:
    if (value < 0 || value > 15000) return -1;
    s_.max_kbits = value;
    return 0;
  case KZB_PROP_VBV_BUFFER_SIZE:
    if (value < 0 || value > 1023) return -1;
    s_.vbv = value;
    return 0;
  case KZB_PROP_GOP_SIZE:
    if (value < 1 || value > 60) return -1;
    s_.gop = value;
    return 0;
  case KZB_PROP_AUDIO_LAYER:
    if (value != 1 && value != 2) return -1;
    s_.audio_layer = value;
    return 0;
  case KZB_PROP_AUDIO_BIT_RATE_INDEX:
    if (value < 1 || value > 14) return -1;
    s_.audio_index = value;
    return 0;
  case KZB_PROP_AUDIO_SAMPLING_RATE:
    if (value != 32000 && value != 44100 && value != 48000) return -1;
    s_.audio_rate = value;
    return 0;
  case KZB_PROP_FRAME_LIMIT:
    if (value < 0) return -1;
    s_.frame_limit = uint32_t(value);
    return 0;
  default:
    return -1;
  }
}

int CKZBEnc::GetProperty(int id, int *value) {
  if (!value) return -1;
  switch (id) {
  case KZB_PROP_WIDTH: *value = s_.width; return 0;
  case KZB_PROP_HEIGHT: *value = s_.height; return 0;
  case KZB_PROP_FRAME_RATE_CODE: *value = s_.frame_rate_code; return 0;
  case KZB_PROP_MPEG2: *value = s_.mpeg2; return 0;
  case KZB_PROP_BIT_RATE: *value = s_.kbits; return 0;
  case KZB_PROP_MAX_BIT_RATE: *value = s_.max_kbits; return 0;
  case KZB_PROP_VBV_BUFFER_SIZE: *value = s_.vbv; return 0;
  case KZB_PROP_GOP_SIZE: *value = s_.gop; return 0;
  case KZB_PROP_AUDIO_LAYER: *value = s_.audio_layer; return 0;
  case KZB_PROP_AUDIO_BIT_RATE_INDEX: *value = s_.audio_index; return 0;
  case KZB_PROP_AUDIO_SAMPLING_RATE: *value = s_.audio_rate; return 0;
  case KZB_PROP_MUX_TYPE: *value = type_; return 0;
  case KZB_PROP_FRAME_LIMIT: *value = int(s_.frame_limit); return 0;
  case KZB_PROP_DROPPED_PACKS: *value = int(dropped_.load()); return 0;
  // Counts past 2147483647 stay at that value, the largest the int can hold.
  case KZB_PROP_BYTES_DELIVERED: *value = int(std::min<uint64_t>(delivered_.load(), 0x7fffffff)); return 0;
  case KZB_PROP_FRAMES_ENCODED: *value = recorder_ ? int(recorder_->FramesEncoded()) : 0; return 0;
  case KZB_PROP_FRAMES_LOST: *value = recorder_ ? int(recorder_->FramesLost()) : 0; return 0;
  case KZB_PROP_SOUND_LOST:
    *value = capture_ ? int(std::min<uint64_t>(capture_->SamplesLost(), 0x7fffffff)) : 0;
    return 0;
  // Turns 0 at the end of stream, when packs may still wait in the ring and Stop is still to be
  // called.
  case KZB_PROP_RECORDING: *value = recording_ && !ended_ ? 1 : 0; return 0;
  case KZB_PROP_PACK_SIZE:
    *value = mux_ ? int(mux_->GetParam(GEIMUX_PARAM_PACK_SIZE)) : 0;
    return 0;
  default:
    return -1;
  }
}

int CKZBEnc::Start() {
  if (!mux_ || recording_) return -1;
  // A finisher that started while Stop was already at work may still be held; OnLimit assigning
  // over a joinable std::thread would terminate the process.
  JoinFinisher();
  finisher_started_ = false;
  t_StreamDesc vd = {0xE0, 0, 0, nullptr};
  t_StreamDesc ad = {0xC0, 0, 0, nullptr};
  video_index_ = mux_->AddStream(&vd);
  audio_index_ = mux_->AddStream(&ad);
  if (video_index_ < 0 || audio_index_ < 0) {
    // Removing index 0 until none is left also takes back a single stream that was added; a
    // refusal ends the loop instead of repeating it for ever.
    while (mux_->GetStreamCount() > 0)
      if (mux_->RemoveStream(0) != 0) break;
    return -1;
  }
  IGEIinput *vin = mux_->GetStream(uint32_t(video_index_));
  IGEIinput *ain = mux_->GetStream(uint32_t(audio_index_));
  WaitForSingleObject(ring_lock_, INFINITE);
  packs_.clear();
  head_ = held_ = 0;
  ReleaseMutex(ring_lock_);
  dropped_ = 0;
  delivered_ = 0;
  // Reset before the multiplexer and recorder run, so nothing they report is wiped.
  ended_ = false;
  mux_->Start();
  {
    std::lock_guard<std::mutex> g(finish_lock_);
    // Cleared before the recorder starts: a small frame limit may bring OnLimit before Start
    // returns, and Finish does nothing while this is true.
    finished_ = false;
    finish_status_ = 0;
  }
  recording_ = true;
  if (recorder_->Start(s_, vin, ain) != 0) {
    recording_ = false;
    // Held to the end of the block, so a Finish that comes now waits and then finds nothing to do.
    std::lock_guard<std::mutex> g(finish_lock_);
    finished_ = true;
    mux_->SendEndOfStream();
    while (mux_->GetStreamCount() > 0)
      if (mux_->RemoveStream(0) != 0) break;
    // A recording that never started leaves nothing to read.
    WaitForSingleObject(ring_lock_, INFINITE);
    packs_.clear();
    head_ = held_ = 0;
    ReleaseMutex(ring_lock_);
    ended_ = true;
    SetEvent(ring_event_);
    return -1;
  }
  return 0;
}

void CKZBEnc::OnLimit(void *self) {
  CKZBEnc *e = static_cast<CKZBEnc *>(self);
  // Called on the delivery thread, which the finish has to join: the finish
  // runs on a thread of its own.
  std::lock_guard<std::mutex> g(e->thread_lock_);
  // The exchange lets only the first call of a recording start a thread.
  if (!e->finisher_started_.exchange(true)) e->finisher_ = std::thread(&CKZBEnc::Finish, e);
}

void CKZBEnc::JoinFinisher() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(thread_lock_);
    // The thread is taken out under the lock but joined outside it: the finisher waits for the
    // delivery thread, which may itself be waiting for this lock in OnLimit.
    t.swap(finisher_);
  }
  if (t.joinable()) t.join();
}

void CKZBEnc::Finish() {
  // Stop and the finisher may both get here; the later one waits until the recording is wound up,
  // then returns.
  std::lock_guard<std::mutex> g(finish_lock_);
  if (finished_) return;
  // The recorder stops first, so that no picture or sound follows the end of stream.
  int status = recorder_->Stop();
  if (mux_->SendEndOfStream() != 0) status = -1;
  if (mux_->Drain() != 0) status = -1;
  // The end of stream reaches Control once every stream gave its last pack;
  // the ring never blocks the multiplexer, so this comes soon.
  for (int i = 0; i < 300 && !ended_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The wait gives up after 300 turns of 50 ms, 15 s; the recording then counts as failed, but the
  // streams are still removed.
  if (!ended_) status = -1;
  if (status != 0) std::fprintf(stderr, "Warning: the recording did not end cleanly\n");
  finish_status_ = status;
  while (mux_->GetStreamCount() > 0)
    if (mux_->RemoveStream(0) != 0) break;
  finished_ = true;
  // Set even when the end of stream never came, or Read would wait for ever.
  ended_ = true;
  SetEvent(ring_event_);
}

int CKZBEnc::Stop() {
  if (!recording_) return 0;
  // After a frame limit this waits for the finisher, and the Finish below returns at once, leaving
  // the finisher's status to be returned.
  JoinFinisher();
  Finish();
  recording_ = false;
  return finish_status_;
}

int32_t CKZBEnc::Input(CGEIdata *d) {
  if (!d || !d->data || d->length == 0) return 0;
  if (!ring_) return -1;
  const uint32_t n = d->length;
  WaitForSingleObject(ring_lock_, INFINITE);
  // A pack larger than the whole ring could never fit, even after dropping all others; it is
  // counted and the multiplexer carries on.
  if (n > kRingBytes) {
    ++dropped_;
    ReleaseMutex(ring_lock_);
    return 0;
  }
  // A reader that fell behind loses the oldest whole packs, never part of
  // one, so it always resumes at a pack start.
  while (kRingBytes - held_ < n && !packs_.empty()) {
    const uint32_t old = packs_.front();
    packs_.pop_front();
    head_ = (head_ + old) % kRingBytes;
    held_ -= old;
    ++dropped_;
  }
  const uint32_t w = (head_ + held_) % kRingBytes;
  // The copy wraps: with 100 bytes left before the ring's end, a 2048-byte pack puts 100 there and
  // 1948 at the start.
  const uint32_t first = std::min(n, kRingBytes - w);
  std::memcpy(ring_ + w, d->data, first);
  std::memcpy(ring_, d->data + first, n - first);
  held_ += n;
  packs_.push_back(n);
  ReleaseMutex(ring_lock_);
  SetEvent(ring_event_);
  return 0;
}

int32_t CKZBEnc::Control(CGEIcontrol *c) {
  if (c && (c->code & GEI_CTRL_EOS)) {
    // Finish waits for this, and Read takes it as the end once the ring is empty.
    ended_ = true;
    SetEvent(ring_event_);
  }
  return 0;
}

int CKZBEnc::Read(uint8_t *buffer, int length) {
  if (!buffer || length <= 0 || !ring_lock_) return -1;
  for (;;) {
    WaitForSingleObject(ring_lock_, INFINITE);
    if (!packs_.empty()) {
      // The pack stays queued, so a call with a larger buffer still gets it.
      if (packs_.front() > uint32_t(length)) {
        ReleaseMutex(ring_lock_);
        return -1; // cannot hold one whole pack
      }
      uint32_t out = 0;
      while (!packs_.empty() && out + packs_.front() <= uint32_t(length)) {
        // With 2048-byte packs and a length of 5000, two are copied, 4096 bytes, and the third
        // waits for the next call.
        const uint32_t n = packs_.front();
        const uint32_t first = std::min(n, kRingBytes - head_);
        std::memcpy(buffer + out, ring_ + head_, first);
        std::memcpy(buffer + out + first, ring_, n - first);
        head_ = (head_ + n) % kRingBytes;
        held_ -= n;
        out += n;
        packs_.pop_front();
      }
      ReleaseMutex(ring_lock_);
      delivered_ += out;
      return int(out);
    }
    // Looked at under the lock that showed the ring empty: the last pack is queued before the end
    // of stream, so ended and empty together mean everything was read.
    const bool ended = ended_.load();
    ReleaseMutex(ring_lock_);
    if (ended) return 0;
    // A pack queued since the unlock has left the event set, so the wait returns at once; after 2
    // s without one the loop simply looks again.
    WaitForSingleObject(ring_event_, 2000);
  }
}
