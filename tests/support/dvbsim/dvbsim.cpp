/*
 * Simulates digital TV receiver nodes, a Twinhan device family and a transport-stream capture node
 * by playing recorded .ts files in a loop. Open ties a descriptor allocated by the caller to a
 * node, and the other entry points look that node up by descriptor. Tuning picks a recording by
 * frequency; DVR and capture reads then get as many bytes as the steady clock and the recording's
 * own rate say are due. All state sits in one object behind one recursive mutex, which is released
 * between tries whenever a call waits. The DVR node delivers nothing until the frontend is locked
 * and a demux filter taps the whole stream.
 */
#include "dvbsim.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/ioctl.h>
#include <linux/dvb/dmx.h>
#include <linux/dvb/frontend.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <map>
#include <mutex>
#include <thread>

namespace dvbsim {
namespace {
using Clock = std::chrono::steady_clock;

// One recording. LoadLocked stores it trimmed to whole 188-byte packets and never empty, so taking
// a position modulo its size cannot divide by zero.
struct Fixture {
  std::vector<uint8_t> ts;
  double rate = 0; // bytes per second
};

enum Kind { kFrontend, kDemux, kDvr, kTwinTuner, kTwinDemux, kTwinSI, kTSVideo };

// One capture buffer of the transport-stream node.
struct CapBuffer {
  // Allocated by VIDIOC_REQBUFS and owned by the node until Release, which frees it or, if it is
  // still mapped, hands it to State::orphans.
  uint8_t *mem = nullptr;
  int maps = 0;
  // Never both true: queueing sets queued and clears done, a dequeue does the reverse, and
  // stream-off clears both.
  bool queued = false, done = false;
  uint32_t bytesused = 0, sequence = 0;
};
// A buffer holds this many whole packets; its length is a 64 KB page run,
// so the bytes used stay below it as a real device's do.
constexpr uint32_t kCapPackets = 348, kCapLength = 65536;

// What one open descriptor remembers, from Open to Close. The DVR, the Twinhan demux and the
// capture node share dvrPos as their place in the recording, while a section filter keeps its own
// cursor.
struct Node {
  Kind kind;
  // demux
  int pid = -1;
  // The DMX_OUT_ value of the last filter set; -1 before that matches none of them, so an
  // unconfigured demux refuses reads.
  int output = -1;
  bool started = false;
  // Grows without wrapping and is reduced modulo the packet count at use. A new filter does not
  // rewind it.
  size_t cursor = 0; // packet index in the fixture
  std::vector<uint8_t> pending;
  // dvr
  Clock::time_point start;
  // Bytes since start that were delivered or skipped. The difference between this and the bytes
  // due by the clock is the reader's backlog.
  uint64_t served = 0;
  size_t dvrPos = 0;
  bool overflow = false;
  // transport-stream capture
  bool writable = false, streaming = false;
  std::vector<CapBuffer> buffers;
  std::vector<uint32_t> order; // queued buffers, oldest first
  uint32_t sequence = 0;
};

struct State {
  std::recursive_mutex m; // the interposer's close of a fixture file comes back in
  std::string dir;
  bool loaded = false;
  std::map<uint32_t, Fixture> fixtures; // by Hz
  std::map<int, Node> nodes;
  // Multiplies the bytes due by the clock: at 2 a recording plays in half its time.
  double speed = 1;
  int feType = FE_OFDM;
  uint32_t tunedHz = 0;
  bool locked = false;
  bool tsTap = false; // a 0x2000 TS_TAP filter is running
  Stats stats;
  bool tsVideo = false;
  uint16_t snr = 200;
  // Buffers whose node has let go of them while the program still had them mapped; Munmap frees
  // them.
  std::vector<uint8_t *> orphans;
  // twinhan
  bool twinhan = false;
  bool twinStall = false;
  // By kHz, unlike fixtures, which go by Hz. The mere presence of a key makes the Twinhan tuner
  // report a signal.
  std::map<uint32_t, std::vector<TwinhanProgram>> twinPrograms;
  // How many more program-list requests for that kHz get the placeholder answer; 0 means the
  // tables count as gathered.
  std::map<uint32_t, int> twinEmpty;
  uint32_t twinTunedKHz = 0;
  TwinhanLog twinLog;
};

// Built on first use, so it is ready however early a call arrives. It takes no lock: callers hold
// m before touching the fields.
State &S() {
  static State s;
  return s;
}

// Estimates the playing rate in bytes per second. If the first PCR sits at byte 0 and reads 10 s,
// and the last sits at byte 7520000 and reads 20 s, the rate is 752000.
double PcrRate(const std::vector<uint8_t> &ts) {
  // Bytes between the first and the last PCR of the first PID that has one.
  int pcrPid = -1;
  double t0 = -1, t1 = -1;
  size_t p0 = 0, p1 = 0;
  for (size_t p = 0; p + 188 <= ts.size(); p += 188) {
    const uint8_t *k = &ts[p];
    // A PCR needs an adaptation field of at least 7 bytes, one for the flags and six for the
    // clock, so the length is tested before the flags byte is trusted to announce one.
    if (k[0] != 0x47 || !(k[3] & 0x20) || k[4] < 7 || !(k[5] & 0x10)) continue;
    const int pid = ((k[1] & 0x1f) << 8) | k[2];
    if (pcrPid < 0) pcrPid = pid;
    if (pid != pcrPid) continue;
    // The 33-bit base counts at 90 kHz. The finer extension is ignored, as it adds less than one
    // such tick.
    const uint64_t base = (uint64_t(k[6]) << 25) | (uint64_t(k[7]) << 17) | (uint64_t(k[8]) << 9) |
                          (uint64_t(k[9]) << 1) | (k[10] >> 7);
    const double t = double(base) / 90000.0;
    if (t0 < 0) t0 = t, p0 = p;
    t1 = t, p1 = p;
  }
  // A span of 0.1 s or less, as with a single PCR, is too short to measure, so the rate falls back
  // to 2 Mbit/s, which is 250000 bytes per second.
  if (t1 > t0 + 0.1) return double(p1 - p0) / (t1 - t0);
  return 2e6 / 8;
}

// Reads the recordings once; the caller holds the lock. A directory given through SetFixtureDir
// wins over the environment, and setting one again clears loaded so that the next use reads
// afresh.
void LoadLocked(State &s) {
  if (s.loaded) return;
  // Set before anything can fail, so a missing directory is not tried again at each open.
  s.loaded = true;
  if (s.dir.empty())
    if (const char *d = std::getenv("BRASTEL_DVBSIM_DIR")) s.dir = d;
  if (s.dir.empty()) return;
  DIR *d = opendir(s.dir.c_str());
  if (!d) return;
  while (dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n.size() < 4 || n.substr(n.size() - 3) != ".ts") continue;
    char *end = nullptr;
    const unsigned long khz = std::strtoul(n.c_str(), &end, 10);
    // The name must be a number in kHz followed directly by .ts: 506000.ts is stored under
    // 506000000 Hz, while 506000b.ts is passed over.
    if (!khz || std::string(end) != ".ts") continue;
    std::ifstream f(s.dir + "/" + n, std::ios::binary);
    Fixture fx;
    fx.ts.assign(std::istreambuf_iterator<char>(f), {});
    // Drops a cut-off last packet. Playback joins the end to the start, and a partial packet there
    // would shift all that follows off the 188-byte grid.
    fx.ts.resize(fx.ts.size() / 188 * 188);
    if (fx.ts.empty()) continue;
    fx.rate = PcrRate(fx.ts);
    s.fixtures[uint32_t(khz * 1000)] = std::move(fx);
  }
  closedir(d);
}

// The recording behind the current lock, or null. The pointer leads into the map, so it holds only
// while the mutex does. The lookup is repeated here because SetFixtureDir may have emptied the map
// since the tune.
const Fixture *Tuned(State &s) {
  if (!s.locked) return nullptr;
  auto it = s.fixtures.find(s.tunedHz);
  return it == s.fixtures.end() ? nullptr : &it->second;
}

// Payload bytes of the filtered PID, from the first packet that starts a
// unit, as many as the read asks for (several packets' payloads).
void FillSection(State &s, Node &n, size_t want) {
  const Fixture *fx = Tuned(s);
  if (!fx || n.pid < 0) return;
  const size_t packets = fx->ts.size() / 188;
  // Packets passed since the last match. A full round without one ends the search, so a PID absent
  // from the recording cannot loop forever.
  size_t scanned = 0;
  // Whole payloads are appended, so pending may overshoot. For 4096 bytes, 23 payloads of 184 give
  // 4232, and the 136 left over wait for the next read.
  while (n.pending.size() < want && scanned < packets) {
    const uint8_t *k = &fx->ts[(n.cursor % packets) * 188];
    ++n.cursor;
    ++scanned;
    const int pid = ((k[1] & 0x1f) << 8) | k[2];
    if (pid != n.pid || !(k[3] & 0x10)) continue;
    const bool pusi = k[1] & 0x40;
    if (n.pending.empty() && !pusi && n.started) {
      // Before the first unit start nothing is delivered.
      continue;
    }
    size_t off = 4;
    // The adaptation field takes its length byte plus the length it states: with k[4] = 7 the
    // payload starts at byte 12. A field that fills the packet leaves nothing to copy.
    if (k[3] & 0x20) off += 1 + k[4];
    if (off >= 188) continue;
    n.pending.insert(n.pending.end(), k + off, k + 188);
    scanned = 0;
  }
}

// The kernel's DVR buffer: a reader that falls further behind loses the
// oldest packets and is told so once with EOVERFLOW.
constexpr uint64_t kDvrBuffer = 188 * 10 * 1024;

// Total bytes due since the node was opened, to be compared with n.served. It also changes the
// node: too large a backlog moves the position on and raises overflow, whether Read or Poll asked.
// Time spent before tuning counts too, since the clock starts at the open.
uint64_t DvrAllowed(State &s, Node &n, const Fixture &fx) {
  const double secs = std::chrono::duration<double>(Clock::now() - n.start).count();
  // Rounded down to whole packets: one second at 250000 bytes per second gives 1329 packets, or
  // 249852 bytes.
  const uint64_t bytes = uint64_t(secs * fx.rate * s.speed) / 188 * 188;
  // With 20480 packets outstanding against a buffer of 10240, 15360 are skipped and 5120 stay
  // readable. Rounding the skip up to a whole packet keeps the position on a packet start.
  if (bytes > n.served + kDvrBuffer) {
    // The kernel's ring keeps the newest part; half of it is kept here.
    const uint64_t skip = (bytes - n.served - kDvrBuffer / 2 + 187) / 188 * 188;
    n.dvrPos = size_t((n.dvrPos + skip) % fx.ts.size());
    n.served += skip;
    n.overflow = true;
  }
  return bytes;
}
} // namespace

