// brastel-record: a host of libbrastel.so. Opens the tuner, records through
// the KZB_ functions and writes what KZB_Record returns. Without a capture
// card (or with -v / -a / --simulate) it runs on the stand-in capture card and
// sound device, re-executing itself with the stand-in loaded.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kzb.h"

namespace {
// The signal handler writes this and the recording loop polls it. volatile sig_atomic_t is the
// type a handler may set portably, so the handler makes no library call itself and main does the
// stopping.
volatile std::sig_atomic_t g_interrupted = 0;
void OnSignal(int) { g_interrupted = 1; }

void Usage() {
  std::fprintf(stderr,
               "usage: brastel-record [-v IN.y4m] [-a IN.wav] [-t TYPE] [--seconds S] [-b KBITS]\n"
               "                      [--ntsc] [--simulate] [-q] -o OUT.mpg\n"
               "  -t  0 MPEG-1, 1 MPEG-2 program stream (default), 2 VCD, 3 SVCD, 4 DVD-Video\n"
               "  without -v/-a: the generated moving picture and 1 kHz tone; -o - writes to stdout\n");
}

// Checks that the text magic stands at byte offset at, and fills err only when it fails. Offset
// plus length must fit the 16-byte buffer: "WAVE" at 8 covers bytes 8 to 11.
bool StartsWith(const std::string &path, const char *magic, size_t at, std::string *err) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *err = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  char buf[16] = {};
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  const size_t m = std::strlen(magic);
  // The length test comes first, so a file too short to hold the magic fails before any bytes are
  // compared.
  if (n < at + m || std::memcmp(buf + at, magic, m) != 0) {
    *err = "not the expected format";
    return false;
  }
  return true;
}

// Looks at the header line alone. The leading space ties the match to the start of a field, and a
// file that cannot be opened or read counts as not NTSC.
bool Y4mIsNtsc(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char line[256] = {};
  const bool ok = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  return ok && (std::strstr(line, " F30000:1001") || std::strstr(line, " F30:1"));
}

// Prefixes the working directory without resolving "." or "..". An empty path stays empty, so an
// input that was not given is not turned into a directory name.
std::string Absolute(const std::string &p) {
  if (p.empty() || p[0] == '/') return p;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return p;
  return std::string(cwd) + "/" + p;
}

std::string SelfDir() {
  char buf[PATH_MAX];
  // readlink does not terminate its result, so one byte of the buffer is held back for the
  // terminator written below.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string s(buf);
  return s.substr(0, s.rfind('/'));
}

bool Exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// An existing file named by the environment variable wins, then the first hit relative to the
// tool's own directory. A tool in /usr/bin thus also looks in /usr/bin/../lib/brastel. An empty
// result means nothing was found.
std::string FindStandIn() {
  if (const char *e = std::getenv("BRASTEL_CAPSIM"))
    if (*e && Exists(e)) return e;
  const std::string d = SelfDir();
  for (const char *rel : {"/libbrastel-capsim.so", "/../lib/brastel/libbrastel-capsim.so",
                          "/../lib64/brastel/libbrastel-capsim.so",
                          "/../lib/x86_64-linux-gnu/brastel/libbrastel-capsim.so",
                          "/../lib/i386-linux-gnu/brastel/libbrastel-capsim.so"})
    if (Exists(d + rel)) return d + rel;
  return "";
}

int Number(const char *v, const char *what, long lo, long hi) {
  char *e = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would reject a
  // good number.
  errno = 0;
  long x = std::strtol(v, &e, 10);
  // An empty value, trailing text as in "12k", overflow and a value outside lo to hi all end the
  // program with status 2. The callers' ranges keep the cast to int lossless.
  if (!*v || *e || errno || x < lo || x > hi) {
    std::fprintf(stderr, "brastel-record: bad %s '%s' (%ld to %ld)\n", what, v, lo, hi);
    std::exit(2);
  }
  return int(x);
}
} // namespace

