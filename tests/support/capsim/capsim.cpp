/*
 * Emulates a video grabber, a sound capture device and a mixer inside the process, answering open,
 * ioctl, read, poll and mmap for descriptors kept in one table. No thread produces data: a call
 * compares the monotonic clock with the stream's start, works out how many frames or samples exist
 * by then, and synthesizes what it hands out. Pictures and sound are both functions of the seconds
 * since one epoch, so they line up whether they come from files or from the generated flash and
 * beep. One mutex guards the shared state, and waiting calls sleep with it released. Video needs
 * buffers requested, queued and streaming on; sound starts with the first read.
 */
#include "capsim.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/videodev2.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/soundcard.h>
#include <utility>
#include <vector>

namespace capsim {
namespace {

const double kPi = 3.14159265358979323846;

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SleepNs(int64_t ns) {
  if (ns <= 0) return;
  timespec ts = {time_t(ns / 1000000000), long(ns % 1000000000)};
  // nanosleep stores the unslept remainder back into ts, so a sleep broken by a signal goes on for
  // the rest instead of starting over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Each frame is one block with the Y plane first, then U, then V, without row padding; Picture
// finds the planes by these sizes alone.
struct Y4m {
  int w = 0, h = 0;
  double fps = 25;
  std::vector<std::vector<uint8_t>> frames; // I420
};

bool LoadY4m(const char *path, Y4m *y) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return false;
  char line[512];
  if (!std::fgets(line, sizeof line, f) || std::strncmp(line, "YUV4MPEG2", 9) != 0) {
    std::fclose(f);
    return false;
  }
  // A header without a rate token keeps 25:1, and one without a colour token is taken as 4:2:0.
  int fn = 25, fd = 1;
  for (char *t = std::strtok(line + 9, " \n"); t; t = std::strtok(nullptr, " \n")) {
    if (t[0] == 'W') y->w = std::atoi(t + 1);
    if (t[0] == 'H') y->h = std::atoi(t + 1);
    if (t[0] == 'F') std::sscanf(t + 1, "%d:%d", &fn, &fd);
    if (t[0] == 'C' && std::strncmp(t + 1, "420", 3) != 0) {
      std::fclose(f);
      return false;
    }
  }
  if (y->w <= 0 || y->h <= 0 || y->w > 4096 || y->h > 4096 || fn <= 0 || fd <= 0) {
    std::fclose(f);
    return false;
  }
  y->fps = double(fn) / fd;
  // Chroma planes are half size in both directions, rounded up for odd sizes: 5x3 gives 15 + 2 * 3
  // * 2 = 27 bytes.
  const size_t bytes = size_t(y->w) * y->h + 2 * size_t((y->w + 1) / 2) * ((y->h + 1) / 2);
  while (std::fgets(line, sizeof line, f) && std::strncmp(line, "FRAME", 5) == 0) {
    std::vector<uint8_t> fr(bytes);
    // A frame cut short by the end of the file is dropped, and the whole ones before it are kept.
    if (std::fread(fr.data(), 1, bytes, f) != bytes) break;
    y->frames.push_back(std::move(fr));
    if (y->frames.size() > 3000) break;
  }
  std::fclose(f);
  // A valid header with no complete frame counts as failure, so Picture can take a modulus by the
  // frame count without dividing by zero.
  return !y->frames.empty();
}

struct Wav {
  int rate = 0, channels = 0;
  std::vector<int16_t> samples; // interleaved
};

// The top byte is widened to unsigned before its shift, because shifting it as an int could run
// into the sign bit.
uint32_t Le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t Le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// Reads the whole file, then walks its chunks until the data chunk. The format chunk has to come
// before the data, otherwise fmt and bits are still 0 at the end and the file is refused.
bool LoadWav(const char *path, Wav *w) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return false;
  std::vector<uint8_t> all;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.insert(all.end(), buf, buf + n);
  std::fclose(f);
  if (all.size() < 12 || std::memcmp(all.data(), "RIFF", 4) || std::memcmp(all.data() + 8, "WAVE", 4))
    return false;
  size_t pos = 12;
  int bits = 0, fmt = 0;
  while (pos + 8 <= all.size()) {
    const uint32_t len = Le32(&all[pos + 4]);
    const uint8_t *body = &all[pos + 8];
    const size_t avail = all.size() - pos - 8;
    if (!std::memcmp(&all[pos], "fmt ", 4) && len >= 16 && avail >= 16) {
      fmt = Le16(body);
      w->channels = Le16(body + 2);
      w->rate = int(Le32(body + 4));
      bits = Le16(body + 14);
    } else if (!std::memcmp(&all[pos], "data", 4)) {
      // The declared length is limited to the bytes present, so a truncated file still yields its
      // samples. Halving drops an odd last byte. The bytes are copied as they stand, which relies
      // on a little-endian host.
      const size_t take = std::min<size_t>(len, avail) / 2;
      w->samples.resize(take);
      std::memcpy(w->samples.data(), body, take * 2);
      break;
    }
    // Chunks are padded to an even length: a body of 5 bytes moves pos by 8 + 5 + 1 = 14.
    pos += 8 + len + (len & 1);
  }
  // Format 1 is plain PCM. At least one complete sample frame is required, so the loop length in
  // Sample is not zero.
  return fmt == 1 && bits == 16 && (w->channels == 1 || w->channels == 2) && w->rate > 0 &&
         w->samples.size() >= size_t(w->channels);
}

// The memory is a raw allocation with no destructor, so copying a Buffer shares it, and REQBUFS
// and Close free it by hand. While queued is set, sequence holds the queueing order; once filled,
// it holds the frame number.
struct Buffer {
  uint8_t *mem = nullptr;
  size_t length = 0;
  bool queued = false;
  uint32_t bytesused = 0, sequence = 0;
  timeval stamp = {};
};

// A frame exists only as a number: next is the one to serve next, and its time follows from
// start_ns and the period. Losing frames therefore just means moving next forward.
struct Video {
  uint32_t width = 720, height = 576;
  bool ntsc = false;
  int input = 0;
  uint32_t frequency = 0;
  int32_t mute = 0;
  std::vector<Buffer> buffers;
  bool streaming = false;
  int64_t start_ns = 0;
  uint32_t next = 0;
  size_t bursts_done = 0; // of the bursts of lost frames asked for
  int64_t PeriodNs() const { return ntsc ? 1001000000LL / 30 : 40000000LL; }
  int64_t DueNs(uint32_t n) const { return start_ns + int64_t(n) * PeriodNs(); }
};

// Positions are counted in sample frames since start_ns. What the buffer holds is the captured
// count minus given, so no sound is stored anywhere.
struct Audio {
  int rate = 44100;
  int channels = 2;
  bool started = false;
  int64_t start_ns = 0;
  uint64_t given = 0;  // sample frames handed out or thrown away: the head of the buffer
  uint64_t lost = 0;   // sample frames thrown away by overruns
  uint64_t blocks = 0; // fragments captured when GETIPTR last asked
  size_t next_overrun = 0;
  uint64_t stall_until_lost = 0; // while a forced overrun holds the reader
  uint64_t stall_room = 0;       // the room it leaves, in sample frames
};

enum Kind { kVideo, kDsp, kMixer };

// Both device states are present in every node, and kind tells which one is in use; the unused
// video state simply has no buffers to free.
struct Node {
  Kind kind;
  Video video;
  Audio audio;
};

struct State {
  std::mutex lock;
  bool configured = false;
  // Zero point of the shared clock, set once at the first open that gets as far as Configure. Both
  // streams convert their times through it.
  int64_t epoch_ns = 0;
  Y4m y4m;
  bool have_y4m = false;
  Wav wav;
  bool have_wav = false;
  std::map<int, Node> nodes;
  unsigned dropped = 0;
  struct Overrun {
    double at; // seconds of the shared clock
    uint64_t fragments;
  };
  std::vector<Overrun> overruns;
  uint64_t sound_lost = 0;
  // The signal's frame period, seconds: its sound marks fall on its frames.
  double frame_period = 0.04;
};

State &S() {
  static State *s = new State; // outlives every static destructor
  return *s;
}

double WorldSeconds(int64_t ns) { return double(ns - S().epoch_ns) / 1e9; }

uint8_t Clip(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// One packed 4:2:2 picture for the instant t (seconds of the shared clock).
void Picture(const Video &v, double t, uint8_t *dst) {
  const State &s = S();
  const uint32_t w = v.width, h = v.height;
  const double period = v.ntsc ? 1.001 / 30 : 0.04;
  if (s.have_y4m) {
    const Y4m &y = s.y4m;
    // Rounds to the nearest file frame and loops over the clip: at 25 fps with 50 frames, t = 2.04
    // gives 51, which wraps to frame 1.
    long idx = std::lround(t * y.fps) % long(y.frames.size());
    if (idx < 0) idx += long(y.frames.size());
    const uint8_t *Y = y.frames[size_t(idx)].data();
    const int cw = (y.w + 1) / 2, ch = (y.h + 1) / 2;
    const uint8_t *U = Y + size_t(y.w) * y.h;
    const uint8_t *V = U + size_t(cw) * ch;
    for (uint32_t r = 0; r < h; ++r) {
      // Nearest-neighbour scaling: for a 288-line file shown at 576 lines, row 5 reads source row
      // 2.
      const int sr = int(uint64_t(r) * y.h / h);
      uint8_t *d = dst + size_t(r) * w * 2;
      // Two pixels are written per turn as Y U Y V, sharing the chroma of the left one. This needs
      // an even width, which the format ioctl enforces.
      for (uint32_t c = 0; c < w; c += 2) {
        const int sc = int(uint64_t(c) * y.w / w), sc1 = int(uint64_t(c + 1) * y.w / w);
        d[0] = Y[size_t(sr) * y.w + sc];
        d[1] = U[size_t(sr / 2) * cw + sc / 2];
        d[2] = Y[size_t(sr) * y.w + std::min(sc1, y.w - 1)];
        d[3] = V[size_t(sr / 2) * cw + sc / 2];
        d += 4;
      }
    }
    return;
  }
  // frac is the signed distance to the nearest whole second, from -0.5 up to but not including
  // 0.5. The flash is the frame within half a period of it. With NTSC, frame 30 falls at 1.001 s,
  // so frac is 0.001 and it flashes, while frame 29 at about 0.968 s does not.
  const double frac = t - std::floor(t + 0.5);
  const bool flash = frac >= -period / 2 && frac < period / 2;
  const int n = int(std::lround(t / period));
  // U depends on the column alone and V on the row alone, so the sines are computed once per
  // column pair and the cosines once per row, not for each pixel.
  std::vector<uint8_t> ucol(w / 2 + 1);
  for (uint32_t c = 0; c < w; c += 2)
    ucol[c / 2] = Clip(128 + int(64 * std::sin(double(int(c) + 2 * n) / 40)));
  for (uint32_t r = 0; r < h; ++r) {
    uint8_t *d = dst + size_t(r) * w * 2;
    const uint8_t vrow = Clip(128 + int(64 * std::cos(double(r + n) / 30)));
    for (uint32_t c = 0; c < w; c += 2) {
      if (flash) {
        d[0] = d[2] = 235;
        d[1] = d[3] = 128;
      } else {
        // Diagonal ramps moving two pixels a frame, with a bright bar.
        const int x = int(c) + 2 * n;
        int yv = 16 + ((x + int(r)) * 219 / int(w + h)) % 200;
        // The bar is 16 pixels wide and comes back every 16 * 23 = 368 pixels.
        if (((x / 16) % 23) == 0) yv = 200;
        d[0] = Clip(yv);
        d[2] = Clip(yv + 2);
        d[1] = ucol[c / 2];
        d[3] = vrow;
      }
      d += 4;
    }
  }
}

// Sample k of the sound for a recording that started at the shared-clock
// instant t0, at rate; stereo.
void Sample(const Audio &a, uint64_t k, int16_t *lr) {
  const State &s = S();
  // The time comes from the absolute position k, so sound thrown away by an overrun leaves a gap
  // and what follows keeps its true place against the picture.
  const double t = WorldSeconds(a.start_ns) + double(k) / a.rate;
  if (s.have_wav) {
    const Wav &w = s.wav;
    const size_t frames = w.samples.size() / size_t(w.channels);
    // Both files loop together, at the picture file's length when there is
    // one: looped each at its own length, a 2.002 s NTSC clip and a 2 s
    // sound would slide 2 ms apart every turn. A sound shorter than the
    // loop is quiet for the rest of it.
    const double loop = s.have_y4m ? double(s.y4m.frames.size()) / s.y4m.fps : double(frames) / w.rate;
    double pos = std::fmod(t, loop);
    if (pos < 0) pos += loop;
    const size_t idx = size_t(std::lround(pos * w.rate));
    // Besides a sound shorter than the loop, this catches a position just below the end that
    // rounds up to one past the last sample.
    if (idx >= frames) {
      lr[0] = lr[1] = 0;
      return;
    }
    lr[0] = w.samples[idx * size_t(w.channels)];
    // With one channel the added offset is 0, so mono goes to both sides; with two it picks the
    // right sample.
    lr[1] = w.samples[idx * size_t(w.channels) + size_t(w.channels - 1)];
    return;
  }
  // The beep starts on the flash's frame, the one nearest the whole second,
  // as a source that makes both marks together would have it.
  const double p = s.frame_period;
  // Picks the second whose beep is nearest, by rounding t moved back by half the beep's 0.1 s. For
  // t = 3.08 with NTSC frames, second is 3, the nearest frame is number 90, and mark is 3.003, so
  // the beep lasts until 3.103 and t is inside it.
  const double second = std::floor(t - 0.05 + 0.5);
  const double mark = double(std::lround(second / p)) * p;
  const bool loud = t >= mark && t < mark + 0.1;
  const double amp = loud ? 0.7 : 0.1;
  // The 1 kHz phase is counted from mark, so the beep begins at a zero crossing. Outside the beep
  // the same tone goes on quietly.
  const int16_t v = int16_t(std::lround(amp * 32767 * std::sin(2 * kPi * 1000 * (t - mark))));
  lr[0] = lr[1] = v;
}

// Called by Open with the lock held. The flag is set before loading, so a file that failed is not
// tried again; Bad then turns down each later open.
void Configure() {
  State &s = S();
  if (s.configured) return;
  s.configured = true;
  s.epoch_ns = NowNs();
  if (const char *p = std::getenv("BRASTEL_SIM_VIDEO"))
    if (*p) {
      s.have_y4m = LoadY4m(p, &s.y4m);
      if (!s.have_y4m) std::fprintf(stderr, "capture stand-in: %s is not a 4:2:0 Y4M file\n", p);
    }
  if (const char *p = std::getenv("BRASTEL_SIM_AUDIO"))
    if (*p) {
      s.have_wav = LoadWav(p, &s.wav);
      if (!s.have_wav) std::fprintf(stderr, "capture stand-in: %s is not a 16-bit PCM WAV file\n", p);
    }
  // "S:N[,S:N...]": at S seconds of the shared clock, the sound device's
  // reader is held back until the device has thrown away N more fragments.
  if (const char *p = std::getenv("BRASTEL_SIM_OVERRUN")) {
    // Parsing stops at the first malformed item and keeps those before it. "2:3,5:1" gives 3
    // fragments at 2 s and 1 at 5 s.
    while (*p) {
      char *end = nullptr;
      const double at = std::strtod(p, &end);
      if (end == p || *end != ':') break;
      const char *q = end + 1;
      const unsigned long n = std::strtoul(q, &end, 10);
      if (end == q) break;
      s.overruns.push_back({at, uint64_t(n)});
      p = *end == ',' ? end + 1 : end;
      if (*end != ',') break;
    }
    // HoldForOverrun walks this list by index and looks at one entry at a time, so an unsorted
    // early entry would be held up behind a later one.
    std::sort(s.overruns.begin(), s.overruns.end(),
              [](const State::Overrun &a, const State::Overrun &b) { return a.at < b.at; });
  }
}

// True when a file was named but did not load. Opening then fails visibly instead of quietly
// falling back to the generated pattern. An empty variable counts as unset, as in Configure.
bool Bad() {
  const char *v = std::getenv("BRASTEL_SIM_VIDEO");
  const char *a = std::getenv("BRASTEL_SIM_AUDIO");
  return (v && *v && !S().have_y4m) || (a && *a && !S().have_wav);
}

int Fail(int e) {
  errno = e;
  return -1;
}

// ----------------------------------------------------------- Video4Linux 2

// BRASTEL_SIM_LOSE_FRAMES=AT:COUNT[,AT:COUNT...]: when frame AT would be
// served, COUNT frames are lost in one burst, as on a card whose buffers were
// all out. Ordered by AT.
const std::vector<std::pair<uint32_t, uint32_t>> &Bursts() {
  // The list is built at the first call and kept, so changing the variable later has no effect.
  static const std::vector<std::pair<uint32_t, uint32_t>> b = [] {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    const char *e = std::getenv("BRASTEL_SIM_LOSE_FRAMES");
    for (const char *p = e; p && *p;) {
      char *end = nullptr;
      const unsigned long at = std::strtoul(p, &end, 10);
      if (end == p || *end != ':') break;
      p = end + 1;
      const unsigned long n = std::strtoul(p, &end, 10);
      if (end == p) break;
      out.emplace_back(uint32_t(at), uint32_t(n));
      p = *end == ',' ? end + 1 : end;
    }
    std::sort(out.begin(), out.end());
    return out;
  }();
  return b;
}

// Must run before FrameReady, because moving next also moves the time at which a frame is due. It
// loops because one jump can reach the next burst: with 10:3,12:2 and next at 10, next becomes 13,
// which is past 12, and so goes on to 15 with 5 frames counted as dropped. bursts_done makes each
// burst fire once per stream.
void LoseBursts(Video &v) {
  const auto &b = Bursts();
  while (v.streaming && v.bursts_done < b.size() && b[v.bursts_done].first <= v.next) {
    v.next += b[v.bursts_done].second;
    S().dropped += b[v.bursts_done].second;
    ++v.bursts_done;
  }
}

// A frame can be taken when the stream is on, its due time has come and at least one buffer is
// queued. The environment switches are read once and then kept for the life of the process.
bool FrameReady(const Video &v, int64_t now) {
  if (!v.streaming) return false;
  static const bool never = std::getenv("BRASTEL_SIM_NO_FRAMES") != nullptr;
  if (never) return false;
  static const long silent_after = [] {
    const char *e = std::getenv("BRASTEL_SIM_SILENT_AFTER");
    return e && *e ? std::atol(e) : -1L;
  }();
  // Compares frame numbers, not deliveries, so lost frames count toward the limit.
  if (silent_after >= 0 && long(v.next) >= silent_after) return false;
  bool any = false;
  for (const Buffer &b : v.buffers) any |= b.queued;
  return any && now >= v.DueNs(v.next);
}

// Runs with the lock held by Ioctl. The argument structures are both input and output, so fields
// the caller supplied are saved before a structure is cleared.
int VideoIoctl(Video &v, unsigned long req, void *arg) {
  switch (req) {
  case VIDIOC_QUERYCAP: {
    v4l2_capability *c = static_cast<v4l2_capability *>(arg);
    std::memset(c, 0, sizeof *c);
    std::snprintf(reinterpret_cast<char *>(c->driver), sizeof c->driver, "brastel-sim");
    std::snprintf(reinterpret_cast<char *>(c->card), sizeof c->card, "stand-in grabber");
    std::snprintf(reinterpret_cast<char *>(c->bus_info), sizeof c->bus_info, "platform:sim");
    c->version = 0x050a00;
    c->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_TUNER | V4L2_CAP_AUDIO;
    c->capabilities = c->device_caps | V4L2_CAP_DEVICE_CAPS;
    return 0;
  }
  case VIDIOC_ENUMINPUT: {
    v4l2_input *i = static_cast<v4l2_input *>(arg);
    if (i->index > 1) return Fail(EINVAL);
    const uint32_t idx = i->index;
    std::memset(i, 0, sizeof *i);
    i->index = idx;
    std::snprintf(reinterpret_cast<char *>(i->name), sizeof i->name, idx ? "Composite" : "Television");
    i->type = idx ? V4L2_INPUT_TYPE_CAMERA : V4L2_INPUT_TYPE_TUNER;
    i->std = V4L2_STD_PAL | V4L2_STD_NTSC_M;
    return 0;
  }
  case VIDIOC_G_INPUT:
    *static_cast<int *>(arg) = v.input;
    return 0;
  case VIDIOC_S_INPUT: {
    int i = *static_cast<int *>(arg);
    if (i < 0 || i > 1) return Fail(EINVAL);
    v.input = i;
    return 0;
  }
  case VIDIOC_G_STD:
    *static_cast<v4l2_std_id *>(arg) = v.ntsc ? V4L2_STD_NTSC_M : V4L2_STD_PAL;
    return 0;
  case VIDIOC_S_STD: {
    // Due times are start_ns plus a multiple of the period, so changing the period mid-stream
    // would shift the frames already numbered.
    if (v.streaming) return Fail(EBUSY);
    const v4l2_std_id id = *static_cast<v4l2_std_id *>(arg);
    if (id & V4L2_STD_525_60) v.ntsc = true;
    else if (id & V4L2_STD_625_50) v.ntsc = false;
    else return Fail(EINVAL);
    return 0;
  }
  case VIDIOC_G_FMT:
  case VIDIOC_S_FMT:
  case VIDIOC_TRY_FMT: {
    v4l2_format *f = static_cast<v4l2_format *>(arg);
    if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
    if (req != VIDIOC_G_FMT) {
      // The buffers were sized for the current format, and Picture fills width * height * 2 bytes
      // without checking the length, so the size may change only once they are released.
      if (req == VIDIOC_S_FMT && !v.buffers.empty()) return Fail(EBUSY);
      // Sizes are clamped and then made even, since two pixels share their chroma: 333 becomes 332
      // and 1000 becomes 720. The caller reads the accepted values back, and TRY_FMT leaves the
      // device as it was.
      uint32_t w = std::min<uint32_t>(std::max<uint32_t>(f->fmt.pix.width, 48), 720) & ~1u;
      uint32_t h = std::min<uint32_t>(std::max<uint32_t>(f->fmt.pix.height, 32), v.ntsc ? 480 : 576) & ~1u;
      if (req == VIDIOC_S_FMT) {
        v.width = w;
        v.height = h;
      }
      f->fmt.pix.width = w;
      f->fmt.pix.height = h;
    } else {
      f->fmt.pix.width = v.width;
      f->fmt.pix.height = v.height;
    }
    f->fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    f->fmt.pix.field = V4L2_FIELD_INTERLACED;
    f->fmt.pix.bytesperline = f->fmt.pix.width * 2;
    f->fmt.pix.sizeimage = f->fmt.pix.bytesperline * f->fmt.pix.height;
    f->fmt.pix.colorspace = V4L2_COLORSPACE_SMPTE170M;
    return 0;
  }
  case VIDIOC_REQBUFS: {
    v4l2_requestbuffers *r = static_cast<v4l2_requestbuffers *>(arg);
    if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP) return Fail(EINVAL);
    if (v.streaming) return Fail(EBUSY);
    // Old buffers go first, so a count of 0 is the way to release them all. Mmap hands out these
    // very blocks, so addresses obtained earlier are dead from here on.
    for (Buffer &b : v.buffers) std::free(b.mem);
    v.buffers.clear();
    const uint32_t n = std::min<uint32_t>(r->count, 8);
    // Rounded up to whole 4096-byte pages, as aligned_alloc wants a multiple of the alignment:
    // 720x576 needs 829440 bytes and gets 831488.
    const size_t bytes = (size_t(v.width) * v.height * 2 + 4095) & ~size_t(4095);
    for (uint32_t i = 0; i < n; ++i) {
      Buffer b;
      b.mem = static_cast<uint8_t *>(std::aligned_alloc(4096, bytes));
      if (!b.mem) return Fail(ENOMEM);
      std::memset(b.mem, 0, bytes);
      b.length = bytes;
      v.buffers.push_back(b);
    }
    r->count = n;
    return 0;
  }
  case VIDIOC_QUERYBUF:
  case VIDIOC_QBUF:
  case VIDIOC_DQBUF: {
    v4l2_buffer *b = static_cast<v4l2_buffer *>(arg);
    if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP) return Fail(EINVAL);
    if (req == VIDIOC_DQBUF) {
      const int64_t now = NowNs();
      LoseBursts(v);
      // Dequeueing does not wait even when nothing is ready; waiting is left to Poll.
      if (!FrameReady(v, now)) return Fail(EAGAIN);
      // Frames that came while no buffer was queued are lost, as on a card.
      uint32_t queued = 0;
      for (const Buffer &x : v.buffers) queued += x.queued;
      // due is how many frames have happened so far, counting frame 0. With next at 5, two buffers
      // queued and frame 9 current, due is 10: frames 5 to 7 are dropped and next becomes 8, so
      // the two buffers receive frames 8 and 9.
      const uint32_t due = uint32_t((now - v.start_ns) / v.PeriodNs()) + 1;
      if (due > v.next + queued) {
        S().dropped += due - queued - v.next;
        v.next = due - queued;
      }
      // The oldest queued buffer takes the frame.
      Buffer *take = nullptr;
      uint32_t idx = 0;
      for (uint32_t i = 0; i < v.buffers.size(); ++i)
        if (v.buffers[i].queued && (!take || v.buffers[i].sequence < take->sequence)) {
          take = &v.buffers[i];
          idx = i;
        }
      const int64_t stamp = v.DueNs(v.next);
      // Drawn for the frame's due time and not for the moment of the call, so a late reader still
      // gets a picture that agrees with its timestamp.
      Picture(v, WorldSeconds(stamp), take->mem);
      take->queued = false;
      take->bytesused = v.width * v.height * 2;
      // Replaces the queueing order with the frame number. Numbers skipped by losses show up as
      // gaps to the reader.
      take->sequence = v.next++;
      take->stamp.tv_sec = time_t(stamp / 1000000000);
      take->stamp.tv_usec = suseconds_t((stamp % 1000000000) / 1000);
      // The index is chosen here, and the code below, shared with the other two requests, then
      // fills in the rest from that buffer.
      b->index = idx;
    }
    if (b->index >= v.buffers.size()) return Fail(EINVAL);
    Buffer &x = v.buffers[b->index];
    if (req == VIDIOC_QBUF) {
      // Queueing a buffer twice is refused, since the second time would change its place in the
      // order.
      if (x.queued) return Fail(EINVAL);
      x.queued = true;
      // Queued buffers fill in the order they were queued.
      static uint32_t order = 0;
      x.sequence = 0x80000000u + order++;
    }
    b->length = uint32_t(x.length);
    // The offset is only a token that Mmap turns back into an index. The step of 1 MiB exceeds the
    // largest buffer, 831488 bytes, so the ranges do not overlap.
    b->m.offset = b->index * 0x100000u;
    b->bytesused = x.bytesused;
    b->field = V4L2_FIELD_INTERLACED;
    b->flags = V4L2_BUF_FLAG_MAPPED | (x.queued ? V4L2_BUF_FLAG_QUEUED : 0);
    if (req == VIDIOC_DQBUF) {
      // BRASTEL_SIM_NO_SEQUENCE: a driver that leaves the frame count at 0.
      static const bool unnumbered = std::getenv("BRASTEL_SIM_NO_SEQUENCE") != nullptr;
      b->sequence = unnumbered ? 0 : x.sequence;
      b->timestamp = x.stamp;
      b->flags |= V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
    }
    return 0;
  }
  case VIDIOC_STREAMON:
    if (v.buffers.empty()) return Fail(EINVAL);
    // Turning on a running stream succeeds and changes nothing; restarting would reset the
    // numbering.
    if (!v.streaming) {
      v.streaming = true;
      // A card is locked to the signal: it takes the signal's frames at the
      // instants they happen, so its frame times are on the signal's grid
      // and each stamp is the instant of the picture it holds.
      const int64_t p = v.PeriodNs();
      const int64_t since = NowNs() - S().epoch_ns;
      // Rounds up to the next multiple of the period after the epoch: with a 40 ms period,
      // starting 50 ms in gives a first frame at 80 ms, and starting exactly on a multiple stays
      // there.
      v.start_ns = S().epoch_ns + (since + p - 1) / p * p;
      // Shared with Sample, which puts the beep on this frame grid. It keeps its PAL default until
      // a stream starts.
      S().frame_period = double(p) / 1e9;
      v.next = 0;
      v.bursts_done = 0;
    }
    return 0;
  case VIDIOC_STREAMOFF:
    v.streaming = false;
    // Buffers come back unfilled and must be queued again before the next stream can deliver.
    for (Buffer &b : v.buffers) b.queued = false;
    return 0;
  case VIDIOC_G_FREQUENCY:
    static_cast<v4l2_frequency *>(arg)->frequency = v.frequency;
    return 0;
  case VIDIOC_S_FREQUENCY:
    v.frequency = static_cast<v4l2_frequency *>(arg)->frequency;
    return 0;
  case VIDIOC_G_TUNER: {
    v4l2_tuner *t = static_cast<v4l2_tuner *>(arg);
    if (t->index != 0) return Fail(EINVAL);
    std::memset(t, 0, sizeof *t);
    std::snprintf(reinterpret_cast<char *>(t->name), sizeof t->name, "Television");
    t->type = V4L2_TUNER_ANALOG_TV;
    // Tuner frequencies are in units of 62.5 kHz, 16 to the MHz, so the range is 44 to 958 MHz.
    t->rangelow = 44 * 16;
    t->rangehigh = 958 * 16;
    t->signal = 0xffff;
    return 0;
  }
  case VIDIOC_G_CTRL:
  case VIDIOC_S_CTRL: {
    v4l2_control *c = static_cast<v4l2_control *>(arg);
    if (c->id != V4L2_CID_AUDIO_MUTE) return Fail(EINVAL);
    // Any nonzero value is stored as 1, and the stored value is what both requests report back.
    if (req == VIDIOC_S_CTRL) v.mute = c->value ? 1 : 0;
    c->value = v.mute;
    return 0;
  }
  default:
    return Fail(ENOTTY);
  }
}

