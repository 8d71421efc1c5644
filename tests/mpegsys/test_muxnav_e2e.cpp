// judge: ffmpeg ffprobe mpeg2dec dvdauthor
// The navigation multiplexer end to end: ffmpeg-made MPEG-2 video and MP2
// audio go in; a walk of the packs, ffmpeg, mpeg2dec and dvdauthor judge the
// DVD-Video program stream that comes out.
#include "mpegsys/GEIfeeder.h"
#include "mpegsys/GEImuxnav.h"
#include "mpegsys/GEIstream.h"
#include "mpegsys/navpack.h"
#include "mpegsys/psutil.h"
#include "tests/support/testutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds short video and audio clips once per test run, multiplexes them through CGEImuxnav, and
// has the result judged by its own pack walk and by outside tools. Env fills the shared g_fx
// before the first test and NEED_FIXTURES guards its use. Mux feeds each clip from its own thread
// and collects the output in a Sink. CheckFile then follows the addresses and times in the
// navigation packs, and JudgeDecoders and JudgeDvdauthor run on the same bytes saved to disk. One
// test drives the class directly with several search ranges, the other goes through the
// brastel-mux command.
struct Fixtures {
  tu::TempDir dir;
  std::string video, audio;
  bool ok = false;
};

Fixtures *g_fx = nullptr;

// Three seconds at 25 frames/s give 75 frames, the count JudgeDecoders asks for, so a change to
// the length or rate here must be made there too. The && skips the audio clip once the video clip
// has failed.
bool MakeFixtures(Fixtures *f) {
  f->video = f->dir.file("v.m2v");
  f->audio = f->dir.file("a.mp2");
  const std::string ff = "ffmpeg -nostdin -v error -y ";
  return tu::Run(ff + "-f lavfi -i testsrc=size=720x576:rate=25 -t 3 -c:v mpeg2video -g 12 -bf 2 "
                      "-aspect 4:3 -b:v 4M -maxrate 8M -bufsize 1835k -f mpeg2video " +
                 tu::Q(f->video)) == 0 &&
         tu::Run(ff + "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -c:a mp2 -b:a 192k "
                      "-f mp2 " +
                 tu::Q(f->audio)) == 0;
}

class Env : public ::testing::Environment {
public:
  void SetUp() override {
    // The object exists even without ffmpeg. In that case ok stays false, and the tests tell the
    // two conditions apart through NEED_FIXTURES.
    g_fx = new Fixtures;
    if (tu::HaveTool("ffmpeg")) g_fx->ok = MakeFixtures(g_fx);
  }
  void TearDown() override {
    delete g_fx;
    g_fx = nullptr;
  }
};
// The variable exists for its initializer, which registers the environment during static
// initialization, before the tests run. GoogleTest takes ownership of the Env and deletes it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

// ASSERT_TRUE returns from the function it stands in, so this has to be a macro used directly in a
// test body. As a helper function it would leave just the helper and the test would carry on.
#define NEED_FIXTURES()                                                                            \
  do {                                                                                             \
    REQUIRE_TOOL("ffmpeg");                                                                        \
    ASSERT_TRUE(g_fx && g_fx->ok) << "fixtures could not be made";                                 \
  } while (0)

// Joins the delivered blocks in order of arrival, so out is the finished file. The multiplexer
// delivers while Mux polls eos from the test's thread, hence the mutex around both members.
class Sink : public IGEIinput {
public:
  int32_t Input(CGEIdata *d) override {
    std::lock_guard<std::mutex> g(m);
    out.insert(out.end(), d->data, d->data + d->length);
    return 0;
  }
  int32_t Control(CGEIcontrol *c) override {
    std::lock_guard<std::mutex> g(m);
    // The code is tested as a bit mask, so an end of stream combined with other control bits still
    // counts.
    if (c->code & GEI_CTRL_EOS) eos = true;
    return 0;
  }
  std::mutex m;
  Bytes out;
  bool eos = false;
};

// Counts full 2048-byte blocks that are recognised as navigation packs. A block of another size or
// kind is passed over without an error, so a fault shows up as a wrong total in the test.
class TapSink : public IGEIinput {
public:
  int32_t Input(CGEIdata *d) override {
    std::lock_guard<std::mutex> g(m);
    if (d->length == 2048 && IsNavigationPack(d->data, d->data + 2048)) ++navs;
    return 0;
  }
  int32_t Control(CGEIcontrol *) override { return 0; }
  std::mutex m;
  int navs = 0;
};

