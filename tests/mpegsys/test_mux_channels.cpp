// judge: ffmpeg ffprobe vcdimager dvdauthor
// Streams at the channels' own rates: VCD, SVCD and DVD-Video carry
// standard material with no unit late and no buffer overflow; long groups of
// pictures never stall the multiplexer; a stream whose input ends early
// ends at once; stamps stay within 0.7 s; bad input is refused by name.
#include "mpegsys/GEIfeeder.h"
#include "mpegsys/GEImux.h"
#include "mpegsys/GEImuxnav.h"
#include "mpegsys/GEIstream.h"
#include "tests/support/psjudge.h"
#include "tests/support/testutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace psj;

// These paths point at the programs of this build. kTool is run directly by the tests, while kVenc
// and kAenc enter the recipes of own_vcd and own_a, so a change to an encoder does not remake a
// fixture that is already in the folder.
const std::string kTool = std::string(BRASTEL_BINARY_DIR) + "/tools/brastel-mux";
const std::string kVenc = std::string(BRASTEL_BINARY_DIR) + "/tools/brastel-venc";
const std::string kAenc = std::string(BRASTEL_BINARY_DIR) + "/tools/brastel-aenc";

// ------------------------------------------------------------ fixtures

// Made on first use and kept in the build folder: every case runs as its
// own process, and each needs only two of them. A lock per fixture lets
// parallel cases share the work.
const std::string kFixtureDir = std::string(BRASTEL_BINARY_DIR) + "/tests/fixtures/mux_channels";

// Temporal noise keeps the encoder at its full rate: the channel is judged
// full, not at whatever a still picture needs.
std::string V(const char *size, const char *codec, int kbit, int gop, int secs, int bufsize) {
  // Target, minimum and maximum rate are set to the same value to hold the encoder at a constant
  // rate. The buffer size is in bits: 327680 is 40960 bytes and 1835008 is 229376 bytes. The codec
  // name also serves as the output format, which gives a bare elementary stream. The word OUT
  // stands for the output path and is filled in by Fixture.
  std::ostringstream c;
  c << "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" << size
    << ":rate=25,noise=alls=12:allf=t -t " << secs << " -c:v " << codec << " -b:v " << kbit
    << "k -maxrate " << kbit << "k -minrate " << kbit << "k -bufsize " << bufsize << " -g " << gop
    << " -bf 2 -aspect 4:3 -f " << codec << " OUT";
  return c.str();
}

// The sample rate decides the frame period that the tests pass to the judge: a Layer II frame
// holds 1152 samples, so 48000 Hz gives 1152 * 90000 / 48000 = 2160 ticks and 44100 Hz gives 2351
// after rounding down.
std::string A(int rate, int kbit, int secs) {
  std::ostringstream c;
  c << "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=" << rate
    << " -t " << secs << " -ac 2 -c:a mp2 -b:a " << kbit << "k -f mp2 OUT";
  return c.str();
}

// SVCD material whose every picture reserves scan information, as a disc
// author expects it.
std::string Scanned(const char *size, const char *rate, int gop, int secs) {
  // The picture rate is text because NTSC needs the exact fraction 30000/1001. The option
  // scan_offset makes the encoder write the placeholder records that vcdimager later fills in.
  std::ostringstream c;
  c << "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" << size << ":rate=" << rate
    << ",noise=alls=12:allf=t -t " << secs
    << " -c:v mpeg2video -b:v 2500k -maxrate 2500k -minrate 2500k -bufsize 1835008 -g " << gop
    << " -bf 2 -aspect 4:3 -scan_offset 1 -f mpeg2video OUT";
  return c.str();
}

// Gives the shell command that makes a fixture, or an empty string for an unknown name, which
// Fixture turns into an error message. Changing a recipe leaves existing files as they are,
// because Fixture looks for a non-empty file and not at the command that made it.
std::string Recipe(const std::string &name) {
  // A function-local static is built once per process, on the first call. The keys double as file
  // names in the fixture folder, so they must stay unique and fit for a path.
  static const std::map<std::string, std::string> kRecipes = {
      {"vcd", V("352x288", "mpeg1video", 1150, 12, 30, 327680)},
      {"a44", A(44100, 224, 30)},
      {"svcd", V("480x576", "mpeg2video", 2500, 12, 30, 1835008)},
      {"dvd95", V("720x576", "mpeg2video", 9500, 12, 30, 1835008)},
      {"a384", A(48000, 384, 30)},
      {"dvd6", V("720x576", "mpeg2video", 6000, 12, 30, 1835008)},
      {"a192", A(48000, 192, 30)},
      {"g160", V("720x576", "mpeg2video", 6000, 160, 8, 1835008)},
      {"g300", V("720x576", "mpeg2video", 6000, 300, 14, 1835008)},
      {"vcd300", V("352x288", "mpeg1video", 1150, 300, 14, 327680)},
      {"svcd300", V("480x576", "mpeg2video", 2500, 300, 14, 1835008)},
      {"g50", V("720x576", "mpeg2video", 6000, 50, 10, 1835008)},
      {"v60", V("352x288", "mpeg2video", 1500, 12, 60, 1835008)},
      {"a10", A(48000, 192, 10)},
      {"a44_10", A(44100, 224, 10)},
      {"scan_pal12", Scanned("480x576", "25", 12, 60)},
      {"scan_pal15", Scanned("480x576", "25", 15, 60)},
      {"scan_ntsc15", Scanned("480x480", "30000/1001", 15, 60)},
      {"scan_ntsc18", Scanned("480x480", "30000/1001", 18, 60)},
      {"a44_60", A(44100, 224, 60)},
      // Our own encoders' VCD material: raw pictures and sound from ffmpeg.
      // brastel-venc counts -b in units of 1000 bit/s, as a VCD's 1150
      // kbit/s do.
      {"own_vcd", "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=352x288:rate=25,noise=alls=12:"
                "allf=t -t 30 -pix_fmt yuv420p -f yuv4mpegpipe OUT.y4m && " +
                    kVenc + " -q --mpeg1 -b 1150 -N 12 -M 3 -i OUT.y4m -o OUT && rm -f OUT.y4m"},
      {"own_a", "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=330:sample_rate=44100 -t 30 "
                "-ac 2 -f wav OUT.wav && " +
                    kAenc + " -b 224 -i OUT.wav -o OUT 2>/dev/null && rm -f OUT.wav"},
  };
  auto it = kRecipes.find(name);
  return it == kRecipes.end() ? std::string() : it->second;
}

