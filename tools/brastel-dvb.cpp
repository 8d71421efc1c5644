// brastel-dvb: scan for DVB-T services, list them, or record one service's
// transport stream, all through libbrastel.so's KZB_ functions. With
// --simulate DIR (or when no adapter exists) it runs on the stand-in adapter
// fed from a folder of fixture streams named by frequency in kHz.
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kzb.h"

namespace {
// One posted message, detached from the library's memory. For the messages that carry a
// DVBServiceInfo, info holds the copy and lParam is a pointer already deleted, so read info. For
// the rest info stays zeroed and lParam is a plain number, such as the count of services when a
// scan ends.
struct Event {
  unsigned msg, wParam;
  intptr_t lParam;
  DVBServiceInfo info;
};
// Guards g_events, which the library's threads fill and the main thread empties.
std::mutex g_m;
std::condition_variable g_cv;
std::deque<Event> g_events;
// Set from a signal handler, which may not lock a mutex or notify g_cv, so the waiting, listing
// and recording loops poll it instead.
volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

void Usage() {
  std::fprintf(stderr,
               "usage: brastel-dvb [--simulate DIR] [--country CODE] [--radio] [-q] scan\n"
               "       brastel-dvb [--simulate DIR] [--radio] list\n"
               "       brastel-dvb [--simulate DIR] [--radio] record NAME --seconds S -o OUT.ts\n");
}

// Names are 8-bit text or big-endian 16-bit text; shown as UTF-8.
std::string Show(const char *f) {
  const uint8_t *b = reinterpret_cast<const uint8_t *>(f);
  // A zero first byte followed by a nonzero one marks 16-bit text. An empty name has zero in both
  // and takes the 8-bit path, giving an empty string.
  if (!(b[0] == 0 && b[1] != 0)) return std::string(f, strnlen(f, 256));
  std::string s;
  for (int i = 0; i + 1 < 256; i += 2) {
    const unsigned u = unsigned(b[i]) << 8 | b[i + 1];
    if (!u) break;
    // Shifts bind tighter than the bitwise or, so no more brackets are needed. 0x00E9 becomes 0xC3
    // 0xA9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
    if (u < 0x80) s += char(u);
    else if (u < 0x800) s += char(0xc0 | u >> 6), s += char(0x80 | (u & 63));
    else s += char(0xe0 | u >> 12), s += char(0x80 | ((u >> 6) & 63)), s += char(0x80 | (u & 63));
  }
  return s;
}

bool Exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

std::string SelfDir() {
  char buf[PATH_MAX];
  // readlink adds no terminator, hence the byte held back for the zero written below. The link
  // gives the binary's own place, whatever the working directory or argv[0].
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string s(buf);
  return s.substr(0, s.rfind('/'));
}

// An existing path in BRASTEL_DVBSIM wins, then the tool's own folder, then the library folders
// relative to it. A variable naming a missing file is passed over, and an empty result means
// nothing was found.
std::string FindStandIn() {
  if (const char *e = std::getenv("BRASTEL_DVBSIM"))
    if (*e && Exists(e)) return e;
  const std::string d = SelfDir();
  for (const char *rel : {"/libbrastel-dvbsim.so", "/../lib/brastel/libbrastel-dvbsim.so",
                          "/../lib64/brastel/libbrastel-dvbsim.so",
                          "/../lib/x86_64-linux-gnu/brastel/libbrastel-dvbsim.so",
                          "/../lib/i386-linux-gnu/brastel/libbrastel-dvbsim.so"})
    if (Exists(d + rel)) return d + rel;
  return "";
}

long Number(const char *v, const char *what, long lo, long hi) {
  char *e = nullptr;
  errno = 0;
  const long x = std::strtol(v, &e, 10);
  // Trailing text as in "10x" leaves *e nonzero, and a value too large for long sets errno, which
  // is why errno is cleared first. Exiting here is possible because Number is called while
  // arguments are parsed, before the tuner is opened.
  if (!*v || *e || errno || x < lo || x > hi) {
    std::fprintf(stderr, "brastel-dvb: bad %s '%s' (%ld to %ld)\n", what, v, lo, hi);
    std::exit(2);
  }
  return x;
}

// Waits for a message; false at the deadline or on a signal.
bool WaitFor(unsigned msg, unsigned wParam, int seconds, bool quiet, Event *got = nullptr) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::unique_lock<std::mutex> l(g_m);
  for (;;) {
    // Messages are taken off the queue whether or not they match, so a later call cannot see those
    // passed over. Messages behind the match stay queued.
    while (!g_events.empty()) {
      Event e = g_events.front();
      g_events.pop_front();
      if (e.msg == TUNER_MSG_DVB_SCAN && e.wParam == 2 && !quiet)
        std::fprintf(stderr, "  found %s service '%s' (channel %u)\n", e.info.IsTV ? "TV" : "radio",
                     Show(e.info.ServiceName).c_str(), e.info.ChannelNumber);
      if (e.msg == TUNER_MSG_DVB_LIST_MISSING && !quiet)
        std::fprintf(stderr, "brastel-dvb: no channel list yet, scanning\n");
      if (e.msg == msg && e.wParam == wParam) {
        if (got) *got = e;
        return true;
      }
    }
    // Sleeps at most 200 ms at a time, because a signal does not wake the condition variable. A
    // slice running out is therefore not the deadline, and the clock is asked again before giving
    // up.
    if (g_stop || g_cv.wait_until(l, std::min(end, std::chrono::steady_clock::now() +
                                                       std::chrono::milliseconds(200))) ==
                      std::cv_status::timeout) {
      if (g_stop || std::chrono::steady_clock::now() >= end) return false;
    }
  }
}

