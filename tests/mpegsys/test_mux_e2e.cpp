// judge: ffmpeg ffprobe mpeg2dec
// The multiplexer end to end: elementary streams made by ffmpeg go in, and
// outside decoders, a byte-level walk of the packs and a decoder buffer
// simulation judge the program streams that come out.
#include "mpegsys/GEIfeeder.h"
#include "mpegsys/GEImux.h"
#include "mpegsys/GEIstream.h"
#include "tests/support/psjudge.h"
#include "tests/support/testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace psj;


// ------------------------------------------------------------ fixtures

struct Fixtures {
  // Fixtures and every test's output files share this one directory, so a file name used by two
  // tests would overwrite the first one's data. It lives until TearDown deletes the struct.
  tu::TempDir dir;
  std::string v576, v480, vlow, a48, a44;
  bool ok = false;
};

// Null outside the run of the test environment: SetUp allocates it and TearDown deletes it, so
// test bodies may use it but static initialisers may not.
Fixtures *g_fx = nullptr;

// Makes the five inputs one after another. The exit codes are ORed into r, so a failure does not
// stop the later commands but still makes the whole set count as failed.
bool MakeFixtures(Fixtures *f) {
  const std::string ff = "ffmpeg -nostdin -v error -y ";
  f->v576 = f->dir.file("v576.m2v");
  f->v480 = f->dir.file("v480.m2v");
  f->vlow = f->dir.file("vlow.m2v");
  f->a48 = f->dir.file("a48.mp2");
  f->a44 = f->dir.file("a44.mp2");
  std::string out;
  int r = 0;
  // Three seconds at 25 frames/s give 75 pictures. Equal minimum, maximum and target rates keep
  // the bit rate constant, and the two B pictures between references make decoding order differ
  // from display order, so PTS and DTS are not the same.
  r |= tu::Run(ff + "-f lavfi -i testsrc=size=720x576:rate=25 -t 3 -c:v mpeg2video -b:v 6M "
                    "-maxrate 6M -minrate 6M -bufsize 1835008 -g 12 -bf 2 -f mpeg2video " +
                   tu::Q(f->v576),
               &out);
  // The 30000/1001 rate gives a picture period of 3003 ticks of the 90 kHz clock, the value the
  // buffer simulation uses for this file.
  r |= tu::Run(ff + "-f lavfi -i testsrc=size=720x480:rate=30000/1001 -t 3 -c:v mpeg2video "
                    "-b:v 4M -maxrate 4M -minrate 4M -bufsize 1835008 -g 15 -bf 2 -f mpeg2video " +
                   tu::Q(f->v480),
               &out);
  // Low rate for the VCD and SVCD multiplex rates.
  r |= tu::Run(ff + "-f lavfi -i testsrc=size=720x576:rate=25 -t 3 -c:v mpeg2video -b:v 600k "
                    "-maxrate 600k -minrate 600k -bufsize 163840 -g 12 -bf 2 -f mpeg2video " +
                   tu::Q(f->vlow),
               &out);
  r |= tu::Run(ff + "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -ac 2 -c:a mp2 "
                    "-b:a 192k -f mp2 " + tu::Q(f->a48),
               &out);
  r |= tu::Run(ff + "-f lavfi -i sine=frequency=660:sample_rate=44100 -t 3 -ac 2 -c:a mp2 "
                    "-b:a 192k -f mp2 " + tu::Q(f->a44),
               &out);
  if (r != 0) {
    std::fprintf(stderr, "fixture generation failed: %s\n", out.c_str());
    return false;
  }
  return true;
}

// The global environment is set up once before the first test, so the slow encoding is not
// repeated per test. Without ffmpeg the struct still exists, with ok left false.
class Env : public ::testing::Environment {
public:
  void SetUp() override {
    g_fx = new Fixtures;
    if (tu::HaveTool("ffmpeg")) g_fx->ok = MakeFixtures(g_fx);
  }
  void TearDown() override {
    delete g_fx;
    g_fx = nullptr;
  }
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Env);

// A macro and not a function, because the assertion has to return from the test that uses it. The
// tool check comes first, so a missing ffmpeg is told apart from an ffmpeg that ran and failed.
#define REQUIRE_FIXTURES()                                                                         \
  do {                                                                                             \
    REQUIRE_TOOL("ffmpeg");                                                                        \
    ASSERT_TRUE(g_fx && g_fx->ok) << "fixtures";                                                  \
  } while (0)

// ------------------------------------------------------- running the mux