// ------------------------------------------------------ Open Sound System

// The device captures whole fragments into a buffer of kBufferFragments of
// them (about 5.5 s: a loaded machine's pauses do not overrun it by chance).
// When the reader falls so far behind that the buffer is full, each new
// fragment throws away the oldest one, as OSS drivers do, and the byte
// counter of GETIPTR still counts everything that was captured.
const uint64_t kFragment = 1024; // sample frames: 4096 bytes of 16-bit stereo
const uint64_t kBufferFragments = 256;

// Counts whole fragments only: at 48000 Hz, 50 ms is 2400 sample frames, of which 2048 are
// reported. Dividing down to microseconds first keeps the product small.
uint64_t Captured(const Audio &a, int64_t now) {
  if (!a.started) return 0;
  const uint64_t due = uint64_t((now - a.start_ns) / 1000) * uint64_t(a.rate) / 1000000;
  return due / kFragment * kFragment;
}

// Gives the time the next fragment is complete, rounded up: at 48000 Hz the first ends 21333334 ns
// after the start. It means something only once capture has started. Callers test again after
// sleeping instead of relying on it.
int64_t NextFragmentNs(const Audio &a, int64_t now) {
  const uint64_t next = Captured(a, now) + kFragment;
  return a.start_ns + int64_t((next * 1000000000ull + uint64_t(a.rate) - 1) / uint64_t(a.rate));
}