// The fixture's path; empty (with *why) when it cannot be made.
std::string Fixture(const std::string &name, std::string *why) {
  // A finished fixture is returned without taking the lock. That works because the final name
  // appears through a rename after the command has succeeded, so a file under that name is
  // complete and not one that is still being written.
  const std::string path = kFixtureDir + "/" + name;
  if (!tu::ReadFile(path).empty()) return path;
  std::string cmd = Recipe(name);
  if (cmd.empty()) {
    *why = "no recipe for " + name;
    return std::string();
  }
  // The temporary file lies in the same folder as the final one, so the later mv is a rename
  // within one file system and does not expose a partly copied file.
  const std::string tmp = path + ".part";
  // A recipe can name OUT several times, and side files extend it: for own_vcd, OUT.y4m becomes
  // own_vcd.part.y4m. The search is repeated until no placeholder is left.
  for (size_t at; (at = cmd.find("OUT")) != std::string::npos;)
    cmd.replace(at, 3, tmp);
  std::string log;
  // The folder has to exist before flock runs, since flock creates the lock file inside it.
  tu::Run("mkdir -p " + tu::Q(kFixtureDir), &log);
  // The lock is a separate file beside the fixture, because the fixture itself is absent until the
  // rename. Inside the lock the command tests for the file again: a process that waited there
  // finds the result of the one before it and skips the encoding.
  const std::string lock = tu::Q(path + ".lock");
  // Whoever holds the lock makes it; the others find it made.
  const std::string make = "flock " + lock + " sh -c " +
                           tu::Q("test -s " + tu::Q(path) + " || { " + cmd + " && mv " + tu::Q(tmp) +
                                 " " + tu::Q(path) + "; }");
  // The exit status covers both the encoder and the rename, joined by &&. The read that follows
  // also refuses an empty result, and the captured log goes into the reason that the test prints.
  if (tu::Run(make, &log) != 0 || tu::ReadFile(path).empty()) {
    *why = "cannot make " + name + ": " + log;
    return std::string();
  }
  return path;
}

// This is a macro because a failing ASSERT must return from the test itself, so it fits only
// functions that return void. The variable is declared outside the do block to stay visible
// afterwards. That makes the expansion two statements, so under an if or a loop it needs braces,
// as in BadInputs.
#define FIXTURE(var, name)                                                                         \
  std::string var;                                                                                 \
  do {                                                                                             \
    REQUIRE_TOOL("ffmpeg");                                                                        \
    REQUIRE_TOOL("ffprobe");                                                                       \
    std::string why_;                                                                              \
    var = Fixture(name, &why_);                                                                    \
    ASSERT_FALSE(var.empty()) << why_;                                                             \
  } while (0)

// ------------------------------------------------------------ helpers

int Frames(const std::string &path, const std::string &codec) {
  // Counts frames by decoding them, not from header fields. ffprobe prints lines such as
  // "mp2,1250"; the prefix "mp2," matches at position 0 and the number is read from offset 4,
  // giving 1250. The first matching line decides, and -1 means that the file has no stream of that
  // codec.
  std::string out;
  tu::Run("ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames -of "
          "csv=p=0 " + tu::Q(path) + " 2>&1",
          &out);
  std::istringstream is(out);
  for (std::string l; std::getline(is, l);)
    if (l.rfind(codec + ",", 0) == 0) return std::atoi(l.c_str() + codec.size() + 1);
  return -1;
}

uint64_t PeriodOf(const std::string &video) {
  (void)video;
  return 3600; // every fixture here is 25 frames/s
}

// The result of one judged program stream. Gaps are in 90 kHz ticks. If the pack walk fails,
// walk_error is set and the other members keep their defaults, so walk_error has to be checked
// before the rest is believed.
struct Judged {
  SimResult video, audio;
  uint64_t video_gap = 0, audio_gap = 0;
  size_t packs = 0;
  std::string walk_error;
};

// Splits the stream into packs, then plays video 0xE0 and, if asked, audio 0xC0 through a decoder
// buffer model. The buffer size is the one the stream declares for itself, so a wrong declaration
// shows up as an overflow or in the printed fill. The periods are 90 kHz ticks per unit; 3600 is
// 90000 / 25.
Judged JudgeStream(const Bytes &out, bool audio, uint64_t aperiod, uint64_t vperiod = 3600) {
  Judged j;
  std::vector<Pack> packs;
  if (!Walk(out, &packs, &j.walk_error)) return j;
  j.packs = packs.size();
  j.video = Simulate(out, packs, 0xE0, true, vperiod, DeclaredBuffer(packs, 0xE0));
  j.video_gap = LargestStampGap(packs, 0xE0);
  if (audio) {
    j.audio = Simulate(out, packs, 0xC0, false, aperiod, DeclaredBuffer(packs, 0xC0));
    j.audio_gap = LargestStampGap(packs, 0xC0);
  }
  return j;
}