// Forgets the loaded recordings; the next Open or FixtureBytes reads the new directory. Nodes
// already open stay open.
void SetFixtureDir(const std::string &dir) {
  State &s = S();
  std::lock_guard<std::recursive_mutex> g(s.m);
  s.dir = dir;
  s.loaded = false;
  s.fixtures.clear();
}
// Zero or a negative factor means normal speed. The factor applies to the whole time since a
// node's start, so a change in mid-stream shifts the bytes due at once: after 10 s, going from 1
// to 2 makes another 10 s of data due.
void SetSpeed(double f) {
  std::lock_guard<std::recursive_mutex> g(S().m);
  S().speed = f > 0 ? f : 1;
}
void SetFrontendType(int t) {
  std::lock_guard<std::recursive_mutex> g(S().m);
  S().feType = t;
}
Stats GetStats() {
  std::lock_guard<std::recursive_mutex> g(S().m);
  return S().stats;
}
// Clears the counters and puts the settings back to their defaults, but keeps the open nodes, the
// directory and the loaded recordings.
void Reset() {
  State &s = S();
  std::lock_guard<std::recursive_mutex> g(s.m);
  s.stats = Stats();
  s.speed = 1;
  s.feType = FE_OFDM;
  s.tunedHz = 0;
  s.locked = false;
  s.twinhan = false;
  s.twinStall = false;
  s.twinPrograms.clear();
  s.twinEmpty.clear();
  s.twinLog = TwinhanLog();
  s.tsVideo = false;
  s.snr = 200;
}

