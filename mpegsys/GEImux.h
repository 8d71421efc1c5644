#pragma once
// Program-stream multiplexer: interleaves up to 16 elementary streams into an
// MPEG-1 system stream, an MPEG-2 program stream, or a VCD, SVCD or DVD-Video
// stream, and hands the result one pack at a time to its output.
#include "LIBLINUX/windows.h"
#include "mpegsys/GEIdata.h"
#include "mpegsys/GMIwriters.h"
#include "mpegsys/SSBaseTime.h"
#include "mpegsys/StdBufModel.h"

#include <atomic>
#include <cstdint>
#include <memory>

class CGEIstream;
struct t_PcmFormat;

// What the host passes to CGEImux::AddStream.
struct t_StreamDesc {
  uint32_t stream_id;           // low byte: 0xE0 video, 0xC0 MPEG audio, 0xBD private 1
  uint32_t substream_id;        // low byte: sub-stream of private stream 1
  uint32_t word3;               // kept by the stream, not interpreted
  const t_PcmFormat *format;    // LPCM format record, required for LPCM only
};

enum : uint32_t {
  GEIMUX_STATE_CLOSED = 0,
  GEIMUX_STATE_IDLE = 1,
  GEIMUX_STATE_ENDED = 2,
  GEIMUX_STATE_RUNNING = 3,
};

// Parameter ids of CGEImux::SetParam / GetParam.
enum : uint32_t {
  GEIMUX_PARAM_PACK_SIZE = 0x201,
  GEIMUX_PARAM_PACKETS_PER_PACK = 0x202,
  GEIMUX_PARAM_TYPE = 0x203,
  GEIMUX_PARAM_PADDING_PACKETS = 0x204,
  GEIMUX_PARAM_FIXED_PACKS = 0x205,
  GEIMUX_PARAM_PACING = 0x206,
  GEIMUX_PARAM_PACING_BUDGET = 0x207,
  GEIMUX_PARAM_NAV_TAP = 0x208,
  GEIMUX_PARAM_STREAM_OPTION = 0x209,
  GEIMUX_PARAM_PAD = 0x20B,
  GEIMUX_PARAM_NO_MODEL = 0x20D,
  GEIMUX_PARAM_END_STREAMS = 0x20E,
};

class CGEImux {
public:
  static const uint32_t kMaxStreams = 16;

  CGEImux();
  virtual ~CGEImux();
  CGEImux(const CGEImux &) = delete;
  CGEImux &operator=(const CGEImux &) = delete;

  // Slot order kept as the derived navigation multiplexer expects it.
  virtual int Start();
  virtual int32_t GetParam(uint32_t id);
  virtual int SetParam(uint32_t id, intptr_t value);
  virtual int EndCycle(uint32_t packs);
  virtual int PostPack(int32_t index);
  virtual int32_t BuildPack();
  virtual int OutputPack(int32_t index);
  virtual int32_t AddStream(const t_StreamDesc *desc);
  virtual int RemoveStream(uint32_t index);
  virtual IGEIinput *GetOutput();
  virtual int SetOutput(IGEIinput *output);
  virtual int Open(IGEIinput *output);
  virtual int Close();
  virtual int OnStreamControl(CGEIcontrol *control, uint32_t index);
  virtual int WakeUp(int32_t index);
  virtual int WriteHeaderPack(CGEIdata *block);
  virtual int WriteEndPack();
  virtual int WritePaddingPack();
  virtual int SendPack(CGEIdata *block);
  virtual uint32_t BeginPack(CGEIdata *block);
  virtual uint32_t WritePES(CGEIdata *block, int32_t index, int32_t mode);
  virtual uint32_t EndPack(CGEIdata *block);

  CGEIstream *GetStream(uint32_t index);
  uint32_t GetStreamCount() const { return count_; }
  // 0, or -1 when a stream had to be given up (it never delivered).
  int SendEndOfStream();
  // 0 once every stream has given its full packs; -1 when that did not
  // happen before the deadline.
  int Drain();
  bool StreamHasPacket(int32_t index, int32_t mode);
  int EmitPack(int32_t index, int32_t mode);
  // Moves the clock over the pack and writes its final SCR into it.
  void AdvanceClock(CGEIdata *pack);

