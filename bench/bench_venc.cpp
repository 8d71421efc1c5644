// Video encoder throughput: frames per second at 720x576, 25 frames/s,
// 6000 kbit/s constant rate, N 15, M 3, on the processor's default path and
// on the plain path. Usage: bench_venc [frames] [output.m2v] [both|default|plain]
// (one path alone is for profilers, which should not see the other).
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/cpucheck.h"
#include "videoenc/m2venc.h"

namespace {
const int W = 720, H = 576;

// A moving picture with edges and texture, like the host tool's.
void Generate(std::vector<uint8_t> &buf, int n) {
  // I420 holds full-size luma and two quarter-size chroma planes one after the other: 414,720 + 2
  // * 103,680 = 622,080 bytes.
  buf.resize((size_t)W * H * 3 / 2);
  uint8_t *Y = buf.data(), *U = Y + W * H, *V = U + (W / 2) * (H / 2);
  // Both positions leave room for the 64-pixel box. It moves right by 7 a frame and wraps at 656,
  // so frame 93 has it at 651 and frame 94 at 2.
  const int bx = (n * 7) % (W - 64), by = (int)(std::fabs(std::sin(n * 0.07)) * (H - 64));
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      int v = ((x + 2 * n) * 255 / W + y * 64 / H) & 255;
      // Squeezes 0..255 into the video luma range: 0 becomes 16 and 255 becomes 235.
      v = 16 + v * 219 / 255;
      // Bright bars 24 pixels wide, 216 apart, moving left by 3 a frame. The box is drawn after
      // them and covers them.
      if (((x + 3 * n) / 24) % 9 == 0) v = 200;
      if (x >= bx && x < bx + 64 && y >= by && y < by + 64) v = ((x - bx) / 8 + (y - by) / 8) % 2 ? 235 : 40;
      Y[y * W + x] = (uint8_t)v;
    }
  for (int y = 0; y < H / 2; y++)
    for (int x = 0; x < W / 2; x++) {
      U[y * (W / 2) + x] = (uint8_t)(128 + 60 * std::sin((x + n) * 0.03));
      V[y * (W / 2) + x] = (uint8_t)(128 + 60 * std::cos((y - n) * 0.04));
    }
}

// The process clock adds up the time of all its threads, so with several at work it can run faster
// than wall time.
double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// Frames per second of wall time, and per second of the process's processor
// time (*cpu_fps), which a loaded machine disturbs less.
double Run(int64_t features, int frames, const std::vector<std::vector<uint8_t>> &pics, const std::string &out,
           double *cpu_fps) {
  // The override is set before the encoder is constructed and put back to -1, the value main
  // passes for the default path, once it is closed.
  CPUCheckSetTestOverride(features);
  CM2VEnc enc;
  t_SourceDesc src = {M2V_SRC_PUTFRAME, 0xe};
  t_DestDesc dst = {0x1, 0x6e, out.c_str()};
  // Stays 0 when Open or Start fails, which main reports as the encoder not having run.
  double fps = 0;
  if (enc.Open(&src, &dst) == 0) {
    enc.SetParam(M2VENC_PARAM_INPUT_FORMAT, M2V_FMT_I420);
    enc.SetParam(M2VENC_PARAM_MPEG2, 1);
    enc.SetParam(M2VENC_PARAM_WIDTH, W);
    enc.SetParam(M2VENC_PARAM_HEIGHT, H);
    enc.SetParam(M2VENC_PARAM_FRAME_RATE_CODE, 3);
    enc.SetParam(M2VENC_PARAM_BIT_RATE, 6000);
    enc.SetParam(M2VENC_PARAM_RATE_MODE, 0);
    enc.SetParam(M2VENC_PARAM_GOP_SIZE, 15);
    enc.SetParam(M2VENC_PARAM_REF_DISTANCE, 3);
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = CpuSeconds();
    if (enc.Start() == 0) {
      // Pictures repeat after the last one, so frame 100 shows picture 0 again. Timestamps step by
      // 40000, which is 1/25 second in microseconds; the LL suffix keeps the product from
      // overflowing an int on long runs.
      for (int n = 0; n < frames; n++) enc.PutFrame(pics[n % pics.size()].data(), M2V_FMT_I420, 1, W, H, W, n * 40000LL, 40000);
      // Stop lies inside the timed span, so work it still has to finish is counted.
      enc.Stop();
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      fps = frames / s;
      *cpu_fps = frames / (CpuSeconds() - c0);
    }
    enc.Close();
  }
  CPUCheckSetTestOverride(-1);
  return fps;
}
} // namespace

int main(int argc, char **argv) {
  const int frames = argc > 1 ? atoi(argv[1]) : 250;
  const std::string out = argc > 2 ? argv[2] : "/tmp/bench_venc.m2v";
  const std::string which = argc > 3 ? argv[3] : "both";
  if (frames <= 0 || (which != "both" && which != "default" && which != "plain")) {
    fprintf(stderr, "usage: bench_venc [frames] [output.m2v] [both|default|plain]\n");
    return 2;
  }
  // Pictures are made before any timing starts, so drawing them does not count. The hundred take
  // about 62 MB.
  std::vector<std::vector<uint8_t>> pics(100);
  for (int n = 0; n < 100; n++) Generate(pics[n], n);
  double def_cpu = 0, plain_cpu = 0;
  const double def = which != "plain" ? Run(-1, frames, pics, out, &def_cpu) : 0;
  const double plain = which != "default" ? Run(0, frames, pics, out, &plain_cpu) : 0;
  // A path that was not asked for also has rate 0, so each rate is tested only if its path was to
  // run.
  if ((which != "plain" && def <= 0) || (which != "default" && plain <= 0)) {
    fprintf(stderr, "bench_venc: the encoder did not run\n");
    return 1;
  }
  printf("brastel video encoder, 720x576 25 fps 6000 kbit/s CBR N=15 M=3, %d frames\n", frames);
  if (which != "plain")
    printf("  default path (features 0x%x): %.1f frames/s (%.2fx real time), %.1f frames per CPU second\n",
           CCPUCheck::Probe(), def, def / 25, def_cpu);
  if (which != "default")
    printf("  plain path:                  %.1f frames/s (%.2fx real time), %.1f frames per CPU second\n", plain,
           plain / 25, plain_cpu);
  return 0;
}