// Records every pack and control in arrival order.
class RecordingSink : public IGEIinput {
public:
  // Runs on the thread that delivers the pack. The bytes are copied out, so the sink keeps no
  // pointer into the block. The optional sleep happens before the copy and with the lock held,
  // which makes the output itself slow and lets back pressure build up to the feeders.
  int32_t Input(CGEIdata *d) override {
    std::lock_guard<std::mutex> g(m);
    if (delay_packs > 0) {
      --delay_packs;
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }
    out.insert(out.end(), d->data, d->data + d->length);
    events.push_back(0);
    return 0;
  }
  int32_t Control(CGEIcontrol *c) override {
    std::lock_guard<std::mutex> g(m);
    events.push_back(c->code);
    // The counter is atomic because the waiting loops poll it without taking the mutex. It is
    // raised after the event is recorded, so a reader that sees the count knows the event is in
    // the list.
    if (c->code & GEI_CTRL_EOS) eos_count++;
    return 0;
  }
  // Guards out, events and the countdown of delayed packs.
  std::mutex m;
  Bytes out;
  std::vector<uint32_t> events; // 0 = a pack, else a control code
  std::atomic<int> eos_count{0};
  int delay_packs = 0;
  int delay_ms = 0;
};

// One per feeding thread. The tests fill it as Feed{&data, chunk}, so the first two members must
// keep their places. The results are written by the thread and may be read only once it has been
// joined.
struct Feed {
  const Bytes *es;
  size_t chunk;
  // Longest single Input call, to see the feeder wait.
  double max_call_ms = 0;
  int result = 0;
};

// The shared feeding helper; the tests end the streams themselves.
void RunFeed(IGEIinput *in, Feed *f) {
  CGEIfeeder feeder(in, f->chunk);
  feeder.SetEndInput(false);
  int r = feeder.FeedMemory(f->es->data(), f->es->size());
  // Only a negative return is kept; anything else leaves result at 0, so a test can compare with 0
  // for success.
  if (r < 0) f->result = r;
  f->max_call_ms = feeder.LongestCallMs();
}

// Settings go in and results come out through the same object. The sink holds a mutex and an
// atomic, so the struct cannot be copied and is passed by pointer; each run needs a new one, since
// the sink only accumulates.
struct MuxRun {
  int type = 1;
  bool fixed = true;
  // The pacing budget lets a stream that is late pass when the feeders run
  // slowly; at 0 the output does not depend on how the threads are timed.
  int budget = 0;
  // Has to be set, because the video stream is always added and fed. A null audio pointer means a
  // run with video alone.
  const Bytes *video = nullptr;
  const Bytes *audio = nullptr;
  RecordingSink sink;
  Feed vfeed{}, afeed{};
  int eos_result = 0, drain_result = 0;
  bool finished = false;
  bool had_error = false;
};

