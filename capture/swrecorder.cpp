#include "capture/swrecorder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "audioenc/mpega.h"
#include "capture/audiocapture.h"
#include "capture/globals.h"
#include "capture/kzb.h"
#include "capture/tunerctrl.h"
#include "videoenc/m2venc.h"

namespace {
const uint32_t kAudioGather = 51200;
const int kPcmBlock = 4608;
const int kAudioOut = 12032;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Filled pictures go to the encoder in runs of at most a second, so that a
// stop is heard between them.
const uint32_t kFillChunk = 25;

void Deliver(t_SinkContext *s, const uint8_t *p, uint32_t n) {
  if (!s->input || !n) return;
  CGEIdata blk;
  blk.data = const_cast<uint8_t *>(p);
  blk.size = n;
  blk.length = n;
  blk.owns = false;
  if (s->input->Input(&blk) < 0) s->failed = true;
  blk.data = nullptr;
  blk.size = 0;
  blk.length = 0;
  s->bytes += n;
}
} // namespace

int EncoderSinkCallback(void *context, const void *data, int32_t length, int64_t first_time,
                        int64_t end_time) {
  t_SinkContext *s = static_cast<t_SinkContext *>(context);
  if (!s || !data || length <= 0) return -1;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  if (!s->gather) {
    Deliver(s, p, uint32_t(length));
    return 0;
  }
  if (s->buffer.size() != kAudioGather) s->buffer.assign(kAudioGather, 0);
  uint32_t left = uint32_t(length);
  while (left) {
    uint32_t n = std::min<uint32_t>(left, kAudioGather - uint32_t(s->used));
    std::memcpy(s->buffer.data() + s->used, p, n);
    s->used += n;
    p += n;
    left -= n;
    if (s->used == kAudioGather) {
      Deliver(s, s->buffer.data(), kAudioGather);
      s->used = 0;
    }
  }
  return 0;
}

void FlushSink(t_SinkContext *s) {
  if (s->gather && s->used) Deliver(s, s->buffer.data(), uint32_t(s->used));
  s->used = 0;
}

// ------------------------------------------------------------------ audio

int CSwAudioRecorder::Start(const t_RecordSettings &s, t_OutputCallback *out) {
  Stop();
  s_ = s;
  out_ = out;
  if (mpega_open(nullptr) != 1) {
    std::fprintf(stderr, "Error: the audio encoder is already in use\n");
    return -1;
  }
  MPEGA_PARAM_INFO_T info;
  std::memset(&info, 0, sizeof info);
  info.version = 0;
  info.layer = s.audio_layer;
  info.bitrate_index = s.audio_index;
  info.sampling_rate = s.audio_rate;
  info.mode = 4;
  info.sample_width = 16;
  info.psy_model = 2;
  info.quality = 75;
  int r = mpega_set_param(1, &info);
  if (r < 0) {
    std::printf("Set param error: %d\n", r);
    mpega_close(1);
    return -1;
  }
  if (KZB_SetAudioSampleRate(s.audio_rate) != 0) {
    std::fprintf(stderr, "Error: the sound capture cannot take %d Hz\n", s.audio_rate);
    mpega_close(1);
    return -1;
  }
  // A sound device that cannot open fails the start, rather than a
  // recording that never gets its sound.
  if (KZB_StartCapture() != 0) {
    std::fprintf(stderr, "Error: the sound capture cannot start\n");
    mpega_close(1);
    return -1;
  }
  stop_ = false;
  finished_ = false;
  thread_ = std::thread(&CSwAudioRecorder::Loop, this);
  return 0;
}