// The shared feeding helper; the tests end the streams themselves.
void Feed(IGEIinput *in, const Bytes *es, size_t chunk) {
  CGEIfeeder feeder(in, chunk);
  // With two feeders running, the end has to come after both are done. Mux sends one end of stream
  // for the whole multiplexer once the threads have joined.
  feeder.SetEndInput(false);
  feeder.FeedMemory(es->data(), es->size());
}

struct RunOpts {
  int range = -1; // parameter 0x246, -1 leaves the default
  bool audio = true;
  // Borrowed: the tap must outlive the call to Mux. Null leaves the parameter unset.
  IGEIinput *tap = nullptr;
};

// Multiplexes the fixtures as the recording core does and returns the file.
Bytes Mux(const RunOpts &o) {
  // The feeder threads get pointers to these buffers, so both must stay alive and unchanged until
  // the joins below.
  Bytes video = tu::ReadFile(g_fx->video), audio = tu::ReadFile(g_fx->audio);
  Sink sink;
  CGEImuxnav mux;
  // The checks in this function are EXPECT_ because ASSERT_ needs a function returning void, and
  // this one returns the file.
  EXPECT_EQ(mux.Open(&sink), 0);
  mux.SetParam(GEIMUX_PARAM_TYPE, 4);
  if (o.range >= 0) mux.SetParam(GEIMUX_PARAM_SEARCH_RANGE, o.range);
  mux.SetParam(GEIMUX_PARAM_PADDING_PACKETS, 1);
  mux.SetParam(GEIMUX_PARAM_FIXED_PACKS, 1);
  mux.SetParam(GEIMUX_PARAM_PACING_BUDGET, 0);
  if (o.tap) mux.SetParam(GEIMUX_PARAM_NAV_TAP, intptr_t(o.tap));
  t_StreamDesc vd = {0xE0, 0, 0, nullptr}, ad = {0xC0, 0, 0, nullptr};
  int vi = mux.AddStream(&vd);
  // The -1 also serves as the mark for no audio further down, where it keeps the audio thread from
  // being started.
  int ai = o.audio ? mux.AddStream(&ad) : -1;
  EXPECT_GE(vi, 0);
  mux.Start();
  std::thread vt(Feed, static_cast<IGEIinput *>(mux.GetStream(uint32_t(vi))), &video, size_t(65536));
  std::thread at;
  if (ai >= 0)
    at = std::thread(Feed, static_cast<IGEIinput *>(mux.GetStream(uint32_t(ai))), &audio, size_t(51200));
  vt.join();
  // Without audio the thread object was never started, and join on such an object would throw.
  if (at.joinable()) at.join();
  EXPECT_EQ(mux.SendEndOfStream(), 0);
  EXPECT_EQ(mux.Drain(), 0);
  // Waits at most 3000 times 10 ms, about 30 seconds. The inner block gives the lock back before
  // the sleep; holding it would block the very Control call that sets eos.
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard<std::mutex> g(sink.m);
      if (sink.eos) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sink.eos) << "the multiplexer did not finish";
  EXPECT_FALSE(mux.HadError());
  mux.Close();
  std::lock_guard<std::mutex> g(sink.m);
  // Returning a member copies it, and the copy is finished before the guard is released.
  return sink.out;
}

// The bytes are widened before the shift; a first byte of 0x80 or more shifted left by 24 as a
// plain int would run into the sign bit.
uint32_t Be32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Collects the 33-bit clock base of an MPEG-2 pack header, whose bits 32-30, 29-15 and 14-0 are
// separated by marker bits. The masks drop the markers: the bytes 44 00 04 00 04 hold nothing but
// the prefix and markers and give 0. The 27 MHz extension after it is ignored.
uint64_t ScrBase(const uint8_t *p) {
  const uint8_t *b = p + 4;
  return (uint64_t((b[0] >> 3) & 7) << 30) | (uint64_t(b[0] & 3) << 28) | (uint64_t(b[1]) << 20) |
         (uint64_t(b[2] >> 3) << 15) | (uint64_t(b[2] & 3) << 13) | (uint64_t(b[3]) << 5) |
         (b[4] >> 3);
}

// lbn is the pack's index in the file in units of 2048 bytes. p points into the buffer given to
// CheckFile, so a Nav must not outlive that buffer.
struct Nav {
  uint32_t lbn;
  const uint8_t *p;
};