// One whole run: open, set parameters, add streams, start, feed, end, drain, close. A failed
// assertion in here returns from this function only, not from the test; finished then stays false,
// which is why callers assert it before they look at the output.
void Mux(MuxRun *r) {
  CGEImux mux;
  ASSERT_EQ(mux.Open(&r->sink), 0);
  mux.SetParam(GEIMUX_PARAM_TYPE, r->type);
  mux.SetParam(GEIMUX_PARAM_PADDING_PACKETS, 1);
  mux.SetParam(GEIMUX_PARAM_FIXED_PACKS, r->fixed ? 1 : 0);
  mux.SetParam(GEIMUX_PARAM_PACING_BUDGET, r->budget);
  t_StreamDesc vd = {0xE0, 0, 0, nullptr}, ad = {0xC0, 0, 0, nullptr};
  int vi = mux.AddStream(&vd);
  int ai = r->audio ? mux.AddStream(&ad) : -1;
  ASSERT_GE(vi, 0);
  mux.Start();
  r->vfeed.es = r->video;
  r->vfeed.chunk = 65536;
  r->afeed.es = r->audio;
  r->afeed.chunk = 51200;
  // Each stream gets its own thread because a feeder can block inside Input while its buffer is
  // full. Feeding one stream to its end before starting the other could leave the multiplexer
  // waiting for data that nobody is sending.
  std::thread vt(RunFeed, static_cast<IGEIinput *>(mux.GetStream(uint32_t(vi))), &r->vfeed);
  std::thread at;
  if (ai >= 0) at = std::thread(RunFeed, static_cast<IGEIinput *>(mux.GetStream(uint32_t(ai))), &r->afeed);
  // Both feeders must be done before the end of stream is sent, or late blocks would meet streams
  // that have already ended. The joins also make the Feed results readable here.
  vt.join();
  if (at.joinable()) at.join();
  r->eos_result = mux.SendEndOfStream();
  r->drain_result = mux.Drain();
  tu::WaitUntil([&] { return r->sink.eos_count != 0; });
  r->finished = r->sink.eos_count > 0;
  // Let a second end of stream show itself if there were one: two more
  // cycles of the multiplexer thread.
  const uint64_t cycles = mux.Cycles();
  // The loop is bounded: 3000 turns of 10 ms are about 30 s, so a multiplexer thread that has
  // stopped cycling cannot hang the test.
  for (int i = 0; i < 3000 && mux.Cycles() < cycles + 2; ++i) {
    mux.WakeUp(-1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r->had_error = mux.HadError();
  mux.Close();
}

// ---------------------------------------------------------- the checks

size_t FromFirst(const Bytes &es, bool video) {
  // Video starts at the sequence header code 00 00 01 B3, audio at a byte FF followed by one whose
  // upper four bits are set. Writing the bound as i + 4 <= size keeps it right for inputs shorter
  // than four bytes. With no match the function returns the size, which gives the caller an empty
  // range.
  for (size_t i = 0; i + 4 <= es.size(); ++i) {
    if (video && es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0xB3) return i;
    if (!video && es[i] == 0xFF && (es[i + 1] & 0xF0) == 0xF0) return i;
  }
  return es.size();
}

// The exit status is dropped and only the text counts. Callers add 2>&1 and run the tools at error
// level, so an empty string means that the tool had no complaint.
std::string Judge(const std::string &cmd) {
  std::string out;
  tu::Run(cmd, &out);
  return out;
}

// Takes the last "frames decoded" message, steps back to the start of its line and reads the
// number there: a line "75 frames decoded" gives 75. Without such a message the result is -1,
// which no real count can equal.
int Mpeg2decFrames(const std::string &args) {
  std::string out = Judge("mpeg2dec " + args + " 2>&1");
  size_t p = out.rfind(" frames decoded");
  if (p == std::string::npos) return -1;
  size_t s = out.rfind('\n', p);
  s = s == std::string::npos ? 0 : s + 1;
  return std::atoi(out.c_str() + s);
}

// The name becomes both the test's name and the stem of its output files, so it must be unique and
// hold only letters, digits and underscores.
struct Case {
  const char *name;
  int type;
  int video; // 0 v576, 1 v480, 2 vlow
  int audio; // 0 a48, 1 a44
};

class MuxTypes : public ::testing::TestWithParam<Case> {};

// The reference values come from the input files and not from constants: frame counts, codec lines
// and bytes of the program stream are compared with what the same tools say about the elementary
// streams.
TEST_P(MuxTypes, OutsideJudgesAndByteChecks) {
  REQUIRE_FIXTURES();
  REQUIRE_TOOL("ffprobe");
  REQUIRE_TOOL("mpeg2dec");
  const Case c = GetParam();
  const std::string &vpath = c.video == 0 ? g_fx->v576 : c.video == 1 ? g_fx->v480 : g_fx->vlow;
  const std::string &apath = c.audio == 0 ? g_fx->a48 : g_fx->a44;
  Bytes video = tu::ReadFile(vpath), audio = tu::ReadFile(apath);
  ASSERT_FALSE(video.empty());
  ASSERT_FALSE(audio.empty());
  MuxRun run;
  run.type = c.type;
  run.video = &video;
  run.audio = &audio;
  Mux(&run);
  ASSERT_TRUE(run.finished) << "no end of stream reached the output";
  EXPECT_EQ(run.eos_result, 0);
  EXPECT_EQ(run.drain_result, 0);
  EXPECT_FALSE(run.had_error);
  const Bytes &out = run.sink.out;
  ASSERT_FALSE(out.empty());
  std::string path = g_fx->dir.file(std::string(c.name) + ".mpg");
  ASSERT_TRUE(tu::WriteFile(path, out.data(), out.size()));

  // Exactly one end of stream, after the last pack.
  {
    std::lock_guard<std::mutex> g(run.sink.m);
    EXPECT_EQ(run.sink.eos_count.load(), 1);
    ASSERT_FALSE(run.sink.events.empty());
    // For the events 0, 0, end, 0 this counts one pack after the end. Controls other than the end
    // of stream are passed over.
    size_t packs_after = 0;
    bool seen = false;
    for (uint32_t e : run.sink.events) {
      if (e & GEI_CTRL_EOS) seen = true;
      else if (e == 0 && seen) ++packs_after;
    }
    EXPECT_EQ(packs_after, 0u);
  }

  // Outside decoders.
  EXPECT_EQ(Judge("ffmpeg -nostdin -v error -i " + tu::Q(path) + " -f null - 2>&1"), "");
  // The second pass is stricter: checksums are verified and the first error found is fatal, where
  // the pass above may conceal damage and go on.
  EXPECT_EQ(Judge("ffmpeg -nostdin -v error -xerror -err_detect explode+crccheck -i " + tu::Q(path) +
                  " -f null - 2>&1"),
            "");
  int es_frames = Mpeg2decFrames("-o null " + tu::Q(vpath));
  // Without this check two failed runs would both return -1 and pass the comparison below as
  // equal. The -s option there makes mpeg2dec take the program stream apart itself.
  EXPECT_GT(es_frames, 0);
  EXPECT_EQ(Mpeg2decFrames("-s -o null " + tu::Q(path)), es_frames);

  std::string probe_in = Judge("ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames "
                               "-of csv=p=0 " + tu::Q(vpath) + " " + "2>&1");
  std::string probe_a = Judge("ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames "
                              "-of csv=p=0 " + tu::Q(apath) + " 2>&1");
  std::string probe = Judge("ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames "
                            "-of csv=p=0 " + tu::Q(path) + " 2>&1");
  // Returns the first line that begins with the codec name, such as "mpeg2video,75", so one string
  // comparison covers both codec and frame count. A missing codec gives an empty string.
  auto line_of = [](const std::string &s, const std::string &codec) {
    std::istringstream is(s);
    std::string l;
    while (std::getline(is, l))
      if (l.rfind(codec, 0) == 0) return l;
    return std::string();
  };
  EXPECT_NE(line_of(probe_in, "mpeg2video"), "");
  EXPECT_EQ(line_of(probe, "mpeg2video"), line_of(probe_in, "mpeg2video")) << probe;
  EXPECT_EQ(line_of(probe, "mp2"), line_of(probe_a, "mp2")) << probe;
  std::istringstream streams(probe);
  int nstreams = 0;
  for (std::string l; std::getline(streams, l);)
    if (!l.empty()) ++nstreams;
  // Any further non-empty line counts too, so an error message from ffprobe in the merged output
  // fails here as well.
  EXPECT_EQ(nstreams, 2) << probe;

  // Monotonic time stamps: audio PTS and video DTS per packet, video PTS per
  // frame in display order.
  for (const char *sel : {"a", "v"}) {
    std::string pk = Judge(std::string("ffprobe -v error -select_streams ") + sel +
                           " -show_entries packet=pts,dts -of csv=p=0 " + tu::Q(path) + " 2>&1");
    std::istringstream is(pk);
    long long last = -1;
    int n = 0;
    for (std::string l; std::getline(is, l);) {
      // A line holds "pts,dts", and the part after the comma is the decoding time. Packets without
      // a stamp are skipped; n counts the rest, and the check after the loop catches a probe that
      // printed no stamps at all.
      size_t comma = l.find(',');
      std::string dts = comma == std::string::npos ? l : l.substr(comma + 1);
      if (dts.empty() || dts == "N/A") continue;
      long long t = std::atoll(dts.c_str());
      EXPECT_GT(t, last) << sel << " packet " << n;
      last = t;
      ++n;
    }
    EXPECT_GT(n, 0);
  }
  {
    std::string fr = Judge("ffprobe -v error -select_streams v -show_entries frame=pts -of csv=p=0 " +
                           tu::Q(path) + " 2>&1");
    std::istringstream is(fr);
    long long last = -1;
    for (std::string l; std::getline(is, l);) {
      // Only lines made of digits alone are times; N/A and messages are skipped.
      if (l.empty() || l.find_first_not_of("0123456789") != std::string::npos) continue;
      long long t = std::atoll(l.c_str());
      EXPECT_GT(t, last);
      last = t;
    }
  }

  // Round trip through ffmpeg's stream copy.
  std::string rv = g_fx->dir.file(std::string(c.name) + "_rt.m2v");
  std::string ra = g_fx->dir.file(std::string(c.name) + "_rt.mp2");
  // A stream copy does not encode again, so the elementary streams must come back byte for byte.
  EXPECT_EQ(Judge("ffmpeg -nostdin -v error -y -i " + tu::Q(path) + " -map 0:v -c copy -f mpeg2video " +
                  tu::Q(rv) + " -map 0:a -c copy -f mp2 " + tu::Q(ra) + " 2>&1"),
            "");
  Bytes rtv = tu::ReadFile(rv), rta = tu::ReadFile(ra);
  // The comparison sits inside EXPECT_TRUE so that a failure prints the two sizes and not
  // megabytes of data. The input is taken from its first header on.
  EXPECT_TRUE(Bytes(video.begin() + long(FromFirst(video, true)), video.end()) == rtv)
      << "video differs: " << video.size() << " in, " << rtv.size() << " out";
  EXPECT_TRUE(Bytes(audio.begin() + long(FromFirst(audio, false)), audio.end()) == rta)
      << "audio differs: " << audio.size() << " in, " << rta.size() << " out";

  // Byte checks.
  std::vector<Pack> packs;
  std::string err;
  ASSERT_TRUE(Walk(out, &packs, &err)) << err;
  // At most two start packs come first, so more than three packs guarantee that packs[heads] below
  // exists.
  ASSERT_GT(packs.size(), 3u);
  // VCD and SVCD packs are the 2324 bytes of user data of a Mode 2 Form 2
  // sector.
  const size_t pack_bytes = (c.type == 2 || c.type == 3) ? 2324 : 2048;
  EXPECT_EQ(out.size() % pack_bytes, 0u);
  uint64_t last_scr = 0;
  bool first = true;
  for (size_t i = 0; i < packs.size(); ++i) {
    const Pack &p = packs[i];
    // Types 0 and 2 are expected to carry MPEG-1 pack headers, the others MPEG-2 ones.
    EXPECT_EQ(p.mpeg2, c.type != 0 && c.type != 2) << "pack " << i;
    EXPECT_TRUE(p.markers_ok) << "pack " << i;
    EXPECT_EQ(p.size, pack_bytes) << "pack " << i;
    EXPECT_EQ(p.offset % pack_bytes, 0u);
    // The clock must rise strictly from pack to pack. The first pack has no predecessor, so its
    // value may also be 0.
    if (!first) EXPECT_GT(p.scr, last_scr) << "pack " << i;
    first = false;
    last_scr = p.scr;
  }
  // Type 2 begins with two start packs, one declaring the video buffer and one the audio buffer;
  // the other types declare their buffers in a single one.
  size_t heads = c.type == 2 ? 2 : 1;
  for (size_t i = 0; i < heads; ++i) {
    EXPECT_TRUE(packs[i].system_header) << "start pack " << i;
    EXPECT_TRUE(packs[i].packets.empty());
  }
  if (c.type == 2) {
    ASSERT_EQ(packs[0].buffers.size(), 1u);
    ASSERT_EQ(packs[1].buffers.size(), 1u);
    EXPECT_EQ(packs[0].buffers[0].first, 0xE0);
    EXPECT_EQ(packs[1].buffers[0].first, 0xC0);
    // The field counts units of 50 bytes/s, so 3528 is 176400 bytes/s, which is 75 sectors of 2352
    // bytes. The 25200 of type 4 is 1260000 bytes/s, or 10.08 Mbit/s.
    EXPECT_EQ(packs[0].mux_rate, 3528u);
  } else if (c.type == 4) {
    ASSERT_EQ(packs[0].buffers.size(), 4u);
    // B9 and B8 are the system header's ids for all video and all audio streams together; the
    // search for the buffer sizes below therefore accepts them beside E0 and C0.
    EXPECT_EQ(packs[0].buffers[0].first, 0xB9);
    EXPECT_EQ(packs[0].buffers[1].first, 0xB8);
    EXPECT_EQ(packs[0].mux_rate, 25200u);
    ASSERT_FALSE(packs[heads].packets.empty());
    EXPECT_EQ(packs[heads].packets[0].id, 0xC0) << "first stream pack is audio";
  } else {
    EXPECT_EQ(packs[0].buffers.size(), 2u);
    ASSERT_FALSE(packs[heads].packets.empty());
    if (c.type != 3) EXPECT_EQ(packs[heads].packets[0].id, 0xC0) << "first stream pack is audio";
  }

  // Decoder buffers: sizes as the stream declares them.
  uint32_t vbuf = 0, abuf = 0;
  for (const Pack &p : packs)
    for (auto &b : p.buffers) {
      if (b.first == 0xE0 || b.first == 0xB9) vbuf = b.second;
      if (b.first == 0xC0 || b.first == 0xB8) abuf = b.second;
    }
  ASSERT_GT(vbuf, 0u);
  ASSERT_GT(abuf, 0u);
  // Picture period in 90 kHz ticks: 90000 / 25 = 3600, and 90000 * 1001 / 30000 = 3003.
  uint64_t period = c.video == 1 ? 3003 : 3600;
  SimResult sv = Simulate(out, packs, 0xE0, true, period, vbuf);
  // An audio frame holds 1152 samples: 1152 * 90000 / 48000 = 2160 ticks, and at 44100 Hz 2351.02,
  // cut to 2351.
  uint64_t aperiod = c.audio == 0 ? 2160 : 2351;
  SimResult sa = Simulate(out, packs, 0xC0, false, aperiod, abuf);
  // These lower bounds show that the simulation really found units and stamps; without them an
  // empty simulation would pass the overflow and underflow checks.
  EXPECT_GT(sv.units, 50);
  EXPECT_GT(sv.stamped, 2);
  EXPECT_GT(sa.stamped, 10);
  EXPECT_EQ(sv.overflows, 0) << sv.first_problem << " (largest fill " << sv.max_fill << ")";
  EXPECT_EQ(sv.underflows, 0) << sv.first_problem;
  EXPECT_EQ(sa.overflows, 0) << sa.first_problem << " (largest fill " << sa.max_fill << ")";
  EXPECT_EQ(sa.underflows, 0) << sa.first_problem;
}

// Each type from 0 to 4 appears, type 1 with both picture sizes. Types 2 and 3 use the low rate
// video, which fits their multiplex rate.
INSTANTIATE_TEST_SUITE_P(Types, MuxTypes,
                         ::testing::Values(Case{"mpeg1", 0, 0, 0}, Case{"mpeg2", 1, 0, 0},
                                           Case{"mpeg2_480", 1, 1, 1}, Case{"vcd", 2, 2, 1},
                                           Case{"svcd", 3, 2, 0}, Case{"dvd", 4, 1, 0}),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

TEST(MuxE2E, BackPressureBlocksTheFeederAndLosesNothing) {
  REQUIRE_FIXTURES();
  // A video stream several times the ring, and an output that is slow at
  // first: the feeder must wait inside Input and then go on.
  Bytes one = tu::ReadFile(g_fx->v576);
  // An empty file would make the loop below run for ever, since it would append nothing.
  ASSERT_FALSE(one.empty());
  Bytes video;
  while (video.size() < 3 * CGEIstream::kVideoRing) video.insert(video.end(), one.begin(), one.end());
  MuxRun run;
  run.type = 1;
  run.video = &video;
  run.audio = nullptr;
  // Forty packs of 20 ms hold the output back for about 800 ms, well above the 100 ms that the
  // longest Input call has to exceed.
  run.sink.delay_packs = 40;
  run.sink.delay_ms = 20;
  Mux(&run);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.vfeed.result, 0);
  EXPECT_GT(run.vfeed.max_call_ms, 100.0) << "the feeder never waited";
  std::vector<Pack> packs;
  std::string err;
  ASSERT_TRUE(Walk(run.sink.out, &packs, &err)) << err;
  Bytes es = StreamPayload(run.sink.out, packs, 0xE0);
  EXPECT_TRUE(es == video) << es.size() << " of " << video.size() << " bytes came out";
}

TEST(MuxE2E, VariableSizePacks) {
  REQUIRE_FIXTURES();
  Bytes video = tu::ReadFile(g_fx->v576), audio = tu::ReadFile(g_fx->a48);
  MuxRun run;
  run.type = 1;
  run.fixed = false;
  run.budget = 650;
  run.video = &video;
  run.audio = &audio;
  Mux(&run);
  ASSERT_TRUE(run.finished);
  std::vector<Pack> packs;
  std::string err;
  ASSERT_TRUE(Walk(run.sink.out, &packs, &err)) << err;
  EXPECT_EQ(StreamPayload(run.sink.out, packs, 0xE0), video);
  EXPECT_EQ(StreamPayload(run.sink.out, packs, 0xC0), audio);
  uint64_t last = 0;
  // The loop starts at the second pack with last at 0, so the first pack's clock and size are not
  // judged here.
  for (size_t i = 1; i < packs.size(); ++i) {
    EXPECT_GT(packs[i].scr, last);
    EXPECT_LE(packs[i].size, 2048u);
    last = packs[i].scr;
  }
  std::string path = g_fx->dir.file("variable.mpg");
  ASSERT_TRUE(tu::WriteFile(path, run.sink.out.data(), run.sink.out.size()));
  EXPECT_EQ(Judge("ffmpeg -nostdin -v error -i " + tu::Q(path) + " -f null - 2>&1"), "");
}

TEST(MuxE2E, StreamThatNeverDeliversEndsWithAnError) {
  REQUIRE_FIXTURES();
  Bytes video = tu::ReadFile(g_fx->v576);
  RecordingSink sink;
  CGEImux mux;
  // Shorter deadlines than the default keep the test quick, and the helper Mux cannot be used
  // because it would feed every stream it adds. The audio stream below is added on purpose without
  // a feeder.
  mux.SetDeadlines(800, 2000);
  ASSERT_EQ(mux.Open(&sink), 0);
  mux.SetParam(GEIMUX_PARAM_FIXED_PACKS, 1);
  t_StreamDesc vd = {0xE0, 0, 0, nullptr}, ad = {0xC0, 0, 0, nullptr};
  int vi = mux.AddStream(&vd);
  ASSERT_GE(mux.AddStream(&ad), 0);
  mux.Start();
  Feed f{&video, 65536};
  auto t0 = std::chrono::steady_clock::now();
  RunFeed(mux.GetStream(uint32_t(vi)), &f);
  int eos = mux.SendEndOfStream();
  int drain = mux.Drain();
  tu::WaitUntil([&] { return sink.eos_count != 0; });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(mux.HadError());
  // The error may surface in either call, depending on when the silent stream is given up, so one
  // of the two results is enough.
  EXPECT_TRUE(eos != 0 || drain != 0);
  EXPECT_EQ(sink.eos_count.load(), 1);
  EXPECT_LT(secs, 20.0);
  // The stream that was left out refuses later input instead of blocking.
  Bytes late(100000, 0x55);
  // The 100000 bytes go in as blocks of up to 65536. Index 1 is the audio stream, the second one
  // added. The call must come back quickly with a negative result, and the video must still be
  // complete in the output.
  Feed lf{&late, 65536};
  RunFeed(mux.GetStream(1), &lf);
  EXPECT_LT(lf.result, 0);
  EXPECT_LT(lf.max_call_ms, 1000.0);
  mux.Close();
  std::vector<Pack> packs;
  std::string err;
  ASSERT_TRUE(Walk(sink.out, &packs, &err)) << err;
  EXPECT_EQ(StreamPayload(sink.out, packs, 0xE0), video);
}

TEST(MuxE2E, InputAfterCloseIsDropped) {
  REQUIRE_FIXTURES();
  Bytes audio = tu::ReadFile(g_fx->a48);
  RecordingSink sink;
  CGEImux mux;
  ASSERT_EQ(mux.Open(&sink), 0);
  t_StreamDesc ad = {0xC0, 0, 0, nullptr};
  int ai = mux.AddStream(&ad);
  ASSERT_GE(ai, 0);
  mux.Start();
  CGEIstream *s = mux.GetStream(uint32_t(ai));
  CGEIdata blk;
  // The block only borrows the vector's memory. Its pointer and size are cleared after the last
  // use, so it does not still refer to the vector's bytes when it goes out of scope.
  blk.data = audio.data();
  blk.size = blk.length = uint32_t(audio.size() / 2);
  EXPECT_EQ(s->Input(&blk), 0);
  EXPECT_EQ(mux.SetParam(GEIMUX_PARAM_END_STREAMS, 1), 0);
  // The length stays at half the file, so the second block ends at or one byte before the end of
  // the vector, whether the size is even or odd.
  blk.data = audio.data() + audio.size() / 2;
  EXPECT_LT(s->Input(&blk), 0);
  blk.data = nullptr;
  blk.size = 0;
  tu::WaitUntil([&] { return sink.eos_count != 0; });
  EXPECT_EQ(sink.eos_count.load(), 1);
  mux.Close();
  std::vector<Pack> packs;
  std::string err;
  ASSERT_TRUE(Walk(sink.out, &packs, &err)) << err;
  Bytes es = StreamPayload(sink.out, packs, 0xC0);
  // Only the first half went in; whole frames of it come out.
  EXPECT_LE(es.size(), audio.size() / 2);
  // What may be missing is the frame cut by the halving. At 192 kbit/s and 48 kHz a frame has 144
  // * 192000 / 48000 = 576 bytes, well within the 2048 allowed.
  EXPECT_GT(es.size(), audio.size() / 2 - 2048);
  EXPECT_TRUE(std::equal(es.begin(), es.end(), audio.begin()));
}

TEST(MuxE2E, TruncatedStreamsComeOutWhole) {
  REQUIRE_FIXTURES();
  // Both streams cut in the middle of a unit: every byte from the first
  // header on still reaches the program stream.
  Bytes video = tu::ReadFile(g_fx->v480), audio = tu::ReadFile(g_fx->a44);
  // Makes sure that the resize shortens the stream; on a shorter file it would append zero bytes
  // and test something else.
  ASSERT_GT(video.size(), 600001u);
  video.resize(600001);
  audio.resize(audio.size() / 2 + 333);
  MuxRun run;
  run.type = 1;
  run.video = &video;
  run.audio = &audio;
  Mux(&run);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.sink.eos_count.load(), 1);
  std::vector<Pack> packs;
  std::string err;
  ASSERT_TRUE(Walk(run.sink.out, &packs, &err)) << err;
  EXPECT_TRUE(StreamPayload(run.sink.out, packs, 0xE0) == video);
  EXPECT_TRUE(StreamPayload(run.sink.out, packs, 0xC0) == audio);
}

TEST(MuxE2E, OwnEncodersStreams) {
  REQUIRE_FIXTURES();
  // The project's own video and audio encoders feed the multiplexer as on
  // the recording road.
  std::string tools = std::string(BRASTEL_BINARY_DIR) + "/tools/";
  std::string v = g_fx->dir.file("own.m2v"), w = g_fx->dir.file("own.wav"),
              a = g_fx->dir.file("own.mp2"), log;
  ASSERT_EQ(tu::Run(tu::Q(tools + "brastel-venc") + " --frames 25 -o " + tu::Q(v), &log), 0) << log;
  ASSERT_EQ(tu::Run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=500:sample_rate=44100 -t 1 "
                    "-ac 2 " + tu::Q(w), &log),
            0)
      << log;
  ASSERT_EQ(tu::Run(tu::Q(tools + "brastel-aenc") + " -i " + tu::Q(w) + " -o " + tu::Q(a), &log), 0)
      << log;
  Bytes video = tu::ReadFile(v), audio = tu::ReadFile(a);
  ASSERT_FALSE(video.empty());
  ASSERT_FALSE(audio.empty());
  for (int type = 0; type <= 4; ++type) {
    SCOPED_TRACE(::testing::Message() << "type " << type);
    // A new run for each type, because the sink would otherwise add this output to that of the
    // type before.
    MuxRun run;
    run.type = type;
    run.video = &video;
    run.audio = &audio;
    Mux(&run);
    ASSERT_TRUE(run.finished);
    std::vector<Pack> packs;
    std::string err;
    ASSERT_TRUE(Walk(run.sink.out, &packs, &err)) << err;
    EXPECT_TRUE(StreamPayload(run.sink.out, packs, 0xE0) == video);
    EXPECT_TRUE(StreamPayload(run.sink.out, packs, 0xC0) == audio);
    std::string path = g_fx->dir.file("own" + std::to_string(type) + ".mpg");
    ASSERT_TRUE(tu::WriteFile(path, run.sink.out.data(), run.sink.out.size()));
    EXPECT_EQ(Judge("ffmpeg -nostdin -v error -i " + tu::Q(path) + " -f null - 2>&1"), "");
  }
}

