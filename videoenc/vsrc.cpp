// Picture source fed by PutFrame: numbering, conversion into pool frames,
// repeats and the end-of-stream markers.
#include "videoenc/vsrc.h"

#include <cstring>

#include "LIBLINUX/windows.h"
#include "videoenc/kernels.h"
#include "videoenc/m2vframe.h"
#include "videoenc/m2venccore.h"

#if defined(__MMX__)
#include <mmintrin.h>
#endif

// These let GetParam read the counters while another thread feeds pictures. The increment in
// PutFrame is a separate load and store, so only one thread may call it.
static inline uint32_t LoadU(const uint32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
static inline void StoreU(uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

CVsrc *CreateVsrc(const t_SourceDesc *desc) {
  if (desc && (desc->flags & M2V_SRC_PUTFRAME)) return new CVsrcds;
  return nullptr;
}

// Restarts the numbering at 0 and passes the picture size to the core. The width and height must
// be set by now, since later changes made by PutFrame reach only the conversion.
int CVsrc::Start(CM2VFrame *pool) {
  m_Pool = pool;
  m_FreeQueue = pool->free_queue;
  m_ReadyQueue = pool->ready_queue;
  StoreU(&m_FramesPut, 0);
  m_NextFrame = 0;
  CM2VEncCore::CoreSetParam(M2VENC_PARAM_WIDTH, m_Width);
  CM2VEncCore::CoreSetParam(M2VENC_PARAM_HEIGHT, m_Height);
  CM2VEncCore::CoreSetParam(M2VENC_PARAM_FIRST_FRAME, (int)m_FirstFrame);
  CM2VEncCore::CoreSetParam(M2VENC_PARAM_FRAME_COUNT, (int)m_FrameLimit);
  CM2VEncCore::CoreSetParam(M2VENC_PARAM_PROGRESSIVE_SEQ, 1);
  return 0;
}

// Values are stored unchecked, and PutFrame replaces format, width and height with its own
// arguments.
int CVsrc::SetParam(int id, int value) {
  switch (id) {
  case M2VENC_PARAM_INPUT_FORMAT: m_Format = value; return 0;
  case M2VENC_PARAM_WIDTH: m_Width = value; return 0;
  case M2VENC_PARAM_HEIGHT: m_Height = value; return 0;
  case M2VENC_PARAM_BLANK_LINES: m_BlankLines = value; return 0;
  default: return -1;
  }
}

int CVsrc::GetParam(int id, uint32_t *value) {
  if (!value) return -1;
  switch (id) {
  case M2VENC_PARAM_FRAMES_DONE: *value = LoadU(&m_FramesPut); return 0;
  case M2VENC_PARAM_FRAME_COUNT: *value = LoadU(&m_FrameLimit); return 0;
  case M2VENC_PARAM_FIRST_FRAME: *value = LoadU(&m_FirstFrame); return 0;
  default: return -1;
  }
}

int CVsrcds::Open(const t_SourceDesc *desc) {
  if (!desc || !(desc->flags & M2V_SRC_PUTFRAME)) return -1;
  return 0;
}

int CVsrcds::Close() { return 0; }
int CVsrcds::Run(CM2VFrame *) { return 0; }

// Fails until SetParam has given a format. The limit 0x7fffffff leaves the stream open-ended until
// Stop lowers it to the number of frames put.
int CVsrcds::Start(CM2VFrame *pool) {
  if (m_Format == 0 || !pool) return -1;
  StoreU(&m_FirstFrame, 0);
  StoreU(&m_FrameLimit, 0x7fffffff);
  return CVsrc::Start(pool);
}

// Polls every 5 ms with no time limit, so frames must keep coming back to the free queue or the
// caller stays here. An empty result from Get starts the wait again.
CM2VFrame *CVsrcds::TakeFreeFrame() {
  for (;;) {
    while (m_FreeQueue->Count() == 0) Sleep(5);
    CM2VFrame *f = m_FreeQueue->Get(0, 1);
    if (f) return f;
  }
}

static bool KnownFormat(int format) { return format >= 1 && format <= 10 && format != 6; }

int CVsrcds::PutFrame(const uint8_t *picture, int format, unsigned repeat, int width, int height,
                      int pitch, int64_t time, int64_t step) {
  // Returns before the stored format and size are touched.
  if (repeat == 0) return 0;
  m_Format = format;
  m_Width = width;
  m_Height = height;
  // A format that cannot be converted takes no frame and no number.
  if (!KnownFormat(format) || !picture || !m_FreeQueue || !m_ReadyQueue) return -1;

  CM2VFrame *frame = TakeFreeFrame();
  // This reference is given back by Release on each way out, after PutReady on success and
  // directly when the conversion fails.
  frame->AddRef();
  const int32_t number = (int32_t)m_NextFrame;
  frame->frame_number = number;
  frame->repeat_number = number;
  frame->time_stamp = time;
  StoreU(&m_FramesPut, LoadU(&m_FramesPut) + 1);
  m_NextFrame++;

  if (Convert(frame->input, picture) < 0) {
    frame->Release();
    return -1;
  }
  // Each repeat is a full frame with its own number. A picture put as number 10 with repeat 3
  // gives frames 10, 11 and 12, all with repeat_number 10, at time, time + step and time + 2 *
  // step.
  for (unsigned k = 1; k < repeat; ++k) {
    CM2VFrame *next = TakeFreeFrame();
    next->AddRef();
    next->frame_number = (int32_t)m_NextFrame;
    next->repeat_number = number;
    // Unsigned arithmetic makes an overflow wrap instead of being undefined.
    next->time_stamp = (int64_t)((uint64_t)time + (uint64_t)k * (uint64_t)step);
    StoreU(&m_FramesPut, LoadU(&m_FramesPut) + 1);
    m_NextFrame++;
    uint32_t size = frame->plane_set_size < next->plane_set_size ? frame->plane_set_size
                                                                 : next->plane_set_size;
    if (frame->input[0] && next->input[0]) std::memcpy(next->input[0], frame->input[0], size);
    // Queued only after its samples are copied, because the reader of the ready queue may take the
    // frame from here on.
    frame->PutReady();
    frame->Release();
    frame = next;
  }
  frame->PutReady();
  frame->Release();
  return 0;
}

// The coded frame is a whole number of macroblocks; the rows and columns
// past the picture are filled by repeating its last line and column, so that
// motion estimation and the transform read picture-like samples there rather
// than whatever the memory held.
static void PadPlane(uint8_t *p, uint32_t pitch, uint32_t fw, uint32_t fh, uint32_t w, uint32_t h) {
  if (!p || fw == 0 || fh == 0) return;
  // With no picture samples to repeat, the plane becomes uniform mid-grey.
  if (w == 0 || h == 0) {
    for (uint32_t y = 0; y < fh; ++y) std::memset(p + (size_t)y * pitch, 0x80, fw);
    return;
  }
  // Clipping keeps the unsigned fw - w from wrapping.
  if (w > fw) w = fw;
  if (h > fh) h = fh;
  if (w < fw)
    for (uint32_t y = 0; y < h; ++y) {
      uint8_t *row = p + (size_t)y * pitch;
      std::memset(row + w, row[w - 1], fw - w);
    }
  // Runs after the columns are filled, so copying the last line at full width also fills the
  // bottom right corner.
  for (uint32_t y = h; y < fh; ++y) std::memcpy(p + (size_t)y * pitch, p + (size_t)(h - 1) * pitch, fw);
}

static void PadPlanes(uint8_t **planes, const CM2VFrame *frame, int32_t w, int32_t h) {
  if (w < 0) w = 0;
  if (h < 0) h = 0;
  PadPlane(planes[0], frame->luma_pitch, frame->width, frame->height, (uint32_t)w, (uint32_t)h);
  // Chroma has half the size in both directions, rounded down. A width of 353 gives 176 chroma
  // columns, and the padding starts after them.
  const uint32_t cw = (uint32_t)w / 2, ch = (uint32_t)h / 2;
  PadPlane(planes[1], frame->chroma_pitch, frame->chroma_width, frame->chroma_height, cw, ch);
  PadPlane(planes[2], frame->chroma_pitch, frame->chroma_width, frame->chroma_height, cw, ch);
}

// Uses the format and size last stored by PutFrame, but takes pitches and frame height from the
// pool, so the planes must have the pool's geometry.
int CVsrcds::Convert(uint8_t **planes, const uint8_t *picture) {
  t_ConvertFn fn = nullptr;
  switch (m_Format) {
  case M2V_FMT_YV12: fn = Kernels.ConvertYV12; break;
  case M2V_FMT_YUY2: fn = Kernels.ConvertYUY2; break;
  case M2V_FMT_UYVY: fn = Kernels.ConvertUYVY; break;
  case M2V_FMT_VYUY: fn = Kernels.ConvertVYUY; break;
  case M2V_FMT_RGB24: fn = Kernels.ConvertRGB24; break;
  case M2V_FMT_RGB32: fn = Kernels.ConvertRGB32; break;
  case M2V_FMT_RGB565: fn = Kernels.ConvertRGB565; break;
  case M2V_FMT_RGB555: fn = Kernels.ConvertRGB555; break;
  case M2V_FMT_I420: fn = Kernels.ConvertI420; break;
  default: return -1;
  }
  if (!fn || !planes || !planes[0] || !m_Pool) return -1;
  const uint32_t lp = m_Pool->luma_pitch;
  const uint32_t cp = m_Pool->chroma_pitch;
  const int32_t frame_h = (int32_t)m_Pool->height;
  // A picture taller than the frames is cut to them; a wider one is cut at
  // the pitch by the kernels themselves.
  int32_t h = m_Height;
  // The sign is kept because it tells the kernels the line order. Clipping first also makes the
  // later negation of h safe from overflow.
  if (h > frame_h) h = frame_h;
  if (h < -frame_h) h = -frame_h;
  int32_t w = m_Width < 0 ? 0 : m_Width;
  const bool rgb = m_Format == M2V_FMT_RGB24 || m_Format == M2V_FMT_RGB32 || m_Format == M2V_FMT_RGB565 ||
                   m_Format == M2V_FMT_RGB555;
  // Rounded down to even, since one chroma line covers two luma lines.
  const int32_t rows = (h < 0 ? -h : h) & ~1;
  if (rgb && h > 0 && rows < frame_h) {
    // A bottom-up picture shorter than the frame: the kernels fill from the
    // frame's last line upwards, which would push the picture down by the
    // padding. Give them planes raised by the difference, so the picture's
    // top lands on the frame's first line and the padding is at the bottom.
    const size_t dl = (size_t)(frame_h - rows) * lp, dc = (size_t)(frame_h / 2 - rows / 2) * cp;
    uint8_t *raised[3] = {planes[0] - dl, planes[1] - dc, planes[2] - dc};
    fn(raised, picture, (uint32_t)w, h, lp, cp);
  } else {
    fn(planes, picture, (uint32_t)w, h, lp, cp);
  }
#if defined(__MMX__)
  // MMX shares its registers with the x87 unit, so floating-point code after a kernel needs this
  // state cleared.
  _mm_empty();
#endif
  PadPlanes(planes, m_Pool, w < (int32_t)m_Pool->width ? w : (int32_t)m_Pool->width, rows);
  int blank = m_BlankLines;
  if (blank > frame_h) blank = frame_h;
  // Done last, because the kernels and the padding write the same lines. Luma 0 with chroma 0x80
  // is black.
  if (blank > 0) {
    std::memset(planes[0], 0, (size_t)lp * blank);
    std::memset(planes[1], 0x80, (size_t)cp * blank / 2);
    std::memset(planes[2], 0x80, (size_t)cp * blank / 2);
  }
  return 0;
}

// Fixes the frame limit at the count put so far, then queues as many end markers as the reference
// distance. Taking their frames can block, so the encoder must still be returning frames while
// this runs.
int CVsrcds::Stop() {
  StoreU(&m_FrameLimit, LoadU(&m_FramesPut));
  int m = 0;
  // Without a valid distance no markers are queued, yet the call succeeds.
  if (CM2VEncCore::CoreGetParam(M2VENC_PARAM_REF_DISTANCE, &m) < 0 || m <= 0) return 0;
  if (!m_FreeQueue || !m_ReadyQueue) return 0;
  for (int k = 0; k < m; ++k) {
    CM2VFrame *f = TakeFreeFrame();
    f->status = M2V_FRAME_EOS;
    // Markers take no new number and carry that of the last frame put, or -1 when there was none.
    f->frame_number = (int32_t)(m_NextFrame - 1);
    f->repeat_number = (int32_t)(m_NextFrame - 1);
    f->PutReady();
  }
  return 0;
}