  CSSBaseTime *GetClock() { return &clock_; }
  CStdBufModel *GetBufModel() { return &model_; }
  uint32_t GetState() const { return state_.load(); }
  // Cycles of the multiplexer thread finished so far: an observer that sees
  // it move by two knows a whole cycle ran after its own step.
  uint64_t Cycles() const { return cycles_.load(); }
  // The stream whose data the thread waits for, -1 when none, and the pack
  // size, for a feeder's thread to tell whether a whole packet is there.
  int32_t AwaitedStream() const { return awaited_.load(); }
  uint32_t SharedPackSize() const { return shared_pack_size_.load(std::memory_order_relaxed); }
  int32_t GetVideoIndex() const { return video_index_; }
  int32_t GetAudioIndex() const { return audio_index_; }
  const t_MuxTypeInfo *GetTypeInfo() const { return type_info_; }

  // Deadlines for a stream that never delivers: the wait for a stream's first
  // pack and the wait of Drain without progress (milliseconds).
  void SetDeadlines(uint32_t first_pack_ms, uint32_t drain_ms);
  // Set once a stream was given up or a wait ran out; cleared by Start.
  bool HadError() const { return error_.load(); }
  // Packs handed to the output since Start.
  uint64_t PacksSent() const { return packs_sent_; }

protected:
  static DWORD ThreadProc(LPVOID self);
  // The thread's wait for its wake-up event between cycles (milliseconds).
  static const uint32_t kCycleWaitMs = 300;
  uint32_t WaitMs() const;
  DWORD Run();
  void Lock();
  void Unlock();
  uint32_t GatherPStd(t_PStdInfo *out);
  void BuildModelIfNeeded();
  // Why a stream is left out; each has its own message.
  enum GiveUpReason { kSilentTooLong, kEndedEmpty, kEndedWithoutTimeBase };
  void GiveUpStream(int32_t index, GiveUpReason why = kSilentTooLong);
  bool EndedWithoutTimeBase(uint32_t index);
  void CheckDeadlines(uint32_t now);
  bool StreamIsAudio(const t_StreamDesc *desc) const;
  // Zeroes the type's tail of an MPEG audio pack that ends at end, and
  // before more bytes in front of it; returns the tail's length.
  uint32_t ZeroAudioTail(uint8_t *end, uint32_t stream_id, uint32_t before) const;

  CStdBufModel model_;
  HANDLE lock_ = nullptr;
  HANDLE wake_ = nullptr;
  std::atomic<uint64_t> cycles_{0};
  std::atomic<uint32_t> state_{GEIMUX_STATE_CLOSED};
  IGEIinput *output_ = nullptr;
  CSSBaseTime clock_;
  std::unique_ptr<CGEIstream *[]> streams_;
  CGEIdata pack_;
  // Padding packs are built here: a constant-rate run may send hundreds of
  // them in a row.
  CGEIdata padding_;
  uint32_t count_ = 0;
  int32_t video_index_ = -1;
  int32_t audio_index_ = -1;
  uint32_t audio_first_ = 0;
  std::unique_ptr<std::atomic<uint32_t>[]> flags_;
  uint32_t all_mask_ = 0xE;
  uint32_t any_mask_ = 0x10;
  HANDLE thread_ = nullptr;
  pthread_t thread_id_{};
  std::atomic<bool> running_thread_{false};
  uint32_t first_pack_bits_ = 0;
  uint32_t pacing_tick_ = 0;
  std::atomic<int32_t> awaited_{-1};
  bool pad_ = false;
  bool no_model_ = false;
  uint32_t budget_ = 650;
  uint32_t pack_size_ = 2048;
  std::atomic<uint32_t> shared_pack_size_{2048};
  uint32_t type_ = GMI_TYPE_MPEG2;
  const t_MuxTypeInfo *type_info_ = GetMuxTypeInfo(GMI_TYPE_MPEG2);
  // DVD-Video packs always have the full size: its readers count sectors.
  bool FixedPacks() const { return fixed_packs_ || type_info_->fixed_packs; }
  uint32_t padding_packets_ = 1;
  uint32_t fixed_packs_ = 0;
  uint32_t packets_per_pack_ = 1;
  uint32_t header_pending_ = 0;
  uint32_t stream_option_ = 1;
  IGEIinput *nav_tap_ = nullptr;

  // Deadlines and their bookkeeping.
  uint32_t first_pack_deadline_ms_ = 10000;
  uint32_t drain_deadline_ms_ = 10000;
  uint32_t start_tick_ = 0;
  uint32_t given_up_ = 0; // bit i: stream i was given up
  std::atomic<bool> error_{false};
  uint64_t packs_sent_ = 0;
  bool padded_ = false;
};