// Brings the buffer up to now and says how many sample frames it holds.
uint64_t AudioAvailable(Audio &a, int64_t now) {
  const uint64_t captured = Captured(a, now);
  const uint64_t room = a.stall_room ? a.stall_room : kFragment * kBufferFragments;
  if (captured > a.given + room) {
    // The head moves to a fragment boundary: a fragment read in part goes
    // whole.
    const uint64_t head = captured - room;
    // Counted twice on purpose: the device's own count tells HoldForOverrun when to let go, and
    // the total outlives the descriptor for SoundLost.
    a.lost += head - a.given;
    S().sound_lost += head - a.given;
    a.given = head;
  }
  return captured - a.given;
}

// Format and channel requests are answered with 16-bit stereo whatever was asked, and the caller
// finds that in its argument. The rest of the sound code depends on it by counting 4 bytes per
// sample frame.
int DspIoctl(Audio &a, unsigned long req, void *arg) {
  int *v = static_cast<int *>(arg);
  switch (req) {
  case SNDCTL_DSP_SETFMT:
    if (*v != AFMT_QUERY) *v = AFMT_S16_LE;
    else *v = AFMT_S16_LE;
    return 0;
  case SNDCTL_DSP_CHANNELS:
    *v = 2;
    a.channels = 2;
    return 0;
  case SNDCTL_DSP_STEREO:
    *v = 1;
    a.channels = 2;
    return 0;
  case SNDCTL_DSP_SPEED:
    // Positions are derived from the elapsed time and the rate, so a new rate after the start
    // would renumber everything already captured.
    if (a.started) return Fail(EBUSY);
    if (*v < 8000 || *v > 96000) *v = 48000;
    a.rate = *v;
    return 0;
  case SNDCTL_DSP_GETBLKSIZE:
    *v = int(kFragment * 4);
    return 0;
  case SNDCTL_DSP_GETISPACE: {
    audio_buf_info *b = static_cast<audio_buf_info *>(arg);
    const uint64_t held = AudioAvailable(a, NowNs());
    b->fragments = int(held / kFragment);
    b->fragstotal = int(kBufferFragments);
    b->fragsize = int(kFragment * 4);
    b->bytes = int(held * 4);
    return 0;
  }
  case SNDCTL_DSP_GETIPTR: {
    count_info *c = static_cast<count_info *>(arg);
    const int64_t now = NowNs();
    // Called for its effect alone: it applies any overrun that is due, so the loss is recorded
    // even if nobody reads.
    AudioAvailable(a, now);
    const uint64_t captured = Captured(a, now);
    // The byte count wraps as the OSS emulation's does, below 2^31.
    c->bytes = int((captured * 4) & 0x7fffffffu);
    // Fragments completed since the previous request, which is why the running count is stored
    // right after.
    c->blocks = int(captured / kFragment - a.blocks);
    a.blocks = captured / kFragment;
    // The write position in bytes inside the ring, going back to 0 after 262144 sample frames.
    c->ptr = int((captured % (kFragment * kBufferFragments)) * 4);
    return 0;
  }
  default:
    return Fail(EINVAL);
  }
}