// Checks every rule the file must keep; returns the navigation packs.
std::vector<Nav> CheckFile(const Bytes &f, uint32_t range) {
  std::vector<Nav> navs;
  EXPECT_EQ(f.size() % 2048, 0u);
  size_t n = f.size() / 2048;
  uint64_t prev_scr = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t *p = &f[i * 2048];
    EXPECT_EQ(0, std::memcmp(p, "\x00\x00\x01\xBA", 4)) << "pack " << i;
    uint64_t scr = ScrBase(p);
    if (i) {
      // Equal values fail too, since two packs cannot start at the same moment. At 10.08 Mbit/s a
      // pack of 2048 bytes lasts about 146 ticks of the 90 kHz clock.
      EXPECT_GT(scr, prev_scr) << "SCR of pack " << i;
    }
    prev_scr = scr;
    if (IsNavigationPack(p, p + 2048)) navs.push_back({uint32_t(i), p});
  }
  // The clip's 75 frames in groups of 12 make seven groups, so four is a floor with some room and
  // not an exact count.
  EXPECT_GE(navs.size(), 4u);
  if (navs.empty()) return navs;
  EXPECT_EQ(navs[0].lbn, 0u) << "the stream starts with a navigation pack";
  std::set<uint32_t> at;
  for (const Nav &v : navs) at.insert(v.lbn);
  uint32_t prev_e = 0;
  for (size_t k = 0; k < navs.size(); ++k) {
    const uint8_t *p = navs[k].p;
    // The PCI data follow 14 bytes of pack header, 24 of system header, 6 of packet header and the
    // substream byte: 14 + 24 + 6 + 1 = 45. The DSI packet starts at 1024, so its data start at
    // 1024 + 6 + 1 = 1031.
    const uint8_t *pci = p + 45, *dsi = p + 1031;
    uint32_t lbn = navs[k].lbn;
    SCOPED_TRACE("navigation pack at " + std::to_string(lbn));
    EXPECT_EQ(Be32(pci), lbn);
    EXPECT_EQ(Be32(dsi + 4), lbn);
    EXPECT_EQ(Be32(dsi), uint32_t(ScrBase(p))) << "nv_pck_scr";
    // The last VOBU has no successor and must reach to the end of the file, so the number of packs
    // stands in for the next address.
    uint32_t next = k + 1 < navs.size() ? navs[k + 1].lbn : uint32_t(n);
    // The stored address is relative and names the VOBU's last pack. With navigation packs at 0
    // and 6 it is 5, and 0 + 5 + 1 = 6.
    EXPECT_EQ(lbn + Be32(dsi + 8) + 1, next) << "vobu_ea";
    // The pack after the navigation pack is the VOBU's first video pack.
    if (lbn + 1 < n) {
      // An audio pack is accepted here as well as a video pack.
      EXPECT_TRUE(PackStartsWithVideo(&f[(lbn + 1) * 2048], &f[(lbn + 1) * 2048] + 2048) ||
                  PackStartsWithAudio(&f[(lbn + 1) * 2048], &f[(lbn + 1) * 2048] + 2048));
    }
    uint32_t s = Be32(pci + 12), e = Be32(pci + 16);
    EXPECT_GT(e, s);
    if (k) {
      EXPECT_EQ(s, prev_e) << "VOBUs follow each other without a gap";
    }
    prev_e = e;
    uint32_t last_ref = 0;
    for (int r = 0; r < 3; ++r) {
      uint32_t a = Be32(dsi + 12 + 4 * r);
      // Zero marks an unused slot. The used ones may repeat a value, because two reference
      // pictures can end in the same pack, but they may not go backwards.
      if (!a) continue;
      EXPECT_LE(a, Be32(dsi + 8)) << "reference end inside the VOBU";
      EXPECT_GE(a, last_ref);
      last_ref = a;
    }
    EXPECT_EQ(dsi[27], 1) << "cell id";
    EXPECT_EQ(dsi[25], 1) << "VOB id";
    // Every search entry lands on a navigation pack.
    int forward = 0;
    // Entries 0 to 20 look forward and 21 to 41 look back, with the nearest VOBUs in the middle:
    // 20 is the next one and 21 the previous one.
    for (int j = 0; j < 42; ++j) {
      uint32_t v = Be32(dsi + 234 + 4 * j);
      if (v == NAV_SRI_NONE) continue;
      // The top two bits are flags, the lower 30 the distance in packs.
      uint32_t d = v & 0x3FFFFFFF;
      // Signed 64-bit arithmetic lets a backward distance that is too long go below zero. Cast
      // back to 32 bits it becomes a huge number that the set does not hold, so the check fails as
      // it should.
      int64_t target = j < 21 ? int64_t(lbn) + d : int64_t(lbn) - d;
      EXPECT_TRUE(at.count(uint32_t(target))) << "entry " << j << " " << std::hex << v;
      if (j < 21) ++forward;
    }
    if (k + 1 < navs.size()) {
      EXPECT_EQ(Be32(dsi + 234 + 4 * 20) & 0x3FFFFFFF, navs[k + 1].lbn - lbn) << "next VOBU";
      EXPECT_EQ(Be32(dsi + 234 + 4 * 19) & 0x3FFFFFFF, navs[k + 1].lbn - lbn) << "distance 1";
      if (range == 2) {
        // The three are entries 0, 19 and 20. The last navigation pack is exempt, as nothing
        // follows it.
        EXPECT_EQ(forward, 3) << "only distance 1, next and next video";
      }
    }
    if (k > 0) {
      EXPECT_EQ(Be32(dsi + 234 + 4 * 21) & 0x3FFFFFFF, lbn - navs[k - 1].lbn) << "previous";
    }
    // Audio: an audio pack of the VOBU, when there is one (the one that
    // holds the sound of the VOBU's start; dvdauthor's regenerated
    // navigation judges which, in the channel tests).
    uint32_t a0 = (uint32_t(dsi[402]) << 8) | dsi[403];
    // The address counts from the navigation pack, so zero can stand for no audio.
    if (a0) {
      EXPECT_LT(lbn + a0, n);
      // The EXPECT above does not stop the loop, so this keeps a bad address from indexing past
      // the buffer.
      if (lbn + a0 >= n) continue;
      EXPECT_TRUE(PackStartsWithAudio(&f[(lbn + a0) * 2048], &f[(lbn + a0) * 2048] + 2048)) << a0;
      if (k + 1 < navs.size()) EXPECT_LT(lbn + a0, navs[k + 1].lbn);
    }
  }
  return navs;
}