// The unit counts come first for a reason: a simulation that found no units would also report no
// underflows and no overflows. The limit 63000 is 0.7 s * 90000. The ASSERT on the walk leaves
// this helper only, and the calling test goes on with its own checks.
void ExpectClean(const Judged &j, bool audio) {
  ASSERT_EQ(j.walk_error, "");
  EXPECT_GT(j.video.units, 50);
  EXPECT_EQ(j.video.underflows, 0) << "video late: " << j.video.first_problem;
  EXPECT_EQ(j.video.overflows, 0) << "video overflow: " << j.video.first_problem;
  EXPECT_LE(j.video_gap, 63000u) << "video stamps more than 0.7 s apart";
  if (audio) {
    EXPECT_GT(j.audio.units, 50);
    EXPECT_EQ(j.audio.underflows, 0) << "audio late: " << j.audio.first_problem;
    EXPECT_EQ(j.audio.overflows, 0) << "audio overflow: " << j.audio.first_problem;
    EXPECT_LE(j.audio_gap, 63000u);
  }
}

// The navigation fields that dvdauthor regenerates, per navigation pack.
struct Nav {
  // NavPacks fills this struct by position, so the order of the members must match its initializer
  // list. A member added here also belongs in operator== and Describe; without the first, a
  // difference in it would go unnoticed.
  uint32_t lbn, s, e, se, ea, r1, r2, r3, vs, ve, a;
  bool operator==(const Nav &o) const {
    return lbn == o.lbn && s == o.s && e == o.e && se == o.se && ea == o.ea && r1 == o.r1 &&
           r2 == o.r2 && r3 == o.r3 && vs == o.vs && ve == o.ve && a == o.a;
  }
};

std::string Describe(const Nav &n) {
  std::ostringstream o;
  o << "lbn " << n.lbn << " s " << n.s << " e " << n.e << " se " << n.se << " ea " << n.ea
    << " ref " << n.r1 << "/" << n.r2 << "/" << n.r3 << " vob " << n.vs << "-" << n.ve
    << " audio " << n.a;
  return o.str();
}

// Finds navigation packs by their fixed layout. A 14-byte pack header and a 24-byte system header
// put the first private packet at 38; its length 0x03D4 is 980, and 38 + 6 + 980 = 1024, where the
// second starts. That one has length 0x03FA, 1018, and 1024 + 6 + 1018 = 2048 ends the sector. The
// same reader serves our stream and dvdauthor's VOB file.
std::vector<Nav> NavPacks(const Bytes &d) {
  auto g = [](const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  };
  static const uint8_t kPci[6] = {0, 0, 1, 0xBF, 0x03, 0xD4}, kDsi[6] = {0, 0, 1, 0xBF, 0x03, 0xFA};
  std::vector<Nav> out;
  // The step is one DVD sector, so this reader needs packs of exactly 2048 bytes from the start of
  // the data. An incomplete sector at the end is left out.
  for (size_t i = 0; i + 2048 <= d.size(); i += 2048) {
    const uint8_t *p = &d[i];
    // memcmp gives non-zero for a difference, so a sector is skipped unless both packet headers
    // are in place. Audio and video sectors drop out here.
    if (std::memcmp(p + 38, kPci, 6) || std::memcmp(p + 1024, kDsi, 6)) continue;
    // The fields begin after the 6-byte packet header and one substream byte: 38 + 7 = 45 and 1024
    // + 7 = 1031.
    const uint8_t *pci = p + 45, *dsi = p + 1031;
    // The first value is the sector's own position, not a field read from it: byte 4096 gives 2.
    // Comparing it shows whether both files have their navigation packs in the same places. The
    // others are big-endian, 32 bits wide except the last, which has 16.
    out.push_back({uint32_t(i / 2048), g(pci + 12), g(pci + 16), g(pci + 20), g(dsi + 8),
                   g(dsi + 12), g(dsi + 16), g(dsi + 20), g(dsi + 44), g(dsi + 48),
                   uint32_t(dsi[402]) << 8 | dsi[403]});
  }
  return out;
}

// The multiplexer driven directly, as the recording core drives it, each
// stream fed from its own thread and ended when its input ends.
class Collect : public IGEIinput {
public:
  // Copies the pack into one growing buffer, so nothing here points into the caller's data after
  // the return. The lock is needed because the multiplexer delivers from its own thread while the
  // test thread waits and reads.
  int32_t Input(CGEIdata *d) override {
    std::lock_guard<std::mutex> g(m);
    out.insert(out.end(), d->data, d->data + d->length);
    return 0;
  }
  int32_t Control(CGEIcontrol *c) override {
    // Tests the bit instead of comparing the whole code, so an end of stream that arrives combined
    // with other flags counts too. Once set, eos stays set, so one Collect serves one run.
    if (c->code & GEI_CTRL_EOS) {
      std::lock_guard<std::mutex> g(m);
      eos = true;
      cv.notify_all();
    }
    return 0;
  }
  bool WaitEos(int ms) {
    // The predicate is checked before the first wait and after each wake-up, so an end of stream
    // that came earlier is not missed and a spurious wake-up does not count as one. The result is
    // false if the time runs out first.
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return eos; });
  }
  std::mutex m;
  std::condition_variable cv;
  Bytes out;
  bool eos = false;
};

struct LibRun {
  Bytes out;
  double seconds = 0;
  bool finished = false;
  int feed_result = 0;
};