// A forced overrun: once its instant has come, the caller is held (as a
// reader the scheduler left waiting) until the device has thrown away the
// fragments asked for. The buffer counts as full from the start of the hold,
// so that the hold lasts about as long as the sound it loses.
void HoldForOverrun(int fd) {
  // Looks the descriptor up again on each turn, because the lock is released during the sleep and
  // another thread may close it meanwhile.
  for (;;) {
    int64_t wake;
    {
      std::lock_guard<std::mutex> g(S().lock);
      auto it = S().nodes.find(fd);
      // Returns at once for anything but a started sound device, so Poll can call this for all its
      // descriptors.
      if (it == S().nodes.end() || it->second.kind != kDsp || !it->second.audio.started) return;
      Audio &a = it->second.audio;
      const int64_t now = NowNs();
      const uint64_t held = AudioAvailable(a, now);
      // Zero means no hold is in progress. A hold begun by one call is picked up, not restarted,
      // by another that comes in during it.
      if (!a.stall_until_lost) {
        if (a.next_overrun >= S().overruns.size()) return;
        const State::Overrun &o = S().overruns[a.next_overrun];
        if (WorldSeconds(now) < o.at) return;
        if (!o.fragments) {
          ++a.next_overrun;
          return;
        }
        // The target is absolute: with 2048 already lost and 3 fragments asked for, the hold ends
        // when lost reaches 5120.
        a.stall_until_lost = a.lost + o.fragments * kFragment;
        // The room is what is held now, rounded up to whole fragments and at least one: 1500
        // becomes 2048. The rounding keeps the head on a fragment boundary.
        a.stall_room = std::max((held + kFragment - 1) / kFragment, uint64_t(1)) * kFragment;
      }
      if (a.lost >= a.stall_until_lost) {
        // Clearing the room gives the buffer its full size again, and stepping the index keeps
        // this entry from firing a second time on this descriptor.
        a.stall_until_lost = 0;
        a.stall_room = 0;
        ++a.next_overrun;
        return;
      }
      wake = NextFragmentNs(a, now) - now;
    }
    SleepNs(wake);
  }
}

} // namespace

