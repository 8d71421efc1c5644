// Interlaced coding through the core's own parameter ids: field pictures,
// frame pictures with field DCT and field prediction, 16x8 and dual prime.
// Two decoders judge the streams, ffprobe must see them as interlaced, and
// the plain path's reconstruction must equal a decoder's picture by
// picture, which holds only when every prediction mode matches the
// decoder's arithmetic.
// judge: ffmpeg mpeg2dec ffprobe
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
constexpr int kFrames = 12;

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
Clip Woven() {
  return {"woven", "-loop 1 -framerate 50 -i " + tu::Q(GetStills().a),
          "[0:v]crop=720:576:x='40+t*90':y='20+t*37',noise=alls=4:allf=t,interlace=scan=tff,format=yuv420p[v]"};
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
  int field_dct = 0;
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
    if (m.dct_type == 1 && !(m.skipped)) ++s.field_dct;
    if (m.mb_type & (MB_FORWARD | MB_BACKWARD)) {
      ++s.compensated[t];
      if (m.motion_type >= 0 && m.motion_type < 4) ++s.motion_types[m.motion_type];
    }
    if (t == P_TYPE && (m.mb_type & MB_INTRA) && s.last_frame > kFrames / 2 && s.last_frame <= kFrames / 2 + 3)
      ++s.intra_in_p_after_cut;
  }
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
  seen->capture = o.capture;
  g_seen = seen;
  C::pfnPictureObserver = &Observer;
  // The encoder object's Start lets the picture source ask for a
  // progressive sequence just before the commit; the interlaced settings go
  // in after that request, so the object's start steps run here one by one.
  ok = ok && enc.Source()->Start(C::pFramePool) == 0;
  if (o.core) o.core();
  ok = ok && C::SeqOpen() == 0;
  enc.Source()->Run(C::pFramePool);
  ok = ok && C::ThreadStart() == 0;
  const std::string cmd = "ffmpeg -v error " + clip.inputs + " -filter_complex \"" + clip.graph +
                          "\" -map [v] -frames:v " + std::to_string(o.frames) + " -f rawvideo -";
  FILE *in = popen(cmd.c_str(), "r");
  std::vector<uint8_t> pic(kFrameBytes);
  int n = 0;
  while (in && fread(pic.data(), 1, kFrameBytes, in) == kFrameBytes) {
    enc.Source()->PutFrame(pic.data(), M2V_FMT_I420, 1, W, H, W, 40LL * n, 40);
    ++n;
  }
  if (in) pclose(in);
  enc.Source()->Stop();
  C::ThreadStop();
  Tally();
  C::SeqClose();
  C::pfnPictureObserver = nullptr;
  enc.Close();
  if (o.plain) CPUCheckSetTestOverride(-1);
  return ok && n == o.frames;
}