// Runs the multiplexer inside the test process and returns its bytes, its time and the feeders'
// results. The order matters: AddStream fails before Open, and the parameters and streams are set
// up before Start. The sink is declared before the multiplexer, so it is destroyed after it and
// outlives the thread that writes to it.
LibRun RunLibrary(int type, const Bytes &video, const Bytes *audio) {
  LibRun r;
  Collect sink;
  CGEImuxnav mux;
  EXPECT_EQ(mux.Open(&sink), 0);
  mux.SetParam(GEIMUX_PARAM_TYPE, type);
  mux.SetParam(GEIMUX_PARAM_SEARCH_RANGE, 2);
  mux.SetParam(GEIMUX_PARAM_PADDING_PACKETS, 1);
  mux.SetParam(GEIMUX_PARAM_FIXED_PACKS, 1);
  t_StreamDesc vd = {0xE0, 0, 0, nullptr}, ad = {0xC0, 0, 0, nullptr};
  int vi = mux.AddStream(&vd);
  int ai = audio ? mux.AddStream(&ad) : -1;
  mux.Start();
  auto t0 = std::chrono::steady_clock::now();
  // Without audio the second feeder gets a null stream and is never asked to feed; the test on
  // audio below guards that.
  CGEIfeeder vf(mux.GetStream(uint32_t(vi)), 65536), af(ai >= 0 ? mux.GetStream(uint32_t(ai)) : nullptr, 51200);
  int vr = 0, ar = 0;
  // Both inputs are fed at the same time, so neither stream has to be delivered whole before the
  // other begins. The lambdas write vr and ar by reference, which is why both threads are joined
  // before the results are read.
  std::thread vt([&] { vr = vf.FeedMemory(video.data(), video.size()); });
  std::thread at;
  if (audio) at = std::thread([&] { ar = af.FeedMemory(audio->data(), audio->size()); });
  vt.join();
  if (at.joinable()) at.join();
  // The time limit keeps a stalled multiplexer from hanging the test: finished then stays false
  // and the caller reports it. The measured seconds cover feeding as well as the wait for the end
  // of stream.
  r.finished = sink.WaitEos(60000);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The bitwise or is non-zero as soon as either feeder returned something other than zero, so one
  // check covers both.
  r.feed_result = vr | ar;
  mux.Close();
  std::lock_guard<std::mutex> g(sink.m);
  r.out = sink.out;
  return r;
}

// ------------------------------------------------------ channel table

struct Channel {
  const char *name;
  int type;
  const char *video, *audio;
  uint64_t aperiod; // 90 kHz per audio frame
  double max_overhead; // file bytes over elementary bytes, 0 = not judged here
};

class Channels : public ::testing::TestWithParam<Channel> {};

// One run of the command-line tool is judged in stages: by the buffer model, by ffmpeg as a
// decoder, and then by the authoring tool of the disc type. The exit status is asserted first,
// since the later checks need a complete file.
TEST_P(Channels, NoUnitLateNoOverflowAndAcceptedByTheAuthoringTools) {
  const Channel c = GetParam();
  FIXTURE(v, c.video);
  FIXTURE(a, c.audio);
  tu::TempDir dir;
  const std::string o = dir.file(std::string(c.name) + ".mpg");
  std::string log;
  ASSERT_EQ(tu::Run(kTool + " -q -t " + std::to_string(c.type) + " -v " + tu::Q(v) + " -a " +
                        tu::Q(a) + " -o " + tu::Q(o) + " 2>&1",
                    &log),
            0)
      << log;
  Bytes out = tu::ReadFile(o);
  ASSERT_FALSE(out.empty());
  // Types 2 and 3 use packs of 2324 bytes and the DVD type 2048. A remainder would mean that a
  // pack was cut short or had another size.
  const size_t pack = (c.type == 2 || c.type == 3) ? 2324 : 2048;
  EXPECT_EQ(out.size() % pack, 0u);
  Judged j = JudgeStream(out, true, c.aperiod);
  ExpectClean(j, true);

  // Every picture and every audio frame comes out of an outside decoder.
  EXPECT_EQ(Frames(o, c.type == 2 ? "mpeg1video" : "mpeg2video"),
            Frames(v, c.type == 2 ? "mpeg1video" : "mpeg2video"));
  EXPECT_EQ(Frames(o, "mp2"), Frames(a, "mp2"));
  // With -xerror ffmpeg stops at the first error, and at this log level a good decode prints
  // nothing, so the captured text has to be empty.
  std::string err;
  tu::Run("ffmpeg -nostdin -v error -xerror -i " + tu::Q(o) + " -f null - 2>&1", &err);
  EXPECT_EQ(err, "");

  // Overhead is what packing adds to the elementary streams: 100 MB of input and 102 MB of output
  // give 0.02, which passes a limit of 0.03. A limit of 0 in the table means that the figure is
  // printed but not checked.
  const double in = double(tu::ReadFile(v).size() + tu::ReadFile(a).size());
  const double overhead = double(out.size()) / in - 1.0;
  std::printf("%s: %zu packs, overhead %.2f %%, largest stamp gaps %.3f s video, %.3f s audio, "
              "largest fills %llu / %u video, %llu / %u audio\n",
              c.name, j.packs, 100 * overhead, double(j.video_gap) / 90000,
              double(j.audio_gap) / 90000, (unsigned long long)j.video.max_fill, j.video.buffer,
              (unsigned long long)j.audio.max_fill, j.audio.buffer);
  if (c.max_overhead > 0) EXPECT_LE(overhead, c.max_overhead);

  // vcdimager writes its image into the current folder, so it runs from a temporary one. Its exit
  // status alone is not enough: complaints about the stream come as warnings, and these are
  // searched for line by line.
  if (c.type == 2 || c.type == 3) {
    REQUIRE_TOOL("vcdimager");
    tu::TempDir img;
    std::string vlog;
    EXPECT_EQ(tu::Run("cd " + tu::Q(img.path()) + " && vcdimager -t " +
                          (c.type == 2 ? "vcd2" : "svcd") + " " + tu::Q(o) + " 2>&1",
                      &vlog),
              0)
        << vlog;
    EXPECT_NE(vlog.find("finished ok"), std::string::npos) << vlog;
    std::istringstream is(vlog);
    for (std::string l; std::getline(is, l);) {
      // Scan information is the video encoder's part of an SVCD, not the
      // multiplexer's.
      if (l.find("scan information") != std::string::npos) continue;
      EXPECT_EQ(l.find("WARN"), std::string::npos) << l;
    }
  }
  if (c.type == 4) {
    REQUIRE_TOOL("dvdauthor");
    tu::TempDir dvd;
    std::string dlog;
    EXPECT_EQ(tu::Run("dvdauthor -o " + tu::Q(dvd.file("d")) + " -t " + tu::Q(o) + " 2>&1", &dlog),
              0)
        << dlog;
    EXPECT_EQ(dlog.find("WARN"), std::string::npos) << dlog;
    EXPECT_EQ(dlog.find("ERR"), std::string::npos) << dlog;
    // dvdauthor rewrites every navigation pack from the stream itself: its
    // times, end addresses, reference pictures and audio starts are ours.
    std::vector<Nav> ours = NavPacks(out), theirs = NavPacks(tu::ReadFile(dvd.file("d/VIDEO_TS/VTS_01_1.VOB")));
    ASSERT_EQ(ours.size(), theirs.size());
    // Thirty seconds at 25 pictures/s with a group every 12 pictures give about 62 navigation
    // packs. The lower bound stops two empty lists from passing as equal.
    ASSERT_GT(ours.size(), 40u);
    int differ = 0;
    // The counter advances only for a pair that differs, because && skips its right side
    // otherwise. All differences are counted, but just the first three are described, which keeps
    // the log readable.
    for (size_t i = 0; i < ours.size(); ++i)
      if (!(ours[i] == theirs[i]) && differ++ < 3)
        ADD_FAILURE() << "VOBU " << i << ": ours " << Describe(ours[i]) << "; dvdauthor "
                      << Describe(theirs[i]);
    EXPECT_EQ(differ, 0);
    // The table of contents, read back by lsdvd: one title of the stream's
    // length.
    REQUIRE_TOOL("lsdvd");
    // The second dvdauthor call, with -T, writes the table of contents for the title set made
    // above, so it has to follow it in the same folder. lsdvd needs that table to list the title.
    ASSERT_EQ(tu::Run("VIDEO_FORMAT=PAL dvdauthor -o " + tu::Q(dvd.file("d")) + " -T 2>&1", &dlog), 0)
        << dlog;
    std::string ls;
    tu::Run("lsdvd " + tu::Q(dvd.file("d")) + " 2>&1", &ls);
    EXPECT_NE(ls.find("Title: 01, Length: 00:00:30"), std::string::npos) << ls;
  }
}