TEST(MuxE2E, MoreStreamsThanTheModelCovers) {
  REQUIRE_FIXTURES();
  // The buffer model has eight queues; a ninth stream must still go out.
  Bytes audio = tu::ReadFile(g_fx->a48);
  ASSERT_FALSE(audio.empty());
  RecordingSink sink;
  CGEImux mux;
  ASSERT_EQ(mux.Open(&sink), 0);
  mux.SetParam(GEIMUX_PARAM_FIXED_PACKS, 1);
  const int n = 9;
  for (int i = 0; i < n; ++i) {
    t_StreamDesc d = {uint32_t(0xC0 + i), 0, 0, nullptr};
    // The index returned must follow the order of adding, since the feeders and the final
    // comparison find stream i by that number and by the id C0 + i.
    ASSERT_EQ(mux.AddStream(&d), i);
  }
  mux.Start();
  std::vector<std::thread> feeders;
  // Sized in full before the first thread starts and not changed after that, so the pointers
  // handed to the threads stay valid until they are joined.
  std::vector<Feed> feeds(n, Feed{&audio, 51200});
  for (int i = 0; i < n; ++i) feeders.emplace_back(RunFeed, mux.GetStream(uint32_t(i)), &feeds[size_t(i)]);
  for (auto &t : feeders) t.join();
  mux.SendEndOfStream();
  mux.Drain();
  tu::WaitUntil([&] { return sink.eos_count != 0; });
  EXPECT_EQ(sink.eos_count.load(), 1);
  mux.Close();
  std::vector<Pack> packs;
  std::string err;
  ASSERT_TRUE(Walk(sink.out, &packs, &err)) << err;
  for (int i = 0; i < n; ++i)
    EXPECT_TRUE(StreamPayload(sink.out, packs, uint8_t(0xC0 + i)) == audio) << "stream " << i;
}