// A copy of the recording as it is played, without any cut-off last packet; empty if there is none
// for this frequency.
std::vector<uint8_t> FixtureBytes(uint32_t hz) {
  State &s = S();
  std::lock_guard<std::recursive_mutex> g(s.m);
  LoadLocked(s);
  auto it = s.fixtures.find(hz);
  return it == s.fixtures.end() ? std::vector<uint8_t>() : it->second.ts;
}

// Returns 1 when fd now stands for the node, 0 when the path is not simulated and should go to the
// system, and -1 with errno set when the node counts as absent.
int Open(const char *path, int flags, int fd) {
  if (!path) return 0;
  State &s = S();
  std::lock_guard<std::recursive_mutex> g(s.m);
  Kind k;
  if (!std::strcmp(path, "/dev/dvb/adapter0/frontend0")) k = kFrontend;
  else if (!std::strcmp(path, "/dev/dvb/adapter0/demux0")) k = kDemux;
  else if (!std::strcmp(path, "/dev/dvb/adapter0/dvr0")) k = kDvr;
  else if (!std::strcmp(path, "/dev/twinhan0")) k = kTwinTuner;
  else if (!std::strcmp(path, "/dev/twinhan_demux0")) k = kTwinDemux;
  else if (!std::strcmp(path, "/dev/twinhan_si0")) k = kTwinSI;
  else if (!std::strcmp(path, "/dev/video1")) k = kTSVideo;
  else return 0;
  LoadLocked(s);
  const bool twin = k == kTwinTuner || k == kTwinDemux || k == kTwinSI;
  // Must follow LoadLocked, which may take the directory from the environment. Twinhan nodes
  // depend on their switch alone, /dev/video1 on its switch and a directory, and the DVB nodes on
  // a directory alone.
  if (twin ? !s.twinhan : k == kTSVideo ? !s.tsVideo || s.dir.empty() : s.dir.empty()) {
    errno = ENOENT;
    return -1;
  }
  Node n;
  n.kind = k;
  // Kept for Mmap, which refuses a shared writable mapping on a read-only descriptor.
  n.writable = (flags & O_ACCMODE) != O_RDONLY;
  n.start = Clock::now();
  s.nodes[fd] = n;
  return 1;
}

bool Handles(int fd) {
  std::lock_guard<std::recursive_mutex> g(S().m);
  return S().nodes.count(fd) != 0;
}