int main(int argc, char **argv) {
  std::string vin, ain, out;
  int type = 1, kbits = 0;
  double seconds = 10;
  bool ntsc = false, simulate = false, quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the value, so the loop does not read it as an option. A value that starts
    // with a dash is taken as it stands, which lets "-o -" through.
    auto next = [&]() -> const char * {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "brastel-record: %s needs a value\n", a.c_str());
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-v") vin = next();
    else if (a == "-a") ain = next();
    else if (a == "-o") out = next();
    else if (a == "-t") type = Number(next(), "type", 0, 4);
    else if (a == "-b") kbits = Number(next(), "bit rate", 64, 15000);
    else if (a == "--seconds") {
      const char *v = next();
      char *e = nullptr;
      seconds = std::strtod(v, &e);
      // Written as !(seconds > 0) so that NaN, which strtod accepts as text, is refused too. The
      // upper bound keeps the frame count within int: 86400 s at 25 frames/s is 2160000.
      if (!*v || *e || !(seconds > 0) || seconds > 86400) {
        std::fprintf(stderr, "brastel-record: bad --seconds '%s' (more than 0, at most 86400)\n", v);
        return 2;
      }
    } else if (a == "--ntsc") ntsc = true;
    else if (a == "--simulate") simulate = true;
    else if (a == "-q") quiet = true;
    else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else {
      std::fprintf(stderr, "brastel-record: unknown argument '%s'\n", a.c_str());
      Usage();
      return 2;
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "brastel-record: no output (-o)\n");
    Usage();
    return 2;
  }
  std::string err;
  if (!vin.empty() && !StartsWith(vin, "YUV4MPEG2", 0, &err)) {
    std::fprintf(stderr, "brastel-record: %s: %s (a 4:2:0 Y4M file is needed)\n", vin.c_str(), err.c_str());
    return 1;
  }
  if (!ain.empty() && (!StartsWith(ain, "RIFF", 0, &err) || !StartsWith(ain, "WAVE", 8, &err))) {
    std::fprintf(stderr, "brastel-record: %s: %s (a 16-bit PCM WAV file is needed)\n", ain.c_str(), err.c_str());
    return 1;
  }
  // The file can switch NTSC on but not off. This has to come before the country code and the
  // frame limit, which both follow the flag.
  if (!vin.empty() && Y4mIsNtsc(vin)) ntsc = true;

  // The stand-in serves the devices when asked to, when a file source is
  // given, or when no capture device exists.
  const bool need_stand_in = simulate || !vin.empty() || !ain.empty() || !Exists("/dev/video0");
  if (need_stand_in && !std::getenv("BRASTEL_CAPSIM_ACTIVE")) {
    const std::string so = FindStandIn();
    if (so.empty()) {
      std::fprintf(stderr, "brastel-record: no capture device, and the stand-in "
                           "libbrastel-capsim.so is not installed beside the tool\n");
      return 1;
    }
    std::string pre = so;
    if (const char *old = std::getenv("LD_PRELOAD"))
      if (*old) pre += std::string(":") + old;
    setenv("LD_PRELOAD", pre.c_str(), 1);
    setenv("BRASTEL_CAPSIM_ACTIVE", "1", 1);
    setenv("BRASTEL_SIM_VIDEO", Absolute(vin).c_str(), 1);
    setenv("BRASTEL_SIM_AUDIO", Absolute(ain).c_str(), 1);
    // A sanitizer run wants its own run-time first; the stand-in comes next.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    // Options already set are kept in front: "a=1" becomes "a=1:verify_asan_link_order=0".
    setenv("ASAN_OPTIONS", (asan.empty() ? "" : asan + ":").append("verify_asan_link_order=0").c_str(), 1);
    // execv returns only on failure. argv is passed on unchanged, so the second pass parses the
    // same command line.
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "brastel-record: cannot start with the stand-in: %s\n", std::strerror(errno));
    return 1;
  }

  // Opened after the re-execution point, so the first pass neither truncates the output nor hands
  // an open descriptor to the second.
  FILE *fo = out == "-" ? stdout : std::fopen(out.c_str(), "wb");
  if (!fo) {
    std::fprintf(stderr, "brastel-record: cannot create %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  if (KZB_OpenTuner(nullptr, KZB_MODE_TV) != 0) {
    std::fprintf(stderr, "brastel-record: no capture card could be opened\n");
    return 1;
  }
  KZB_SetCountryCode(ntsc ? 1 : 44);
  KZB_SetTVInputType(0);
  KZB_SelectChannel(0);
  int status = 0;
  // The tuner is already open here, so this early return has to close it first.
  if (KZB_Open() != 0) {
    std::fprintf(stderr, "brastel-record: the encoder cannot open\n");
    KZB_CloseTuner();
    return 1;
  }
  KZB_SetProperty(KZB_PROP_MUX_TYPE, type);
  // Frame rate code 4 is 30000/1001, the same rate that fps uses below to turn seconds into
  // frames.
  if (ntsc) KZB_SetProperty(KZB_PROP_FRAME_RATE_CODE, 4);
  // A kbits of 0 means -b was not given and leaves the library's own rate. A refusal sets status,
  // which skips the start and the loop but still runs the common closing steps.
  if (kbits && KZB_SetProperty(KZB_PROP_BIT_RATE, kbits) != 0) {
    std::fprintf(stderr, "brastel-record: bit rate %d kbit/s refused\n", kbits);
    status = 1;
  }
  const double fps = ntsc ? 30000.0 / 1001 : 25.0;
  // Rounds to the nearest frame, with at least one: 10 s gives 250 frames at 25 frames/s and 300
  // at 30000/1001, and 0.01 s gives 1.
  const long frames = long(seconds * fps + 0.5);
  KZB_SetProperty(KZB_PROP_FRAME_LIMIT, int(frames < 1 ? 1 : frames));
  if (status == 0 && KZB_StartEncode() != 0) {
    std::fprintf(stderr, "brastel-record: the recording cannot start\n");
    status = 1;
  }
  std::vector<uint8_t> buf(64 * 1024);
  unsigned long long bytes = 0;
  bool stopped = false;
  int last_tenth = -1;
  while (status == 0) {
    // An interrupt asks the encoder to stop once and does not leave the loop. Reading goes on
    // until KZB_Record returns 0, so what it still hands out reaches the output.
    if (g_interrupted && !stopped) {
      stopped = true;
      KZB_StopEncode();
    }
    const int n = KZB_Record(buf.data(), int(buf.size()));
    if (n < 0) {
      std::fprintf(stderr, "\nbrastel-record: reading the recording failed\n");
      status = 1;
      break;
    }
    if (n == 0) break;
    // KZB_Record hands out whole packs; a write that fails part-way (a full
    // disk) cuts the file back to the last whole pack, so that what was
    // written stays a valid stream.
    size_t done = 0;
    int werr = 0;
    while (done < size_t(n)) {
      // Writes to the descriptor directly, past the stdio buffer, so done counts bytes the system
      // accepted and the truncation below can rely on it.
      const ssize_t w = ::write(fileno(fo), buf.data() + done, size_t(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A write that returns 0 sets no errno, so a full disk is reported in its place.
        werr = w < 0 ? errno : ENOSPC;
        break;
      }
      done += size_t(w);
    }
    if (done < size_t(n)) {
      int pack = 0;
      KZB_GetProperty(KZB_PROP_PACK_SIZE, &pack);
      // bytes still excludes this block. With 2048-byte packs, bytes 65536 and done 5000, two
      // whole packs fit and the file is cut to 69632. Standard output may be a pipe, so it is not
      // cut.
      if (pack > 0 && done % size_t(pack) != 0 && fo != stdout)
        if (::ftruncate(fileno(fo), off_t(bytes + done / size_t(pack) * size_t(pack))) != 0) werr = errno;
      std::fprintf(stderr, "\nbrastel-record: writing %s failed: %s\n", out.c_str(), std::strerror(werr));
      status = 1;
      break;
    }
    bytes += unsigned(n);
    int encoded = 0, dropped = 0, silenced = 0;
    KZB_GetProperty(KZB_PROP_FRAMES_ENCODED, &encoded);
    KZB_GetProperty(KZB_PROP_DROPPED_PACKS, &dropped);
    KZB_GetProperty(KZB_PROP_SOUND_LOST, &silenced);
    // Counts half seconds of recorded time, which limits how often the progress line is redrawn:
    // at 25 frames/s, 12 frames give 0 and 13 give 1.
    const int tenth = int(encoded / fps * 2);
    if (!quiet && tenth != last_tenth) {
      last_tenth = tenth;
      std::fprintf(stderr, "\rbrastel-record: %6.1f s recorded, %llu bytes, %d packs dropped", encoded / fps,
                   bytes, dropped);
      if (silenced) std::fprintf(stderr, ", %d sound samples lost", silenced);
    }
  }
  // A recording the library had to end (the capture stopped, a write in it
  // failed) is a failed run, though what was written stays valid.
  if (KZB_StopEncode() != 0 && status == 0) {
    std::fprintf(stderr, "\nbrastel-record: the recording did not end cleanly\n");
    status = 1;
  }
  // Read again after the stop, because the values in the loop belong to its last pass; this
  // happens before the library is closed.
  int dropped = 0, encoded = 0, lost = 0, silenced = 0;
  KZB_GetProperty(KZB_PROP_DROPPED_PACKS, &dropped);
  KZB_GetProperty(KZB_PROP_FRAMES_ENCODED, &encoded);
  KZB_GetProperty(KZB_PROP_FRAMES_LOST, &lost);
  KZB_GetProperty(KZB_PROP_SOUND_LOST, &silenced);
  KZB_Close();
  KZB_CloseTuner();
  // Closing can report a write error that came late, so its result counts. Standard output is
  // flushed, not closed.
  if (fo != stdout ? std::fclose(fo) != 0 : std::fflush(fo) != 0) {
    std::fprintf(stderr, "\nbrastel-record: writing %s failed\n", out.c_str());
    status = 1;
  }
  if (!quiet)
    std::fprintf(stderr,
                 "\rbrastel-record: %6.1f s recorded, %llu bytes, %d packs dropped, %d frames lost, "
                 "%d sound samples lost\n",
                 encoded / fps, bytes, dropped, lost, silenced);
  // A run that met no error but produced no bytes still exits with 1.
  if (status == 0 && bytes == 0) {
    std::fprintf(stderr, "brastel-record: nothing was recorded\n");
    status = 1;
  }
  return status;
}