// The last argument turns the row's name into the test's name. Names must be unique and made of
// letters, digits and underscores, or the test library refuses them.
INSTANTIATE_TEST_SUITE_P(
    Rates, Channels,
    ::testing::Values(Channel{"vcd_1150_224", 2, "vcd", "a44", 2351, 0.03},
                      // Our video stream states its true start-up delay
                      // (0.64 s of a 30 s clip), which the packs carry; its
                      // rate control differs between builds, so only
                      // lateness and overflow are judged here.
                      Channel{"vcd_own_encoders", 2, "own_vcd", "own_a", 2351, 0},
                      Channel{"svcd_2500_224", 3, "svcd", "a44", 2351, 0},
                      Channel{"dvd_9500_384", 4, "dvd95", "a384", 2160, 0},
                      Channel{"dvd_6000_192", 4, "dvd6", "a192", 2160, 0.03}),
    [](const ::testing::TestParamInfo<Channel> &i) { return std::string(i.param.name); });

// ------------------------------------------------------- long groups

struct LongGop {
  const char *name;
  int type;
  const char *video;
  bool audio;
};

class LongGops : public ::testing::TestWithParam<LongGop> {};

// The material holds more than one group of pictures: g160 has 8 s * 25 = 200 pictures and g300
// has 350. The multiplexer therefore passes through a whole long group and across the start of the
// next one.
TEST_P(LongGops, FinishWellWithinAMinuteAndPassTheBufferCheck) {
  const LongGop c = GetParam();
  FIXTURE(vpath, c.video);
  // The audio fixture follows the disc type: 44.1 kHz for types 2 and 3, 48 kHz for the others.
  // The frame period given to JudgeStream below is chosen by the same condition, and the two must
  // change together. The file is made even for rows without audio, but is then not fed.
  FIXTURE(apath, c.type == 2 || c.type == 3 ? "a44_10" : "a10");
  // A group of pictures larger than the stream's ring: it must leave in parts.
  Bytes video = tu::ReadFile(vpath);
  Bytes audio = tu::ReadFile(apath);
  tu::TempDir dir;
  ASSERT_FALSE(video.empty());
  LibRun r = RunLibrary(c.type, video, c.audio ? &audio : nullptr);
  ASSERT_TRUE(r.finished) << "no end of stream within a minute";
  // A tighter limit than the 60 s that RunLibrary waits. A run that ends, but only after sitting
  // out long waits, fails here.
  EXPECT_LT(r.seconds, 20.0);
  EXPECT_EQ(r.feed_result, 0);
  const std::string o = dir.file(std::string(c.name) + ".mpg");
  ASSERT_TRUE(tu::WriteFile(o, r.out.data(), r.out.size()));
  // The codec is that of the fixture, not of the multiplex: type 0 rows carry MPEG-2 video as
  // well, and only the VCD row uses an MPEG-1 file.
  const std::string codec = c.type == 2 ? "mpeg1video" : "mpeg2video";
  EXPECT_EQ(Frames(o, codec), Frames(vpath, codec));
  Judged j = JudgeStream(r.out, c.audio, c.type == 2 || c.type == 3 ? 2351 : 2160);
  ExpectClean(j, c.audio);
  std::printf("%s: %.2f s, largest video stamp gap %.3f s\n", c.name, r.seconds,
              double(j.video_gap) / 90000);
}