// A failing command yields text that starts with its exit code, so comparing the result with an
// empty string demands both success and silence.
std::string Judge(const std::string &cmd) {
  std::string out;
  int rc = tu::Run(cmd, &out);
  return rc == 0 ? out : "exit " + std::to_string(rc) + ": " + out;
}

void JudgeDecoders(const std::string &path) {
  EXPECT_EQ(Judge("ffmpeg -nostdin -v error -xerror -err_detect explode -i " + tu::Q(path) +
                  " -f null - 2>&1"),
            "");
  REQUIRE_TOOL("mpeg2dec");
  // mpeg2dec counts as the elementary stream itself gives it.
  std::string es, ps;
  tu::Run("mpeg2dec -o null " + tu::Q(g_fx->video) + " 2>&1", &es);
  int rc = tu::Run("mpeg2dec -s -o null " + tu::Q(path) + " 2>&1", &ps);
  EXPECT_EQ(rc, 0) << ps;
  // The search runs from the end so that the last count printed is the one compared. The text
  // between the preceding newline and the match is the number; if there is no newline, npos + 1
  // wraps to 0 and the substring starts at the beginning.
  size_t a = es.rfind(" frames decoded"), b = ps.rfind(" frames decoded");
  ASSERT_NE(a, std::string::npos) << es;
  ASSERT_NE(b, std::string::npos) << ps;
  size_t a0 = es.rfind('\n', a), b0 = ps.rfind('\n', b);
  EXPECT_EQ(es.substr(a0 + 1, a - a0 - 1), ps.substr(b0 + 1, b - b0 - 1));
  EXPECT_EQ(ps.find("error"), std::string::npos) << ps;
  std::string n;
  EXPECT_EQ(tu::Run("ffprobe -v error -count_frames -select_streams v -show_entries "
                    "stream=nb_read_frames -of csv=p=0 " + tu::Q(path) + " 2>&1", &n), 0);
  EXPECT_EQ(std::atoi(n.c_str()), 75) << n;
}

void JudgeDvdauthor(const tu::TempDir &dir, const std::string &path) {
  REQUIRE_TOOL("dvdauthor");
  std::string out;
  std::string d = dir.file("dvd");
  // PAL matches the 720x576 picture at 25 frames/s that MakeFixtures encodes.
  int rc = tu::Run("VIDEO_FORMAT=PAL dvdauthor -o " + tu::Q(d) + " -t " + tu::Q(path) + " 2>&1", &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("STAT: VOBU"), std::string::npos) << out;
  EXPECT_EQ(out.find("ERR"), std::string::npos) << out;
  // Warnings are searched for in the text, since the exit code alone does not show them.
  EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
  std::string out2;
  // The table of contents is built from the title set already in the directory, so this run has to
  // come second.
  EXPECT_EQ(tu::Run("VIDEO_FORMAT=PAL dvdauthor -o " + tu::Q(d) + " -T 2>&1", &out2), 0) << out2;
}

