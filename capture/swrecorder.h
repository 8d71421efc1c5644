#pragma once
// The software recorder front: captured frames into the MPEG-2 video encoder,
// captured sound into the MPEG audio encoder, both encoders' output into the
// multiplexer's stream inputs.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "mpegsys/GEIdata.h"
#include "videoenc/vdst.h"

class CM2VEnc;
class CTVAudioCapture;

struct t_RecordSettings {
  int width = 720;
  int height = 576;
  int frame_rate_code = 3; // 3: 25 frames/s, 4: 29.97
  int mpeg2 = 1;
  int kbits = 6000;        // of 1000 bit/s
  int max_kbits = 0;
  int vbv = 0;             // 16 kbit units; 0: the encoder's own
  int gop = 15;
  bool scan_offsets = false; // reserve the SVCD scan offsets in I pictures
  int audio_layer = 2;
  int audio_index = 9;
  int audio_rate = 44100;
  uint32_t frame_limit = 0;
};

// Gathers one stream's output for its stream input: the video encoder's
// chunks go straight on; audio frames are gathered into 51200-byte buffers.
struct t_SinkContext {
  IGEIinput *input = nullptr;
  bool gather = false;
  std::vector<uint8_t> buffer;
  size_t used = 0;
  int64_t first_time = -1;
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> failed{false};
};
int EncoderSinkCallback(void *context, const void *data, int32_t length, int64_t first_time,
                        int64_t end_time);
// Hands on what a gathering sink still holds.
void FlushSink(t_SinkContext *sink);

class CSwRecorder;

class CSwAudioRecorder {
public:
  explicit CSwAudioRecorder(CSwRecorder *owner) : owner_(owner) {}
  ~CSwAudioRecorder() { Stop(); }
  int Start(const t_RecordSettings &s, t_OutputCallback *out);
  void Stop();
  bool Finished() const { return finished_.load(); }

private:
  void Loop();
  CSwRecorder *owner_;
  t_RecordSettings s_;
  t_OutputCallback *out_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
};

class CSwRecorder {
public:
  CSwRecorder(CTVAudioCapture *capture) : capture_(capture), audio_(this) {}
  ~CSwRecorder();
  int Start(const t_RecordSettings &s, IGEIinput *video, IGEIinput *audio);
  // Ends both encoders and delivers everything they hold. Safe to call more
  // than once; the later calls wait for the first.
  int Stop();
  // Called once the recording reached its frame limit.
  void SetOnLimit(void (*fn)(void *), void *ctx) {
    on_limit_ = fn;
    on_limit_ctx_ = ctx;
  }
  uint32_t FramesEncoded() const { return frames_.load(); }
  // Frames the capture skipped in this recording: those filled with the
  // picture before them, and those lost before the first picture.
  uint32_t FramesLost() const { return lost_.load(); }

  // Start alignment between the two streams (monotonic microseconds).
  CTVAudioCapture *Capture() const { return capture_; }
  int64_t VideoOrigin() const { return video_origin_.load(); }
  bool Stopping() const { return stopping_.load(); }
  uint64_t AudioSampleLimit() const;
  // Ends a recording that cannot go on (no pictures, no capture): the same
  // path as reaching the frame limit, with a failed result at the stop.
  void Fail();
  bool LimitHit() const { return limit_hit_.load(); }
  // Pictures came and then none for this long: the capture has stopped (a
  // signal gone, a card that hangs), and the recording is ended.
  static const int64_t kPictureDeadlineMs = 10000;
  // True (once) when the deadline has passed since the last picture; it
  // reports the fault and ends the recording.
  bool EndIfPicturesStopped();

private:
  static void FrameCallback(void *context, void *frame);
  void OnFrame(const struct TunerFrame *f);
  // Frames the capture skipped before f, by the driver's numbering.
  uint32_t MissingBefore(const struct TunerFrame *f);
  void Starter();

  CTVAudioCapture *capture_;
  CSwAudioRecorder audio_;
  CM2VEnc *venc_ = nullptr;
  t_RecordSettings s_;
  t_SinkContext vsink_, asink_;
  t_OutputCallback vcb_ = {}, acb_ = {};
  std::thread starter_;
  std::mutex stop_lock_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> skip_next_{false};
  std::atomic<bool> callback_installed_{false};
  std::atomic<int64_t> video_origin_{-1};
  std::atomic<int64_t> last_picture_ms_{0}; // steady clock
  std::atomic<uint32_t> frames_{0};
  std::atomic<uint32_t> lost_{0};
  std::atomic<bool> in_frame_{false};
  std::atomic<bool> limit_hit_{false};
  std::atomic<bool> failed_{false};
  // The delivery thread's own: the last frame delivered.
  bool have_last_ = false;
  bool fresh_capture_ = true;
  uint32_t last_seq_ = 0;
  int64_t last_stamp_ = 0;
  std::vector<uint8_t> last_; // the last picture put
  int64_t step_us_ = 40000;
  void (*on_limit_)(void *) = nullptr;
  void *on_limit_ctx_ = nullptr;
};