TEST(MuxE2E, HostTool) {
  REQUIRE_FIXTURES();
  std::string tool = std::string(BRASTEL_BINARY_DIR) + "/tools/brastel-mux";
  std::string out = g_fx->dir.file("tool.mpg"), log;
  EXPECT_EQ(tu::Run(tu::Q(tool) + " -v " + tu::Q(g_fx->v576) + " -a " + tu::Q(g_fx->a48) +
                        " -t 1 -o " + tu::Q(out),
                    &log),
            0)
      << log;
  EXPECT_NE(log.find("brastel-mux:"), std::string::npos) << "progress on stderr";
  EXPECT_EQ(Judge("ffmpeg -nostdin -v error -i " + tu::Q(out) + " -f null - 2>&1"), "");
  // Two refusals, each expected to give a non-zero exit status: an input file that does not exist,
  // and a type beyond the 0 to 4 used elsewhere in these tests.
  EXPECT_NE(tu::Run(tu::Q(tool) + " -v /nonexistent.m2v -o " + tu::Q(out), &log), 0);
  EXPECT_NE(tu::Run(tu::Q(tool) + " -v " + tu::Q(g_fx->v576) + " -t 9 -o " + tu::Q(out), &log), 0);
  // Cleared so that the usage text found below can only come from the call without arguments.
  log.clear();
  EXPECT_NE(tu::Run(tu::Q(tool), &log), 0);
  EXPECT_NE(log.find("usage:"), std::string::npos);
}

} // namespace
