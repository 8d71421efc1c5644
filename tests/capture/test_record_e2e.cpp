// judge: ffmpeg ffprobe vcdimager dvdauthor
// Whole recordings of every stream type through brastel-record, a host of
// libbrastel.so running on the stand-in capture card and sound device: from
// the generated picture and tone, and from a Y4M and a WAV file. The outside
// decoders must decode them without a word, the lengths must be the ones
// asked for, flashes and beeps placed at the same instants in the sources
// must come out together, and the VCD, SVCD and DVD-Video recordings must
// pass their authoring tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "tests/capture/rec_judge.h"
#include "tests/support/psjudge.h"
#include "tests/support/testutil.h"

namespace {

struct TypeInfo {
  int type;
  const char *vcodec;
  int width, height;
  int rate;
};
const TypeInfo kTypes[] = {
    {0, "mpeg1video", 352, 288, 44100}, {1, "mpeg2video", 720, 576, 44100},
    {2, "mpeg1video", 352, 288, 44100}, {3, "mpeg2video", 480, 576, 44100},
    {4, "mpeg2video", 720, 576, 48000},
};

struct Case {
  int type;
  bool files;
  int seconds;
  bool ntsc = false; // 525 lines at 29.97 frames/s
  int kbits = 0;      // the type's own video rate unless set
};

std::string Name(const testing::TestParamInfo<Case> &i) {
  return "Type" + std::to_string(i.param.type) + (i.param.files ? "Files" : "Generated") +
         std::to_string(i.param.seconds) + "s" + (i.param.ntsc ? "Ntsc" : "") +
         (i.param.kbits ? std::to_string(i.param.kbits) + "k" : "");
}

class RecordE2E : public testing::TestWithParam<Case> {};

// A loop of two marker periods at the type's picture size and sound rate:
// the first frame of every period white and a beep over its first 0.1 s. At
// 29.97 frames/s the period is 1.001 s, so that the picture loop (60
// frames) and the sound loop last the same; with a one-second sound loop
// the markers would part by 2 ms a loop and pass a frame within 30 s.
bool MakeSources(const tu::TempDir &dir, const TypeInfo &t, bool ntsc, std::string *y4m,
                 std::string *wav) {
  *y4m = dir.file("in.y4m");
  *wav = dir.file("in.wav");
  std::string log;
  const std::string size = std::to_string(t.width) + "x" + std::to_string(t.height);
  const std::string period = ntsc ? "1.001" : "1";
  const std::string loop = ntsc ? "2.002" : "2";
  int r = tu::Run("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size +
                      std::string(ntsc ? ":rate=30000/1001" : ":rate=25") + ":duration=" + loop +
                      " -vf \"drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:"
                      "enable='lt(mod(t\\," + period + ")\\,0.02)'\" -pix_fmt yuv420p " + tu::Q(*y4m),
                  &log);
  if (r != 0) {
    ADD_FAILURE() << log;
    return false;
  }
  const std::string beep = "if(lt(mod(t\\," + period + ")\\,0.1)\\,0.7\\,0.1)*sin(2*PI*1000*t)";
  r = tu::Run("ffmpeg -v error -y -f lavfi -i \"aevalsrc='" + beep + "|" + beep + "':s=" +
                  std::to_string(t.rate) + ":d=" + loop + "\" -c:a pcm_s16le " + tu::Q(*wav),
              &log);
  if (r != 0) ADD_FAILURE() << log;
  return r == 0;
}

TEST_P(RecordE2E, DecodesCleanlyWithItsLengthAndInSync) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("ffprobe");
  const Case c = GetParam();
  TypeInfo t = kTypes[c.type];
  if (c.ntsc) t.height = t.height == 288 ? 240 : 480;
  const double fps = c.ntsc ? 30000.0 / 1001 : 25.0;
  const long frames = std::lround(c.seconds * fps);
  tu::TempDir dir;
  std::string cmd = std::string(BRASTEL_BINARY_DIR) + "/tools/brastel-record -t " +
                    std::to_string(c.type) + " --seconds " + std::to_string(c.seconds);
  if (c.files) {
    std::string y4m, wav;
    ASSERT_TRUE(MakeSources(dir, t, c.ntsc, &y4m, &wav));
    cmd += " -v " + tu::Q(y4m) + " -a " + tu::Q(wav);
  } else {
    cmd += " --simulate";
  }
  if (c.ntsc) cmd += " --ntsc";
  if (c.kbits) cmd += " -b " + std::to_string(c.kbits);
  const std::string out = dir.file("rec.mpg");
  std::string log;
  ASSERT_EQ(tu::Run(cmd + " -o " + tu::Q(out), &log), 0) << log;
  // A machine too busy to encode in real time loses pictures as a card
  // does; the tool's closing line says how many, and each lost picture can
  // take at most one flash (and so one matched pair) with it. With none
  // lost, every marker is still demanded.
  const size_t at = log.rfind(" frames lost");
  ASSERT_NE(at, std::string::npos) << log;
  const size_t num = log.find_last_not_of("0123456789", at - 1) + 1;
  ASSERT_LT(num, at) << log;
  const long lost = std::atol(log.c_str() + num);
  const size_t markers_lost = size_t(std::min<long>(lost, c.seconds));
  if (lost) std::printf("%ld frames lost by the capture, markers expected lowered by %zu\n", lost, markers_lost);
  RecordProperty("frames_lost", int(lost));

