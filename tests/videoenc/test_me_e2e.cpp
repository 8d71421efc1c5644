// End to end with motion: panning, zooming and cut clips coded as IBBP and
// judged by two decoders; skipped and intra macroblocks where the content
// asks for them; PSNR against zero motion; no drift between our
// reconstruction and a decoder's.
// judge: ffmpeg mpeg2dec
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/cpucheck.h"
#include "tests/support/testutil.h"
#include "videoenc/m2venc.h"
#include "videoenc/m2venccore.h"
#include "videoenc/m2vframe.h"
#include "videoenc/vsrc.h"

namespace {
using C = CM2VEncCore;
constexpr int W = 720, H = 576;
constexpr size_t kFrameBytes = (size_t)W * H * 3 / 2;
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSeconds = 2; // the sanitizer build keeps its clips short
#else
constexpr int kSeconds = 10;
#endif
constexpr int kFrames = 25 * kSeconds;

// Two stills made once per test run: a detailed picture and another one
// for the cut.
struct Stills {
  tu::TempDir dir;
  std::string a, b;
  Stills() {
    a = dir.file("a.png");
    b = dir.file("b.png");
    tu::Run("ffmpeg -v error -y -f lavfi -i mandelbrot=s=1280x1024:start_scale=1.5:end_scale=1.5:maxiter=120"
            " -frames:v 1 " + tu::Q(a));
    tu::Run("ffmpeg -v error -y -f lavfi -i testsrc2=s=1280x1024 -frames:v 1 " + tu::Q(b));
  }
};
Stills &GetStills() {
  static Stills s;
  return s;
}

// ffmpeg input arguments and filter of each clip ([v] is its output).
struct Clip {
  const char *name;
  std::string inputs, graph;
};
Clip Pan() {
  return {"pan", "-loop 1 -framerate 25 -i " + tu::Q(GetStills().a),
          "[0:v]crop=720:576:x='40+t*32':y='20+t*13',noise=alls=6:allf=t,format=yuv420p[v]"};
}
Clip Zoom() {
  return {"zoom", "-loop 1 -framerate 25 -i " + tu::Q(GetStills().a),
          "[0:v]scale=1440:1152,zoompan=z='1+0.003*on':x='iw/2-(iw/zoom/2)':y='ih/2-(ih/zoom/2)':d=1:s=720x576:fps=25,"
          "format=yuv420p[v]"};
}
Clip Cut() {
  return {"cut", "-loop 1 -framerate 25 -i " + tu::Q(GetStills().a) + " -loop 1 -framerate 25 -i " + tu::Q(GetStills().b),
          "[0:v]crop=720:576:x='40+t*32':y=20,trim=end_frame=" + std::to_string(kFrames / 2 + 1) +
              ",setpts=PTS-STARTPTS[p];[1:v]crop=720:576:x=100:y='30+t*20',trim=end_frame=" +
              std::to_string(kFrames - kFrames / 2 - 1) + ",setpts=PTS-STARTPTS[q];[p][q]concat=n=2,format=yuv420p[v]"};
}
Clip Still() {
  return {"still", "-loop 1 -framerate 25 -i " + tu::Q(GetStills().a), "[0:v]crop=720:576:x=40:y=20,format=yuv420p[v]"};
}

// What the observer saw: macroblock kinds per picture type, and the
// reconstruction of every reference picture.
struct Seen {
  int mbs[4] = {0, 0, 0, 0};
  int intra[4] = {0, 0, 0, 0};
  int skipped[4] = {0, 0, 0, 0};
  int compensated[4] = {0, 0, 0, 0};
  int motion_types[4] = {0, 0, 0, 0}; // of compensated macroblocks, by type
  int intra_in_p_after_cut = 0;
  bool p_after_cut_seen = false;
  std::map<int, std::vector<uint8_t>> recon; // display number -> I420
  bool capture = false;
  int last_type = 0, last_struct = 0, last_frame = -1;
};
Seen *g_seen = nullptr;

void Capture(CM2VFrame *f) {
  if (!f || g_seen->recon.count(f->frame_number)) return;
  std::vector<uint8_t> out(kFrameBytes);
  for (int y = 0; y < H; ++y) std::memcpy(&out[(size_t)y * W], f->recon[0] + (size_t)y * f->luma_pitch, W);
  for (int c = 1; c < 3; ++c)
    for (int y = 0; y < H / 2; ++y)
      std::memcpy(&out[(size_t)W * H + (size_t)(c - 1) * W * H / 4 + (size_t)y * W / 2],
                  f->recon[c] + (size_t)y * f->chroma_pitch, W / 2);
  g_seen->recon[f->frame_number] = std::move(out);
}

void Tally() {
  Seen &s = *g_seen;
  if (!s.last_type || !C::pMbInfo) return;
  const int n = C::mb_width * C::mb_height2, t = s.last_type;
  for (int k = 0; k < n; ++k) {
    const mbinfo &m = C::pMbInfo[k];
    ++s.mbs[t];
    if (m.mb_type & MB_INTRA) ++s.intra[t];
    if (m.skipped) ++s.skipped[t];
    if (m.mb_type & (MB_FORWARD | MB_BACKWARD)) {
      ++s.compensated[t];
      if (m.motion_type >= 0 && m.motion_type < 4) ++s.motion_types[m.motion_type];
    }
    // The first P picture after the cut (frames from kFrames / 2 + 1 on).
    if (t == P_TYPE && (m.mb_type & MB_INTRA) && s.last_frame > kFrames / 2 && !s.p_after_cut_seen)
      ++s.intra_in_p_after_cut;
  }
  if (t == P_TYPE && s.last_frame > kFrames / 2) s.p_after_cut_seen = true;
}

void Observer() {
  Tally();
  Seen &s = *g_seen;
  s.last_type = C::pict_type;
  s.last_struct = C::pict_struct;
  s.last_frame = C::pcm2vFrameCurrent ? C::pcm2vFrameCurrent->frame_number : -1;
  if (s.capture && !C::bSearchSource) {
    if (C::pict_type != I_TYPE) Capture(C::pcm2vFrameForward);
    if (C::pict_type == B_TYPE) Capture(C::pcm2vFrameBackward);
  }
}

struct Options {
  int kbits = 6000, N = 15, M = 3, range = -1, frames = kFrames;
  bool plain = false;
  bool capture = false;
  std::function<void()> core; // extra core parameters (interlaced coding)
};

// Encodes a clip into path; returns false when anything failed.
bool Encode(const Clip &clip, const std::string &path, const Options &o, Seen *seen) {
  if (o.plain) CPUCheckSetTestOverride(0);
  CM2VEnc enc;
  t_SourceDesc s{M2V_SRC_PUTFRAME, 0xe};
  t_DestDesc d{0x1, 0x6e, path.c_str()};
  bool ok = enc.Open(&s, &d) == 0;
  enc.SetParam(M2VENC_PARAM_INPUT_FORMAT, M2V_FMT_I420);
  enc.SetParam(M2VENC_PARAM_WIDTH, W);
  enc.SetParam(M2VENC_PARAM_HEIGHT, H);
  enc.SetParam(M2VENC_PARAM_FRAME_RATE_CODE, 3);
  enc.SetParam(M2VENC_PARAM_BIT_RATE, o.kbits);
  enc.SetParam(M2VENC_PARAM_GOP_SIZE, o.N);
  enc.SetParam(M2VENC_PARAM_REF_DISTANCE, o.M);
  if (o.range >= 0) {
    enc.SetParam(M2VENC_PARAM_SEARCH_H, o.range);
    enc.SetParam(M2VENC_PARAM_SEARCH_V, o.range);
  }
  if (o.core) o.core();
  seen->capture = o.capture;
  g_seen = seen;
  C::pfnPictureObserver = &Observer;
  ok = ok && enc.Start() == 0;
  const std::string cmd = "ffmpeg -v error " + clip.inputs + " -filter_complex \"" + clip.graph +
                          "\" -map [v] -frames:v " + std::to_string(o.frames) + " -f rawvideo -";
  FILE *in = popen(cmd.c_str(), "r");
  std::vector<uint8_t> pic(kFrameBytes);
  int n = 0;
  while (in && fread(pic.data(), 1, kFrameBytes, in) == kFrameBytes) {
    enc.PutFrame(pic.data(), M2V_FMT_I420, 1, W, H, W, 40LL * n, 40);
    ++n;
  }
  if (in) pclose(in);
  ok = ok && enc.Stop() == 0;
  Tally();
  C::pfnPictureObserver = nullptr;
  enc.Close();
  if (o.plain) CPUCheckSetTestOverride(-1);
  return ok && n == o.frames;
}

bool DecodesCleanly(const std::string &path, std::string *why) {
  std::string out;
  int a = tu::Run("ffmpeg -v error -xerror -err_detect explode -f mpegvideo -i " + tu::Q(path) + " -f null - 2>&1",
                  &out);
  int b = tu::Run("mpeg2dec -o null " + tu::Q(path) + " 2>&1", &out);
  *why = out;
  return a == 0 && b == 0 && out.find("rror") == std::string::npos;
}

// Average luminance PSNR of our stream against the clip, by ffmpeg's filter.
double Psnr(const Clip &clip, const std::string &path, int frames) {
  std::string out;
  tu::Run("ffmpeg -v info -f mpegvideo -i " + tu::Q(path) + " " + clip.inputs + " -filter_complex \"" +
              [&] {
                std::string g = clip.graph;
                // Shift the clip's input labels by one: input 0 is our stream.
                for (int k = 1; k >= 0; --k) {
                  const std::string from = "[" + std::to_string(k) + ":v]", to = "[" + std::to_string(k + 1) + ":v]";
                  for (size_t p = g.find(from); p != std::string::npos; p = g.find(from, p + to.size()))
                    g.replace(p, from.size(), to);
                }
                return g;
              }() +
              ";[0:v]settb=1/25,setpts=N[a];[v]settb=1/25,setpts=N[b];[a][b]psnr\" -frames:v " + std::to_string(frames) + " -f null - 2>&1",
          &out);
  const size_t p = out.find("PSNR y:");
  if (p == std::string::npos) std::printf("psnr run said: %s\n", out.c_str());
  return p == std::string::npos ? 0.0 : std::atof(out.c_str() + p + 7);
}

std::vector<uint8_t> DecodeRaw(const std::string &path) {
  const std::string cmd = "ffmpeg -v error -f mpegvideo -i " + tu::Q(path) + " -vsync 0 -f rawvideo -pix_fmt yuv420p -";
  FILE *in = popen(cmd.c_str(), "r");
  std::vector<uint8_t> all;
  std::vector<uint8_t> buf(1 << 16);
  size_t n;
  while (in && (n = fread(buf.data(), 1, buf.size(), in)) > 0) all.insert(all.end(), buf.begin(), buf.begin() + n);
  if (in) pclose(in);
  return all;
}
} // namespace