// Buffers still mapped outlive their node, as the kernel's do; the others
// go now.
void Release(State &s, Node &n) {
  for (CapBuffer &b : n.buffers) {
    if (!b.mem) continue;
    // The program may still read through its mapping, so freeing here would leave it a dangling
    // pointer.
    if (b.maps > 0) s.orphans.push_back(b.mem);
    else std::free(b.mem);
    b.mem = nullptr;
  }
  n.buffers.clear();
}

int Close(int fd) {
  State &s = S();
  std::lock_guard<std::recursive_mutex> g(s.m);
  auto it = s.nodes.find(fd);
  if (it == s.nodes.end()) return -1;
  // The tap belongs to the demux descriptor, so closing it stops the DVR node's data as well.
  if (it->second.kind == kDemux && it->second.output == DMX_OUT_TS_TAP) s.tsTap = false;
  Release(s, it->second);
  s.nodes.erase(it);
  return 0;
}

int TwinIoctl(State &s, Node &n, unsigned long req, void *arg);
int CapIoctl(State &s, Node &n, unsigned long req, void *arg);

// Tells Ioctl to try again. It differs from the 0 and -1 of a finished request and is never passed
// on to the program.
constexpr int kWait = -2;
int IoctlLocked(int fd, unsigned long req, void *arg);

