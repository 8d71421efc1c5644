// The encoder's public object: builds the encoder for one recording and
// drives its core.
#include "videoenc/m2venc.h"

#include <atomic>
#include <climits>
#include <memory>

#include "videoenc/m2venccore.h"
#include "videoenc/m2vframe.h"

// Only static members are reached through this name; no core object is ever created here.
typedef CM2VEncCore C;

// The core is process-wide: at most one object may hold it.
static std::atomic<CM2VEnc *> s_Owner{nullptr};

CM2VEnc::CM2VEnc() = default;

// The frame pool and the worker's frame belong to the open object; the core
// reaches them through its pointers.
static std::unique_ptr<CM2VFrame[]> s_Pool;
static std::unique_ptr<CM2VFrame> s_WorkerFrame;

// Serves both Close and a failed Open, so each step copes with parts that were not created yet.
// The core's raw pointers are cleared along with their owners, so that the next Open does not find
// stale ones.
void CM2VEnc::ReleaseAll() {
  m_FreeQueue.reset();
  m_ReadyQueue.reset();
  m_ThirdQueue.reset();
  C::pFreeQueue = C::pReadyQueue = nullptr;
  s_Pool.reset();
  C::pFramePool = nullptr;
  s_WorkerFrame.reset();
  C::pWorkerFrame = nullptr;
  if (m_Source) m_Source->Close();
  m_Source.reset();
  C::FreeClipTable();
  if (m_Dest) m_Dest->Close();
  m_Dest.reset();
  C::pDest = nullptr;
}

// Builds destination, core defaults, source, queues and frames in that order. The core is reset
// here, so parameters can be set only after Open, and settings from an earlier recording are lost.
int CM2VEnc::Open(const t_SourceDesc *source, const t_DestDesc *destination) {
  if (m_Open) return -1;
  CM2VEnc *expected = nullptr;
  // A failed claim returns directly instead of through fail, which would tear down the core state
  // of the object that holds it.
  if (!s_Owner.compare_exchange_strong(expected, this)) return -1;

  C::pFramePool = nullptr;
  C::pWorkerFrame = nullptr;

  auto fail = [this]() {
    ReleaseAll();
    s_Owner.store(nullptr);
    return -1;
  };

  m_Dest.reset(CreateVdst(destination));
  if (!m_Dest || m_Dest->Open(destination) < 0) return fail();
  C::pDest = m_Dest.get();
  // Standard 2 selects a GOP of 15 and frame rate code 4. Init also allocates the clip table,
  // whose absence is the sign of failure tested below.
  C::Init(2);
  C::scan_offset_user_data = 0;
  if (!C::ClipTable) return fail();

  m_Source.reset(CreateVsrc(source));
  if (!m_Source || m_Source->Open(source) < 0) return fail();

  s_Pool.reset(new CM2VFrame[M2V_POOL_SIZE]);
  C::pFramePool = s_Pool.get();
  m_FreeQueue.reset(new t_Queue(M2V_POOL_SIZE, true));
  m_ReadyQueue.reset(new t_Queue(M2V_POOL_SIZE, true));
  m_ThirdQueue.reset(new t_Queue(M2V_POOL_SIZE, true));
  if (!m_FreeQueue->IsReady() || !m_ReadyQueue->IsReady() || !m_ThirdQueue->IsReady())
    return fail();
  C::pFreeQueue = m_FreeQueue.get();
  C::pReadyQueue = m_ReadyQueue.get();
  // A frame gets its planes and queue pointers before PutFreeInitial, so no half-built frame is
  // offered as free. The 352x240 planes match the size Init sets.
  for (int k = 0; k < M2V_POOL_SIZE; ++k) {
    CM2VFrame &f = C::pFramePool[k];
    f.index = (uint32_t)k;
    f.pool_size = M2V_POOL_SIZE;
    f.status = M2V_FRAME_NONE;
    if (!f.AllocPlanes(M2V_PLANES_420, 352, 240)) return fail();
    f.free_queue = m_FreeQueue.get();
    f.ready_queue = m_ReadyQueue.get();
    f.third_queue = m_ThirdQueue.get();
    f.PutFreeInitial();
  }
  if (C::bWorker) {
    s_WorkerFrame.reset(new CM2VFrame);
    C::pWorkerFrame = s_WorkerFrame.get();
  }
  m_Open = true;
  m_Started = false;
  return 0;
}

// May be called repeatedly, or on an object that was never opened; the destructor relies on this.
// A running sequence is stopped before its queues and frames go.
int CM2VEnc::Close() {
  if (m_Started) Stop();
  if (!m_Open && !m_Dest && !m_Source) return 0;
  ReleaseAll();
  m_Open = false;
  CM2VEnc *self = this;
  // Gives the core up only if this object is the holder.
  s_Owner.compare_exchange_strong(self, nullptr);
  return 0;
}

// The source is prepared with the pool, then the sequence is opened, and only then does the source
// run and the encode thread start. m_Started is set last, so after a failure PutFrame still
// refuses pictures.
int CM2VEnc::Start() {
  if (!m_Open || m_Started || !m_Source) return -1;
  if (m_Source->Start(C::pFramePool) < 0) return -1;
  if (C::SeqOpen() < 0) {
    C::SeqClose();
    return -1;
  }
  m_Source->Run(C::pFramePool);
  if (C::ThreadStart() < 0) {
    C::SeqClose();
    return -1;
  }
  m_Started = true;
  return 0;
}