// Returns 1 when the path is simulated and the descriptor registered, 0 when the path is not one
// of these devices, and -1 with errno set when it is but cannot be opened. The caller supplies the
// descriptor number.
int Open(const char *path, int fd) {
  if (!path) return 0;
  Kind k;
  if (!std::strcmp(path, "/dev/video0") || !std::strcmp(path, "/dev/video")) k = kVideo;
  else if (!std::strcmp(path, "/dev/dsp") || !std::strcmp(path, "/dev/dsp0")) k = kDsp;
  else if (!std::strcmp(path, "/dev/mixer") || !std::strcmp(path, "/dev/mixer0")) k = kMixer;
  else return 0;
  if (k == kDsp && std::getenv("BRASTEL_SIM_NO_DSP")) {
    errno = ENOENT;
    return -1;
  }
  std::lock_guard<std::mutex> g(S().lock);
  Configure();
  if (Bad()) {
    errno = EIO;
    return -1;
  }
  Node n;
  n.kind = k;
  S().nodes[fd] = n;
  return 1;
}

bool Handles(int fd) {
  std::lock_guard<std::mutex> g(S().lock);
  return S().nodes.count(fd) != 0;
}

// Frees the frame memory along with the node, so addresses returned by Mmap must not be used
// afterwards.
int Close(int fd) {
  std::lock_guard<std::mutex> g(S().lock);
  auto it = S().nodes.find(fd);
  if (it == S().nodes.end()) return Fail(EBADF);
  for (Buffer &b : it->second.video.buffers) std::free(b.mem);
  S().nodes.erase(it);
  return 0;
}