int Ioctl(int fd, unsigned long req, void *arg) {
  // A dequeue blocks until a buffer is full, as on a descriptor opened
  // without O_NONBLOCK; a stream that never fills one ends in EIO.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    int r;
    {
      // Held for one try and released before the sleep, so another thread can tune, queue or close
      // meanwhile. Each try looks the descriptor up again, and one closed in between ends in
      // EBADF.
      std::lock_guard<std::recursive_mutex> g(S().m);
      r = IoctlLocked(fd, req, arg);
    }
    if (r != kWait) return r;
    if (Clock::now() >= deadline) {
      errno = EIO;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// One try at a request, with the mutex held by the caller. A request the node does not know ends
// in ENOTTY.
int IoctlLocked(int fd, unsigned long req, void *arg) {
  State &s = S();
  auto it = s.nodes.find(fd);
  if (it == s.nodes.end()) {
    errno = EBADF;
    return -1;
  }
  Node &n = it->second;
  if (n.kind == kTwinTuner || n.kind == kTwinDemux || n.kind == kTwinSI) return TwinIoctl(s, n, req, arg);
  if (n.kind == kTSVideo) return CapIoctl(s, n, req, arg);
  if (n.kind == kFrontend) {
    switch (req) {
    case FE_GET_INFO: {
      dvb_frontend_info *i = static_cast<dvb_frontend_info *>(arg);
      std::memset(i, 0, sizeof *i);
      std::strcpy(i->name, "brastel simulated DVB-T");
      i->type = fe_type_t(s.feType);
      i->frequency_min = 45000000;
      i->frequency_max = 870000000;
      i->caps = fe_caps_t(FE_CAN_INVERSION_AUTO | FE_CAN_FEC_AUTO | FE_CAN_QAM_AUTO |
                          FE_CAN_TRANSMISSION_MODE_AUTO | FE_CAN_GUARD_INTERVAL_AUTO);
      return 0;
    }
    case FE_SET_FRONTEND: {
      const dvb_frontend_parameters *p = static_cast<const dvb_frontend_parameters *>(arg);
      s.tunedHz = p->frequency;
      // Lock is immediate and needs the exact frequency: with 506000.ts present, 506000000 locks
      // and 506166000 does not. The call succeeds either way, and a failed tune shows in
      // FE_READ_STATUS.
      s.locked = s.fixtures.count(p->frequency) != 0;
      ++s.stats.tunes;
      if (s.locked) ++s.stats.lockedTunes;
      s.stats.tunedFrequencies.push_back(p->frequency);
      return 0;
    }
    case FE_READ_STATUS:
      *static_cast<fe_status_t *>(arg) =
          s.locked ? fe_status_t(FE_HAS_SIGNAL | FE_HAS_CARRIER | FE_HAS_VITERBI | FE_HAS_SYNC |
                                 FE_HAS_LOCK)
                   : fe_status_t(0);
      return 0;
    case FE_READ_BER: *static_cast<uint32_t *>(arg) = 0; return 0;
    case FE_READ_SNR:
      ++s.stats.snrReads;
      *static_cast<uint16_t *>(arg) = s.locked ? s.snr : 0;
      return 0;
    case FE_READ_SIGNAL_STRENGTH: *static_cast<uint16_t *>(arg) = s.locked ? 0xc000 : 0; return 0;
    }
    errno = ENOTTY;
    return -1;
  }
  if (n.kind == kDemux) {
    switch (req) {
    case DMX_SET_PES_FILTER: {
      const dmx_pes_filter_params *f = static_cast<const dmx_pes_filter_params *>(arg);
      // PIDs have 13 bits, so 0x1fff is the highest real one; 0x2000 is accepted as the request
      // for the whole stream.
      if (f->pid > 0x2000 || f->input != DMX_IN_FRONTEND) {
        errno = EINVAL;
        return -1;
      }
      // Ends the tap of the filter being replaced, and has to come before output is overwritten.
      if (n.output == DMX_OUT_TS_TAP) s.tsTap = false;
      n.pid = f->pid;
      n.output = f->output;
      // Bytes gathered for the former PID must not reach a reader of the new one.
      n.pending.clear();
      n.started = (f->flags & DMX_IMMEDIATE_START) != 0;
      if (n.output == DMX_OUT_TS_TAP && n.started) s.tsTap = n.pid == 0x2000;
      return 0;
    }
    case DMX_START:
      if (n.pid < 0) {
        errno = EINVAL;
        return -1;
      }
      n.started = true;
      if (n.output == DMX_OUT_TS_TAP) s.tsTap = n.pid == 0x2000;
      return 0;
    case DMX_STOP:
      n.started = false;
      n.pending.clear();
      if (n.output == DMX_OUT_TS_TAP) s.tsTap = false;
      return 0;
    }
    errno = ENOTTY;
    return -1;
  }
  errno = ENOTTY;
  return -1;
}

// Does not wait for data: with nothing to give it fails with EAGAIN, so a caller waits in Poll.
ssize_t Read(int fd, void *buf, size_t len) {
  State &s = S();
  std::lock_guard<std::recursive_mutex> g(s.m);
  auto it = s.nodes.find(fd);
  if (it == s.nodes.end()) {
    errno = EBADF;
    return -1;
  }
  Node &n = it->second;
  if (n.kind == kDemux) {
    if (!n.started || n.output != DMX_OUT_TAP) {
      errno = EAGAIN;
      return -1;
    }
    FillSection(s, n, len);
    if (n.pending.empty()) {
      errno = EAGAIN;
      return -1;
    }
    // What does not fit stays in pending and opens the next read.
    const size_t k = n.pending.size() < len ? n.pending.size() : len;
    std::memcpy(buf, n.pending.data(), k);
    n.pending.erase(n.pending.begin(), n.pending.begin() + long(k));
    ++s.stats.sectionReads;
    return ssize_t(k);
  }
  if (n.kind == kDvr) {
    const Fixture *fx = Tuned(s);
    if (!fx || !s.tsTap) {
      errno = EAGAIN;
      return -1;
    }
    const uint64_t allowed = DvrAllowed(s, n, *fx);
    // Tested after DvrAllowed, which may just have raised it. The skip is already done by then, so
    // the error is reported once and the next read goes on with the newer data.
    if (n.overflow) {
      n.overflow = false;
      errno = EOVERFLOW;
      return -1;
    }
    uint64_t k = allowed > n.served ? allowed - n.served : 0;
    // Hands out whole packets: a 4096-byte buffer gets 21 of them, 3948 bytes. One shorter than
    // 188 bytes comes to 0 and ends in EAGAIN.
    if (k > len) k = len / 188 * 188;
    if (k == 0) {
      errno = EAGAIN;
      return -1;
    }
    uint8_t *o = static_cast<uint8_t *>(buf);
    // Copies in runs, each up to the end of the recording, since one read may cross the loop
    // point, more than once if the recording is short.
    for (uint64_t done = 0; done < k;) {
      const size_t c = size_t(std::min<uint64_t>(k - done, fx->ts.size() - n.dvrPos));
      std::memcpy(o + done, fx->ts.data() + n.dvrPos, c);
      n.dvrPos = (n.dvrPos + c) % fx->ts.size();
      done += c;
    }
    n.served += k;
    s.stats.dvrBytes += k;
    return ssize_t(k);
  }
  if (n.kind == kTwinDemux) {
    if (s.twinStall) {
      errno = EAGAIN;
      return -1;
    }
    auto f = s.fixtures.find(s.twinTunedKHz * 1000);
    if (f == s.fixtures.end()) {
      errno = EAGAIN;
      return -1;
    }
    // Not paced by the clock: a read gets what fits, up to the end of the recording, and the next
    // one starts over at the beginning.
    const size_t k = std::min(len / 188 * 188, f->second.ts.size() - n.dvrPos);
    std::memcpy(buf, f->second.ts.data() + n.dvrPos, k);
    n.dvrPos = (n.dvrPos + k) % f->second.ts.size();
    return ssize_t(k);
  }
  errno = EINVAL;
  return -1;
}

int CapIoctl(State &s, Node &n, unsigned long req, void *arg) {
  switch (req) {
  case VIDIOC_QUERYCAP: {
    v4l2_capability *c = static_cast<v4l2_capability *>(arg);
    std::memset(c, 0, sizeof *c);
    std::strcpy(reinterpret_cast<char *>(c->driver), "brastel-ts");
    std::strcpy(reinterpret_cast<char *>(c->card), "brastel simulated hybrid TS");
    c->capabilities = c->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    return 0;
  }
  case VIDIOC_REQBUFS: {
    v4l2_requestbuffers *r = static_cast<v4l2_requestbuffers *>(arg);
    if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP || n.streaming) {
      errno = EINVAL;
      return -1;
    }
    // The old buffers go before the new ones are made, so a request for 0 just frees them. More
    // than 32 are cut to 32, and the number granted is written back.
    Release(s, n);
    n.buffers.assign(r->count > 32 ? 32 : r->count, CapBuffer());
    for (CapBuffer &b : n.buffers) b.mem = static_cast<uint8_t *>(std::aligned_alloc(4096, kCapLength));
    n.order.clear();
    r->count = uint32_t(n.buffers.size());
    return 0;
  }
  case VIDIOC_QUERYBUF:
  case VIDIOC_QBUF:
  case VIDIOC_DQBUF: {
    v4l2_buffer *b = static_cast<v4l2_buffer *>(arg);
    if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP ||
        (req != VIDIOC_DQBUF && b->index >= n.buffers.size())) {
      errno = EINVAL;
      return -1;
    }
    if (req == VIDIOC_QUERYBUF) {
      const CapBuffer &c = n.buffers[b->index];
      b->length = kCapLength;
      // The offset encodes the index, and Mmap divides it back: buffer 3 is at 196608.
      b->m.offset = b->index * kCapLength;
      b->bytesused = c.done ? c.bytesused : 0;
      b->flags = V4L2_BUF_FLAG_MAPPED | (c.queued ? V4L2_BUF_FLAG_QUEUED : 0) |
                 (c.done ? V4L2_BUF_FLAG_DONE : 0);
      return 0;
    }
    if (req == VIDIOC_QBUF) {
      CapBuffer &c = n.buffers[b->index];
      if (c.queued) {
        errno = EINVAL;
        return -1;
      }
      c.queued = true;
      c.done = false;
      n.order.push_back(b->index);
      return 0;
    }
    // With no buffer queued there is nothing to fill, so this fails at once rather than waiting
    // for the deadline.
    if (!n.streaming || n.order.empty()) {
      errno = EINVAL;
      return -1;
    }
    const Fixture *fx = Tuned(s);
    // Without a lock no data comes. Ioctl keeps trying, so a tune from another thread can still
    // end the wait before it turns into EIO.
    if (!fx) return kWait;
    const uint64_t step = uint64_t(kCapPackets) * 188;
    const double secs = std::chrono::duration<double>(Clock::now() - n.start).count();
    const uint64_t due = uint64_t(secs * fx->rate * s.speed) / 188 * 188;
    // A reader more than the queue behind loses the oldest packets, as the
    // device's buffers are overwritten.
    const uint64_t behind = step * n.buffers.size();
    // With 4 buffers the limit is 261696 bytes. A backlog of 300048 skips 38352, exactly 204
    // packets. The skip leaves no gap in the sequence numbers, which count the buffers delivered.
    if (due > n.served + behind) {
      const uint64_t skip = (due - n.served - behind) / 188 * 188;
      n.dvrPos = size_t((n.dvrPos + skip) % fx->ts.size());
      n.served += skip;
    }
    // A buffer is handed over full or not at all.
    if (due < n.served + step) return kWait;
    const uint32_t idx = n.order.front();
    n.order.erase(n.order.begin());
    CapBuffer &c = n.buffers[idx];
    for (uint64_t done = 0; done < step;) {
      const size_t k = size_t(std::min<uint64_t>(step - done, fx->ts.size() - n.dvrPos));
      std::memcpy(c.mem + done, fx->ts.data() + n.dvrPos, k);
      n.dvrPos = (n.dvrPos + k) % fx->ts.size();
      done += k;
    }
    n.served += step;
    s.stats.tsVideoBytes += step;
    c.queued = false;
    c.done = true;
    c.bytesused = uint32_t(step);
    c.sequence = n.sequence++;
    b->index = idx;
    b->bytesused = c.bytesused;
    b->length = kCapLength;
    b->m.offset = idx * kCapLength;
    b->sequence = c.sequence;
    b->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_DONE;
    return 0;
  }
  case VIDIOC_STREAMON:
  case VIDIOC_STREAMOFF: {
    if (*static_cast<const int *>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE || n.buffers.empty()) {
      errno = EINVAL;
      return -1;
    }
    if (req == VIDIOC_STREAMON) {
      if (!n.streaming) {
        n.streaming = true;
        // Pacing starts here and not at the open, so set-up time does not count as backlog. A
        // second stream-on while streaming leaves the clock alone.
        n.start = Clock::now();
        n.served = 0;
        ++s.stats.streamOns;
      }
    } else {
      n.streaming = false;
      // All buffers leave the queue, so the program has to queue them again before it can dequeue
      // after a restart.
      n.order.clear();
      for (CapBuffer &c : n.buffers) c.queued = c.done = false;
      ++s.stats.streamOffs;
    }
    return 0;
  }
  }
  errno = ENOTTY;
  return -1;
}