TEST(MotionEndToEnd, IbbpClipsDecodeCleanlyAndBeatZeroMotion) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("mpeg2dec");
  tu::TempDir dir;
  for (const Clip &clip : {Pan(), Zoom(), Cut()}) {
    const std::string path = dir.file(std::string(clip.name) + ".m2v");
    Seen seen;
    ASSERT_TRUE(Encode(clip, path, Options(), &seen)) << clip.name;
    std::string why;
    EXPECT_TRUE(DecodesCleanly(path, &why)) << clip.name << ": " << why;
    // Flat areas and the still centre of the zoom keep the zero vector
    // without compensation; the panned picture moves everywhere.
    const bool pan = std::string(clip.name) == "pan";
    for (int t = 1; t <= 3; ++t)
      std::printf("%s type %d: %d macroblocks, %d skipped, %d intra, %d compensated\n", clip.name, t, seen.mbs[t],
                  seen.skipped[t], seen.intra[t], seen.compensated[t]);
    EXPECT_GT(seen.compensated[P_TYPE], seen.mbs[P_TYPE] / (pan ? 2 : 10)) << clip.name;
    EXPECT_GT(seen.compensated[B_TYPE], seen.mbs[B_TYPE] / (pan ? 2 : 10)) << clip.name;
    if (std::string(clip.name) == "cut") {
      std::printf("cut: %d intra macroblocks in the first P picture after the cut\n", seen.intra_in_p_after_cut);
      EXPECT_GT(seen.intra_in_p_after_cut, C::mb_width * 2);
    }
    if (std::string(clip.name) == "pan") {
      const double moving = Psnr(clip, path, kFrames);
      Options zero;
      zero.range = 0;
      Seen z;
      const std::string zpath = dir.file("pan-zero.m2v");
      ASSERT_TRUE(Encode(clip, zpath, zero, &z));
      const double still = Psnr(clip, zpath, kFrames);
      std::printf("pan PSNR %.2f dB with motion, %.2f dB with zero motion\n", moving, still);
      EXPECT_GT(moving, still + 1.0);
    }
  }
}