// The lock is held for the whole request, including the drawing of a picture by DQBUF, so requests
// on all descriptors run one at a time.
int Ioctl(int fd, unsigned long request, void *arg) {
  std::lock_guard<std::mutex> g(S().lock);
  auto it = S().nodes.find(fd);
  if (it == S().nodes.end()) return Fail(EBADF);
  if (!arg) return Fail(EFAULT);
  Node &n = it->second;
  if (n.kind == kVideo) return VideoIoctl(n.video, request, arg);
  if (n.kind == kDsp) return DspIoctl(n.audio, request, arg);
  // Mixer: every level reads back as it was written, 75% by default.
  if (_IOC_DIR(request) & _IOC_READ) *static_cast<int *>(arg) = 0x4b4b;
  return 0;
}

ssize_t Read(int fd, void *buf, size_t len) {
  HoldForOverrun(fd);
  int64_t wait = 0;
  for (;;) {
    // Sleeps before taking the lock, so other calls can go on meanwhile; the first turn has
    // nothing to wait for.
    SleepNs(wait);
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().nodes.find(fd);
    if (it == S().nodes.end()) return Fail(EBADF);
    if (it->second.kind != kDsp) return Fail(EINVAL);
    Audio &a = it->second.audio;
    const int64_t now = NowNs();
    // Capture starts at the first read, so that read waits for a fragment to build up.
    if (!a.started) {
      a.started = true;
      a.start_ns = now;
      a.given = 0;
    }
    const uint64_t want = len / 4;
    if (!want) return 0;
    const uint64_t avail = AudioAvailable(a, now);
    // Waits for the request or one fragment, whichever is smaller, then returns what is there. A
    // request for 16384 bytes with 1024 sample frames available returns 4096 bytes, so callers
    // must expect short reads.
    const uint64_t need = std::min(want, kFragment);
    if (avail < need) {
      wait = NextFragmentNs(a, now) - now;
      continue;
    }
    const uint64_t n = std::min(avail, want);
    int16_t *out = static_cast<int16_t *>(buf);
    // Samples are computed from their absolute position, so consecutive reads join without a seam
    // however they are split.
    for (uint64_t i = 0; i < n; ++i) Sample(a, a.given + i, out + 2 * i);
    a.given += n;
    return ssize_t(n * 4);
  }
}