// Hands out the buffer's own memory, so a repeated mapping of one buffer yields the same address.
// The count in maps is what keeps that memory alive past Close.
void *Mmap(void *, size_t len, int prot, int flags, int fd, off_t offset) {
  State &s = S();
  std::lock_guard<std::recursive_mutex> g(s.m);
  auto it = s.nodes.find(fd);
  if (it == s.nodes.end() || it->second.kind != kTSVideo) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  Node &n = it->second;
  // The kernel refuses a shared writable mapping of a read-only descriptor.
  if ((prot & PROT_WRITE) && (flags & MAP_SHARED) && !n.writable) {
    errno = EACCES;
    return MAP_FAILED;
  }
  const uint64_t idx = uint64_t(offset) / kCapLength;
  // The offset must be one that VIDIOC_QUERYBUF gave out. A length shorter than the buffer is
  // accepted.
  if (uint64_t(offset) % kCapLength || idx >= n.buffers.size() || len > kCapLength) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  ++s.stats.mapped;
  ++n.buffers[size_t(idx)].maps;
  return n.buffers[size_t(idx)].mem;
}

// Returns 1 when the address was one of these buffers, and 0 when it is not known here and belongs
// to the system.
int Munmap(void *addr, size_t) {
  State &s = S();
  std::lock_guard<std::recursive_mutex> g(s.m);
  for (auto &kv : s.nodes)
    for (CapBuffer &b : kv.second.buffers)
      if (b.mem && b.mem == addr && b.maps > 0) {
        // Kept for the node; freed with it or with its next request.
        --b.maps;
        return 1;
      }
  for (auto o = s.orphans.begin(); o != s.orphans.end(); ++o)
    if (*o == addr) {
      std::free(*o);
      s.orphans.erase(o);
      return 1;
    }
  return 0;
}