INSTANTIATE_TEST_SUITE_P(
    Gops, LongGops,
    ::testing::Values(LongGop{"mpeg1_gop160", 0, "g160", false},
                      LongGop{"mpeg2_gop160_audio", 1, "g160", true},
                      LongGop{"mpeg2_gop300", 1, "g300", false},
                      LongGop{"mpeg2_gop300_audio", 1, "g300", true},
                      LongGop{"mpeg1_gop300_audio", 0, "g300", true},
                      LongGop{"dvd_gop160_audio", 4, "g160", true},
                      LongGop{"dvd_gop300", 4, "g300", false},
                      LongGop{"vcd_gop300_audio", 2, "vcd300", true},
                      LongGop{"svcd_gop300_audio", 3, "svcd300", true},
                      LongGop{"mpeg2_gop_2s_audio", 1, "g50", true}),
    [](const ::testing::TestParamInfo<LongGop> &i) { return std::string(i.param.name); });

// ------------------------------------------------------- scan information

struct Scan {
  // The period is exact for both systems: 90000 / 25 = 3600, and 90000 * 1001 / 30000 = 3003. A
  // rounded picture rate would let the simulated decoder drift over the 60 s of material.
  const char *name, *video;
  int gop;
  uint64_t period; // 90 kHz per picture
};

class ScanInformation : public ::testing::TestWithParam<Scan> {};

// A disc author fills in an SVCD's scan offsets only where a sector holds the
// scan information whole, and takes a sector for an I picture's scan point
// only where it also holds the picture's headers: no packet may cut them, and
// every offset the author writes must name the sector of the I picture
// before or after.
TEST_P(ScanInformation, NoPacketCutsItAndTheDiscAuthorFillsEveryOffset) {
  const Scan c = GetParam();
  FIXTURE(v, c.video);
  FIXTURE(a, "a44_60");
  REQUIRE_TOOL("vcdimager");
  tu::TempDir dir;
  const std::string o = dir.file(std::string(c.name) + ".mpg");
  std::string log;
  ASSERT_EQ(tu::Run(kTool + " -q -t 3 -v " + tu::Q(v) + " -a " + tu::Q(a) + " -o " + tu::Q(o) + " 2>&1", &log), 0)
      << log;
  const Bytes out = tu::ReadFile(o);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.size() % 2324, 0u);
  ExpectClean(JudgeStream(out, true, 2351, c.period), true);

  // These counters come from the packs before any authoring, so a record or header cut here is the
  // multiplexer's doing and not vcdimager's.
  const ScanInfo packs = ScanInfoOfPacks(out);
  // For NTSC, 90000 / 3003 is about 29.97 pictures/s. With 15 pictures a group, 60 s hold 119.88
  // groups, cut to 119, and the bound is 118. For PAL with 12 it is 125 - 1 = 124. The one group
  // less allows for the edge of the clip.
  const double fps = 90000.0 / double(c.period);
  EXPECT_GE(packs.i_pictures, size_t(60 * fps / c.gop) - 1);
  EXPECT_EQ(packs.i_records, packs.i_pictures);
  EXPECT_GT(packs.records, packs.i_records); // every picture, not only the I pictures
  EXPECT_EQ(packs.cut, 0u) << packs.first_problem;
  EXPECT_EQ(packs.i_headers_cut, 0u) << packs.first_problem;
  EXPECT_EQ(packs.i_unstamped, 0u) << packs.first_problem;

  std::string vlog;
  EXPECT_EQ(tu::Run("cd " + tu::Q(dir.path()) + " && vcdimager -t svcd --update-scan-offsets -c cd.cue -b cd.bin " +
                        tu::Q(o) + " 2>&1",
                    &vlog),
            0)
      << vlog;
  EXPECT_NE(vlog.find("finished ok"), std::string::npos) << vlog;
  // Unlike in the channel test, warnings about scan information are not filtered out, because this
  // material reserves the records and vcdimager has no reason to complain of them.
  EXPECT_EQ(vlog.find("WARN"), std::string::npos) << vlog;
  const ScanInfo image = ScanInfoOfImage(tu::ReadFile(dir.file("cd.bin")));
  EXPECT_EQ(image.records, packs.records);
  EXPECT_EQ(image.i_pictures, packs.i_pictures);
  EXPECT_EQ(image.wrong, 0u) << image.first_problem;
  std::printf("%s: %zu I pictures, %zu records; cut %zu, I headers cut %zu; %zu offsets wrong after vcdimager\n",
              c.name, packs.i_pictures, packs.records, packs.cut, packs.i_headers_cut, image.wrong);

  std::string err;
  tu::Run("ffmpeg -nostdin -v error -xerror -i " + tu::Q(o) + " -f null - 2>&1", &err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(Frames(o, "mpeg2video"), Frames(v, "mpeg2video"));
}