int Poll(struct pollfd *fds, nfds_t n, int timeout) {
  for (nfds_t i = 0; i < n; ++i) HoldForOverrun(fds[i].fd);
  // A negative timeout waits without limit; a timeout of 0 makes one pass and returns.
  const int64_t deadline = timeout < 0 ? INT64_MAX : NowNs() + int64_t(timeout) * 1000000;
  for (;;) {
    int ready = 0;
    int64_t next = INT64_MAX;
    {
      std::lock_guard<std::mutex> g(S().lock);
      const int64_t now = NowNs();
      for (nfds_t i = 0; i < n; ++i) {
        fds[i].revents = 0;
        auto it = S().nodes.find(fds[i].fd);
        if (it == S().nodes.end()) {
          // A descriptor not in the table counts as ready with an error, so the call returns at
          // once; real descriptors cannot be waited for here.
          fds[i].revents = POLLNVAL;
          ++ready;
          continue;
        }
        Node &node = it->second;
        if (node.kind == kVideo) {
          LoseBursts(node.video);
          // Masked by the requested events, so a ready device whose caller did not ask for input
          // does not end the wait.
          if (FrameReady(node.video, now)) fds[i].revents = fds[i].events & POLLIN;
          else if (node.video.streaming) next = std::min(next, node.video.DueNs(node.video.next));
        } else if (node.kind == kDsp) {
          // Sound flows once reading has begun; before that poll says it
          // is readable so the first read starts the capture.
          if (!node.audio.started || AudioAvailable(node.audio, now) >= kFragment)
            fds[i].revents = fds[i].events & POLLIN;
          else
            next = std::min(next, NextFragmentNs(node.audio, now));
        } else {
          fds[i].revents = fds[i].events & (POLLIN | POLLOUT);
        }
        if (fds[i].revents) ++ready;
      }
    }
    const int64_t now = NowNs();
    if (ready || now >= deadline) return ready;
    // Sleeps until the nearest expected event or the deadline, but at most 50 ms, so that a buffer
    // queued or a stream started by another thread in the meantime is noticed.
    SleepNs(std::min(std::min(next, deadline) - now, int64_t(50000000)));
  }
}