// Looks at the nodes every 200 microseconds until one is ready or the time is up. A negative
// timeout waits an hour at most, and 0 makes a single pass. Section filters and the DVR node are
// the kinds that can become readable here.
int Poll(struct pollfd *fds, nfds_t nf, int timeout) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout < 0 ? 3600000 : timeout);
  for (;;) {
    int ready = 0;
    {
      State &s = S();
      std::lock_guard<std::recursive_mutex> g(s.m);
      for (nfds_t i = 0; i < nf; ++i) {
        fds[i].revents = 0;
        auto it = s.nodes.find(fds[i].fd);
        if (it == s.nodes.end()) {
          fds[i].revents = POLLNVAL;
          ++ready;
          continue;
        }
        Node &n = it->second;
        bool r = false;
        if (n.kind == kDemux && n.started && n.output == DMX_OUT_TAP) {
          // Asking for one byte gathers at least one payload if there is any. It stays in pending
          // for the next Read, so polling loses nothing.
          FillSection(s, n, 1);
          r = !n.pending.empty();
        } else if (n.kind == kDvr) {
          const Fixture *fx = Tuned(s);
          // After an overflow half the buffer is still unread, so the node shows as readable and
          // the reader comes to collect EOVERFLOW.
          r = fx && s.tsTap && DvrAllowed(s, n, *fx) >= n.served + 188;
        }
        if (r && (fds[i].events & POLLIN)) {
          fds[i].revents = POLLIN;
          ++ready;
        }
      }
    }
    if (ready || Clock::now() >= deadline) return ready;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}
} // namespace dvbsim