// Looks without removing, so WaitFor can still report the message afterwards.
bool Pending(unsigned msg) {
  std::lock_guard<std::mutex> g(g_m);
  for (const Event &e : g_events)
    if (e.msg == msg) return true;
  return false;
}

// Passes status through so that each exit after the tuner is open can be written as return
// Finish(n). The callback is removed before the tuner closes.
int Finish(int status) {
  KZB_UninstallTunerCallBackFunction(0);
  KZB_CloseTuner();
  return status;
}
} // namespace

// The library posts its messages here, from any of its threads.
extern "C" __attribute__((visibility("default"))) int PostMessageENG(void *, unsigned msg,
                                                                     unsigned wParam, intptr_t lParam) {
  Event e{msg, wParam, lParam, {}};
  if ((msg == TUNER_MSG_DVB_SCAN && wParam == 2) || msg == TUNER_MSG_DVB_CHANNEL_INFO) {
    // The receiver owns this block: it is copied and deleted here, once, before the event is
    // queued.
    DVBServiceInfo *si = reinterpret_cast<DVBServiceInfo *>(lParam);
    e.info = *si;
    delete si;
  }
  {
    std::lock_guard<std::mutex> g(g_m);
    g_events.push_back(e);
  }
  g_cv.notify_all();
  return 1;
}