  std::string errors;
  EXPECT_EQ(tu::Run("ffmpeg -v error -i " + tu::Q(out) + " -f null -", &errors), 0);
  EXPECT_EQ(errors, "");

  const rj::Analysis a = rj::Analyse(dir, out);
  ASSERT_TRUE(a.ok) << a.problem;
  EXPECT_EQ(a.vcodec, t.vcodec);
  EXPECT_EQ(a.width, t.width);
  EXPECT_EQ(a.height, t.height);
  EXPECT_EQ(a.acodec, "mp2");
  EXPECT_EQ(a.sample_rate, t.rate);
  EXPECT_NEAR(a.fps, fps, 1e-3);
  // Every picture asked for, and no more.
  EXPECT_EQ(a.video_frames, frames);
  // The sound ends within a frame of the pictures, beside the two frames of
  // silence that the audio encoder's flush always adds.
  const double frame = 1.0 / fps, tail = 2 * 1152.0 / t.rate;
  EXPECT_NEAR(a.audio_seconds, frames / fps + tail, frame) << "audio " << a.audio_seconds << " s";
  EXPECT_NEAR(a.a_start, a.v_start, frame);
  // Markers are found, and each comes out with its partner within a frame.
  const auto at_least = [&](size_t n) { return n > markers_lost ? n - markers_lost : 0; };
  EXPECT_GE(a.flashes.size(), at_least(size_t(c.seconds - 1))) << lost << " frames lost";
  EXPECT_GE(a.beeps.size(), size_t(c.seconds - 1));
  size_t matched = 0;
  EXPECT_EQ(rj::SyncProblem(a, frame, a.v_start + c.seconds, &matched), "");
  EXPECT_GE(matched, at_least(size_t(c.seconds - 3))) << lost << " frames lost";
  double sum = 0, worst = 0;
  size_t n = 0;
  for (double f : a.flashes) {
    double best = 1e9;
    for (double b : a.beeps)
      if (std::fabs(b - f) < std::fabs(best)) best = b - f;
    if (std::fabs(best) > 0.5) continue; // cut by the start or the end
    sum += best;
    worst = std::max(worst, std::fabs(best));
    ++n;
  }
  std::printf("type %d %s: %ld pictures, sound %.4f s (pictures %.4f s + flush %.4f s), "
              "start sound-picture %+.1f ms, beep-flash %+.1f ms mean, %.1f ms worst over %zu\n",
              c.type, c.files ? "files" : "generated", a.video_frames, a.audio_seconds, frames / fps,
              tail, 1000 * (a.a_start - a.v_start), n ? 1000 * sum / double(n) : 0.0, 1000 * worst, n);