INSTANTIATE_TEST_SUITE_P(
    Svcd, ScanInformation,
    ::testing::Values(Scan{"pal_gop12", "scan_pal12", 12, 3600}, Scan{"pal_gop15", "scan_pal15", 15, 3600},
                      Scan{"ntsc_gop15", "scan_ntsc15", 15, 3003}, Scan{"ntsc_gop18", "scan_ntsc18", 18, 3003}),
    [](const ::testing::TestParamInfo<Scan> &i) { return std::string(i.param.name); });

// ------------------------------------------------------- short audio

TEST(MuxChannels, AudioThatEndsEarlyEndsAtOnce) {
  FIXTURE(v60, "v60");
  FIXTURE(a10, "a10");
  tu::TempDir dir;
  // 60 s of video with 10 s of audio: the audio stream is ended when its
  // input ends, the video goes on at full speed, nothing arrives late.
  const std::string o = dir.file("short_audio.mpg");
  // The time covers the whole process, including its start and its file access. The limit is
  // scaled by kBuildSlowdown, so that slower kinds of build are not failed for their own speed.
  auto t0 = std::chrono::steady_clock::now();
  std::string log;
  ASSERT_EQ(tu::Run(kTool + " -q -t 1 -v " + tu::Q(v60) + " -a " + tu::Q(a10) + " -o " + tu::Q(o) + " 2>&1",
                    &log),
            0)
      << log;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(secs, 2.0 * tu::kBuildSlowdown);
  Bytes out = tu::ReadFile(o);
  Judged j = JudgeStream(out, true, 2160);
  // The audio judge sees just the 10 s that exist, while the video is judged to its end at 60 s.
  // The frame counts below show that neither stream was cut when the audio ended.
  ExpectClean(j, true);
  EXPECT_EQ(Frames(o, "mp2"), Frames(a10, "mp2"));
  EXPECT_EQ(Frames(o, "mpeg2video"), Frames(v60, "mpeg2video"));
}

TEST(MuxChannels, StandardOutput) {
  FIXTURE(g50, "g50");
  FIXTURE(a10, "a10");
  tu::TempDir dir;
  const std::string o = dir.file("stdout.mpg"), f = dir.file("file.mpg");
  // Standard error is not redirected here, so no message of the tool can mix with the stream that
  // goes to standard output.
  const std::string args = " -q -t 1 -v " + tu::Q(g50) + " -a " + tu::Q(a10);
  ASSERT_EQ(tu::Run(kTool + args + " -o - > " + tu::Q(o)), 0);
  ASSERT_EQ(tu::Run(kTool + args + " -o " + tu::Q(f)), 0);
  Bytes a = tu::ReadFile(o), b = tu::ReadFile(f);
  // Two empty files would have equal sizes, so emptiness is ruled out first. This test compares
  // sizes and pictures; the DVD test below compares bytes.
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a.size(), b.size());
  EXPECT_EQ(Frames(o, "mpeg2video"), Frames(g50, "mpeg2video"));
}

// Every navigation pack carries the end of the video, known only at the end:
// a pipe, standard output redirected to a file (also one that already holds
// bytes) and a named file get the same stream, which dvdauthor accepts and
// whose navigation fields are the ones it regenerates.
TEST(MuxChannels, DvdOnStandardOutputIsTheFileByteForByte) {
  FIXTURE(v, "dvd6");
  FIXTURE(a, "a192");
  REQUIRE_TOOL("dvdauthor");
  tu::TempDir dir;
  const std::string args = " -q -t 4 -v " + tu::Q(v) + " -a " + tu::Q(a);
  const std::string f = dir.file("file.mpg"), p = dir.file("pipe.mpg"), r = dir.file("redirected.mpg"),
                    o = dir.file("offset.mpg"), rc = dir.file("rc");
  ASSERT_EQ(tu::Run(kTool + args + " -o " + tu::Q(f)), 0);
  // The shell reports the status of the last command in a pipeline, here cat, so the tool's own
  // status is written to a file. The comparison that follows expects the digit 0 and the newline
  // that echo adds.
  ASSERT_EQ(tu::Run("{ " + kTool + args + " -o -; echo $? > " + tu::Q(rc) + "; } | cat > " + tu::Q(p)), 0);
  EXPECT_EQ(tu::ReadFile(rc), Bytes({'0', '\n'}));
  ASSERT_EQ(tu::Run(kTool + args + " -o - > " + tu::Q(r)), 0);
  // The braces let printf and the tool share one open file, so the tool starts at offset 3. If it
  // went back to fill in navigation packs by counting from the start of the file, it would
  // overwrite "abc" and miss its own packs by three bytes.
  ASSERT_EQ(tu::Run("{ printf abc; " + kTool + args + " -o -; } > " + tu::Q(o)), 0);
  const Bytes file = tu::ReadFile(f);
  ASSERT_GT(file.size(), 1000000u);
  EXPECT_TRUE(tu::ReadFile(p) == file) << "through a pipe";
  EXPECT_TRUE(tu::ReadFile(r) == file) << "standard output redirected to a file";
  Bytes offset = tu::ReadFile(o);
  ASSERT_GT(offset.size(), 3u);
  // Dropping the three bytes of "abc" must leave exactly the named file.
  EXPECT_TRUE(Bytes(offset.begin() + 3, offset.end()) == file) << "after bytes already in the file";

  std::string dlog;
  // dvdauthor gets the copy that went through the pipe, where nothing can be rewritten after it
  // has been sent. The navigation fields that need the end of the video must already be right in
  // it.
  EXPECT_EQ(tu::Run("dvdauthor -o " + tu::Q(dir.file("d")) + " -t " + tu::Q(p) + " 2>&1", &dlog), 0)
      << dlog;
  EXPECT_EQ(dlog.find("WARN"), std::string::npos) << dlog;
  const std::vector<Nav> ours = NavPacks(tu::ReadFile(p)),
                         theirs = NavPacks(tu::ReadFile(dir.file("d/VIDEO_TS/VTS_01_1.VOB")));
  ASSERT_EQ(ours.size(), theirs.size());
  ASSERT_GT(ours.size(), 40u);
  for (size_t i = 0; i < ours.size(); ++i)
    ASSERT_TRUE(ours[i] == theirs[i]) << "VOBU " << i << ": ours " << Describe(ours[i])
                                      << "; dvdauthor " << Describe(theirs[i]);
}

