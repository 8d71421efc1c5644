/*
 * Streams packed 4:2:2 pictures from a Video4Linux 2 node to a callback. CreateV4L2TunerCtrl opens
 * and checks the node; installing a callback runs StartGrabbing, which settles the format, maps
 * and queues the driver buffers and starts two threads. CaptureLoop copies a picture into
 * frames_[fill_]; DeliveryLoop takes it, flips fill_ and calls back without the lock. lock_ guards
 * the frames, fill_ and the callback, while running_ tells both loops when to end. StopGrabbing
 * joins the threads and releases the buffers, also after a start that failed halfway.
 */
#include "tuners/analog/v4l2ctrl.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>

#include "platform/deviceio.h"

namespace {
const unsigned kDriverBuffers = 4;
}

CTVTunerCtrl *CreateV4L2TunerCtrl(const char *node, const DriverID *card) {
  int fd = Dev().open(node, O_RDWR | O_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  v4l2_capability cap;
  std::memset(&cap, 0, sizeof cap);
  const uint32_t need = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  // device_caps describes this node and capabilities the whole device, so the first is preferred
  // when the driver fills it in. Both capture and streaming must be present.
  if (Dev().ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0 ||
      ((cap.device_caps ? cap.device_caps : cap.capabilities) & need) != need) {
    Dev().close(fd);
    return nullptr;
  }
  // The controller owns fd from here on and closes it in its destructor.
  CTVTunerV4L2Ctrl *c = new CTVTunerV4L2Ctrl(fd, card);
  return c;
}

CTVTunerV4L2Ctrl::CTVTunerV4L2Ctrl(int fd, const DriverID *card) : fd_(fd) {
  (void)card;
  if (ctx_.IsReady()) Ioctl(VIDIOC_QUERYCAP, ctx_.cap);
}

CTVTunerV4L2Ctrl::~CTVTunerV4L2Ctrl() {
  StopGrabbing();
  if (fd_ >= 0) Dev().close(fd_);
}

// Repeats a request that a signal interrupted; other errors go back to the caller with errno set.
int CTVTunerV4L2Ctrl::Ioctl(unsigned long req, void *arg) {
  for (;;) {
    int r = Dev().ioctl(fd_, req, arg);
    if (r == 0 || errno != EINTR) return r;
  }
}

int CTVTunerV4L2Ctrl::SetVideoInput(int input) {
  std::lock_guard<std::mutex> g(lock_);
  int i = input;
  return Ioctl(VIDIOC_S_INPUT, &i) == 0 ? 0 : -1;
}

int CTVTunerV4L2Ctrl::SetVideoStandard(int standard) {
  if (standard != 0 && standard != 1) return -1;
  std::lock_guard<std::mutex> g(lock_);
  v4l2_std_id id = standard == 1 ? V4L2_STD_NTSC_M : V4L2_STD_PAL;
  if (Ioctl(VIDIOC_S_STD, &id) != 0) return -1;
  // Kept only once the driver has accepted it, so a refused standard leaves GetVideoStandard
  // unchanged.
  standard_ = standard;
  return 0;
}

int CTVTunerV4L2Ctrl::SetFrequency(uint32_t khz) {
  std::lock_guard<std::mutex> g(lock_);
  // Mute around the retune so the change is not heard, then put the old
  // state back.
  v4l2_control mute;
  std::memset(&mute, 0, sizeof mute);
  mute.id = V4L2_CID_AUDIO_MUTE;
  const bool have_mute = Ioctl(VIDIOC_G_CTRL, &mute) == 0;
  const int32_t saved = mute.value;
  if (have_mute) {
    mute.value = 1;
    Ioctl(VIDIOC_S_CTRL, &mute);
  }
  v4l2_frequency f;
  std::memset(&f, 0, sizeof f);
  f.tuner = 0;
  f.type = V4L2_TUNER_ANALOG_TV;
  // The 64-bit product cannot overflow for a 32-bit khz. 175250 kHz gives 175250 * 16 / 1000 =
  // 2804.
  f.frequency = uint32_t(uint64_t(khz) * 16 / 1000); // 62.5 kHz units
  const int r = Ioctl(VIDIOC_S_FREQUENCY, &f);
  if (have_mute) {
    mute.value = saved;
    Ioctl(VIDIOC_S_CTRL, &mute);
  }
  return r == 0 ? 0 : -1;
}

int CTVTunerV4L2Ctrl::SetCaptureSize(int width, int height) {
  if (width < 16 || height < 16 || width > 4096 || height > 4096) return -1;
  // The frame buffers are sized when streaming starts, so the size cannot change under a running
  // capture.
  if (running_) return -1;
  width_ = width;
  height_ = height;
  return 0;
}

int CTVTunerV4L2Ctrl::InstallCallBackFunction(TunerCallBackFunction cb, void *context, int kind) {
  if (kind != 0 || !cb) return -1;
  {
    // The inner scope drops lock_ before StartGrabbing, which takes the same non-recursive mutex.
    std::lock_guard<std::mutex> g(lock_);
    cb_ = cb;
    cb_context_ = context;
  }
  if (running_) return 0;
  return StartGrabbing();
}

int CTVTunerV4L2Ctrl::UninstallCallBackFunction(int kind) {
  if (kind != 0) return -1;
  // The threads are joined before the callback is cleared, so it is not called after this returns.
  // It must not be called from the callback, where the delivery thread would join itself.
  StopGrabbing();
  std::lock_guard<std::mutex> g(lock_);
  cb_ = nullptr;
  cb_context_ = nullptr;
  return 0;
}

int CTVTunerV4L2Ctrl::StartGrabbing() {
  if (!ctx_.IsReady()) return -1;
  std::unique_lock<std::mutex> g(lock_);
  v4l2_format *fmt = ctx_.fmt;
  std::memset(fmt, 0, sizeof *fmt);
  fmt->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  fmt->fmt.pix.width = uint32_t(width_);
  fmt->fmt.pix.height = uint32_t(height_);
  fmt->fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
  fmt->fmt.pix.field = V4L2_FIELD_INTERLACED;
  // S_FMT may succeed with values the driver changed, so its answer is checked, and the sizes
  // below come from it and not from width_ and height_.
  if (Ioctl(VIDIOC_S_FMT, fmt) != 0 || fmt->fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV ||
      fmt->fmt.pix.width < 16 || fmt->fmt.pix.height < 16 || fmt->fmt.pix.width > 4096 ||
      fmt->fmt.pix.height > 4096) {
    std::fprintf(stderr, "Error: the capture device refuses packed 4:2:2 at %dx%d\n", width_,
                 height_);
    return -1;
  }
  // Rows may be padded, so a larger driver stride wins. Unpadded, 720 pixels need 1440 bytes, and
  // 576 rows make a frame of 829440 bytes.
  const uint32_t pitch = std::max(fmt->fmt.pix.bytesperline, fmt->fmt.pix.width * 2);
  const size_t frame_bytes = size_t(pitch) * fmt->fmt.pix.height;

  v4l2_requestbuffers *req = ctx_.req;
  std::memset(req, 0, sizeof *req);
  req->count = kDriverBuffers;
  req->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req->memory = V4L2_MEMORY_MMAP;
  if (Ioctl(VIDIOC_REQBUFS, req) != 0 || req->count < 2 || req->count > 32) {
    std::fprintf(stderr, "Error: the capture device gives no buffers\n");
    req->count = 0;
    return -1;
  }
  // From here on nbuf_ tells StopGrabbing that there is something to release, even if an
  // allocation below fails.
  nbuf_ = req->count;
  ctx_.buffers = static_cast<v4l2_buffer **>(std::calloc(nbuf_, sizeof(v4l2_buffer *)));
  ctx_.mapped = static_cast<void **>(std::calloc(nbuf_, sizeof(void *)));
  lengths_.assign(nbuf_, 0);
  bool ok = ctx_.buffers && ctx_.mapped;
  for (unsigned i = 0; ok && i < nbuf_; ++i) {
    v4l2_buffer *b = static_cast<v4l2_buffer *>(std::calloc(1, sizeof(v4l2_buffer)));
    ctx_.buffers[i] = b;
    if (!b) {
      ok = false;
      break;
    }
    b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b->memory = V4L2_MEMORY_MMAP;
    b->index = i;
    // A buffer must hold a whole frame, since CaptureLoop may copy frame_bytes out of it.
    if (Ioctl(VIDIOC_QUERYBUF, b) != 0 || b->length < frame_bytes) {
      ok = false;
      break;
    }
    void *p = Dev().mmap(nullptr, b->length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b->m.offset);
    if (p == MAP_FAILED) {
      ok = false;
      break;
    }
    ctx_.mapped[i] = p;
    lengths_[i] = b->length;
    if (Ioctl(VIDIOC_QBUF, b) != 0) ok = false;
  }
  int on = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (ok && Ioctl(VIDIOC_STREAMON, &on) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "Error: the capture device cannot start streaming\n");
    // StopGrabbing takes lock_ itself. Entries not reached above are still null from calloc, so it
    // can release a partial setup.
    g.unlock();
    StopGrabbing();
    return -1;
  }
  for (Frame &f : frames_) {
    f.data.assign(frame_bytes, 0);
    f.full = false;
    f.info.Width = int32_t(fmt->fmt.pix.width);
    f.info.Height = int32_t(fmt->fmt.pix.height);
    f.info.Pitch = int32_t(pitch);
    f.info.Format = 2;
  }
  fill_ = 0;
  have_sequence_ = false;
  lost_ = 0;
  // Set before the threads start, or their loops would end at once.
  running_ = true;
  g.unlock();
  capture_ = std::thread(&CTVTunerV4L2Ctrl::CaptureLoop, this);
  delivery_ = std::thread(&CTVTunerV4L2Ctrl::DeliveryLoop, this);
  return 0;
}