TEST(MotionEndToEnd, StaticContentIsSkipped) {
  REQUIRE_TOOL("ffmpeg");
  tu::TempDir dir;
  Seen seen;
  Options o;
  o.frames = 25;
  ASSERT_TRUE(Encode(Still(), dir.file("still.m2v"), o, &seen));
  for (int t = 1; t <= 3; ++t)
    std::printf("type %d: %d macroblocks, %d skipped, %d intra, %d compensated\n", t, seen.mbs[t], seen.skipped[t],
                seen.intra[t], seen.compensated[t]);
  // Residue of the first I picture is still being refined at this rate, so
  // not every macroblock skips; a good share of them does.
  EXPECT_GT(seen.skipped[P_TYPE], 0);
  EXPECT_GT(seen.skipped[B_TYPE], seen.mbs[B_TYPE] / 10);
  EXPECT_EQ(seen.intra[P_TYPE] + seen.intra[B_TYPE], 0);
  std::string why;
  EXPECT_TRUE(DecodesCleanly(dir.file("still.m2v"), &why)) << why;
}

// The plain path's reconstruction equals what a decoder makes of the
// stream, picture by picture through a GOP, within the tolerance of the
// inverse transform, and the difference does not grow.
TEST(MotionEndToEnd, NoDriftAgainstTheDecoderOnThePlainPath) {
  REQUIRE_TOOL("ffmpeg");
  tu::TempDir dir;
  Seen seen;
  Options o;
  o.plain = true;
  o.capture = true;
  o.frames = 16;
  ASSERT_TRUE(Encode(Pan(), dir.file("drift.m2v"), o, &seen));
  auto dec = DecodeRaw(dir.file("drift.m2v"));
  ASSERT_EQ(dec.size(), kFrameBytes * o.frames);
  ASSERT_GE(seen.recon.size(), 4u);
  int worst_first = -1, worst_last = 0;
  for (auto &r : seen.recon) {
    const uint8_t *d = dec.data() + (size_t)r.first * kFrameBytes;
    int worst = 0;
    for (size_t i = 0; i < kFrameBytes; ++i) worst = std::max(worst, std::abs(d[i] - r.second[i]));
    std::printf("picture %d: largest difference %d\n", r.first, worst);
    EXPECT_LE(worst, 2) << "picture " << r.first;
    if (worst_first < 0) worst_first = worst;
    worst_last = worst;
  }
  EXPECT_LE(worst_last, std::max(worst_first, 2));
}