void *Mmap(size_t len, int fd, off_t offset) {
  std::lock_guard<std::mutex> g(S().lock);
  auto it = S().nodes.find(fd);
  if (it == S().nodes.end() || it->second.kind != kVideo) {
    errno = EINVAL;
    return reinterpret_cast<void *>(-1);
  }
  // Undoes the offset made by the buffer ioctls: 0x200000 is buffer 2. Offsets that are not an
  // exact multiple are refused below.
  const uint32_t idx = uint32_t(offset) / 0x100000u;
  Video &v = it->second.video;
  if (uint32_t(offset) % 0x100000u || idx >= v.buffers.size() || len > v.buffers[idx].length) {
    errno = EINVAL;
    return reinterpret_cast<void *>(-1);
  }
  // No mapping is made; the caller gets the buffer's own memory, so frames drawn later appear in
  // it directly.
  return v.buffers[idx].mem;
}

// Returns 1 when the address is the start of one of the buffers and 0 otherwise. Nothing is
// released, since the memory belongs to the device until REQBUFS or Close.
int Munmap(void *addr, size_t len) {
  std::lock_guard<std::mutex> g(S().lock);
  for (auto &kv : S().nodes)
    for (Buffer &b : kv.second.video.buffers)
      if (b.mem == addr) return 1;
  return 0;
}

namespace {
// A test by prefix that touches no state and needs no lock. It is wider than Open, which compares
// whole names: "/dev/video1" passes here, yet Open returns 0 for it.
bool Claims(const char *p) {
  return !std::strncmp(p, "/dev/video", 10) || !std::strncmp(p, "/dev/dsp", 8) ||
         !std::strncmp(p, "/dev/mixer", 10);
}
} // namespace

const simio::Backend &Backend() {
  // Filled by position, so the order must follow the fields of the structure. The lambdas only
  // drop arguments that Open and Mmap do not take.
  static const simio::Backend b{
      Claims, [](const char *p, int, int fd) { return Open(p, fd); }, Handles, Close, Ioctl, Read, Poll,
      [](void *, size_t len, int, int, int fd, off_t off) { return Mmap(len, fd, off); }, Munmap};
  return b;
}

// A total over all video devices that closing does not reset. It covers both the bursts asked for
// and frames that found no queued buffer, the latter counted when a later frame is dequeued.
unsigned FramesDropped() {
  std::lock_guard<std::mutex> g(S().lock);
  return S().dropped;
}

// Includes forced and natural overruns. Losses are noticed when a call examines the buffer, so
// sound overrun since the last such call is not in the figure yet.
uint64_t SoundLost() {
  std::lock_guard<std::mutex> g(S().lock);
  return S().sound_lost;
}

} // namespace capsim
