// brastel-mux: multiplexes an MPEG video elementary stream and, optionally, an
// MPEG audio elementary stream into a program stream of the chosen type, the
// way the recording core drives the multiplexer. Inputs are read and fed in
// blocks; each stream is ended as soon as its input ends.
#include "LIBLINUX/windows.h"
#include "mpegsys/GEIdata.h"
#include "mpegsys/GEIfeeder.h"
#include "mpegsys/GEImux.h"
#include "mpegsys/GEImuxnav.h"
#include "mpegsys/GEIstream.h"
#include "mpegsys/GMIwriters.h"
#include "mpegsys/esprobe.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const size_t kProbeBytes = 1 << 20;  // looked at before feeding (and fed first)
const size_t kOutBuffer = 1 << 20;   // bytes gathered per write()
const uint32_t kStallMs = 30000;     // no output for this long: the run failed

void Usage(FILE *f) {
  std::fprintf(f,
               "usage: brastel-mux -v IN.m2v [-a IN.mpa] [-t 0|1|2|3|4] [--variable-packs] [-q] "
               "-o OUT.mpg\n"
               "  -v, -a  MPEG video and MPEG audio elementary streams ('-' for standard input)\n"
               "  -o      the program stream ('-' for standard output)\n"
               "  -t      multiplexer type:\n"
               "          0 MPEG-1 system stream\n"
               "          1 MPEG-2 program stream (default)\n"
               "          2 VCD: MPEG-1 packs of 2324 bytes, one per 2352-byte sector\n"
               "          3 SVCD: MPEG-2 packs of 2324 bytes, one per 2352-byte sector\n"
               "          4 DVD-Video: 2048-byte packs, each video object unit headed by a\n"
               "            navigation pack; 48 kHz audio\n"
               "  --variable-packs  packs end where their data ends (not for type 4)\n"
               "  -q      no progress\n");
}

// The last stage: gathers packs and writes them in large blocks.
class CBufferedOut : public IGEIinput {
public:
  // base: where in fd the stream starts.
  CBufferedOut(int fd, uint64_t base) : fd_(fd), written_(base) {
    buf_.reserve(kOutBuffer);
    eos_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  }
  ~CBufferedOut() override {
    if (eos_) CloseHandle(eos_);
  }
  int32_t Input(CGEIdata *d) override {
    if (!d || !d->data) return -1;
    if (buf_.size() + d->length > kOutBuffer) Flush();
    // After a failed write nothing more is kept: the file ends with the
    // last whole pack that reached it.
    if (failed.load()) return 0;
    buf_.insert(buf_.end(), d->data, d->data + d->length);
    ends_.push_back(buf_.size());
    bytes += d->length;
    ++packs;
    if (d->flags & GEI_F_PACKET) {
      if ((d->stream_id & 0xF0) == 0xE0) ++video_packs;
      if ((d->stream_id & 0xE0) == 0xC0) ++audio_packs;
    }
    return 0;
  }
  int32_t Control(CGEIcontrol *c) override {
    if (c && (c->code & GEI_CTRL_EOS)) {
      Flush();
      SetEvent(eos_);
    }
    return 0;
  }
  // Writes what is gathered; false once a write has failed. A write that
  // fails part-way (a full disk) leaves a file cut back to its last whole
  // pack, so that what was written is a valid stream.
  bool Flush() {
    size_t off = 0;
    while (off < buf_.size() && !failed.load()) {
      ssize_t w = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error = w < 0 ? errno : ENOSPC;
        failed = true;
        break;
      }
      off += size_t(w);
    }
    if (failed.load() && off > 0) {
      size_t whole = 0;
      for (size_t e : ends_)
        if (e <= off) whole = e;
      if (whole < off && ::ftruncate(fd_, off_t(written_ + whole)) == 0) off = whole;
    }
    written_ += off;
    buf_.clear();
    ends_.clear();
    return !failed.load();
  }
  HANDLE EosEvent() const { return eos_; }

  std::atomic<uint64_t> bytes{0}, packs{0}, video_packs{0}, audio_packs{0};
  std::atomic<bool> failed{false};
  int error = 0;

private:
  int fd_;
  std::vector<uint8_t> buf_;
  std::vector<size_t> ends_; // where each gathered pack ends
  uint64_t written_;         // where the next byte lands in the file
  HANDLE eos_ = nullptr;
};