int main(int argc, char **argv) {
  std::string simulate, command, name, out;
  long seconds = -1, country = 0;
  bool radio = false, quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char *what) -> const char * {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "brastel-dvb: %s needs a value\n", what);
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--simulate") simulate = value("--simulate");
    else if (a == "--country") country = Number(value("--country"), "country code", 1, 9999);
    else if (a == "--seconds") seconds = Number(value("--seconds"), "seconds", 1, 86400);
    else if (a == "-o") out = value("-o");
    else if (a == "--radio") radio = true;
    else if (a == "-q") quiet = true;
    else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else if (command.empty() && (a == "scan" || a == "list" || a == "record")) command = a;
    else if (command == "record" && name.empty() && a[0] != '-') name = a;
    else {
      // Reached by an unknown option, by a NAME given before record or starting with a dash, and
      // by a second word after scan or list. After record, the word "list" is taken as the service
      // name.
      std::fprintf(stderr, "brastel-dvb: unexpected argument '%s'\n", a.c_str());
      Usage();
      return 2;
    }
  }
  if (command.empty()) {
    std::fprintf(stderr, "brastel-dvb: no command given\n");
    Usage();
    return 2;
  }
  // seconds starts at -1 and Number accepts nothing below 1, so a negative value means the option
  // was not given.
  if (command == "record" && (name.empty() || seconds < 0 || out.empty())) {
    std::fprintf(stderr, "brastel-dvb: record needs NAME, --seconds S and -o OUT.ts\n");
    Usage();
    return 2;
  }

  const bool need_stand_in = !simulate.empty() || !Exists("/dev/dvb/adapter0/frontend0");
  // The variable is set just before the restart below. The new process gets the same arguments,
  // and without this test it would restart itself without end.
  if (need_stand_in && !std::getenv("BRASTEL_DVBSIM_ACTIVE")) {
    if (simulate.empty()) {
      std::fprintf(stderr, "brastel-dvb: no DVB adapter (/dev/dvb/adapter0); give --simulate DIR "
                           "to run on fixture streams\n");
      return 1;
    }
    if (!Exists(simulate)) {
      std::fprintf(stderr, "brastel-dvb: no fixture folder %s\n", simulate.c_str());
      return 1;
    }
    const std::string so = FindStandIn();
    if (so.empty()) {
      std::fprintf(stderr, "brastel-dvb: the stand-in libbrastel-dvbsim.so is not installed "
                           "beside the tool\n");
      return 1;
    }
    std::string pre = so;
    if (const char *old = std::getenv("LD_PRELOAD"))
      if (*old) pre += std::string(":") + old;
    setenv("LD_PRELOAD", pre.c_str(), 1);
    setenv("BRASTEL_DVBSIM_ACTIVE", "1", 1);
    char abs[PATH_MAX];
    setenv("BRASTEL_DVBSIM_DIR", realpath(simulate.c_str(), abs) ? abs : simulate.c_str(), 1);
    // AddressSanitizer's runtime expects to be loaded first and would refuse to start behind a
    // preloaded library. Options already set are kept in front, and other builds ignore the
    // variable.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan.empty() ? "" : asan + ":").append("verify_asan_link_order=0").c_str(), 1);
    // The dynamic linker reads LD_PRELOAD at program start, so setting it takes effect only
    // through a new exec. execv returns just on failure.
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "brastel-dvb: cannot start with the stand-in: %s\n", std::strerror(errno));
    return 1;
  }

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  if (KZB_OpenTuner(nullptr, radio ? KZB_MODE_DVB_RADIO : KZB_MODE_DVB_TV) != 0) {
    std::fprintf(stderr, "brastel-dvb: no DVB tuner could be opened\n");
    return 1;
  }
  // Installing the callback opens the adapter and loads the channel list,
  // or starts a scan when there is none.
  KZB_InstallTunerCallBackFunction(nullptr, nullptr, 0);
  uint32_t count = 0, current = 0;
  // Asked before any WaitFor, which would drain the queue. If a scan is already under way, the
  // scan command does not start another, and list and record wait for it as well.
  const bool scanning = Pending(TUNER_MSG_DVB_LIST_MISSING);
  if (command == "scan" && !scanning) {
    const int r = KZB_ScanChannel(1, int(country));
    if (r != 0) {
      std::fprintf(stderr, "brastel-dvb: the scan cannot start (0x%x): is the adapter there?\n", unsigned(r));
      return Finish(1);
    }
  }
  if (command == "scan" || scanning) {
    if (!quiet) std::fprintf(stderr, "brastel-dvb: scanning\n");
    Event end{};
    // A full table of 162 entries takes a few minutes.
    if (!WaitFor(TUNER_MSG_DVB_SCAN, 0, 3600, quiet, &end)) {
      KZB_ScanChannel(3, 0);
      std::fprintf(stderr, "brastel-dvb: the scan did not finish\n");
      return Finish(1);
    }
    // The 3 call follows the wait on both paths, finished or not, before the channel list is used.
    KZB_ScanChannel(3, 0);
    if (command == "scan") {
      std::printf("%ld %s services found\n", long(end.lParam), radio ? "radio" : "TV");
      // lParam holds the number of services found, so a scan that completes with none still exits
      // with 1.
      return Finish(end.lParam > 0 ? 0 : 1);
    }
  }
  KZB_Get_DVB_Channel_status(&count, &current);
  if (count == 0) {
    std::fprintf(stderr, "brastel-dvb: the channel list is empty\n");
    return Finish(1);
  }
  DVBChannelInfo info;
  if (command == "list") {
    for (uint32_t i = 0; i < count && !g_stop; ++i) {
      // Cleared on each round so that a field the call leaves alone cannot show the previous
      // service's value. Entries that fail are skipped, but i is still the position in the list.
      std::memset(&info, 0, sizeof info);
      if (KZB_SetDVBChannel(2, &info, int(i)) != 0) continue;
      std::printf("%u\t%s\t%s\tchannel %u\tvideo %u\taudio %u\t%s\n", i, Show(info.ServiceName).c_str(),
                  Show(info.ProviderName).c_str(), info.ChannelNumber, info.VideoPID, info.AudioPID,
                  info.FreeCA ? "scrambled" : "free");
    }
    return Finish(0);
  }
  // record
  int found = -1;
  for (uint32_t i = 0; i < count && found < 0; ++i) {
    std::memset(&info, 0, sizeof info);
    // Compares the text as list prints it, so NAME is matched in UTF-8. The first of several equal
    // names wins, and the loop stops there, which makes the match the last service passed to
    // KZB_SetDVBChannel.
    if (KZB_SetDVBChannel(2, &info, int(i)) == 0 && Show(info.ServiceName) == name) found = int(i);
  }
  if (found < 0) {
    std::fprintf(stderr, "brastel-dvb: no service named '%s' in the channel list\n", name.c_str());
    return Finish(1);
  }
  // Opened after the service is found, so a mistyped name does not empty an existing file.
  // Progress goes to stderr, which keeps "-" output pure stream data.
  FILE *fo = out == "-" ? stdout : std::fopen(out.c_str(), "wb");
  if (!fo) {
    std::fprintf(stderr, "brastel-dvb: cannot create %s: %s\n", out.c_str(), std::strerror(errno));
    return Finish(1);
  }
  KZB_DVB_continue_Grab_Get();
  // 188 * 348 = 65424 bytes, a whole number of 188-byte transport packets just under 64 KB.
  static uint8_t buf[188 * 348];
  uint64_t total = 0;
  int status = 0, empty = 0;
  const auto t0 = std::chrono::steady_clock::now();
  auto last = t0;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Tested between reads, so a recording can run past its time by the length of one read.
    if (g_stop || now - t0 >= std::chrono::seconds(seconds)) break;
    const int n = KZB_ReadTVMPEGData(buf, int(sizeof buf));
    if (n <= 0) {
      // A read waits about a second; ten in a row means no signal.
      if (++empty >= 10) {
        std::fprintf(stderr, "brastel-dvb: no data from the tuner\n");
        status = 1;
        break;
      }
      continue;
    }
    // Any read with data restarts the count, so short gaps spread over a long recording do not end
    // it.
    empty = 0;
    if (std::fwrite(buf, 1, size_t(n), fo) != size_t(n)) {
      std::fprintf(stderr, "brastel-dvb: write failed: %s\n", std::strerror(errno));
      status = 1;
      break;
    }
    total += uint64_t(n);
    if (!quiet && now - last >= std::chrono::seconds(1)) {
      last = now;
      std::fprintf(stderr, "\rrecording '%s': %.1f s, %llu bytes", name.c_str(),
                   std::chrono::duration<double>(now - t0).count(), (unsigned long long)total);
    }
  }
  if (!quiet) std::fprintf(stderr, "\rrecorded '%s': %llu bytes\n", name.c_str(), (unsigned long long)total);
  KZB_DVB_Pause_Grab_Get(0);
  // fclose writes what stdio still buffers, so a full disk may show up here and not in fwrite.
  if (fo != stdout && std::fclose(fo) != 0) status = 1;
  else if (fo == stdout) std::fflush(stdout);
  // A recording stopped by a signal still succeeds if data was written, while one without a single
  // byte exits with 1.
  return Finish(total > 0 ? status : 1);
}