// The source stops first, then the thread, and the sequence is closed once the thread has been
// stopped.
int CM2VEnc::Stop() {
  if (!m_Open || !m_Started) return -1;
  m_Source->Stop();
  C::ThreadStop();
  C::SeqClose();
  m_Started = false;
  return 0;
}

int CM2VEnc::PutFrame(const unsigned char *picture, int format, unsigned repeat, int width,
                      int height, int pitch, int64_t time, int64_t step) {
  if (!m_Source || !m_Started) return -1;
  return m_Source->PutFrame(picture, format, repeat, width, height, pitch, time, step) < 0 ? -1
                                                                                          : 0;
}

// A kilobit is 1024 bits here: 4000 gives 4096000. Values from 2097152 up would pass INT_MAX and
// are held there.
static intptr_t KilobitsToBits(int value) {
  int64_t v = (int64_t)value * 1024;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return (intptr_t)v;
}

// Only the listed ids pass; others, such as COMMIT or the matrices, give -1. For a listed id 0
// means forwarded, not accepted: a GOP size of 30 returns 0 yet leaves the old value. Width and
// height go to both core and source, which must agree on the picture size.
int CM2VEnc::SetParam(int id, int value) {
  if (!m_Open || !m_Source) return -1;
  switch (id) {
  case M2VENC_PARAM_INPUT_FORMAT:
  case M2VENC_PARAM_BLANK_LINES:
    m_Source->SetParam(id, value);
    return 0;
  case M2VENC_PARAM_WIDTH:
  case M2VENC_PARAM_HEIGHT:
    C::CoreSetParam(id, value);
    m_Source->SetParam(id, value);
    return 0;
  case M2VENC_PARAM_BIT_RATE:
  case M2VENC_PARAM_MAX_BIT_RATE:
    C::CoreSetParam(id, KilobitsToBits(value));
    return 0;
  case M2VENC_PARAM_FRAME_RATE_CODE:
  case M2VENC_PARAM_ASPECT_RATIO:
  case M2VENC_PARAM_VIDEO_FORMAT:
  case M2VENC_PARAM_MPEG2:
  case M2VENC_PARAM_REPEAT_SEQ_HEADER:
  case M2VENC_PARAM_GOP_SIZE:
  case M2VENC_PARAM_REF_DISTANCE:
  case M2VENC_PARAM_SEARCH_H:
  case M2VENC_PARAM_SEARCH_V:
  case M2VENC_PARAM_RATE_MODE:
  case M2VENC_PARAM_VBV_BUFFER_SIZE:
  case M2VENC_PARAM_GOP_LAYOUT:
  case M2VENC_PARAM_LEVEL:
    C::CoreSetParam(id, value);
    return 0;
  default:
    return -1;
  }
}

int CM2VEnc::SetScanOffsetUserData(int on) {
  // The encode thread reads the switch for every picture: it changes only
  // between sequences.
  if (!m_Open || m_Started) return -1;
  C::scan_offset_user_data = on ? 1 : 0;
  return 0;
}

int CM2VEnc::SetBitRate(int id, int64_t bits) {
  if (!m_Open || (id != M2VENC_PARAM_BIT_RATE && id != M2VENC_PARAM_MAX_BIT_RATE)) return -1;
  // Limited while still 64 bits wide, so the cast to intptr_t cannot cut the value where pointers
  // have 32 bits.
  if (bits > INT_MAX) bits = INT_MAX;
  if (bits < INT_MIN) bits = INT_MIN;
  C::CoreSetParam(id, (intptr_t)bits);
  return 0;
}

// Frame counters come from the source and the rate code from the core.
int CM2VEnc::GetParam(int id, t_Status *out) {
  if (!m_Open || !m_Source || !out || id != M2VENC_PARAM_STATUS) return -1;
  uint32_t put = 0, limit = 0, first = 0;
  m_Source->GetParam(M2VENC_PARAM_FRAMES_DONE, &put);
  m_Source->GetParam(M2VENC_PARAM_FRAME_COUNT, &limit);
  m_Source->GetParam(M2VENC_PARAM_FIRST_FRAME, &first);
  out->state = put >= limit ? 2 : 0;
  out->frames = (int32_t)(put - first);
  // A limit of 0x7fffffff or more means no end was set, so it is passed on without subtracting the
  // first frame.
  out->frame_total = limit >= 0x7fffffffu ? 0x7fffffff : (int32_t)(limit - first);
  static const int kRateX1000[9] = {0, 23976, 24000, 25000, 29970, 30000, 50000, 59940, 60000};
  int code = 0;
  C::CoreGetParam(M2VENC_PARAM_FRAME_RATE_CODE, &code);
  // Thousandths become hundredths: 29970 gives 2997. An unknown code gives 0.
  out->frame_rate = (code >= 0 && code <= 8) ? kRateX1000[code] / 10 : 0;
  return 0;
}