// Notes where each navigation pack lands in the output, so that the end time
// of the video, known only at the end, can be written into all of them.
class CNavTap : public IGEIinput {
public:
  explicit CNavTap(const CBufferedOut *out) : out_(out) {}
  int32_t Input(CGEIdata *) override {
    offsets.push_back(out_->bytes.load());
    return 0;
  }
  int32_t Control(CGEIcontrol *) override { return 0; }
  std::vector<uint64_t> offsets;

private:
  const CBufferedOut *out_;
};

// vob_v_e_ptm of every navigation pack (DSI byte 48 of the pack's DSI at
// byte 1031), the stream starting at base in fd; false when it cannot be
// written in place.
bool PatchVideoEnd(int fd, uint64_t base, const std::vector<uint64_t> &offsets, uint64_t end) {
  const uint8_t v[4] = {uint8_t(end >> 24), uint8_t(end >> 16), uint8_t(end >> 8), uint8_t(end)};
  for (uint64_t o : offsets)
    if (::pwrite(fd, v, 4, off_t(base + o + 1031 + 48)) != 4) return false;
  return true;
}

// Where the output can be written in place: a regular file not opened for
// appending (standard output redirected to a file counts), with the offset
// at which the stream starts.
bool InPlace(int fd, uint64_t *base) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || (fl & O_APPEND)) return false; // pwrite would append
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return false;
  *base = uint64_t(at);
  return true;
}

// A DVD-Video stream for an output that cannot be written in place (a pipe)
// goes to an unlinked temporary file first: the end of the video, which
// every navigation pack carries, is known only at the end. Memory stays
// that of the buffered writer; the file takes the stream's size on disk.
int MakeSpill(std::string *why) {
  const char *dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/brastel-mux-XXXXXX";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    *why = "cannot create a temporary file in " + std::string(dir && *dir ? dir : "/tmp") + ": " +
           std::strerror(errno);
    return -1;
  }
  ::unlink(name.data());
  return fd;
}

// Copies the spilled stream to the real output; false (errno set) on a
// failed read or write.
bool CopyOut(int from, int to) {
  std::vector<uint8_t> buf(kOutBuffer);
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(from, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    at += n;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(to, buf.data() + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = ENOSPC;
        return false;
      }
      off += w;
    }
  }
}

int OpenIn(const std::string &path) {
  if (path == "-") return 0;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) std::fprintf(stderr, "Error: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
  return fd;
}