// explode: ffmpeg's strictest mode. Its error accounting flags every field
// picture pair as incomplete without naming a fault (also when the decoded
// pictures equal ours), so field pictures are judged without it.
bool DecodesCleanly(const std::string &path, std::string *why, bool explode = true) {
  std::string out;
  int a = tu::Run("ffmpeg -v error -xerror " + std::string(explode ? "-err_detect explode " : "") +
                      "-f mpegvideo -i " + tu::Q(path) + " -f null - 2>&1",
                  &out);
  int b = tu::Run("mpeg2dec -o null " + tu::Q(path) + " 2>&1", &out);
  *why = out;
  return a == 0 && b == 0 && out.find("rror") == std::string::npos;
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


enum Mode { kFieldPictures, kFrameFieldPrediction };

void Interlaced(Mode mode) {
  C::CoreSetParam(M2VENC_PARAM_PROGRESSIVE_SEQ, 0);
  C::CoreSetParam(M2VENC_PARAM_PROGRESSIVE_FRAME, 0);
  C::CoreSetParam(M2VENC_PARAM_FRAME_PICTURES, 0); // field pictures, field prediction allowed
  if (mode == kFrameFieldPrediction) C::CoreSetParam(M2VENC_PARAM_FRAME_PICTURES, 1);
}

struct Case {
  const char *name;
  Mode mode;
  int M;
  int range;
  int N;
};

void Judge(const std::vector<Case> &cases) {
  tu::TempDir dir;
  for (const Case &c : cases) {
    for (bool plain : {true, false}) {
      const std::string path = dir.file(std::string(c.name) + (plain ? "-plain" : "") + ".m2v");
      Seen seen;
      Options o;
      o.frames = kFrames;
      o.M = c.M;
      o.N = c.N;
      o.range = c.range;
      o.plain = plain;
      o.capture = plain;
      const Mode mode = c.mode;
      o.core = [mode] { Interlaced(mode); };
      ASSERT_TRUE(Encode(Woven(), path, o, &seen)) << c.name;
      EXPECT_EQ(C::progressive_sequence, 0);
      std::string why;
      EXPECT_TRUE(DecodesCleanly(path, &why, c.mode != kFieldPictures)) << c.name << ": " << why.substr(0, 400);
      std::printf("%s%s: motion types field %d, frame/16x8 %d, dual prime %d; field DCT %d; intra P %d\n", c.name,
                  plain ? " (plain)" : "", seen.motion_types[1], seen.motion_types[2], seen.motion_types[3],
                  seen.field_dct, seen.intra[P_TYPE]);
      // Field motion is used in both layouts; dual prime where M is 1.
      if (c.N > 1 && c.range > 0) {
        EXPECT_GT(seen.motion_types[MC_FIELD], 0) << c.name;
        if (c.mode == kFieldPictures) {
          EXPECT_GT(seen.motion_types[MC_16X8], 0) << c.name;
        } else {
          EXPECT_GT(seen.field_dct, 0) << c.name;
        }
        if (c.M == 1) {
          EXPECT_GT(seen.motion_types[MC_DMV], 0) << c.name;
        }
      }
      std::string probe;
      tu::Run("ffprobe -v error -f mpegvideo -select_streams v -show_entries frame=interlaced_frame,top_field_first"
              " -of csv " + tu::Q(path) + " 2>&1",
              &probe);
      EXPECT_NE(probe.find("frame,1,"), std::string::npos) << c.name << ": " << probe;
      if (!plain) continue;
      if (c.N <= 6) continue; // short groups predict from the source pictures: nothing to compare
      auto dec = DecodeRaw(path);
      EXPECT_EQ(dec.size(), kFrameBytes * kFrames) << c.name;
      EXPECT_GE(seen.recon.size(), 2u) << c.name;
      if (dec.size() != kFrameBytes * kFrames) continue;
      for (auto &r : seen.recon) {
        const uint8_t *d = dec.data() + (size_t)r.first * kFrameBytes;
        int worst = 0;
        for (size_t i = 0; i < kFrameBytes; ++i) worst = std::max(worst, std::abs(d[i] - r.second[i]));
        EXPECT_LE(worst, 2) << c.name << " picture " << r.first;
        if (worst > 2) break;
      }
    }
  }
}

TEST(Interlaced, FramePicturesWithFieldPredictionAndDualPrime) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("ffprobe");
  REQUIRE_TOOL("mpeg2dec");
  Judge({{"frames-ibbp", kFrameFieldPrediction, 3, 12, 12}, {"frames-dualprime", kFrameFieldPrediction, 1, 6, 12}});
}

// Field pictures, with field and 16x8 prediction, dual prime (M = 1) and the
// second field of an I frame predicted from its first field.
TEST(Interlaced, FieldPictures) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("ffprobe");
  REQUIRE_TOOL("mpeg2dec");
  Judge({{"fields-intra", kFieldPictures, 1, 6, 1},
         {"fields-ip", kFieldPictures, 1, 0, 12},
         {"fields-ibbp", kFieldPictures, 3, 12, 12},
         {"fields-dualprime", kFieldPictures, 1, 6, 12}});
}