TEST(MuxNavE2E, EveryVobuStartsWithANavigationPack) {
  NEED_FIXTURES();
  struct Case {
    int range;
    bool audio;
  } cases[] = {{-1, true}, {2, true}, {30, true}, {2, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE("range " + std::to_string(c.range) + (c.audio ? " with audio" : " video only"));
    TapSink tap;
    RunOpts o;
    o.range = c.range;
    o.audio = c.audio;
    o.tap = &tap;
    Bytes f = Mux(o);
    // A range of 2 is the one value that makes CheckFile stricter; 7 stands in for the default
    // and, like 30, adds no check.
    std::vector<Nav> navs = CheckFile(f, c.range < 0 ? 7 : uint32_t(c.range));
    EXPECT_EQ(size_t(tap.navs), navs.size()) << "the tap sees every navigation pack";
    tu::TempDir dir;
    std::string path = dir.file("out.vob");
    ASSERT_TRUE(tu::WriteFile(path, f.data(), f.size()));
    JudgeDecoders(path);
    if (c.audio) JudgeDvdauthor(dir, path);
    if (c.range < 0 && !navs.empty()) {
      // The pack and system headers of a navigation pack.
      static const uint8_t sys[24] = {0x00, 0x00, 0x01, 0xBB, 0x00, 0x12, 0x80, 0xC4,
                                      0xE1, 0x04, 0xE1, 0x7F, 0xB9, 0xE0, 0xE8, 0xB8,
                                      0xC0, 0x20, 0xBD, 0xE0, 0x3A, 0xBF, 0xE0, 0x02};
      const uint8_t *p = navs[1].p;
      // The mask keeps the two leading 01 bits that mark an MPEG-2 pack header and the first
      // marker bit, leaving out the clock bits between them.
      EXPECT_EQ(p[4] & 0xC4, 0x44);
      // The 22-bit rate counts units of 50 bytes per second. Bytes 01 89 C3 give 16384 + 8768 + 48
      // = 25200, which is 10.08 Mbit/s.
      EXPECT_EQ((uint32_t(p[10]) << 14) | (uint32_t(p[11]) << 6) | (p[12] >> 2), 25200u);
      // The low three bits are the stuffing length. Zero there puts the system header at byte 14,
      // where the next check reads it.
      EXPECT_EQ(p[13], 0xF8);
      EXPECT_EQ(0, std::memcmp(p + 14, sys, 24));
      EXPECT_EQ(p[45 + 960], 1);
      // 25 frames/s: the frame-rate code in the elapsed time.
      EXPECT_EQ(p[45 + 27] >> 6, 1);
    }
  }
}

TEST(MuxNavE2E, BrastelMuxTypeFourWritesNavigationPacks) {
  NEED_FIXTURES();
  tu::TempDir dir;
  std::string out = dir.file("t4.mpg");
  std::string tool = std::string(BRASTEL_BINARY_DIR) + "/tools/brastel-mux";
  std::string log;
  ASSERT_EQ(tu::Run(tu::Q(tool) + " -v " + tu::Q(g_fx->video) + " -a " + tu::Q(g_fx->audio) +
                        " -t 4 -o " + tu::Q(out) + " 2>&1",
                    &log),
            0)
      << log;
  Bytes f = tu::ReadFile(out);
  // No range is passed to the tool, yet the file is held to the rules for range 2, with exactly
  // three forward entries.
  CheckFile(f, 2);
  JudgeDecoders(out);
  JudgeDvdauthor(dir, out);
  // Other types stay without navigation packs.
  std::string out1 = dir.file("t1.mpg");
  ASSERT_EQ(tu::Run(tu::Q(tool) + " -v " + tu::Q(g_fx->video) + " -t 1 -o " + tu::Q(out1) + " 2>&1", &log),
            0)
      << log;
  Bytes g = tu::ReadFile(out1);
  // The loop bound leaves out a shorter block at the end of the file, which could not be examined
  // as a pack.
  for (size_t i = 0; i + 2048 <= g.size(); i += 2048) ASSERT_FALSE(IsNavigationPack(&g[i], &g[i] + 2048));
}

} // namespace