namespace dvbsim {
namespace {
constexpr unsigned long kSetTuner = 0x40045100, kStartCapture = 0x4004510c, kSignal = 0xc0045121,
                        kCardType = 0x80045122, kReadEnable = 0x4004511e, kProgramList = 0x80045136,
                        kSIStatus = 0x80045133, kSIRequest = 0x40045134, kSIRead = 0x80045135;
// 1024 entries of 636 bytes, then a 4-byte count at offset 651264: 651268 bytes in all.
constexpr size_t kProgramInfo = 636, kProgramListSize = 1024 * kProgramInfo + 4;
} // namespace

// Answers the Twinhan nodes' requests with the mutex held by the caller. The argument's size
// follows from the request, up to the whole kProgramListSize for the program list.
int TwinIoctl(State &s, Node &n, unsigned long req, void *arg) {
  if (n.kind == kTwinTuner) {
    switch (req) {
    case kSetTuner: {
      const uint8_t *p = static_cast<const uint8_t *>(arg);
      // Keeps the full 64-byte record for the test to inspect; its first four bytes are the
      // frequency in kHz.
      s.twinLog.tuneRecords.emplace_back(p, p + 64);
      uint32_t khz;
      std::memcpy(&khz, p, 4);
      s.twinTunedKHz = khz;
      return 0;
    }
    case kStartCapture: return 0;
    case kSignal: {
      uint32_t *w = static_cast<uint32_t *>(arg);
      // Signal depends on a program list being set for this frequency, even an empty one, and not
      // on a recording. Data on the demux node needs the recording.
      const bool lock = s.twinPrograms.count(s.twinTunedKHz) != 0;
      w[0] = lock;
      w[1] = lock ? 80 : 0;
      w[2] = lock ? 90 : 0;
      return 0;
    }
    case kCardType: {
      uint8_t *p = static_cast<uint8_t *>(arg);
      std::memset(p, 0, 16);
      std::memcpy(p, "DST-T", 6);
      const uint32_t ts = 188;
      std::memcpy(p + 12, &ts, 4);
      return 0;
    }
    }
  } else if (n.kind == kTwinDemux && req == kReadEnable) {
    const uint8_t *p = static_cast<const uint8_t *>(arg);
    s.twinLog.readEnableRecords.emplace_back(p, p + 16);
    // Enabling reads rewinds to the start of the recording, so what follows is predictable.
    n.dvrPos = 0;
    return 0;
  } else if (n.kind == kTwinSI && (req == kSIStatus || req == kSIRequest || req == kSIRead)) {
    uint8_t *p = static_cast<uint8_t *>(arg);
    auto it = s.twinPrograms.find(s.twinTunedKHz);
    const bool have = it != s.twinPrograms.end();
    if (req == kSIRequest) {
      // Asking for the tables makes them count as gathered at once, which ends any placeholder
      // answers still due.
      if (have) s.twinEmpty[s.twinTunedKHz] = 0;
    } else {
      // Testing have first keeps the [] lookup from adding an entry for a frequency that was never
      // set up.
      const bool gathered = have && s.twinEmpty[s.twinTunedKHz] == 0;
      const uint32_t w = req == kSIStatus ? uint32_t(gathered)
                                          : gathered ? uint32_t(std::min<size_t>(it->second.size(), 1024)) : 0;
      std::memcpy(p, &w, 4);
    }
    // Logged after the answer is written: for a status or read request these four bytes are the
    // reply, for kSIRequest they are what the program passed in.
    s.twinLog.siRequests.emplace_back(req, std::vector<uint8_t>(p, p + 4));
    return 0;
  } else if (n.kind == kTwinSI && req == kProgramList) {
    uint8_t *p = static_cast<uint8_t *>(arg);
    ++s.twinLog.programListRequests;
    std::memset(p, 0, kProgramListSize);
    auto it = s.twinPrograms.find(s.twinTunedKHz);
    uint32_t count = 0;
    if (it != s.twinPrograms.end()) {
      // A reference, so each placeholder answer counts down: with 2 set, two requests get one
      // blank entry and the third gets the full list.
      int &empty = s.twinEmpty[s.twinTunedKHz];
      if (empty > 0) {
        // The driver has not gathered the tables yet: one entry, no video.
        --empty;
        count = 1;
      } else {
        for (const TwinhanProgram &pr : it->second) {
          if (count == 1024) break;
          std::memcpy(p + count * kProgramInfo, pr.raw, kProgramInfo);
          ++count;
        }
      }
    }
    std::memcpy(p + 1024 * kProgramInfo, &count, 4);
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

namespace {
// Wider than what Open serves: a claimed path that Open does not know gets 0 from it.
bool Claims(const char *p) {
  return !std::strncmp(p, "/dev/dvb/", 9) || !std::strncmp(p, "/dev/twinhan", 12) ||
         !std::strcmp(p, "/dev/video1");
}
} // namespace

const simio::Backend &Backend() {
  static const simio::Backend b{Claims, Open, Handles, Close, Ioctl, Read, Poll, Mmap, Munmap};
  return b;
}

// Looked at when the node is opened; a descriptor already open keeps working after it is switched
// off.
void EnableTSVideo(bool on) {
  std::lock_guard<std::recursive_mutex> g(S().m);
  S().tsVideo = on;
}
void SetSNR(uint16_t snr) {
  std::lock_guard<std::recursive_mutex> g(S().m);
  S().snr = snr;
}

void EnableTwinhan(bool on) {
  std::lock_guard<std::recursive_mutex> g(S().m);
  S().twinhan = on;
}
// Replaces the list for this frequency. The last argument is the number of placeholder answers to
// give first, unless kSIRequest cuts them short.
void SetTwinhanPrograms(uint32_t khz, const std::vector<TwinhanProgram> &programs, int empty) {
  std::lock_guard<std::recursive_mutex> g(S().m);
  S().twinPrograms[khz] = programs;
  S().twinEmpty[khz] = empty;
}
TwinhanLog GetTwinhanLog() {
  std::lock_guard<std::recursive_mutex> g(S().m);
  return S().twinLog;
}
// While set, reads of the Twinhan demux fail with EAGAIN; the position is kept, so they resume
// where they stopped.
void SetTwinhanStall(bool stall) {
  std::lock_guard<std::recursive_mutex> g(S().m);
  S().twinStall = stall;
}
} // namespace dvbsim