  // The decoder's buffers neither overflow nor run dry.
  {
    const psj::Bytes f = tu::ReadFile(out);
    std::vector<psj::Pack> packs;
    std::string err;
    ASSERT_TRUE(psj::Walk(f, &packs, &err)) << err;
    uint32_t vbuf = 0, abuf = 0;
    for (const psj::Pack &p : packs)
      for (auto &b : p.buffers) {
        if (b.first == 0xE0 || b.first == 0xB9) vbuf = b.second;
        if (b.first == 0xC0 || b.first == 0xB8) abuf = b.second;
      }
    ASSERT_GT(vbuf, 0u);
    ASSERT_GT(abuf, 0u);
    const psj::SimResult sv = psj::Simulate(f, packs, 0xE0, true, c.ntsc ? 3003 : 3600, vbuf);
    const psj::SimResult sa = psj::Simulate(f, packs, 0xC0, false, uint64_t(1152 * 90000 / t.rate), abuf);
    EXPECT_GE(sv.units, frames);
    EXPECT_EQ(sv.overflows, 0) << sv.first_problem << " (largest fill " << sv.max_fill << ")";
    EXPECT_EQ(sa.overflows, 0) << sa.first_problem << " (largest fill " << sa.max_fill << ")";
    RecordProperty("video_late_units", sv.underflows);
    RecordProperty("audio_late_units", sa.underflows);
    EXPECT_EQ(sv.underflows, 0) << sv.first_problem;
    EXPECT_EQ(sa.underflows, 0) << sa.first_problem;
    std::printf("P-STD: video %u of %u bytes at most, audio %u of %u; %d/%d overflows, %d/%d late\n",
                unsigned(sv.max_fill), vbuf, unsigned(sa.max_fill), abuf, sv.overflows, sa.overflows,
                sv.underflows, sa.underflows);
  }

  if (c.type == 2 || c.type == 3) {
    REQUIRE_TOOL("vcdimager");
    std::string v;
    // An SVCD image gets the scan offsets filled into the user data that
    // the encoder reserved in every I picture.
    EXPECT_EQ(tu::Run("cd " + tu::Q(dir.path()) + " && vcdimager -t " +
                          (c.type == 2 ? "vcd2" : "svcd --update-scan-offsets") +
                          " -c cd.cue -b cd.bin " + tu::Q(out),
                      &v),
              0)
        << v;
    EXPECT_NE(v.find("finished ok"), std::string::npos) << v;
    EXPECT_EQ(v.find("WARN"), std::string::npos) << v;
    if (c.type == 3) {
      // Only the I pictures carry scan information. No packet may cut it or
      // the headers before it, and every offset vcdimager wrote must name
      // the sector of the I picture before or after.
      const psj::ScanInfo packs = psj::ScanInfoOfPacks(tu::ReadFile(out));
      const psj::ScanInfo image = psj::ScanInfoOfImage(tu::ReadFile(dir.file("cd.bin")));
      std::printf("scan information: %zu I pictures, %zu records, %zu cut by a packet end, %zu I picture "
                  "headers cut; %zu offsets wrong after vcdimager\n",
                  packs.i_pictures, packs.records, packs.cut, packs.i_headers_cut, image.wrong);
      EXPECT_GE(packs.i_pictures, size_t(c.seconds * fps / (c.ntsc ? 18 : 15)) - 1);
      EXPECT_EQ(packs.i_records, packs.i_pictures);
      EXPECT_EQ(packs.records, packs.i_records);
      EXPECT_EQ(packs.cut, 0u) << packs.first_problem;
      EXPECT_EQ(packs.i_headers_cut, 0u) << packs.first_problem;
      EXPECT_EQ(packs.i_unstamped, 0u) << packs.first_problem;
      EXPECT_EQ(image.records, packs.records);
      EXPECT_EQ(image.wrong, 0u) << image.first_problem;
    }
  }
  if (c.type == 4) {
    REQUIRE_TOOL("dvdauthor");
    std::string d;
    EXPECT_EQ(tu::Run(std::string(c.ntsc ? "VIDEO_FORMAT=NTSC" : "VIDEO_FORMAT=PAL") + " dvdauthor -o " + tu::Q(dir.file("dvd")) + " -t " + tu::Q(out), &d), 0)
        << d;
    EXPECT_NE(d.find("STAT: VOBU"), std::string::npos) << d;
    EXPECT_EQ(d.find("WARN"), std::string::npos) << d;
    EXPECT_EQ(d.find("ERR"), std::string::npos) << d;
    EXPECT_EQ(tu::Run(std::string(c.ntsc ? "VIDEO_FORMAT=NTSC" : "VIDEO_FORMAT=PAL") + " dvdauthor -o " + tu::Q(dir.file("dvd")) + " -T", &d), 0) << d;
  }
}

INSTANTIATE_TEST_SUITE_P(AllTypes, RecordE2E,
                         testing::Values(Case{0, false, 30}, Case{0, true, 30}, Case{1, false, 30},
                                         Case{1, true, 30}, Case{2, false, 30}, Case{2, true, 30},
                                         Case{3, false, 30, false, 2500}, Case{3, true, 30}, Case{3, true, 30, true}, Case{4, false, 30},
                                         Case{4, true, 30}, Case{2, false, 10, true},
                                         Case{4, true, 10, true}, Case{1, false, 10, true}),
                         Name);

} // namespace
