#pragma once
// Shared rig of the end-to-end tests with motion: 720x576 clips made by
// ffmpeg from two generated stills, an encoder run that watches every coded
// picture through the core's observer hook (macroblock kinds, and the
// reconstruction of the reference pictures), and the decoders that judge
// the stream. Each test program includes it on its own.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/cpucheck.h"
#include "tests/support/testutil.h"
#include "videoenc/m2venc.h"
#include "videoenc/m2venccore.h"
#include "videoenc/m2vframe.h"
#include "videoenc/vsrc.h"

namespace mh {
using C = CM2VEncCore;
constexpr int W = 720, H = 576;
constexpr size_t kFrameBytes = (size_t)W * H * 3 / 2;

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
inline Stills &GetStills() {
  static Stills s;
  return s;
}

// ffmpeg input arguments and filter of each clip ([v] is its output).
struct Clip {
  const char *name;
  std::string inputs, graph;
  int cut = -1; // display number of the last picture before a cut; -1: none
};

// What the observer saw: macroblock kinds per picture type, and the
// reconstruction of every reference picture.
struct Seen {
  int mbs[4] = {0, 0, 0, 0};
  int intra[4] = {0, 0, 0, 0};
  int skipped[4] = {0, 0, 0, 0};
  int compensated[4] = {0, 0, 0, 0};
  int motion_types[4] = {0, 0, 0, 0}; // of compensated macroblocks, by type
  int field_dct = 0;                  // coded macroblocks with field DCT
  int intra_in_p_after_cut = 0;
  bool p_after_cut_seen = false;
  int cut = -1; // the clip's
  std::map<int, std::vector<uint8_t>> recon; // display number -> I420
  bool capture = false;
  int last_type = 0, last_struct = 0, last_frame = -1;
};
// The observer is a plain function pointer, so it reports through this.
inline Seen *g_seen = nullptr;

inline void Capture(CM2VFrame *f) {
  if (!f || g_seen->recon.count(f->frame_number)) return;
  std::vector<uint8_t> out(kFrameBytes);
  for (int y = 0; y < H; ++y) std::memcpy(&out[(size_t)y * W], f->recon[0] + (size_t)y * f->luma_pitch, W);
  for (int c = 1; c < 3; ++c)
    for (int y = 0; y < H / 2; ++y)
      std::memcpy(&out[(size_t)W * H + (size_t)(c - 1) * W * H / 4 + (size_t)y * W / 2],
                  f->recon[c] + (size_t)y * f->chroma_pitch, W / 2);
  g_seen->recon[f->frame_number] = std::move(out);
}

// Counts the macroblocks of the picture coded last; the core's macroblock
// table still holds it when the next picture is announced.
inline void Tally() {
  Seen &s = *g_seen;
  if (!s.last_type || !C::pMbInfo) return;
  const int n = C::mb_width * C::mb_height2, t = s.last_type;
  const bool after_cut = s.cut >= 0 && s.last_frame > s.cut;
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
    // Only the first P picture after the cut.
    if (t == P_TYPE && (m.mb_type & MB_INTRA) && after_cut && !s.p_after_cut_seen) ++s.intra_in_p_after_cut;
  }
  if (t == P_TYPE && after_cut) s.p_after_cut_seen = true;
}

inline void Observer() {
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
  explicit Options(int frames) : frames(frames) {}
  int kbits = 6000, N = 15, M = 3, range = -1, frames;
  bool plain = false;
  bool capture = false;
  std::function<void()> core; // extra core parameters (interlaced coding)
};

// Encodes a clip into path; returns false when anything failed.
inline bool Encode(const Clip &clip, const std::string &path, const Options &o, Seen *seen) {
  CPUCheckTestOverride features(o.plain ? 0 : -1);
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
  seen->cut = clip.cut;
  g_seen = seen;
  C::pfnPictureObserver = &Observer;
  // The encoder object's Start lets the picture source ask for a
  // progressive sequence just before the commit; extra core settings go in
  // after that request, so with them the object's start steps run here one
  // by one.
  const bool steps = static_cast<bool>(o.core);
  if (steps) {
    ok = ok && enc.Source()->Start(C::pFramePool) == 0;
    o.core();
    ok = ok && C::SeqOpen() == 0;
    enc.Source()->Run(C::pFramePool);
    ok = ok && C::ThreadStart() == 0;
  } else {
    ok = ok && enc.Start() == 0;
  }
  const std::string cmd = "ffmpeg -v error " + clip.inputs + " -filter_complex \"" + clip.graph +
                          "\" -map [v] -frames:v " + std::to_string(o.frames) + " -f rawvideo -";
  FILE *in = popen(cmd.c_str(), "r");
  std::vector<uint8_t> pic(kFrameBytes);
  int n = 0;
  while (in && fread(pic.data(), 1, kFrameBytes, in) == kFrameBytes) {
    if (steps)
      enc.Source()->PutFrame(pic.data(), M2V_FMT_I420, 1, W, H, W, 40LL * n, 40);
    else
      enc.PutFrame(pic.data(), M2V_FMT_I420, 1, W, H, W, 40LL * n, 40);
    ++n;
  }
  if (in) pclose(in);
  if (steps) {
    enc.Source()->Stop();
    C::ThreadStop();
    Tally();
    C::SeqClose();
  } else {
    ok = ok && enc.Stop() == 0;
    Tally();
  }
  C::pfnPictureObserver = nullptr;
  enc.Close();
  return ok && n == o.frames;
}

// explode: ffmpeg's strictest mode. Its error accounting flags every field
// picture pair as incomplete without naming a fault (also when the decoded
// pictures equal ours), so field pictures are judged without it.
inline bool DecodesCleanly(const std::string &path, std::string *why, bool explode = true) {
  std::string out;
  int a = tu::Run("ffmpeg -v error -xerror " + std::string(explode ? "-err_detect explode " : "") +
                      "-f mpegvideo -i " + tu::Q(path) + " -f null - 2>&1",
                  &out);
  int b = tu::Run("mpeg2dec -o null " + tu::Q(path) + " 2>&1", &out);
  *why = out;
  return a == 0 && b == 0 && out.find("rror") == std::string::npos;
}

// Every picture ffmpeg decodes from the stream, I420, in display order.
inline std::vector<uint8_t> DecodeRaw(const std::string &path) {
  const std::string cmd = "ffmpeg -v error -f mpegvideo -i " + tu::Q(path) + " -vsync 0 -f rawvideo -pix_fmt yuv420p -";
  FILE *in = popen(cmd.c_str(), "r");
  std::vector<uint8_t> all;
  std::vector<uint8_t> buf(1 << 16);
  size_t n;
  while (in && (n = fread(buf.data(), 1, buf.size(), in)) > 0) all.insert(all.end(), buf.begin(), buf.begin() + n);
  if (in) pclose(in);
  return all;
}

// Largest sample difference between a captured reconstruction and the
// decoded picture of the same display number; dec must hold that picture.
inline int LargestDifference(const std::vector<uint8_t> &dec, int number, const std::vector<uint8_t> &recon) {
  const uint8_t *d = dec.data() + (size_t)number * kFrameBytes;
  int worst = 0;
  for (size_t i = 0; i < kFrameBytes; ++i) worst = std::max(worst, std::abs(d[i] - recon[i]));
  return worst;
}
} // namespace mh