// Reads the start of an input; false (with a message) when it cannot be read.
bool ReadStart(int fd, const std::string &path, std::vector<uint8_t> *out) {
  out->resize(kProbeBytes);
  long n = ReadFull(fd, out->data(), out->size());
  if (n < 0) {
    std::fprintf(stderr, "Error: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  out->resize(size_t(n));
  return true;
}

} // namespace

int main(int argc, char **argv) {
  std::string vpath, apath, opath;
  int type = 1;
  bool variable = false, quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](const char *what) -> const char * {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "Error: %s needs a value\n", what);
        Usage(stderr);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-v") vpath = next("-v");
    else if (a == "-a") apath = next("-a");
    else if (a == "-o") opath = next("-o");
    else if (a == "-t") {
      const char *v = next("-t");
      char *e = nullptr;
      long t = std::strtol(v, &e, 10);
      if (!*v || *e || t < 0 || t > 4) {
        std::fprintf(stderr, "Error: bad type '%s' (0 to 4)\n", v);
        Usage(stderr);
        return 2;
      }
      type = int(t);
    } else if (a == "--variable-packs") variable = true;
    else if (a == "-q") quiet = true;
    else if (a == "-h" || a == "--help") {
      Usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "Error: unknown argument '%s'\n", a.c_str());
      Usage(stderr);
      return 2;
    }
  }
  if (vpath.empty() || opath.empty()) {
    Usage(stderr);
    return 2;
  }
  if (vpath == "-" && apath == "-") {
    std::fprintf(stderr, "Error: only one input can be standard input\n");
    return 2;
  }
  if (variable && type == GMI_TYPE_DVD)
    std::fprintf(stderr, "Warning: DVD-Video packs are always 2048 bytes; --variable-packs ignored\n");

  // Look at the inputs before anything is written.
  int vfd = OpenIn(vpath);
  if (vfd < 0) return 1;
  std::vector<uint8_t> vstart, astart;
  if (!ReadStart(vfd, vpath, &vstart)) return 1;
  t_VideoProbe vp;
  EsKind vk = ClassifyEs(vstart.data(), vstart.size());
  if (vk == ES_EMPTY) {
    std::fprintf(stderr, "Error: the video input %s is empty\n", vpath.c_str());
    return 1;
  }
  if (vk != ES_MPEG_VIDEO || !ProbeVideoEs(vstart.data(), vstart.size(), &vp)) {
    if (vk == ES_UNKNOWN || vk == ES_MPEG_VIDEO)
      std::fprintf(stderr, "Error: no MPEG video in %s: it does not begin with a sequence header\n",
                   vpath.c_str());
    else
      std::fprintf(stderr, "Error: no MPEG video in %s: it is %s\n", vpath.c_str(), EsKindName(vk));
    return 1;
  }
  int afd = -1;
  t_AudioProbe ap;
  if (!apath.empty()) {
    afd = OpenIn(apath);
    if (afd < 0) return 1;
    if (!ReadStart(afd, apath, &astart)) return 1;
    EsKind ak = ClassifyEs(astart.data(), astart.size());
    if (ak == ES_EMPTY) {
      std::fprintf(stderr, "Error: the audio input %s is empty\n", apath.c_str());
      return 1;
    }
    if (!ProbeAudioEs(astart.data(), astart.size(), &ap)) {
      if (ak == ES_UNKNOWN || ak == ES_MPEG_AUDIO)
        std::fprintf(stderr, "Error: no MPEG audio in %s: it does not begin with MPEG-1 audio "
                     "frames\n", apath.c_str());
      else
        std::fprintf(stderr, "Error: no MPEG audio in %s: it is %s\n", apath.c_str(),
                     EsKindName(ak));
      return 1;
    }
  }
  std::string why = CheckInputsForType(type, vp, afd >= 0 ? &ap : nullptr);
  if (!why.empty()) {
    std::fprintf(stderr, "Error: %s\n", why.c_str());
    return 1;
  }

  int ofd = 1;
  if (opath != "-") {
    ofd = ::open(opath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (ofd < 0) {
      std::fprintf(stderr, "Error: cannot create %s: %s\n", opath.c_str(), std::strerror(errno));
      return 1;
    }
  }
  // Type 4 completes its navigation packs in place once the end is known:
  // in the output itself where it can be written there, else in a spill.
  uint64_t base = 0;
  int spill = -1;
  if (!InPlace(ofd, &base) && type == GMI_TYPE_DVD) {
    std::string why;
    spill = MakeSpill(&why);
    if (spill < 0) {
      std::fprintf(stderr, "Error: %s\n", why.c_str());
      return 1;
    }
  }
  const int wfd = spill >= 0 ? spill : ofd;
  CBufferedOut out(wfd, spill >= 0 ? 0 : base);
  // Type 4 heads every video object unit with a navigation pack.
  CGEImuxnav mux;
  if (mux.Open(&out) != 0) {
    std::fprintf(stderr, "Error: the multiplexer cannot start its thread\n");
    return 1;
  }
  // As a host that sets the type: the type brings its pack size; padding
  // packets and fixed-size packs.
  mux.SetParam(GEIMUX_PARAM_TYPE, type);
  mux.SetParam(GEIMUX_PARAM_SEARCH_RANGE, 2);
  mux.SetParam(GEIMUX_PARAM_PADDING_PACKETS, 1);
  mux.SetParam(GEIMUX_PARAM_FIXED_PACKS, variable ? 0 : 1);
  CNavTap tap(&out);
  if (type == GMI_TYPE_DVD)
    mux.SetParam(GEIMUX_PARAM_NAV_TAP, reinterpret_cast<intptr_t>(static_cast<IGEIinput *>(&tap)));

  t_StreamDesc vd = {0xE0, 0, 0, nullptr};
  t_StreamDesc ad = {0xC0, 0, 0, nullptr};
  int vi = mux.AddStream(&vd);
  int ai = afd >= 0 ? mux.AddStream(&ad) : -1;
  if (vi < 0 || (afd >= 0 && ai < 0)) {
    std::fprintf(stderr, "Error: cannot add the streams\n");
    return 1;
  }
  CGEIstream *vin = mux.GetStream(uint32_t(vi));
  CGEIstream *ain = ai >= 0 ? mux.GetStream(uint32_t(ai)) : nullptr;
  mux.Start();

  auto t0 = std::chrono::steady_clock::now();
  CGEIfeeder vfeed(vin, 65536);
  vfeed.SetPrefix(std::move(vstart));
  CGEIfeeder afeed(ain, 51200);
  if (ain) afeed.SetPrefix(std::move(astart));
  std::atomic<int> vres{0}, ares{0}, done{0};
  std::thread vt([&] {
    vres = vfeed.FeedFd(vfd);
    ++done;
  });
  std::thread at;
  if (ain)
    at = std::thread([&] {
      ares = afeed.FeedFd(afd);
      ++done;
    });
  const int feeders = ain ? 2 : 1;

  auto progress = [&](bool final) {
    if (quiet) return;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "\rbrastel-mux: %.1f MB in, %llu packs, %.1f MB out, %.1f s%s",
                 double(vfeed.Fed() + afeed.Fed()) / 1e6, (unsigned long long)out.packs.load(),
                 double(out.bytes.load()) / 1e6, secs, final ? "\n" : "");
  };
  int status = 0;
  bool ended = false;
  uint64_t last_bytes = 0;
  uint32_t still = 0;
  bool eos_sent = false;
  while (!ended) {
    ended = WaitForSingleObject(out.EosEvent(), 500) == WAIT_OBJECT_0;
    progress(false);
    if (done.load() == feeders && !eos_sent) {
      mux.SendEndOfStream();
      eos_sent = true;
    }
    if (ended) break;
    if (out.failed.load()) break; // no point reading more input
    if (out.bytes.load() != last_bytes) {
      last_bytes = out.bytes.load();
      still = 0;
    } else if ((still += 500) > kStallMs) {
      std::fprintf(stderr, "\nError: the multiplexer made nothing for %u s\n", kStallMs / 1000);
      status = 1;
      break;
    }
  }
  if (!ended) {
    // Stop the feeders: a closed stream refuses their input.
    mux.Close();
  }
  vt.join();
  if (at.joinable()) at.join();
  if (!out.failed.load() && (vres.load() != CGEIfeeder::kOk || ares.load() != CGEIfeeder::kOk)) {
    std::fprintf(stderr, "\nError: %s\n",
                 (vres.load() == CGEIfeeder::kReadError || ares.load() == CGEIfeeder::kReadError)
                     ? "an input could not be read"
                     : "a stream refused its input");
    status = 1;
  }
  if (mux.HadError()) status = 1;
  mux.Close();
  if (vfd > 0) ::close(vfd);
  if (afd > 0) ::close(afd);
  if (!out.Flush()) {
    std::fprintf(stderr, "\nError: writing %s failed: %s\n",
                 spill >= 0 ? "the temporary file" : opath.c_str(), std::strerror(out.error));
    status = 1;
  }
  if (ended && !out.failed && type == GMI_TYPE_DVD && !tap.offsets.empty() &&
      !PatchVideoEnd(wfd, spill >= 0 ? 0 : base, tap.offsets, mux.GetInfo().vob_v_e_ptm)) {
    std::fprintf(stderr, "\nError: writing %s failed: %s\n",
                 spill >= 0 ? "the temporary file" : opath.c_str(), std::strerror(errno));
    status = 1;
  }
  if (spill >= 0) {
    // Whatever reached the spill goes out, as it would have without it: a
    // stream cut at its last whole pack after a failure.
    if (!CopyOut(spill, ofd)) {
      std::fprintf(stderr, "\nError: writing %s failed: %s\n", opath.c_str(), std::strerror(errno));
      status = 1;
    }
    ::close(spill);
  }
  if (ofd > 1 && ::close(ofd) != 0) {
    std::fprintf(stderr, "\nError: writing %s failed: %s\n", opath.c_str(), std::strerror(errno));
    status = 1;
  }
  if (out.video_packs == 0) {
    std::fprintf(stderr, "\nError: no MPEG video found in %s\n", vpath.c_str());
    status = 1;
  }
  if (ain && out.audio_packs == 0) {
    std::fprintf(stderr, "\nError: no MPEG audio found in %s\n", apath.c_str());
    status = 1;
  }
  progress(true);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double in_mb = double(vfeed.Fed() + afeed.Fed()) / 1e6;
  if (!quiet)
    std::fprintf(stderr, "brastel-mux: %.2f MB in, %.2f MB out in %.3f s: %.1f MB/s\n", in_mb,
                 double(out.bytes.load()) / 1e6, secs, secs > 0 ? in_mb / secs : 0.0);
  return status;
}