void CTVTunerV4L2Ctrl::StopGrabbing() {
  running_ = false;
  ready_cv_.notify_all();
  // Joined without holding lock_, because both loops need it to finish.
  if (capture_.joinable()) capture_.join();
  if (delivery_.joinable()) delivery_.join();
  std::lock_guard<std::mutex> g(lock_);
  if (nbuf_ || ctx_.buffers) {
    int off = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The order matters: streaming stops, the mappings go, and only then does a request for zero
    // buffers let the driver free its memory, which it may refuse while mappings remain.
    Ioctl(VIDIOC_STREAMOFF, &off);
    for (unsigned i = 0; i < nbuf_; ++i)
      if (ctx_.mapped && ctx_.mapped[i]) Dev().munmap(ctx_.mapped[i], lengths_[i]);
    std::free(ctx_.mapped);
    ctx_.mapped = nullptr;
    // The context frees the per-buffer records it counts, then the table.
    for (unsigned i = 0; ctx_.buffers && i < nbuf_; ++i) std::free(ctx_.buffers[i]);
    std::free(ctx_.buffers);
    ctx_.buffers = nullptr;
    v4l2_requestbuffers none;
    std::memset(&none, 0, sizeof none);
    none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    none.memory = V4L2_MEMORY_MMAP;
    Ioctl(VIDIOC_REQBUFS, &none);
    ctx_.req->count = 0;
    nbuf_ = 0;
  }
}