void CSwAudioRecorder::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void CSwAudioRecorder::Loop() {
  std::vector<uint8_t> block(kPcmBlock), out(kAudioOut);
  uint64_t samples_done = 0;
  const int rate = s_.audio_rate;
  auto emit = [&](int n) {
    if (n > 0 && out_ && out_->function) {
      int64_t t0 = int64_t(samples_done * 1000000 / uint64_t(rate));
      out_->function(out_->context, out.data(), n, t0, t0);
    }
  };
  bool ok = KZB_StartCapture() == 0;
  CTVAudioCapture *cap = owner_->Capture();
  // Wait until the picture side has taken its first frame: both streams
  // begin at that instant.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ok && owner_->VideoOrigin() < 0 && !owner_->Stopping()) {
    if (std::chrono::steady_clock::now() > deadline) {
      // No picture came: the recording ends instead of waiting for ever.
      std::fprintf(stderr, "Error: the capture delivers no pictures\n");
      owner_->Fail();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  uint64_t skip = 0, pad = 0;
  // The first sample's time is refined by every read: let half a second
  // come in (it waits in the ring) before the start is cut.
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (ok && cap && owner_->VideoOrigin() >= 0 && !owner_->Stopping() &&
         cap->Captured() < uint64_t(rate) * 2 && std::chrono::steady_clock::now() < settle)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (ok && owner_->VideoOrigin() >= 0 && cap && cap->FirstSampleTime() >= 0) {
    int64_t d = owner_->VideoOrigin() - cap->FirstSampleTime();
    if (d > 0) skip = uint64_t((d * rate + 500000) / 1000000) * 4;
    // The first picture may be up to half a frame older than the first
    // sound: silence stands in for the sound of that moment, or all the
    // sound would come early against the pictures.
    if (d < 0) pad = uint64_t((-d * rate + 500000) / 1000000) * 4;
  }
  int have = 0;
  int idle_ms = 0;
  bool failed = false;
  while (ok) {
    if (owner_->EndIfPicturesStopped()) break;
    const uint64_t limit = owner_->AudioSampleLimit();
    if (limit && samples_done + uint64_t(have / 4) >= limit) break;
    if (!limit && owner_->Stopping()) break; // no picture was ever taken
    int want = kPcmBlock - have;
    if (limit) want = int(std::min<uint64_t>(uint64_t(want), (limit - samples_done) * 4 - have));
    int r = 0;
    if (pad) {
      r = int(std::min<uint64_t>(pad, uint64_t(want)));
      std::memset(block.data() + have, 0, size_t(r));
      pad -= uint64_t(r);
    } else {
      r = KZB_ReadAudioData(block.data() + have, want);
    }
    if (r < 0) break; // the capture ended
    if (r == 0) {
      idle_ms += 2000;
      if (stop_ || idle_ms >= 4000) break; // no sound is coming
      continue;
    }
    idle_ms = 0;
    if (skip) {
      uint32_t d = uint32_t(std::min<uint64_t>(skip, uint64_t(r)));
      skip -= d;
      std::memmove(block.data() + have, block.data() + have + d, size_t(r) - d);
      r -= int(d);
    }
    have += r;
    if (have < kPcmBlock) continue;
    int pos = 0;
    while (pos < have) {
      int consumed = 0, ob = kAudioOut;
      int e = mpega_encode(1, block.data() + pos, have - pos, &consumed, out.data(), &ob);
      if (e < 0) {
        std::printf("Encode error: %d\n", e);
        failed = true;
        break;
      }
      emit(ob);
      if (consumed <= 0 && ob <= 0) break;
      pos += consumed;
    }
    if (failed) break;
    samples_done += uint64_t(have / 4);
    have = 0;
  }
  if (!failed) {
    if (have > 0) {
      int pos = 0;
      while (pos < have) {
        int consumed = 0, ob = kAudioOut;
        if (mpega_encode(1, block.data() + pos, have - pos, &consumed, out.data(), &ob) < 0) break;
        emit(ob);
        if (consumed <= 0) break;
        pos += consumed;
      }
      samples_done += uint64_t(have / 4);
    }
    int ob = kAudioOut;
    if (mpega_flush(1, out.data(), &ob) == 0) emit(ob);
  }
  // The sound can be complete before the pictures: until they are too, this
  // thread keeps watching that they still come.
  while (ok && !stop_ && !owner_->Stopping() && !owner_->LimitHit() && owner_->VideoOrigin() >= 0 &&
         !owner_->EndIfPicturesStopped())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  mpega_close(1);
  KZB_StopCapture();
  finished_ = true;
}

// ------------------------------------------------------------------ video

CSwRecorder::~CSwRecorder() { Stop(); }

uint64_t CSwRecorder::AudioSampleLimit() const {
  uint64_t frames = s_.frame_limit;
  if (!frames && stopping_) frames = frames_.load();
  if (!frames) return 0;
  const uint64_t rate = uint64_t(s_.audio_rate);
  if (s_.frame_rate_code == 4) return (frames * rate * 1001 + 15000) / 30000;
  return (frames * rate + 12) / 25;
}

int CSwRecorder::Start(const t_RecordSettings &s, IGEIinput *video, IGEIinput *audio) {
  std::lock_guard<std::mutex> g(stop_lock_);
  if (started_) return -1;
  s_ = s;
  step_us_ = s.frame_rate_code == 4 ? 33367 : 40000;
  vsink_.input = video;
  vsink_.gather = false;
  asink_.input = audio;
  asink_.gather = true;
  asink_.used = 0;
  vcb_ = {&vsink_, 0, &EncoderSinkCallback, 0};
  acb_ = {&asink_, 0, &EncoderSinkCallback, 0};
  video_origin_ = -1;
  frames_ = 0;
  lost_ = 0;
  have_last_ = false;
  in_frame_ = false;
  limit_hit_ = false;
  stopping_ = false;
  failed_ = false;

  if (audio_.Start(s, &acb_) != 0) return -1;

  venc_ = new CM2VEnc;
  t_SourceDesc src = {M2V_SRC_PUTFRAME, 0xe};
  t_DestDesc dst = {M2V_DEST_CALLBACK, 0x6e, &vcb_};
  if (venc_->Open(&src, &dst) != 0) {
    delete venc_;
    venc_ = nullptr;
    stopping_ = true;
    audio_.Stop();
    return -1;
  }
  const bool ntsc = s.frame_rate_code == 4;
  venc_->SetParam(M2VENC_PARAM_INPUT_FORMAT, M2V_FMT_YUY2);
  venc_->SetParam(M2VENC_PARAM_WIDTH, s.width);
  venc_->SetParam(M2VENC_PARAM_HEIGHT, s.height);
  venc_->SetParam(M2VENC_PARAM_MPEG2, s.mpeg2);
  venc_->SetParam(M2VENC_PARAM_FRAME_RATE_CODE, s.frame_rate_code);
  venc_->SetParam(M2VENC_PARAM_VIDEO_FORMAT, ntsc ? 2 : 1);
  // The encoder object takes kilobits of 1024 bits and the core cuts the
  // product to a multiple of 400, so 1150, 2500 or 6000 kbit/s of 1000 bits
  // would land 400 bit/s low (VCD asks for 1150000 exactly): the rates go
  // in bits.
  venc_->SetBitRate(M2VENC_PARAM_BIT_RATE, int64_t(s.kbits) * 1000);
  venc_->SetParam(M2VENC_PARAM_RATE_MODE, 0);
  venc_->SetParam(M2VENC_PARAM_LEVEL, 8);
  // MPEG-1 carries the pel aspect of the video format, MPEG-2 the 4:3 frame.
  venc_->SetParam(M2VENC_PARAM_ASPECT_RATIO, s.mpeg2 ? 2 : (ntsc ? 12 : 8));
  if (s.gop > 0) venc_->SetParam(M2VENC_PARAM_GOP_SIZE, s.gop);
  if (s.vbv > 0) venc_->SetParam(M2VENC_PARAM_VBV_BUFFER_SIZE, s.vbv);
  if (s.scan_offsets) venc_->SetScanOffsetUserData(1);
  if (s.max_kbits > 0)
    venc_->SetBitRate(M2VENC_PARAM_MAX_BIT_RATE, int64_t(s.max_kbits) * 1000);
  if (venc_->Start() != 0) {
    venc_->Close();
    delete venc_;
    venc_ = nullptr;
    stopping_ = true;
    audio_.Stop();
    return -1;
  }
  started_ = true;
  starter_ = std::thread(&CSwRecorder::Starter, this);
  return 0;
}

void CSwRecorder::Starter() {
  // The first frame after installing may be half old: it is skipped.
  skip_next_ = true;
  CTVTunerCtrl *t = Kzb().tuner;
  if (t) t->SetCaptureSize(s_.width, s_.height);
  fresh_capture_ = !t || !t->Capturing();
  if (stopping_) return;
  if (KZB_InstallTunerCallBackFunction(&CSwRecorder::FrameCallback, this, 0) == 0) {
    callback_installed_ = true;
    return;
  }
  std::fprintf(stderr, "Error: the capture cannot start\n");
  Fail();
}

bool CSwRecorder::EndIfPicturesStopped() {
  if (video_origin_.load() < 0 || limit_hit_.load() || stopping_.load()) return false;
  // A picture on its way into a starved encoder is not a silent capture:
  // the pictures it skips meanwhile are filled once it returns.
  if (in_frame_.load()) return false;
  if (NowMs() - last_picture_ms_.load() <= kPictureDeadlineMs) return false;
  std::fprintf(stderr, "Error: the capture stopped delivering pictures\n");
  Fail();
  return true;
}

void CSwRecorder::Fail() {
  failed_ = true;
  if (!limit_hit_.exchange(true) && on_limit_) on_limit_(on_limit_ctx_);
}

void CSwRecorder::FrameCallback(void *context, void *frame) {
  static_cast<CSwRecorder *>(context)->OnFrame(static_cast<const TunerFrame *>(frame));
}

uint32_t CSwRecorder::MissingBefore(const TunerFrame *f) {
  uint64_t missing = 0;
  if (!have_last_) {
    // The driver numbers frames from 0 at the start of streaming: a first
    // frame numbered later means the ones before it were lost. A capture
    // that was already running (a preview) numbers from its own start.
    if (fresh_capture_) missing = f->Sequence;
  } else {
    const uint32_t gap = f->Sequence - last_seq_;
    if (gap >= 1 && gap < 0x80000000u) {
      missing = gap - 1;
    } else if (f->Timestamp > last_stamp_) {
      // The numbering stood still or went back (a driver that does not
      // count, or one that restarted): the stamps tell how many periods
      // passed. No more than the deadline's worth, since a longer silence
      // would have ended the recording.
      missing = uint64_t((f->Timestamp - last_stamp_ + step_us_ / 2) / step_us_);
      missing = missing ? missing - 1 : 0;
      missing = std::min<uint64_t>(missing, uint64_t(kPictureDeadlineMs) * 1000 / uint64_t(step_us_));
    }
  }
  have_last_ = true;
  last_seq_ = f->Sequence;
  last_stamp_ = f->Timestamp;
  return uint32_t(std::min<uint64_t>(missing, 0xffffffffu));
}

void CSwRecorder::OnFrame(const TunerFrame *f) {
  if (!f || !f->Data || !venc_) return;
  // Every frame the capture skipped is counted, also before the first
  // picture (while the first frame is thrown away, or the sound is awaited)
  // where there is nothing to fill: the recording starts at its first
  // picture and the sound is cut to it.
  uint32_t missing = MissingBefore(f);
  if (skip_next_.exchange(false) || stopping_ || limit_hit_) {
    if (!limit_hit_ && !stopping_) lost_ += missing;
    return;
  }
  const int64_t a0 = capture_ ? capture_->FirstSampleTime() : -1;
  if (video_origin_ < 0) {
    lost_ += missing;
    if (a0 < 0) return; // the streams start together, once sound flows
    // Frames from before the first sample have no sound to go with.
    if (f->Timestamp + step_us_ / 2 < a0) return;
    last_picture_ms_ = NowMs();
    video_origin_ = f->Timestamp;
    // The recording starts at this picture, and the sound is cut to its
    // stamp: the ones lost before it are counted above, not filled in, or
    // every picture would come late against the sound by as many frames.
    missing = 0;
  }
  in_frame_ = true;
  last_picture_ms_ = NowMs();
  // Puts the picture `count` times, at most the frame limit; false once the
  // recording is full or stopping.
  auto put = [&](const uint8_t *data, uint32_t count) {
    while (count && !stopping_) {
      const uint32_t n = frames_.load();
      uint32_t k = std::min(count, kFillChunk);
      if (s_.frame_limit) k = std::min(k, n < s_.frame_limit ? s_.frame_limit - n : 0u);
      if (!k) return false;
      venc_->PutFrame(data, M2V_FMT_YUY2, k, f->Width, f->Height, f->Pitch, int64_t(n) * step_us_, step_us_);
      frames_ = n + k;
      count -= k;
      last_picture_ms_ = NowMs();
    }
    return !stopping_;
  };
  const size_t bytes = size_t(f->Pitch) * size_t(f->Height);
  if (missing) {
    // The skipped pictures are filled with the last one put, every one of
    // them, so every later picture keeps its time against the sound. When
    // the size changed there is no last picture of this size: the new one
    // stands in for them.
    const uint32_t before = frames_.load();
    put(last_.size() == bytes ? last_.data() : f->Data, missing);
    lost_ += frames_.load() - before;
  }
  if (put(f->Data, 1)) last_.assign(f->Data, f->Data + bytes);
  in_frame_ = false;
  if (s_.frame_limit && frames_.load() >= s_.frame_limit && !limit_hit_.exchange(true) && on_limit_)
    on_limit_(on_limit_ctx_);
}

int CSwRecorder::Stop() {
  std::lock_guard<std::mutex> g(stop_lock_);
  if (!started_) return 0;
  stopping_ = true;
  if (starter_.joinable()) starter_.join();
  if (callback_installed_.exchange(false)) {
    KZB_UninstallTunerCallBackFunction(0);
  }
  int status = 0;
  if (venc_) {
    venc_->Stop();
    t_Status st = {};
    for (int i = 0; i < 600; ++i) {
      if (venc_->GetParam(M2VENC_PARAM_STATUS, &st) == 0 && st.state == 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (st.state != 2) status = -1;
    venc_->Close();
    delete venc_;
    venc_ = nullptr;
  }
  audio_.Stop();
  FlushSink(&asink_);
  if (vsink_.failed || asink_.failed || failed_) status = -1;
  started_ = false;
  return status;
}