TEST(MuxChannels, DvdPacksAreAlwaysWhole) {
  // Variable-size packs are no DVD-Video: type 4 keeps 2048-byte packs.
  FIXTURE(v, "dvd6");
  FIXTURE(a, "a192");
  REQUIRE_TOOL("dvdauthor");
  tu::TempDir dir;
  const std::string o = dir.file("variable.mpg");
  std::string log;
  ASSERT_EQ(tu::Run(kTool + " -q -t 4 --variable-packs -v " + tu::Q(v) + " -a " + tu::Q(a) +
                        " -o " + tu::Q(o) + " 2>&1",
                    &log),
            0)
      << log;
  Bytes out = tu::ReadFile(o);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.size() % 2048, 0u);
  std::vector<Pack> packs;
  std::string err;
  ASSERT_TRUE(Walk(out, &packs, &err)) << err;
  // The size of the file is not proof enough, since packs of mixed sizes could add up to a
  // multiple of 2048. Walking the stream checks each pack on its own.
  for (const Pack &p : packs) ASSERT_EQ(p.size, 2048u);
  std::string dlog;
  EXPECT_EQ(tu::Run("dvdauthor -o " + tu::Q(dir.file("d")) + " -t " + tu::Q(o) + " 2>&1", &dlog), 0);
  EXPECT_EQ(dlog.find("WARN"), std::string::npos) << dlog;
}

// ------------------------------------------------------- bad inputs

struct BadCase {
  // One row of input that the tool must refuse. The words junk and empty stand for files made by
  // the test; other names are fixtures, and giving the same fixture as video and audio tests a
  // stream of the wrong kind.
  const char *name;
  const char *video; // fixture name, or "junk"/"empty"
  const char *audio; // "" for none
  int type;
  const char *says;  // part of the message that names the fault
};

class BadInputs : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInputs, ExitNonZeroWithAMessageThatNamesTheFault) {
  const BadCase c = GetParam();
  std::string why;
  std::map<std::string, std::string> fx;
  // Fixtures are fetched before the command is built, and their paths are kept by name. The
  // generated files and the empty audio name are skipped, because Fixture has no recipe for them
  // and would fail the test.
  for (const char *n : {c.video, c.audio})
    if (*n && std::string(n) != "junk" && std::string(n) != "empty") {
      FIXTURE(p, n);
      fx[n] = p;
    }
  tu::TempDir d;
  std::string junk = d.file("junk.bin"), empty = d.file("empty.bin");
  std::vector<uint8_t> bytes(200000);
  // A linear congruential generator with a fixed start gives the same bytes on every run, so a
  // failure can be repeated. The unsigned product wraps modulo 2^32 by definition, and the top
  // eight bits are used because the low bits of such a generator repeat after short periods.
  uint32_t x = 12345;
  for (auto &b : bytes) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
  ASSERT_TRUE(tu::WriteFile(junk, bytes.data(), bytes.size()));
  ASSERT_TRUE(tu::WriteFile(empty, "", 0));
  auto in = [&](const std::string &n) {
    return n == "junk" ? junk : n == "empty" ? empty : fx[n];
  };
  std::string cmd = kTool + " -q -t " + std::to_string(c.type) + " -v " + tu::Q(in(c.video));
  if (*c.audio) cmd += " -a " + tu::Q(in(c.audio));
  cmd += " -o " + tu::Q(d.file("out.mpg")) + " 2>&1";
  std::string log;
  int rc = tu::Run(cmd, &log);
  // A non-zero status alone could come from a crash or another fault, so the message must also
  // contain the row's text. Standard error is merged into the log for this.
  EXPECT_NE(rc, 0) << log;
  EXPECT_NE(log.find(c.says), std::string::npos) << log;
}

// The last rows use sound material in the wrong place: g50 has a group every 50 pictures, which is
// 2 s and too long for DVD-Video, and the 6000 and 9500 kbit/s streams are more than the VCD and
// SVCD multiplex rates can carry.
INSTANTIATE_TEST_SUITE_P(
    Table, BadInputs,
    ::testing::Values(BadCase{"garbage_video", "junk", "", 1, "no MPEG video"},
                      BadCase{"garbage_audio", "g50", "junk", 1, "no MPEG audio"},
                      BadCase{"video_as_audio", "g50", "g50", 1, "it is MPEG video"},
                      BadCase{"audio_as_video", "a10", "a10", 1, "it is MPEG audio"},
                      BadCase{"empty_video", "empty", "", 1, "is empty"},
                      BadCase{"empty_audio", "g50", "empty", 1, "is empty"},
                      BadCase{"dvd_44100_audio", "dvd6", "a44", 4, "48 kHz"},
                      BadCase{"dvd_long_gop", "g50", "a10", 4, "group of pictures"},
                      BadCase{"vcd_rate_above_mux_rate", "dvd6", "a44", 2, "kbit/s"},
                      BadCase{"svcd_rate_above_mux_rate", "dvd95", "a44", 3, "kbit/s"}),
    [](const ::testing::TestParamInfo<BadCase> &i) { return std::string(i.param.name); });

} // namespace