void CTVTunerV4L2Ctrl::CaptureLoop() {
  while (running_) {
    pollfd p = {fd_, POLLIN, 0};
    // The 200 ms limit bounds how long a stop waits when no pictures arrive.
    int r = Dev().poll(&p, 1, 200);
    if (r <= 0 || !(p.revents & POLLIN)) continue;
    std::unique_lock<std::mutex> g(lock_);
    v4l2_buffer b;
    std::memset(&b, 0, sizeof b);
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    // The node is non-blocking, so an empty queue fails here instead of waiting with lock_ held.
    if (Ioctl(VIDIOC_DQBUF, &b) != 0) continue;
    if (b.index >= nbuf_) continue;
    Frame &f = frames_[fill_];
    // A step from sequence 10 to 13 adds 2 lost pictures.
    if (have_sequence_ && b.sequence > last_sequence_ + 1)
      lost_ += b.sequence - last_sequence_ - 1;
    last_sequence_ = b.sequence;
    have_sequence_ = true;
    if (f.full) {
      // The delivery thread is still behind the last hand-over: this
      // picture replaces the one it has not taken.
      ++lost_;
    }
    const size_t n = std::min<size_t>(f.data.size(), b.bytesused ? b.bytesused : lengths_[b.index]);
    std::memcpy(f.data.data(), ctx_.mapped[b.index], n);
    f.info.Sequence = b.sequence;
    f.info.Timestamp = int64_t(b.timestamp.tv_sec) * 1000000 + b.timestamp.tv_usec;
    f.full = true;
    // Requeued only after the copy, since the driver may then overwrite the buffer.
    Ioctl(VIDIOC_QBUF, &b);
    g.unlock();
    ready_cv_.notify_one();
  }
}

void CTVTunerV4L2Ctrl::DeliveryLoop() {
  std::unique_lock<std::mutex> g(lock_);
  while (running_) {
    Frame &f = frames_[fill_];
    if (!f.full) {
      // Releases lock_ while waiting. The time limit also covers a stop notified just before the
      // wait begins.
      ready_cv_.wait_for(g, std::chrono::seconds(1));
      continue;
    }
    // Take the filled buffer; the capture thread goes on in the other one.
    const int mine = fill_;
    fill_ ^= 1;
    TunerCallBackFunction cb = cb_;
    void *ctx = cb_context_;
    Frame &d = frames_[mine];
    // The callback runs unlocked, so capture goes on meanwhile. info.Data points into
    // frames_[mine], which capture leaves alone until fill_ flips back, so the pointer holds only
    // during the call.
    g.unlock();
    TunerFrame info = d.info;
    info.Data = Deinterlace(d);
    if (cb) cb(ctx, &info);
    g.lock();
    d.full = false;
  }
}
